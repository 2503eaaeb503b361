#include "ov/ui/glyphs.hpp"

#include "ov/core/text.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::ui {

bool in_fixed_ranges(char32_t c) {
  for (const ImWchar* r = theme::glyph_ranges(); r[0] != 0; r += 2) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

bool GlyphSet::note(std::string_view text) {
  bool added = false;
  while (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {  // ASCII is always in the atlas
      text.remove_prefix(1);
      continue;
    }
    const auto seq = ov_core::text::decode_utf8(text);
    text.remove_prefix(seq.valid ? seq.length : 1);
    const char32_t c = seq.code_point;
    if (!seq.valid || c > 0xFFFF || c == 0xFFFD || c < 0xA0 || in_fixed_ranges(c) || added_.test(c)) continue;
    added_.set(c);
    ++count_;
    added = true;
  }
  if (added) ++generation_;
  return added;
}

bool GlyphSet::contains(char32_t c) const { return c <= 0xFFFF && added_.test(c); }

std::vector<ImWchar> GlyphSet::ranges() const {
  std::vector<ImWchar> out;
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (!added_.test(c)) continue;
    char32_t last = c;
    while (last < 0xFFFF && added_.test(last + 1)) ++last;
    out.push_back(static_cast<ImWchar>(c));
    out.push_back(static_cast<ImWchar>(last));
    c = last;
  }
  out.push_back(0);
  return out;
}

GlyphSet& noted_glyphs() {
  static GlyphSet set;
  return set;
}

void note_text(std::string_view text) {
  if (noted_glyphs().note(text)) request_redraw();
}

}  // namespace ov_app::ui

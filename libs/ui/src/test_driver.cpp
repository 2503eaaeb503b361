/*
 * Runs ImGui without a window, feeds it pointer, key and text input, and reads the result back.
 * set_key and move_mouse only change the wanted state; begin_frame turns its difference from what
 * was last sent into events on queue_, applies as many as fit one frame, and starts that frame.
 * Widgets are then drawn, and end_frame renders. Afterwards find and item answer from the recorded
 * rectangles, while texts reads strings back out of the finished vertex data.
 */
#include "ov/ui/test_driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include <imgui_internal.h>  // ImTextCharFromUtf8

#include "ov/core/text.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::ui_test {

namespace {

// Building the theme's atlas takes tens of milliseconds: once per process, shared by every
// driver (ImGui lets contexts share an atlas they don't own). Kept for the process's life.
ImFontAtlas* shared_theme_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = IM_NEW(ImFontAtlas)();
    ov_app::theme::build_fonts(*a);
    return a;
  }();
  return atlas;
}

ImFontAtlas* shared_default_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = IM_NEW(ImFontAtlas)();
    a->AddFontDefault();
    a->Build();
    return a;
  }();
  return atlas;
}

}  // namespace

Driver::Driver(Options options) : options_(options) {
  previous_ctx_ = ImGui::GetCurrentContext();
  ImFontAtlas* atlas = options_.fonts != nullptr ? options_.fonts->atlas()
                       : options_.apply_theme    ? shared_theme_atlas()
                                                 : shared_default_atlas();
  ctx_ = ImGui::CreateContext(atlas);
  if (options_.fonts != nullptr) options_.fonts->attach(ctx_);
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = options_.display_size;
  io.DeltaTime = options_.delta_time;
  io.FontDefault = io.Fonts->Fonts.Size > 0 ? io.Fonts->Fonts[0] : nullptr;
  ov_app::ui::install_key_map(io);
  if (options_.apply_theme) ov_app::theme::apply_style(ImGui::GetStyle());
  previous_recorder_ = ui::set_item_recorder(&recorder_);
}

Driver::~Driver() {
  if (in_frame_) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::EndFrame();
  }
  // The recorder is a member of this object, so the global pointer must leave it before it is
  // gone.
  ui::set_item_recorder(previous_recorder_);
  if (options_.fonts != nullptr) options_.fonts->detach(ctx_);
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(previous_ctx_ == ctx_ ? nullptr : previous_ctx_);
}

ImGuiIO& Driver::io() {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetIO();
}

// Kept as a set: pressing a held key or releasing one that is up changes nothing.
void Driver::set_key(int key, bool down) {
  auto it = std::find(keys_down_.begin(), keys_down_.end(), key);
  if (down && it == keys_down_.end()) keys_down_.push_back(key);
  if (!down && it != keys_down_.end()) keys_down_.erase(it);
}

void Driver::move_mouse(ImVec2 pos) { mouse_ = pos; }

namespace {

constexpr int kModKeys[3] = {ui::keys::LeftControl, ui::keys::LeftShift, ui::keys::LeftAlt};

bool mod_held(const Driver::Mods& m, int i) { return i == 0 ? m.ctrl : i == 1 ? m.shift : m.alt; }

}  // namespace

// Queues a whole press and release at once. InputQueue::apply takes one change per key and frame,
// so Ctrl+A on an empty queue takes three frames: Ctrl and A go down, A comes up, then Ctrl.
// Modifiers already sent as held are left alone, or the tap would release them under a gesture
// that still holds them.
void Driver::push_tap(int key, Mods mods) {
  for (int i = 0; i < 3; ++i)
    if (mod_held(mods, i) && !mod_held(mods_sent_, i)) queue_.key(kModKeys[i], true);
  queue_.key(key, true);
  queue_.key(key, false);
  for (int i = 2; i >= 0; --i)
    if (mod_held(mods, i) && !mod_held(mods_sent_, i)) queue_.key(kModKeys[i], false);
}

// The gestures' wanted state becomes transitions in the order a person makes them: modifiers
// down, keys up, keys down, modifiers up; buttons; the wheel; then the typed text.
void Driver::push_input_changes() {
  for (int i = 0; i < 3; ++i)
    if (mod_held(mods_, i) && !mod_held(mods_sent_, i)) queue_.key(kModKeys[i], true);
  // Loops over a copy, because the body erases from keys_sent_.
  for (int k : std::vector<int>(keys_sent_))
    if (std::find(keys_down_.begin(), keys_down_.end(), k) == keys_down_.end()) {
      queue_.key(k, false);
      std::erase(keys_sent_, k);
    }
  for (int k : keys_down_)
    if (std::find(keys_sent_.begin(), keys_sent_.end(), k) == keys_sent_.end()) {
      queue_.key(k, true);
      keys_sent_.push_back(k);
    }
  for (int i = 2; i >= 0; --i)
    if (!mod_held(mods_, i) && mod_held(mods_sent_, i)) queue_.key(kModKeys[i], false);
  // Remembers what was queued, not what ImGui has seen: apply may hold events back for later
  // frames, and comparing with io would queue them twice.
  mods_sent_ = mods_;
  for (int b = 0; b < 5; ++b)
    if (buttons_[b] != buttons_sent_[b]) {
      // The position travels with the event. If a release comes with a movement, apply moves the
      // pointer in this frame and lets go in the next.
      queue_.mouse_button(b, buttons_[b], mouse_);
      buttons_sent_[b] = buttons_[b];
    }
  queue_.wheel(wheel_.x, wheel_.y, mouse_);
  // The turn is spent, or every later frame would scroll again.
  wheel_ = ImVec2(0.0f, 0.0f);
  if (!pending_text_.empty()) {
    const char* p = pending_text_.c_str();
    const char* end = p + pending_text_.size();
    while (p < end) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, p, end);
      // Without progress the loop would never end, so it stops here and the rest of the text is
      // dropped.
      if (n <= 0) break;
      queue_.character(c);
      p += n;
    }
    pending_text_.clear();
  }
}

void Driver::begin_frame() {
  ImGui::SetCurrentContext(ctx_);
  // As the window does: a finished atlas is swapped in before the frame (no texture here).
  if (options_.fonts != nullptr) options_.fonts->between_frames();
  // Set again each frame, since another driver may have installed its own recorder meanwhile.
  // Clearing makes lookups see just this frame's items.
  ui::set_item_recorder(&recorder_);
  recorder_.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = options_.display_size;
  io.DeltaTime = options_.delta_time;
  // As the window's back end does: the live pointer, then the queued input on top.
  io.MousePos = mouse_;
  push_input_changes();
  // Must come before NewFrame, which reads the io state. What apply leaves in the queue waits for
  // the next begin_frame.
  queue_.apply(io);
  ImGui::NewFrame();
  in_frame_ = true;
  if (options_.host_window) {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(options_.display_size);
    ImGui::Begin("##driver", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
  }
}

void Driver::end_frame() {
  if (options_.host_window) ImGui::End();
  ImGui::Render();
  in_frame_ = false;
}

std::optional<ui::ItemRect> Driver::find(std::string_view name, size_t nth) const { return recorder_.find(name, nth); }

ui::ItemRect Driver::item(std::string_view name, size_t nth) const {
  if (auto r = recorder_.find(name, nth)) return *r;
  std::string known;
  for (const auto& it : recorder_.items()) {
    if (!known.empty()) known += ", ";
    known += "\"" + it.name + "\"";
  }
  throw std::out_of_range("no item \"" + std::string(name) + "\" #" + std::to_string(nth) +
                          " was recorded in the last frame; recorded: " + (known.empty() ? "none" : known));
}

// Puts the caller's context back, unlike io(), which leaves this driver's current.
ImDrawData* Driver::draw_data() const {
  ImGuiContext* saved = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx_);
  ImDrawData* d = ImGui::GetDrawData();
  ImGui::SetCurrentContext(saved);
  return d;
}

namespace {

struct GlyphOf {
  const ImFont* font;
  const ImFontGlyph* glyph;
};

// A run being read: where its pen stands after the last glyph.
struct OpenRun {
  PaintedText text;
  const ImFont* font = nullptr;
  ImU32 color = 0;
  float scale = 0.0f;
  float line_y = 0.0f;
  float pen_end = 0.0f;
};

}  // namespace

// Rebuilds strings from vertices: each quad is matched to a glyph by its texture corners, and
// neighbouring glyphs are joined while font, colour, scale and line agree. The result is empty
// before the first frame and between begin_frame and end_frame, when the draw data isn't valid.
std::vector<PaintedText> Driver::texts() const {
  std::vector<PaintedText> out;
  ImDrawData* dd = draw_data();
  if (dd == nullptr || !dd->Valid) return out;
  ImGuiContext* saved = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx_);
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImGui::SetCurrentContext(saved);

  // Every painted glyph is a quad whose corners carry its texture coordinates in the atlas.
  // Letters borrowed from other fonts are one rectangle shared by the roles of one pixel size:
  // such a quad is read as the glyph of the font of the run it continues.
  std::map<std::array<float, 4>, std::vector<GlyphOf>> glyphs;
  for (const ImFont* f : atlas->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) glyphs[std::array{g.U0, g.V0, g.U1, g.V1}].push_back(GlyphOf{f, &g});

  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImDrawList* list = dd->CmdLists[l];
    OpenRun run;
    auto flush = [&] {
      if (!run.text.text.empty()) out.push_back(std::move(run.text));
      run = OpenRun{};
    };
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // Callbacks carry no triangles, and other textures hold no glyphs of this atlas.
      if (cmd.UserCallback != nullptr || cmd.TextureId != atlas->TexID) continue;
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vtx = list->VtxBuffer.Data + cmd.VtxOffset;
      // Steps by 6 indices past a glyph and by 3 past other triangles, so glyphs that follow a box
      // or line are still found.
      for (unsigned int t = 0; t + 3 <= cmd.ElemCount;) {
        // A glyph's two triangles: (a, a+1, a+2) and (a, a+2, a+3).
        if (t + 6 <= cmd.ElemCount) {
          const unsigned int a = idx[t];
          const bool quad = idx[t + 1] == a + 1 && idx[t + 2] == a + 2 && idx[t + 3] == a && idx[t + 4] == a + 2 &&
                            idx[t + 5] == a + 3;
          auto it = quad ? glyphs.find({vtx[a].uv.x, vtx[a].uv.y, vtx[a + 2].uv.x, vtx[a + 2].uv.y}) : glyphs.end();
          if (it != glyphs.end()) {
            const GlyphOf* of = &it->second.front();
            for (const GlyphOf& o : it->second)
              if (o.font == run.font) of = &o;
            const ImFontGlyph& g = *of->glyph;
            const ImFont* font = of->font;
            const ImVec2 p0 = vtx[a].pos;
            const ImVec2 p2 = vtx[a + 2].pos;
            // Undoes ImGui's glyph placement. With X0 = 1, X1 = 9 and corners at 102 and 118 the
            // scale is 16 / 8 = 2 and the pen stood at 102 - 2 = 100. A glyph box without width
            // falls back to its height.
            const float scale = g.X1 > g.X0 ? (p2.x - p0.x) / (g.X1 - g.X0) : (p2.y - p0.y) / (g.Y1 - g.Y0);
            const float pen = p0.x - g.X0 * scale;
            const float line_y = p0.y - g.Y0 * scale;
            const ImFontGlyph* blank = font->FindGlyphNoFallback(static_cast<ImWchar>(' '));
            const float space = (blank ? blank->AdvanceX : font->FallbackAdvanceX) * scale;
            const float gap = pen - run.pen_end;
            const ImU32 color = vtx[a].col;
            // Half a pixel of slack absorbs rounding. A gap of more than about four spaces, or a
            // step back to the left, starts a new run, so columns on one line stay separate.
            const bool same_run = run.font == font && run.color == color && std::fabs(scale - run.scale) < 0.01f &&
                                  std::fabs(line_y - run.line_y) < 0.5f && gap > -0.5f && gap < 4.0f * space + 0.5f;
            if (!same_run) {
              flush();
              run.font = font;
              run.color = color;
              run.text.color = color;
              run.scale = scale;
              run.line_y = line_y;
              run.text.min = p0;
              run.text.max = p2;
            } else if (space > 0.0f) {
              // Blanks paint no quad, so they are counted from the gap: 8 pixels at 4 per space
              // give two.
              for (long n = std::lround(gap / space); n > 0; --n) run.text.text += ' ';
            }
            ov_core::text::append_utf8(run.text.text, static_cast<char32_t>(g.Codepoint));
            run.pen_end = pen + g.AdvanceX * scale;
            run.text.min = ImVec2(std::min(run.text.min.x, p0.x), std::min(run.text.min.y, p0.y));
            run.text.max = ImVec2(std::max(run.text.max.x, p2.x), std::max(run.text.max.y, p2.y));
            t += 6;
            continue;
          }
        }
        t += 3;
      }
    }
    flush();
  }
  return out;
}

// Gives the first run that contains the text. The rectangle is the whole run's, not the match's,
// and text split over two runs isn't found.
std::optional<ui::ItemRect> Driver::find_text(std::string_view text) const {
  for (const PaintedText& t : texts())
    if (t.text.find(text) != std::string::npos) return ui::ItemRect{t.text, t.min, t.max};
  return std::nullopt;
}

}  // namespace ov_app::ui_test

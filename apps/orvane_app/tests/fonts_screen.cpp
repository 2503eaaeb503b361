// ov_fonts_screen: the program's own window and app on a new project, where a connected agent
// adds a marker named in hanzi the project has never shown (the top bar shows the label in the
// agent's last action). The frames go on while the atlas that
// holds them is built: the frame after the one that met them still draws them as the box (the
// atlas was not built on the UI thread in between), and a later frame draws the letters, whose
// glyphs are read back from the font texture on the GPU. For fonts_screen.sh, under a private Xvfb.
//
//   ov_fonts_screen WORK_DIR
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one). Exit
// status 0 when all holds, 1 with the reason on stderr.
#include <GL/gl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/theme.hpp"
#include "program_workspace.hpp"

namespace cmd = ov_core::commands::cmd;
namespace theme = ov_app::theme;

namespace {

constexpr ImWchar kBox = 0x25A1;
// 霧 霜 霞, as the marker's label.
const std::vector<ImWchar> kLetters = {0x9727, 0x971C, 0x971E};
const char* const kLabel = "\xE9\x9C\xA7\xE9\x9C\x9C\xE9\x9C\x9E";

// The glyphs the body font gives the letters now.
std::vector<ImWchar> body_glyphs() {
  std::vector<ImWchar> out;
  for (ImWchar c : kLetters)
    out.push_back(static_cast<ImWchar>(theme::font(theme::FontRole::Body)->FindGlyph(c)->Codepoint));
  return out;
}

// How many texels of the glyph's rectangle in the uploaded font texture are inked: the letters
// must have reached the GPU, not only the atlas's tables.
int inked_texels(ImWchar c) {
  const ImFontGlyph* g = theme::font(theme::FontRole::Body)->FindGlyphNoFallback(c);
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (g == nullptr || atlas->TexID == nullptr) return 0;
  GLint last = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<uintptr_t>(atlas->TexID)));
  GLint w = 0, h = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  std::vector<unsigned char> texels(static_cast<size_t>(w) * h);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, texels.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last));
  int inked = 0;
  for (int y = static_cast<int>(g->V0 * h); y < static_cast<int>(g->V1 * h); ++y)
    for (int x = static_cast<int>(g->U0 * w); x < static_cast<int>(g->U1 * w); ++x)
      inked += texels[static_cast<size_t>(y) * w + x] > 128 ? 1 : 0;
  return inked;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_fonts_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  auto opened = ov_app::screen_test::open_program_workspace(std::filesystem::path(argv[1]) / "Night_Drive");
  if (!opened) {
    std::fprintf(stderr, "ov_fonts_screen: %s\n", opened.error().c_str());
    return 2;
  }
  ov_app::OrvaneApp* app = (*opened)->app.get();
  const std::vector<ImWchar> boxes(kLetters.size(), kBox);

  int frame = 0;
  int met_at = -1;      // the frame whose refresh noted the letters
  int drawn_at = -1;    // the first frame that drew them
  auto after_frame = [&]() -> std::optional<std::string> {
    ++frame;
    if (frame == 3) {  // the workspace is up: the agent's command
      const auto timeline = app->project->selected_timeline;
      if (!timeline) return "no timeline selected";
      // Connected, as through the project socket: the top bar then shows its last action, whose
      // summary holds the marker's label.
      app->project->hub.register_agent("scout");
      auto done = app->project->hub.execute_agent_command("scout", cmd::AddMarker{*timeline, 12, kLabel, "#f59e0b"});
      if (!done) return "the agent's command failed: " + done.error().display();
      return std::nullopt;
    }
    if (frame < 3) return std::nullopt;
    if (met_at < 0) {
      if (ov_app::ui::noted_glyphs().contains(kLetters[0])) {
        met_at = frame;
        if (body_glyphs() != boxes) return "the frame that met the letters drew them";
      } else if (frame > 40) {
        return "the project's refresh never noted the marker's letters";
      }
      return std::nullopt;
    }
    if (frame == met_at + 1) {
      // The frame began with the new letters noted: a build on the UI thread would have put them
      // in its atlas before it drew.
      if (body_glyphs() != boxes) return "the frame after the letters were met drew them: its atlas was built before it";
      return std::nullopt;
    }
    const std::vector<ImWchar> now = body_glyphs();
    if (now == kLetters) {
      drawn_at = frame;
      for (ImWchar c : kLetters)
        if (inked_texels(c) < 8) return "a letter's rectangle in the font texture is blank";
      std::printf("letters met in frame %d, drawn as boxes until frame %d\n", met_at, drawn_at);
      (*opened)->window->set_should_close(true);
      return std::nullopt;
    }
    if (now != boxes) return "a frame drew the letters neither as boxes nor as themselves";
    if (frame > met_at + 300) return "the letters never arrived";
    return std::nullopt;
  };
  if (auto error = ov_app::screen_test::run_frames(**opened, after_frame)) {
    std::fprintf(stderr, "ov_fonts_screen: %s\n", error->c_str());
    return 1;
  }
  return drawn_at > 0 ? 0 : 1;
}

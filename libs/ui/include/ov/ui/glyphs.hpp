#pragma once
// The characters that texts from outside (a project's names, notes and files, an agent's words)
// bring beyond the fonts' fixed ranges.
//
// ImGui 1.86 rasterises a fixed list of characters into the font atlas when it is built. The
// fixed ranges (theme::glyph_ranges) hold Latin, Greek, Cyrillic and the program's own signs;
// anything else (Chinese, Japanese, Korean ...) is noted here as it turns up, and a new atlas is
// built with it on a worker thread and swapped in between two frames (LiveFonts), so the atlas
// holds only what a project uses. Until it arrives, a new letter shows as the missing-glyph
// box. A noted letter a role's font lacks is merged from the installed font that holds it, as
// the system's font configuration answers (ov_fonts::LetterFonts). Texts from outside are
// noted where they enter: the outside-text widgets, the label helpers, and the open project's
// records when they are read.
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <imgui.h>

#include "ov/fonts/letters.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::ui {

class GlyphSet {
 public:
  // Adds the characters of UTF-8 `text` that neither the fixed ranges nor this set hold.
  // Returns whether any was added. Characters an ImGui atlas can't hold (beyond U+FFFF), the
  // replacement character and controls are never added: they draw as the missing-glyph box.
  bool note(std::string_view text);
  // Whether `c` was added.
  bool contains(char32_t c) const;
  // How many characters were added.
  std::size_t size() const { return count_; }
  // Grows at every call of note that added a character.
  std::uint64_t generation() const { return generation_; }
  // The added characters as an ImGui range list (pairs, ascending, then 0).
  std::vector<ImWchar> ranges() const;

 private:
  std::bitset<0x10000> added_;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;
};

// Whether the fixed ranges the fonts are always built with hold `c`.
bool in_fixed_ranges(char32_t c);

// The process's set, noted by the widgets and the open project (UI thread only). A text that
// adds to it asks for another frame, which then draws with the new glyphs.
GlyphSet& noted_glyphs();
void note_text(std::string_view text);

// Adds one font per role to `atlas` (cleared first) and builds it, with the characters of
// `extra` (none when null) beside the fixed ranges: from the role's own font where it holds
// them, else from the font `letters` names for each (none when null; `letters` must outlive
// the atlas's builds). Each font file is read once per process. Every font draws a character
// no font holds as a box, never "?". Returns whether every role's font file was read (false:
// some roles use the built-in font).
bool build_fonts_with(ImFontAtlas& atlas, const theme::FontSources& sources, const GlyphSet* extra,
                      ov_fonts::LetterFonts* letters = &ov_fonts::system_letters());

// Builds an atlas made by build_fonts_with anew, from the same files, when its glyph set gained
// characters since. Returns whether it did: the renderer must then upload the atlas texture
// again and every context drawing with it take its new fonts (io.FontDefault). Only between
// frames, never while a context using the atlas is inside one.
bool refresh_fonts(ImFontAtlas& atlas);

// Drops what build_fonts_with kept about an atlas about to be destroyed.
void forget_fonts(const ImFontAtlas& atlas);

// The theme's atlas of a running program, shared by every ImGui context that draws with it (the
// main window and the second monitor), kept in step with the noted letters.
//
// A build of the whole atlas takes from tens of milliseconds (a few new letters) to half a
// second (thousands of hanzi at every role's size), and the first questions about new letters
// to the font configuration are slow too. So new letters never build on the UI thread: between
// two frames, between_frames() hands the noted letters to a worker thread, which builds a new
// atlas from the same recipe while the old one keeps drawing (a new letter shows as the box
// meanwhile). A later between_frames() swaps the finished atlas into every attached context.
// One build at a time: letters noted during a build wait for it to finish, then start the next.
//
//     ui::LiveFonts fonts(ui::wake_ui);                      // owns the first atlas (empty)
//     ImGuiContext* ctx = ImGui::CreateContext(fonts.atlas());
//     fonts.attach(ctx);
//     theme::apply_modern_cinema_theme();                     // builds it, once, at start
//     each frame, before NewFrame:
//       if (auto old = fonts.between_frames()) { upload fonts.atlas(); release old's texture; }
//
// While a build runs, ImGui 1.86's allocator counts the worker's allocations in the context that
// is current on the UI thread (a metrics figure nothing reads): detach() therefore waits for a
// build in flight before a context may be destroyed, and the destructor ends the worker before
// the contexts go.
class LiveFonts {
 public:
  // `wake` is called on the worker when a build is done, so that a sleeping frame loop draws
  // the frame that swaps it in (ui::wake_ui in the program).
  explicit LiveFonts(std::function<void()> wake = {});
  // Stops the worker: a build still asking about letters ends early, one inside ImGui's
  // rasteriser finishes; its atlas is dropped.
  ~LiveFonts();
  LiveFonts(const LiveFonts&) = delete;
  LiveFonts& operator=(const LiveFonts&) = delete;

  // The atlas attached contexts draw with now (UI thread).
  ImFontAtlas* atlas() const { return atlas_.get(); }
  // `ctx` draws with atlas() from now on, and with each atlas swapped in later.
  void attach(ImGuiContext* ctx);
  // `ctx` leaves; returns once no build runs, so that `ctx` may be destroyed.
  void detach(ImGuiContext* ctx);

  // UI thread, between two frames of every attached context (nothing happens while one is
  // inside a frame). When a build finished, hands its atlas to `prepare` (when given) at each
  // call until that returns true (the window uploads the texture a band per frame), then makes
  // it the atlas every attached context draws with and returns the atlas it replaced, for the
  // caller to release after its texture. Then, when letters were noted since the atlas in use
  // was asked for and no build runs or waits, starts one. Only an atlas the theme built
  // (ui::build_fonts_with) is ever built anew.
  std::unique_ptr<ImFontAtlas> between_frames(const std::function<bool(ImFontAtlas&)>& prepare = {});

  // What the worker did, for tests and benchmarks.
  struct Counts {
    std::uint64_t started = 0;   // builds handed to the worker
    std::uint64_t finished = 0;  // builds the worker completed
    std::uint64_t swapped = 0;   // atlases swapped in
    std::optional<std::thread::id> builder;  // the thread of the last completed build
  };
  Counts counts() const;
  // Whether a build was started and not yet swapped in (UI thread).
  bool pending() const;
  // Blocks until no build runs (a finished one may wait to be swapped in).
  void wait_until_idle();

 private:
  struct Job;
  void run(std::stop_token stop);

  std::function<void()> wake_;
  std::unique_ptr<ImFontAtlas> atlas_;  // UI thread
  std::vector<ImGuiContext*> contexts_;  // UI thread
  std::uint64_t asked_generation_ = 0;   // UI thread: of the letters last handed to the worker
  std::unique_ptr<ImFontAtlas> incoming_;  // UI thread: built, being prepared
  std::uint64_t incoming_generation_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unique_ptr<Job> job_;              // waiting for the worker
  bool building_ = false;
  std::unique_ptr<ImFontAtlas> done_;     // built, waiting to be swapped in
  std::uint64_t done_generation_ = 0;
  Counts counts_;
  std::jthread worker_;  // last: it stops and joins before the members above go
};

}  // namespace ov_app::ui

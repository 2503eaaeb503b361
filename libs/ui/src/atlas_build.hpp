#pragma once
// How the theme's atlas is built, shared by the builds on the UI thread (at start, in tests) and
// those of the font worker (ui::LiveFonts).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include <imgui.h>

#include "ov/fonts/letters.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::theme::detail {

// What an atlas is built from, besides the letters noted beyond the fixed ranges.
struct FontRecipe {
  FontSources sources;
  ov_fonts::LetterFonts* letters = nullptr;  // none: letters the roles' fonts lack show as boxes
};

// An atlas built by ui::build_fonts_with, to build it again with more letters.
struct BuiltFonts {
  FontRecipe recipe;
  const ui::GlyphSet* extra = nullptr;
  std::uint64_t generation = 0;  // of `extra` when the atlas was built
};

// Builds `atlas` (cleared first) with one font per role and the letters of `extra_ranges` (an
// ImGui range list). Touches no ImGui context, so it may run on any thread; its letter lookups
// and font rasterising are the slow part. The atlas keeps its pixels but nothing it was built
// from. Returns whether every role's font file was read, or nothing when `stop` was requested
// first (the atlas is then unusable).
std::optional<bool> build_atlas(ImFontAtlas& atlas, const FontRecipe& recipe, const std::vector<ImWchar>& extra_ranges,
                                std::stop_token stop = {});

// The recipe of an atlas build_fonts_with built (UI thread only); null for any other atlas.
const BuiltFonts* built_fonts(const ImFontAtlas& atlas);
// Records that `atlas` was built from `built`.
void remember_fonts(const ImFontAtlas& atlas, const BuiltFonts& built);

}  // namespace ov_app::theme::detail

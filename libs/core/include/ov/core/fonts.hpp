#pragma once
// Font files the programs draw text with. DejaVu covers Latin, Greek and Cyrillic; a fallback
// font covers the scripts it lacks (Chinese, Japanese, Korean ...) when one is installed.
#include <filesystem>
#include <span>

namespace ov_core::fonts {

// Where distributions install a font holding the CJK ideographs, kana and hangul, in order of
// preference (the small Droid fallback first).
std::span<const std::filesystem::path> fallback_font_files();

// The first of `files` that exists as a regular file; empty when none does.
std::filesystem::path first_existing(std::span<const std::filesystem::path> files);

}  // namespace ov_core::fonts

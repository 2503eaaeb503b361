#pragma once
// Picture files built by tests: a valid PNG of any declared size that stays small on disk.
#include <cstdint>
#include <filesystem>

namespace ov_testing {

// Writes a valid black PNG of width x height (1-bit greyscale, no interlace) whose pixel data
// is zlib-compressed runs of zeros: 20000 x 20000 pixels take about 50 KB on disk, while a
// decoder that takes it whole makes 1.6 GB of RGBA of it. Throws std::runtime_error when the
// file cannot be written.
void write_black_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

}  // namespace ov_testing

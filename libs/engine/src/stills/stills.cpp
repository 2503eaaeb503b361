/*
 * Makes still pictures from RGBA8 buffers: one buffer saved to a file, one frame of a zoomed and
 * panned picture, or many frames tiled into a sheet. The two functions that write create the
 * output's folder and leave encoding to image::save_rgba8, wrapping its errors as EngineError. The
 * zoom and pan renderer touches no files and reports no error, returning a plain backdrop for an
 * unusable source. Nothing is kept between calls.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "ov/engine/video_io/stills.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;

EngineResult<void> create_parent(const fs::path& output) {
  fs::path parent = output.parent_path();
  // A bare file name has no parent path and goes to the current directory, so there is nothing to
  // create.
  if (parent.empty()) return {};
  std::error_code ec;
  // Folders that already exist are not an error, and the error_code overload reports failure
  // without throwing.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(EngineError(ec));
  return {};
}

}  // namespace

// The encoder follows the extension of output, so a path ending in .jpg is written as JPEG.
EngineResult<void> export_still_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                    const fs::path& output) {
  if (auto made = create_parent(output); !made) return made;
  auto len = image::rgba8_len(width, height);
  // This must come before first() below, which requires the span to hold at least that many bytes.
  if (!len || rgba.size() < *len) return std::unexpected(EngineError::media("Invalid RGBA8 buffer dimensions"));
  auto saved = image::save_rgba8(output, width, height, rgba.first(static_cast<std::size_t>(*len)));
  if (!saved) return std::unexpected(EngineError(saved.error()));
  return {};
}

// Fits the source into the output at its own aspect ratio, centred, then works backwards: each
// output pixel is traced to a source position and blended from the four pixels around it. Zoom
// below 1 counts as 1. Pan is a fraction of the source width and moves the view sideways only.
// Source alpha is ignored.
std::vector<std::uint8_t> render_still_ken_burns_rgba8(const image::RgbaImage& source, std::uint32_t out_width,
                                                       std::uint32_t out_height, float zoom, float pan) {
  const std::size_t pixel_count = static_cast<std::size_t>(out_width) * out_height;
  std::vector<std::uint8_t> out(pixel_count * 4);
  // The backdrop is laid down first, as it is both the answer for an unusable source and the bars
  // beside a fitted one.
  for (std::size_t i = 0; i < pixel_count; ++i) {
    out[i * 4 + 0] = 5;
    out[i * 4 + 1] = 5;
    out[i * 4 + 2] = 5;
    out[i * 4 + 3] = 255;
  }
  const std::uint32_t sw = source.width;
  const std::uint32_t sh = source.height;
  auto needed = image::rgba8_len(sw, sh);
  if (sw == 0 || sh == 0 || !needed || source.pixels.size() < *needed) return out;

  // All picture arithmetic in 32-bit floats.
  const float as = static_cast<float>(sw) / static_cast<float>(std::max<std::uint32_t>(sh, 1));
  const float ao = static_cast<float>(out_width) / static_cast<float>(std::max<std::uint32_t>(out_height, 1));
  float fw = 0.0f;
  float fh = 0.0f;
  // A source wider in shape than the output fills the width, otherwise it fills the height. 1920 x
  // 1080 in 1080 x 1080 gives fw = 1080 and fh = 607.5, so y0f is 236.25 and rows 237 to 843 are
  // painted.
  if (as > ao) {
    fw = static_cast<float>(out_width);
    fh = static_cast<float>(out_width) / as;
  } else {
    fh = static_cast<float>(out_height);
    fw = as * static_cast<float>(out_height);
  }
  const float x0f = (static_cast<float>(out_width) - fw) * 0.5f;
  const float y0f = (static_cast<float>(out_height) - fh) * 0.5f;
  const float z = std::max(zoom, 1.0f);  // NaN gives 1, as max with a NaN argument does
  const float max_x = static_cast<float>(sw - 1);
  const float max_y = static_cast<float>(sh - 1);
  const std::uint8_t* src = source.pixels.data();

  // Clamps to [0, hi]; a NaN sample position lands on 0.
  auto limit = [](float v, float hi) { return v >= 0.0f ? std::min(v, hi) : 0.0f; };

  for (std::uint32_t y = 0; y < out_height; ++y) {
    const float yf = static_cast<float>(y);
    if (!(yf >= y0f && yf < y0f + fh)) continue;
    // The position within the fitted picture runs from 0 to 1 and is pulled towards its centre by
    // the zoom. With z = 2 and max_y = 1079, the top edge samples 0.25 x 1079 = 269.75, so only
    // the middle half of the source shows.
    const float sy = limit(max_y * (((yf - y0f) / fh - 0.5f) / z + 0.5f), max_y);
    const std::uint32_t sy0 = static_cast<std::uint32_t>(sy);
    // On the last row there is no row below, so the same one is used twice and the read stays
    // inside the buffer.
    const std::uint32_t sy1 = std::min(sy0 + 1, sh - 1);
    const float fy = sy - static_cast<float>(sy0);
    const std::uint8_t* row0 = src + static_cast<std::size_t>(sy0) * sw * 4;
    const std::uint8_t* row1 = src + static_cast<std::size_t>(sy1) * sw * 4;
    std::uint8_t* dst_row = out.data() + static_cast<std::size_t>(y) * out_width * 4;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const float xf = static_cast<float>(x);
      if (!(xf >= x0f && xf < x0f + fw)) continue;
      // Pan is added before scaling: 0.1 on a 1920 pixel wide source shifts the view by 191.9
      // columns. Positions beyond an edge are held there, which repeats the edge column.
      const float sx = limit(max_x * (pan + ((xf - x0f) / fw - 0.5f) / z + 0.5f), max_x);
      const std::uint32_t sx0 = static_cast<std::uint32_t>(sx);
      const std::uint32_t sx1 = std::min(sx0 + 1, sw - 1);
      const float fx = sx - static_cast<float>(sx0);
      std::uint8_t* d = dst_row + static_cast<std::size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) {
        const float a = static_cast<float>(row0[sx0 * 4 + c]);
        const float b = static_cast<float>(row0[sx1 * 4 + c]);
        const float e = static_cast<float>(row1[sx0 * 4 + c]);
        const float f = static_cast<float>(row1[sx1 * 4 + c]);
        // Mixes the upper pair and the lower pair by fx, then the two results by fy. With fx =
        // 0.25 and fy = 0 this is 0.75a + 0.25b.
        const float v = (1.0f - fy) * ((1.0f - fx) * a + fx * b) + fy * ((1.0f - fx) * e + fx * f);
        // Fraction dropped, limited to 255 (and to 0 against rounding below it).
        d[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
      d[3] = 255;
    }
  }
  return out;
}

// Places the frames left to right, then top to bottom. Each is stretched to the tile size without
// regard to its aspect ratio.
EngineResult<void> render_frame_sheet(std::span<const SheetFrame> frames, std::uint32_t columns,
                                      std::uint32_t tile_width, std::uint32_t tile_height, const fs::path& output) {
  if (frames.empty()) return std::unexpected(EngineError::media("No frames to render into frame sheet"));
  const std::uint64_t c = std::max<std::uint32_t>(columns, 1);
  // Rounds up so that a part-filled last row gets its space: 7 frames in 3 columns give (7 + 2) /
  // 3 = 3 rows.
  const std::uint64_t r = (frames.size() + c - 1) / c;
  const std::uint64_t sheet_w = c * tile_width;
  const std::uint64_t sheet_h = r * tile_height;
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // The sides are computed in 64 bits so that they can be compared here before being narrowed for
  // the image.
  if (sheet_w > kMax32 || sheet_h > kMax32) {
    return std::unexpected(
        EngineError::image(fmt::format("a frame sheet of {}x{} pixels exceeds the largest image size", sheet_w, sheet_h)));
  }

  image::RgbaImage sheet =
      image::RgbaImage::filled(static_cast<std::uint32_t>(sheet_w), static_cast<std::uint32_t>(sheet_h), 13, 13, 13, 255);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const SheetFrame& frame = frames[i];
    auto len = image::rgba8_len(frame.width, frame.height);
    if (!len || frame.rgba.size() < *len) continue;  // its cell stays background
    image::RgbaImage tile = image::resize_exact({frame.width, frame.height, frame.rgba}, tile_width, tile_height);
    // Frame 4 of a sheet with 3 columns lands in column 1 of row 1, at (320, 180) for tiles of 320
    // x 180.
    const std::int64_t x = static_cast<std::int64_t>(tile_width) * static_cast<std::int64_t>(i % c);
    const std::int64_t y = static_cast<std::int64_t>(tile_height) * static_cast<std::int64_t>(i / c);
    image::overlay(sheet, tile.view(), x, y);
  }

  if (auto made = create_parent(output); !made) return made;
  // A tile side of 0 gets this far and is refused by save_rgba8.
  auto saved = image::save_rgba8(output, sheet.width, sheet.height, sheet.pixels);
  if (!saved) return std::unexpected(EngineError(saved.error()));
  return {};
}

}  // namespace ov_engine::video_io

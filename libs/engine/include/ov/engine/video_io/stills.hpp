#pragma once
// Picture operations on RGBA8 buffers in memory that need no outside program: writing a
// still, one frame of a slow zoom and pan over a still image, and a contact sheet.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "ov/engine/error.hpp"
#include "ov/engine/image.hpp"

namespace ov_engine::video_io {

// One frame of a sheet; `rgba` should hold width * height * 4 bytes (a shorter one is skipped).
struct SheetFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Writes the first width * height * 4 bytes as an image in the format of the path's extension
// (PNG for ".png"), creating missing parent folders.
EngineResult<void> export_still_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                    const std::filesystem::path& output);

// One frame of a zoom (never below 1) around the picture's centre and a horizontal pan
// (a fraction of the source width) over `source`, fitted inside the output and framed by
// (5, 5, 5) bars. A source without pixels gives the bars alone.
std::vector<std::uint8_t> render_still_ken_burns_rgba8(const image::RgbaImage& source, std::uint32_t out_width,
                                                       std::uint32_t out_height, float zoom, float pan);

// Lays the frames out row by row in `columns` columns (at least 1) of tile_width x tile_height
// cells on a (13, 13, 13) background, each frame stretched to its cell, and writes the sheet.
EngineResult<void> render_frame_sheet(std::span<const SheetFrame> frames, std::uint32_t columns,
                                      std::uint32_t tile_width, std::uint32_t tile_height,
                                      const std::filesystem::path& output);

}  // namespace ov_engine::video_io

#pragma once
// The image codecs of the media engine: PNG and JPEG (stb), WebP (libwebp), header-only
// size reads, a triangle-filter resize and source-over compositing on RGBA8 pictures
// (4 bytes a pixel, straight alpha, rows top to bottom with no gap).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ov_engine::image {

// A codec failure: its message is what "Image error: " is followed by.
struct ImageError {
  std::string message;
  friend bool operator==(const ImageError&, const ImageError&) = default;
};

template <class T>
using Result = std::expected<T, ImageError>;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A borrowed RGBA8 picture; `pixels` holds at least width * height * 4 bytes.
struct RgbaView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // A picture of width x height with every pixel set to (r, g, b, a).
  static RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                          std::uint8_t b, std::uint8_t a);
  RgbaView view() const { return {width, height, pixels}; }
};

// The byte count of a width x height RGBA8 picture; nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> rgba8_len(std::uint64_t width, std::uint64_t height);

// The largest picture the engine decodes: 16384 pixels on a side and 100 megapixels in all,
// far beyond any camera. A file of a few hundred kilobytes can declare 20000 x 20000 pixels;
// decoding it whole would take gigabytes and a minute, so every decode checks the size its
// header declares first (ffmpeg's decoders get the same pixel count, see video_io).
inline constexpr std::uint32_t kMaxPictureSide = 16384;
inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

// Nothing wrong when a picture of `size` may be decoded; otherwise the refusal, which names
// `path` and the size.
Result<void> check_picture_size(const std::filesystem::path& path, Size size);

// Width and height read from the file's header only (the pixels are not decoded).
Result<Size> read_dimensions(const std::filesystem::path& path);

// Decodes a whole PNG, JPEG or WebP file (the format comes from the content) to RGBA8, after
// check_picture_size of the size its header declares: a picture above the limit is refused
// before any pixel is decoded.
Result<RgbaImage> decode_file(const std::filesystem::path& path);

// Resizes to exactly width x height with a triangle (linear) filter, ignoring the aspect ratio.
RgbaImage resize_exact(RgbaView source, std::uint32_t width, std::uint32_t height);

// The largest size with the source's aspect ratio that fits inside the box (each side at least 1).
Size fit_within(Size source, Size box);

// resize_exact to fit_within(source, box).
RgbaImage resize_to_fit(RgbaView source, std::uint32_t box_width, std::uint32_t box_height);

// Composites `top` over `canvas` by its alpha (source over) with its top-left corner at (x, y);
// the part outside the canvas is dropped.
void overlay(RgbaImage& canvas, RgbaView top, std::int64_t x, std::int64_t y);

// Writes width x height RGBA8 pixels (the first width * height * 4 bytes of `pixels`) in the
// format that the path's extension names: png, jpg/jpeg, bmp, tga or webp (lossless).
Result<void> save_rgba8(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> pixels);

}  // namespace ov_engine::image

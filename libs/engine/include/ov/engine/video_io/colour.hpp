#pragma once
// The colour a video file declares (its matrix, range, primaries and transfer), and pictures
// kept in the file's own Y'CbCr code values: planes packed as ffmpeg's rawvideo reads them, each
// plane's rows without padding, one plane after the other.
//
// A picture that nothing composes goes from the decoder to the encoder in these planes, so its
// code values and bit depth arrive as they left the file. Where the picture engine works, a
// picture is turned into RGBA8 and back by the file's own matrix and range, rounding to the
// nearest code value, so that a pixel nothing changed comes back with the values it had.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov_engine::video_io {

enum class Matrix : std::uint8_t { Bt601, Bt709, Bt2020 };

struct ColourTags {
  Matrix matrix = Matrix::Bt709;
  bool full_range = false;  // 0..max code values; otherwise 16..235 (and 16..240 for chroma) at 8 bits
  // libavutil's AVColorPrimaries and AVColorTransferCharacteristic values (1: BT.709).
  int primaries = 1;
  int transfer = 1;
  friend bool operator==(const ColourTags&, const ColourTags&) = default;
};

// What a player takes for a file that declares nothing: BT.601 up to 1024 x 576 (PAL primaries
// at 576 lines, NTSC below), BT.709 above, limited range.
ColourTags implied_colour(std::uint32_t width, std::uint32_t height);

// ffmpeg's names of the tags, as its -colorspace, -color_primaries, -color_trc and -color_range
// options take them.
std::string_view matrix_name(const ColourTags& tags);
std::string_view primaries_name(const ColourTags& tags);
std::string_view transfer_name(const ColourTags& tags);
std::string_view range_name(const ColourTags& tags);

// "BT.709 limited": for figures and messages.
std::string describe(const ColourTags& tags);

// A planar Y'CbCr layout this program keeps pictures in: yuv420p, yuv422p, yuv444p (and their
// full-range yuvj names) and the 10-bit little-endian yuv420p10le, yuv422p10le, yuv444p10le.
struct PlanarLayout {
  std::string_view name;
  int bits = 8;
  int chroma_x_shift = 0;  // 1: half as many chroma samples across
  int chroma_y_shift = 0;  // 1: half as many chroma rows
  // Bytes of a packed width x height picture.
  std::size_t bytes(std::uint32_t width, std::uint32_t height) const;
};
// The layout of a pixel format name; none for any other format.
std::optional<PlanarLayout> planar_layout(std::string_view pixel_format);

// RGBA8 (alpha 255) from a packed planar picture of `layout`, by the tags' matrix and range. A
// chroma sample stands for every pixel it covers.
void planar_to_rgba(std::span<const std::uint8_t> planar, const PlanarLayout& layout, std::uint32_t width,
                    std::uint32_t height, const ColourTags& tags, std::vector<std::uint8_t>& rgba);

// A packed planar picture of `layout` from RGBA8 (alpha ignored), by the tags' matrix and range;
// a chroma sample is the mean of the pixels it covers.
void rgba_to_planar(std::span<const std::uint8_t> rgba, const PlanarLayout& layout, std::uint32_t width,
                    std::uint32_t height, const ColourTags& tags, std::vector<std::uint8_t>& planar);

// The same picture in another layout of the same size, with no conversion of colour: more bits
// are the same values shifted up, fewer are rounded to the nearest; more chroma samples repeat
// the one that covered them, fewer take the mean of those they cover.
void repack_planar(std::span<const std::uint8_t> from, const PlanarLayout& from_layout,
                   const PlanarLayout& to_layout, std::uint32_t width, std::uint32_t height,
                   std::vector<std::uint8_t>& to);

// How the in-program decoder scales, exposed for callers that have the ffmpeg program scale
// alike (tests and benchmarks that compare the two).
namespace detail {

// The planar layout a decoded picture is scaled in before anything else is done with it: its
// own when this program keeps pictures in it, else the 4:4:4 layout of its depth. None for RGB,
// paletted and see-through pictures, which are scaled straight to RGBA.
std::optional<PlanarLayout> working_layout(std::string_view pixel_format);

// libswscale's flags for every scale: bicubic, rounding to the nearest code value (its fast paths
// round down), and chroma at full resolution while it works.
inline constexpr const char* kScaleFlags = "bicubic+accurate_rnd+full_chroma_int+full_chroma_inp";

}  // namespace detail

}  // namespace ov_engine::video_io

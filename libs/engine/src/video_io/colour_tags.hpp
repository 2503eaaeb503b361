#pragma once
// The colour a file declares, from libavcodec's fields.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ov/engine/video_io/colour.hpp"

namespace ov_engine::video_io::detail {

// The tags from libavcodec's colorspace, color_range, color_primaries, color_trc and pixel format
// values; what is unspecified is what the picture's size implies (implied_colour), and the range
// of a full-range (yuvj) format is full.
ColourTags tags_of(int colorspace, int range, int primaries, int transfer, int pixel_format, std::uint32_t width,
                   std::uint32_t height);

// The planar layout a decoded picture is scaled in before anything else is done with it: its
// own when this program keeps pictures in it, else the 4:4:4 layout of its depth. None for RGB,
// paletted and see-through pictures, which are scaled straight to RGBA.
std::optional<PlanarLayout> working_layout(std::string_view pixel_format);

// libswscale's flags for every scale: bicubic, rounding to the nearest code value (its fast paths
// round down), and chroma at full resolution while it works.
inline constexpr const char* kScaleFlags = "bicubic+accurate_rnd+full_chroma_int+full_chroma_inp";

}  // namespace ov_engine::video_io::detail

#pragma once
// The colour a file declares, from libavcodec's fields.
#include <cstdint>

#include "ov/engine/video_io/colour.hpp"

namespace ov_engine::video_io::detail {

// The tags from libavcodec's colorspace, color_range, color_primaries, color_trc and pixel format
// values; what is unspecified is what the picture's size implies (implied_colour), and the range
// of a full-range (yuvj) format is full.
ColourTags tags_of(int colorspace, int range, int primaries, int transfer, int pixel_format, std::uint32_t width,
                   std::uint32_t height);

}  // namespace ov_engine::video_io::detail

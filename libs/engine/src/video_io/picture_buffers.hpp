#pragma once
// The decoders' pictures, from one pool for every decoder in the program.
//
// A decoder left to itself keeps a pool of its own: each file's decoder zeroes and faults in
// tens of megabytes of new pictures (a 1080p decoder holds twenty or more), and hands them
// back to the system when it closes. A cut of short shots opens a decoder a shot, so an export
// spent more time making pictures than decoding them. Here the pictures a closed decoder leaves
// go to the next one opened. What stays unused for a few seconds is freed, and so is
// everything unused once no decoder is open, so the pool never holds more than playing needs.
extern "C" {
struct AVCodecContext;
struct AVFrame;
}

#include "ov/engine/video_io/frame_source.hpp"

namespace ov_engine::video_io::detail {

// An AVCodecContext::get_buffer2 drawing from the pool (the decoder's own for the pictures it
// cannot lay out there: palettes, hardware frames, decoders that allocate their own).
int pooled_get_buffer(AVCodecContext* codec, AVFrame* frame, int flags);

// Frees the unused pictures now (called once no decoder is open).
void free_idle_pictures();

DecoderPictureCounts picture_buffer_counts();

}  // namespace ov_engine::video_io::detail

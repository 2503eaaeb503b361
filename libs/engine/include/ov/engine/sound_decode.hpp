#pragma once
// A file's sound decoded in this process with the libraries the ffmpeg program runs (libavformat,
// libavcodec, libavfilter), through the same conversion that program puts after the decoder for
// "-vn -ac 1 -ar RATE -f f32le": the same samples as decode_audio_file_mono_f32, without the
// cost of starting a program, which on a busy machine is most of a short file's decode.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/engine/error.hpp"

namespace ov_engine::audio {

// The file's first audio stream mixed down to mono at `sample_rate`, as 32-bit floats. Errors
// (Media): "Failed decoding audio '<path>': <the library's message>". A stop request ends it with
// an error.
EngineResult<std::vector<float>> decode_sound_in_process(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                         std::stop_token stop = {});

// Samples first_sample .. first_sample + max_samples of what decode_sound_in_process gives (fewer
// when the file ends sooner, none past its end), holding only those: the decode stops once they
// are out, and a span far into the file is reached by a seek, with the samples a decode from the
// start has there (the resampler restarted in the same phase and filled first; the decoder
// started half a second before, which it needs to settle after a seek). A file whose timestamps
// cannot place the span is decoded from its start. Errors: decode_sound_in_process's.
EngineResult<std::vector<float>> decode_sound_span_in_process(const std::filesystem::path& path,
                                                              std::uint32_t sample_rate, std::uint64_t first_sample,
                                                              std::uint64_t max_samples, std::stop_token stop = {});

// How a clip reads its file's channels (ov_core::model::SoundChannels, and the one channel, from
// 1, that `One` plays).
struct ChannelRead {
  ov_core::model::SoundChannels choice = ov_core::model::SoundChannels::Auto;
  std::int64_t channel = 0;
  // Every channel mixed down to mono instead, as decode_sound_span_in_process gives them.
  bool mixed_down = false;
};

// A sound with its sides: `left` and `right` as long, or `left` alone for a mono sound.
struct DecodedSound {
  std::vector<float> left;
  std::vector<float> right;
};

// The span of decode_sound_span_in_process with the file's channels kept as `read` says, at
// `sample_rate` in 32-bit float: a mono file (or one channel chosen) as mono; a stereo file as
// its two sides; a 5.1 file (six channels) folded to stereo with the ITU-R BS.775 coefficients
// (centre and each surround at -3 dB into its side, the LFE left out) unless its first pair is
// asked for; any other layout as its first pair. A chosen channel the file lacks is silence.
// Errors: decode_sound_in_process's. The samples go into `room`'s sides, emptied first: memory a
// caller had from an earlier span, already mapped, which a new buffer of this size is not (the
// first touch of new pages costs more than the decode on some machines).
EngineResult<DecodedSound> decode_sound_channels(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                 std::uint64_t first_sample, std::uint64_t max_samples,
                                                 const ChannelRead& read, std::stop_token stop = {},
                                                 DecodedSound room = {});

}  // namespace ov_engine::audio

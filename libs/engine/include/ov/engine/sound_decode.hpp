#pragma once
// A file's sound decoded in this process with the libraries the ffmpeg program runs (libavformat,
// libavcodec, libavfilter), through the same conversion that program puts after the decoder for
// "-vn -ac 1 -ar RATE -f f32le": the same samples as decode_audio_file_mono_f32, without the
// cost of starting a program, which on a busy machine is most of a short file's decode.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace ov_engine::audio {

// The file's first audio stream mixed down to mono at `sample_rate`, as 32-bit floats. Errors:
// "Failed decoding audio '<path>': <the library's message>". A stop request ends it with an error.
std::expected<std::vector<float>, std::string> decode_sound_in_process(const std::filesystem::path& path,
                                                                       std::uint32_t sample_rate,
                                                                       std::stop_token stop = {});

// Samples first_sample .. first_sample + max_samples of what decode_sound_in_process gives (fewer
// when the file ends sooner, none past its end), holding only those: the decode stops once they
// are out, and a span far into the file is reached by a seek, with the samples a decode from the
// start has there (the resampler restarted in the same phase and filled first; the decoder
// started half a second before, which it needs to settle after a seek). A file whose timestamps
// cannot place the span is decoded from its start. Errors: decode_sound_in_process's.
std::expected<std::vector<float>, std::string> decode_sound_span_in_process(const std::filesystem::path& path,
                                                                            std::uint32_t sample_rate,
                                                                            std::uint64_t first_sample,
                                                                            std::uint64_t max_samples,
                                                                            std::stop_token stop = {});

}  // namespace ov_engine::audio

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

}  // namespace ov_engine::audio

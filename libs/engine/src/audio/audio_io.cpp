// Audio in and out: ffmpeg decodes any file to mono floats, and mixes leave as 16-bit WAV.
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::audio {
namespace {

namespace fs = std::filesystem;

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::round(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

// Eight samples at a time where the machine has SSE2 (every x86-64): a long mix converts every
// sample of the cut. Rounded half away from zero as std::round does: below 2^23 a float's
// fraction is exact, so its whole part and what is left over decide the rounding exactly.
void to_pcm16(std::span<const float> samples, std::int16_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(-1.0f);
  const __m128 high = _mm_set1_ps(1.0f);
  const __m128 full = _mm_set1_ps(32767.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 minus_half = _mm_set1_ps(-0.5f);
  auto four = [&](const float* from) {
    __m128 x = _mm_loadu_ps(from);
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));  // NaN is silence
    const __m128 scaled = _mm_mul_ps(_mm_min_ps(_mm_max_ps(x, low), high), full);
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    // A true comparison is all ones, -1 as an integer.
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, half));
    const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, minus_half));
    return _mm_add_epi32(_mm_sub_epi32(whole, up), down);
  };
  for (; i + 8 <= samples.size(); i += 8) {
    const __m128i packed = _mm_packs_epi32(four(samples.data() + i), four(samples.data() + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
#endif
  for (; i < samples.size(); ++i) out[i] = to_pcm16(samples[i]);
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A WAV file's 44-byte header, for `frames` frames of `channels` samples of `bits` each.
constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kIeeeFloat = 3;
std::string wav_header(std::uint16_t format, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits,
                       std::uint64_t frames) {
  const std::uint32_t block_align = channels * (bits / 8u);
  // The RIFF sizes are 32-bit fields; like every WAV writer, a longer file wraps them.
  const auto data_bytes = static_cast<std::uint32_t>(frames * block_align);
  std::string bytes;
  bytes += "RIFF";
  put_u32(bytes, 36u + data_bytes);
  bytes += "WAVE";
  bytes += "fmt ";
  put_u32(bytes, 16);
  put_u16(bytes, format);
  put_u16(bytes, channels);
  put_u32(bytes, sample_rate);
  put_u32(bytes, sample_rate * block_align);
  put_u16(bytes, static_cast<std::uint16_t>(block_align));
  put_u16(bytes, bits);
  bytes += "data";
  put_u32(bytes, data_bytes);
  return bytes;
}

// Writes all of `bytes` to `fd`.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_mono_wav_16bit(const fs::path& path, std::span<const float> samples,
                                                          std::uint32_t sample_rate) {
  std::size_t at = 0;
  return write_mono_wav_16bit(path, samples.size(), sample_rate, [&](std::span<float> block) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), block.size(), block.begin());
    at += block.size();
  });
}

std::expected<void, std::error_code> write_mono_wav_16bit(const fs::path& path, std::uint64_t sample_count,
                                                          std::uint32_t sample_rate,
                                                          const std::function<void(std::span<float>)>& fill) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  // Written under a hidden name and renamed once synced: a player or a crash never meets half a
  // file under the final name, and a killed writer's temporary is swept with its folder.
  auto temp = ov_core::sys::OwnedTemp::create_file(path);
  if (!temp) return std::unexpected(temp.error());
  if (auto written = write_mono_wav_16bit_to(temp->fd(), sample_count, sample_rate, fill); !written) return written;
  return temp->commit();
}

std::expected<void, std::error_code> write_mono_wav_16bit_to(int fd, std::uint64_t sample_count,
                                                             std::uint32_t sample_rate,
                                                             const std::function<void(std::span<float>)>& fill) {
  std::string bytes = wav_header(kPcm, 1, sample_rate, 16, sample_count);
  auto written = write_all(fd, bytes);
  std::vector<float> block(static_cast<std::size_t>(std::min<std::uint64_t>(sample_count, kWavBlockSamples)));
  // The samples' bytes as they go to the file: 16-bit little-endian, which is this machine's.
  static_assert(std::endian::native == std::endian::little);
  std::vector<std::int16_t> pcm(block.size());
  for (std::uint64_t done = 0; written && done < sample_count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), sample_count - done));
    fill(std::span<float>(block.data(), n));
    to_pcm16(std::span<const float>(block.data(), n), pcm.data());
    written = write_all(fd, std::string_view(reinterpret_cast<const char*>(pcm.data()), n * 2));
    done += n;
  }
  return written;
}

std::expected<void, std::error_code> write_stereo_wav_float_to(
    int fd, std::uint64_t frame_count, std::uint32_t sample_rate,
    const std::function<void(std::span<float>, std::span<float>)>& fill) {
  std::string bytes = wav_header(kIeeeFloat, 2, sample_rate, 32, frame_count);
  auto written = write_all(fd, bytes);
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(frame_count, kWavBlockSamples));
  std::vector<float> left(size), right(size), frames(size * 2);
  static_assert(std::endian::native == std::endian::little);
  for (std::uint64_t done = 0; written && done < frame_count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, frame_count - done));
    fill(std::span<float>(left.data(), n), std::span<float>(right.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      // NaN is silence, as in every other file the mix leaves as.
      frames[2 * i] = std::isnan(left[i]) ? 0.0f : left[i];
      frames[2 * i + 1] = std::isnan(right[i]) ? 0.0f : right[i];
    }
    written = write_all(fd, std::string_view(reinterpret_cast<const char*>(frames.data()), n * 8));
    done += n;
  }
  return written;
}

namespace detail {

std::vector<std::string> decode_args(const fs::path& path, std::uint32_t sample_rate) {
  return {"-v",   "error", "-protocol_whitelist", "file,pipe", "-i",   video_io::detail::tool_path(path),
          "-vn",  "-ac",   "1",                   "-ar",       fmt::format("{}", sample_rate),
          "-f",   "f32le", "pipe:1"};
}

std::vector<std::string> decode_span_args(const fs::path& path, std::uint32_t sample_rate, std::uint64_t first_sample,
                                          std::uint64_t max_samples) {
  // Mixed down and resampled first, so the trim counts samples of the output rate and keeps
  // exactly the samples a whole decode has at those indices.
  // ffmpeg reads both as signed 64-bit numbers.
  constexpr std::uint64_t kLast = std::numeric_limits<std::int64_t>::max();
  first_sample = std::min(first_sample, kLast);
  const std::uint64_t end = max_samples > kLast - first_sample ? kLast : first_sample + max_samples;
  return {"-v",
          "error",
          "-protocol_whitelist",
          "file,pipe",
          "-i",
          video_io::detail::tool_path(path),
          "-vn",
          "-af",
          fmt::format("aformat=sample_rates={}:channel_layouts=mono,atrim=start_sample={}:end_sample={}", sample_rate,
                      first_sample, end),
          "-ac",
          "1",
          "-ar",
          fmt::format("{}", sample_rate),
          "-f",
          "f32le",
          "pipe:1"};
}

}  // namespace detail

namespace {

EngineResult<std::vector<float>> run_decode(const fs::path& path, std::vector<std::string> args,
                                            const ProgramRunner& run) {
  ov_core::sys::ProcessSpec spec;
  spec.program = video_io::find_bin("ffmpeg");
  spec.args = std::move(args);
  auto result = run ? run(spec) : ov_core::sys::run(spec);
  if (!result) {
    return std::unexpected(
        EngineError::io(fmt::format("Failed launching ffmpeg for audio decode: {}", result.error())));
  }
  if (!result->success()) {
    const std::string message = ov_core::text::utf8_lossy(result->stderr_bytes);
    return std::unexpected(EngineError::media(fmt::format(
        "Failed decoding audio '{}': {}", video_io::detail::path_text(path), ov_core::text::trim(message))));
  }
  const std::string& bytes = result->stdout_bytes;
  std::vector<float> samples(bytes.size() / 4);
  // f32le on a little-endian machine: the bytes are the floats.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

}  // namespace

EngineResult<std::vector<float>> decode_audio_file_mono_f32(const fs::path& path, std::uint32_t sample_rate,
                                                            const ProgramRunner& run) {
  return run_decode(path, detail::decode_args(path, sample_rate), run);
}

EngineResult<std::vector<float>> decode_audio_span_mono_f32(const fs::path& path, std::uint32_t sample_rate,
                                                            std::uint64_t first_sample, std::uint64_t max_samples,
                                                            const ProgramRunner& run) {
  if (max_samples == 0) return std::vector<float>{};
  auto samples = run_decode(path, detail::decode_span_args(path, sample_rate, first_sample, max_samples), run);
  if (samples && samples->size() > max_samples) samples->resize(max_samples);
  return samples;
}

}  // namespace ov_engine::audio

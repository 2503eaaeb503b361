#include "ov/engine/cut_loudness.hpp"

#include <algorithm>
#include <vector>

namespace ov_engine::audio {

std::expected<LoudnessFigures, std::string> measure_sound_track(const SoundTrackInputs& in, int64_t first_frame,
                                                                int64_t end_frame, const MeasureProgress& progress,
                                                                std::stop_token stop) {
  // Both sides, as BS.1770 weighs a stereo programme.
  auto meter = LoudnessMeter::open(2, kSoundRate);
  if (!meter) return std::unexpected(meter.error().display());
  SoundTrackInputs whole = in;
  whole.frame_count = static_cast<uint64_t>(std::max<int64_t>(end_frame, 0));
  const uint64_t total = sound_mix_length(whole.frame_count, whole.fps);
  const uint64_t first = std::min(whole.fps.samples(std::max<int64_t>(first_frame, 0), kSoundRate), total);
  const uint64_t count = total - first;
  // The clips' sounds are decoded ahead of the mix and let go of behind it: the measure holds
  // the clips around its place, never the whole cut's.
  SoundTrackStream mix(whole);
  if (mix.none() || count == 0) {
    if (progress) progress(count, count);
    return meter->figures();
  }
  mix.skip(first);
  const auto size = static_cast<size_t>(std::min<uint64_t>(count, kWavBlockSamples));
  std::vector<float> left(size), right(size), frames(size * 2);
  uint64_t done = 0;
  while (done < count) {
    if (stop.stop_requested()) return std::unexpected(std::string("Stopped"));
    const size_t got = mix.read(left, right);
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      frames[2 * i] = left[i];
      frames[2 * i + 1] = right[i];
    }
    meter->add(std::span<const float>(frames.data(), got * 2));
    done += got;
    if (progress) progress(done, count);
  }
  return meter->figures();
}

}  // namespace ov_engine::audio

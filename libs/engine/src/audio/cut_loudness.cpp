#include "ov/engine/cut_loudness.hpp"

#include <algorithm>
#include <vector>

namespace ov_engine::audio {

EngineResult<LoudnessFigures> measure_sound_track(const SoundTrackInputs& in, int64_t first_frame, int64_t end_frame,
                                                  const MeasureProgress& progress, std::stop_token stop) {
  SoundTrackInputs whole = in;
  whole.frame_count = static_cast<uint64_t>(std::max<int64_t>(end_frame, 0));
  const uint64_t total = sound_mix_length(whole.frame_count, whole.fps);
  const uint64_t first = std::min(whole.fps.samples(std::max<int64_t>(first_frame, 0), kSoundRate), total);
  const uint64_t count = total - first;
  const auto size = static_cast<size_t>(std::clamp<uint64_t>(count, 1, kWavBlockSamples));
  // Both sides, as BS.1770 weighs a stereo programme. The meter and its true peaks take their
  // blocks on threads of their own, while this one mixes the next.
  auto meter = ThreadedLoudnessMeter::open(2, kSoundRate, size);
  // A meter that will not open is told by its display text, as this measure has always told it.
  if (!meter) return std::unexpected(EngineError::media(meter.error().display()));
  // The clips' sounds are decoded ahead of the mix on helpers and let go of behind it: the
  // measure holds the clips around its place, never the whole cut's.
  SoundTrackStream mix(whole);
  if (mix.none() || count == 0) {
    if (progress) progress(count, count);
    return (*meter)->figures();
  }
  mix.skip(first);
  uint64_t done = 0;
  while (done < count) {
    if (stop.stop_requested()) return std::unexpected(EngineError::media("Stopped"));
    const auto block = (*meter)->next();
    const size_t got = mix.read(block[0], block[1]);
    if (got == 0) break;
    (*meter)->queue(got);
    // A clip that could not be made would leave the figures short of its sound.
    if (auto failed = mix.failure()) return std::unexpected(std::move(*failed));
    done += got;
    if (progress) progress(done, count);
  }
  if (auto failed = mix.failure()) return std::unexpected(std::move(*failed));
  return (*meter)->figures();
}

}  // namespace ov_engine::audio

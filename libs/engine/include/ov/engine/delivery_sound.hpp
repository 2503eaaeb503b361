#pragma once
// The sound of a delivered master: the cut's mix over the delivered frames, measured as a
// broadcaster measures it (integrated loudness and true peak), brought to a loudness target by
// one gain, with a true-peak limiter only where that gain would take a peak over the ceiling.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/loudness.hpp"
#include "ov/engine/sound_track.hpp"

namespace ov_engine::audio {

// Holds the true peak of a mono or a stereo stream at or under a ceiling. The true peak is read
// at four times the rate (the sample and three points between it and the next, interpolated),
// the gain falls smoothly over a short look-ahead before a peak and comes back over about 60 ms,
// so the sound is only touched around its peaks; both sides of a stereo stream take one gain,
// that of the louder, so the image holds. Output is delayed by latency() samples.
class TruePeakLimiter {
 public:
  TruePeakLimiter(double ceiling_dbtp, std::uint32_t sample_rate, unsigned channels = 1);

  std::size_t latency() const { return delay_[0].size(); }
  // Takes in.size() samples and gives as many, latency() behind (the first are silence).
  void process(std::span<const float> in, std::span<float> out);
  // The same for the two sides of a stereo stream (a limiter made for two channels).
  void process(std::span<const float> left_in, std::span<const float> right_in, std::span<float> left_out,
               std::span<float> right_out);
  // Whether it has lowered the gain anywhere so far.
  bool reduced() const { return reduced_; }

  // The highest of |x| and the three interpolated points after each sample: a true-peak reading
  // of the samples (the last one's interpolation is left out). For tests.
  static float true_peak(std::span<const float> samples);

 private:
  static constexpr std::size_t kTaps = 16;
  // One frame: the sides' samples in, theirs out.
  void step(const float* in, float* out);
  float peak_of(const std::array<float, kTaps>& history) const;

  unsigned channels_;
  float ceiling_;
  std::size_t window_;
  double release_;
  std::array<std::array<float, kTaps>, 2> history_{};
  std::size_t history_pos_ = 0;
  std::array<std::vector<float>, 2> delay_;
  std::size_t delay_pos_ = 0;
  std::uint64_t index_ = 0;
  std::deque<std::pair<std::uint64_t, float>> minima_;  // the sliding minimum of the gains needed
  std::vector<float> smoothing_;                        // the last window_ minima
  std::size_t smoothing_pos_ = 0;
  double smoothing_sum_ = 0.0;
  double envelope_ = 1.0;
  bool reduced_ = false;
};

struct DeliverySound {
  // The WAV of the delivered stretch, a temporary beside the path given; none when no clip of
  // the cut sounds.
  std::optional<ov_core::sys::OwnedTemp> wav;
  // Of the sound as written; none without a sound.
  std::optional<LoudnessFigures> measured;
  double gain_db = 0.0;  // the gain applied
  bool limited = false;  // the limiter took peaks down
  std::uint64_t most_held = 0;  // the most clip samples held at once while it was mixed
};

// The stereo mix of `in` (whose frame_count is the frame after the last one delivered) from
// `first_frame` on, written as a 32-bit float stereo WAV temporary beside `path` (the encoders
// take it to 24-bit PCM or AAC with no 16-bit step). The mix is made block by block as it is
// written, each clip's sound decoded a little ahead of it and let go of once passed, so what is
// held does not grow with the cut. With a target, the mix is
// measured first and brought to it by a gain, limited where the gain would take its true peak
// above `ceiling_dbtp`; a silent mix is left as it is. The sound written is measured either way.
// Loudness is measured over both sides. With `channels` 1 the mix is the mono one (each sound as
// it is, a stereo one as its sides summed at -3 dB each, no pan) written as a 16-bit mono WAV, as exports
// were before they were stereo. A stop ends it between blocks (the error is then "Stopped"). Other
// errors: the file's or its folder's (Io), and the loudness meter's (its display text).
EngineResult<DeliverySound> write_delivery_sound(const SoundTrackInputs& in, std::uint64_t first_frame,
                                                 std::optional<double> target_lufs, double ceiling_dbtp,
                                                 const std::filesystem::path& path, std::stop_token stop = {},
                                                 unsigned channels = 2);

}  // namespace ov_engine::audio

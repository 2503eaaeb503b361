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
#include "ov/engine/loudness.hpp"
#include "ov/engine/sound_track.hpp"

namespace ov_engine::audio {

// Holds the true peak of a mono stream at or under a ceiling. The true peak is read at four
// times the rate (the sample and three points between it and the next, interpolated), the gain
// falls smoothly over a short look-ahead before a peak and comes back over about 60 ms, so
// the sound is only touched around its peaks. Output is delayed by latency() samples.
class TruePeakLimiter {
 public:
  TruePeakLimiter(double ceiling_dbtp, std::uint32_t sample_rate);

  std::size_t latency() const { return delay_.size(); }
  // Takes in.size() samples and gives as many, latency() behind (the first are silence).
  void process(std::span<const float> in, std::span<float> out);
  // Whether it has lowered the gain anywhere so far.
  bool reduced() const { return reduced_; }

  // The highest of |x| and the three interpolated points after each sample: a true-peak reading
  // of the samples (the last one's interpolation is left out). For tests.
  static float true_peak(std::span<const float> samples);

 private:
  static constexpr std::size_t kTaps = 16;
  float step(float x);

  float ceiling_;
  std::size_t window_;
  double release_;
  std::array<float, kTaps> history_{};
  std::size_t history_pos_ = 0;
  std::vector<float> delay_;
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
};

// The mix of `in` (whose frame_count is the frame after the last one delivered) from
// `first_frame` on, written as a 16-bit WAV temporary beside `path`. With a target, the mix is
// measured first and brought to it by a gain, limited where the gain would take its true peak
// above `ceiling_dbtp`; a silent mix is left as it is. The sound written is measured either way.
// A stop ends it between blocks (the error is then "Stopped").
std::expected<DeliverySound, std::string> write_delivery_sound(const SoundTrackInputs& in, std::uint64_t first_frame,
                                                               std::optional<double> target_lufs,
                                                               double ceiling_dbtp, const std::filesystem::path& path,
                                                               std::stop_token stop = {});

}  // namespace ov_engine::audio

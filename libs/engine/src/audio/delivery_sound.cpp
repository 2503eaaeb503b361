#include "ov/engine/delivery_sound.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace ov_engine::audio {

namespace fs = std::filesystem;

namespace {

double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

// A meter that will not open is told by its display text, as the delivery's sound has always
// told it.
EngineError meter_failed(const EngineError& e) { return EngineError::media(e.display()); }

// The encoders, AAC above all, can raise a peak by some tenths of a dB: the sound is held this
// far under the ceiling, so the file meets it.
constexpr double kEncoderHeadroomDb = 0.5;
// A level brought by a limited gain lands within this of its target, or is tried again.
constexpr double kLoudnessTolerance = 0.1;
constexpr int kMaxWrites = 6;

// The delivered stretch of the stereo mix at a gain, through the limiter when asked: exactly
// `length` frames, whatever the limiter's delay. The mix streams: the clips' sounds are made
// just ahead of it and let go of behind it.
class LevelledMix {
 public:
  LevelledMix(const SoundTrackInputs& in, std::uint64_t first, float gain, std::optional<double> limit_dbtp,
              bool stereo)
      : mix_(in), gain_(gain), stereo_(stereo) {
    mix_.skip(first);
    if (limit_dbtp) {
      limiter_.emplace(*limit_dbtp, kSoundRate, stereo ? 2 : 1);
      // The limiter's delay is filled first, so its output lines up with the mix.
      const std::size_t lead = limiter_->latency();
      std::vector<float> l(lead), r(lead), dl(lead), dr(lead);
      pull(l, r);
      limit(l, r, dl, dr);
    }
  }

  void read(std::span<float> left, std::span<float> right) {
    if (!limiter_) {
      pull(left, right);
      return;
    }
    scratch_l_.resize(left.size());
    scratch_r_.resize(right.size());
    pull(scratch_l_, scratch_r_);
    limit(scratch_l_, scratch_r_, left, right);
  }

  bool limited() const { return limiter_ && limiter_->reduced(); }
  std::uint64_t most_held() const { return mix_.most_held(); }

 private:
  void limit(std::span<const float> l, std::span<const float> r, std::span<float> lo, std::span<float> ro) {
    if (stereo_) limiter_->process(l, r, lo, ro);
    else limiter_->process(l, lo);
  }

  // The next frames of the mix at the gain; silence past its end. A mono mix has `left` alone.
  void pull(std::span<float> left, std::span<float> right) {
    const std::size_t got = stereo_ ? mix_.read(left, right) : mix_.read(left);
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(got), left.end(), 0.0f);
    if (stereo_) std::fill(right.begin() + static_cast<std::ptrdiff_t>(got), right.end(), 0.0f);
    if (gain_ != 1.0f) {
      for (float& s : left) s *= gain_;
      if (stereo_)
        for (float& s : right) s *= gain_;
    }
  }

  SoundTrackStream mix_;
  float gain_;
  bool stereo_;
  std::optional<TruePeakLimiter> limiter_;
  std::vector<float> scratch_l_;
  std::vector<float> scratch_r_;
};

// The frames of both sides into one interleaved block, as the meter takes them.
void interleave(std::span<const float> left, std::span<const float> right, std::vector<float>& out) {
  out.resize(left.size() * 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

EngineResult<LoudnessFigures> measure(const SoundTrackInputs& in, std::uint64_t length, std::uint64_t first,
                                      bool stereo, const std::stop_token& stop) {
  auto meter = LoudnessMeter::open(stereo ? 2 : 1, kSoundRate);
  if (!meter) return std::unexpected(meter_failed(meter.error()));
  LevelledMix mix(in, first, 1.0f, std::nullopt, stereo);
  std::vector<float> left(kWavBlockSamples), right(kWavBlockSamples), frames;
  for (std::uint64_t left_over = length; left_over > 0;) {
    if (stop.stop_requested()) return std::unexpected(EngineError::media("Stopped"));
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_over, left.size()));
    std::span<float> l(left.data(), n), r(right.data(), n);
    mix.read(l, r);
    if (stereo) {
      interleave(l, r, frames);
      meter->add(frames);
    } else {
      meter->add(l);
    }
    left_over -= n;
  }
  return meter->figures();
}

}  // namespace

EngineResult<DeliverySound> write_delivery_sound(const SoundTrackInputs& in, std::uint64_t first_frame,
                                                 std::optional<double> target_lufs, double ceiling_dbtp,
                                                 const fs::path& path, std::stop_token stop, unsigned channels) {
  DeliverySound out;
  const bool stereo = channels != 1;
  // Nothing a clip can sound (read from the records and the files' headers): no sound at all.
  if (sound_track_memory(in) == 0) return out;
  const std::uint64_t total = sound_mix_length(in.frame_count, in.fps);
  const std::uint64_t first =
      std::min(total, in.fps.samples(static_cast<std::int64_t>(std::min<std::uint64_t>(first_frame, INT64_MAX)),
                                     kSoundRate));
  const std::uint64_t length = total - first;

  // Held under the ceiling by the encoders' headroom.
  const double held_ceiling = ceiling_dbtp - kEncoderHeadroomDb;
  double gain_db = 0.0;
  std::optional<double> limit;
  if (target_lufs) {
    auto before = measure(in, length, first, stereo, stop);
    if (!before) return std::unexpected(before.error());
    // A silent stretch has no loudness to bring anywhere.
    if (std::isfinite(before->integrated_lufs)) {
      const LoudnessGain g = gain_to_target(*before, *target_lufs, held_ceiling);
      gain_db = g.gain_db;
      if (g.needs_limiter) limit = held_ceiling;
    }
  }

  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(EngineError(ec));
  }
  auto temp = ov_core::sys::OwnedTemp::create_file(path);
  if (!temp) return std::unexpected(EngineError(temp.error()));

  // The gain and level of the last write, for the next step.
  std::optional<std::pair<double, double>> last;
  for (int attempt = 0;; ++attempt) {
    if (stop.stop_requested()) return std::unexpected(EngineError::media("Stopped"));
    auto meter = LoudnessMeter::open(stereo ? 2 : 1, kSoundRate);
    if (!meter) return std::unexpected(meter_failed(meter.error()));
    if (::ftruncate(temp->fd(), 0) != 0 || ::lseek(temp->fd(), 0, SEEK_SET) != 0)
      return std::unexpected(EngineError(std::error_code(errno, std::generic_category())));
    LevelledMix mix(in, first, static_cast<float>(db_to_gain(gain_db)), limit, stereo);
    std::vector<float> frames;
    std::expected<void, std::error_code> written;
    if (stereo) {
      written = write_stereo_wav_float_to(temp->fd(), length, kSoundRate, [&](std::span<float> l, std::span<float> r) {
        // Stopped: the rest goes by as silence, and the file is dropped below.
        if (stop.stop_requested()) {
          std::fill(l.begin(), l.end(), 0.0f);
          std::fill(r.begin(), r.end(), 0.0f);
          return;
        }
        mix.read(l, r);
        // Measured as the file holds it: the float samples themselves.
        interleave(l, r, frames);
        meter->add(frames);
      });
    } else {
      std::vector<std::int16_t> pcm;
      std::vector<float> unused;
      written = write_mono_wav_16bit_to(temp->fd(), length, kSoundRate, [&](std::span<float> block) {
        if (stop.stop_requested()) {
          std::fill(block.begin(), block.end(), 0.0f);
          return;
        }
        unused.resize(block.size());
        mix.read(block, unused);
        // Measured as the file will hold it, in 16 bits.
        pcm.resize(block.size());
        frames.resize(block.size());
        to_pcm16(block, pcm.data());
        for (std::size_t i = 0; i < block.size(); ++i) frames[i] = static_cast<float>(pcm[i]) / 32767.0f;
        meter->add(frames);
      });
    }
    if (!written) return std::unexpected(EngineError(written.error()));
    if (stop.stop_requested()) return std::unexpected(EngineError::media("Stopped"));
    const LoudnessFigures figures = meter->figures();
    out.gain_db = gain_db;
    out.limited = mix.limited();
    out.measured = figures;
    out.most_held = std::max(out.most_held, mix.most_held());
    if (!target_lufs || !std::isfinite(figures.integrated_lufs) || attempt + 1 >= kMaxWrites) break;
    // What the limiter took off the level, and a peak it let through, are made up for and tried
    // again: the target wins, the limiter takes what is over the ceiling. Where the peaks carry
    // much of the loudness, raising the gain raises the level by less: the next gain follows the
    // level's change with the last one (a secant step).
    const double short_by = *target_lufs - figures.integrated_lufs;
    const double over = figures.true_peak_dbtp - held_ceiling;
    const bool level_ok = std::fabs(short_by) <= kLoudnessTolerance;
    const bool peak_ok = over <= 0.05;
    if (level_ok && peak_ok) break;
    if (!level_ok) {
      double slope = 1.0;
      if (last && std::fabs(gain_db - last->first) > 1e-6)
        slope = std::clamp((figures.integrated_lufs - last->second) / (gain_db - last->first), 0.05, 1.0);
      last = std::pair{gain_db, figures.integrated_lufs};
      gain_db += std::clamp(short_by / slope, -24.0, 24.0);
    }
    if (!peak_ok) limit = limit ? *limit - over : held_ceiling;
  }
  out.wav = std::move(*temp);
  return out;
}

}  // namespace ov_engine::audio

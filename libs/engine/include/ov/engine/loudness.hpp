#pragma once
// Loudness as broadcasters and platforms measure it (EBU R128 over ITU-R BS.1770): the meters
// while the cut plays, the loudness of the whole cut, and the gain a delivery needs to reach a
// target. The measuring is Debian's libebur128; this layer keeps it behind the engine's types.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "ov/engine/error.hpp"

namespace ov_engine::audio {

// Whole-programme figures. Silence (or nothing measured) gives -infinity for each.
struct LoudnessFigures {
  double integrated_lufs;   // gated integrated loudness
  double range_lu;          // loudness range
  double true_peak_dbtp;    // highest true peak over all channels (oversampled)
  double sample_peak_dbfs;  // highest sample peak over all channels
};

class LoudnessMeter {
 public:
  // `channels` 1..8 at any sample rate libebur128 takes; otherwise a Media error.
  static EngineResult<LoudnessMeter> open(unsigned channels, unsigned sample_rate);

  LoudnessMeter(LoudnessMeter&&) noexcept;
  LoudnessMeter& operator=(LoudnessMeter&&) noexcept;
  ~LoudnessMeter();

  // Interleaved frames of `channels()` floats, full scale -1..1. A trailing partial frame is
  // ignored.
  void add(std::span<const float> interleaved);
  double momentary_lufs() const;   // the last 400 ms
  double short_term_lufs() const;  // the last 3 s
  LoudnessFigures figures() const; // everything added since open or reset
  void reset();

  unsigned channels() const { return channels_; }
  unsigned sample_rate() const { return rate_; }

 private:
  struct State;
  LoudnessMeter(std::unique_ptr<State> s, unsigned channels, unsigned rate);
  std::unique_ptr<State> state_;
  unsigned channels_ = 0;
  unsigned rate_ = 0;
};

// LoudnessMeter's figures measured beside the thread that makes the sound: the loudness on one
// thread of its own and each channel's true peak (the four-times oversampling, most of a meter's
// work) on one thread each, fed through a bounded queue of blocks that the caller fills in place,
// so nothing is copied on its way in and what is held stays the same however long the programme.
// The figures are those of one LoudnessMeter given the same frames, to the bit. Its threads are
// stopped and joined when it goes, whatever is still queued dropped.
class ThreadedLoudnessMeter {
 public:
  // `channels` 1..8 as LoudnessMeter's; blocks of up to `block_frames` frames, `depth` of them
  // queued at most.
  static EngineResult<std::unique_ptr<ThreadedLoudnessMeter>> open(unsigned channels, unsigned sample_rate,
                                                                   std::size_t block_frames, std::size_t depth = 4);
  ~ThreadedLoudnessMeter();
  ThreadedLoudnessMeter(const ThreadedLoudnessMeter&) = delete;
  ThreadedLoudnessMeter& operator=(const ThreadedLoudnessMeter&) = delete;

  // The next block to fill: one span of block_frames samples a channel. Waits while every block
  // is queued and not yet measured.
  std::span<const std::span<float>> next();
  // Hands the block next() gave over to be measured, its first `frames` frames (at most
  // block_frames; 0 hands nothing over).
  void queue(std::size_t frames);
  // Waits until every block queued is measured: the figures of all of them.
  LoudnessFigures figures();

  unsigned channels() const;

 private:
  struct State;
  explicit ThreadedLoudnessMeter(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// The gain that brings `f` to `target_lufs`, and whether the true peak would then pass
// `ceiling_dbtp`, so a true-peak limiter must take what is over it. The loudness target wins
// over the ceiling: lowering the whole programme to fit one peak would miss the target.
// Silence gets 0 dB and no limiter.
struct LoudnessGain {
  double gain_db;
  bool needs_limiter;
};
LoudnessGain gain_to_target(const LoudnessFigures& f, double target_lufs, double ceiling_dbtp);

}  // namespace ov_engine::audio

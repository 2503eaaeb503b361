#include "ov/engine/loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ov_engine::audio {
namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();

double to_db(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : kNone; }

// libebur128 reports -HUGE_VAL for silence and an error code when a mode is missing; both read
// as "nothing measured". The call goes in as a function so the value is read after it runs.
template <class Query>
double checked(Query q) {
  double v = kNone;
  return q(&v) == EBUR128_SUCCESS && std::isfinite(v) ? v : kNone;
}

// The histogram keeps memory flat however long the programme is; its resolution (0.1 LU) is
// finer than any target's tolerance.
constexpr int kLoudnessModes = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                               EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM;

EngineError channels_refused(unsigned channels) {
  return EngineError::media("Loudness meter: " + std::to_string(channels) + " channels");
}
EngineError rate_refused(unsigned sample_rate) {
  return EngineError::media("Loudness meter: sample rate " + std::to_string(sample_rate));
}

// The figures of `st`, which measured the loudness and the sample peaks, with each channel's
// true peak as `true_peak(channel, &peak)` reads it (false: none).
template <class TruePeak>
LoudnessFigures figures_of(ebur128_state* st, unsigned channels, TruePeak true_peak) {
  LoudnessFigures f{kNone, kNone, kNone, kNone};
  f.integrated_lufs = checked([&](double* v) { return ebur128_loudness_global(st, v); });
  // Range is 0 LU for a steady tone, which is a measurement, not silence.
  if (std::isfinite(f.integrated_lufs)) f.range_lu = checked([&](double* v) { return ebur128_loudness_range(st, v); });
  double tp = 0.0;
  double sp = 0.0;
  for (unsigned c = 0; c < channels; ++c) {
    double x = 0.0;
    if (true_peak(c, &x)) tp = std::max(tp, x);
    if (ebur128_sample_peak(st, c, &x) == EBUR128_SUCCESS) sp = std::max(sp, x);
  }
  // The oversampled peak can read a hair under the sample peak; a true peak is never lower.
  f.true_peak_dbtp = to_db(std::max(tp, sp));
  f.sample_peak_dbfs = to_db(sp);
  return f;
}

}  // namespace

struct LoudnessMeter::State {
  ebur128_state* st = nullptr;
  ~State() {
    if (st) ebur128_destroy(&st);
  }
};

LoudnessMeter::LoudnessMeter(std::unique_ptr<State> s, unsigned channels, unsigned rate)
    : state_(std::move(s)), channels_(channels), rate_(rate) {}
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
LoudnessMeter::~LoudnessMeter() = default;

EngineResult<LoudnessMeter> LoudnessMeter::open(unsigned channels, unsigned sample_rate) {
  if (channels < 1 || channels > 8) return std::unexpected(channels_refused(channels));
  auto s = std::make_unique<State>();
  s->st = ebur128_init(channels, sample_rate, kLoudnessModes | EBUR128_MODE_TRUE_PEAK);
  if (!s->st) return std::unexpected(rate_refused(sample_rate));
  return LoudnessMeter(std::move(s), channels, sample_rate);
}

void LoudnessMeter::add(std::span<const float> interleaved) {
  const std::size_t frames = interleaved.size() / channels_;
  if (frames == 0) return;
  ebur128_add_frames_float(state_->st, interleaved.data(), frames);
}

double LoudnessMeter::momentary_lufs() const {
  return checked([&](double* v) { return ebur128_loudness_momentary(state_->st, v); });
}

double LoudnessMeter::short_term_lufs() const {
  return checked([&](double* v) { return ebur128_loudness_shortterm(state_->st, v); });
}

LoudnessFigures LoudnessMeter::figures() const {
  return figures_of(state_->st, channels_,
                    [&](unsigned c, double* x) { return ebur128_true_peak(state_->st, c, x) == EBUR128_SUCCESS; });
}

void LoudnessMeter::reset() {
  ebur128_state* fresh = ebur128_init(channels_, rate_, state_->st->mode);
  if (!fresh) return;
  ebur128_destroy(&state_->st);
  state_->st = fresh;
}

struct ThreadedLoudnessMeter::State {
  unsigned channels = 0;
  std::size_t block_frames = 0;
  struct Block {
    std::vector<std::vector<float>> sides;  // a channel each, block_frames long
    std::vector<std::span<float>> spans;    // over them, for the caller to fill
    std::size_t frames = 0;
    unsigned pending = 0;  // threads yet to measure it
  };
  std::vector<Block> blocks;  // a ring: block n of all queued is blocks[n % size]
  // The loudness and sample peaks of every channel; each channel's true peak in a state of its
  // own, which gives that channel's figure exactly as a state of every channel does.
  ebur128_state* loudness = nullptr;
  std::vector<ebur128_state*> peaks;
  std::vector<float> interleaved;  // the loudness thread's

  std::mutex mutex;
  std::condition_variable_any changed;
  std::uint64_t queued = 0;             // blocks handed over so far
  std::vector<std::uint64_t> measured;  // blocks each thread has measured: the loudness's, then each peak's
  std::vector<std::jthread> threads;

  ~State() {
    // Stopped and joined before the states they measure into go.
    for (auto& t : threads) t.request_stop();
    threads.clear();
    if (loudness) ebur128_destroy(&loudness);
    for (auto*& p : peaks)
      if (p) ebur128_destroy(&p);
  }

  void measure(std::size_t who, const Block& b) {
    if (who > 0) {
      ebur128_add_frames_float(peaks[who - 1], b.sides[who - 1].data(), b.frames);
      return;
    }
    if (channels == 1) {
      ebur128_add_frames_float(loudness, b.sides[0].data(), b.frames);
      return;
    }
    interleaved.resize(b.frames * channels);
    for (unsigned c = 0; c < channels; ++c) {
      const float* side = b.sides[c].data();
      for (std::size_t i = 0; i < b.frames; ++i) interleaved[i * channels + c] = side[i];
    }
    ebur128_add_frames_float(loudness, interleaved.data(), b.frames);
  }

  void run(std::size_t who, const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    while (changed.wait(lock, stop, [&] { return measured[who] < queued; })) {
      Block& b = blocks[measured[who] % blocks.size()];
      lock.unlock();
      measure(who, b);
      lock.lock();
      ++measured[who];
      if (--b.pending == 0) changed.notify_all();
    }
  }

  Block& at_head() { return blocks[queued % blocks.size()]; }
};

ThreadedLoudnessMeter::ThreadedLoudnessMeter(std::unique_ptr<State> s) : state_(std::move(s)) {}
ThreadedLoudnessMeter::~ThreadedLoudnessMeter() = default;

EngineResult<std::unique_ptr<ThreadedLoudnessMeter>> ThreadedLoudnessMeter::open(unsigned channels,
                                                                                   unsigned sample_rate,
                                                                                   std::size_t block_frames,
                                                                                   std::size_t depth) {
  if (channels < 1 || channels > 8) return std::unexpected(channels_refused(channels));
  auto s = std::make_unique<State>();
  s->channels = channels;
  s->block_frames = std::max<std::size_t>(block_frames, 1);
  s->loudness = ebur128_init(channels, sample_rate, kLoudnessModes);
  if (!s->loudness) return std::unexpected(rate_refused(sample_rate));
  for (unsigned c = 0; c < channels; ++c) {
    s->peaks.push_back(ebur128_init(1, sample_rate, EBUR128_MODE_TRUE_PEAK));
    if (!s->peaks.back()) return std::unexpected(rate_refused(sample_rate));
  }
  s->blocks.resize(std::max<std::size_t>(depth, 1));
  for (auto& b : s->blocks) {
    b.sides.assign(channels, std::vector<float>(s->block_frames));
    for (auto& side : b.sides) b.spans.emplace_back(side);
  }
  s->measured.assign(channels + 1, 0);
  State& state = *s;
  try {
    for (std::size_t who = 0; who <= channels; ++who)
      s->threads.emplace_back([&state, who](std::stop_token stop) { state.run(who, stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError::media(std::string("Loudness meter: ") + e.what()));
  }
  return std::unique_ptr<ThreadedLoudnessMeter>(new ThreadedLoudnessMeter(std::move(s)));
}

unsigned ThreadedLoudnessMeter::channels() const { return state_->channels; }

std::span<const std::span<float>> ThreadedLoudnessMeter::next() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  State::Block& b = s.at_head();
  s.changed.wait(lock, [&] { return b.pending == 0; });
  return b.spans;
}

void ThreadedLoudnessMeter::queue(std::size_t frames) {
  State& s = *state_;
  frames = std::min(frames, s.block_frames);
  if (frames == 0) return;
  std::unique_lock lock(s.mutex);
  State::Block& b = s.at_head();
  s.changed.wait(lock, [&] { return b.pending == 0; });
  b.frames = frames;
  b.pending = static_cast<unsigned>(s.threads.size());
  ++s.queued;
  s.changed.notify_all();
}

LoudnessFigures ThreadedLoudnessMeter::figures() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return std::ranges::all_of(s.measured, [&](std::uint64_t n) { return n == s.queued; }); });
  return figures_of(s.loudness, s.channels, [&](unsigned c, double* x) {
    return ebur128_true_peak(s.peaks[c], 0, x) == EBUR128_SUCCESS;
  });
}

LoudnessGain gain_to_target(const LoudnessFigures& f, double target_lufs, double ceiling_dbtp) {
  if (!std::isfinite(f.integrated_lufs)) return {0.0, false};
  const double gain = target_lufs - f.integrated_lufs;
  const bool over = std::isfinite(f.true_peak_dbtp) && f.true_peak_dbtp + gain > ceiling_dbtp;
  return {gain, over};
}

}  // namespace ov_engine::audio

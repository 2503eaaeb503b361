#include "ov/engine/loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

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
  if (channels < 1 || channels > 8)
    return std::unexpected(EngineError::media("Loudness meter: " + std::to_string(channels) + " channels"));
  // The histogram keeps memory flat however long the programme is; its resolution (0.1 LU) is
  // finer than any target's tolerance.
  const int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                   EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
  auto s = std::make_unique<State>();
  s->st = ebur128_init(channels, sample_rate, mode);
  if (!s->st)
    return std::unexpected(EngineError::media("Loudness meter: sample rate " + std::to_string(sample_rate)));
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
  LoudnessFigures f{kNone, kNone, kNone, kNone};
  f.integrated_lufs = checked([&](double* v) { return ebur128_loudness_global(state_->st, v); });
  // Range is 0 LU for a steady tone, which is a measurement, not silence.
  if (std::isfinite(f.integrated_lufs))
    f.range_lu = checked([&](double* v) { return ebur128_loudness_range(state_->st, v); });
  double tp = 0.0;
  double sp = 0.0;
  for (unsigned c = 0; c < channels_; ++c) {
    double x = 0.0;
    if (ebur128_true_peak(state_->st, c, &x) == EBUR128_SUCCESS) tp = std::max(tp, x);
    if (ebur128_sample_peak(state_->st, c, &x) == EBUR128_SUCCESS) sp = std::max(sp, x);
  }
  // The oversampled peak can read a hair under the sample peak; a true peak is never lower.
  f.true_peak_dbtp = to_db(std::max(tp, sp));
  f.sample_peak_dbfs = to_db(sp);
  return f;
}

void LoudnessMeter::reset() {
  ebur128_state* fresh = ebur128_init(channels_, rate_, state_->st->mode);
  if (!fresh) return;
  ebur128_destroy(&state_->st);
  state_->st = fresh;
}

LoudnessGain gain_to_target(const LoudnessFigures& f, double target_lufs, double ceiling_dbtp) {
  if (!std::isfinite(f.integrated_lufs)) return {0.0, false};
  const double gain = target_lufs - f.integrated_lufs;
  const bool over = std::isfinite(f.true_peak_dbtp) && f.true_peak_dbtp + gain > ceiling_dbtp;
  return {gain, over};
}

}  // namespace ov_engine::audio

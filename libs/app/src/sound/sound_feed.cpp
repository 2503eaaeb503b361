#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ov/app/sound_output.hpp"
#include "ov/core/model/numbers.hpp"

namespace ov_app {

namespace {

double secs_between(SoundFeed::time_point from, SoundFeed::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A count of samples from seconds: the fraction dropped, negatives and NaN as 0, too many as the
// most there can be.
std::uint64_t samples_of(double secs) {
  return ov_core::model::saturating_cast<std::uint64_t>(secs * static_cast<double>(kSoundRate));
}

// A device that has played out what it took, and this much more, without pulling again has
// stalled (a sound server waking its sink, a headset starting up): nothing is heard, and its next
// pull starts the run where it is due by then. The slack keeps a pull that is merely late from
// counting as a stall.
constexpr double kStallSlackSamples = kSoundRate * 0.04;

}  // namespace

InheritingMutex::InheritingMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Where the system has no priority inheritance the mutex is a plain one.
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  if (pthread_mutex_init(&mutex_, &attr) != 0) pthread_mutex_init(&mutex_, nullptr);
  pthread_mutexattr_destroy(&attr);
}

InheritingMutex::~InheritingMutex() { pthread_mutex_destroy(&mutex_); }

void InheritingMutex::lock() { pthread_mutex_lock(&mutex_); }

void InheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

void SoundFeed::set_mix(SoundSamples mix) {
  // The mix let go is freed here, on the caller's thread, never on the device's.
  std::lock_guard lock(mutex_);
  cut_.swap(mix);
}

std::uint64_t SoundFeed::play_from(double secs, time_point at, double loop_secs) {
  SoundSamples once;  // freed after the lock
  std::lock_guard lock(mutex_);
  once.swap(once_);
  mode_ = Mode::Cut;
  anchor_secs_ = std::isfinite(secs) ? std::max(secs, 0.0) : 0.0;
  anchor_at_ = at;
  loop_ = std::max<std::uint64_t>(samples_of(std::isnan(loop_secs) ? 1.0 : loop_secs), 1);
  started_ = false;
  return ++run_;
}

std::uint64_t SoundFeed::play_once(SoundSamples sound) {
  std::lock_guard lock(mutex_);
  once_.swap(sound);
  mode_ = once_ ? Mode::Once : Mode::Silent;
  loop_ = std::numeric_limits<std::uint64_t>::max();
  started_ = false;
  return ++run_;
}

void SoundFeed::stop() {
  SoundSamples once;
  std::lock_guard lock(mutex_);
  once.swap(once_);
  mode_ = Mode::Silent;
  started_ = false;
  ++run_;
}

void SoundFeed::set_latency(std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  latency_ = samples;
}

void SoundFeed::lose() {
  std::lock_guard lock(mutex_);
  // The run is heard again from the next pull on, which starts where the run is due by then.
  started_ = false;
}

std::optional<double> SoundFeed::heard_from_first(time_point now) const {
  if (mode_ == Mode::Silent || !started_) return std::nullopt;
  // Between two pulls the ear moves on at the rate through what the device holds, and on past
  // the end of what was pulled until the device counts as stalled: a device that holds nothing
  // (SDL's disk driver) takes its next pull only as the last one ends, and a window asking a
  // frame ahead would otherwise find the clock standing at each pull's end, its picture moving in
  // steps of a pull and drawn twice as often.
  const double since = std::max(secs_between(last_at_, now), 0.0) * kSoundRate;
  const double pulled = static_cast<double>(last_before_ + last_count_);
  const double h = std::min(static_cast<double>(last_before_) + since - static_cast<double>(latency_),
                            pulled + kStallSlackSamples);
  if (h < 0.0) return std::nullopt;
  return h;
}

bool SoundFeed::stalled(time_point now) const {
  const double since = std::max(secs_between(last_at_, now), 0.0) * kSoundRate;
  return started_ && since > static_cast<double>(last_count_ + latency_) + kStallSlackSamples;
}

std::optional<SoundFeed::Heard> SoundFeed::heard(time_point now) const {
  std::lock_guard lock(mutex_);
  // A stalled device is not heard: the playhead takes the wall clock rather than holding the
  // picture until the device plays again.
  if (mode_ == Mode::Cut && stalled(now)) return std::nullopt;
  auto h = heard_from_first(now);
  if (!h) return std::nullopt;
  return Heard{run_, (static_cast<double>(first_) + *h) / kSoundRate};
}

bool SoundFeed::once_sounding(time_point now) const {
  std::lock_guard lock(mutex_);
  if (mode_ != Mode::Once) return false;
  auto h = heard_from_first(now);
  return !h || *h < static_cast<double>(once_->size());
}

void SoundFeed::fill(std::span<std::int16_t> out, time_point at) noexcept {
  constexpr std::size_t ch = SoundBlocks::kChannels;
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Silent) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return;
  }
  // After a stall the run goes on where it is due, in step with the picture.
  if (mode_ == Mode::Cut && stalled(at)) started_ = false;
  if (!started_) {
    // The run begins with what is due when this pull reaches the ear.
    if (mode_ == Mode::Cut) {
      const double late = std::max(secs_between(anchor_at_, at), 0.0);
      first_ = samples_of(anchor_secs_ + late) + latency_;
      pos_ = first_ % loop_;
    } else {
      first_ = 0;
      pos_ = 0;
    }
    started_ = true;
    consumed_ = 0;
  }
  const std::size_t frames = out.size() / ch;
  // A sample left over past the last whole frame (never asked by a device) stays silent.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * ch), out.end(), std::int16_t{0});
  last_at_ = at;
  last_before_ = consumed_;
  last_count_ = frames;
  const SoundBlocks* from = mode_ == Mode::Cut ? cut_.get() : once_.get();
  std::size_t i = 0;
  while (i < frames) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - i, loop_ - pos_));
    const auto part = out.subspan(i * ch, n * ch);
    if (from != nullptr) from->read(pos_, part);
    else std::fill(part.begin(), part.end(), std::int16_t{0});
    i += n;
    pos_ += n;
    if (pos_ >= loop_) pos_ = 0;  // the loop's wrap, to the frame
  }
  consumed_ += frames;
}

SoundBlocks::SoundBlocks(std::uint64_t length) : size_(length), blocks_((length + kBlock - 1) >> kBlockShift) {}

void SoundBlocks::set_block(std::uint64_t k, std::span<const std::int16_t> interleaved) {
  if (k >= blocks_.size()) return;
  const std::uint64_t first = k << kBlockShift;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({interleaved.size() / kChannels, kBlock, size_ - first}));
  const auto kept = interleaved.first(n * kChannels);
  Block& block = blocks_[k];
  block = Block{};
  if (std::all_of(kept.begin(), kept.end(), [](std::int16_t v) { return v == 0; })) return;
  bool alike = true;
  for (std::size_t i = 0; i < n && alike; ++i) alike = kept[2 * i] == kept[2 * i + 1];
  block.sides_alike = alike;
  if (alike) {
    block.samples = std::make_unique<std::int16_t[]>(n);
    for (std::size_t i = 0; i < n; ++i) block.samples[i] = kept[2 * i];
  } else {
    block.samples = std::make_unique<std::int16_t[]>(kept.size());
    std::copy(kept.begin(), kept.end(), block.samples.get());
  }
}

void SoundBlocks::read(std::uint64_t from, std::span<std::int16_t> out) const noexcept {
  const std::size_t frames = out.size() / kChannels;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * kChannels), out.end(), std::int16_t{0});
  std::size_t i = 0;
  while (i < frames) {
    const std::uint64_t at = from + i;
    std::int16_t* dst = out.data() + i * kChannels;
    if (at >= size_) {
      std::fill(dst, out.data() + frames * kChannels, std::int16_t{0});
      return;
    }
    const std::uint64_t k = at >> kBlockShift;
    const std::uint64_t offset = at & (kBlock - 1);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({frames - i, kBlock - offset, size_ - at}));
    const Block& block = blocks_[k];
    if (!block.samples) {
      std::fill_n(dst, n * kChannels, std::int16_t{0});
    } else if (block.sides_alike) {
      const std::int16_t* src = block.samples.get() + offset;
      for (std::size_t j = 0; j < n; ++j) dst[2 * j] = dst[2 * j + 1] = src[j];
    } else {
      std::memcpy(dst, block.samples.get() + offset * kChannels, n * kChannels * sizeof(std::int16_t));
    }
    i += n;
  }
}

std::uint64_t SoundBlocks::bytes() const {
  std::uint64_t n = 0;
  for (std::uint64_t k = 0; k < blocks_.size(); ++k) {
    if (!blocks_[k].samples) continue;
    const std::uint64_t frames = std::min(kBlock, size_ - (k << kBlockShift));
    n += frames * (blocks_[k].sides_alike ? 1 : kChannels) * sizeof(std::int16_t);
  }
  return n;
}

}  // namespace ov_app

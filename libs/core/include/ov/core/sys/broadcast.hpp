#pragma once
// A bounded multi-receiver broadcast: every receiver gets its own copy of each value sent
// after it subscribed. The ring holds the last `capacity` values; a receiver that falls
// further behind loses the oldest and learns how many ("lagged"). When the sender is gone,
// receivers take what is left and then learn "closed".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ov_core::sys {

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t cap) : ring(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<T>> ring;
  uint64_t next_seq = 0;  // sequence number of the next value sent
  size_t receivers = 0;
  bool closed = false;
};

}  // namespace detail

enum class RecvStatus { Value, Lagged, Closed, Empty };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;  // for Value
  uint64_t lagged = 0;     // for Lagged: how many values were lost
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(size_t capacity = 256)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Sends to every current receiver; with none, the value is dropped. Never waits.
  // Returns the number of receivers that will see it.
  size_t send(T value) {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    if (state_->receivers == 0) return 0;
    state_->ring[state_->next_seq % state_->ring.size()] = std::move(value);
    ++state_->next_seq;
    state_->cv.notify_all();
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe();

  size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      pos_ = o.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Waits for the next value, a lag report or the close.
  RecvResult<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return pos_ < state_->next_seq || state_->closed; });
    return take(lock);
  }
  // Like recv, but gives Empty when nothing arrives within the timeout.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return pos_ < state_->next_seq || state_->closed; });
    return take(lock);
  }
  RecvResult<T> try_recv() {
    std::unique_lock lock(state_->mu);
    return take(lock);
  }

  bool valid() const { return static_cast<bool>(state_); }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t pos) : state_(std::move(s)), pos_(pos) {}

  RecvResult<T> take(std::unique_lock<std::mutex>&) {
    auto& s = *state_;
    uint64_t cap = s.ring.size();
    uint64_t oldest = s.next_seq > cap ? s.next_seq - cap : 0;
    if (pos_ < oldest) {
      RecvResult<T> r{RecvStatus::Lagged, std::nullopt, oldest - pos_};
      pos_ = oldest;
      return r;
    }
    if (pos_ < s.next_seq) {
      RecvResult<T> r{RecvStatus::Value, s.ring[pos_ % cap], 0};
      ++pos_;
      return r;
    }
    if (s.closed) return RecvResult<T>{RecvStatus::Closed, std::nullopt, 0};
    return RecvResult<T>{};
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t pos_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq);
}

}  // namespace ov_core::sys

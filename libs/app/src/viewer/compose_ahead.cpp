#include "ov/app/viewer/compose_ahead.hpp"

#include <algorithm>

namespace ov_app::viewer {

ComposeAhead::ComposeAhead(std::size_t workers) {
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
    workers_.emplace_back([this](std::stop_token st) { run(st); });
}

ComposeAhead::~ComposeAhead() {
  for (std::jthread& w : workers_) w.request_stop();
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  changed_.notify_all();
  workers_.clear();  // joins
}

void ComposeAhead::want(std::vector<Job> jobs, std::chrono::milliseconds start_after) {
  std::deque<Job> dropped;  // their pictures' sources are let go outside the lock
  {
    std::lock_guard lock(mutex_);
    bool added = false;
    named_.clear();
    for (const Job& j : jobs) named_.insert(j.key);
    dropped.swap(queue_);
    for (Job& j : jobs) {
      if (done_.contains(j.key) || running_.contains(j.key)) continue;
      if (std::ranges::any_of(queue_, [&](const Job& q) { return q.key == j.key; })) continue;
      if (!j.make) {
        // Named without what makes it (it was known when the list was built): the waiting job
        // of that key keeps its place; one that has gone meanwhile is not made.
        auto old = std::ranges::find_if(dropped, [&](const Job& q) { return q.key == j.key && q.make; });
        if (old == dropped.end()) continue;
        j.make = std::move(old->make);
      } else if (std::ranges::none_of(dropped, [&](const Job& q) { return q.key == j.key; })) {
        added = true;
      }
      queue_.push_back(std::move(j));
    }
    if (added) not_before_ = start_after.count() > 0 ? std::chrono::steady_clock::now() + start_after
                                                    : std::chrono::steady_clock::time_point{};
    // Pictures no longer named go, unless few are kept (a picture named a moment ago may still be
    // taken in this frame).
    for (auto it = done_.begin(); it != done_.end() && done_.size() > kDoneKept;) {
      if (named_.contains(it->first)) ++it;
      else it = done_.erase(it);
    }
    if (named_.empty()) done_.clear();
  }
  changed_.notify_all();
}

bool ComposeAhead::knows(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return done_.contains(key) || running_.contains(key) ||
         std::ranges::any_of(queue_, [&](const Job& q) { return q.key == key; });
}

std::optional<std::vector<std::uint8_t>> ComposeAhead::take(const std::string& key) {
  Job dropped;
  std::unique_lock lock(mutex_);
  // One being composed is nearer done than a new start on this thread.
  changed_.wait(lock, [&] { return !running_.contains(key); });
  if (auto out = take_done(key)) return out;
  if (auto it = std::ranges::find_if(queue_, [&](const Job& q) { return q.key == key; }); it != queue_.end()) {
    dropped = std::move(*it);
    queue_.erase(it);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ComposeAhead::take_ready(const std::string& key) {
  std::lock_guard lock(mutex_);
  return take_done(key);
}

std::optional<std::vector<std::uint8_t>> ComposeAhead::take_done(const std::string& key) {
  auto it = done_.find(key);
  if (it == done_.end()) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(it->second);
  done_.erase(it);
  return out;
}

void ComposeAhead::settle() {
  std::deque<Job> dropped;
  std::unique_lock lock(mutex_);
  dropped.swap(queue_);
  named_.clear();
  changed_.wait(lock, [&] { return running_.empty(); });
  done_.clear();
}

std::uint64_t ComposeAhead::composed() const {
  std::lock_guard lock(mutex_);
  return composed_;
}

void ComposeAhead::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && running_.empty(); });
}

void ComposeAhead::run(const std::stop_token& stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      // Pictures a paused window asked for start once its own frame is drawn.
      while (std::chrono::steady_clock::now() < not_before_ && !stop.stop_requested()) {
        const auto until = not_before_;
        changed_.wait_until(lock, stop, until, [&] { return not_before_ != until; });
      }
      if (stop.stop_requested()) return;
      if (queue_.empty()) continue;
      job = std::move(queue_.front());
      queue_.pop_front();
      running_.insert(job.key);
    }
    std::vector<std::uint8_t> picture = job.make();
    {
      std::lock_guard lock(mutex_);
      running_.erase(job.key);
      ++composed_;
      // A picture named no more by the time it is done (the playhead jumped) is not kept.
      if (named_.contains(job.key)) done_.insert_or_assign(job.key, std::move(picture));
    }
    changed_.notify_all();
  }
}

}  // namespace ov_app::viewer

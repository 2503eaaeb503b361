#pragma once
// Long work of the person's (a bin import, saving or unpacking a package) run on a worker, so that
// frames keep drawing: the work reports how far it got, the window shows it with a Cancel, and the
// frame loop collects the outcome when it is there:
//
//     auto task = ProgressTask<Outcome>::start(app.workers, "package", [](std::stop_token stop,
//                                                                        const auto& report) { ... });
//     ...every frame:
//     if (task && task->finished()) { auto outcome = task->take(); task.reset(); ... }
//
// Dropping the handle or stopping the app's workers asks the work to stop, as Cancel does; the
// work must then give up promptly and take away what it made.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/app/workers.hpp"
#include "ov/ui/window.hpp"

namespace ov_app {

// `done` of `total` as a share from 0 to 1 (0 while the whole is not known).
inline double progress_share(uint64_t done, uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

// The whole percent a share shows: 99.9 % is still 99.
inline int whole_percent(double share) { return static_cast<int>(std::floor(share * 100.0)); }

template <class Outcome>
class ProgressTask {
 public:
  // How far the work got: `done` of `total`, in any unit (bytes).
  using Report = std::function<void(uint64_t done, uint64_t total)>;
  // The work; it watches `stop` and reports through `report` (from its own thread).
  using Work = std::function<Outcome(std::stop_token stop, const Report& report)>;

  // Runs `work` on a new worker of `workers`. The error is the worker's ("Could not start the
  // <what> worker: ...").
  static std::expected<std::unique_ptr<ProgressTask>, std::string> start(WorkerThreads& workers,
                                                                         std::string_view what, Work work) {
    std::unique_ptr<ProgressTask> task(new ProgressTask());
    auto body = [shared = task->shared_, work = std::move(work)](std::stop_token stop) {
      // The app stopping its workers stops the work as the person's Cancel does.
      std::stop_callback on_stop(stop, [&shared] { shared->stop.request_stop(); });
      // The window shows whole percents: it is woken when that figure moves, not for every
      // buffer of fast work.
      int shown = -1;
      const Report report = [&shared, &shown](uint64_t done, uint64_t total) {
        shared->total.store(total, std::memory_order_relaxed);
        shared->done.store(done, std::memory_order_relaxed);
        const int percent = whole_percent(progress_share(done, total));
        if (percent == shown) return;
        shown = percent;
        ov_app::ui::wake_ui();
      };
      Outcome outcome = work(shared->stop.get_token(), report);
      {
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
        shared->finished = true;
      }
      shared->cv.notify_all();
      ov_app::ui::wake_ui();
    };
    if (auto started = workers.start(what, std::move(body)); !started) return std::unexpected(started.error());
    return task;
  }

  ~ProgressTask() {
    if (shared_) shared_->stop.request_stop();
  }
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  // The share done so far, 0 to 1.
  double fraction() const {
    return progress_share(shared_->done.load(std::memory_order_relaxed),
                          shared_->total.load(std::memory_order_relaxed));
  }
  int percent() const { return whole_percent(fraction()); }
  // Asks the work to stop; its outcome then says so.
  void cancel() { shared_->stop.request_stop(); }
  bool cancelled() const { return shared_->stop.stop_requested(); }

  bool finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
  }
  // The outcome once finished (then empty: it is taken once); none while still running.
  std::optional<Outcome> take() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->finished || shared_->taken) return std::nullopt;
    shared_->taken = true;
    return std::move(shared_->outcome);
  }
  // Blocks until finished (tests).
  void wait() const {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [this] { return shared_->finished; });
  }

 private:
  // Shared with the worker, which may outlive the handle by the time it takes to stop.
  struct Shared {
    std::stop_source stop;
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool finished = false;
    bool taken = false;
    std::optional<Outcome> outcome;
  };
  ProgressTask() : shared_(std::make_shared<Shared>()) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace ov_app

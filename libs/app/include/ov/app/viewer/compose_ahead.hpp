#pragma once
// The viewer's pictures composed ahead of the playhead, on threads of their own: while the cut
// plays (and at the edit points around a paused playhead) the window names the pictures it
// will show next, each under the key the picture step gives it, with what makes it; workers
// compose them in the order named, so that when the playhead gets there drawing only uploads
// the picture. Grading, keys, bands and titles then never hold the window's frame.
//
// Each call of `want` replaces the list: pictures no longer named are let go, done or not yet
// begun; one being composed finishes. `take` hands over a composed picture once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ov_app::viewer {

class ComposeAhead {
 public:
  using Make = std::function<std::vector<std::uint8_t>()>;
  struct Job {
    std::string key;
    Make make;  // runs on a worker; it must hold everything it reads
  };

  explicit ComposeAhead(std::size_t workers = 2);
  // Waits for the pictures being composed.
  ~ComposeAhead();
  ComposeAhead(const ComposeAhead&) = delete;
  ComposeAhead& operator=(const ComposeAhead&) = delete;

  // The pictures wanted, soonest first (jobs whose key is known already are skipped). A job
  // may come without `make` when its key is known (see knows): it then names the picture only.
  // With `start_after`, the pictures it adds are begun no sooner than that from now: a paused
  // window's frame that answers an edit is drawn on the CPU rasteriser first, unshared. Without
  // it they are begun at once, and so are any held back.
  void want(std::vector<Job> jobs, std::chrono::milliseconds start_after = std::chrono::milliseconds(0));
  // Whether a picture under `key` is composed, being composed or waiting: its job need not be
  // built again.
  bool knows(const std::string& key) const;
  // The picture under `key`: one composed already, or the one being composed (waited for).
  // None when it was not begun (it leaves the list: the caller composes it itself).
  std::optional<std::vector<std::uint8_t>> take(const std::string& key);
  // The picture under `key` if it is composed already; one waiting or being composed stays
  // where it is and nothing is waited for.
  std::optional<std::vector<std::uint8_t>> take_ready(const std::string& key);
  // Lets go of every picture not yet begun and waits for those being composed (before what a
  // job reads may change, such as the installed plug-ins).
  void settle();

  // Pictures composed on the workers so far (tests, benchmarks).
  std::uint64_t composed() const;
  // Waits until nothing is waiting or being composed (tests).
  void wait_idle();

 private:
  void run(const std::stop_token& stop);
  // The composed picture under `key`, handed over once (mutex_ held).
  std::optional<std::vector<std::uint8_t>> take_done(const std::string& key);

  // Composed pictures kept at most, beyond those named.
  static constexpr std::size_t kDoneKept = 48;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Job> queue_;
  std::set<std::string> running_;
  std::map<std::string, std::vector<std::uint8_t>> done_;
  std::set<std::string> named_;  // the last list's keys
  std::uint64_t composed_ = 0;
  std::chrono::steady_clock::time_point not_before_{};
  std::vector<std::jthread> workers_;  // last: stopped and joined before the rest goes
};

}  // namespace ov_app::viewer

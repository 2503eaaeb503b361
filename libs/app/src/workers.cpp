/*
 * Runs named jobs on their own threads and joins them at the end. start wraps the body so that it
 * raises a shared flag when it returns, and each start also clears out the workers whose flag is
 * up. A mutex guards the list, but joins happen outside it.
 */
#include "ov/app/workers.hpp"

#include <atomic>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace ov_app {

WorkerThreads::Starter WorkerThreads::default_starter() {
  return [](Body body) { return std::jthread(std::move(body)); };
}

WorkerThreads::WorkerThreads() : WorkerThreads(default_starter()) {}

WorkerThreads::WorkerThreads(Starter starter) : starter_(std::move(starter)) {}

WorkerThreads::~WorkerThreads() { stop_all(); }

std::expected<void, std::string> WorkerThreads::start(std::string_view what, Body body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Thread and list entry share the flag, so it outlives whichever of them goes first.
  Body wrapped = [done, body = std::move(body)](std::stop_token stop) {
    body(stop);
    done->store(true);
  };
  auto t = start_worker_thread(starter_, what, std::move(wrapped));
  // A refused thread leaves the list unchanged and the caller gets the message.
  if (!t) return std::unexpected(std::move(t.error()));
  {
    std::lock_guard lock(mutex_);
    workers_.push_back(Worker{std::move(*t), done});
  }
  reap_finished();
  return {};
}

void WorkerThreads::reap_finished() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // jthread joins as `finished` goes, outside the lock.
}

void WorkerThreads::stop_all() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(mutex_);
    // Taking the list first lets a worker that is still finishing call count() without a deadlock.
    all.swap(workers_);
  }
  // All are asked before the first join, so they wind down side by side.
  for (auto& w : all) w.thread.request_stop();
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

size_t WorkerThreads::count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::expected<std::jthread, std::string> start_worker_thread(const WorkerThreads::Starter& starter,
                                                             std::string_view what, WorkerThreads::Body body) {
  try {
    return starter(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Could not start the {} worker: {}", what, e.code().message()));
  }
}

}  // namespace ov_app

#pragma once
// Worker threads of the desktop program: every thread it starts is owned here, asked to stop
// and joined when the owner goes (the application state holds one, released first). A thread
// that can't be started is an error value for the status line, never an abort.
//
//     auto started = app.workers.start("sign-in", [slot](std::stop_token stop) { ... ; ui::wake_ui(); });
//     if (!started) app.status = started.error();
#include <expected>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ov_app {

class WorkerThreads {
 public:
  using Body = std::function<void(std::stop_token)>;
  // How a thread is started; tests replace it to simulate a refusal (std::system_error).
  using Starter = std::function<std::jthread(Body)>;

  // std::jthread itself (it throws std::system_error when no thread can be started).
  static Starter default_starter();

  WorkerThreads();
  explicit WorkerThreads(Starter starter);
  ~WorkerThreads();  // stop_all()
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts `body` on a new owned thread. The error reads "Could not start the <what> worker: ...".
  std::expected<void, std::string> start(std::string_view what, Body body);
  // Joins the threads that have finished; keeps the others.
  void reap_finished();
  // Asks every thread to stop and joins them all.
  void stop_all();
  size_t count() const;

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Starter starter_;
  mutable std::mutex mutex_;
  std::vector<Worker> workers_;
};

// Starts one thread through `starter` for an owner that keeps it itself. The error reads
// "Could not start the <what> worker: ...".
std::expected<std::jthread, std::string> start_worker_thread(const WorkerThreads::Starter& starter,
                                                             std::string_view what, WorkerThreads::Body body);

}  // namespace ov_app

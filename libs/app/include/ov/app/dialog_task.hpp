#pragma once
// A file dialog shown while frames keep drawing. The file-dialog seam blocks until the person
// answers (its chooser is a child process), so the call runs on a worker thread owned by the
// app and the frame loop collects the answer when it is there:
//
//     auto task = DialogTask::start(app.workers, [d = app.seams.file_dialogs](std::stop_token stop) {
//       return d->pick_file("", {}, stop);
//     });
//     ...every frame:
//     if (task && task->finished()) { auto answer = task->take(); task.reset(); ... }
//
// The app stops and joins its workers when it goes: a dialog still open then is closed (its
// chooser killed and reaped) and its answer is none.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "ov/app/workers.hpp"

namespace ov_app {

class DialogTask {
 public:
  using Answer = std::optional<std::filesystem::path>;  // none: cancelled or no dialog shown
  // Shows the dialog; must give up when `stop` is requested.
  using Ask = std::function<Answer(std::stop_token stop)>;

  // Runs `ask` on a new worker. The error is the worker's ("Could not start the file dialog
  // worker: ...").
  static std::expected<std::shared_ptr<DialogTask>, std::string> start(WorkerThreads& workers, Ask ask);

  bool finished() const;
  // The answer once finished (then empty: an answer is taken once); none while still open.
  std::optional<Answer> take();
  // Blocks until the answer is there (tests).
  void wait() const;

 private:
  void finish(Answer answer);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
  bool taken_ = false;
  Answer answer_;
};

}  // namespace ov_app

/*
 * Runs a blocking question on a worker and hands its answer over once. The task is shared by the
 * caller and the worker's closure, so either may let go first, and a mutex guards the answer and
 * its flags.
 */
#include "ov/app/dialog_task.hpp"

#include "ov/ui/window.hpp"

namespace ov_app {

std::expected<std::shared_ptr<DialogTask>, std::string> DialogTask::start(WorkerThreads& workers, Ask ask) {
  auto task = std::make_shared<DialogTask>();
  auto started = workers.start("file dialog", [task, ask = std::move(ask)](std::stop_token stop) {
    task->finish(ask(stop));
    // The UI is woken after the answer is stored, so it finds finished() true.
    ov_app::ui::wake_ui();
  });
  if (!started) return std::unexpected(started.error());
  return task;
}

void DialogTask::finish(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    finished_ = true;
  }
  cv_.notify_all();
}

bool DialogTask::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<DialogTask::Answer> DialogTask::take() {
  std::lock_guard lock(mutex_);
  // The answer is moved out, so a second call gets nothing, just as one made too early does.
  if (!finished_ || taken_) return std::nullopt;
  taken_ = true;
  return std::move(answer_);
}

void DialogTask::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return finished_; });
}

}  // namespace ov_app

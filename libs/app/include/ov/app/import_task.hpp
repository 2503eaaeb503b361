#pragma once
// The person's import of a file into the bin, run on a worker so that frames keep drawing while
// a large file copies. The bin shows its progress and offers to cancel it; the frame loop
// collects the outcome when it is there:
//
//     auto task = ImportTask::start(app.workers, p.hub, command);
//     ...every frame:
//     if (task && task->finished()) { auto outcome = task->take(); task.reset(); ... }
//
// Dropping the handle (a project closing) or stopping the app's workers cancels the copy;
// a cancelled or failed import leaves nothing in the project.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ov/app/progress_task.hpp"
#include "ov/app/workers.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_app {

class ImportTask {
 public:
  using Outcome = ov_core::CoreResult<ov_core::CommandOutcome>;

  // Runs the import_media `command` as the human through `hub` on a new worker. The error is
  // the worker's ("Could not start the import worker: ...").
  static std::expected<std::unique_ptr<ImportTask>, std::string> start(WorkerThreads& workers,
                                                                       ov_mcp::hub::MultiAgentHub hub,
                                                                       ov_core::Command command);
  // Dropping the task cancels a copy still running.

  // The file name being imported.
  const std::string& name() const { return name_; }
  // The share copied so far, 0 to 1.
  double fraction() const { return task_->fraction(); }
  // "Importing <name>… 40%".
  std::string progress_text() const;
  // Asks the copy to stop; the outcome then says so.
  void cancel() { task_->cancel(); }
  bool cancelled() const { return task_->cancelled(); }

  bool finished() const { return task_->finished(); }
  // The outcome once finished (then empty: it is taken once); none while still running.
  std::optional<Outcome> take() { return task_->take(); }
  // Blocks until finished (tests).
  void wait() const { task_->wait(); }

 private:
  ImportTask(std::string name, std::unique_ptr<ProgressTask<Outcome>> task)
      : name_(std::move(name)), task_(std::move(task)) {}
  std::string name_;
  std::unique_ptr<ProgressTask<Outcome>> task_;
};

}  // namespace ov_app

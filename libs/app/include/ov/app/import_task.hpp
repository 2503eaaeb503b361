#pragma once
// The person's import of a file into the bin, run on a worker so that frames keep drawing while
// a large file copies. The bin shows its progress and offers to cancel it; the frame loop
// collects the outcome when it is there:
//
//     auto task = ImportTask::start(app.workers, p.hub, command);
//     ...every frame:
//     if (task && task->finished()) { auto outcome = task->take(); task.reset(); ... }
//
// A redo of an undone import copies its file again when the earlier copy is gone or changed:
// it runs on the same kind of task (ImportTask::start_redo), with the same progress and Cancel.
//
// Dropping the handle (a project closing) or stopping the app's workers cancels the copy;
// a cancelled or failed import leaves nothing in the project, and a cancelled redo leaves its
// batch undone and redoable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/app/progress_task.hpp"
#include "ov/app/workers.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_app {

class ImportTask {
 public:
  // A finished import: the command's outcome.
  using ImportOutcome = ov_core::CoreResult<ov_core::CommandOutcome>;
  // A finished redo: how many history entries ran again.
  using RedoOutcome = ov_core::CoreResult<uint64_t>;
  using Outcome = std::variant<ImportOutcome, RedoOutcome>;

  // Runs the import_media `command` as the human through `hub` on a new worker. The error is
  // the worker's ("Could not start the import worker: ...").
  static std::expected<std::unique_ptr<ImportTask>, std::string> start(WorkerThreads& workers,
                                                                       ov_mcp::hub::MultiAgentHub hub,
                                                                       ov_core::Command command);
  // Redoes the newest undone batch through `hub` on a new worker; `sources` are the files its
  // imports name (MultiAgentHub::redo_imports), not empty. The error is the worker's.
  static std::expected<std::unique_ptr<ImportTask>, std::string> start_redo(
      WorkerThreads& workers, ov_mcp::hub::MultiAgentHub hub, const std::vector<std::filesystem::path>& sources);
  // Dropping the task cancels a copy still running.

  // The file name being imported ("a.mov and 2 more" for a redo of several).
  const std::string& name() const { return name_; }
  bool is_redo() const { return redo_; }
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
  ImportTask(std::string name, bool redo, std::unique_ptr<ProgressTask<Outcome>> task)
      : name_(std::move(name)), redo_(redo), task_(std::move(task)) {}
  std::string name_;
  bool redo_ = false;
  std::unique_ptr<ProgressTask<Outcome>> task_;
};

}  // namespace ov_app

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
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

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
  ~ImportTask();  // cancels a copy still running
  ImportTask(const ImportTask&) = delete;
  ImportTask& operator=(const ImportTask&) = delete;

  // The file name being imported.
  const std::string& name() const { return name_; }
  // The share copied so far, 0 to 1.
  double fraction() const;
  // "Importing <name>… 40%".
  std::string progress_text() const;
  // Asks the copy to stop; the outcome then says so.
  void cancel();
  bool cancelled() const;

  bool finished() const;
  // The outcome once finished (then empty: it is taken once); none while still running.
  std::optional<Outcome> take();
  // Blocks until finished (tests).
  void wait() const;

 private:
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
  explicit ImportTask(std::string name) : name_(std::move(name)), shared_(std::make_shared<Shared>()) {}
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ov_app

/*
 * Runs a media import, or the redo of the last command, as a worker task and words its progress
 * for the window. Both start functions take the hub by value and move it into the job's closure,
 * so the job never reaches back to the caller's copy. When no job can start, they return the
 * worker's error text and make no object.
 */
#include "ov/app/import_task.hpp"

#include <utility>

#include <fmt/format.h>

namespace ov_app {

using Task = ProgressTask<ImportTask::Outcome>;

std::expected<std::unique_ptr<ImportTask>, std::string> ImportTask::start(WorkerThreads& workers,
                                                                        ov_mcp::hub::MultiAgentHub hub,
                                                                        ov_core::Command command) {
  std::string name;
  // The name is read before the command is moved into the closure below. A source of
  // "/a/b/clip.mov" gives "clip.mov"; other commands leave the name empty.
  if (const auto* import = std::get_if<ov_core::commands::cmd::ImportMedia>(&command))
    name = std::filesystem::path(import->source_path).filename().string();
  auto task = Task::start(workers, "import",
                          [hub = std::move(hub), command = std::move(command)](
                              std::stop_token stop, const Task::Report& report) mutable -> Outcome {
                            return hub.execute_human_command(std::move(command), std::move(stop), report);
                          });
  if (!task) return std::unexpected(task.error());
  return std::unique_ptr<ImportTask>(new ImportTask(std::move(name), false, std::move(*task)));
}

std::expected<std::unique_ptr<ImportTask>, std::string> ImportTask::start_redo(
    WorkerThreads& workers, ov_mcp::hub::MultiAgentHub hub, const std::vector<std::filesystem::path>& sources) {
  std::string name = sources.empty() ? std::string() : sources.front().filename().string();
  // Three sources led by a.mov read "a.mov and 2 more".
  if (sources.size() > 1) name = fmt::format("{} and {} more", name, sources.size() - 1);
  auto task = Task::start(workers, "import",
                          [hub = std::move(hub)](std::stop_token stop, const Task::Report& report) mutable -> Outcome {
                            return hub.redo_last(std::move(stop), report);
                          });
  if (!task) return std::unexpected(task.error());
  return std::unique_ptr<ImportTask>(new ImportTask(std::move(name), true, std::move(*task)));
}

std::string ImportTask::progress_text() const {
  return fmt::format("Importing {}… {}%", name_, task_->percent());
}

}  // namespace ov_app

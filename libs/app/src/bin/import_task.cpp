#include "ov/app/import_task.hpp"

#include <utility>

#include <fmt/format.h>

namespace ov_app {

std::expected<std::unique_ptr<ImportTask>, std::string> ImportTask::start(WorkerThreads& workers,
                                                                        ov_mcp::hub::MultiAgentHub hub,
                                                                        ov_core::Command command) {
  std::string name;
  if (const auto* import = std::get_if<ov_core::commands::cmd::ImportMedia>(&command))
    name = std::filesystem::path(import->source_path).filename().string();
  auto task = ProgressTask<Outcome>::start(
      workers, "import",
      [hub = std::move(hub), command = std::move(command)](std::stop_token stop,
                                                           const ProgressTask<Outcome>::Report& report) mutable {
        return hub.execute_human_command(std::move(command), std::move(stop), report);
      });
  if (!task) return std::unexpected(task.error());
  return std::unique_ptr<ImportTask>(new ImportTask(std::move(name), std::move(*task)));
}

std::string ImportTask::progress_text() const {
  return fmt::format("Importing {}… {}%", name_, task_->percent());
}

}  // namespace ov_app

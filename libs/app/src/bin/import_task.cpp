#include "ov/app/import_task.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ov/ui/window.hpp"

namespace ov_app {

namespace {

double share_of(uint64_t done, uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

int whole_percent(double share) { return static_cast<int>(std::floor(share * 100.0)); }

}  // namespace

std::expected<std::unique_ptr<ImportTask>, std::string> ImportTask::start(WorkerThreads& workers,
                                                                        ov_mcp::hub::MultiAgentHub hub,
                                                                        ov_core::Command command) {
  std::string name;
  if (const auto* import = std::get_if<ov_core::commands::cmd::ImportMedia>(&command))
    name = std::filesystem::path(import->source_path).filename().string();
  std::unique_ptr<ImportTask> task(new ImportTask(std::move(name)));
  auto body = [shared = task->shared_, hub = std::move(hub), command = std::move(command)](std::stop_token stop) mutable {
    // The app stopping its workers cancels the copy as the person's Cancel does.
    std::stop_callback on_stop(stop, [&shared] { shared->stop.request_stop(); });
    // The bin shows whole percents: the window is woken when that figure moves, not for every
    // piece of a fast copy.
    int shown = -1;
    auto progress = [&shared, &shown](uint64_t done, uint64_t total) {
      shared->total.store(total, std::memory_order_relaxed);
      shared->done.store(done, std::memory_order_relaxed);
      const int percent = whole_percent(share_of(done, total));
      if (percent == shown) return;
      shown = percent;
      ov_app::ui::wake_ui();
    };
    Outcome outcome = hub.execute_human_command(std::move(command), shared->stop.get_token(), progress);
    {
      std::lock_guard lock(shared->mutex);
      shared->outcome = std::move(outcome);
      shared->finished = true;
    }
    shared->cv.notify_all();
    ov_app::ui::wake_ui();
  };
  if (auto started = workers.start("import", std::move(body)); !started) return std::unexpected(started.error());
  return task;
}

ImportTask::~ImportTask() {
  if (shared_) shared_->stop.request_stop();
}

double ImportTask::fraction() const {
  return share_of(shared_->done.load(std::memory_order_relaxed), shared_->total.load(std::memory_order_relaxed));
}

std::string ImportTask::progress_text() const {
  return fmt::format("Importing {}… {}%", name_, whole_percent(fraction()));
}

void ImportTask::cancel() { shared_->stop.request_stop(); }

bool ImportTask::cancelled() const { return shared_->stop.stop_requested(); }

bool ImportTask::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

std::optional<ImportTask::Outcome> ImportTask::take() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->finished || shared_->taken) return std::nullopt;
  shared_->taken = true;
  return std::move(shared_->outcome);
}

void ImportTask::wait() const {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [this] { return shared_->finished; });
}

}  // namespace ov_app

// The Project menu's timeline hand-over and take-in, on a worker: a bundle copies every medium
// and an import copies them into the bin, which takes as long as the files are large.
#include <fmt/format.h>

#include "ov/app/app.hpp"

namespace ov_app {

std::string TimelineTransfer::progress_text() const {
  return kind == Kind::Export ? std::string("Exporting timeline\xE2\x80\xA6") : std::string("Importing timeline\xE2\x80\xA6");
}

void OrvaneApp::start_timeline_export(ov_interchange::Format format, std::optional<std::string> timeline_id,
                                      const std::filesystem::path& path) {
  if (!project || timeline_transfer) return;
  auto started = TimelineTransfer::Task::start(
      workers, "timeline export",
      [hub = project->hub, format, timeline_id = std::move(timeline_id), path](std::stop_token stop,
                                                                               const TimelineTransfer::Task::Report&) {
        return hub.export_timeline(timeline_id, format, path, stop);
      });
  if (!started) {
    status = started.error();
    return;
  }
  timeline_transfer = TimelineTransfer{TimelineTransfer::Kind::Export, std::move(*started)};
}

void OrvaneApp::start_timeline_import(const std::filesystem::path& path) {
  if (!project || timeline_transfer) return;
  auto started = TimelineTransfer::Task::start(
      workers, "timeline import",
      [hub = project->hub, path](std::stop_token stop, const TimelineTransfer::Task::Report&) mutable {
        // As the person: a batch of its own, which one undo takes back.
        return hub.import_timeline(path, std::nullopt, stop);
      });
  if (!started) {
    status = started.error();
    return;
  }
  timeline_transfer = TimelineTransfer{TimelineTransfer::Kind::Import, std::move(*started)};
}

void OrvaneApp::take_timeline_transfer_result() {
  if (!timeline_transfer || !timeline_transfer->task->finished()) return;
  const bool cancelled = timeline_transfer->task->cancelled();
  const TimelineTransfer::Kind kind = timeline_transfer->kind;
  auto outcome = timeline_transfer->task->take();
  timeline_transfer.reset();
  if (!outcome || cancelled) return;
  const bool exported = kind == TimelineTransfer::Kind::Export;
  if (!*outcome) {
    status = (exported ? "Export error: " : "Import error: ") + outcome->error().message;
    return;
  }
  const ov_core::json::Value& v = **outcome;
  if (exported) {
    const auto& files = v["files"];
    std::string shown = files.empty() ? std::string() : files[0].get<std::string>();
    if (files.size() > 1) shown += fmt::format(" (+{} more)", files.size() - 1);
    status = "Exported timeline \xE2\x86\x92 " + shown;
    return;
  }
  status = "Imported timeline '" + v.value("name", std::string()) + "'";
  // The new timeline shows once the copy has it; its events bring it in.
  if (project) project->selected_timeline = ov_core::ids::TimelineId(v.value("timeline_id", std::string()));
}

}  // namespace ov_app

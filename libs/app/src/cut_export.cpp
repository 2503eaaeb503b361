// The Project menu's cut export, on a worker: an export of a long cut takes half a minute, and the
// window keeps drawing meanwhile, with the progress and a Cancel.
#include <fmt/format.h>

#include "ov/app/app.hpp"

namespace ov_app {

std::string CutExport::progress_text() const {
  return fmt::format("Exporting cut\xE2\x80\xA6 {}%", task ? task->percent() : 0);
}

void OrvaneApp::start_cut_export() {
  if (!project || cut_export) return;
  std::optional<std::string> timeline;
  if (project->selected_timeline) timeline = project->selected_timeline->str();
  auto started = CutExport::Task::start(
      workers, "cut export",
      [hub = project->hub, timeline = std::move(timeline), gate = options_.cut_export_gate](
          std::stop_token stop, const CutExport::Task::Report& report) {
        // A stop (Cancel, the project or the program closing) ends the export within a frame: its
        // encoder is killed and its file removed.
        return hub.export_cut_headless(timeline, 240, 1280, 720, stop, [&](uint64_t done, uint64_t frames) {
          report(done, frames);
          if (gate) gate(done, frames, stop);
        });
      });
  if (!started) {
    status = started.error();
    return;
  }
  cut_export = CutExport{std::move(*started)};
}

void OrvaneApp::take_cut_export_result() {
  if (!cut_export || !cut_export->task->finished()) return;
  const bool cancelled = cut_export->task->cancelled();
  auto outcome = cut_export->task->take();
  cut_export.reset();
  // Stopped by the person: like a cancelled dialog, nothing to say.
  if (!outcome || cancelled) return;
  if (!*outcome) {
    status = "Export error: " + outcome->error();
    return;
  }
  auto rel = (*outcome)->find("rel_path");
  status = std::string("Exported cut \xE2\x86\x92 ") +
           (rel != (*outcome)->end() && rel->is_string() ? rel->get<std::string>() : std::string("cut.mp4"));
}

}  // namespace ov_app

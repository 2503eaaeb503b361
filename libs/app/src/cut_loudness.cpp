// The Project menu's loudness of the cut, on a worker: the cut's sound is decoded and mixed as an
// export mixes it, which for a long cut takes seconds, and the window keeps drawing meanwhile.
#include <cmath>

#include <fmt/format.h>

#include "ov/app/app.hpp"

namespace ov_app {

std::string CutLoudness::progress_text() const {
  return fmt::format("Measuring loudness\xE2\x80\xA6 {}%", task ? task->percent() : 0);
}

// A key that is missing or not a number counts as no figure. Without the integrated loudness the
// text says "silent" and the other figures are not looked at; range and peak are each added only
// if present. Figures of -23.04, 7.31 and -1.26 read as -23.0 LUFS, range 7.3 LU and true peak
// -1.3 dBTP.
std::string loudness_status_text(const ov_core::json::Value& figures, bool marked) {
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = figures.find(key);
    if (it == figures.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const std::string what = marked ? "Loudness of In\xE2\x80\x93Out: " : "Loudness of the cut: ";
  const auto integrated = number("integrated_lufs");
  if (!integrated) return what + "silent";
  std::string text = what + fmt::format("{:.1f} LUFS integrated", *integrated);
  if (auto range = number("loudness_range_lu")) text += fmt::format(" \xC2\xB7 range {:.1f} LU", *range);
  if (auto peak = number("true_peak_dbtp")) text += fmt::format(" \xC2\xB7 true peak {:.1f} dBTP", *peak);
  return text;
}

void OrvaneApp::start_cut_loudness(bool marked) {
  // One measurement at a time: the running one must be taken by take_cut_loudness_result before
  // another can start.
  if (!project || cut_loudness) return;
  std::optional<std::string> timeline;
  // The selection is copied as text now, so a later change of it in the window does not affect the
  // running job.
  if (project->selected_timeline) timeline = project->selected_timeline->str();
  auto started = CutLoudness::Task::start(
      workers, "cut loudness",
      [hub = project->hub, timeline = std::move(timeline), marked](std::stop_token stop,
                                                                   const CutLoudness::Task::Report& report) {
        return hub.measure_cut_loudness(timeline, marked, stop,
                                        [&](uint64_t done, uint64_t samples) { report(done, samples); });
      });
  if (!started) {
    status = started.error();
    return;
  }
  cut_loudness = CutLoudness{std::move(*started)};
  // Kept for wording the result later; no second start can change it while a measurement is held.
  cut_loudness_marked = marked;
}

void OrvaneApp::take_cut_loudness_result() {
  if (!cut_loudness || !cut_loudness->task->finished()) return;
  // The flag and the outcome are read before the reset below lets go of the task.
  const bool cancelled = cut_loudness->task->cancelled();
  auto outcome = cut_loudness->task->take();
  cut_loudness.reset();
  if (!outcome || cancelled) return;
  if (!*outcome) {
    status = "Loudness error: " + outcome->error().message;
    return;
  }
  status = loudness_status_text(**outcome, cut_loudness_marked);
}

}  // namespace ov_app

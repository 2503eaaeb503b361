// The Project menu's delivery, on a worker: a master of a long cut takes minutes, and the window
// keeps drawing meanwhile, with the progress, the time left and a Cancel.
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/package/temporaries.hpp"

namespace ov_app {

namespace fs = std::filesystem;
namespace delivery = ov_delivery;

std::string time_left_text(double fraction, std::chrono::steady_clock::duration elapsed) {
  // Too early, the first frames (and the sound before them) would make a wild guess.
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (!(fraction >= 0.02) || fraction >= 1.0 || secs < 1.0) return {};
  const auto left = static_cast<uint64_t>(std::llround(secs * (1.0 - fraction) / fraction));
  if (left >= 3600) return fmt::format(" \xC2\xB7 {}:{:02}:{:02} left", left / 3600, left / 60 % 60, left % 60);
  return fmt::format(" \xC2\xB7 {}:{:02} left", left / 60, left % 60);
}

std::string CutExport::progress_text(std::chrono::steady_clock::time_point now) const {
  if (farm) {
    std::optional<ov_delivery::farm::DeliveryState> st;
    {
      std::lock_guard lock(farm->mutex);
      st = farm->state;
    }
    if (!st) return "Sending to the farm\xE2\x80\xA6";
    const int percent =
        st->frames == 0 ? 0 : static_cast<int>(100.0 * static_cast<double>(st->frames_done) / static_cast<double>(st->frames));
    std::string left;
    if (st->seconds_left) {
      const auto secs = static_cast<uint64_t>(std::llround(*st->seconds_left));
      left = secs >= 3600 ? fmt::format(" \xC2\xB7 {}:{:02}:{:02} left", secs / 3600, secs / 60 % 60, secs % 60)
                          : fmt::format(" \xC2\xB7 {}:{:02} left", secs / 60, secs % 60);
    }
    return fmt::format("Rendering on the farm\xE2\x80\xA6 {}% \xC2\xB7 segments {}/{} done, {} running, {} failed{}{}",
                       percent, st->done, st->segments, st->running, st->failed,
                       st->phase == ov_delivery::farm::Phase::Joining ? " \xC2\xB7 joining" : "", left);
  }
  if (!task) return "Delivering\xE2\x80\xA6 0%";
  return fmt::format("Delivering\xE2\x80\xA6 {}%{}", task->percent(), time_left_text(task->fraction(), now - started));
}

fs::path delivery_path(const fs::path& path, delivery::Preset preset) {
  const std::string_view ext = delivery::preset_spec(preset).extension;
  if (ov_core::sys::lowercase_extension(path) == std::string(ext)) return path;
  fs::path out = path;
  out += ".";
  out += std::string(ext);
  return out;
}

std::string delivered_text(const fs::path& file, const std::optional<delivery::LoudnessReport>& loudness) {
  std::string text = std::string("Delivered \xE2\x86\x92 ") + file.string();
  if (!loudness) return text + " \xC2\xB7 no sound";
  const auto lufs = loudness->integrated_lufs;
  const auto peak = loudness->true_peak_dbtp;
  if (!lufs || !peak) return text + " \xC2\xB7 silent";
  return text + fmt::format(" \xC2\xB7 {:.1f} LUFS, true peak {:.1f} dBTP", *lufs, *peak);
}

void OrvaneApp::open_deliver_dialog() {
  if (!project || cut_export) return;
  // The farm's partition and segment count come from the settings.
  delivery_settings.partition = config.farm_partition.value_or("");
  delivery_settings.segments = std::max<uint32_t>(config.farm_segments.value_or(8), 1);
  deliver_dialog_open = true;
}

void OrvaneApp::start_delivery(const DeliverySettings& settings, std::optional<std::string> timeline,
                               const fs::path& chosen) {
  if (!project || cut_export) return;
  if (settings.on_farm) {
    start_farm_delivery(settings, std::move(timeline), chosen);
    return;
  }
  const fs::path path = delivery_path(chosen, settings.preset);
  delivery::DeliveryRequest request{
      .timeline_id = std::move(timeline),
      .range = settings.range,
      .max_frames = UINT64_MAX,
      .width = settings.width,
      .height = std::nullopt,
      .preset = settings.preset,
      .loudness = settings.loudness,
      .destination = std::nullopt,
      .mono_sound = false,
  };
  auto started = CutExport::Task::start(
      workers, "delivery",
      [hub = project->hub, request = std::move(request), path, notes = unfinished_notes(config_path()),
       gate = options_.cut_export_gate](std::stop_token stop, const CutExport::Task::Report& report) mutable
      -> std::expected<std::string, std::string> {
        // The file is made in a hidden folder beside its place, noted in the settings folder so
        // that the next start sweeps what a crash left there, and takes its name when whole.
        // Without a note (a settings folder that can't be written) the next delivery into the
        // same folder still sweeps it.
        auto note = ov_app::package::note_unfinished(notes, path.parent_path());
        ov_app::package::sweep_package_temporaries(path.parent_path());
        auto staging = ov_app::package::make_package_temp_folder(path);
        if (!staging)
          return std::unexpected(
              fmt::format("Cannot write in {}: {}", path.parent_path().string(), staging.error().message()));
        request.destination = staging->path() / path.filename();
        // A stop (Cancel, the project or the program closing) ends it within a frame: its encoder
        // is killed and the hidden folder removed.
        auto made = delivery::deliver(hub.delivery_access(), request, stop, [&](uint64_t done, uint64_t frames) {
          report(done, frames);
          if (gate) gate(done, frames, stop);
        });
        if (!made) return std::unexpected(std::move(made.error().message));
        if (stop.stop_requested()) return std::unexpected(std::string(delivery::kProgramClosedText));
        std::error_code ec;
        fs::rename(*request.destination, path, ec);
        if (ec) return std::unexpected(fmt::format("Cannot name {}: {}", path.string(), ec.message()));
        (void)ov_core::sys::sync_dir(path.parent_path());
        return delivered_text(path, made->loudness);
      });
  if (!started) {
    status = started.error();
    return;
  }
  cut_export = CutExport{std::move(*started), seams.clock ? seams.clock->now() : std::chrono::steady_clock::now(), path};
}

namespace {

namespace farm = ov_delivery::farm;
using FarmManagerOf = std::function<std::expected<std::unique_ptr<farm::RenderManager>, std::string>(std::string_view)>;

// A farm delivery this program watches: noted in the project beside its ticket until the
// window has seen it end, so that the project opened again (here or after a restart) watches
// it on.
fs::path watch_note(const fs::path& project_root, std::string_view id) {
  return farm::tickets_folder(project_root) / fmt::format("{}.watch", id);
}

std::expected<std::unique_ptr<farm::RenderManager>, std::string> manager_for(const FarmManagerOf& of,
                                                                             std::string_view name) {
  return of ? of(name) : farm::manager_named(name);
}

// Reads the farm's state about once a second until the delivery ends, leaving each for the
// window to read. Every look at the farm is a child process (squeue, scontrol): none of it
// runs on the UI thread.
std::expected<std::string, std::string> watch_farm(const farm::Ticket& ticket, farm::RenderManager& manager,
                                                   CutExport::Farm& state, const fs::path& note, std::stop_token stop,
                                                   const CutExport::Task::Report& report) {
  auto seen = [&] {
    std::error_code ec;
    fs::remove(note, ec);
  };
  for (;;) {
    const farm::DeliveryState st = farm::delivery_state(ticket, manager);
    {
      std::lock_guard lock(state.mutex);
      state.state = st;
    }
    report(st.frames_done, std::max<uint64_t>(st.frames, 1));
    if (st.phase == farm::Phase::Done) {
      seen();
      return delivered_text(ticket.destination, delivery::answer_loudness(ticket.answer));
    }
    if (st.phase == farm::Phase::Failed || st.phase == farm::Phase::Cancelled) {
      seen();
      return std::unexpected(st.message);
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    if (stop.stop_requested()) {
      // The person's Cancel cancels the farm's jobs; the window or the project closing only
      // stops watching, and the farm delivers the master all the same.
      if (state.cancel) {
        (void)farm::cancel_delivery(ticket, manager);
        seen();
      }
      return std::unexpected(std::string(delivery::kProgramClosedText));
    }
  }
}

}  // namespace

void OrvaneApp::start_farm_delivery(const DeliverySettings& settings, std::optional<std::string> timeline,
                                    const fs::path& chosen) {
  // The farm's choices are kept as settings for the next delivery.
  config.farm_partition = settings.partition;
  config.farm_segments = settings.segments;
  save_config();
  const fs::path path = delivery_path(chosen, settings.preset);
  delivery::DeliveryRequest request{
      .timeline_id = std::move(timeline),
      .range = settings.range,
      .max_frames = UINT64_MAX,
      .width = settings.width,
      .height = std::nullopt,
      .preset = settings.preset,
      .loudness = settings.loudness,
      .destination = path,
      .mono_sound = false,
  };
  farm::FarmRequest farm_request;
  farm_request.segments = std::max<uint32_t>(settings.segments, 1);
  farm_request.partition = settings.partition;
  auto state = std::make_shared<CutExport::Farm>();
  // Freezing the job and mixing the sound take a while, and every look at the farm is a child
  // process: all of it runs on the worker, and the window only reads the last state it left.
  auto started = CutExport::Task::start(
      workers, "farm delivery",
      [hub = project->hub, root = project->root, request = std::move(request), farm_request, state,
       manager_of = options_.farm_manager](std::stop_token stop, const CutExport::Task::Report& report) mutable
      -> std::expected<std::string, std::string> {
        auto manager = manager_for(manager_of, farm_request.manager);
        if (!manager) return std::unexpected(manager.error());
        auto ticket = farm::deliver_on_farm(hub.delivery_access(), request, farm_request, **manager, stop);
        if (!ticket) return std::unexpected(std::move(ticket.error().message));
        const fs::path note = watch_note(root, ticket->id);
        (void)ov_core::sys::write_file_atomic(note, ticket->id + "\n");
        return watch_farm(*ticket, **manager, *state, note, stop, report);
      });
  if (!started) {
    status = started.error();
    return;
  }
  cut_export = CutExport{std::move(*started), seams.clock ? seams.clock->now() : std::chrono::steady_clock::now(), path};
  cut_export->farm = std::move(state);
}

void OrvaneApp::resume_farm_delivery() {
  if (!project || cut_export) return;
  // One small folder's listing and a ticket read, as the project opens.
  std::optional<farm::Ticket> newest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(farm::tickets_folder(project->root), ec)) {
    if (e.path().extension() != ".watch") continue;
    auto ticket = farm::read_ticket(project->root, e.path().stem().string());
    if (!ticket) {
      // A note whose ticket is gone names nothing to watch.
      std::error_code gone;
      fs::remove(e.path(), gone);
      continue;
    }
    if (!newest || ticket->submitted_at > newest->submitted_at) newest = std::move(*ticket);
  }
  if (!newest) return;
  auto state = std::make_shared<CutExport::Farm>();
  const fs::path destination = newest->destination;
  const fs::path note = watch_note(project->root, newest->id);
  auto started = CutExport::Task::start(
      workers, "farm delivery",
      [ticket = std::move(*newest), note, state, manager_of = options_.farm_manager](
          std::stop_token stop, const CutExport::Task::Report& report) -> std::expected<std::string, std::string> {
        auto manager = manager_for(manager_of, ticket.manager);
        if (!manager) return std::unexpected(manager.error());
        return watch_farm(ticket, **manager, *state, note, stop, report);
      });
  if (!started) {
    status = started.error();
    return;
  }
  cut_export =
      CutExport{std::move(*started), seams.clock ? seams.clock->now() : std::chrono::steady_clock::now(), destination};
  cut_export->farm = std::move(state);
}

void OrvaneApp::take_cut_export_result() {
  if (!cut_export || !cut_export->task->finished()) return;
  const bool cancelled = cut_export->task->cancelled();
  auto outcome = cut_export->task->take();
  const bool on_farm = cut_export->farm != nullptr;
  cut_export.reset();
  // Another farm delivery sent from here may still be going.
  if (on_farm) resume_farm_delivery();
  // Stopped by the person: like a cancelled dialog, nothing to say.
  if (!outcome || cancelled) return;
  if (!*outcome) {
    status = "Delivery error: " + outcome->error();
    return;
  }
  status = **outcome;
}

}  // namespace ov_app

// Commands and history through the hub: automatic clip length, the agent's busy status,
// undo batches, and the thin history and graph operations.
#include <chrono>
#include <cmath>
#include <system_error>
#include <limits>
#include <string>
#include <utility>

#include "ov/core/model/numbers.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/engine/video_io/file_probe.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace model = ov_core::model;
namespace cmd = ov_core::commands::cmd;
using ov_core::Command;
using ov_core::CommandContext;
using ov_core::CommandOutcome;
using ov_core::CoreResult;

namespace {

// Seconds given to a clip whose media has no length of its own (stills) or could not be probed.
constexpr double kDefaultClipSeconds = 4.0;
constexpr double kDefaultFps = 24.0;

// Rounds half away from zero and saturates; NaN gives 0.
int64_t round_to_i64(double x) { return ov_core::model::saturating_cast<int64_t>(std::round(x)); }

// The frame rate of the timeline that holds `track_id`; 24 when anything is missing.
double frame_rate_of_track(ov_core::storage::ProjectStore& store, const ov_core::ids::TrackId& track_id) {
  auto track = store.get_track(track_id);
  if (!track || !*track) return kDefaultFps;
  auto timelines = store.list_timelines();
  if (!timelines) return kDefaultFps;
  for (const auto& tl : *timelines) {
    if (tl.id == (*track)->timeline_id) {
      return static_cast<double>(tl.fps_num) / static_cast<double>(std::max<uint32_t>(tl.fps_den, 1));
    }
  }
  return kDefaultFps;
}

// The media's length in seconds: the probe's duration for video and audio, else 4 seconds.
// The item's path comes from the project, so it must stay inside the project folder. A probe
// that fails (or gets no answer within `time_limit`) gives the 4 seconds and says why in `out`.
// The file is read in the program, as the edits and the viewer read it: a child process would
// make the clip wait a fifth of a second for it.
double media_length_secs(const std::filesystem::path& project_root, const model::MediaItem& item,
                         std::stop_token stop, std::chrono::milliseconds time_limit,
                         MultiAgentHub::AutoClipDuration& out) {
  if (item.kind != model::MediaKind::Video && item.kind != model::MediaKind::Audio) return kDefaultClipSeconds;
  auto path = ov_core::sys::resolve_under(project_root, item.rel_path);
  if (!path) return kDefaultClipSeconds;
  auto probe = ov_engine::video_io::probe_file(*path, std::move(stop), time_limit);
  if (!probe) {
    out.probe_timed_out = ov_engine::video_io::is_probe_time_out(probe.error());
    out.probe_error = std::move(probe.error());
    return kDefaultClipSeconds;
  }
  if (probe->duration_secs > 0.0) return probe->duration_secs;
  return kDefaultClipSeconds;
}

// A redo asked to stop before it ran: it made nothing, as a stopped import.
ov_core::CoreError redo_stopped() { return ov_core::CoreError::io(std::string(ov_core::storage::kImportStopped)); }

void set_agent_status(MultiAgentHub::AgentsLock& agents, const ov_core::sys::Clock& clock, std::string_view agent_id,
                      std::string status) {
  auto table = agents.lock_unpoisoned();
  if (!table) return;
  auto& entries = (*table)->entries;
  auto it = entries.find(std::string(agent_id));
  if (it == entries.end()) return;
  it->second.agent.status = std::move(status);
  it->second.agent.last_action_at = clock.now();
}

}  // namespace

bool MultiAgentHub::wants_auto_clip_duration(const Command& command) {
  const auto* add = std::get_if<cmd::AddClip>(&command);
  return add != nullptr && add->duration_frames <= 0 && std::holds_alternative<model::clip_source::Media>(add->source);
}

Command MultiAgentHub::resolve_auto_clip_duration(Command command) {
  return resolve_auto_clip_duration(std::move(command), {}).command;
}

MultiAgentHub::AutoClipDuration MultiAgentHub::resolve_auto_clip_duration(Command command, std::stop_token stop) {
  AutoClipDuration out{std::move(command), std::nullopt, false};
  if (!wants_auto_clip_duration(out.command)) return out;
  auto& add = std::get<cmd::AddClip>(out.command);
  const auto& source = std::get<model::clip_source::Media>(add.source);

  std::optional<model::MediaItem> item;
  double fps = kDefaultFps;
  {
    auto engine = engine_->lock();
    auto& store = engine->store();
    if (auto found = store.get_media(source.media_id); found) item = std::move(*found);
    fps = frame_rate_of_track(store, add.track_id);
  }
  // Without the item the engine refuses the clip's length itself.
  if (!item) return out;

  // The probe reads the file, which may sit on a slow mount, so it runs with no lock held.
  const double secs = media_length_secs(project_root_, *item, std::move(stop), options_->probe_time_limit, out);
  // What was found out serves later edits of the item's clips too.
  if ((item->kind == model::MediaKind::Video || item->kind == model::MediaKind::Audio) && !out.probe_timed_out) {
    std::optional<double> known;
    if (!out.probe_error && secs > 0.0) known = secs;
    media_lengths_->lock()->seconds.insert_or_assign(MediaLengths::key(*item), known);
  }
  add.duration_frames = std::max<int64_t>(1, round_to_i64(fps * secs));
  return out;
}

void MultiAgentHub::learn_media_lengths(const std::vector<model::MediaItem>& items, std::stop_token stop) {
  for (const auto& item : items) {
    if (stop.stop_requested()) return;
    std::optional<double> seconds;
    if (auto path = ov_core::sys::resolve_under(project_root_, item.rel_path)) {
      // Read in the program, as the viewer reads files: a child process would cost the edit
      // that waits for it a fifth of a second a file.
      auto probe = ov_engine::video_io::probe_file(*path, stop, options_->probe_time_limit);
      if (probe && probe->duration_secs > 0.0) seconds = probe->duration_secs;
    }
    // A file that can't be probed limits nothing: the edit is not refused for want of it.
    media_lengths_->lock()->seconds.insert_or_assign(MediaLengths::key(item), seconds);
  }
}

template <class T, class Attempt>
CoreResult<T> MultiAgentHub::with_media_lengths(Attempt&& attempt, std::stop_token stop) {
  for (int round = 0;; ++round) {
    std::vector<model::MediaItem> unknown;
    CoreResult<T> r = attempt(unknown);
    // A command that needed a file's length it did not know changed nothing: the files are
    // probed with no lock held, and it runs again.
    if (r || unknown.empty() || round == 2 || stop.stop_requested()) return r;
    learn_media_lengths(unknown, stop);
  }
}

CoreResult<CommandOutcome> MultiAgentHub::execute_staged(Command command, CommandContext ctx, std::stop_token stop,
                                                         std::function<void(uint64_t, uint64_t)> progress) {
  const auto* import = std::get_if<cmd::ImportMedia>(&command);
  if (import == nullptr) {
    return with_media_lengths<CommandOutcome>(
        [&](std::vector<model::MediaItem>& unknown) {
          auto engine = engine_->lock();
          auto r = engine->execute(command, ctx);
          unknown = engine->take_unknown_media();
          return r;
        },
        stop);
  }
  // Copying a large file takes seconds to minutes: it runs before the lock, so agents and the
  // window are served meanwhile. The copy and its name are on the disk before the lock is
  // taken, so that the commit under it has only the database's own pages to write; the
  // command under the lock takes the named copy over.
  ov_core::storage::ImportOptions options;
  options.stop = std::move(stop);
  options.progress = std::move(progress);
  options.clone_program = options_->import_clone_program;
  auto staged = ov_core::storage::stage_import(project_root_, import->source_path, options);
  if (!staged) return std::unexpected(staged.error());
  if (auto settled = staged->settle(); !settled) return std::unexpected(settled.error());
  auto engine = engine_->lock();
  return engine->execute(std::move(command), std::move(ctx), std::move(*staged));
}

CoreResult<CommandOutcome> MultiAgentHub::execute_agent_command(std::string_view agent_id, Command command,
                                                                std::optional<ov_core::ids::UndoBatchId> undo_batch,
                                                                std::stop_token stop) {
  command = resolve_auto_clip_duration(std::move(command));
  const std::string name(ov_core::commands::command_name(command));
  const CoreResult<ov_core::sys::UniqueFd> booking = hold_job_booking(command);
  if (!booking) return std::unexpected(booking.error());

  set_agent_status(*agents_, options_->clock, agent_id, std::string(kStatusRunningPrefix) + name);

  CommandContext ctx{undo_batch ? std::move(*undo_batch) : ov_core::ids::default_undo_batch_id(),
                     model::Actor::agent(std::string(agent_id))};
  CoreResult<CommandOutcome> outcome = execute_staged(std::move(command), std::move(ctx), std::move(stop), {});

  set_agent_status(*agents_, options_->clock, agent_id, std::string(kStatusIdle));

  if (outcome) maybe_spawn_queued_job(outcome->data);
  return outcome;
}

CoreResult<CommandOutcome> MultiAgentHub::execute_human_command(Command command, std::stop_token stop,
                                                                std::function<void(uint64_t, uint64_t)> progress) {
  command = resolve_auto_clip_duration(std::move(command));
  const CoreResult<ov_core::sys::UniqueFd> booking = hold_job_booking(command);
  if (!booking) return std::unexpected(booking.error());
  CoreResult<CommandOutcome> outcome =
      execute_staged(std::move(command), CommandContext::human(), std::move(stop), std::move(progress));
  if (outcome) maybe_spawn_queued_job(outcome->data);
  return outcome;
}

CoreResult<uint64_t> MultiAgentHub::undo_last() {
  auto engine = engine_->lock();
  return engine->undo_last();
}

CoreResult<uint64_t> MultiAgentHub::redo_last() { return redo_last({}, {}); }

CoreResult<uint64_t> MultiAgentHub::redo_last(std::stop_token stop,
                                              std::function<void(uint64_t, uint64_t)> progress) {
  // An undone import whose copy is gone or changed copies its source again. As for a first
  // import, that copy is made and put on the disk before the engine lock is taken; a source
  // that can't be staged is left to the redo, which reports it as it always has.
  std::vector<std::filesystem::path> sources;
  {
    auto engine = engine_->lock();
    auto wanted = engine->redo_import_sources();
    if (!wanted) return std::unexpected(wanted.error());
    sources = std::move(*wanted);
  }
  // The progress covers every fresh copy of the batch, one after another.
  uint64_t total = 0;
  for (const auto& source : sources) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(source, ec);
    if (!ec) total += size;
  }
  uint64_t copied_before = 0;
  std::vector<ov_core::storage::StagedImport> staged;
  for (const auto& source : sources) {
    ov_core::storage::ImportOptions options;
    options.stop = stop;
    options.clone_program = options_->import_clone_program;
    if (progress) {
      options.progress = [&progress, copied_before, total](uint64_t done, uint64_t) {
        progress(copied_before + done, total);
      };
    }
    auto copy = ov_core::storage::stage_import(project_root_, source, options);
    // A stopped redo keeps nothing: the copies staged so far go with `staged`.
    if (stop.stop_requested()) return std::unexpected(redo_stopped());
    if (!copy || !copy->settle()) continue;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(copy->temp_path(), ec);
    if (!ec) copied_before += size;
    if (progress) progress(copied_before, total);
    staged.push_back(std::move(*copy));
  }
  // A redone edit may need a file's length this opening has not probed yet: such a redo changes
  // nothing, and runs again once the files are probed.
  return with_media_lengths<uint64_t>(
      [&](std::vector<model::MediaItem>& unknown) -> CoreResult<uint64_t> {
        auto engine = engine_->lock();
        // Asked to stop while the lock was awaited: the batch stays as it was.
        if (stop.stop_requested()) return std::unexpected(redo_stopped());
        auto done = engine->redo_last(staged);
        unknown = engine->take_unknown_media();
        return done;
      },
      stop);
}

CoreResult<std::vector<std::filesystem::path>> MultiAgentHub::redo_imports() {
  auto engine = engine_->lock();
  return engine->redo_imports();
}

CoreResult<void> MultiAgentHub::revert_history_entry(const ov_core::ids::HistoryEntryId& id) {
  auto engine = engine_->lock();
  return engine->revert_history_entry(id);
}

CoreResult<json::Value> MultiAgentHub::list_history() {
  auto engine = engine_->lock();
  auto entries = engine->store().list_history();
  if (!entries) return std::unexpected(entries.error());
  return json::to_value(*entries);
}

CoreResult<MultiAgentHub::HistoryChanges> MultiAgentHub::history_changes(int64_t from, int64_t newest,
                                                                         int64_t limit) {
  auto engine = engine_->lock();
  HistoryChanges out;
  auto added = engine->store().list_history_after(newest, limit);
  if (!added) return std::unexpected(added.error());
  out.added = std::move(*added);
  if (from <= newest) {
    auto held = engine->store().history_flags(from, newest);
    if (!held) return std::unexpected(held.error());
    out.held = std::move(*held);
  }
  return out;
}

CoreResult<std::vector<ov_core::model::HistoryEntry>> MultiAgentHub::history_before(int64_t before, int64_t limit) {
  auto engine = engine_->lock();
  return engine->store().list_history_before(before, limit);
}

MultiAgentHub::ChangeMark MultiAgentHub::change_mark() const {
  auto engine = engine_->lock();
  return ChangeMark{engine->events_sent(), engine->signature_at_last_send()};
}

CoreResult<std::vector<ov_core::ids::NodeId>> MultiAgentHub::downstream_nodes(const ov_core::ids::NodeId& id) {
  auto engine = engine_->lock();
  return engine->downstream_nodes(id);
}

CoreResult<void> MultiAgentHub::mark_media_seen(const ov_core::ids::MediaId& id) {
  auto engine = engine_->lock();
  return engine->store().mark_media_seen(id);
}

}  // namespace ov_mcp::hub

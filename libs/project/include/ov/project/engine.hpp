#pragma once
// ProjectEngine: the one writer of a project's undoable changes. It owns the store and the
// sending side of the core-event broadcast; it has no lock and no thread of its own (its
// owner, the hub, runs one operation at a time).
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "ov/core/error.hpp"
#include "ov/core/model/records.hpp"
#include "ov/core/sys/broadcast.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/events.hpp"
#include "ov/project/import.hpp"
#include "ov/project/inverse.hpp"
#include "ov/project/store.hpp"

namespace ov_core {

using commands::Command;
using commands::CommandOutcome;
using commands::CoreEvent;
using commands::InverseAction;

inline constexpr size_t kEventSlots = 256;

// How long a media item's file is, as the engine's owner knows it: the engine itself reads no
// file (probing starts a program, which must not run under the owner's lock).
struct MediaExtent {
  enum class Kind {
    Unlimited,  // a still, or a file whose length can't be had: any stretch of it may be used
    Seconds,    // its length
    Unknown,    // not yet known: the owner finds it out and runs the command again
  };
  Kind kind = Kind::Unlimited;
  double seconds = 0.0;

  static MediaExtent unlimited() { return {}; }
  static MediaExtent of_seconds(double s) { return {Kind::Seconds, s}; }
  static MediaExtent unknown() { return {Kind::Unknown, 0.0}; }
};
using MediaExtentLookup = std::function<MediaExtent(const model::MediaItem&)>;

// A file's length in frames at `fps`: how many source frames it holds at the timeline's rate
// (frame n is its picture at n / fps seconds), at least 1.
int64_t media_frames(double seconds, double fps);

struct CommandContext {
  ids::UndoBatchId undo_batch_id;
  model::Actor actor;

  // A fresh undo batch for the human user: every desktop command is a batch of its own.
  static CommandContext human() { return CommandContext{ids::default_undo_batch_id(), model::Actor::human()}; }
};

class ProjectEngine {
 public:
  // Every instant the engine and its store stamp comes from `clock`.
  static CoreResult<ProjectEngine> open(const std::filesystem::path& root, sys::Clock clock = {});
  static CoreResult<ProjectEngine> init(const std::filesystem::path& root, std::string title,
                                        std::optional<std::string> logline, sys::Clock clock = {});

  ProjectEngine(ProjectEngine&&) = default;
  ProjectEngine& operator=(ProjectEngine&&) = default;

  storage::ProjectStore& store() { return store_; }
  const sys::Clock& clock() const { return store_.clock(); }

  // A receiver of every event sent after this call.
  sys::BroadcastReceiver<CoreEvent> subscribe() { return events_.subscribe(); }
  // Sends to every current receiver; dropped when there is none. Never waits. Inside a
  // command the event is held until the command's writes are committed.
  void emit(CoreEvent e);
  // How many events have been sent since the engine opened. Every change of the project sends
  // one after its writes are committed, so a reader that took this count before reading the
  // project has seen every change that events sent up to the count speak of.
  uint64_t events_sent() const { return events_sent_; }
  // The database fingerprint taken just after the last event was sent: while the files still
  // show it, their last change was this engine's own and its events told of it.
  uint64_t signature_at_last_send() const { return signature_at_last_send_; }

  // The execution frame: forward JSON, one instant, the command's arm, history row,
  // `command_executed`.
  CoreResult<CommandOutcome> execute(Command command, CommandContext ctx);
  // The same for an import_media whose copy was staged beforehand (with no lock held): the
  // command places that copy instead of copying the file itself. A copy that the command does
  // not place (it failed, or names another source) is removed.
  CoreResult<CommandOutcome> execute(Command command, CommandContext ctx, storage::StagedImport staged);

  // Runs `steps`, whose writes all last or none does: when it fails (a command it ran failed,
  // or it gave up) every write made inside it is taken back, with no history row, no event and
  // no placed import copy left behind. The commands inside keep their own history rows, so one
  // undo batch given to all of them undoes the whole at once.
  CoreResult<void> all_or_nothing(const std::function<CoreResult<void>()>& steps);

  // Undo, redo and revert by undo batch.
  CoreResult<uint64_t> undo_last();
  CoreResult<void> revert_history_entry(const ids::HistoryEntryId& id);
  CoreResult<uint64_t> redo_last();
  // The same with import copies staged beforehand (with no lock held) for the imports that
  // `redo_import_sources` names: each such import places an unplaced copy of its source instead
  // of copying under the caller's lock. Copies left unplaced go with the vector.
  CoreResult<uint64_t> redo_last(std::vector<storage::StagedImport>& staged);
  // The sources that the next redo would copy afresh: its imports whose earlier copy is gone
  // or no longer matches its source. One entry per such import, in the batch's order.
  CoreResult<std::vector<std::filesystem::path>> redo_import_sources();
  // The sources of every import the next redo re-runs, in the batch's order, read from the
  // history alone (no file is looked at, so a stalled mount cannot hold the caller): whether
  // the redo may have to copy.
  CoreResult<std::vector<std::filesystem::path>> redo_imports();
  CoreResult<void> apply_inverse(const model::HistoryEntry& entry);

  // Job progress and completion.
  CoreResult<model::AsyncJob> set_job_running(const ids::JobId& id, float progress);
  CoreResult<model::AsyncJob> set_job_remote_ref(const ids::JobId& id, std::string external_request_id,
                                                 std::optional<std::string> status_url);
  CoreResult<model::AsyncJob> complete_async_job(const ids::JobId& id, std::string rel_path, model::MediaKind kind,
                                                 std::optional<std::string> batch_label);
  CoreResult<model::AsyncJob> fail_async_job(const ids::JobId& id, std::string error_message);

  // Every node reachable from `start` along edges, breadth first, without `start` itself.
  CoreResult<std::vector<ids::NodeId>> downstream_nodes(const ids::NodeId& start);

  // Where edits that need a file's length (not running past its media, transitions' media)
  // learn it. Without one every file counts as unlimited.
  void set_media_extents(MediaExtentLookup lookup) { media_extents_ = std::move(lookup); }
  MediaExtent media_extent(const model::MediaItem& item);
  // The media whose length a command needed and the lookup did not know yet, since the last
  // call: a command (or a redo) that met one failed having changed nothing, and runs again once
  // the owner has found them out.
  std::vector<model::MediaItem> take_unknown_media() { return std::exchange(unknown_media_, {}); }

 private:
  // What an execution gets beside the command: for redo, the identifier the command minted
  // the first time and the file an import left; a staged import copy.
  struct RunExtras {
    std::vector<std::string> reuse_ids;
    std::optional<std::string> earlier_import;
    storage::StagedImport* staged = nullptr;
  };
  CoreResult<CommandOutcome> execute_with(Command command, CommandContext ctx, RunExtras extras);
  CoreResult<void> apply_inverse_steps(const model::HistoryEntry& entry);
  CoreResult<CommandOutcome> run_frame(Command command, CommandContext ctx, RunExtras extras);

  // Writes that last or go as one: a savepoint, which commits when it is the outermost. The
  // events of what runs inside are held until the outermost group commits, and the files it
  // placed are removed when its writes do not last. Groups nest (redo runs commands, undo
  // reverts entries, each a group of its own inside the call's).
  struct Group {
    size_t held_before = 0;
    size_t placed_before = 0;
    // The store's change log when the group began.
    uint64_t log_mark = 0;
  };
  CoreResult<Group> begin_group();
  // Ends the group: its writes kept when `keep` (a failed commit then undoes them and is
  // returned), else rolled back.
  CoreResult<void> end_group(const Group& group, bool keep);

  explicit ProjectEngine(storage::ProjectStore store) : store_(std::move(store)), events_(kEventSlots) {}

  storage::ProjectStore store_;
  sys::BroadcastSender<CoreEvent> events_;
  // Events of the groups running, sent once the outermost one commits; files they placed.
  int held_depth_ = 0;
  std::vector<CoreEvent> held_;
  std::vector<std::filesystem::path> placed_;
  // Import copies that commands placed, holding their locks until the records that name them
  // are committed (the outermost command's end, outside any transaction of the caller's).
  std::vector<storage::StagedImport> placed_copies_;
  void release_placed_copies();
  uint64_t events_sent_ = 0;
  uint64_t signature_at_last_send_ = 0;
  MediaExtentLookup media_extents_;
  std::vector<model::MediaItem> unknown_media_;
  void send(CoreEvent e);
};

}  // namespace ov_core

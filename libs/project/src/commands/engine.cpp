#include "ov/project/engine.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "ov/core/model/numbers.hpp"

#include "ov/project/signature.hpp"

#include "arms.hpp"

namespace ov_core {

CoreResult<ProjectEngine> ProjectEngine::open(const std::filesystem::path& root, sys::Clock clock) {
  auto store = storage::ProjectStore::open(root, std::move(clock));
  if (!store) return std::unexpected(store.error());
  return ProjectEngine(std::move(*store));
}

CoreResult<ProjectEngine> ProjectEngine::init(const std::filesystem::path& root, std::string title,
                                              std::optional<std::string> logline, sys::Clock clock) {
  auto store = storage::ProjectStore::init(root, std::move(title), std::move(logline), std::move(clock));
  if (!store) return std::unexpected(store.error());
  return ProjectEngine(std::move(*store));
}

int64_t media_frames(double seconds, double fps) {
  // A whole number of frames, less a hair for the rounding of the product, is exactly that
  // many frames.
  const double frames = std::ceil(seconds * fps - 1e-6);
  return std::max<int64_t>(1, model::saturating_cast<int64_t>(frames));
}

MediaExtent ProjectEngine::media_extent(const model::MediaItem& item) {
  if (!media_extents_) return MediaExtent::unlimited();
  MediaExtent e = media_extents_(item);
  if (e.kind == MediaExtent::Kind::Unknown) {
    bool noted = false;
    for (const auto& m : unknown_media_) noted = noted || m.id == item.id;
    if (!noted) unknown_media_.push_back(item);
  }
  return e;
}

void ProjectEngine::emit(CoreEvent e) {
  if (held_depth_ > 0) held_.push_back(std::move(e));
  else send(std::move(e));
}

void ProjectEngine::send(CoreEvent e) {
  ++events_sent_;
  // Two metadata reads; taken after the writes the event tells of were committed.
  signature_at_last_send_ = storage::db_file_signature(store_.root());
  events_.send(std::move(e));
}

CoreResult<CommandOutcome> ProjectEngine::execute(Command command, CommandContext ctx) {
  return execute_with(std::move(command), std::move(ctx), RunExtras{});
}

CoreResult<CommandOutcome> ProjectEngine::execute(Command command, CommandContext ctx, storage::StagedImport staged) {
  RunExtras extras;
  extras.staged = &staged;
  return execute_with(std::move(command), std::move(ctx), std::move(extras));
}

CoreResult<ProjectEngine::Group> ProjectEngine::begin_group() {
  if (auto r = store_.conn().execute("SAVEPOINT ov_group"); !r) return std::unexpected(r.error());
  ++held_depth_;
  return Group{held_.size(), placed_.size(), store_.changes().sequence()};
}

CoreResult<void> ProjectEngine::end_group(const Group& group, bool keep) {
  auto& conn = store_.conn();
  --held_depth_;
  CoreResult<void> kept;
  if (keep) kept = conn.execute("RELEASE ov_group");
  if (!keep || !kept) {
    (void)conn.execute("ROLLBACK TO ov_group");
    // Before the release, which may commit the (now empty) transaction.
    store_.changes().rolled_back(group.log_mark);
    (void)conn.execute("RELEASE ov_group");
    held_.resize(group.held_before);
    for (size_t i = group.placed_before; i < placed_.size(); ++i) {
      std::error_code ignored;
      std::filesystem::remove(placed_[i], ignored);
    }
    placed_.resize(group.placed_before);
    release_placed_copies();
    return kept;
  }
  if (held_depth_ == 0) {
    // Committed: the files now belong to their records, and the events tell of lasting writes.
    placed_.clear();
    auto events = std::move(held_);
    held_.clear();
    for (auto& e : events) send(std::move(e));
  }
  release_placed_copies();
  return {};
}

void ProjectEngine::release_placed_copies() {
  // Inside a transaction of the caller's, the records are not on the disk yet.
  if (held_depth_ == 0 && sqlite3_get_autocommit(store_.conn().handle()) != 0) placed_copies_.clear();
}

CoreResult<CommandOutcome> ProjectEngine::execute_with(Command command, CommandContext ctx, RunExtras extras) {
  // One command is one transaction: a failure half-way leaves no change without its history
  // row, and no event is sent for writes that did not last.
  auto group = begin_group();
  if (!group) return std::unexpected(group.error());
  auto result = run_frame(std::move(command), std::move(ctx), std::move(extras));
  if (auto ended = end_group(*group, result.has_value()); !ended && result) return std::unexpected(ended.error());
  return result;
}

CoreResult<void> ProjectEngine::all_or_nothing(const std::function<CoreResult<void>()>& steps) {
  auto group = begin_group();
  if (!group) return std::unexpected(group.error());
  auto done = steps();
  if (auto ended = end_group(*group, done.has_value()); !ended && done) return ended;
  return done;
}

CoreResult<CommandOutcome> ProjectEngine::run_frame(Command command, CommandContext ctx, RunExtras extras) {
  std::string name(commands::command_name(command));
  // Written before any check, so the history keeps the command exactly as received.
  json::Value forward = commands::serialize_command(command);
  Instant now = clock().now();
  bool undoable = commands::is_undoable(command);

  arms::ArmCtx actx{*this, ctx, now, std::move(extras.reuse_ids), 0, std::move(extras.earlier_import), extras.staged,
                    placed_, placed_copies_};
  auto arm = std::visit([&](const auto& c) { return arms::run(actx, c); }, command);
  if (!arm) return std::unexpected(arm.error());

  CommandOutcome outcome{arm->summary, std::move(arm->data), std::nullopt};
  if (undoable) {
    model::HistoryEntry entry;
    entry.id = ids::HistoryEntryId::new_id();
    entry.seq = 0;
    entry.undo_batch_id = ctx.undo_batch_id;
    entry.actor = ctx.actor;
    entry.command_name = name;
    entry.summary = arm->summary;
    entry.forward_json = std::move(forward);
    entry.inverse_json = commands::serialize_inverse(arm->inverse);
    entry.reverted = false;
    entry.created_at = now;
    auto appended = store_.append_history(entry);
    if (!appended) return std::unexpected(appended.error());
    outcome.history_entry_id = entry.id;
  }
  emit(commands::ev::CommandExecuted{name, ctx.actor, outcome.summary});
  return outcome;
}

}  // namespace ov_core

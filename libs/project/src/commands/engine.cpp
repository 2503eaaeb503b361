#include "ov/project/engine.hpp"

#include <sqlite3.h>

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

CoreResult<CommandOutcome> ProjectEngine::execute_with(Command command, CommandContext ctx, RunExtras extras) {
  // One command is one transaction: a failure half-way leaves no change without its history
  // row, and no event is sent for writes that did not last.
  auto& conn = store_.conn();
  if (auto r = conn.execute("SAVEPOINT ov_execute"); !r) return std::unexpected(r.error());
  ++held_depth_;
  size_t held_before = held_.size();
  // Files the command moved into the project: a command that does not last takes them away.
  std::vector<std::filesystem::path> placed;
  auto result = run_frame(std::move(command), std::move(ctx), std::move(extras), placed);
  --held_depth_;
  if (result) {
    if (auto r = conn.execute("RELEASE ov_execute"); !r) result = std::unexpected(r.error());
  }
  if (!result) {
    (void)conn.execute("ROLLBACK TO ov_execute");
    (void)conn.execute("RELEASE ov_execute");
    held_.resize(held_before);
    for (const auto& f : placed) {
      std::error_code ignored;
      std::filesystem::remove(f, ignored);
    }
    release_placed_copies();
    return result;
  }
  if (held_depth_ == 0) {
    auto events = std::move(held_);
    held_.clear();
    for (auto& e : events) send(std::move(e));
  }
  release_placed_copies();
  return result;
}

void ProjectEngine::release_placed_copies() {
  // Inside a transaction of the caller's, the records are not on the disk yet.
  if (held_depth_ == 0 && sqlite3_get_autocommit(store_.conn().handle()) != 0) placed_copies_.clear();
}

CoreResult<CommandOutcome> ProjectEngine::run_frame(Command command, CommandContext ctx, RunExtras extras,
                                                    std::vector<std::filesystem::path>& placed) {
  std::string name(commands::command_name(command));
  // Written before any check, so the history keeps the command exactly as received.
  json::Value forward = commands::serialize_command(command);
  Instant now = clock().now();
  bool undoable = commands::is_undoable(command);

  arms::ArmCtx actx{*this, ctx, now, std::move(extras.reuse_id), std::move(extras.earlier_import), extras.staged,
                    placed,   placed_copies_};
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

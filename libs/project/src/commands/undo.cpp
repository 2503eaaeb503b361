// Undo, redo and revert by undo batch.
#include <fmt/format.h>

#include "ov/core/sys/kill_point.hpp"

#include "arms.hpp"

namespace ov_core {

namespace inv = commands::inv;
using storage::Sql;
using storage::sql_flag;
using storage::sql_text;

namespace {

CoreResult<void> delete_by_id(storage::Connection& conn, Sql sql, const std::string& id) {
  return conn.execute(sql, {sql_text(id)});
}

// The identifiers that an entry's first run minted, in the order it minted them, taken from
// its inverse action, so that a redo creates the same records again and later entries of the
// batch still find them.
std::vector<std::string> minted_ids(const InverseAction& a) {
  return std::visit(
      [](const auto& x) -> std::vector<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, inv::RestoreSplitClip>) {
          return {x.right_id.str()};
        } else if constexpr (std::is_same_v<T, inv::RestoreEdit>) {
          std::vector<std::string> out;
          for (const auto& id : x.added_clip_ids) out.push_back(id.str());
          for (const auto& id : x.added_transition_ids) out.push_back(id.str());
          return out;
        } else if constexpr (requires { x.id.str(); } && !std::is_same_v<T, inv::RestoreMediaRating>) {
          return {x.id.str()};
        } else {
          return {};
        }
      },
      a);
}

}  // namespace

CoreResult<void> ProjectEngine::apply_inverse(const model::HistoryEntry& entry) {
  // The action and the mark go together: an entry is never left active with its inverse
  // half done.
  auto group = begin_group();
  if (!group) return std::unexpected(group.error());
  auto done = apply_inverse_steps(entry);
  if (auto ended = end_group(*group, done.has_value()); !ended && done) return ended;
  return done;
}

CoreResult<void> ProjectEngine::apply_inverse_steps(const model::HistoryEntry& entry) {
  auto action = commands::deserialize_inverse(entry.inverse_json);
  if (!action) {
    // Name the entry, so that whoever meets it can see which change cannot be taken back.
    return std::unexpected(CoreError::json(
        fmt::format("history entry {} ({}) has an unreadable inverse action: {}", entry.id.str(), entry.command_name,
                    action.error().message)));
  }
  auto& conn = store_.conn();
  CoreResult<void> done = std::visit(
      [&](const auto& a) -> CoreResult<void> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, inv::DeleteTimeline>) {
          return delete_by_id(conn, "DELETE FROM timelines WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::DeleteTrack>) {
          return delete_by_id(conn, "DELETE FROM tracks WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::SetTrackMuted>) {
          return conn.execute("UPDATE tracks SET muted = ?1 WHERE id = ?2", {sql_flag(a.muted), sql_text(a.track_id.str())});
        } else if constexpr (std::is_same_v<T, inv::DeleteClip>) {
          return delete_by_id(conn, "DELETE FROM clips WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::RestoreClip>) {
          auto current = store_.get_clip(a.clip.id);
          if (!current) return std::unexpected(current.error());
          return *current ? store_.update_clip(a.clip) : store_.insert_clip(a.clip);
        } else if constexpr (std::is_same_v<T, inv::RestoreSplitClip>) {
          // Without the left part there is nothing to give the right part back to: refuse
          // rather than delete the right part and lose both halves.
          auto current = store_.get_clip(a.original.id);
          if (!current) return std::unexpected(current.error());
          if (!*current)
            return std::unexpected(CoreError::validation(
                fmt::format("Cannot undo the split of clip '{}': clip {} no longer exists", a.original.name,
                            a.original.id.str())));
          if (auto r = delete_by_id(conn, "DELETE FROM clips WHERE id = ?1", a.right_id.str()); !r) return r;
          return store_.update_clip(a.original);
        } else if constexpr (std::is_same_v<T, inv::DeleteMarker>) {
          return delete_by_id(conn, "DELETE FROM markers WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::DeleteContainer>) {
          return delete_by_id(conn, "DELETE FROM containers WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::DeleteNode>) {
          return delete_by_id(conn, "DELETE FROM graph_nodes WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::DeleteEdge>) {
          return delete_by_id(conn, "DELETE FROM graph_edges WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::DeleteMedia>) {
          return delete_by_id(conn, "DELETE FROM media_items WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::RestoreMediaRating>) {
          return store_.update_media_rating(a.id, a.rating, a.unseen);
        } else if constexpr (std::is_same_v<T, inv::DeleteReviewNote>) {
          return delete_by_id(conn, "DELETE FROM review_notes WHERE id = ?1", a.id.str());
        } else if constexpr (std::is_same_v<T, inv::RestoreProjectMeta>) {
          // Money recorded as spent stays spent: only the settings go back.
          auto current = store_.get_meta();
          if (!current) return std::unexpected(current.error());
          model::ProjectMeta restored = a.meta;
          restored.spent_usd = current->spent_usd;
          return store_.update_meta(restored);
        } else if constexpr (std::is_same_v<T, inv::RestoreTrack>) {
          return store_.update_track(a.track);
        } else if constexpr (std::is_same_v<T, inv::RestoreTimelineMarks>) {
          return store_.set_timeline_marks(a.timeline_id, a.mark_in, a.mark_out);
        } else if constexpr (std::is_same_v<T, inv::DeleteTransition>) {
          return store_.delete_transition(a.id);
        } else if constexpr (std::is_same_v<T, inv::RestoreTransition>) {
          return arms::restore_transition(store_, a.transition);
        } else if constexpr (std::is_same_v<T, inv::RestoreEdit>) {
          return arms::restore_edit(store_, a);
        } else {
          return {};
        }
      },
      *action);
  if (!done) return done;
  // The undo order lets redo replay the batch undone last, whatever its age.
  return conn.execute(
      "UPDATE history_entries SET reverted = 1, "
      "undone_order = (SELECT COALESCE(MAX(undone_order), 0) + 1 FROM history_entries) WHERE id = ?1",
      {sql_text(entry.id.str())});
}

CoreResult<uint64_t> ProjectEngine::undo_last() {
  // The whole batch is one transaction, so a crash part way leaves it as it was; one commit
  // instead of one per entry also keeps a large undo quick. An entry that fails stops the
  // undo, and those reverted before it are still committed.
  auto group = begin_group();
  if (!group) return std::unexpected(group.error());
  auto batch = store_.latest_active_undo_batch();
  if (!batch || !*batch || (*batch)->empty()) {
    (void)end_group(*group, false);
    if (!batch) return std::unexpected(batch.error());
    return std::unexpected(CoreError::nothing_to_undo());
  }
  std::optional<CoreError> failed;
  for (const auto& entry : **batch) {
    if (auto r = apply_inverse(entry); !r) {
      failed = r.error();
      break;
    }
    sys::kill_point("undo_entry");
  }
  if (auto ended = end_group(*group, true); !ended) return std::unexpected(ended.error());
  if (failed) return std::unexpected(std::move(*failed));
  uint64_t n = (*batch)->size();
  emit(commands::ev::UndoApplied{n});
  return n;
}

CoreResult<void> ProjectEngine::revert_history_entry(const ids::HistoryEntryId& id) {
  // The entry is read and reverted in one transaction: no other write comes between.
  auto group = begin_group();
  if (!group) return std::unexpected(group.error());
  auto reverted = [&]() -> CoreResult<void> {
    auto entry = store_.get_history_entry(id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::unexpected(CoreError::not_found(fmt::format("History entry {}", id.str())));
    if ((*entry)->reverted)
      return std::unexpected(CoreError::validation(fmt::format("History entry {} is already reverted", id.str())));
    return apply_inverse(**entry);
  }();
  if (auto ended = end_group(*group, reverted.has_value()); !ended && reverted) return ended;
  if (!reverted) return reverted;
  emit(commands::ev::UndoApplied{1});
  return {};
}

namespace {

// Whether a redo of this import copies its source again: the copy its first run left is gone
// or no longer matches the source.
bool import_needs_copy(const std::filesystem::path& root, const commands::cmd::ImportMedia& import,
                       const model::HistoryEntry& entry) {
  const std::optional<std::string> earlier = arms::path_of_import_summary(entry.summary);
  return !earlier || !storage::is_unchanged_copy(root, *earlier, import.source_path);
}

// The sources of the next redo's imports: every one, or only those that copy afresh.
CoreResult<std::vector<std::filesystem::path>> redo_imports_of(storage::ProjectStore& store, bool only_fresh_copies) {
  auto batch = store.latest_reverted_undo_batch();
  if (!batch) return std::unexpected(batch.error());
  std::vector<std::filesystem::path> sources;
  if (!*batch) return sources;
  for (const auto& e : **batch) {
    auto cmd = commands::deserialize_command(e.forward_json);
    if (!cmd) continue;  // the redo itself reports it
    const auto* import = std::get_if<commands::cmd::ImportMedia>(&*cmd);
    if (import == nullptr) continue;
    if (!only_fresh_copies || import_needs_copy(store.root(), *import, e)) sources.emplace_back(import->source_path);
  }
  return sources;
}

}  // namespace

CoreResult<std::vector<std::filesystem::path>> ProjectEngine::redo_import_sources() {
  return redo_imports_of(store_, true);
}

CoreResult<std::vector<std::filesystem::path>> ProjectEngine::redo_imports() { return redo_imports_of(store_, false); }

CoreResult<uint64_t> ProjectEngine::redo_last() {
  std::vector<storage::StagedImport> none;
  return redo_last(none);
}

CoreResult<uint64_t> ProjectEngine::redo_last(std::vector<storage::StagedImport>& staged) {
  auto batch = store_.latest_reverted_undo_batch();
  if (!batch) return std::unexpected(batch.error());
  if (!*batch || (*batch)->empty()) return std::unexpected(CoreError::validation("Nothing to redo"));
  const std::vector<model::HistoryEntry>& entries = **batch;
  auto& conn = store_.conn();

  // Every command is read before any runs, so an unreadable one changes nothing.
  std::vector<std::pair<Command, RunExtras>> plan;
  std::vector<bool> taken(staged.size(), false);
  for (const auto& e : entries) {
    auto cmd = commands::deserialize_command(e.forward_json);
    if (!cmd) return std::unexpected(CoreError::validation(fmt::format("Cannot redo entry: {}", cmd.error().message)));
    auto action = commands::deserialize_inverse(e.inverse_json);
    RunExtras extras;
    if (action) extras.reuse_ids = minted_ids(*action);
    // An import's first run left its copy in place; the re-run takes a copy staged for it
    // beforehand (the caller found the earlier one gone or changed), else the earlier copy when
    // it is unchanged, else it copies the source itself. The staged copy comes first: settled,
    // it may have taken the earlier copy's freed name and now look like that copy unchanged, and
    // it would go with the vector if not placed.
    if (const auto* import = std::get_if<commands::cmd::ImportMedia>(&*cmd)) {
      extras.earlier_import = arms::path_of_import_summary(e.summary);
      for (size_t k = 0; k < staged.size(); ++k) {
        if (!taken[k] && !staged[k].temp_path().empty() &&
            staged[k].source() == std::filesystem::path(import->source_path)) {
          taken[k] = true;
          extras.staged = &staged[k];
          extras.earlier_import.reset();
          break;
        }
      }
    }
    plan.emplace_back(std::move(*cmd), std::move(extras));
  }

  // The whole redo is one transaction, as undo is: a crash part way leaves the batch undone.
  // Each entry's re-run and the removal of the row it replaces are a group of their own inside
  // it, so an entry that fails leaves nothing of itself, and the entries before it are
  // committed. The re-runs' events are sent once the whole is committed.
  auto group = begin_group();
  if (!group) return std::unexpected(group.error());
  uint64_t count = 0;
  std::optional<CoreError> failed;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto one = begin_group();
    if (!one) {
      failed = one.error();
      break;
    }
    CommandContext ctx{e.undo_batch_id, e.actor};
    auto ran = execute_with(std::move(plan[i].first), std::move(ctx), std::move(plan[i].second));
    CoreResult<void> replaced;
    // The re-run wrote its own history row; the reverted one it replaces goes.
    if (ran) replaced = delete_by_id(conn, "DELETE FROM history_entries WHERE id = ?1", e.id.str());
    const bool ok = ran && replaced;
    if (auto ended = end_group(*one, ok); !ended && ok) replaced = std::unexpected(ended.error());
    if (!ran) {
      // The entry that failed and those after it stay reverted, so they can be redone later.
      failed = CoreError::validation(fmt::format("Redo stopped at entry {} ({}): {}; {} of {} entries redone",
                                                 e.id.str(), e.command_name, ran.error().display(), count,
                                                 entries.size()));
      break;
    }
    if (!replaced) {
      failed = replaced.error();
      break;
    }
    ++count;
    sys::kill_point("redo_entry");
  }
  // An entry that needed a file's length not yet known changes nothing of the batch: the
  // engine's owner finds the length out and redoes the whole batch again.
  const bool again = failed && !unknown_media_.empty();
  if (auto ended = end_group(*group, !again); !ended) return std::unexpected(ended.error());
  if (failed) return std::unexpected(std::move(*failed));
  return count;
}

}  // namespace ov_core

/*
 * Carries out the commands that build the node graph, import media and record ratings and review
 * notes, and walks the graph downstream from a node. Each arm writes through the store and returns
 * a summary, the resulting data as JSON and an inverse, which `run_frame` stores in the history
 * for undoable commands. An arm just returns on a failed step: the error makes `execute_with` roll
 * back the savepoint, dropping the rows already written, the held events and the files listed in
 * `a.placed`. Ratings and notes made by a human also queue feedback for the agent.
 */
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "arms.hpp"
#include "ov/core/text.hpp"
#include "ov/project/import.hpp"

namespace ov_core::arms {

namespace inv = commands::inv;

namespace {

// The media a node shows: a non-blank string under "media_id" in an object `params`, kept
// exactly as given (surrounding white space included).
std::optional<ids::MediaId> media_link(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("media_id");
  // A missing or non-string value means no link rather than an error, so the node is still added.
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text::trim(text).empty()) return std::nullopt;
  return ids::MediaId(text);
}

// The director's feedback item left by the human's rating or review note.
CoreResult<void> leave_feedback(ArmCtx& a, std::string_view target_kind, std::string target_id, std::string summary) {
  // The item waits in the store until `SendFeedbackToAgent` flushes it.
  model::PendingFeedback f{ids::FeedbackId::new_id(), std::string(target_kind), std::move(target_id),
                           std::move(summary), a.now, std::nullopt};
  return a.store().insert_pending_feedback(f);
}

}  // namespace

CoreResult<ArmResult> run(ArmCtx& a, const c::CreateContainer& cmd) {
  model::Container ct{a.mint<ids::ContainerId>(), cmd.name, cmd.kind, cmd.parent_id, cmd.recipe_id, a.ctx.actor, a.now};
  auto w = a.store().insert_container(ct);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Created container '{}'", cmd.name), json::to_value(ct), inv::DeleteContainer{ct.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddNode& cmd) {
  model::GraphNode n;
  n.id = a.mint<ids::NodeId>();
  n.container_id = cmd.container_id;
  n.name = cmd.name;
  n.kind = cmd.kind;
  n.params = cmd.params;
  n.provenance = cmd.provenance;
  // Taken from the params only at creation; `complete_async_job` later overwrites it with the
  // job's result.
  n.output_media_id = media_link(cmd.params);
  n.stale = false;
  n.created_by = a.ctx.actor;
  n.created_at = a.now;
  auto w = a.store().insert_node(n);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Added node '{}'", cmd.name), json::to_value(n), inv::DeleteNode{n.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::ConnectNodes& cmd) {
  // This test catches only the one-node loop; `downstream_nodes` copes with longer cycles through
  // its visited set.
  if (cmd.from_node == cmd.to_node) return std::unexpected(CoreError::validation("Cannot connect a node to itself"));
  model::GraphEdge e{a.mint<ids::EdgeId>(), cmd.from_node, cmd.from_port, cmd.to_node, cmd.to_port};
  auto w = a.store().insert_edge(e);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Connected {} -> {}", cmd.from_node, cmd.to_node), json::to_value(e),
                   inv::DeleteEdge{e.id}};
}

// `path_of_import_summary` parses this wording back, so the two must change together.
std::string import_summary(std::string_view rel_path) { return fmt::format("Imported '{}'", rel_path); }

std::optional<std::string> path_of_import_summary(std::string_view summary) {
  constexpr std::string_view kFront = "Imported '";
  constexpr std::string_view kFolder = "media/imports/";
  // The size test keeps one quote from serving as both the opening and the closing one: "Imported
  // '" has 10 characters, and at least 11 are required.
  if (!summary.starts_with(kFront) || !summary.ends_with('\'') || summary.size() < kFront.size() + 1)
    return std::nullopt;
  const std::string_view path = summary.substr(kFront.size(), summary.size() - kFront.size() - 1);
  if (!path.starts_with(kFolder)) return std::nullopt;
  const std::string_view name = path.substr(kFolder.size());
  // Only a file directly in the folder is accepted: "media/imports/a.png" passes,
  // "media/imports/x/a.png" does not.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

CoreResult<ArmResult> run(ArmCtx& a, const c::ImportMedia& cmd) {
  const std::filesystem::path& root = a.store().root();
  std::string rel_path;
  if (a.earlier_import && storage::is_unchanged_copy(root, *a.earlier_import, cmd.source_path)) {
    // Redo: the copy the first run left still matches its source; copying again would only
    // take time and space. It is not ours to remove if this run fails.
    rel_path = *a.earlier_import;
  } else {
    // Declared outside the inner block because `staged` may point to it until the copy is moved
    // out below.
    storage::StagedImport own;
    storage::StagedImport* staged = a.staged;
    // A copy staged beforehand is used only if it was made from this command's source; otherwise
    // the file is staged now, inside the transaction.
    if (staged == nullptr || staged->source() != std::filesystem::path(cmd.source_path)) {
      auto made = storage::stage_import(root, cmd.source_path);
      if (!made) return std::unexpected(made.error());
      own = std::move(*made);
      staged = &own;
    }
    auto placed = staged->place();
    if (!placed) return std::unexpected(placed.error());
    rel_path = std::move(*placed);
    // Recorded before any row is inserted, so that a later failure in the same group makes
    // `end_group` delete the file.
    a.placed.push_back(root / rel_path);
    // Moves from `*staged`, which may be the caller's object, and keeps the copy until
    // `release_placed_copies` finds no open transaction.
    a.placed_copies.push_back(std::move(*staged));
  }

  std::optional<ids::BatchId> batch_id;
  if (cmd.batch_label) {
    model::BinBatch b{ids::BatchId::new_id(), *cmd.batch_label, a.ctx.actor, a.now};
    auto w = a.store().insert_bin_batch(b);
    if (!w) return std::unexpected(w.error());
    batch_id = b.id;
  }

  // An agent's import starts out unseen, a human's does not.
  model::MediaItem m{a.mint<ids::MediaId>(), rel_path, cmd.kind, batch_id, a.ctx.actor.is_agent(),
                     model::CurationRating::None, a.ctx.actor, a.now};
  auto w = a.store().insert_media(m);
  if (!w) return std::unexpected(w.error());
  // Held while the command's group is open, so subscribers hear of the item only once the
  // outermost group is released.
  a.engine.emit(commands::ev::MediaArrived{m});
  return ArmResult{import_summary(rel_path), json::to_value(m), inv::DeleteMedia{m.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::RateMedia& cmd) {
  auto item = a.store().get_media(cmd.media_id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(CoreError::not_found(fmt::format("Media {}", cmd.media_id)));
  const model::MediaItem& before = **item;

  // A rated item has been looked at, whoever rates it.
  auto w = a.store().update_media_rating(cmd.media_id, cmd.rating, false);
  if (!w) return std::unexpected(w.error());

  std::string summary = fmt::format("Rated {} as {}", cmd.media_id, json::enum_display(cmd.rating));
  if (a.ctx.actor.is_human()) {
    auto f = leave_feedback(a, model::kFeedbackTargetMediaItem, cmd.media_id.str(), summary);
    if (!f) return std::unexpected(f.error());
  }

  json::Value data = json::Value::object();
  data["media_id"] = cmd.media_id.str();
  data["rating"] = std::string(json::enum_name(cmd.rating));
  // Uses the item read before the update, so undo brings back the unseen mark as well as the
  // rating.
  return ArmResult{std::move(summary), std::move(data),
                   inv::RestoreMediaRating{cmd.media_id, before.rating, before.unseen}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddReviewNote& cmd) {
  model::ReviewNote n{a.mint<ids::ReviewNoteId>(), cmd.timeline_id, cmd.frame, cmd.text,
                      model::ReviewNoteStatus::Open, a.ctx.actor, cmd.verdict_model, a.now};
  auto w = a.store().insert_review_note(n);
  if (!w) return std::unexpected(w.error());
  if (a.ctx.actor.is_human()) {
    // Points at the note's own id, not the timeline's.
    auto f = leave_feedback(a, model::kFeedbackTargetReviewNote, n.id.str(),
                            fmt::format("Review note at frame {}: {}", cmd.frame, cmd.text));
    if (!f) return std::unexpected(f.error());
  }
  return ArmResult{fmt::format("Added review note at frame {}", cmd.frame), json::to_value(n),
                   inv::DeleteReviewNote{n.id}};
}

}  // namespace ov_core::arms

namespace ov_core {

// Breadth-first walk over all stored edges, giving each reachable node once, nearest first,
// without `start`. With edges A-B, A-C, B-D and C-D, starting at A yields B and C, then D a single
// time.
CoreResult<std::vector<ids::NodeId>> ProjectEngine::downstream_nodes(const ids::NodeId& start) {
  auto edges = store_.list_edges();
  if (!edges) return std::unexpected(edges.error());

  std::unordered_map<std::string, std::vector<const ids::NodeId*>> next;
  // The map holds pointers into `*edges`, so that vector must stay unmodified until the walk ends.
  for (const auto& e : *edges) next[e.from_node.str()].push_back(&e.to_node);

  // Seeding with `start` keeps it out of the result even when a cycle leads back to it.
  std::unordered_set<std::string> visited{start.str()};
  std::deque<const ids::NodeId*> queue{&start};
  std::vector<ids::NodeId> result;
  while (!queue.empty()) {
    const ids::NodeId* node = queue.front();
    queue.pop_front();
    auto it = next.find(node->str());
    if (it == next.end()) continue;
    for (const ids::NodeId* to : it->second) {
      // Marked when queued rather than when taken out, so a node reached by two paths is not
      // queued twice and cycles end.
      if (!visited.insert(to->str()).second) continue;
      result.push_back(*to);
      queue.push_back(to);
    }
  }
  return result;
}

}  // namespace ov_core

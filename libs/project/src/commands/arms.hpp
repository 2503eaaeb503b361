#pragma once
// The arms of the execution frame: one function per command. Each checks the command
// (checks needing no store access first, every check before the first write), writes
// through the store one statement at a time, may emit its own event, and returns what the
// frame needs to finish.
#include "ov/project/engine.hpp"

namespace ov_core::arms {

struct ArmResult {
  std::string summary;
  json::Value data;
  InverseAction inverse = commands::inv::NoOp{};
};

// Everything an arm gets: the engine (store and emit), the context, and the one instant
// of this execution.
struct ArmCtx {
  ProjectEngine& engine;
  const CommandContext& ctx;
  Instant now;
  // Redo re-runs a command with the identifiers its first run minted, in the order it minted
  // them, so later entries of the batch that name them still work.
  std::vector<std::string> reuse_ids;
  size_t reused = 0;
  // Redo of an import: the project-relative path of the file its first run left.
  std::optional<std::string> earlier_import;
  // An import copy staged before the engine was called, for import_media to place.
  storage::StagedImport* staged = nullptr;
  // Files the arm moved into the project, removed again when its writes do not last.
  std::vector<std::filesystem::path>& placed;
  // The placed import copies, whose locks keep a sweep off them until their records commit.
  std::vector<storage::StagedImport>& placed_copies;
  template <class Id>
  Id mint() {
    return reused < reuse_ids.size() ? Id(reuse_ids[reused++]) : Id::new_id();
  }
  storage::ProjectStore& store() { return engine.store(); }
};

namespace c = commands::cmd;

// Puts a transition back as it was: inserted when gone, else written over.
CoreResult<void> restore_transition(storage::ProjectStore& store, const model::Transition& t);
// Takes an edit of several records back (see inv::RestoreEdit).
CoreResult<void> restore_edit(storage::ProjectStore& store, const commands::inv::RestoreEdit& r);

// The summary of import_media, and the path it names (redo finds the earlier copy by it).
std::string import_summary(std::string_view rel_path);
std::optional<std::string> path_of_import_summary(std::string_view summary);

// Timeline commands.
CoreResult<ArmResult> run(ArmCtx& a, const c::CreateTimeline& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::AddTrack& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackMuted& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::AddClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::MoveClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::TrimClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SplitClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::DeleteClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipSpeed& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::FreezeFrame& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipGrade& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipEffect& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipEnabled& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipPan& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipChannels& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackPan& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::AddMarker& cmd);
// Story graph, media and review commands.
CoreResult<ArmResult> run(ArmCtx& a, const c::CreateContainer& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::AddNode& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::ConnectNodes& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::ImportMedia& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::RateMedia& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::AddReviewNote& cmd);
// Project settings, budget and job commands.
CoreResult<ArmResult> run(ArmCtx& a, const c::SetProjectSettings& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SubmitAsyncJob& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::ApproveJob& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::CancelJob& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SendFeedbackToAgent& cmd);
// Levels, flags, marks and transitions.
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipGain& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipFades& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackGain& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackSolo& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackSyncLock& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackLocked& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTimelineMarks& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::AddTransition& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTransition& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::RemoveTransition& cmd);
// Editing operations.
CoreResult<ArmResult> run(ArmCtx& a, const c::RippleTrim& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::RollEdit& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SlipClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::SlideClip& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::RippleDelete& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::CloseGap& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::InsertEdit& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::OverwriteEdit& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::Lift& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::Extract& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::MoveClips& cmd);
CoreResult<ArmResult> run(ArmCtx& a, const c::DeleteClips& cmd);

}  // namespace ov_core::arms

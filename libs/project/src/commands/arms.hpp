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
  // Redo re-runs a command with the identifier its first run minted, so later entries of the batch that name it still work.
  std::optional<std::string> reuse_id;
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
    return reuse_id ? Id(*reuse_id) : Id::new_id();
  }
  storage::ProjectStore& store() { return engine.store(); }
};

namespace c = commands::cmd;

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

}  // namespace ov_core::arms

#include "arms.hpp"

// Placeholder arms: replaced by the real ones.
namespace ov_core::arms {

CoreResult<ArmResult> run(ArmCtx&, const c::CreateTimeline&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::AddTrack&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::SetTrackMuted&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::AddClip&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::MoveClip&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::TrimClip&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::SplitClip&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::DeleteClip&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::SetClipSpeed&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::FreezeFrame&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::SetClipGrade&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::AddMarker&) { return std::unexpected(CoreError::validation("not available yet")); }

}  // namespace ov_core::arms

namespace ov_core {
CoreResult<uint64_t> ProjectEngine::undo_last() { return std::unexpected(CoreError::nothing_to_undo()); }
CoreResult<void> ProjectEngine::revert_history_entry(const ids::HistoryEntryId&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<uint64_t> ProjectEngine::redo_last() { return std::unexpected(CoreError::nothing_to_undo()); }
CoreResult<void> ProjectEngine::apply_inverse(const model::HistoryEntry&) { return std::unexpected(CoreError::validation("not available yet")); }
}  // namespace ov_core

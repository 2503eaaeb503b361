#include "arms.hpp"

// Placeholder: replaced by undo, redo and revert.
namespace ov_core {
CoreResult<uint64_t> ProjectEngine::undo_last() { return std::unexpected(CoreError::nothing_to_undo()); }
CoreResult<void> ProjectEngine::revert_history_entry(const ids::HistoryEntryId&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<uint64_t> ProjectEngine::redo_last() { return std::unexpected(CoreError::nothing_to_undo()); }
CoreResult<void> ProjectEngine::apply_inverse(const model::HistoryEntry&) { return std::unexpected(CoreError::validation("not available yet")); }
}  // namespace ov_core

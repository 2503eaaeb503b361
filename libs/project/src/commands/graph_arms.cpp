#include "arms.hpp"

// Placeholder arms: replaced by the real ones.
namespace ov_core::arms {

CoreResult<ArmResult> run(ArmCtx&, const c::CreateContainer&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::AddNode&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::ConnectNodes&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::ImportMedia&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::RateMedia&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::AddReviewNote&) { return std::unexpected(CoreError::validation("not available yet")); }

}  // namespace ov_core::arms

namespace ov_core {
CoreResult<std::vector<ids::NodeId>> ProjectEngine::downstream_nodes(const ids::NodeId&) { return std::vector<ids::NodeId>{}; }
}  // namespace ov_core

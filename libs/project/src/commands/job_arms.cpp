#include "arms.hpp"

// Placeholder arms: replaced by the real ones.
namespace ov_core::arms {

CoreResult<ArmResult> run(ArmCtx&, const c::SetProjectSettings&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::SubmitAsyncJob&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::ApproveJob&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::CancelJob&) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<ArmResult> run(ArmCtx&, const c::SendFeedbackToAgent&) { return std::unexpected(CoreError::validation("not available yet")); }

}  // namespace ov_core::arms

namespace ov_core {
CoreResult<model::AsyncJob> ProjectEngine::set_job_running(const ids::JobId&, float) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<model::AsyncJob> ProjectEngine::set_job_remote_ref(const ids::JobId&, std::string, std::optional<std::string>) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<model::AsyncJob> ProjectEngine::complete_async_job(const ids::JobId&, std::string, model::MediaKind, std::optional<std::string>) { return std::unexpected(CoreError::validation("not available yet")); }
CoreResult<model::AsyncJob> ProjectEngine::fail_async_job(const ids::JobId&, std::string) { return std::unexpected(CoreError::validation("not available yet")); }
}  // namespace ov_core

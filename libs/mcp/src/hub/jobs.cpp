// The hub's side of generation jobs: deciding whether a command outcome starts a runner.
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace model = ov_core::model;

namespace {

// Starts the background runner of a queued job. The runner itself (provider lookup,
// executor, progress and completion through the engine) is not built yet: until then a
// queued job stays "queued".
void start_job_runner(const MultiAgentHub& hub, model::AsyncJob job) {
  (void)hub;
  (void)job;
}

}  // namespace

void MultiAgentHub::maybe_spawn_queued_job(const json::Value& data) {
  auto job = json::from_value<model::AsyncJob>(data);
  if (!job || job->status != model::JobStatus::Queued) return;
  start_job_runner(*this, std::move(*job));
}

}  // namespace ov_mcp::hub

/*
 * Turns the tool's arguments into a typed generation request and hands it to the hub with the
 * caller's agent id; arguments that can't be read are refused first.
 */
#include "job_tools.hpp"

#include <fmt/format.h>

namespace ov_mcp::server::job_tools {

ov_mcp::hub::HubResult<Value> submit_generation_job(MultiAgentHub& hub, std::string_view agent_id, const Value& args) {
  auto request = ov_core::json::from_value<ov_providers::runner::GenerationRequest>(args);
  if (!request)
    return std::unexpected(
        ov_mcp::hub::HubError::refused(fmt::format("Invalid generation request: {}", request.error().message)));
  return hub.submit_generation_job(agent_id, *request);
}

}  // namespace ov_mcp::server::job_tools

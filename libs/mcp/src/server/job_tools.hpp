#pragma once
// The generation tool: reads an agent's request from the tool's arguments and books it
// through the hub; the job itself runs in the background.
#include <expected>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::server::job_tools {

using ov_core::json::Value;
using ov_mcp::hub::MultiAgentHub;

// `submit_generation_job`: the whole arguments object is the request. The booked command's
// outcome, or the refusal.
ov_mcp::hub::HubResult<Value> submit_generation_job(MultiAgentHub& hub, std::string_view agent_id, const Value& args);

}  // namespace ov_mcp::server::job_tools

#pragma once
// The 3D scene tools: each reads its arguments, calls one hub scene operation and answers
// its value, or the hub's error (whose message the caller marks as an error result).
#include <expected>
#include <stop_token>
#include <string>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::server::scene_tools {

using ov_core::json::Value;
using ov_mcp::hub::MultiAgentHub;
using ToolAnswer = ov_mcp::hub::HubResult<Value>;

ToolAnswer check_facts(MultiAgentHub& hub, const Value& args);
ToolAnswer spatial_command(MultiAgentHub& hub, const Value& args);
ToolAnswer render_view(MultiAgentHub& hub, const Value& args, std::stop_token stop);
// Served, though the catalogue does not announce it.
ToolAnswer export_previs(MultiAgentHub& hub, const Value& args, std::stop_token stop);

}  // namespace ov_mcp::server::scene_tools

#pragma once
// The interchange tools: a timeline written as OpenTimelineIO, EDL or FCP 7 XML, and such a
// file read back as a new timeline of the project.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"

namespace ov_mcp::server::interchange_tools {

using ov_core::json::Value;
using ov_mcp::hub::MultiAgentHub;
using Answer = ov_mcp::hub::HubResult<Value>;

// `export_timeline`: format (required), timeline_id (optional), path (optional, inside the
// project folder; default exports/<timeline name>.<extension>).
Answer export_timeline(MultiAgentHub& hub, const Value& args, std::stop_token stop);
// `import_timeline`: path (a file anywhere on disk), as the calling agent.
Answer import_timeline(MultiAgentHub& hub, std::string_view agent_id, const Value& args, std::stop_token stop);

}  // namespace ov_mcp::server::interchange_tools

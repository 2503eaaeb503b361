#pragma once
// The answer of a long render whose caller's stop token fired: the program is closing.
#include <expected>
#include <string>

#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

inline std::unexpected<HubError> program_closed() { return std::unexpected(HubError::stopped()); }

}  // namespace ov_mcp::hub

#pragma once
// The answer of a long render whose caller's stop token fired: the program is closing.
#include <expected>
#include <string>

#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

inline std::unexpected<std::string> program_closed() { return std::unexpected(std::string(kProgramClosedText)); }

}  // namespace ov_mcp::hub

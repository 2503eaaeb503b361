/*
 * Passes debug text to spdlog as an argument, so braces in it stay literal.
 */
#include "log.hpp"

#include <spdlog/spdlog.h>

namespace ov_mcp::hub {

bool debug_logging() { return spdlog::should_log(spdlog::level::debug); }

void log_debug_text(std::string_view text) { spdlog::debug("{}", text); }

}  // namespace ov_mcp::hub

#pragma once
// What the hub does, at debug level (SPDLOG_LEVEL=debug): a project opened, agents coming and
// going, job state changes, exports starting and ending. spdlog is included by log.cpp only.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ov/delivery/export_log.hpp"

namespace ov_mcp::hub {

bool debug_logging();
void log_debug_text(std::string_view text);

// Formats only when debug messages pass the filter.
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_logging()) log_debug_text(fmt::format(format, std::forward<Args>(args)...));
}

// The hub's exports (the previs) note themselves as delivery's do.
using ov_delivery::ExportLog;

}  // namespace ov_mcp::hub

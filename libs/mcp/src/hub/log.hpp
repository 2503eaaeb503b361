#pragma once
// What the hub does, at debug level (SPDLOG_LEVEL=debug): a project opened, agents coming and
// going, job state changes, exports starting and ending. spdlog is included by log.cpp only.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ov_mcp::hub {

bool debug_logging();
void log_debug_text(std::string_view text);

// Formats only when debug messages pass the filter.
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_logging()) log_debug_text(fmt::format(format, std::forward<Args>(args)...));
}

// Notes an export's start, and its end with the time taken when it goes out of scope
// (whichever way the export returns).
class ExportLog {
 public:
  explicit ExportLog(std::string what);
  ~ExportLog();
  ExportLog(const ExportLog&) = delete;
  ExportLog& operator=(const ExportLog&) = delete;

 private:
  std::string what_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ov_mcp::hub

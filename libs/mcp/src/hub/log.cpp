#include "log.hpp"

#include <spdlog/spdlog.h>

namespace ov_mcp::hub {

bool debug_logging() { return spdlog::should_log(spdlog::level::debug); }

void log_debug_text(std::string_view text) { spdlog::debug("{}", text); }

ExportLog::ExportLog(std::string what) : what_(std::move(what)), start_(std::chrono::steady_clock::now()) {
  log_debug("export of {} started", what_);
}

ExportLog::~ExportLog() {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  log_debug("export of {} ended after {:.2f} s", what_, took.count());
}

}  // namespace ov_mcp::hub

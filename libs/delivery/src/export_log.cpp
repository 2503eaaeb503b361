/*
 * Logs an export's start when the object is constructed and its end when destroyed, timed on the
 * steady clock so clock changes cannot skew it.
 */
#include "ov/delivery/export_log.hpp"

#include <utility>

#include <spdlog/spdlog.h>

namespace ov_delivery {

ExportLog::ExportLog(std::string what) : what_(std::move(what)), start_(std::chrono::steady_clock::now()) {
  spdlog::debug("export of {} started", what_);
}

ExportLog::~ExportLog() {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  spdlog::debug("export of {} ended after {:.2f} s", what_, took.count());
}

}  // namespace ov_delivery

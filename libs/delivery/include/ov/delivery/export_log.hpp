#pragma once
// Exports starting and ending, at debug level (SPDLOG_LEVEL=debug): the masters, frame sheets and
// farm submissions made here, and the hub's previs videos. spdlog is included by its source only.
#include <chrono>
#include <string>

namespace ov_delivery {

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

}  // namespace ov_delivery

#pragma once
// A process's resident memory, read from /proc.
#include <cstdlib>
#include <fstream>
#include <string>

namespace ov_bench {

struct ResidentSet {
  long now = 0;   // bytes resident now
  long peak = 0;  // the most resident since start or since the last reset_peak_resident_set()
};

// This process's, or that of the process `pid` names.
inline ResidentSet resident_set(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  ResidentSet r;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::atol(line.c_str() + 6) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::atol(line.c_str() + 6) * 1024;
  }
  return r;
}

// Makes the next reading's peak the peak since now.
inline void reset_peak_resident_set() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ov_bench

#pragma once
// Stand-in programs for the children the desktop program starts (curl, yad, secret-tool): each
// run notes its pid in a file, so a test can tell when it started and that it was killed and
// reaped.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ov_app::testing {

// `dir`/`name`: notes its pid in `pids` (one line per run), then runs `body` (shell); by default
// it hangs like a service or a dialog that never answers.
inline std::filesystem::path pid_noting_program(const std::filesystem::path& dir, const std::string& name,
                                                const std::filesystem::path& pids,
                                                const std::string& body = "exec sleep 30") {
  const std::filesystem::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

inline std::vector<int> read_pids(const std::filesystem::path& pids) {
  std::vector<int> out;
  std::ifstream in(pids);
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// Waits (up to 10 s) until `n` runs of a stand-in have started.
inline bool wait_for_runs(const std::filesystem::path& pids, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (read_pids(pids).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline bool running(int pid) { return ::kill(pid, 0) == 0; }
// Gone for good: killed and reaped (a zombie would still answer kill 0).
inline bool reaped(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace ov_app::testing

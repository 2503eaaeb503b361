#pragma once
// A stand-in for the program that clones imported files: it holds until the test lets it go
// (or its hold limit passes), so that a test can look at the program while an import copies.
// Let go, it makes the copy as a clone would, in an instant: the source's size (sparse) and
// modification time.
//
//     ov_testing::HeldClone clone(dir / "clone");
//     options.clone_program = clone.program();
//     ...start the import on another thread...
//     auto pid = clone.wait_started();
//     ...look...
//     clone.release();
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace ov_testing {

class HeldClone {
 public:
  explicit HeldClone(const std::filesystem::path& dir, std::chrono::seconds hold_limit = std::chrono::seconds(120))
      : dir_(dir) {
    std::filesystem::create_directories(dir_);
    program_ = dir_ / "clone.sh";
    const std::string d = dir_.native();
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "echo $$ > '" << d << "/started.tmp' && mv '" << d << "/started.tmp' '" << d
                            << "/started'\n"
                            << "i=0\n"
                            << "while [ ! -e '" << d << "/release' ] && [ $i -lt " << hold_limit.count() * 20
                            << " ]; do sleep 0.05; i=$((i+1)); done\n"
                            << "truncate -s \"$(stat -c %s \"$4\")\" \"$5\" && touch -r \"$4\" \"$5\" && : > '" << d
                            << "/done'\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  ~HeldClone() { release(); }
  HeldClone(const HeldClone&) = delete;
  HeldClone& operator=(const HeldClone&) = delete;

  std::string program() const { return program_.native(); }

  // The clone's process id once it has started; none when it did not start within `limit`.
  std::optional<pid_t> wait_started(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(dir_ / "started");
      long pid = 0;
      if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  void release() const { std::ofstream(dir_ / "release").flush(); }
  // The clone has made its copy and ended.
  bool done() const { return std::filesystem::exists(dir_ / "done"); }

  // Whether the process has ended and been reaped (a zombie still answers kill 0).
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

}  // namespace ov_testing

// A program that starts children and then waits to be killed, for the process tests: they
// SIGKILL it and look at what its children do next.
//
//   ov_spawn_probe children          a child from the main thread and one from a worker thread
//                                    that has ended; prints each pid
//   ov_spawn_probe writer <path>     a child that keeps appending to a locked temporary made for
//                                    <path>, holding the temporary's lock; prints its pid and
//                                    the temporary's path
//
// Each printed value is on a line of its own; "ready" follows the last.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/process.hpp"

namespace sys = ov_core::sys;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ov_spawn_probe: %s\n", what.c_str());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::vector<sys::Child> children;
  std::optional<sys::OwnedTemp> temp;
  auto keep = [&](std::expected<sys::Child, std::string> child) {
    if (!child) fail(child.error());
    std::printf("%d\n", child->pid());
    children.push_back(std::move(*child));
  };
  const sys::ProcessSpec sleeper{.program = "sleep", .args = {"120"}, .capture_stdout = false, .capture_stderr = false};
  if (mode == "children") {
    keep(sys::Child::spawn(sleeper));
    std::expected<sys::Child, std::string> from_worker = std::unexpected(std::string("not started"));
    std::thread([&] { from_worker = sys::Child::spawn(sleeper); }).join();
    keep(std::move(from_worker));
  } else if (mode == "writer" && argc > 2) {
    auto made = sys::OwnedTemp::create_file(argv[2]);
    if (!made) fail(made.error().message());
    temp = std::move(*made);
    keep(sys::Child::spawn({.program = "sh",
                            .args = {"-c", "while :; do printf x >> \"$0\"; done", temp->path().native()},
                            .capture_stdout = false,
                            .capture_stderr = false,
                            .inherit_fds = {temp->fd()}}));
    std::printf("%s\n", temp->path().c_str());
  } else {
    fail("usage: ov_spawn_probe children | writer <path>");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

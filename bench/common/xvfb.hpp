#pragma once
// A private X server for a benchmark that drives the real desktop program, when none is given.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "ov/core/sys/process.hpp"

namespace ov_bench {

// Starts Xvfb on a free display (it names the display on its descriptor 1) and points DISPLAY
// at it. None when Xvfb can't be started.
inline std::optional<ov_core::sys::Child> start_xvfb() {
  ov_core::sys::ProcessSpec spec;
  spec.program = "Xvfb";
  spec.args = {"-displayfd", "1", "-screen", "0", "1360x860x24", "-nolisten", "tcp"};
  spec.capture_stderr = false;
  auto child = ov_core::sys::Child::spawn(spec);
  if (!child) return std::nullopt;
  std::string number;
  char c = 0;
  while (true) {
    auto got = child->read_stdout(std::as_writable_bytes(std::span(&c, 1)));
    if (!got || *got == 0 || c == '\n') break;
    number.push_back(c);
  }
  if (number.empty()) return std::nullopt;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);  // before any thread of ours starts
  return std::move(*child);
}

// A display to draw on: DISPLAY's when it is set, else a private Xvfb's, started into `xvfb`.
// False, with the reason on stderr, when there is none.
inline bool ensure_display(std::optional<ov_core::sys::Child>& xvfb) {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') return true;
  xvfb = start_xvfb();
  if (xvfb) return true;
  std::fprintf(stderr, "no display and Xvfb could not be started\n");
  return false;
}

// Ends an Xvfb that start_xvfb started, once the windows on it are closed.
inline void stop_xvfb(std::optional<ov_core::sys::Child>& xvfb) {
  if (!xvfb) return;
  xvfb->kill(SIGTERM);
  (void)xvfb->wait();
  xvfb.reset();
}

}  // namespace ov_bench

// orvane_app: the desktop program.
#include <cstdio>

#include "ov/app/run.hpp"
#include "ov/core/sys/process.hpp"

int main() {
  ov_core::sys::ignore_sigpipe();
  auto result = ov_app::run_desktop_app();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

/*
 * Ends the process with SIGKILL at a chosen pass through a named point, so no destructor, exit
 * handler or buffer flush runs. The setting is read once, on the first call; later changes to the
 * environment have no effect.
 */
#include "ov/core/sys/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace ov_core::sys {

namespace {

struct Target {
  std::string name;
  uint64_t pass = 0;
};

// "NAME:N" with N at least 1; anything else arms nothing.
std::optional<Target> read_target() {
  const char* raw = std::getenv(std::string(kKillAtVariable).c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  // The last colon splits, so a name may hold colons itself: "a:b:3" gives "a:b" and pass 3.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Target t{std::string(text.substr(0, colon)), 0};
  const std::string_view count = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), t.pass);
  if (ec != std::errc() || end != count.data() + count.size() || t.pass == 0) return std::nullopt;
  return t;
}

}  // namespace

void kill_point(std::string_view name) {
  static const std::optional<Target> target = read_target();
  if (!target || target->name != name) return;
  // Shared by all threads; the atomic add lets just one call see N.
  static std::atomic<uint64_t> passes{0};
  if (passes.fetch_add(1) + 1 == target->pass) ::kill(::getpid(), SIGKILL);
}

}  // namespace ov_core::sys

#pragma once
// Where "now" comes from. Components that stamp times (the engine, the store, the hub) take
// a Clock, the system's UTC clock unless a test gives another source, so that tests of
// times need not depend on the wall clock.
#include <functional>
#include <utility>

#include "ov/core/time.hpp"

namespace ov_core::sys {

class Clock {
 public:
  // The system clock.
  Clock() = default;
  // Every `now()` asks `source`, which must be safe to call from any thread the owner uses.
  explicit Clock(std::function<Instant()> source) : source_(std::move(source)) {}

  Instant now() const { return source_ ? source_() : now_utc(); }

 private:
  std::function<Instant()> source_;
};

}  // namespace ov_core::sys

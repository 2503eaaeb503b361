#pragma once
// What export and unpack tell the caller watching them: bytes of file data done against the
// whole, and whether the caller asked them to stop.
#include <cstdint>

#include "ov/package/package.hpp"

namespace ov_app::package::detail {

class Progress {
 public:
  explicit Progress(const PackageWatch& watch) : watch_(watch) {}

  void set_total(uint64_t total) { total_ = total; }
  void add(uint64_t bytes) {
    done_ += bytes;
    if (watch_.progress) watch_.progress(done_, total_);
  }
  bool stop_requested() const { return watch_.stop.stop_requested(); }

 private:
  const PackageWatch& watch_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
};

// What a stopped operation returns.
inline IoError cancelled_error() { return IoError{"cancelled", std::nullopt, true}; }

}  // namespace ov_app::package::detail

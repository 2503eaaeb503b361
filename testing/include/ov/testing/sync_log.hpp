#pragma once
// Watches the program's file and folder syncs for as long as it lives: for each, the path,
// whether the syncing thread held the watched lock at that moment, and what `look` said then
// (asked only when the lock was not held, so that it may take the lock itself: the number of
// bin items, say, to tell whether the record naming the file had been stored yet).
//
//     ov_testing::SyncLog log(hub->engine(), [&] { return media_count(); });
//     ...import...
//     for (const auto& e : log.entries()) EXPECT_FALSE(e.under_lock) << e.path;
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "ov/core/sys/files.hpp"

namespace ov_testing {

template <class Lock>
class SyncLog {
 public:
  struct Entry {
    std::filesystem::path path;
    bool under_lock = false;
    // What `look` said, or nothing when the lock was held (or there is no `look`).
    std::optional<size_t> seen;
  };

  explicit SyncLog(const Lock& lock, std::function<size_t()> look = {}) : lock_(lock), look_(std::move(look)) {
    ov_core::sys::set_sync_observer([this](const std::filesystem::path& path) {
      Entry e{path, lock_.held_by_this_thread(), std::nullopt};
      if (!e.under_lock && look_) e.seen = look_();
      std::lock_guard guard(mutex_);
      entries_.push_back(std::move(e));
    });
  }
  ~SyncLog() { ov_core::sys::set_sync_observer({}); }
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }

  // The entries whose path is `path` or lies under it.
  std::vector<Entry> under(const std::filesystem::path& path) const {
    std::vector<Entry> out;
    const std::filesystem::path norm = path.lexically_normal();
    for (auto& e : entries()) {
      const auto rel = e.path.lexically_normal().lexically_relative(norm);
      if (!rel.empty() && *rel.begin() != "..") out.push_back(e);
    }
    return out;
  }

 private:
  const Lock& lock_;
  std::function<size_t()> look_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace ov_testing

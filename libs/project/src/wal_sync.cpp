#include "ov/project/wal_sync.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace ov_core::storage {

namespace {

int after_commit(void* syncer, sqlite3* db, const char* schema, int pages) {
  static_cast<WalSyncer*>(syncer)->note_commit();
  // What SQLite's own hook, which this one replaces, does.
  if (pages >= WalSyncer::kCheckpointPages) (void)sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

}  // namespace

WalSyncer::WalSyncer(std::filesystem::path wal_file, std::function<void(int fd)> sync)
    : wal_file_(std::move(wal_file)), sync_(std::move(sync)) {
  // The working folder may change while the project is open.
  std::error_code ec;
  if (auto whole = std::filesystem::absolute(wal_file_, ec); !ec) wal_file_ = std::move(whole);
  if (!sync_) sync_ = [](int fd) { (void)::fdatasync(fd); };
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

WalSyncer::~WalSyncer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WalSyncer::attach(sqlite3* db) { sqlite3_wal_hook(db, after_commit, this); }

void WalSyncer::detach(sqlite3* db) {
  // Back to SQLite's own hook and threshold.
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

void WalSyncer::note_commit() {
  {
    std::lock_guard lock(mutex_);
    ++noted_;
  }
  wake_.notify_one();
}

void WalSyncer::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = noted_;
  done_.wait(lock, [&] { return synced_ >= target; });
}

std::uint64_t WalSyncer::commits() const {
  std::lock_guard lock(mutex_);
  return noted_;
}

std::uint64_t WalSyncer::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void WalSyncer::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Asked to stop, it still flushes what was noted before it ends.
    wake_.wait(lock, stop, [&] { return noted_ > synced_; });
    if (noted_ == synced_) return;
    const std::uint64_t target = noted_;
    lock.unlock();
    // Opened for each flush: the log is removed when the last connection closes and made anew
    // by the next, and a flush of the one that went would reach nothing. No log: nothing of
    // it is left to flush (closing folded it into the database, flushed).
    const int fd = ::open(wal_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      sync_(fd);
      ::close(fd);
    }
    lock.lock();
    synced_ = target;
    ++flushes_;
    done_.notify_all();
  }
}

}  // namespace ov_core::storage

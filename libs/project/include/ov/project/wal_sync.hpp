#pragma once
// Makes a connection's commits durable on a thread of its own.
//
// The project's connection commits with `synchronous = NORMAL`: a commit writes its pages to
// the write-ahead log and returns without waiting for the disk, so the thread that made an edit
// (the window's, answering a key) is not held up by a flush that takes from one to several
// milliseconds. Each commit wakes the syncer, which flushes the log to the disk at once: a
// commit is lost by no crash of the program (its pages are with the system), and by a crash of
// the system or a power cut only within the moment before its flush. Commits that arrive while
// a flush runs share the next one.
//
// Attached as the connection's write-ahead-log hook, which SQLite calls after every commit;
// that hook replaces SQLite's own automatic checkpoint, so the syncer starts the same passive
// checkpoint once the log holds kCheckpointPages pages, as SQLite would.
//
//     auto syncer = std::make_unique<WalSyncer>(root / "project.db-wal");
//     syncer->attach(conn.handle());   // before the connection's first commit
//     ...
//     syncer->flush();                 // every commit so far is on the disk
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

struct sqlite3;

namespace ov_core::storage {

class WalSyncer {
 public:
  // SQLite's own threshold for its automatic checkpoint.
  static constexpr int kCheckpointPages = 1000;

  // `sync` flushes an open file to the disk (fdatasync; tests put a stand-in in).
  explicit WalSyncer(std::filesystem::path wal_file, std::function<void(int fd)> sync = {});
  // Flushes what is still due, then ends the thread.
  ~WalSyncer();
  WalSyncer(const WalSyncer&) = delete;
  WalSyncer& operator=(const WalSyncer&) = delete;

  // Installs the hook on `db`; the syncer must outlive the connection or be detached first.
  void attach(sqlite3* db);
  static void detach(sqlite3* db);

  // A commit happened: a flush follows. Cheap; called by the hook on the committing thread.
  void note_commit();
  // Waits until every commit noted so far is flushed.
  void flush();
  // Commits noted and flushes finished (tests).
  std::uint64_t commits() const;
  std::uint64_t flushes() const;

 private:
  void run(const std::stop_token& stop);

  std::filesystem::path wal_file_;
  std::function<void(int)> sync_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::uint64_t noted_ = 0;   // commits noted
  std::uint64_t synced_ = 0;  // commits known to be on the disk
  std::uint64_t flushes_ = 0;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace ov_core::storage

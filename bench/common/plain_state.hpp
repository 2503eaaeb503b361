#pragma once
// The peer of the project-state benchmarks: the rows a project snapshot holds, read with plain
// sqlite3 from the same database file (statements prepared once, every column of every row
// fetched as its stored type), and nothing else: no records, no JSON.
#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <vector>

namespace ov_bench {

class PlainStateReader {
 public:
  PlainStateReader() = default;
  PlainStateReader(const PlainStateReader&) = delete;
  PlainStateReader& operator=(const PlainStateReader&) = delete;
  ~PlainStateReader() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
  }

  // Opens project.db read-only with the project's own pragmas.
  bool open(const std::filesystem::path& db_file) {
    if (sqlite3_open_v2(db_file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"})
      if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    for (const char* sql : kQueries) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return false;
      statements_.push_back(s);
    }
    return true;
  }

  // Reads every row in one read transaction; returns the bytes of text seen, or -1.
  long long read_all() {
    long long bytes = 0;
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    for (sqlite3_stmt* s : statements_) {
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const int n = sqlite3_column_count(s);
        for (int i = 0; i < n; ++i) {
          switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER: bytes += sqlite3_column_int64(s, i) & 1; break;
            case SQLITE_FLOAT: bytes += sqlite3_column_double(s, i) > 0; break;
            case SQLITE_TEXT:
              bytes += sqlite3_column_text(s, i)[0] != 0;
              bytes += sqlite3_column_bytes(s, i);
              break;
            default: break;
          }
        }
      }
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) bytes = -1;
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return bytes;
  }

 private:
  static constexpr const char* kQueries[] = {
      "SELECT * FROM project_meta LIMIT 1",
      "SELECT * FROM timelines ORDER BY created_at",
      "SELECT * FROM tracks ORDER BY timeline_id, order_index",
      "SELECT t.timeline_id, c.* FROM clips c JOIN tracks t ON t.id = c.track_id ORDER BY c.start_frame",
      "SELECT * FROM markers ORDER BY frame",
      "SELECT * FROM containers ORDER BY created_at",
      "SELECT * FROM graph_nodes ORDER BY created_at",
      "SELECT * FROM graph_edges",
      "SELECT * FROM media_items ORDER BY created_at DESC",
      "SELECT * FROM async_jobs ORDER BY created_at DESC",
      "SELECT * FROM pending_feedback ORDER BY created_at DESC LIMIT 50",
  };
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace ov_bench

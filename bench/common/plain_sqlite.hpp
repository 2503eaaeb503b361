#pragma once
// The peer of the write benchmarks: plain sqlite3 on a database of the project's schema, opened
// with the project's pragmas, statements prepared once and bound per call.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace ov_bench {

class PlainSqlite {
 public:
  using Arg = std::variant<std::nullptr_t, int64_t, double, std::string>;

  PlainSqlite() = default;
  PlainSqlite(const PlainSqlite&) = delete;
  PlainSqlite& operator=(const PlainSqlite&) = delete;
  ~PlainSqlite() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
  }

  // journal_mode WAL, foreign_keys ON, busy_timeout 5000: what the project store sets.
  bool open(const std::filesystem::path& db_file) {
    if (sqlite3_open_v2(db_file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"})
      if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    begin_ = prepare("BEGIN");
    commit_ = prepare("COMMIT");
    return begin_ >= 0 && commit_ >= 0;
  }

  // The statement's number for run(), or -1.
  int prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return -1;
    statements_.push_back(s);
    return static_cast<int>(statements_.size()) - 1;
  }

  bool run(int statement, const std::vector<Arg>& args) {
    sqlite3_stmt* s = statements_[static_cast<size_t>(statement)];
    for (size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (const auto* t = std::get_if<std::string>(&args[i]))
        sqlite3_bind_text(s, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      else if (const auto* n = std::get_if<int64_t>(&args[i]))
        sqlite3_bind_int64(s, at, *n);
      else if (const auto* d = std::get_if<double>(&args[i]))
        sqlite3_bind_double(s, at, *d);
      else
        sqlite3_bind_null(s, at);
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }

  bool begin() { return run(begin_, {}); }
  bool commit() { return run(commit_, {}); }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  int begin_ = -1;
  int commit_ = -1;
};

// The history row every undoable command writes beside its change.
inline const char* const kPlainHistoryInsert =
    "INSERT INTO history_entries (id, undo_batch_id, actor_json, command_name, summary, forward_json, inverse_json, "
    "reverted, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace ov_bench

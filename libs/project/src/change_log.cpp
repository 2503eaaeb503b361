/*
 * Keeps a bounded record of the rows this connection has written, so that a reader holding an
 * earlier sequence number can fetch just what changed after it. SQLite's update hook feeds in the
 * row writes; clip shifts come through a call of their own and draw on the same counter, so both
 * lists answer to one mark. The floor tells where the record stops being complete: since() answers
 * a mark below it with "everything" instead of a list.
 */
#include "ov/project/change_log.hpp"

#include <algorithm>

#include <sqlite3.h>

namespace ov_core::storage {

namespace {

// A name's place is its CopiedTable value, since copied_table casts the index, so the order must
// follow the enum.
constexpr std::array<std::string_view, kCopiedTables> kNames{
    "project_meta", "timelines",   "tracks",     "clips",      "markers",         "containers",
    "graph_nodes",  "graph_edges", "media_items", "async_jobs", "pending_feedback", "transitions",
    "",  // TimelineRows: the updates of "timelines"
};

void on_row_write(void* log, int op, const char* db, const char* table, sqlite3_int64 rowid) {
  // Attached databases are none of the project's records.
  if (std::string_view(db) != "main" || static_cast<ChangeLog*>(log)->quiet()) return;
  auto t = copied_table(table);
  if (!t) return;
  // Updates are kept apart from inserts and deletes, which stay under Timelines.
  if (*t == CopiedTable::Timelines && op == SQLITE_UPDATE) t = CopiedTable::TimelineRows;
  static_cast<ChangeLog*>(log)->record(*t, rowid);
}

int on_commit(void* log) {
  static_cast<ChangeLog*>(log)->committed();
  return 0;
}

void on_rollback(void* log) { static_cast<ChangeLog*>(log)->transaction_rolled_back(); }

}  // namespace

std::optional<CopiedTable> copied_table(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (!kNames[i].empty() && kNames[i] == name) return static_cast<CopiedTable>(i);
  return std::nullopt;
}

void ChangeLog::attach(sqlite3* db) {
  sqlite3_update_hook(db, on_row_write, this);
  sqlite3_commit_hook(db, on_commit, this);
  sqlite3_rollback_hook(db, on_rollback, this);
}

void ChangeLog::detach(sqlite3* db) {
  sqlite3_update_hook(db, nullptr, nullptr);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
}

void ChangeLog::record(CopiedTable table, int64_t rowid) {
  if (entries_.size() >= capacity_) {
    floor_ = entries_.front().seq;
    entries_.pop_front();
  }
  entries_.push_back(Entry{++sequence_, rowid, table});
}

void ChangeLog::record_clip_shift(std::string track_id, int64_t from_frame, int64_t frames) {
  if (shifts_.size() >= capacity_) {
    floor_ = std::max(floor_, shifts_.front().seq);
    shifts_.pop_front();
  }
  shifts_.push_back(Shift{++sequence_, ClipShift{std::move(track_id), from_frame, frames}});
}

void ChangeLog::rolled_back(uint64_t mark) {
  // Shifts stand in sequence order, so the last one tells whether any came after the mark. Row
  // entries of undone writes may stay: they only name rows to read again.
  if (!shifts_.empty() && shifts_.back().seq > mark) forget();
}

void ChangeLog::forget() {
  entries_.clear();
  shifts_.clear();
  // Takes a new number so that even a mark read just before is too old: with the counter at 11 the
  // floor becomes 12, and mark 11 gets everything while 12 gets an empty list.
  floor_ = ++sequence_;
}

void ChangeLog::note_data_version(int64_t version) {
  // The first value read has nothing to compare with: what came before it is unknown too.
  if (data_version_ != version) forget();
  data_version_ = version;
}

ChangeLog::Since ChangeLog::since(uint64_t mark) const {
  Since out;
  if (mark < floor_ || mark > sequence_) {
    out.everything = true;
    return out;
  }
  // Entries are in sequence order: the ones after the mark are a tail.
  auto first = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.seq <= mark; });
  for (auto it = first; it != entries_.end(); ++it) out.rowids[static_cast<size_t>(it->table)].push_back(it->rowid);
  auto shift = std::partition_point(shifts_.begin(), shifts_.end(), [&](const Shift& s) { return s.seq <= mark; });
  for (; shift != shifts_.end(); ++shift) out.clip_shifts.push_back(shift->shift);
  for (auto& ids : out.rowids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return out;
}

}  // namespace ov_core::storage

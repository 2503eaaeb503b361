// History rows and undo batches.
#include "ov/project/columns.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

using namespace ov_core::model;

// The result is the rowid of this insert, so it must be read before anything else inserts on the
// same connection.
CoreResult<int64_t> ProjectStore::append_history(const HistoryEntry& e) {
  auto r = conn_.execute(insert_sql<HistoryEntry>(), column_values(e));
  if (!r) return std::unexpected(r.error());
  return conn_.last_insert_rowid();
}

CoreResult<std::optional<HistoryEntry>> ProjectStore::get_history_entry(const ids::HistoryEntryId& id) {
  std::vector<SqlValue> p{sql_text(id.str())};
  return conn_.query_optional<HistoryEntry>(select_sql<HistoryEntry, "WHERE id = ?1">(), p, read_row<HistoryEntry>);
}

CoreResult<std::vector<HistoryEntry>> ProjectStore::list_history() {
  return conn_.query_all<HistoryEntry>(select_sql<HistoryEntry, "ORDER BY seq DESC">(), {}, read_row<HistoryEntry>);
}

// The limit keeps the newest rows, not those nearest to `after`: with rows 11 to 20, after = 10
// and limit = 3 give 20, 19, 18.
CoreResult<std::vector<HistoryEntry>> ProjectStore::list_history_after(int64_t after, int64_t limit) {
  std::vector<SqlValue> p{sql_int(after), sql_int(limit)};
  return conn_.query_all<HistoryEntry>(select_sql<HistoryEntry, "WHERE seq > ?1 ORDER BY seq DESC LIMIT ?2">(), p,
                                       read_row<HistoryEntry>);
}

// Here the limit keeps the rows nearest to `before`: with before = 10 and limit = 3, unbroken
// numbering gives 9, 8, 7. Passing the lowest seq received as the next `before` continues without
// overlap, as the bound is exclusive.
CoreResult<std::vector<HistoryEntry>> ProjectStore::list_history_before(int64_t before, int64_t limit) {
  std::vector<SqlValue> p{sql_int(before), sql_int(limit)};
  return conn_.query_all<HistoryEntry>(select_sql<HistoryEntry, "WHERE seq < ?1 ORDER BY seq DESC LIMIT ?2">(), p,
                                       read_row<HistoryEntry>);
}

// Both ends are included, so from = to asks about a single row, and from > to gives an empty list.
CoreResult<std::vector<ProjectStore::HistoryFlag>> ProjectStore::history_flags(int64_t from, int64_t to) {
  std::vector<SqlValue> p{sql_int(from), sql_int(to)};
  return conn_.query_all<HistoryFlag>(
      "SELECT seq, reverted FROM history_entries WHERE seq >= ?1 AND seq <= ?2 ORDER BY seq DESC", p,
      [](const Row& r) -> CoreResult<HistoryFlag> {
        auto seq = r.i64(0);
        if (!seq) return std::unexpected(seq.error());
        auto reverted = r.flag(1);
        if (!reverted) return std::unexpected(reverted.error());
        return HistoryFlag{*seq, *reverted};
      });
}

namespace {

CoreResult<std::optional<std::string>> newest_batch(Connection& conn, Sql sql) {
  return conn.query_optional<std::string>(sql, {}, [](const Row& r) { return r.text(0); });
}

}  // namespace

// Works in two steps: the newest row not reverted names the batch, then that batch's active rows
// are read. They come newest first, so that each change is undone before the earlier one it may
// build on: a batch with rows 6 and 7 gives 7, 6. Rows of the batch already reverted are left out.
CoreResult<std::optional<std::vector<HistoryEntry>>> ProjectStore::latest_active_undo_batch() {
  auto batch =
      newest_batch(conn_, "SELECT undo_batch_id FROM history_entries WHERE reverted = 0 ORDER BY seq DESC LIMIT 1");
  if (!batch) return std::unexpected(batch.error());
  // Having nothing to undo is a normal result, an empty optional, and not an error.
  if (!*batch) return std::optional<std::vector<HistoryEntry>>{};
  std::vector<SqlValue> p{sql_text(std::move(**batch))};
  auto rows = conn_.query_all<HistoryEntry>(
      select_sql<HistoryEntry, "WHERE undo_batch_id = ?1 AND reverted = 0 ORDER BY seq DESC">(), p,
      read_row<HistoryEntry>);
  if (!rows) return std::unexpected(rows.error());
  return std::optional<std::vector<HistoryEntry>>(std::move(*rows));
}

CoreResult<std::optional<std::vector<HistoryEntry>>> ProjectStore::latest_reverted_undo_batch() {
  // The batch undone last: redo must replay batches in the reverse order of their undoing,
  // or a later change would be replayed before the earlier one it builds on. Rows reverted
  // without an undo order count as undone before any other, newest first among themselves.
  auto batch = newest_batch(conn_,
                            "SELECT undo_batch_id FROM history_entries WHERE reverted = 1 "
                            "ORDER BY COALESCE(undone_order, 0) DESC, seq DESC LIMIT 1");
  if (!batch) return std::unexpected(batch.error());
  if (!*batch) return std::optional<std::vector<HistoryEntry>>{};
  std::vector<SqlValue> p{sql_text(std::move(**batch))};
  // Ascending, the opposite of the undo read, so that changes are replayed in the order they were
  // first made. If batch A (rows 1, 2) has undone_order 2 and batch B (row 3) has 1, A is chosen
  // and comes back as 1, 2.
  auto rows = conn_.query_all<HistoryEntry>(
      select_sql<HistoryEntry, "WHERE undo_batch_id = ?1 AND reverted = 1 ORDER BY seq ASC">(), p,
      read_row<HistoryEntry>);
  if (!rows) return std::unexpected(rows.error());
  return std::optional<std::vector<HistoryEntry>>(std::move(*rows));
}

}  // namespace ov_core::storage

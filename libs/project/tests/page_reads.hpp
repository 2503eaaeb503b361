#pragma once
// Pages a connection fetched from the database (its page cache's misses) while `work` ran: on
// a cold cache, what a statement had to read, whatever plan SQLite chose for it.
#include <sqlite3.h>

#include <utility>

#include "ov/project/sqlite.hpp"

namespace ov_test {

template <class F>
int pages_read_by(const ov_core::storage::Connection& conn, F&& work) {
  int now = 0, high = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1);
  std::forward<F>(work)();
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 0);
  return now;
}

}  // namespace ov_test

// The SQLite layer: opening, bound parameters, strict column readers, transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include "ov/project/sqlite.hpp"
#include "temp_dir.hpp"

using namespace ov_core::storage;
using ov_core::CoreError;

namespace {

// Opens t.db in the test's folder: a file on disk, not a ":memory:" database.
Connection open_memory_like(const ov_test::TempDir& dir) {
  auto c = Connection::open(dir / "t.db");
  EXPECT_TRUE(c.has_value()) << c.error().display();
  return std::move(*c);
}

// Reads column 0 of "SELECT ?1" with the given value bound, through `read`.
template <class F>
auto read_bound(Connection& c, const SqlValue& v, F read) {
  // A bare parameter has no column affinity, so the value comes back with the storage type it was
  // bound with. The alias `v` is the column name that the error messages below quote.
  auto st = c.prepare("SELECT ?1 AS v");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind(1, v).has_value());
  auto more = st->step();
  EXPECT_TRUE(more.has_value() && *more);
  // `read` runs while the statement is still alive, so it has to return a finished value and not
  // the row itself.
  return read(st->row());
}

}  // namespace

TEST(SqliteLayer, StrictReadersAcceptOnlyTheirStorageTypes) {
  ov_test::TempDir dir;
  Connection c = open_memory_like(dir);
  struct Case {
    const char* what;
    SqlValue value;
    // One expected outcome for each reader. NULL passes opt_text as a success holding nothing. An
    // integer may be read as a double, but a real is not cut down to an integer, and text made of
    // digits is not parsed.
    bool text_ok, opt_text_ok, i64_ok, f64_ok, flag_ok;
  };
  const Case cases[] = {
      {"text", sql_text("abc"), true, true, false, false, false},
      {"null", sql_null(), false, true, false, false, false},
      {"integer", sql_int(5), false, false, true, true, true},
      {"real", sql_real(1.5), false, false, false, true, false},
      {"numeric text", sql_text("12"), true, true, false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each reader gets a statement of its own, because SQLite's column functions may convert a
    // value in place and so change what the next reader would see.
    EXPECT_EQ(read_bound(c, k.value, [](Row r) { return r.text(0).has_value(); }), k.text_ok);
    EXPECT_EQ(read_bound(c, k.value, [](Row r) { return r.opt_text(0).has_value(); }), k.opt_text_ok);
    EXPECT_EQ(read_bound(c, k.value, [](Row r) { return r.i64(0).has_value(); }), k.i64_ok);
    EXPECT_EQ(read_bound(c, k.value, [](Row r) { return r.f64(0).has_value(); }), k.f64_ok);
    EXPECT_EQ(read_bound(c, k.value, [](Row r) { return r.flag(0).has_value(); }), k.flag_ok);
  }
  auto err = read_bound(c, sql_null(), [](Row r) { return r.text(0); });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), CoreError::Kind::Sqlite);
  // display() puts the kind in front of the message; text(), used further down, gives the message
  // alone.
  EXPECT_EQ(err.error().display(), "SQLite error: column 0 (`v`): expected TEXT, found NULL");
}

TEST(SqliteLayer, ThirtyTwoBitReadersCheckTheirRange) {
  ov_test::TempDir dir;
  Connection c = open_memory_like(dir);
  struct Case {
    int64_t v;
    bool i32_ok, u32_ok;
  };
  // The values sit on both sides of each limit. 2147483648 is one too many for i32 but fits u32,
  // and 4294967295 is the largest u32. 4294967296 is 2^32, which would turn into 0 if it were cut
  // to 32 bits instead of refused.
  const Case cases[] = {
      {0, true, true},
      {-1, true, false},
      {2147483647, true, true},
      {2147483648, false, true},
      {-2147483648LL, true, false},
      {-2147483649LL, false, false},
      {4294967295LL, false, true},
      {4294967296LL, false, false},
      {std::numeric_limits<int64_t>::max(), false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.v);
    auto i = read_bound(c, sql_int(k.v), [](Row r) { return r.i32(0); });
    auto u = read_bound(c, sql_int(k.v), [](Row r) { return r.u32(0); });
    EXPECT_EQ(i.has_value(), k.i32_ok);
    EXPECT_EQ(u.has_value(), k.u32_ok);
    if (i) {
      // Success alone is not enough: the value must also come through unchanged.
      EXPECT_EQ(*i, k.v);
    }
    if (u) {
      EXPECT_EQ(*u, static_cast<uint64_t>(k.v));
    }
  }
  auto e = read_bound(c, sql_int(4294967296LL), [](Row r) { return r.u32(0); });
  EXPECT_EQ(e.error().text(), "column 0 (`v`): integer 4294967296 out of range for u32");
}

TEST(SqliteLayer, FlagIsAnyNonZeroInteger) {
  ov_test::TempDir dir;
  Connection c = open_memory_like(dir);
  for (int64_t v : {1, 2, -1, 0}) {
    auto f = read_bound(c, sql_int(v), [](Row r) { return r.flag(0); });
    ASSERT_TRUE(f.has_value());
    // The sign does not matter: -1 reads as true, just like 1 and 2.
    EXPECT_EQ(*f, v != 0);
  }
}

TEST(SqliteLayer, ParameterCountMustMatchAndTextStaysData) {
  ov_test::TempDir dir;
  Connection c = open_memory_like(dir);
  ASSERT_TRUE(c.execute("CREATE TABLE t (a TEXT)").has_value());
  // A value that looks like SQL is stored as text, never run.
  const std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(c.execute("INSERT INTO t (a) VALUES (?1)", {sql_text(evil)}).has_value());
  auto rows = c.query_all<std::string>("SELECT a FROM t", {}, [](Row r) { return r.text(0); });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, std::vector<std::string>{evil});

  // SQLite itself reads an unbound parameter as NULL and would insert a row, so it is this layer
  // that must compare the counts. One value too many is refused as well.
  auto few = c.execute("INSERT INTO t (a) VALUES (?1)", {});
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_FALSE(c.execute("INSERT INTO t (a) VALUES (?1)", {sql_text("a"), sql_text("b")}).has_value());
  // A second statement after the first is refused rather than silently skipped.
  EXPECT_FALSE(c.execute("DELETE FROM t; DELETE FROM t").has_value());
}

TEST(SqliteLayer, QueryOptionalAndErrorsStopLists) {
  ov_test::TempDir dir;
  Connection c = open_memory_like(dir);
  // exec_script accepts several statements, unlike execute. Column `a` has no declared type, so
  // the text and the NULL are stored as given.
  ASSERT_TRUE(c.exec_script("CREATE TABLE t (a); INSERT INTO t VALUES ('x'); INSERT INTO t VALUES (NULL);").has_value());
  auto none = c.query_optional<std::string>("SELECT a FROM t WHERE a = ?1", {}, [](Row r) { return r.text(0); });
  EXPECT_FALSE(none.has_value());  // one parameter, none given
  std::vector<SqlValue> p{sql_text("nope")};
  none = c.query_optional<std::string>("SELECT a FROM t WHERE a = ?1", p, [](Row r) { return r.text(0); });
  ASSERT_TRUE(none.has_value());
  // No matching row is a success with an empty inner value, unlike the missing parameter above,
  // which is an error.
  EXPECT_FALSE(none->has_value());
  // The NULL row fails the whole list.
  auto all = c.query_all<std::string>("SELECT a FROM t ORDER BY rowid", {}, [](Row r) { return r.text(0); });
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), CoreError::Kind::Sqlite);
}

TEST(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  ov_test::TempDir dir;
  Connection c = open_memory_like(dir);
  ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER)").has_value());
  {
    // `tx` lives in its own block, so its destructor runs at the closing brace. Without a commit
    // it rolls back, and the 1 is gone before the next transaction begins.
    auto tx = c.begin_immediate();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = c.begin_immediate();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto all = c.query_all<int64_t>("SELECT a FROM t", {}, [](Row r) { return r.i64(0); });
  ASSERT_TRUE(all.has_value());
  // Holding just the 2 proves both halves: the first insert was undone and the second was kept.
  EXPECT_EQ(*all, std::vector<int64_t>{2});
}

TEST(SqliteLayer, FileNamesAreNeverUris) {
  // This SQLite build may read "file:" names as URIs by default; a folder so named must
  // still give a plain file, with no options taken from the name.
  ov_test::TempDir dir;
  auto old = std::filesystem::current_path();
  // The path given to open must be relative here: SQLite takes a name for a URI only when it
  // starts with "file:", which an absolute path does not.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("file:x?mode=ro");
  auto c = Connection::open(std::filesystem::path("file:x?mode=ro") / "a.db");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Read as a URI, "mode=ro" would rule out writing, so a working CREATE TABLE shows the option
  // was not taken.
  EXPECT_TRUE(c->execute("CREATE TABLE t (a)").has_value());  // not read-only
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:x?mode=ro" / "a.db"));
  std::filesystem::current_path(old);
}

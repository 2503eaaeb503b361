#pragma once
// A small RAII layer over SQLite: one connection, prepared statements with numbered
// parameters, strict column readers.
//
// Statement texts are `Sql` values, which can only be made from compile-time text: a
// value from outside always travels as a bound parameter, never inside the statement.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ov/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ov_core::storage {

// Statement text fixed at compile time.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A value bound to one numbered parameter: NULL, INTEGER, REAL or TEXT.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

inline SqlValue sql_null() { return nullptr; }
inline SqlValue sql_int(int64_t v) { return v; }
inline SqlValue sql_real(double v) { return v; }
inline SqlValue sql_text(std::string v) { return SqlValue(std::in_place_type<std::string>, std::move(v)); }
inline SqlValue sql_flag(bool v) { return int64_t{v ? 1 : 0}; }
template <class T>
SqlValue sql_opt_text(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_convertible_v<T, std::string>) return std::string(*v);
  else return std::string(v->str());
}
inline SqlValue sql_opt_real(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

// The storage class SQLite reports for a column value.
enum class SqlType { Integer, Real, Text, Blob, Null };
std::string_view sql_type_name(SqlType t);

class Statement;

// The current row of a stepping statement. Each reader checks the stored type exactly
// and reports a conversion error naming the column; it never coerces text to numbers.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string column_name(int index) const;
  SqlType type(int index) const;

  CoreResult<std::string> text(int index) const;
  // The same text without a copy, valid until the statement steps or resets.
  CoreResult<std::string_view> text_view(int index) const;
  // NULL is absent; any other non-text value is an error.
  CoreResult<std::optional<std::string>> opt_text(int index) const;
  CoreResult<std::optional<std::string_view>> opt_text_view(int index) const;
  CoreResult<int64_t> i64(int index) const;
  // NULL is absent; any other non-integer value is an error.
  CoreResult<std::optional<int64_t>> opt_i64(int index) const;
  CoreResult<int32_t> i32(int index) const;
  CoreResult<uint32_t> u32(int index) const;
  // REAL, or INTEGER converted.
  CoreResult<double> f64(int index) const;
  CoreResult<std::optional<double>> opt_f64(int index) const;
  // Any INTEGER; non-zero is true.
  CoreResult<bool> flag(int index) const;
  // The bytes of a TEXT or BLOB value as stored (empty for any other), valid until the
  // statement steps again.
  std::string_view bytes(int index) const;

  // The conversion error for column `index` (used by readers built on these).
  CoreError conversion_error(int index, std::string_view what) const;

 private:
  CoreResult<int64_t> ranged(int index, int64_t lo, int64_t hi, std::string_view type_name) const;
  sqlite3_stmt* stmt_;
};

// A prepared statement; finalized when dropped.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?index (1-based).
  CoreResult<void> bind(int index, const SqlValue& value);
  // Binds the values to ?1 … ?n in order.
  CoreResult<void> bind_all(std::span<const SqlValue> values);

  // True when a row is ready (read it with `row()`), false when the statement is done.
  CoreResult<bool> step();
  Row row() const { return Row(stmt_); }

  // Steps until done, ignoring rows.
  CoreResult<void> run();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  CoreError last_error() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection to a database file. Not safe for use by two threads at once.
class Connection {
 public:
  // Opens read-write, creating the file when missing, without URI file names and without a
  // per-connection mutex. A relative path is given a leading "./" so that a name beginning
  // with "file:" can never be taken for a URI, whatever SQLite's build defaults are.
  static CoreResult<Connection> open(const std::filesystem::path& file);
  // The same for an existing file only, refusing every write (a reader beside the writer).
  static CoreResult<Connection> open_reader(const std::filesystem::path& file);

  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }

  // Runs a script of several statements without parameters.
  CoreResult<void> exec_script(Sql script);
  CoreResult<Statement> prepare(Sql sql);
  // Prepares, binds ?1 … ?n, runs to completion.
  CoreResult<void> execute(Sql sql, std::initializer_list<SqlValue> params = {});
  CoreResult<void> execute(Sql sql, std::span<const SqlValue> params);

  // Every row through `read` (a callable Row -> CoreResult<T>); the first error ends the
  // query and no partial list is returned.
  template <class T, class F>
  CoreResult<std::vector<T>> query_all(Sql sql, std::span<const SqlValue> params, F&& read);
  // The first row through `read`, or nothing when there is none.
  template <class T, class F>
  CoreResult<std::optional<T>> query_optional(Sql sql, std::span<const SqlValue> params, F&& read);

  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;

  // Begins a transaction that rolls back unless committed.
  class Transaction {
   public:
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    CoreResult<void> commit();

   private:
    friend class Connection;
    explicit Transaction(Connection* c) : conn_(c) {}
    Connection* conn_;
  };
  // BEGIN IMMEDIATE: takes the write lock at once, so that a read followed by a write
  // inside sees no other writer in between.
  CoreResult<Transaction> begin_immediate();
  // BEGIN (deferred): the reads until it ends see one state of the database, whatever other
  // connections write meanwhile. Inside a transaction already, it changes nothing.
  CoreResult<Transaction> begin_read();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  CoreError last_error() const;
  sqlite3* db_ = nullptr;
};

// The error of a query that was required to yield a row.
CoreError no_rows_error();

template <class T, class F>
CoreResult<std::vector<T>> Connection::query_all(Sql sql, std::span<const SqlValue> params, F&& read) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  std::vector<T> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    CoreResult<T> item = read(st->row());
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T, class F>
CoreResult<std::optional<T>> Connection::query_optional(Sql sql, std::span<const SqlValue> params, F&& read) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>{};
  CoreResult<T> item = read(st->row());
  if (!item) return std::unexpected(item.error());
  return std::optional<T>(std::move(*item));
}

}  // namespace ov_core::storage

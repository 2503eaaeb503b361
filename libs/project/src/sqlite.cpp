/*
 * Wraps the SQLite C interface so that failures come back as CoreResult values. Connection owns
 * the database handle, and its execute prepares a Statement, binds the parameters and steps it to
 * the end; Row reads typed columns from the statement's current row. Text views from a Row point
 * into SQLite's memory and last only until the statement steps again or is finalized. Handles are
 * opened without SQLite's own mutex, so a connection and its statements must not be used by two
 * threads at once.
 */
#include "ov/project/sqlite.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace ov_core::storage {

std::string_view sql_type_name(SqlType t) {
  switch (t) {
    case SqlType::Integer: return "INTEGER";
    case SqlType::Real: return "REAL";
    case SqlType::Text: return "TEXT";
    case SqlType::Blob: return "BLOB";
    case SqlType::Null: return "NULL";
  }
  return "?";
}

CoreError no_rows_error() { return CoreError::sqlite("query returned no rows"); }

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// SQLite returns null for an index out of range or when memory runs out, and a std::string can't
// be built from null.
std::string Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

// This is the type of the value in this row, not the declared type of the column: SQLite lets the
// two differ. Ask before fetching the value, since a fetch that converts makes the reported type
// undefined.
SqlType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return SqlType::Integer;
    case SQLITE_FLOAT: return SqlType::Real;
    case SQLITE_TEXT: return SqlType::Text;
    case SQLITE_BLOB: return SqlType::Blob;
    default: return SqlType::Null;
  }
}

// Never reports an error: NULL, numbers and empty values all give an empty view, so use text_view
// or opt_text_view where the difference matters.
std::string_view Row::bytes(int index) const {
  const SqlType t = type(index);
  if (t != SqlType::Text && t != SqlType::Blob) return {};
  // The pointer first, then the size, as SQLite asks.
  const auto* data = t == SqlType::Text ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                                         : sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

CoreError Row::conversion_error(int index, std::string_view what) const {
  return CoreError::sqlite(fmt::format("column {} (`{}`): {}", index, column_name(index), what));
}

namespace {
std::string wrong_type(std::string_view expected, SqlType found) {
  return fmt::format("expected {}, found {}", expected, sql_type_name(found));
}
}  // namespace

CoreResult<std::string_view> Row::text_view(int index) const {
  // SQLite leaves the result undefined for a column out of range, so the index is checked before
  // the type is asked for.
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::sqlite(fmt::format("column index {} out of range", index)));
  SqlType t = type(index);
  // SQLite itself would turn the integer 5 into the text "5"; refusing here brings a mismatched
  // column to light.
  if (t != SqlType::Text) return std::unexpected(conversion_error(index, wrong_type("TEXT", t)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

// Copies the text, so unlike text_view the result outlives the row.
CoreResult<std::string> Row::text(int index) const {
  auto t = text_view(index);
  if (!t) return std::unexpected(t.error());
  return std::string(*t);
}

CoreResult<std::optional<std::string_view>> Row::opt_text_view(int index) const {
  // Only a real NULL gives the empty optional. A bad index falls through to text_view, which
  // reports it.
  if (index >= 0 && index < column_count() && type(index) == SqlType::Null) return std::optional<std::string_view>{};
  auto t = text_view(index);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string_view>(*t);
}

CoreResult<std::optional<std::string>> Row::opt_text(int index) const {
  auto t = opt_text_view(index);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(**t));
}

CoreResult<int64_t> Row::i64(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::sqlite(fmt::format("column index {} out of range", index)));
  SqlType t = type(index);
  if (t != SqlType::Integer) return std::unexpected(conversion_error(index, wrong_type("INTEGER", t)));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

// Both bounds are included. A stored 3000000000 fails as i32, whose largest value is 2147483647,
// but passes as u32.
CoreResult<int64_t> Row::ranged(int index, int64_t lo, int64_t hi, std::string_view type_name) const {
  auto v = i64(index);
  if (!v) return v;
  if (*v < lo || *v > hi)
    return std::unexpected(conversion_error(index, fmt::format("integer {} out of range for {}", *v, type_name)));
  return v;
}

CoreResult<int32_t> Row::i32(int index) const {
  auto v = ranged(index, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
  if (!v) return std::unexpected(v.error());
  return static_cast<int32_t>(*v);
}

CoreResult<uint32_t> Row::u32(int index) const {
  auto v = ranged(index, 0, std::numeric_limits<uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

CoreResult<double> Row::f64(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::sqlite(fmt::format("column index {} out of range", index)));
  SqlType t = type(index);
  if (t == SqlType::Real) return sqlite3_column_double(stmt_, index);
  // Integers are accepted as reals, since SQLite may hold a whole number that way. Beyond 2^53 the
  // conversion can round.
  if (t == SqlType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return std::unexpected(conversion_error(index, wrong_type("REAL", t)));
}

CoreResult<std::optional<double>> Row::opt_f64(int index) const {
  if (index >= 0 && index < column_count() && type(index) == SqlType::Null) return std::optional<double>{};
  auto v = f64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

CoreResult<std::optional<int64_t>> Row::opt_i64(int index) const {
  if (index >= 0 && index < column_count() && type(index) == SqlType::Null) return std::optional<int64_t>{};
  auto v = i64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<int64_t>(*v);
}

// Any integer but 0 is true; NULL or text is an error, not false.
CoreResult<bool> Row::flag(int index) const {
  auto v = i64(index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this check a self-move would finalize the statement and then keep the dead pointer.
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    // The source is left with null, so only one of the two objects finalizes the statement.
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// SQLite keeps one message per connection, for its latest call, so read it before making another.
CoreError Statement::last_error() const { return CoreError::sqlite(sqlite3_errmsg(db_)); }

// Parameter numbers start at 1, not 0.
CoreResult<void> Statement::bind(int index, const SqlValue& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        // The last branch handles text, and SQLITE_TRANSIENT makes SQLite copy it, so the value
        // may be destroyed before the statement runs. A NaN double is bound as NULL without an
        // error.
        if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<V, int64_t>) return sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(stmt_, index, v);
        else return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      },
      value);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

CoreResult<void> Statement::bind_all(std::span<const SqlValue> values) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite would treat a parameter left unbound as NULL, so a short list must fail here. The count
  // is the highest parameter number: a statement that uses ?1 twice still takes one value.
  if (static_cast<size_t>(expected) != values.size())
    return std::unexpected(CoreError::sqlite(
        fmt::format("wrong number of parameters: statement takes {}, {} given", expected, values.size())));
  for (size_t i = 0; i < values.size(); ++i)
    if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
  return {};
}

// True means a row is ready to read, false that the statement has finished. A lock held elsewhere
// arrives as an error like any other.
CoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

CoreResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// ---- Connection ----

namespace {

CoreResult<sqlite3*> open_file(const std::filesystem::path& file, int flags) {
  std::string name = file.string();
  // SQLite gives names like ":memory:" a special meaning. With the prefix it becomes "./:memory:",
  // an ordinary file.
  if (!file.is_absolute()) name = "./" + name;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the message belongs to it: copy
    // the text first, then close.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(CoreError::sqlite(std::move(msg)));
  }
  return db;
}

}  // namespace

// Creates the file if it is missing. Foreign keys, the busy timeout and the journal mode are left
// to configure_sqlite.
CoreResult<Connection> Connection::open(const std::filesystem::path& file) {
  auto db = open_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return std::unexpected(db.error());
  return Connection(*db);
}

// Without the create flag a missing file is an error instead of a new empty database.
CoreResult<Connection> Connection::open_reader(const std::filesystem::path& file) {
  // Read-write at the file level: a write-ahead-log reader still writes its read marks to the
  // shared-memory index. Writes to the database itself are refused by query_only.
  auto db = open_file(file, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(db.error());
  Connection conn(*db);
  if (auto r = conn.execute("PRAGMA query_only = ON"); !r) return std::unexpected(r.error());
  return conn;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The v2 close waits for statements still open on the handle, so a Statement may outlive its
    // Connection object.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

CoreError Connection::last_error() const { return CoreError::sqlite(sqlite3_errmsg(db_)); }

// Runs all statements of the script and stops at the first failure. Those before it stay applied
// unless the caller has opened a transaction.
CoreResult<void> Connection::exec_script(Sql script) {
  // sqlite3_exec needs text that ends in a null character, which a string view doesn't promise.
  std::string text(script.text());
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(CoreError::sqlite(std::move(msg)));
  }
  return {};
}

CoreResult<Statement> Connection::prepare(Sql sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  auto text = sql.text();
  int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  // Blank text or a lone comment prepares without error but yields no statement.
  if (!stmt) return std::unexpected(CoreError::sqlite("empty statement"));
  // Wrapped before the check below, so that its early return finalizes the statement.
  Statement st(db_, stmt);
  // One statement per call: anything after it would silently never run.
  for (; tail && tail < text.data() + text.size(); ++tail)
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';')
      return std::unexpected(CoreError::sqlite("multiple statements given where one was expected"));
  return st;
}

CoreResult<void> Connection::execute(Sql sql, std::initializer_list<SqlValue> params) {
  return execute(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

CoreResult<void> Connection::execute(Sql sql, std::span<const SqlValue> params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return b;
  return st->run();
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Counts the rows changed directly by the latest INSERT, UPDATE or DELETE; rows removed by a
// cascade are not included.
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Takes the write lock at the start, so waiting for another writer happens here and not halfway
// through the work.
CoreResult<Connection::Transaction> Connection::begin_immediate() {
  if (auto r = execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(this);
}

CoreResult<Connection::Transaction> Connection::begin_read() {
  // Inside an open transaction the guard holds no connection, so its commit and destructor do
  // nothing and the outer transaction stays in charge.
  if (!sqlite3_get_autocommit(db_)) return Transaction(nullptr);
  // A plain BEGIN takes no snapshot yet; the first read after it does.
  if (auto r = execute("BEGIN"); !r) return std::unexpected(r.error());
  return Transaction(this);
}

CoreResult<void> Connection::Transaction::commit() {
  // Let go first, so the destructor won't roll back afterwards and a second commit is a harmless
  // success.
  Connection* c = std::exchange(conn_, nullptr);
  if (!c) return {};
  if (auto r = c->execute("COMMIT"); !r) {
    // A failed COMMIT may leave the transaction open; never leave it dangling.
    if (!sqlite3_get_autocommit(c->db_)) (void)c->execute("ROLLBACK");
    return r;
  }
  return {};
}

Connection::Transaction::~Transaction() {
  // Some errors make SQLite roll back by itself; autocommit is then on again and another ROLLBACK
  // would only fail.
  if (conn_ && !sqlite3_get_autocommit(conn_->db_)) (void)conn_->execute("ROLLBACK");
}

}  // namespace ov_core::storage

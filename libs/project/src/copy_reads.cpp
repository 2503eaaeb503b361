// The typed copy's reads: the rows a change log names, or everything, with what places each
// row in its list.
#include "ov/project/copy_settle.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ov/project/columns.hpp"

namespace ov_core::storage {

using namespace ov_core::model;

namespace {

int class_rank(SortKey::Class c) { return static_cast<int>(c); }

std::weak_ordering compare_numbers(const SortKey& a, const SortKey& b) {
  if (a.integer && b.integer) return a.i <=> b.i;
  const long double x = a.integer ? static_cast<long double>(a.i) : static_cast<long double>(a.r);
  const long double y = b.integer ? static_cast<long double>(b.i) : static_cast<long double>(b.r);
  // NaN is never stored (SQLite keeps it as NULL).
  if (x < y) return std::weak_ordering::less;
  if (x > y) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_bytes(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

// "SELECT <the record's columns>, <extra> FROM <table> <tail>": the record read with read_row,
// the extra columns after it.
template <class R, column_detail::Literal Extra, column_detail::Literal Tail, column_detail::Literal Prefix>
inline constexpr auto kKeyedSelect = column_detail::freeze([] {
  return "SELECT " + column_detail::column_list<R>(Prefix.view(), false) + ", " + std::string(Extra.view()) +
         " FROM " + std::string(ColumnTable<R>::name) + " " + std::string(Tail.view());
});
template <class R, column_detail::Literal Extra, column_detail::Literal Tail, column_detail::Literal Prefix = "">
consteval Sql keyed_sql() {
  return Sql(kKeyedSelect<R, Extra, Tail, Prefix>.data());
}

#define OV_ROWIDS_IN "IN (SELECT value FROM json_each(?1))"

// Per list: every row (put in the store's order, as the store's own list reads give them, by
// `read_list`), and the rows of a set of rowids. The extra columns are the rowid, the sort
// column and, for lists kept per timeline, the timeline id.
template <class R>
struct ListReads;

template <>
struct ListReads<Track> {
  static constexpr bool grouped = true;
  static constexpr Sql all =
      keyed_sql<Track, "rowid, order_index, timeline_id", "">();
  static constexpr Sql some = keyed_sql<Track, "rowid, order_index, timeline_id", "WHERE rowid " OV_ROWIDS_IN>();
};
template <>
struct ListReads<Clip> {
  static constexpr bool grouped = true;
  static constexpr Sql all =
      keyed_sql<Clip, "c.rowid, c.start_frame, t.timeline_id",
                "c JOIN tracks t ON t.id = c.track_id", "c.">();
  static constexpr Sql some = keyed_sql<Clip, "c.rowid, c.start_frame, t.timeline_id",
                                        "c JOIN tracks t ON t.id = c.track_id WHERE c.rowid " OV_ROWIDS_IN, "c.">();
};
template <>
struct ListReads<Marker> {
  static constexpr bool grouped = true;
  static constexpr Sql all = keyed_sql<Marker, "rowid, frame, timeline_id", "">();
  static constexpr Sql some = keyed_sql<Marker, "rowid, frame, timeline_id", "WHERE rowid " OV_ROWIDS_IN>();
};
// A transition's timeline is its track's.
template <>
struct ListReads<Transition> {
  static constexpr bool grouped = true;
  static constexpr Sql all =
      keyed_sql<Transition, "x.rowid, x.rowid, t.timeline_id", "x JOIN tracks t ON t.id = x.track_id", "x.">();
  static constexpr Sql some = keyed_sql<Transition, "x.rowid, x.rowid, t.timeline_id",
                                        "x JOIN tracks t ON t.id = x.track_id WHERE x.rowid " OV_ROWIDS_IN, "x.">();
};
template <>
struct ListReads<Container> {
  static constexpr bool grouped = false;
  static constexpr Sql all = keyed_sql<Container, "rowid, created_at", "">();
  static constexpr Sql some = keyed_sql<Container, "rowid, created_at", "WHERE rowid " OV_ROWIDS_IN>();
};
template <>
struct ListReads<GraphNode> {
  static constexpr bool grouped = false;
  static constexpr Sql all = keyed_sql<GraphNode, "rowid, created_at", "">();
  static constexpr Sql some = keyed_sql<GraphNode, "rowid, created_at", "WHERE rowid " OV_ROWIDS_IN>();
};
template <>
struct ListReads<GraphEdge> {
  static constexpr bool grouped = false;
  static constexpr Sql all = keyed_sql<GraphEdge, "rowid, rowid", "">();
  static constexpr Sql some = keyed_sql<GraphEdge, "rowid, rowid", "WHERE rowid " OV_ROWIDS_IN>();
};
template <>
struct ListReads<MediaItem> {
  static constexpr bool grouped = false;
  static constexpr Sql all = keyed_sql<MediaItem, "rowid, created_at", "">();
  static constexpr Sql some = keyed_sql<MediaItem, "rowid, created_at", "WHERE rowid " OV_ROWIDS_IN>();
};
template <>
struct ListReads<AsyncJob> {
  static constexpr bool grouped = false;
  static constexpr Sql all = keyed_sql<AsyncJob, "rowid, created_at", "">();
  static constexpr Sql some = keyed_sql<AsyncJob, "rowid, created_at", "WHERE rowid " OV_ROWIDS_IN>();
};

#undef OV_ROWIDS_IN

template <class R>
CoreResult<KeyedRow<R>> read_keyed(const Row& row) {
  constexpr int n = static_cast<int>(ColumnTable<R>::columns.size());
  auto record = read_row_keeping_json<R>(row);
  if (!record) return std::unexpected(record.error());
  auto rowid = row.i64(n);
  if (!rowid) return std::unexpected(rowid.error());
  KeyedRow<R> out{*rowid, SortKey::of(row, n + 1), {}, std::move(*record)};
  if constexpr (ListReads<R>::grouped) {
    auto group = row.text(n + 2);
    if (!group) return std::unexpected(group.error());
    out.group = std::move(*group);
  }
  return out;
}

std::string json_array(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

template <class R>
CoreResult<void> read_list(Connection& conn, bool whole, const std::vector<int64_t>& asked, TableRead<R>& out,
                           uint64_t& rows_read) {
  out.whole = whole;
  if (!whole) {
    out.asked = asked;
    if (asked.empty()) return {};
  }
  const SqlValue ids[] = {sql_text(json_array(asked))};
  auto rows = whole ? conn.query_all<KeyedRow<R>>(ListReads<R>::all, {}, read_keyed<R>)
                    : conn.query_all<KeyedRow<R>>(ListReads<R>::some, ids, read_keyed<R>);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  // Put in list order here, by the keys the rows carry anyway: SQLite would sort the whole
  // rows, and a large list's sort spills to temporary files.
  if (whole)
    std::sort(out.rows.begin(), out.rows.end(), [](const KeyedRow<R>& a, const KeyedRow<R>& b) {
      return listed_before<R>(a.key, a.rowid, b.key, b.rowid);
    });
  rows_read += out.rows.size();
  return {};
}

template <class R>
void settle_list(TableRead<R>& list) {
  for (auto& row : list.rows) settle_row(row.record);
}

}  // namespace

SortKey SortKey::of(const Row& row, int index) {
  SortKey k;
  switch (row.type(index)) {
    case SqlType::Null: break;
    case SqlType::Integer:
      k.cls = Class::Number;
      k.i = row.i64(index).value_or(0);
      break;
    case SqlType::Real:
      k.cls = Class::Number;
      k.integer = false;
      k.r = row.f64(index).value_or(0.0);
      break;
    case SqlType::Text:
    case SqlType::Blob:
      k.cls = row.type(index) == SqlType::Text ? Class::Text : Class::Blob;
      k.bytes = std::string(row.bytes(index));
      break;
  }
  return k;
}

std::weak_ordering operator<=>(const SortKey& a, const SortKey& b) {
  if (a.cls != b.cls) return class_rank(a.cls) <=> class_rank(b.cls);
  switch (a.cls) {
    case SortKey::Class::Null: return std::weak_ordering::equivalent;
    case SortKey::Class::Number: return compare_numbers(a, b);
    case SortKey::Class::Text:
    case SortKey::Class::Blob: return compare_bytes(a.bytes, b.bytes);
  }
  return std::weak_ordering::equivalent;
}

namespace {

// What changed after `mark` by the store's log (everything without one, or when the log can't
// answer), with the read's mark: on the store's owner, at the moment the read is of.
CoreResult<ChangeLog::Since> changes_since(ProjectStore& store, std::optional<uint64_t> mark, bool whole,
                                           CopyRead& out) {
  // Another connection's commits are not in the log: they move data_version, and the log then
  // answers no earlier mark.
  auto version =
      store.conn().query_optional<int64_t>("PRAGMA data_version", {}, [](const Row& r) { return r.i64(0); });
  if (!version) return std::unexpected(version.error());
  ChangeLog& log = store.changes();
  if (*version) log.note_data_version(**version);
  ChangeLog::Since since;
  since.everything = true;
  if (mark) since = log.since(*mark);
  out.mark = log.sequence();
  out.everything = since.everything;
  if (since.everything && !whole) {
    out.everything = false;
    out.whole_due = true;
  }
  return since;
}

// The rows `since` names (every row when it says everything), from `store`'s connection, inside
// a read transaction the caller holds.
CoreResult<void> read_rows(ProjectStore& store, const ChangeLog::Since& since, CopyRead& out) {
  Connection& conn = store.conn();
  const auto dirty = [&](CopiedTable t) {
    return since.everything || !since.rowids[static_cast<size_t>(t)].empty();
  };
  const auto& rowids = [&](CopiedTable t) -> const std::vector<int64_t>& {
    return since.rowids[static_cast<size_t>(t)];
  };

  if (dirty(CopiedTable::Meta)) {
    auto meta = store.get_meta();
    if (!meta) return std::unexpected(meta.error());
    out.meta = std::move(*meta);
    out.rows_read += 1;
  }
  // The per-timeline lists hold a key per timeline: a timeline made or gone rebuilds them; one
  // changed in place (its marks) is only read again with the others.
  const bool timelines_changed = dirty(CopiedTable::Timelines);
  if (timelines_changed || dirty(CopiedTable::TimelineRows)) {
    auto timelines = store.list_timelines();
    if (!timelines) return std::unexpected(timelines.error());
    out.rows_read += timelines->size();
    out.timelines = std::move(*timelines);
  }
  if (dirty(CopiedTable::Feedback)) {
    auto feedback = store.list_pending_feedback();
    if (!feedback) return std::unexpected(feedback.error());
    out.rows_read += feedback->size();
    out.feedback = std::move(*feedback);
  }
  uint64_t& n = out.rows_read;
  CoreResult<void> r;
  if (r) r = read_list(conn, timelines_changed, rowids(CopiedTable::Tracks), out.tracks, n);
  if (r) r = read_list(conn, timelines_changed, rowids(CopiedTable::Clips), out.clips, n);
  if (r) r = read_list(conn, timelines_changed, rowids(CopiedTable::Markers), out.markers, n);
  if (r) r = read_list(conn, timelines_changed, rowids(CopiedTable::Transitions), out.transitions, n);
  if (r) r = read_list(conn, since.everything, rowids(CopiedTable::Containers), out.containers, n);
  if (r) r = read_list(conn, since.everything, rowids(CopiedTable::Nodes), out.nodes, n);
  if (r) r = read_list(conn, since.everything, rowids(CopiedTable::Edges), out.edges, n);
  if (r) r = read_list(conn, since.everything, rowids(CopiedTable::Media), out.media, n);
  if (r) r = read_list(conn, since.everything, rowids(CopiedTable::Jobs), out.jobs, n);
  return r;
}

}  // namespace

CoreResult<CopyRead> read_copy(ProjectStore& store, std::optional<uint64_t> mark, bool whole) {
  auto reading = store.conn().begin_read();
  if (!reading) return std::unexpected(reading.error());
  CopyRead out;
  auto since = changes_since(store, mark, whole, out);
  if (!since) return std::unexpected(since.error());
  if (out.whole_due) return out;
  if (auto r = read_rows(store, *since, out); !r) return std::unexpected(r.error());
  if (!out.clips.whole) out.clip_shifts = std::move(since->clip_shifts);
  if (auto done = reading->commit(); !done) return std::unexpected(done.error());
  return out;
}

CoreResult<CopyReader> CopyReader::open(const std::filesystem::path& root) {
  auto store = ProjectStore::open_reader(root);
  if (!store) return std::unexpected(store.error());
  // Outside write-ahead-log mode a reader's shared lock keeps every writer waiting.
  auto wal = store->in_wal_mode();
  if (!wal) return std::unexpected(wal.error());
  if (!*wal) return std::unexpected(CoreError::sqlite("the project database is not in write-ahead-log mode"));
  CopyReader reader;
  reader.store_ = std::make_unique<ProjectStore>(std::move(*store));
  return reader;
}

CoreResult<CopyRead> CopyReader::begin(ProjectStore& store, std::optional<uint64_t> mark, bool whole) {
  reading_.reset();
  // A few rows are read at once, on the owner's connection.
  auto changes = read_copy(store, mark, false);
  if (!changes || !changes->whole_due || !whole) return changes;
  // The read's moment is fixed by its first read, here, while the owner writes nothing: the
  // rows `finish` reads are then those of the mark just taken.
  auto reading = store_->conn().begin_read();
  if (!reading) return std::unexpected(reading.error());
  if (auto meta = store_->get_meta(); !meta) return std::unexpected(meta.error());
  reading_.emplace(std::move(*reading));
  CopyRead out;
  out.mark = changes->mark;
  out.everything = true;
  return out;
}

CoreResult<void> CopyReader::finish(CopyRead& read) {
  if (!reading_) return {};
  std::optional<Connection::Transaction> reading = std::move(reading_);
  reading_.reset();
  CopyRead whole;
  whole.mark = read.mark;
  whole.everything = true;
  ChangeLog::Since all;
  all.everything = true;
  if (auto r = read_rows(*store_, all, whole); !r) return std::unexpected(r.error());
  if (auto done = reading->commit(); !done) return std::unexpected(done.error());
  read = std::move(whole);
  return {};
}

void settle_copy(CopyRead& read) {
  settle_list(read.tracks);
  settle_list(read.clips);
  settle_list(read.markers);
  settle_list(read.transitions);
  settle_list(read.containers);
  settle_list(read.nodes);
  settle_list(read.edges);
  settle_list(read.media);
  // The jobs' inputs stay as read: the copy keeps them as text.
}

}  // namespace ov_core::storage

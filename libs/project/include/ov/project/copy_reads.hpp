#pragma once
// The reads that keep a typed copy of the project: everything, or only the rows the change
// log names since the copy's mark, as records (no JSON between store and copy).
//
// Each row of a list comes with what places it in its list as the store orders it: its rowid,
// the raw value of the list's sort column (compared as SQLite compares it) and, for the lists
// kept per timeline, the timeline it belongs to. A copy that keeps these can put a changed
// row exactly where a full read would have it.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/project/change_log.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

// A stored value as an ORDER BY of the default (BINARY) collation compares it: NULL, then
// numbers by value (integer or real), then text by bytes, then blobs by bytes.
struct SortKey {
  enum class Class : uint8_t { Null, Number, Text, Blob };
  Class cls = Class::Null;
  bool integer = true;
  int64_t i = 0;
  double r = 0.0;
  std::string bytes;

  static SortKey of(const Row& row, int index);
  static SortKey of_int(int64_t v) { return SortKey{Class::Number, true, v, 0.0, {}}; }
  friend std::weak_ordering operator<=>(const SortKey& a, const SortKey& b);
  friend bool operator==(const SortKey& a, const SortKey& b) { return (a <=> b) == 0; }
};

template <class R>
struct KeyedRow {
  int64_t rowid = 0;
  SortKey key;
  // The timeline of a per-timeline list's row (a clip's through its track); empty otherwise.
  std::string group;
  R record;
};

// One list table's part of a read.
template <class R>
struct TableRead {
  // Every row, in the list's order; otherwise only the rows of `asked` still stored (in no
  // particular order), and those of `asked` missing from `rows` are gone.
  bool whole = false;
  std::vector<int64_t> asked;
  std::vector<KeyedRow<R>> rows;
};

// How each list is ordered: by its sort column, then by rowid, both ascending or both
// descending (edges by rowid alone).
template <class R>
struct ListOrder;
template <>
struct ListOrder<model::Track> {
  static constexpr bool descending = false;
};
template <>
struct ListOrder<model::Clip> {
  static constexpr bool descending = false;
};
template <>
struct ListOrder<model::Marker> {
  static constexpr bool descending = false;
};
// As they were made (a transition's place on the timeline is its clips').
template <>
struct ListOrder<model::Transition> {
  static constexpr bool descending = false;
};
template <>
struct ListOrder<model::Container> {
  static constexpr bool descending = false;
};
template <>
struct ListOrder<model::GraphNode> {
  static constexpr bool descending = false;
};
template <>
struct ListOrder<model::GraphEdge> {
  static constexpr bool descending = false;
};
template <>
struct ListOrder<model::MediaItem> {
  static constexpr bool descending = true;
};
template <>
struct ListOrder<model::AsyncJob> {
  static constexpr bool descending = true;
};

// Whether `a` comes before `b` in their list.
template <class R>
bool listed_before(const SortKey& a_key, int64_t a_rowid, const SortKey& b_key, int64_t b_rowid) {
  const auto c = a_key <=> b_key;
  if constexpr (ListOrder<R>::descending) return c > 0 || (c == 0 && a_rowid > b_rowid);
  else return c < 0 || (c == 0 && a_rowid < b_rowid);
}

struct CopyRead {
  // The log's sequence this read is up to: the mark to ask with next time.
  uint64_t mark = 0;
  // Everything was read (no mark, a mark older than the log, or another connection wrote).
  bool everything = false;
  // The small tables, read whole when any of their rows changed; none when none did.
  std::optional<model::ProjectMeta> meta;
  std::optional<std::vector<model::Timeline>> timelines;
  std::optional<std::vector<model::PendingFeedback>> feedback;
  // A change of the timelines reads the per-timeline lists whole as well.
  TableRead<model::Track> tracks;
  TableRead<model::Clip> clips;
  TableRead<model::Marker> markers;
  TableRead<model::Transition> transitions;
  TableRead<model::Container> containers;
  TableRead<model::GraphNode> nodes;
  TableRead<model::GraphEdge> edges;
  TableRead<model::MediaItem> media;
  TableRead<model::AsyncJob> jobs;
  // The clips' shifts since the mark, in order, for a read that is not whole: every clip held
  // and not among `clips`' rows takes them (ChangeLog::Since).
  std::vector<ChangeLog::ClipShift> clip_shifts;
  // Rows this read took from the store, every table together.
  uint64_t rows_read = 0;
  // Asked for changes alone, and the log can't answer for the mark: nothing was read, and a
  // whole read is due.
  bool whole_due = false;
};

// The rows changed after `mark` (everything without one), in one read transaction. Runs on the
// store's owner, as every store operation. Without `whole`, a read that would have to be whole
// reads nothing and says so (`whole_due`): the caller has it done elsewhere.
CoreResult<CopyRead> read_copy(ProjectStore& store, std::optional<uint64_t> mark, bool whole = true);

// The same read, with a whole read's rows taken through a connection of its own, so that the
// store's owner is held only while the read's moment is fixed, not while every row is read:
// `begin`, on the owner, takes the log's mark and begins this reader's read transaction (its
// first read fixes what the transaction sees); `finish`, apart from the owner, reads every row
// as of that moment while writers go on (write-ahead-log mode lets them). A read of the rows
// changed after a mark is done whole by `begin`, on the owner's connection: a few rows.
class CopyReader {
 public:
  // Fails unless the database is in write-ahead-log mode, where a reader holds no writer off.
  static CoreResult<CopyReader> open(const std::filesystem::path& root);

  CoreResult<CopyRead> begin(ProjectStore& store, std::optional<uint64_t> mark, bool whole = true);
  // Whether `begin` left a whole read for `finish`.
  bool pending() const { return reading_.has_value(); }
  // Completes `read` (what `begin` gave) when a whole read is pending; otherwise leaves it.
  CoreResult<void> finish(CopyRead& read);

 private:
  CopyReader() = default;
  std::unique_ptr<ProjectStore> store_;
  std::optional<Connection::Transaction> reading_;
};

}  // namespace ov_core::storage

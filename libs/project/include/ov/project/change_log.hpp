#pragma once
// ChangeLog: which rows of the copied tables the store's own connection wrote, in order, so
// that a reader holding a copy of the project reads again only those rows.
//
// SQLite tells of every row inserted, updated or deleted through the connection (commands,
// undo, redo, revert, job updates, media arrivals, foreign-key cascades), rolled-back writes
// included: a reader then merely reads a row again that did not change. A ripple's move of the
// rest of a track is told as the one shift it is, not row by row, and the reader applies it to
// what it holds; a shift rolled back makes every reader read all. The log is bounded:
// a reader whose mark is older than what it still holds is told to read everything, as is
// one after another connection committed (SQLite's data_version moved), since those writes
// are not told of.
//
// Not locked: its store's owner runs one operation at a time, and reads of the log go
// through the same owner.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace ov_core::storage {

// The tables the desktop's copy holds, one bit of the copy each.
enum class CopiedTable : uint8_t {
  Meta,
  Timelines,
  Tracks,
  Clips,
  Markers,
  Containers,
  Nodes,
  Edges,
  Media,
  Jobs,
  Feedback,
  Transitions,
  // A timeline row changed in place (its marks): the timelines are read again, but the
  // per-timeline lists keep their keys, so they are not rebuilt as for a timeline made or gone.
  TimelineRows,
};
inline constexpr size_t kCopiedTables = 13;

// The copied table named `name`, or none for a table no copy holds.
std::optional<CopiedTable> copied_table(std::string_view name);

class ChangeLog {
 public:
  // About a day of an agent adding a record every second; a reader further behind reads all.
  static constexpr size_t kDefaultCapacity = 65536;

  explicit ChangeLog(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // Starts hearing of the connection's row writes (one log per connection); the log must
  // outlive the hook, which `detach` or closing the connection ends.
  void attach(sqlite3* db);
  void detach(sqlite3* db);

  // The last change's number: a reader's mark once it has read the project.
  uint64_t sequence() const { return sequence_; }

  // The clips of a track from a frame on, moved by so many frames in one statement.
  struct ClipShift {
    std::string track_id;
    int64_t from_frame = 0;
    int64_t frames = 0;
    friend bool operator==(const ClipShift&, const ClipShift&) = default;
  };

  struct Since {
    // The mark is older than the log, or another connection wrote: read everything.
    bool everything = false;
    // Per table, the rowids changed after the mark, ascending, each once.
    std::array<std::vector<int64_t>, kCopiedTables> rowids;
    // The clips' shifts after the mark, in the order made. A clip named in `rowids` is read
    // afresh whatever its shifts; every other one held takes them, in this order.
    std::vector<ClipShift> clip_shifts;
  };
  // What changed after `mark`. Nothing when `mark` is the current sequence.
  Since since(uint64_t mark) const;

  // Called with the connection's data_version before each read: when it moved, another
  // connection committed and no earlier mark can be answered.
  void note_data_version(int64_t version);

  // Forgets everything held: every earlier mark reads all.
  void forget();

  // The hook's entry (also what a write the hook misses must call by hand).
  void record(CopiedTable table, int64_t rowid);

  // While set, the connection's row writes go untold: a shift tells of its rows itself.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  void record_clip_shift(std::string track_id, int64_t from_frame, int64_t frames);

  // A savepoint taken when the log stood at `mark` was rolled back: a shift told of since then
  // did not happen, and no reader can take it, so every earlier mark reads all.
  void rolled_back(uint64_t mark);
  // The connection committed, or rolled its transaction back.
  void committed() { committed_ = sequence_; }
  void transaction_rolled_back() { rolled_back(committed_); }

 private:
  struct Entry {
    uint64_t seq;
    int64_t rowid;
    CopiedTable table;
  };
  struct Shift {
    uint64_t seq;
    ClipShift shift;
  };
  size_t capacity_;
  std::deque<Entry> entries_;
  std::deque<Shift> shifts_;
  bool quiet_ = false;
  // The sequence at the connection's last commit.
  uint64_t committed_ = 0;
  uint64_t sequence_ = 0;
  // Marks below this can't be answered (their changes are no longer all held).
  uint64_t floor_ = 0;
  std::optional<int64_t> data_version_;
};

}  // namespace ov_core::storage

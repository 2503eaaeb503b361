// A ripple writes in proportion to what it changes: on a cut five times as long, every edit that
// moves the rest of eight tracks writes the same statements, no longer ones, and keeps an undo
// record no larger (a shift a track, not a start a clip). Undo and redo still give back exactly
// the cut before and after.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_test_fixture.hpp"
#include "ov/core/json_value.hpp"

namespace ov_test {
namespace {

constexpr int kTracks = 8;
constexpr int64_t kShot = 48;

// The statements that write clips while it lives: how many, and their text with every value
// bound in it.
class ClipWrites {
 public:
  explicit ClipWrites(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &ClipWrites::seen, this); }
  ~ClipWrites() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  ClipWrites(const ClipWrites&) = delete;
  ClipWrites& operator=(const ClipWrites&) = delete;

  size_t updates = 0;  // UPDATE clips ...
  size_t others = 0;   // INSERT INTO / DELETE FROM clips
  size_t bytes = 0;    // of every one of them, values bound

 private:
  static int seen(unsigned, void* self, void* stmt, void*) {
    auto* w = static_cast<ClipWrites*>(self);
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    const bool update = sql.starts_with("UPDATE clips");
    if (!update && !sql.starts_with("INSERT INTO clips") && !sql.starts_with("DELETE FROM clips")) return 0;
    (update ? w->updates : w->others) += 1;
    if (char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
      w->bytes += std::string_view(expanded).size();
      sqlite3_free(expanded);
    }
    return 0;
  }
  sqlite3* db_;
};

struct Figures {
  size_t updates = 0, others = 0, bytes = 0;
  size_t undo_bytes = 0;      // the history entry's inverse, as stored
  size_t undo_starts = 0;     // clips the undo puts back one by one
  size_t undo_shifts = 0;     // shifts the undo runs
  size_t moved = 0;           // clips the edit moved
};

class RippleWrites : public EngineTest {
 protected:
  // Eight tracks of `per_track` shots, cut at the same frames; a marker every 480 frames and a
  // transition on every other cut of the first track; 2x clips and holds among the shots.
  void build(int per_track) {
    engine->set_media_extents([](const MediaItem&) { return MediaExtent::of_seconds(1000.0); });
    MediaItem item{ids::MediaId::new_id(), "media/imports/shot.mp4", MediaKind::Video, std::nullopt, false,
                   CurationRating::None, Actor::human(), now_utc()};
    ASSERT_TRUE(store().insert_media(item).has_value());
    media = item.id;
    auto tx = store().conn().begin_immediate();
    ASSERT_TRUE(tx.has_value());
    for (int t = 0; t < kTracks; ++t) {
      Track track{ids::TrackId::new_id(), timeline.id, fmt::format("Rail {}", t),
                  t < 4 ? TrackKind::Video : TrackKind::Dialogue, 10 + t, false};
      ASSERT_TRUE(store().insert_track(track).has_value());
      tracks.push_back(track.id);
      clips.emplace_back();
      for (int i = 0; i < per_track; ++i) {
        Clip c;
        c.id = ids::ClipId::new_id();
        c.track_id = track.id;
        c.name = fmt::format("Shot {}.{}", t, i);
        c.source = clip_source::Media{media};
        c.start_frame = i * kShot;
        c.duration_frames = kShot;
        c.source_in_frame = 100 + i;
        c.speed = i % 5 == 1 ? 2.0 : i % 5 == 3 ? 0.0 : 1.0;
        c.created_by = Actor::human();
        ASSERT_TRUE(store().insert_clip(c).has_value());
        clips.back().push_back(c.id);
      }
    }
    for (int64_t f = 0; f < per_track * kShot; f += 480) {
      Marker m{ids::MarkerId::new_id(), timeline.id, f, "beat", "#4a9eff", now_utc()};
      ASSERT_TRUE(store().insert_marker(m).has_value());
    }
    for (int i = 0; i + 1 < per_track; i += 2) {
      Transition x{ids::TransitionId::new_id(), tracks[0], clips[0][i], clips[0][i + 1],
                   TransitionKind::CrossDissolve, TransitionAlignment::Center, 8, now_utc()};
      ASSERT_TRUE(store().insert_transition(x).has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
    // Lift and extract take the marked stretch.
    ok(cmd::SetTimelineMarks{timeline.id, 10 * kShot, 10 * kShot + 96});
  }

  std::vector<Clip> cut() { return store().list_clips_for_timeline(timeline.id).value(); }
  std::vector<Marker> markers() { return store().list_markers(timeline.id).value(); }
  // The transitions by id: one taken away and put back is listed where it was made again.
  std::vector<std::string> transitions() {
    std::vector<std::string> out;
    const auto listed = store().list_transitions_for_timeline(timeline.id).value();
    for (const auto& t : listed)
      out.push_back(json::print(json::value_form(t)));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the edit, checks undo and redo give back the cuts before and after, and returns what
  // the edit wrote and kept.
  Figures edit(const Command& c) {
    Figures f;
    const auto before = cut();
    const auto markers_before = markers();
    const auto transitions_before = transitions();
    {
      ClipWrites writes(store().conn().handle());
      auto r = run(c);
      EXPECT_TRUE(r.has_value()) << r.error().display();
      if (!r) return f;
      f.updates = writes.updates;
      f.others = writes.others;
      f.bytes = writes.bytes;
      f.moved = r->data["clips_moved"].size();
    }
    const json::Value inverse = last_inverse();
    f.undo_bytes = json::print(inverse).size();
    f.undo_starts = inverse["clip_starts"].size();
    f.undo_shifts = inverse.contains("clip_shifts") ? inverse["clip_shifts"].size() : 0;
    const auto after = cut();
    const auto markers_after = markers();
    EXPECT_EQ(engine->undo_last().value_or(0), 1u);
    EXPECT_EQ(cut(), before);
    EXPECT_EQ(markers(), markers_before);
    EXPECT_TRUE(transitions() == transitions_before);
    EXPECT_EQ(engine->redo_last().value_or(0), 1u);
    EXPECT_EQ(cut(), after);
    EXPECT_EQ(markers(), markers_after);
    EXPECT_EQ(engine->undo_last().value_or(0), 1u);
    EXPECT_EQ(cut(), before);
    return f;
  }

  std::vector<ids::TrackId> tracks;
  std::vector<std::vector<ids::ClipId>> clips;
  ids::MediaId media;
};

struct Case {
  const char* name;
  std::function<Command(const std::vector<ids::TrackId>&, const std::vector<std::vector<ids::ClipId>>&,
                        const ids::MediaId&)>
      make;
};

using TrackIds = std::vector<ids::TrackId>;
using ClipIds = std::vector<std::vector<ids::ClipId>>;

const Case kCases[] = {
    {"ripple trim, end, shorter",
     [](const TrackIds& t, const ClipIds& c, const ids::MediaId&) -> Command {
       return cmd::RippleTrim{c[0][2], ClipEdge::End, -4, t};
     }},
    {"ripple trim, end, longer",
     [](const TrackIds& t, const ClipIds& c, const ids::MediaId&) -> Command {
       return cmd::RippleTrim{c[0][2], ClipEdge::End, 6, t};
     }},
    {"ripple trim, start",
     [](const TrackIds& t, const ClipIds& c, const ids::MediaId&) -> Command {
       return cmd::RippleTrim{c[0][4], ClipEdge::Start, 5, t};
     }},
    {"ripple trim, start, longer",
     [](const TrackIds& t, const ClipIds& c, const ids::MediaId&) -> Command {
       return cmd::RippleTrim{c[0][4], ClipEdge::Start, -3, t};
     }},
    {"ripple delete, a shot on every track",
     [](const TrackIds&, const ClipIds& c, const ids::MediaId&) -> Command {
       std::vector<ids::ClipId> ids;
       for (int t = 0; t < kTracks; ++t) ids.push_back(c[t][3]);
       return cmd::RippleDelete{ids, {}};
     }},
    {"insert edit, every track",
     [](const TrackIds& t, const ClipIds&, const ids::MediaId& m) -> Command {
       return cmd::InsertEdit{m, t, 0, 24, 3 * kShot + 10, std::nullopt};
     }},
    {"extract, every track",
     [](const TrackIds& t, const ClipIds&, const ids::MediaId&) -> Command { return cmd::Extract{{}, t}; }},
};

TEST_F(RippleWrites, WritesAndUndoRecordsDoNotGrowWithTheCut) {
  // Two cuts in one project: each edit is run on a short one, then on one five times as long.
  std::vector<Figures> short_cut, long_cut;
  build(25);
  for (const Case& k : kCases) {
    Command c = k.make(tracks, clips, media);
    if (auto* x = std::get_if<cmd::Extract>(&c)) x->timeline_id = timeline.id;
    SCOPED_TRACE(k.name);
    short_cut.push_back(edit(c));
  }
  // The long cut on a timeline of its own.
  auto made = ok(cmd::CreateTimeline{"Long", 24, 1, 1920, 1080});
  timeline = store().get_timeline(ids::TimelineId(made.data["id"].get<std::string>())).value().value();
  tracks.clear();
  clips.clear();
  build(125);
  for (const Case& k : kCases) {
    Command c = k.make(tracks, clips, media);
    if (auto* x = std::get_if<cmd::Extract>(&c)) x->timeline_id = timeline.id;
    SCOPED_TRACE(k.name);
    long_cut.push_back(edit(c));
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const Figures& s = short_cut[i];
    const Figures& l = long_cut[i];
    // Five times the clips moved ...
    EXPECT_GT(l.moved, 4 * s.moved);
    EXPECT_GT(l.moved, 500u);
    // ... by as many statements, no longer, and at most one moving the clips of each track.
    EXPECT_EQ(l.updates, s.updates);
    EXPECT_EQ(l.others, s.others);
    EXPECT_LE(l.bytes, s.bytes + 64);
    EXPECT_LE(l.updates, static_cast<size_t>(2 * kTracks + 1));
    // The undo: a shift a track, and the clips it moves by itself as few as the edit's own.
    EXPECT_EQ(l.undo_shifts, s.undo_shifts);
    EXPECT_GE(l.undo_shifts, static_cast<size_t>(kTracks));
    EXPECT_EQ(l.undo_starts, s.undo_starts);
    EXPECT_LE(l.undo_starts, static_cast<size_t>(kTracks));
    EXPECT_LE(l.undo_bytes, s.undo_bytes + 256);
  }
}

// A clip placed by the edit itself past the ripple's point, on a track the ripple moves, is not
// moved twice: the shift's statement takes it along and its own place is written after.
TEST_F(RippleWrites, ClipsTheEditPlacesItselfLandWhereTheEditPutsThem) {
  build(6);
  // Ripple trim of the end, longer, on every track: the trimmed clips are left where they are,
  // everything after them moves.
  const Figures f = edit(cmd::RippleTrim{clips[0][1], ClipEdge::End, 7, tracks});
  EXPECT_EQ(f.undo_shifts, static_cast<size_t>(kTracks));
  const auto r = run(cmd::RippleTrim{clips[0][1], ClipEdge::End, 7, tracks});
  ASSERT_TRUE(r.has_value());
  for (int t = 0; t < kTracks; ++t) {
    const Clip trimmed = store().get_clip(clips[t][1]).value().value();
    EXPECT_EQ(trimmed.start_frame, kShot);
    EXPECT_EQ(trimmed.duration_frames, kShot + 7);
    const Clip next = store().get_clip(clips[t][2]).value().value();
    EXPECT_EQ(next.start_frame, 2 * kShot + 7);
  }
}

}  // namespace
}  // namespace ov_test

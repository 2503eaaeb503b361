// The timeline's state and pure layout: gain, the clip a frame shows, rates and frames, rail
// order and sizes, snapping.
#include <gtest/gtest.h>

#include <cmath>

#include "ov/views/timeline/state.hpp"

namespace tv = ov_app::timeline_view;
namespace model = ov_core::model;
namespace ids = ov_core::ids;

namespace {

// The name is read back from t.id, not from the parameter, because id has already been moved from
// by then.
model::Track track(std::string id, model::TrackKind kind, int32_t order, bool muted = false) {
  model::Track t;
  t.id = ids::TrackId(std::move(id));
  t.kind = kind;
  t.order_index = order;
  t.muted = muted;
  t.name = t.id.str();
  return t;
}

// The clip covers the frames from start up to but not including start + duration. The title source
// means that no media item has to exist for it.
model::Clip clip(std::string id, std::string track_id, int64_t start, int64_t duration) {
  model::Clip c;
  c.id = ids::ClipId(std::move(id));
  c.track_id = ids::TrackId(std::move(track_id));
  c.name = c.id.str();
  c.source = model::clip_source::Title{"x"};
  c.start_frame = start;
  c.duration_frames = duration;
  return c;
}

}  // namespace

TEST(TimelineState, DefaultsAreTheDocumentedOnes) {
  tv::TimelineUiState s;
  EXPECT_FALSE(s.selected_clip);
  EXPECT_EQ(s.fps, 24.0);
  EXPECT_EQ(s.min_length_frames, 600);
  EXPECT_EQ(s.px_per_frame, 3.0f);
  EXPECT_TRUE(s.snap);
  EXPECT_FALSE(s.scrubbing);
  EXPECT_EQ(s.playhead_secs, 0.0);
  EXPECT_NE(s.previews, nullptr);
}

// A frame shows the clip of the unmuted video track with the lowest order_index that has one
// there.
TEST(TimelineState, ActiveVideoClipAtFrame) {
  // Listed with the higher order first: order_index decides, not list order.
  std::vector<model::Track> tracks{track("trk_v2", model::TrackKind::Video, 1),
                                   track("trk_v1", model::TrackKind::Video, 0),
                                   track("trk_m", model::TrackKind::Music, -5)};
  // At frame 10 both video clips apply and clip_low wins, its track having order 0 against 1. The
  // music clip has the lowest order of all and runs to 500, so it would win everywhere if the
  // track's kind were not checked.
  std::vector<model::Clip> clips{clip("clip_top", "trk_v2", 0, 100), clip("clip_low", "trk_v1", 10, 20),
                                 clip("clip_music", "trk_m", 0, 500)};
  // The frames sit on the edges: clip_low starts at 10 and lasts 20, so 29 is its last frame and
  // 30 falls back to clip_top. At 100 only music is left, and -1 lies before everything; both give
  // null.
  struct Case {
    int64_t frame;
    const char* want;
  } cases[] = {{5, "clip_top"}, {10, "clip_low"}, {29, "clip_low"}, {30, "clip_top"}, {100, nullptr}, {-1, nullptr}};
  for (const auto& c : cases) {
    const model::Clip* got = tv::active_video_clip_at_frame(tracks, clips, c.frame);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.frame;
    } else {
      // Fatal, unlike the other checks, because the next line dereferences the pointer.
      ASSERT_NE(got, nullptr) << c.frame;
      EXPECT_EQ(got->id.str(), c.want) << c.frame;
    }
  }
  // A muted track is skipped and the next one shows through.
  tracks[1].muted = true;
  // Frame 15 lies inside both video clips, so only the mute can bring up clip_top.
  const model::Clip* got = tv::active_video_clip_at_frame(tracks, clips, 15);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id.str(), "clip_top");
}

TEST(TimelineState, RatesAndFrames) {
  EXPECT_DOUBLE_EQ(tv::timeline_rate({24, 1}), 24.0);
  EXPECT_NEAR(tv::timeline_rate({30000, 1001}), 29.97, 0.001);
  EXPECT_DOUBLE_EQ(tv::timeline_rate({24, 0}), 24.0);  // a zero denominator reads as 1
  EXPECT_DOUBLE_EQ(tv::timeline_rate({0, 1}), 1.0);    // at least 1
  // Rounded to the nearest whole number, but never below 1: 0.2 would otherwise round to 0.
  EXPECT_EQ(tv::whole_rate(23.976), 24);
  EXPECT_EQ(tv::whole_rate(30000.0 / 1001.0), 30);
  EXPECT_EQ(tv::whole_rate(0.2), 1);

  // Kept as a quotient, since a rounded 29.97 would drift away from the real frame boundaries.
  const double ntsc = 30000.0 / 1001.0;
  // Seconds before zero count as frame 0. 1.99 s at 24 fps is 47.76 frames, which gives 47.
  // Dividing by a fractional rate and multiplying again can land a hair under the whole number, so
  // plain truncation could lose a frame.
  struct Case {
    double secs, fps;
    int64_t frame;
  } cases[] = {
      {0.0, 24.0, 0},       {-3.0, 24.0, 0},     {2.5, 24.0, 60},
      {1.99, 24.0, 47},     // the frame begun, not the nearest
      {3.0 / ntsc, ntsc, 3},  // a playhead set from frame 3 reads back as 3 at 29.97
      {1001.0 / 24000.0 * 7, 24000.0 / 1001.0, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::frame_at(c.secs, c.fps), c.frame) << c.secs << " @ " << c.fps;
  // Every frame survives the round trip through seconds at 23.976 and 29.97.
  for (double fps : {24000.0 / 1001.0, ntsc, 25.0})
    for (int64_t f = 0; f < 5000; ++f) ASSERT_EQ(tv::frame_at(static_cast<double>(f) / fps, fps), f) << fps;
}

TEST(TimelineState, LengthAndSizes) {
  tv::TimelineUiState s;
  EXPECT_EQ(tv::timeline_length_frames({}, 600), 600);  // 240 + 72 < 600
  std::vector<model::Clip> clips{clip("clip_a", "trk_v", 900, 100)};
  // The last clip ends at 900 + 100 = 1000, and 72 frames of room follow it; this exceeds the 600
  // minimum.
  EXPECT_EQ(tv::timeline_length_frames(clips, 600), 1072);
  // With no clips the end counts as 240, and the same 72 are added.
  EXPECT_EQ(tv::timeline_length_frames({}, 0), 312);

  auto l = tv::compute_layout({}, {}, s, 1000.0f);
  EXPECT_EQ(l.content_height, 160.0f);  // 34 raised to the minimum
  EXPECT_EQ(l.content_width, 1800.0f);  // 600 frames x 3
  // The width is the larger of the frames' 1800 and the space available, so a wide window is
  // filled.
  l = tv::compute_layout({}, {}, s, 3000.0f);
  EXPECT_EQ(l.content_width, 2860.0f);  // available - 140
}

TEST(TimelineState, RailOrderAndHeights) {
  tv::TimelineUiState s;
  // The kind's group outranks order_index: the plugin track comes first in spite of its 9. Within
  // the video group the index decides, putting trk_v1 ahead of trk_v2 although it is listed later.
  std::vector<model::Track> tracks{
      track("trk_cap", model::TrackKind::Captions, 0), track("trk_sfx", model::TrackKind::Sfx, 3),
      track("trk_dia", model::TrackKind::Dialogue, 2), track("trk_v2", model::TrackKind::Video, 1),
      track("trk_v1", model::TrackKind::Video, 0),     track("trk_nar", model::TrackKind::Narration, 2),
      track("trk_plug", model::TrackKind::Plugins, 9), track("trk_3d", model::TrackKind::ThreeD, 0)};
  s.expanded_rails.insert("trk_v1");
  auto l = tv::compute_layout(tracks, {}, s, 800.0f);
  std::vector<std::string> order;
  // A rail holds an index into the track list given to compute_layout, so it must be looked up in
  // that same list.
  for (const auto& r : l.rails) order.push_back(tracks[r.track].id.str());
  // Dialogue and narration share a group and an order_index: list order stays.
  EXPECT_EQ(order, (std::vector<std::string>{"trk_plug", "trk_v1", "trk_v2", "trk_3d", "trk_dia", "trk_nar",
                                             "trk_sfx", "trk_cap"}));
  EXPECT_EQ(l.rails[0].top, 26.0f);
  EXPECT_EQ(l.rails[0].height, 28.0f);
  EXPECT_EQ(l.rails[1].height, 78.0f);  // expanded video
  EXPECT_TRUE(l.rails[1].expanded);
  // Each rail starts 3 points below the end of the one before: 26 + 28 + 3 = 57.
  EXPECT_EQ(l.rails[1].top, 26.0f + 28.0f + 3.0f);
  EXPECT_EQ(l.rails[2].height, 46.0f);
  EXPECT_EQ(l.rails[3].height, 30.0f);
  EXPECT_EQ(l.rails[4].height, 38.0f);
  float sum = 0;
  for (const auto& r : l.rails) sum += r.height + 3.0f;
  // The 34 is the height of a timeline without rails. The first five rails alone add up to 220, so
  // the minimum of 160 plays no part here.
  EXPECT_EQ(l.content_height, sum + 34.0f);
}

TEST(TimelineState, SnappingTable) {
  // Frame f stands at cl + f * ppf, so the playhead at frame 100 is at x = 400.
  const float cl = 100.0f;  // content left
  const float ppf = 3.0f;
  // Targets: 0, playhead 100, then clip edges.
  std::vector<int64_t> targets{0, 100, 40, 60, 200, 230};
  struct Case {
    const char* what;
    float x;   // card left after dx
    float dx;
    // Targets equal to the clip's own start or end are passed over, or a card would stick to the
    // place it is dragged from. With own_start 40, a card at x = 218 stays there though frame 40
    // is at 220.
    int64_t dur, own_start, own_end;
    bool snap_on;
    float want_x;
    // The guide is the target's x, not the card's. When the right edge snaps they differ: a card
    // at 365 is 30 wide and ends at 395, so it moves to 370 and the guide stands at 400.
    std::optional<float> guide;
  } cases[] = {
      {"left edge 7 points from the playhead snaps", cl + 300 - 7, 50, 10, 70, 80, true, cl + 300, cl + 300},
      {"8 points does not", cl + 300 - 8, 50, 10, 70, 80, true, cl + 300 - 8, std::nullopt},
      {"right edge snaps when the left does not", cl + 300 - 30 - 5, 50, 10, 70, 80, true, cl + 300 - 30, cl + 300},
      {"playhead wins over a nearer clip edge", cl + 305, 50, 10, 70, 80, true, cl + 300, cl + 300},
      {"no snapping off", cl + 298, 50, 10, 70, 80, false, cl + 298, std::nullopt},
      {"a tiny drag does not snap", cl + 298, 0.1f, 10, 70, 80, true, cl + 298, std::nullopt},
      {"own start and end are skipped", cl + 118, 5, 10, 40, 60, true, cl + 118, std::nullopt},
      {"frame 0 first", cl + 4, -20, 10, 70, 80, true, cl, cl},
      {"a short card's width is at least 16", cl + 600 - 16 + 3, 9, 2, 300, 302, true, cl + 600 - 16, cl + 600},
  };
  for (const auto& c : cases) {
    auto r = tv::snap_card(c.x, c.dx, ppf, c.dur, c.own_start, c.own_end, targets, cl, c.snap_on);
    EXPECT_FLOAT_EQ(r.x, c.want_x) << c.what;
    EXPECT_EQ(r.guide, c.guide) << c.what;
  }
  // With no clips, frame 0 and the playhead remain as targets, in that order.
  EXPECT_EQ(tv::snap_targets({}, 12), (std::vector<int64_t>{0, 12}));
}

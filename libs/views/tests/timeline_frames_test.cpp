// Frames in the timeline view: the one playhead frame that the toolbar's commands, its timecode
// and snapping use, and the ruler's ticks on frame 0's grid wherever the view is scrolled.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "ov/ui/test_driver.hpp"
#include "ov/views/timeline/parts.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "ov/views/timeline/view.hpp"

namespace tv = ov_app::timeline_view;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace cmd = ov_core::commands::cmd;
using ov_app::BinAction;
using ov_core::commands::Command;

namespace {

model::Track video_track(std::string id, int32_t order) {
  model::Track t;
  t.id = ids::TrackId(std::move(id));
  t.timeline_id = ids::TimelineId("tl_main");
  t.kind = model::TrackKind::Video;
  t.order_index = order;
  t.name = t.id.str();
  return t;
}

model::Clip title_clip(std::string id, std::string track_id, int64_t start, int64_t duration) {
  model::Clip c;
  c.id = ids::ClipId(std::move(id));
  c.track_id = ids::TrackId(std::move(track_id));
  c.name = c.id.str();
  c.source = model::clip_source::Title{"Card"};
  c.start_frame = start;
  c.duration_frames = duration;
  return c;
}

struct View {
  ov_app::ui_test::Driver ui;
  ov_app::ui::MemoryTextureStore textures;
  tv::TimelineUiState state;
  model::Timeline timeline;
  std::vector<model::Track> tracks{video_track("trk_v1", 0), video_track("trk_v2", 1)};
  std::vector<model::Clip> clips;
  std::vector<model::Marker> markers;
  std::vector<model::MediaItem> media;
  const model::MediaItem* selected = nullptr;

  View(uint32_t fps_num, uint32_t fps_den) {
    timeline.id = ids::TimelineId("tl_main");
    timeline.fps_num = fps_num;
    timeline.fps_den = fps_den;
    state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = false});
  }
  std::vector<BinAction> draw() {
    return tv::draw_timeline_view(state, textures,
                                  {"/nonexistent-project", &timeline, tracks, clips, markers, media, selected});
  }
  std::function<std::vector<BinAction>()> drawer() {
    return [this] { return draw(); };
  }
  float content_left() const { return ui.item("ruler").min.x; }
};

std::vector<Command> commands(const std::vector<BinAction>& actions) {
  std::vector<Command> out;
  for (const auto& a : actions)
    if (const auto* c = a.command()) out.push_back(*c);
  return out;
}

}  // namespace

// The frame begun, not the nearest: 1.99 s at 24 fps is 47.76 frames, so frame 47 everywhere.
TEST(TimelineFrames, TheToolbarActsOnTheFrameBegun) {
  View v(24, 1);
  v.clips = {title_clip("clip_a", "trk_v1", 0, 100)};
  model::MediaItem still;
  still.id = ids::MediaId("med_still");
  still.rel_path = "media/imports/still.png";
  still.kind = model::MediaKind::Image;
  v.media = {still};
  v.selected = &v.media[0];
  v.state.playhead_secs = 1.99;
  v.state.selected_clip = ids::ClipId("clip_a");
  v.ui.frames(2, v.drawer());

  EXPECT_TRUE(v.ui.find("00:01:23 \xC2\xB7 F47")) << "the toolbar's timecode";
  auto cmds = commands(v.ui.click("+ Add Clip", v.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::AddClip>(cmds[0]).start_frame, 47);
  cmds = commands(v.ui.click("Blade", v.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::SplitClip{ids::ClipId("clip_a"), 47}));
  cmds = commands(v.ui.click("Freeze", v.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::FreezeFrame{ids::ClipId("clip_a"), 47, 24}));
  cmds = commands(v.ui.click("+ Marker", v.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::AddMarker{ids::TimelineId("tl_main"), 47, "M1", "#f59e0b"}));
}

TEST(TimelineFrames, ACardSnapsToThePlayheadFrameBegun) {
  View v(24, 1);
  v.clips = {title_clip("clip_a", "trk_v1", 10, 20), title_clip("clip_b", "trk_v2", 200, 40)};
  v.state.playhead_secs = 1.99;  // frame 47, drawn at 47.76
  v.ui.frames(2, v.drawer());
  // Drop clip_a's left edge 2 points right of frame 47: within reach of the playhead frame, and
  // of nothing else.
  const float target_x = v.content_left() + 3.0f * 47.0f + 2.0f;
  const ImVec2 from = v.ui.item("clip:clip_a").center();
  const float dx = target_x - v.ui.item("card:clip_a").min.x;
  auto cmds = commands(v.ui.drag_between(from, ImVec2(from.x + dx, from.y), v.drawer(), 1));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<cmd::MoveClip>(cmds[0]).new_start_frame, 47);
}

// A playhead set from frame n reads back as n, however the seconds were reckoned; a hair less
// than a frame is still the frame before.
TEST(TimelineFrames, FramesSurviveTheirSecondsAtEveryRate) {
  struct Rate {
    uint32_t num, den;
  };
  for (Rate r : {Rate{30000, 1001}, Rate{24000, 1001}, Rate{60000, 1001}, Rate{24, 1}, Rate{25, 1}, Rate{50, 1}}) {
    const double fps = tv::timeline_rate({r.num, r.den});
    for (int64_t n = 0; n < 200000; n += (n < 2000 ? 1 : 97)) {
      const double by_rate = static_cast<double>(n) / fps;
      const double by_parts = static_cast<double>(n) * r.den / r.num;
      ASSERT_EQ(tv::frame_at(by_rate, fps), n) << n << " at " << r.num << "/" << r.den;
      ASSERT_EQ(tv::frame_at(by_parts, fps), n) << n << " at " << r.num << "/" << r.den;
      if (n > 0) {
        ASSERT_EQ(tv::frame_at((static_cast<double>(n) - 0.001) / fps, fps), n - 1) << n;
      }
    }
  }
  EXPECT_EQ(tv::frame_at(1.99, 24.0), 47);
  EXPECT_EQ(tv::frame_at(2.2, 24.0), 52);  // 52.8
  EXPECT_EQ(tv::frame_at(-0.01, 24.0), 0);
  EXPECT_EQ(tv::frame_at(std::nan(""), 24.0), 0);
}

// Scrolled far from the start, the labelled ticks are the ones frame 0's grid has there: the
// frames that are a whole number of minor steps and of label intervals, each labelled with its
// own time. At 25 fps and 3 points a frame that is every 150 frames (6 s): scrolled to frame
// 1000 the labels read 00:42 and 00:48.
TEST(TimelineFrames, RulerTicksComeFromFrameZerosGridWhenScrolled) {
  // At 3 points a frame every rate here labels every second: the label step is the whole rate.
  struct Case {
    uint32_t num, den;
    int64_t minor, fps_i;  // frames
  } cases[] = {{24, 1, 6, 24}, {25, 1, 6, 25}, {30000, 1001, 7, 30}, {50, 1, 12, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    View v(c.num, c.den);
    v.clips = {title_clip("clip_long", "trk_v1", 0, 4000)};
    auto d = v.drawer();
    v.ui.frames(2, d);
    const float ppf = v.state.px_per_frame;
    ASSERT_EQ(ppf, 3.0f);
    // Scroll right with the wheel, as a person would, until frame 1000 is at the left edge.
    v.ui.move_mouse(ImVec2(v.ui.item("timeline_visible").center().x, v.ui.item("ruler").max.y + 30.0f));
    for (int i = 0; i < 400; ++i) {
      const float first = (v.ui.item("timeline_visible").min.x - v.content_left()) / ppf;
      if (first >= 1000.0f) break;
      v.ui.scroll(0.0f, d, -1.0f);
      v.ui.frames(1, d);
    }
    const auto vis = v.ui.item("timeline_visible");
    const double first = (vis.min.x - v.content_left()) / ppf;
    const double last = (vis.max.x - v.content_left()) / ppf;
    ASSERT_GE(first, 1000.0);
    ASSERT_LT(first, 1020.0);

    const int64_t grid = std::lcm(c.minor, c.fps_i);
    std::vector<std::string> want, got;
    for (int64_t f = (static_cast<int64_t>(first) + grid - 1) / grid * grid; f <= last; f += grid)
      want.push_back(tv::ruler_label(f, c.fps_i));
    for (const auto& item : v.ui.recorded().items()) {
      if (!item.name.starts_with("ruler_label:")) continue;
      const double frame = (item.min.x - 4.0f - v.content_left()) / ppf;
      if (frame < first || frame > last) continue;  // drawn only for its text reaching in
      const std::string text = item.name.substr(12);
      got.push_back(text);
      const int64_t whole = std::llround(frame);
      EXPECT_NEAR(frame, static_cast<double>(whole), 0.01) << text;
      EXPECT_EQ(whole % grid, 0) << text << " at frame " << whole;
      EXPECT_EQ(text, tv::ruler_label(whole, c.fps_i)) << "at frame " << whole;
    }
    EXPECT_EQ(got, want);
    if (c.num == 25) {
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[0], "00:42");
      EXPECT_EQ(got[1], "00:48");
    }
  }
}

// The viewer panel as drawn: transport buttons, timecode, status line, pills and placeholder,
// driven headlessly.
#include <gtest/gtest.h>

#include "ov/app/viewer/viewer.hpp"
#include "ov/views/timeline/state.hpp"
#include "ov/ui/test_driver.hpp"
#include "viewer_fixture.hpp"

namespace ov_app::viewer {
namespace {

using namespace testing;
using model::FrameRate;

// Timecode counts whole frames against the rate rounded to a whole number, without dropping any:
// 1500 at 24 is 62 s and 12 frames, so 00:01:02:12. At 30000/1001 the base is 30, so 107892 gives
// 3596 s and 12 frames, 00:59:56:12, where drop-frame counting would read one hour. Hours run on
// past a day instead of wrapping, and a negative frame reads as zero.
TEST(ViewerTimecode, AtTheTimelinesOwnRate) {
  struct Case {
    int64_t frame;
    FrameRate rate;
    const char* want;
  };
  for (const Case& c : {Case{0, {24, 1}, "00:00:00:00"}, Case{1500, {24, 1}, "00:01:02:12"},
                        Case{86400 * 24 + 23, {24, 1}, "24:00:00:23"}, Case{1500, {25, 1}, "00:01:00:00"},
                        Case{1499, {25, 1}, "00:00:59:24"}, Case{1800, {30000, 1001}, "00:01:00:00"},
                        Case{107892, {30000, 1001}, "00:59:56:12"}, Case{-5, {24, 1}, "00:00:00:00"},
                        Case{59, {60000, 1001}, "00:00:00:59"}}) {
    EXPECT_EQ(timecode_text(c.frame, c.rate), c.want) << c.frame << " at " << c.rate.num << "/" << c.rate.den;
  }
  EXPECT_EQ(rate_text({24, 1}), "24 fps");
  EXPECT_EQ(rate_text({25, 1}), "25 fps");
  // Fractional rates keep up to three decimals with trailing zeros trimmed, hence 29.97 beside
  // 23.976; an unreduced 48/2 reads as its value, 24.
  EXPECT_EQ(rate_text({30000, 1001}), "29.97 fps");
  EXPECT_EQ(rate_text({24000, 1001}), "23.976 fps");
  EXPECT_EQ(rate_text({48, 2}), "24 fps");
  EXPECT_EQ(format_pill_text(std::pair{1280u, 720u}, {25, 1}), "1280×720  ·  Linear Float  ·  25 fps");
  // With no picture size the pill drops that part together with its separator.
  EXPECT_EQ(format_pill_text(std::nullopt, {24, 1}), "Linear Float  ·  24 fps");
}

// A time falls in the frame that has already begun, so the product is rounded down: 1.99 s at 24
// fps is 47.76, frame 47, and 1 s at 30000/1001 is still frame 29. Times before zero give frame 0.
TEST(ViewerTimecode, PlayheadFrameAndStep) {
  EXPECT_EQ(timeline_view::frame_at(1.99, 24.0), 47);
  EXPECT_EQ(timeline_view::frame_at(-0.5, 24.0), 0);
  EXPECT_EQ(timeline_view::frame_at(1.0, 30000.0 / 1001.0), 29);
  // "+1 s" stops at the timeline's real end, however short or long it is.
  EXPECT_DOUBLE_EQ(step_forward(3.0, 60.0), 4.0);
  EXPECT_DOUBLE_EQ(step_forward(59.5, 60.0), 60.0);
  EXPECT_DOUBLE_EQ(step_forward(24.5, 40.0), 25.5);  // not held at 25 s
  EXPECT_DOUBLE_EQ(step_forward(0.0, 0.0), 0.0);     // an empty timeline
}

// The pill is the text plus 6 points left and right and 3 above and below. The anchor says which
// point of that box sits on the given position: 0 keeps the left or top edge there, 1 the middle,
// 2 the far edge. For h = 1, x is 100 - 52 / 2 = 74; for v = 2, y is 50 - 16 = 34.
TEST(ViewerPill, AnchorsPlaceTheBox) {
  const ImVec2 text(40.0f, 10.0f);  // pill 52 x 16
  struct Case {
    uint8_t h, v;
    float x, y;
  };
  for (const Case& c : {Case{0, 0, 100, 50}, Case{1, 0, 74, 50}, Case{2, 0, 48, 50}, Case{0, 1, 100, 42},
                        Case{2, 2, 48, 34}}) {
    const PillRect r = hud_pill_rect(hud_anchor(c.h, c.v), text, ImVec2(100.0f, 50.0f));
    EXPECT_FLOAT_EQ(r.min.x, c.x) << int(c.h) << "," << int(c.v);
    EXPECT_FLOAT_EQ(r.min.y, c.y) << int(c.h) << "," << int(c.v);
    EXPECT_FLOAT_EQ(r.max.x - r.min.x, 52.0f);
    EXPECT_FLOAT_EQ(r.max.y - r.min.y, 16.0f);
  }
  // The horizontal part is in the low byte and the vertical part in the high byte.
  EXPECT_EQ(hud_anchor(2, 1), 0x0102);
}

// Holds what must outlive a single draw: the driver, the viewer's state and the textures carry
// over from frame to frame, while a test edits `frame` and `status` between draws. The actions a
// draw returns are only reported, never applied, so the playhead stays where the test put it.
struct Panel {
  ov_app::ui_test::Driver ui;
  ViewerState state;
  ov_app::ui::MemoryTextureStore textures;
  PictureSettings settings;
  ViewerFrame frame;
  std::optional<std::string> status;

  Panel() {
    // The frame points at this object's own `status`, so a later assignment to it shows at the
    // next draw; a copied Panel would still point at the original's.
    frame.status = &status;
    frame.end_secs = 40.0;
  }
  ViewerActions draw() {
    PictureContext ctx{nullptr, nullptr, nullptr, &textures, {}};
    return draw_viewer(state, ctx, settings, frame);
  }
  // Runs a gesture that draws several frames and folds their actions into one result, since the
  // request may come from any of them. Toggles are or-ed; for the playhead the last frame that
  // asks wins.
  template <class G>
  ViewerActions gesture(G&& g) {
    ViewerActions all;
    auto frames = g([this] { return draw(); });
    for (const ViewerActions& a : frames) {
      all.toggle_play = all.toggle_play || a.toggle_play;
      all.toggle_fill = all.toggle_fill || a.toggle_fill;
      if (a.set_playhead_secs) all.set_playhead_secs = a.set_playhead_secs;
    }
    return all;
  }
  ViewerActions click(std::string_view name) {
    return gesture([&](auto draw) { return ui.click(name, draw); });
  }
};

TEST(ViewerPanel, TransportButtonsAskForTheirChanges) {
  Panel p;
  p.frame.playhead_secs = 24.5;
  p.ui.frame([&] { return p.draw(); });
  EXPECT_TRUE(p.click("Play").toggle_play);
  // The playhead is still 24.5 here, because the Play click before it changed nothing in `frame`.
  EXPECT_EQ(p.click("Step +1s").set_playhead_secs, 25.5);
  EXPECT_EQ(p.click("Jump to start").set_playhead_secs, 0.0);
  EXPECT_TRUE(p.click("` (grave accent): Fill workspace").toggle_fill);
  p.frame.playing = true;
  // Draws once so that the button carries its new label before it is looked up by name.
  p.ui.frame([&] { return p.draw(); });
  EXPECT_TRUE(p.ui.find("Pause"));
  EXPECT_FALSE(p.ui.find("Play"));
  EXPECT_TRUE(p.click("Pause").toggle_play);
  p.frame.playhead_secs = 39.6;
  // 39.6 + 1 would pass the 40 s end set in the constructor, so the request is held at 40.0.
  EXPECT_EQ(p.click("Step +1s").set_playhead_secs, 40.0);
}

// No project is set, so there is no picture and the placeholder stands in; the status line is
// drawn only once there is a text for it.
TEST(ViewerPanel, PlaceholderPillsAndStatus) {
  Panel p;
  p.ui.frame([&] { return p.draw(); });
  EXPECT_TRUE(p.ui.find("Live GPU Picture Engine — Real-Time Cut"));
  EXPECT_TRUE(p.ui.find("Import media into Bin or add a clip to Timeline"));
  EXPECT_TRUE(p.ui.find("Main Cut · Composite Out"));
  EXPECT_TRUE(p.ui.find("Linear Float  ·  24 fps"));
  EXPECT_FALSE(p.ui.find("viewer_status"));
  p.status = "Saved still";
  p.frame.rate = {25, 1};
  p.ui.frame([&] { return p.draw(); });
  EXPECT_TRUE(p.ui.find("viewer_status"));
  EXPECT_TRUE(p.ui.find("Linear Float  ·  25 fps"));
  // The pill sits 8 points inside the picture area's top-right corner.
  auto area = p.ui.item("viewer_picture");
  auto pill = p.ui.item("Linear Float  ·  25 fps");
  EXPECT_NEAR(pill.max.x, area.max.x - 8.0f, 0.01f);
  EXPECT_NEAR(pill.min.y, area.min.y + 8.0f, 0.01f);
  EXPECT_GE(area.height(), 120.0f);
}

TEST(ViewerPanel, APictureIsFittedIntoTheArea) {
  Panel p;
  Project project;
  auto video = track("v", model::TrackKind::Video, 0);
  auto still = item("s", "media/s.png", model::MediaKind::Image);
  project.tracks = {video};
  project.clips = {clip("c", video, media(still), 0, 48)};
  project.bin = {still};
  // `frame` keeps only a pointer to this view, so it has to live until the last draw.
  const ProjectView view = project.view();
  p.frame.project = &view;
  // A picture of 200 x 100 already in the texture (as after an earlier frame).
  std::vector<uint8_t> px(200 * 100 * 4, 9);
  // The texture and its sizes are set by hand because `draw` passes no other picture sources than
  // the texture store.
  p.state.texture = *p.textures.upload(kViewerTexture, 200, 100, px);
  p.state.frame_width = 200;
  p.state.frame_height = 100;
  p.state.source_width = 200;
  p.state.source_height = 100;
  p.ui.frame([&] { return p.draw(); });
  auto area = p.ui.item("viewer_picture");
  auto image = p.ui.item("viewer_image");
  EXPECT_NEAR(image.width() / image.height(), 2.0f, 0.01f);
  // The picture keeps its 2:1 shape and grows until one dimension meets the area less 6 points on
  // each side; which one depends on the area's own shape, so either may match.
  EXPECT_TRUE(std::abs(image.width() - (area.width() - 12.0f)) < 0.01f ||
              std::abs(image.height() - (area.height() - 12.0f)) < 0.01f);
  EXPECT_TRUE(p.ui.find("200×100  ·  Linear Float  ·  24 fps"));
  EXPECT_FALSE(p.ui.find("Live GPU Picture Engine — Real-Time Cut"));
  // No source this frame: the texture is not drawn.
  p.frame.playhead_secs = 10.0;
  p.ui.frame([&] { return p.draw(); });
  EXPECT_FALSE(p.ui.find("viewer_image"));
  EXPECT_TRUE(p.ui.find("Linear Float  ·  24 fps"));
}

}  // namespace
}  // namespace ov_app::viewer

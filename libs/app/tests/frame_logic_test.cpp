/*
 * Checks the small calculations behind a frame with plain numbers, no window and no project on
 * disk. The playback tests follow one chain: the playhead advances by the frame's time or by what
 * is heard, is wrapped at the loop's length, and its place within a picture sets how soon the next
 * draw is due. The rest cover key decisions, panel geometry, window titles and timeline rates. No
 * state passes between tests, so each case can be read and changed alone.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "ov/app/frame_logic.hpp"

using namespace ov_app;

// With no sound position the frame's own time counts, capped at 0.1 s: a 0.5 s stall moves 2.0 to
// 2.1, while 0.016 s passes through whole.
TEST(PlaybackClock, OnTheWallClockAdvancesAtMostATenthOfASecondPerFrame) {
  EXPECT_DOUBLE_EQ(playback_advance(2.0, 0.5, std::nullopt), 2.1);
  EXPECT_DOUBLE_EQ(playback_advance(2.0, 0.016, std::nullopt), 2.016);
}

// The result is the later of the old position and the heard one. 25.03 comes back unwrapped, since
// wrapping is a separate step.
TEST(PlaybackClock, OnceHeardStandsWhereTheSoundIsAndNeverStepsBack) {
  const struct {
    double run, dt, heard, want;
    const char* what;
  } cases[] = {
      {3.0, 0.016, 3.7, 3.7, "a frame that took 0.7 s: the sound went on"},
      {3.0, 0.5, 3.01, 3.01, "the sound, not the frame's time"},
      {3.0, 0.016, 2.995, 3.0, "a reading a little behind: the picture waits"},
      {24.98, 0.016, 25.03, 25.03, "counted on past the loop's end"},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(playback_advance(c.run, c.dt, c.heard), c.want) << c.what;
  EXPECT_DOUBLE_EQ(playback_advance(3.0, 0.05, std::nan("")), 3.05) << "a reading of no number is none";
}

TEST(PlaybackClock, WrapsAfterTheLoopAndShortOrBrokenLoopsStayFinite) {
  // 600 frames at 24 a second last 25 s, so 25.05 lands 0.05 into the next lap.
  EXPECT_DOUBLE_EQ(playback_loop_secs(24.0, 600), 25.0);
  EXPECT_NEAR(playback_wrap(25.05, playback_loop_secs(24.0, 600)), 0.05, 1e-9);
  // Two whole laps of 25 are taken off, so subtracting the length once would not do.
  EXPECT_NEAR(playback_wrap(51.0, 25.0), 1.0, 1e-9) << "laps counted on";
  EXPECT_DOUBLE_EQ(playback_loop_secs(24.0, 10), 1.0) << "a loop shorter than 1 s is 1 s long";
  // A zero frame rate gives an endless loop, a NaN one no number: neither breaks the clock.
  EXPECT_DOUBLE_EQ(playback_wrap(3.1, playback_loop_secs(0.0, 600)), 3.1);
  EXPECT_DOUBLE_EQ(playback_loop_secs(std::nan(""), 600), 1.0);
  EXPECT_TRUE(std::isfinite(playback_wrap(std::nan(""), 25.0)));
}

TEST(PlaybackPace, TheWindowDrawsNextWhenThePictureMoves) {
  // The bounds on the wait: one frame of a 60 Hz display, and a twentieth of a second.
  const double lo = 1.0 / 60.0, hi = 0.05;
  const struct {
    double playhead, fps, rate, want;
    const char* what;
  } cases[] = {
      {10.0 / 24.0, 24.0, 1.0, 1.0 / 24.0, "on a frame's start: a whole frame"},
      {10.25 / 24.0, 24.0, 1.0, 0.75 / 24.0, "a quarter in"},
      {(10.0 - 1e-9) / 24.0, 24.0, 1.0, 1.0 / 24.0, "a hair below a frame counts as on it, as the viewer shows it"},
      {10.5 / 25.0, 25.0, 1.0, 0.5 / 25.0, "another rate"},
      {10.5 / 24.0, 24.0, -1.0, 0.5 / 24.0, "backwards: to the frame's own start"},
      {10.0 / 24.0, 24.0, -1.0, lo, "backwards from a frame's start: at once, a display frame at the least"},
      {10.0 / 24.0, 24.0, 8.0, lo, "a fast shuttle: never faster than the display"},
      {10.0 / 24.0, 12.0, 1.0, hi, "a slow picture: the meters still move 20 times a second"},
      {1.0, 0.0, 1.0, hi, "no rate"},
      {1.0, 24.0, 0.0, hi, "standing still"},
      {std::nan(""), 24.0, 1.0, hi, "no playhead"},
  };
  // The wait is the part of the picture left, divided by rate and speed, then held within the
  // bounds. At speed 8 a whole picture lasts 1/192 s, which is raised to 1/60; at 12 fps it lasts
  // 1/12 s, which is cut to 0.05.
  for (const auto& c : cases)
    EXPECT_NEAR(secs_to_next_picture(c.playhead, c.fps, c.rate, lo, hi), c.want, 1e-9) << c.what;
}

TEST(HistoryKeys, RedoNeverAlsoUndoes) {
  // The first and third arguments must both be true for either action; the second alone picks redo
  // over undo.
  EXPECT_EQ(history_key(true, false, true), HistoryKey::Undo);
  EXPECT_EQ(history_key(true, true, true), HistoryKey::Redo);
  EXPECT_EQ(history_key(false, false, true), HistoryKey::None);
  EXPECT_EQ(history_key(true, false, false), HistoryKey::None);
}

TEST(FillKey, FillsTheHoveredPanelOrRestores) {
  EXPECT_EQ(fill_after_space(3, 2), 2);
  EXPECT_EQ(fill_after_space(3, 3), 3);
  EXPECT_EQ(fill_after_space(2, 0), 3);  // restores whatever is hovered now
}

TEST(WorkspaceGeometry, PanelRangesFollowTheScreen) {
  EXPECT_FLOAT_EQ(clamp_right_width(310, 1360), 310);
  EXPECT_FLOAT_EQ(clamp_right_width(100, 1360), 220);
  EXPECT_FLOAT_EQ(clamp_right_width(5000, 1360), 0.55f * 1360);
  // Here 0.55 of the width is 165, under the minimum of 220, so the upper limit stops at 260 and
  // the range stays in order.
  EXPECT_FLOAT_EQ(clamp_right_width(5000, 300), 260);
  EXPECT_FLOAT_EQ(clamp_lower_height(320, 860), 320);
  EXPECT_FLOAT_EQ(clamp_lower_height(10, 860), 140);
  EXPECT_FLOAT_EQ(clamp_lower_height(5000, 860), 680);
  EXPECT_FLOAT_EQ(clamp_lower_height(5000, 200), 160);

  // The right panel starts at 1360 - 310 = 1050 and the lower one at 860 - 320 = 540; the viewer
  // gets what is left below the 40-point top bar.
  WorkspaceLayout l = workspace_layout(1360, 860, 310, 320);
  EXPECT_FLOAT_EQ(l.top_max.y, 40);
  EXPECT_FLOAT_EQ(l.right_min.x, 1050);
  EXPECT_FLOAT_EQ(l.right_min.y, 40);
  EXPECT_FLOAT_EQ(l.right_max.y, 860);
  EXPECT_FLOAT_EQ(l.lower_min.y, 540);
  EXPECT_FLOAT_EQ(l.lower_max.x, 1050);
  EXPECT_FLOAT_EQ(l.viewer_max.y, 540);
  EXPECT_FLOAT_EQ(l.viewer_min.y, 40);
}

TEST(ManagerWindows, TitlesAndSizes) {
  EXPECT_EQ(manager_window_title(1), "Plugins (Independent · Updatable)");
  EXPECT_EQ(manager_window_title(2), "Workflow Packs (Independent · Updatable)");
  EXPECT_EQ(manager_window_title(3), "Providers (Your Keys · Live Models · Step 5)");
  EXPECT_EQ(manager_window_title(4), "Account (Supabase Offline Session)");
  EXPECT_EQ(manager_window_title(5), "Hotkeys");
  EXPECT_EQ(manager_window_title(0), "");
  EXPECT_FLOAT_EQ(manager_window_default_size(1).x, 600);
  EXPECT_FLOAT_EQ(manager_window_default_size(3).x, 460);
  EXPECT_FLOAT_EQ(manager_window_default_size(5).y, 620);
}

TEST(TimelineRate, TrueRatesAndTheirLabels) {
  struct Case {
    uint32_t num, den;
    double rate;
    const char* label;
  };
  // A zero in either part falls back to 24. Labels are rounded and drop trailing zeros, but the
  // rate keeps the exact fraction.
  const Case cases[] = {{24, 1, 24.0, "24"},           {25, 1, 25.0, "25"},
                        {30000, 1001, 30000.0 / 1001.0, "29.97"}, {24000, 1001, 24000.0 / 1001.0, "23.976"},
                        {60, 2, 30.0, "30"},          {0, 1, 24.0, "24"},
                        {24, 0, 24.0, "24"}};
  for (const auto& c : cases) {
    ov_core::model::Timeline t;
    t.fps_num = c.num;
    t.fps_den = c.den;
    EXPECT_DOUBLE_EQ(timeline_rate(t), c.rate) << c.num << "/" << c.den;
    EXPECT_EQ(fps_label(t), c.label) << c.num << "/" << c.den;
  }
}

TEST(TimelineRate, PlaybackLoopsOverTheLastClipOrTheMinimumLength) {
  ov_core::model::Timeline t;
  t.fps_num = 30000;
  t.fps_den = 1001;
  std::vector<ov_core::model::Clip> clips(2);
  clips[0].start_frame = 100;
  clips[0].duration_frames = 50;
  clips[1].start_frame = 0;
  clips[1].duration_frames = 1199;
  // The clips end at 150 and 1199, and the furthest end wins even though that clip starts first.
  auto loop = playback_loop(t, clips, 600);
  EXPECT_EQ(loop.frames, 1199);
  EXPECT_DOUBLE_EQ(loop.fps, 30000.0 / 1001.0);
  EXPECT_EQ(playback_loop(t, {}, 600).frames, 600);
}

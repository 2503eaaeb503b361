// One playhead frame in the whole workspace: while the cut plays, the viewer's timecode under the
// picture and the timeline toolbar's timecode name the same frame in every drawn frame.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace {

using ov_app::testing::PanelWorkspace;

// The frame the viewer's "HH:MM:SS:FF" names at 24 fps, if it was drawn.
std::optional<int64_t> viewer_frame(const ov_app::ui::ItemRecorder& recorded) {
  for (const auto& item : recorded.items()) {
    int h = 0, m = 0, s = 0, f = 0;
    char tail = 0;
    if (item.name.size() == 11 && std::sscanf(item.name.c_str(), "%2d:%2d:%2d:%2d%c", &h, &m, &s, &f, &tail) == 4)
      return ((h * 60 + m) * 60 + s) * 24 + f;
  }
  return std::nullopt;
}

// The frame after " · F" in the toolbar's timecode, if it was drawn.
std::optional<int64_t> toolbar_frame(const ov_app::ui::ItemRecorder& recorded) {
  const std::string mark = " \xC2\xB7 F";
  for (const auto& item : recorded.items()) {
    const size_t at = item.name.find(mark);
    if (at != std::string::npos) return std::stoll(item.name.substr(at + mark.size()));
  }
  return std::nullopt;
}

TEST(PlayheadFrame, TheViewerAndTheToolbarShowOneFrameWhilePlaying) {
  PanelWorkspace w;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_EQ(w.app->lower_view, ov_app::kLowerTimeline);

  // As seen in use: 2.2 s at 24 fps is 52.8 frames, frame 52 = 00:00:02:04.
  w.app->timeline_ui.playhead_secs = 2.1;
  w.app->playing = true;
  w.ui.frames(1, d);
  w.fakes.clock->advance(std::chrono::milliseconds(100));
  w.ui.frames(1, d);
  ASSERT_NEAR(w.app->timeline_ui.playhead_secs, 2.2, 1e-9);
  EXPECT_TRUE(w.ui.find("00:00:02:04"));
  EXPECT_TRUE(w.ui.find("00:02:04 \xC2\xB7 F52"));

  // Frame after frame of playback at an uneven pace, the two never disagree.
  for (int i = 0; i < 60; ++i) {
    w.fakes.clock->advance(std::chrono::milliseconds(23 + (i * 7) % 31));
    w.ui.frames(1, d);
    const auto in_viewer = viewer_frame(w.ui.recorded());
    const auto in_toolbar = toolbar_frame(w.ui.recorded());
    ASSERT_TRUE(in_viewer && in_toolbar) << i;
    ASSERT_EQ(*in_viewer, *in_toolbar) << "at " << w.app->timeline_ui.playhead_secs << " s";
  }
  w.app->playing = false;
  w.ui.frames(1, d);
}

}  // namespace

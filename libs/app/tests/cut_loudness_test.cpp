// The Project menu's loudness of the cut, with the real hub: the figures of the cut's sound come
// to the status line once the worker has measured them, and the In-Out stretch asks for marks.
#include <algorithm>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"

using namespace ov_app;

namespace {

TEST(CutLoudness, TheMenuMeasuresTheCutOnAWorkerAndSaysItsFigures) {
  ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off};
  auto d = w.drawer();
  const auto timeline = *w.p().selected_timeline;
  const auto& tracks = w.p().tracks_by_timeline[timeline.str()];
  auto music = std::ranges::find_if(tracks, [](const auto& t) { return t.kind == ov_core::model::TrackKind::Music; });
  ASSERT_NE(music, tracks.end());
  w.app->run_human_command(ov_core::commands::cmd::AddClip{
      music->id, "Bed", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"sfx:bed"}}, 0, 96, 0, 1.0});
  w.ui.frames(2, d);

  struct Case {
    const char* item;
    const char* status_starts;
  };
  const std::string name = w.p().selected_timeline_record()->name;
  const std::string no_marks = "Loudness error: Timeline '" + name + "' has no In or Out mark";
  const Case cases[] = {
      {"Loudness of the Cut", "Loudness of the cut: "},
      {"Loudness of In-Out", no_marks.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    w.app->status.reset();
    w.ui.click("Project menu", d);
    w.ui.click(c.item, d);
    ASSERT_TRUE(w.app->cut_loudness) << w.status();
    w.app->cut_loudness->task->wait();
    w.ui.frames(1, d);
    EXPECT_FALSE(w.app->cut_loudness);
    EXPECT_EQ(w.status().rfind(c.status_starts, 0), 0u) << w.status();
  }
  // The bed is heard at its level: a figure in LUFS and a true peak below full scale.
  w.app->start_cut_loudness(false);
  ASSERT_TRUE(w.app->cut_loudness);
  w.app->cut_loudness->task->wait();
  w.ui.frames(1, d);
  EXPECT_NE(w.status().find(" LUFS integrated \xC2\xB7 range "), std::string::npos) << w.status();
  EXPECT_NE(w.status().find(" dBTP"), std::string::npos) << w.status();
}

}  // namespace

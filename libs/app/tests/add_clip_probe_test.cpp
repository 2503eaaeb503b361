// "+ Add Clip" of a sound or a video reads the medium's length with ffprobe off the UI thread:
// the frame that takes the click returns at once and frames go on while ffprobe works, the clip
// is added with the length found once it answers, and a file that never answers ends at the
// probe's time limit with the fallback length of 4 seconds. ffprobe is a stand-in first on
// PATH, the way the program finds the real one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/testing/scoped_env.hpp"
#include "panel_fixture.hpp"
#include "stand_in_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
using ov_app::testing::PanelWorkspace;

// What ffprobe reports for a sound of 2.5 s: 60 frames at 24 fps.
constexpr const char* kSoundReport = R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"2.5"}})";

// A stand-in ffprobe, first on PATH while it lives (declare it before the app, so that it
// outlives it). Each run notes its pid in `pids` and runs `body`.
struct StandInProbe {
  ov_testing::TempDir dir;
  fs::path pids = dir / "pids";
  std::optional<ov_testing::ScopedEnv> path;

  explicit StandInProbe(const std::string& body) {
    ov_app::testing::pid_noting_program(dir.path(), "ffprobe", pids, body);
    const char* old = std::getenv("PATH");
    const std::string search = dir.path().string() + ":" + (old ? old : "/usr/bin:/bin");
    path.emplace("PATH", search.c_str());
  }
  // Prints `report` once the test lets it go (or after `hold_limit`), as ffprobe prints its
  // JSON report.
  static std::string held_body(const fs::path& go, const std::string& report, std::chrono::seconds hold_limit) {
    return "i=0\nwhile [ ! -e '" + go.string() + "' ] && [ $i -lt " + std::to_string(hold_limit.count() * 20) +
           " ]; do sleep 0.05; i=$((i+1)); done\nprintf '%s' '" + report + "'";
  }
};

// A sound in the bin, selected, and the timeline filling the window. (The viewer, which would
// read the selected sound too, is not drawn then: every ffprobe run is the clip's.)
model::MediaItem selected_sound(PanelWorkspace& w, const std::string& name) {
  const fs::path file = w.make_file(name, "RIFF");
  auto imported = w.p().hub.execute_human_command(cmd::ImportMedia{file.native(), model::MediaKind::Audio, "Imported"});
  EXPECT_TRUE(imported.has_value()) << imported.error().display();
  // The import's events are taken (a new medium brings the bin into view while Follow is on).
  w.ui.frames(1, w.drawer());
  EXPECT_EQ(w.p().bin_media.size(), 1u);
  w.app->bin.selected = w.p().bin_media.at(0).id;
  w.app->lower_view = ov_app::kLowerTimeline;
  w.app->filled_panel = ov_app::kPanelLower;
  return w.p().bin_media.at(0);
}

const std::vector<model::Clip>& clips(PanelWorkspace& w) {
  return w.p().clips_by_timeline[w.p().selected_timeline->str()];
}

// Draws frames until `done` holds, or a generous bound passes (a broken build then fails
// instead of hanging); frames are what brings the answer in.
template <class P>
bool frames_until(PanelWorkspace& w, const std::function<void()>& draw, P done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    w.ui.frames(1, draw);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(AddClip, FramesGoOnWhileFfprobeReadsTheLengthThenTheClipTakesIt) {
  ov_testing::TempDir scratch;
  const fs::path go = scratch / "go";
  // Held for at most 20 s: a window that waited for it would find the clip added by then.
  StandInProbe probe(StandInProbe::held_body(go, kSoundReport, std::chrono::seconds(20)));
  PanelWorkspace w;
  const model::MediaItem sound = selected_sound(w, "line.wav");
  auto d = w.drawer();
  w.ui.frames(2, d);
  EXPECT_TRUE(ov_app::testing::read_pids(probe.pids).empty());

  w.ui.click("+ Add Clip", d);
  ASSERT_TRUE(ov_app::testing::wait_for_runs(probe.pids, 1));
  // ffprobe is held: frames go on, the status line says what the clip waits for, nothing is
  // added yet, and a second click meanwhile is not taken.
  w.ui.frames(3, d);
  EXPECT_EQ(w.status(), "Reading the length of line.wav…");
  EXPECT_TRUE(clips(w).empty());
  w.ui.click("+ Add Clip", d);
  EXPECT_TRUE(clips(w).empty());

  std::ofstream(go).flush();
  ASSERT_TRUE(frames_until(w, d, [&] { return !clips(w).empty(); })) << w.status();
  w.ui.frames(1, d);
  ASSERT_EQ(clips(w).size(), 1u);
  const model::Clip& clip = clips(w)[0];
  EXPECT_EQ(clip.name, "line.wav");
  EXPECT_EQ(clip.source, model::ClipSource(model::clip_source::Media{sound.id}));
  EXPECT_EQ(clip.duration_frames, 60);
  EXPECT_EQ(w.status(), "Added clip 'line.wav'");
  // The human's command, undoable as ever; the length was read once, not again on the UI thread.
  EXPECT_EQ(w.p().history.front().command_name, "add_clip");
  EXPECT_TRUE(w.p().history.front().actor.is_human());
  EXPECT_EQ(ov_app::testing::read_pids(probe.pids).size(), 1u);
}

TEST(AddClip, AFileThatNeverAnswersEndsAtTheTimeLimitWithTheFallbackLength) {
  // Held for 10 s at most, far beyond the limit.
  StandInProbe probe("exec sleep 10");
  PanelWorkspace w(PanelWorkspace::Gpu::Off,
                   [](ov_app::AppOptions& o) { o.probe_time_limit = std::chrono::milliseconds(300); });
  selected_sound(w, "stalled.wav");
  auto d = w.drawer();
  w.ui.frames(2, d);

  w.ui.click("+ Add Clip", d);
  ASSERT_TRUE(ov_app::testing::wait_for_runs(probe.pids, 1));
  const int pid = ov_app::testing::read_pids(probe.pids).at(0);
  ASSERT_TRUE(frames_until(w, d, [&] { return !clips(w).empty(); })) << w.status();
  EXPECT_TRUE(ov_app::testing::reaped(pid));
  w.ui.frames(1, d);
  ASSERT_EQ(clips(w).size(), 1u);
  // 4 seconds at the timeline's 24 frames a second, as for any medium whose probe failed.
  EXPECT_EQ(clips(w)[0].duration_frames, 96);
  EXPECT_EQ(w.status(), "Added clip 'stalled.wav'");
}

// Closing the project while ffprobe is held stops it: nothing waits for it and nothing is added.
TEST(AddClip, ClosingTheProjectStopsTheProbe) {
  StandInProbe probe("exec sleep 10");
  PanelWorkspace w;
  selected_sound(w, "line.wav");
  auto d = w.drawer();
  w.ui.frames(2, d);
  w.ui.click("+ Add Clip", d);
  ASSERT_TRUE(ov_app::testing::wait_for_runs(probe.pids, 1));
  const int pid = ov_app::testing::read_pids(probe.pids).at(0);

  w.app->close_project();
  w.ui.frames(2, d);
  // The probe's worker ends with it; joining the workers waits for nothing held.
  w.app->workers.stop_all();
  EXPECT_TRUE(ov_app::testing::reaped(pid));
  EXPECT_FALSE(w.app->project_open());
}

}  // namespace

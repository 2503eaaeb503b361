// "+ Add Clip" of a sound or a video reads the medium's length in the program, off the UI
// thread: the frame that takes the click returns at once and frames go on while the length is
// read, the clip is added with the length found, and a file that gives none (no media, or one
// that would never answer) gets the fallback length of 4 seconds. No ffprobe runs for it: a
// stand-in first on PATH, the way the program would find the real one, notes any run.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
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

// A stand-in ffprobe, first on PATH while it lives (declare it before the app, so that it
// outlives it). Each run notes its pid in `pids`.
struct StandInProbe {
  ov_testing::TempDir dir;
  fs::path pids = dir / "pids";
  std::optional<ov_testing::ScopedEnv> path;

  StandInProbe() {
    ov_app::testing::pid_noting_program(dir.path(), "ffprobe", pids, "exit 1");
    const char* old = std::getenv("PATH");
    const std::string search = dir.path().string() + ":" + (old ? old : "/usr/bin:/bin");
    path.emplace("PATH", search.c_str());
  }
  size_t runs() const { return ov_app::testing::read_pids(pids).size(); }
};

// A WAV file of 2.5 s (8 kHz, mono, 8 bits): 60 frames at 24 fps.
std::string wav_of_two_and_a_half_seconds() {
  constexpr uint32_t kData = 20000;
  std::string b;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&](uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  b += "RIFF";
  u32(36 + kData);
  b += "WAVEfmt ";
  u32(16);
  u16(1);     // PCM
  u16(1);     // mono
  u32(8000);  // samples a second
  u32(8000);  // bytes a second
  u16(1);     // block
  u16(8);     // bits
  b += "data";
  u32(kData);
  b.append(kData, static_cast<char>(0x80));
  return b;
}

// Holds the worker of "+ Add Clip" before it reads, until the test lets it go or the worker is
// stopped.
struct Gate {
  std::mutex m;
  std::condition_variable_any cv;
  bool open = false;
  std::atomic<int> arrived{0};
  void pass(std::stop_token stop) {
    ++arrived;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [&] { return open; });
  }
  void let_go() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_arrived() {
    for (int i = 0; i < 1000 && arrived == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return arrived > 0;
  }
};

// A sound in the bin, selected, and the timeline filling the window. (The viewer, which would
// read the selected sound too, is not drawn then.)
model::MediaItem selected_sound(PanelWorkspace& w, const std::string& name, const std::string& bytes) {
  const fs::path file = w.make_file(name, bytes);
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

TEST(AddClip, FramesGoOnWhileTheLengthIsReadThenTheClipTakesIt) {
  StandInProbe probe;
  Gate gate;
  PanelWorkspace w(PanelWorkspace::Gpu::Off,
                   [&](ov_app::AppOptions& o) { o.clip_length_gate = [&](std::stop_token s) { gate.pass(s); }; });
  const model::MediaItem sound = selected_sound(w, "line.wav", wav_of_two_and_a_half_seconds());
  auto d = w.drawer();
  w.ui.frames(2, d);

  w.ui.click("+ Add Clip", d);
  ASSERT_TRUE(gate.wait_arrived());
  // The read is held: frames go on, the status line says what the clip waits for, nothing is
  // added yet, and a second click meanwhile is not taken.
  w.ui.frames(3, d);
  EXPECT_EQ(w.status(), "Reading the length of line.wav…");
  EXPECT_TRUE(clips(w).empty());
  w.ui.click("+ Add Clip", d);
  EXPECT_TRUE(clips(w).empty());
  EXPECT_EQ(gate.arrived, 1);

  gate.let_go();
  ASSERT_TRUE(frames_until(w, d, [&] { return !clips(w).empty(); })) << w.status();
  w.ui.frames(1, d);
  ASSERT_EQ(clips(w).size(), 1u);
  const model::Clip& clip = clips(w)[0];
  EXPECT_EQ(clip.name, "line.wav");
  EXPECT_EQ(clip.source, model::ClipSource(model::clip_source::Media{sound.id}));
  EXPECT_EQ(clip.duration_frames, 60);
  EXPECT_EQ(w.status(), "Added clip 'line.wav'");
  // The human's command, undoable as ever.
  EXPECT_EQ(w.p().history.front().command_name, "add_clip");
  EXPECT_TRUE(w.p().history.front().actor.is_human());
  EXPECT_EQ(probe.runs(), 0u) << "ffprobe ran for an edit";
}

// A file that gives no length, whether it is no media or would never answer (a named pipe, as
// on a stalled mount), gets the 4 seconds at once, as for an agent.
TEST(AddClip, AFileThatGivesNoLengthGetsTheFallbackLength) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a named pipe" : "no media");
    StandInProbe probe;
    PanelWorkspace w(PanelWorkspace::Gpu::Off,
                     [](ov_app::AppOptions& o) { o.probe_time_limit = std::chrono::milliseconds(300); });
    const model::MediaItem sound = selected_sound(w, "stalled.wav", "RIFF");
    if (pipe) {
      const fs::path stored = w.root / sound.rel_path;
      ASSERT_TRUE(fs::remove(stored));
      ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    }
    auto d = w.drawer();
    w.ui.frames(2, d);
    w.ui.click("+ Add Clip", d);
    ASSERT_TRUE(frames_until(w, d, [&] { return !clips(w).empty(); })) << w.status();
    w.ui.frames(1, d);
    ASSERT_EQ(clips(w).size(), 1u);
    // 4 seconds at the timeline's 24 frames a second.
    EXPECT_EQ(clips(w)[0].duration_frames, 96);
    EXPECT_EQ(w.status(), "Added clip 'stalled.wav'");
    EXPECT_EQ(probe.runs(), 0u);
  }
}

// Closing the project while the length is being read stops the read: nothing waits for it and
// nothing is added.
TEST(AddClip, ClosingTheProjectStopsTheRead) {
  Gate gate;
  PanelWorkspace w(PanelWorkspace::Gpu::Off,
                   [&](ov_app::AppOptions& o) { o.clip_length_gate = [&](std::stop_token s) { gate.pass(s); }; });
  selected_sound(w, "line.wav", wav_of_two_and_a_half_seconds());
  auto d = w.drawer();
  w.ui.frames(2, d);
  w.ui.click("+ Add Clip", d);
  ASSERT_TRUE(gate.wait_arrived());

  w.app->close_project();
  w.ui.frames(2, d);
  // The read's worker ends with it; joining the workers waits for nothing held.
  w.app->workers.stop_all();
  EXPECT_FALSE(w.app->project_open());
}

}  // namespace

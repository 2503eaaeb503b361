// The viewer as the workspace hosts it: the open project's cut in the viewer panel (through
// the app's frame cache into its texture store), the transport driving the app's playback, the
// preview sound started and reaped by the frame loop, and the second monitor's menu state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/image.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
using ov_app::OrvaneApp;

namespace {

// The shared panel workspace with a shot on the cut.
struct Workspace : ov_app::testing::PanelWorkspace {
  const ov_core::ids::TimelineId& timeline() { return *p().selected_timeline; }
  const model::Track& track(model::TrackKind kind) {
    const auto& tracks = p().tracks_by_timeline[timeline().str()];
    return *std::ranges::find_if(tracks, [&](const model::Track& t) { return t.kind == kind; });
  }
  // A 64 x 36 still imported into the bin and placed on the video track for `frames`.
  void add_still_shot(int64_t frames) {
    std::vector<uint8_t> px(64 * 36 * 4, 255);
    for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = 40;  // red
    ASSERT_TRUE(ov_engine::image::save_rgba8(dir / "shot.png", 64, 36, px));
    app->run_human_command(cmd::ImportMedia{(dir / "shot.png").string(), model::MediaKind::Image, std::nullopt});
    ASSERT_EQ(p().bin_media.size(), 1u) << app->status.value_or("");
    app->run_human_command(cmd::AddClip{track(model::TrackKind::Video).id, "shot",
                                        model::ClipSource{model::clip_source::Media{p().bin_media[0].id}}, 0, frames,
                                        0, 1.0});
  }
};

TEST(ViewerWorkspace, TheCutShowsInTheViewerPanelAndTheTransportDrivesPlayback) {
  Workspace w;
  ASSERT_NO_FATAL_FAILURE(w.add_still_shot(48));  // 2 s at 24 fps
  auto d = w.drawer();
  w.settle_viewer(d);

  // The still went through the app's frame cache into the one viewer texture.
  // (The timeline view's thumbnails share the store.)
  ASSERT_TRUE(w.fakes.textures->pixels(ov_app::viewer::kViewerTexture));
  EXPECT_EQ(w.fakes.textures->pixels(ov_app::viewer::kViewerTexture)->size(), 64u * 36u * 4u);
  EXPECT_EQ(w.app->viewer.frame_width, 64u);
  EXPECT_EQ(w.app->viewer.frame_height, 36u);
  EXPECT_EQ(w.app->viewer.media_path, w.p().bin_media[0].rel_path);
  EXPECT_TRUE(w.ui.find("viewer_image"));
  EXPECT_TRUE(w.ui.find("64×36  ·  Linear Float  ·  24 fps"));
  const std::string key = w.app->viewer.texture_key;

  // Play, then pause: the app's own playback state.
  w.ui.click("Play", d);
  EXPECT_TRUE(w.app->playing);
  w.ui.frames(1, d);  // the button shows the new state from the next frame on
  w.ui.click("Pause", d);
  EXPECT_FALSE(w.app->playing);

  // "+1 s" moves the app's playhead and holds at the cut's real end (2 s), then the jump.
  w.app->timeline_ui.playhead_secs = 0.5;
  w.ui.click("Step +1s", d);
  EXPECT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, 1.5);
  w.ui.click("Step +1s", d);
  EXPECT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, 2.0);
  w.ui.click("Jump to start", d);
  EXPECT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, 0.0);
  EXPECT_NE(w.app->viewer.texture_key, key) << "a still of the cut drifts over its clip";

  // With the shot selected, a grade change alone refreshes the paused picture; an unchanged
  // one does no work.
  w.app->timeline_ui.selected_clip = w.p().clips_by_timeline[w.timeline().str()].at(0).id;
  w.ui.frames(1, d);
  const std::string at_start = w.app->viewer.texture_key;
  w.ui.frames(1, d);
  EXPECT_EQ(w.app->viewer.texture_key, at_start);
  w.app->grade.lift = {0.1f, 0.0f, 0.0f};
  w.ui.frames(1, d);
  EXPECT_NE(w.app->viewer.texture_key, at_start);
}

TEST(ViewerWorkspace, AnEmptyCutShowsThePlaceholderAtTheTimelinesRate) {
  Workspace w;
  w.app->run_human_command(cmd::CreateTimeline{"PAL", 25, 1, 1920, 1080});
  w.p().selected_timeline = w.p().timelines.back().id;
  auto d = w.drawer();
  w.ui.frames(2, d);
  EXPECT_FALSE(w.ui.find("viewer_image"));
  EXPECT_TRUE(w.ui.find("Live GPU Picture Engine — Real-Time Cut"));
  EXPECT_TRUE(w.ui.find("Linear Float  ·  25 fps"));
}

TEST(ViewerWorkspace, PlaybackStartsOnePreviewPlayerAndTheLoopReapsIt) {
  Workspace w;
  auto d = w.drawer();
  w.ui.frames(1, d);
  const int polls = w.fakes.audio->polls;
  w.ui.frames(2, d);
  EXPECT_EQ(w.fakes.audio->polls, polls + 2);  // every frame looks for a finished player

  // An empty cut plays nothing and writes no file.
  w.app->start_audio_playback();
  EXPECT_TRUE(w.fakes.audio->played.empty());
  EXPECT_FALSE(fs::exists(w.root / "media/cache/preview_audio.wav"));

  // A boom on the music track, heard from the playhead on.
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Music).id, "boom",
                                        model::ClipSource{model::clip_source::Title{"sfx:boom"}}, 0, 24, 0, 1.0});
  w.app->playing = true;
  w.ui.frames(1, d);
  ASSERT_EQ(w.fakes.audio->played.size(), 1u) << w.app->status.value_or("");
  EXPECT_EQ(w.fakes.audio->played[0], w.root / "media/cache/preview_audio.wav");
  EXPECT_TRUE(fs::exists(w.fakes.audio->played[0]));
  // A second start stops the first player before playing again: one player at a time.
  w.app->start_audio_playback();
  EXPECT_EQ(w.fakes.audio->played.size(), 2u);
  EXPECT_EQ(w.fakes.audio->stops, 1);
  EXPECT_TRUE(w.fakes.audio->active());
  // Pausing stops it.
  w.app->playing = false;
  w.ui.frames(1, d);
  EXPECT_FALSE(w.fakes.audio->active());
}

// A player that takes 300 ms to sound, as ffplay does: the picture must not run ahead of it, at
// Play or after a jump; once it sounds, the playhead stands where the sound is.
TEST(ViewerWorkspace, ThePlayheadWaitsForTheSoundAndThenFollowsIt) {
  Workspace w;
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Music).id, "bed",
                                        model::ClipSource{model::clip_source::Title{"sfx:bed"}}, 0, 480, 0, 1.0});
  auto& player = *w.fakes.audio;
  player.start_delay = std::chrono::milliseconds(300);
  auto d = w.drawer();
  w.ui.frames(1, d);
  const auto frame = std::chrono::milliseconds(40);

  struct Start {
    const char* name;
    double from;  // where the playhead is when the sound starts
    std::function<void()> act;
  } starts[] = {
      {"Play", 1.5, [&] {
         w.app->timeline_ui.playhead_secs = 1.5;
         w.ui.frames(1, d);
         w.app->playing = true;
       }},
      {"a jump while playing", 12.0, [&] { w.app->timeline_ui.playhead_secs = 12.0; }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    const size_t played = player.played.size();
    start.act();
    w.fakes.clock->advance(frame);
    w.ui.frames(1, d);
    ASSERT_EQ(player.played.size(), played + 1) << "the sound started";
    const auto asked = player.started_at;
    // Silence: the picture holds where the sound will begin.
    while (w.fakes.clock->now() + frame < asked + player.start_delay) {
      w.fakes.clock->advance(frame);
      w.ui.frames(1, d);
      ASSERT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, start.from);
    }
    // Heard: from then on the playhead is the sound's place, frame after frame.
    for (int i = 0; i < 10; ++i) {
      w.fakes.clock->advance(frame);
      w.ui.frames(1, d);
      const double heard = std::chrono::duration<double>(w.fakes.clock->now() - asked - player.start_delay).count();
      if (heard < 0) continue;
      EXPECT_NEAR(w.app->timeline_ui.playhead_secs, start.from + heard, 1e-9);
    }
  }
  EXPECT_EQ(player.played.size(), 2u);
}

// No sound heard: a player that never sounds holds the picture for kSoundStartWait at most, and
// one that has gone (no sound device) not at all.
TEST(ViewerWorkspace, WithoutASoundThePlayheadRunsOnItsOwn) {
  Workspace w;
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Music).id, "bed",
                                        model::ClipSource{model::clip_source::Title{"sfx:bed"}}, 0, 480, 0, 1.0});
  auto& player = *w.fakes.audio;
  player.start_delay = std::chrono::hours(1);
  auto d = w.drawer();
  w.ui.frames(1, d);
  w.app->playing = true;
  w.ui.frames(1, d);
  ASSERT_EQ(player.played.size(), 1u);
  const auto step = std::chrono::milliseconds(50);
  for (auto waited = step; waited < ov_app::kSoundStartWait; waited += step) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, 0.0);
  }
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 0.05, 1e-9) << "the clock runs once the wait is over";

  // A player that ended at once (no sound device): nothing to wait for.
  w.app->timeline_ui.playhead_secs = 8.0;
  w.ui.frames(1, d);
  ASSERT_EQ(player.played.size(), 2u);
  player.playing = false;
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 8.05, 1e-9);
}

TEST(ViewerWorkspace, OnlyTheFirstStartDecodesTheCutsSoundFiles) {
  Workspace w;
  // A 2 s tone in the bin, on the dialogue and the music tracks (the same file twice).
  std::vector<float> tone(96000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(static_cast<float>(i) * 0.05f);
  ASSERT_TRUE(ov_engine::audio::write_mono_wav_16bit(w.dir / "tone.wav", tone, 48000));
  w.app->run_human_command(cmd::ImportMedia{(w.dir / "tone.wav").string(), model::MediaKind::Audio, std::nullopt});
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.app->status.value_or("");
  const model::ClipSource source{model::clip_source::Media{w.p().bin_media[0].id}};
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Dialogue).id, "line", source, 0, 48, 0, 1.0});
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Music).id, "bed", source, 0, 48, 0, 1.0});
  // ffmpeg really runs, counted through the app's launcher.
  int decodes = 0;
  w.fakes.launcher->on_run = [&](const ov_core::sys::ProcessSpec& spec) {
    if (fs::path(spec.program).filename() == "ffmpeg") ++decodes;
    return ov_core::sys::run(spec);
  };
  const fs::path preview = w.root / "media/cache/preview_audio.wav";
  auto d = w.drawer();
  w.ui.frames(1, d);

  w.app->playing = true;  // the first start decodes the file once, for both clips
  w.ui.frames(1, d);
  ASSERT_EQ(w.fakes.audio->played.size(), 1u);
  EXPECT_EQ(decodes, 1);

  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"a jump while playing", [&] { w.app->timeline_ui.playhead_secs = 1.0; }},
      {"muting the music while playing",
       [&] {
         w.app->run_human_command(cmd::SetTrackMuted{w.track(model::TrackKind::Music).id, true});
       }},
      {"a second start", [&] {
         w.app->playing = false;
         w.ui.frames(1, d);
         w.app->playing = true;
         w.ui.frames(1, d);
       }},
  };
  for (const auto& step : steps) {
    const size_t played = w.fakes.audio->played.size();
    step.act();
    w.ui.frames(1, d);
    EXPECT_GT(w.fakes.audio->played.size(), played) << step.name << ": the preview started again";
    EXPECT_EQ(decodes, 1) << step.name;
  }
  EXPECT_TRUE(fs::exists(preview));

  // The file changed on disk (a longer take): the next start decodes it again.
  tone.resize(48000 * 3, 0.1f);
  ASSERT_TRUE(ov_engine::audio::write_mono_wav_16bit(w.root / w.p().bin_media[0].rel_path, tone, 48000));
  w.app->start_audio_playback();
  EXPECT_EQ(decodes, 2);
  w.app->start_audio_playback();
  EXPECT_EQ(decodes, 2);
}

TEST(ViewerWorkspace, WithoutADisplayTheSecondMonitorUnticksItselfAndSaysWhy) {
  Workspace w;
  w.app->show_second_monitor = true;
  w.ui.frames(1, w.drawer());
  EXPECT_FALSE(w.app->show_second_monitor);
  EXPECT_FALSE(w.app->second_monitor.open());
  EXPECT_EQ(w.app->status.value_or("").rfind("Second monitor unavailable: ", 0), 0u) << w.app->status.value_or("");
}

}  // namespace

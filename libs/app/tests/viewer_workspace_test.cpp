// The viewer as the workspace hosts it: the open project's cut in the viewer panel (through
// the app's frame cache into its texture store), the transport driving the app's playback, the
// preview sound played on the held output and the playhead following it, and the second
// monitor's menu state.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/app/viewer/audio_preview.hpp"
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

// The shared panel workspace with a shot on the cut, and a sound device that pulls when the test
// says (`latency` samples between a pull and the ear; none opens with `no_device`).
struct Workspace : ov_app::testing::PanelWorkspace {
  using Clock = ov_app::Clock;
  explicit Workspace(uint64_t latency = 0, bool no_device = false)
      : PanelWorkspace(Gpu::Off, {}, [&](ov_app::TestSeams& f) {
          f.sound = std::make_shared<ov_app::FakeSoundOutput>(latency, no_device);
          f.seams.sound = f.sound;
        }) {}
  const ov_core::ids::TimelineId& timeline() { return *p().selected_timeline; }
  // A synthesised sound (a title such as "sfx:bed") on the first track of `kind`.
  void add_sound(const char* name, model::TrackKind kind, const char* text, int64_t start, int64_t frames) {
    app->run_human_command(cmd::AddClip{track(kind).id, name, model::ClipSource{model::clip_source::Title{text}},
                                        start, frames, 0, 1.0});
  }
  const model::Track& track(model::TrackKind kind) {
    const auto& tracks = p().tracks_by_timeline[timeline().str()];
    auto it = std::ranges::find_if(tracks, [&](const model::Track& t) { return t.kind == kind; });
    EXPECT_NE(it, tracks.end()) << "no track of that kind";
    return it != tracks.end() ? *it : tracks.front();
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
  // Composed at the size the panel shows it, in the picture's shape.
  EXPECT_EQ(w.app->viewer.source_width, 64u);
  EXPECT_EQ(w.app->viewer.source_height, 36u);
  EXPECT_EQ(w.fakes.textures->pixels(ov_app::viewer::kViewerTexture)->size(),
            size_t{w.app->viewer.frame_width} * w.app->viewer.frame_height * 4);
  EXPECT_NEAR(static_cast<double>(w.app->viewer.frame_width) / w.app->viewer.frame_height, 64.0 / 36.0, 0.02);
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

// The cut's whole mix as the preview makes it from the open project's records, its frames'
// sides interleaved.
std::vector<int16_t> expected_mix(Workspace& w) {
  const auto& tracks = w.p().tracks_by_timeline[w.timeline().str()];
  const auto& clips = w.p().clips_by_timeline[w.timeline().str()];
  ov_app::viewer::AudioPreviewInputs in;
  in.root = w.root;
  in.tracks = tracks;
  in.clips = clips;
  in.bin_media = w.p().bin_media;
  in.rate = ov_app::timeline_frame_rate(*w.p().selected_timeline_record());
  in.transitions = w.p().transitions_by_timeline[w.timeline().str()];
  auto mix = ov_app::viewer::make_preview_mix(in);
  if (!mix) return {};
  std::vector<int16_t> out(2 * mix->size());
  mix->read(0, out);
  return out;
}

// Whether `got` is the mix from frame `from` on (silence past its end), both interleaved.
::testing::AssertionResult mix_from(const std::vector<int16_t>& mix, uint64_t from, const std::vector<int16_t>& got) {
  for (size_t i = 0; i < got.size(); ++i) {
    const uint64_t at = 2 * from + i;
    const int16_t want = at < mix.size() ? mix[at] : 0;
    if (got[i] != want)
      return ::testing::AssertionFailure() << "sample " << i << " is " << got[i] << ", the mix's " << at
                                           << " (frame " << at / 2 << ") is " << want;
  }
  return ::testing::AssertionSuccess();
}

using std::chrono::milliseconds;

Workspace::Clock::time_point after(Workspace::Clock::time_point t, double secs) {
  return t + std::chrono::duration_cast<Workspace::Clock::time_point::duration>(std::chrono::duration<double>(secs));
}

// A device that takes 300 ms to start pulling, and whose ear is 2048 samples behind its pulls:
// at Play and at every jump the playhead is at once where it was put and runs on from there,
// frame after frame, on the wall clock; the device's first pull starts with the sample due when
// it is heard; from then on the playhead is where the device's clock says the sound is.
TEST(ViewerWorkspace, ThePictureNeverWaitsForTheSoundWhichJoinsWhereItIsDueAndLeadsFromThen) {
  Workspace w(2048);
  w.add_sound("bed", model::TrackKind::Music, "sfx:bed", 0, 480);  // 20 s
  auto d = w.drawer();
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000))) << "the mix is made before Play";
  const auto mix = expected_mix(w);
  ASSERT_EQ(mix.size(), 2u * 20 * 48000);
  auto& device = *w.fakes.sound;
  const auto frame = milliseconds(50);
  // The window draws a frame every 50 ms here, so each reaches the screen 50 ms after it is drawn:
  // the picture shows what is heard then.
  w.app->display_delay_secs = 0.05;
  const auto shown = w.app->display_delay();

  // Where the playhead is put, and where the frame that starts the run shows it: Play moves on by
  // the frame's time (50 ms) at once, a jump shows its target.
  struct Start {
    const char* name;
    double put, from;
    std::function<void()> act;
  } starts[] = {
      {"Play", 1.5, 1.5 + 0.05, [&] {
         w.app->timeline_ui.playhead_secs = 1.5;
         w.ui.frames(1, d);
         w.app->playing = true;
       }},
      {"a jump ahead while playing", 12.0, 12.0, [&] { w.app->timeline_ui.playhead_secs = 12.0; }},
      {"a jump back while playing", 3.0, 3.0, [&] { w.app->timeline_ui.playhead_secs = 3.0; }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    start.act();
    w.fakes.clock->advance(frame);
    const auto asked = w.fakes.clock->now();
    w.ui.frames(1, d);
    EXPECT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, start.from) << "the picture moves, or is at the target, at once";
    EXPECT_TRUE(device.running());
    // 300 ms without a pull: the picture runs on, a frame at a time.
    for (int i = 1; i <= 6; ++i) {
      w.fakes.clock->advance(frame);
      w.ui.frames(1, d);
      ASSERT_NEAR(w.app->timeline_ui.playhead_secs, start.from + 0.05 * i, 1e-9) << "frame " << i;
    }
    // The device starts: its first pull is what is due when it reaches the ear.
    const auto first_pull = w.fakes.clock->now();
    const double late = std::chrono::duration<double>(first_pull - (asked + shown)).count();
    const uint64_t due = static_cast<uint64_t>((start.from + late) * 48000) + 2048;
    EXPECT_TRUE(mix_from(mix, due, device.pull(1024, first_pull)));
    // It pulls on at its own pace, 1 % slower than the wall clock; the playhead is where its
    // clock says the sound is heard, frame after frame.
    // (Never stepping back: where the wall clock had put it a moment ahead, it waits there.)
    uint64_t pulls = 1;
    const double pull_secs = 1024.0 / 48000.0 / 0.99;
    int followed = 0;
    for (int i = 0; i < 20; ++i) {
      const double before = w.app->timeline_ui.playhead_secs;
      w.fakes.clock->advance(frame);
      const auto now = w.fakes.clock->now();
      for (auto t = after(first_pull, static_cast<double>(pulls) * pull_secs); t <= now;
           t = after(first_pull, static_cast<double>(++pulls) * pull_secs))
        EXPECT_TRUE(mix_from(mix, due + pulls * 1024, device.pull(1024, t))) << "pull " << pulls;
      w.ui.frames(1, d);
      ASSERT_EQ(w.app->display_delay(), shown);
      const auto heard = w.app->preview_sound->heard(now + shown);
      if (!heard) {
        // Not yet at the ear (2048 samples behind the first pull): still the wall clock.
        ASSERT_NEAR(w.app->timeline_ui.playhead_secs, start.from + std::chrono::duration<double>(now - asked).count(),
                    1e-9);
        continue;
      }
      ASSERT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, std::max(before, heard->secs)) << "frame " << i;
      followed += w.app->timeline_ui.playhead_secs == heard->secs ? 1 : 0;
    }
    EXPECT_GE(followed, 15);
    const double wall = start.from + std::chrono::duration<double>(w.fakes.clock->now() - asked).count();
    EXPECT_LT(w.app->timeline_ui.playhead_secs, wall - 0.005) << "the device's clock, not the wall's";
    EXPECT_GT(w.app->timeline_ui.playhead_secs, wall - 0.05);
  }
}

// No device opens: the playhead runs on the wall clock from Play and from every jump.
TEST(ViewerWorkspace, WithoutASoundDeviceThePlayheadRunsOnTheWallClock) {
  Workspace w(0, true);
  w.add_sound("bed", model::TrackKind::Music, "sfx:bed", 0, 480);
  auto d = w.drawer();
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  EXPECT_FALSE(w.app->preview_sound->output_info());
  w.ui.frames(1, d);
  EXPECT_EQ(w.ui.recorded().count("No sound"), 1u) << "beside the transport";
  w.app->playing = true;
  w.ui.frames(1, d);
  const auto step = milliseconds(50);
  for (int i = 1; i <= 10; ++i) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_NEAR(w.app->timeline_ui.playhead_secs, 0.05 * i, 1e-9);
  }
  w.app->timeline_ui.playhead_secs = 8.0;
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  EXPECT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, 8.0);
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 8.05, 1e-9);
}

// A cut of a 20 s music bed with its mix made, the Play frame drawn, and the device's first pull
// heard as that frame reaches the screen; then one 50 ms frame on the device's clock. The display's
// delay is set to the 50 ms frames the tests draw.
struct PlayingBed {
  Workspace w;
  std::function<void()> d = w.drawer();
  std::vector<int16_t> mix;
  ov_app::FakeSoundOutput& device = *w.fakes.sound;
  std::chrono::steady_clock::duration shown{};
  std::chrono::steady_clock::time_point t0{};
  const milliseconds step{50};

  void start() {
    w.add_sound("bed", model::TrackKind::Music, "sfx:bed", 0, 480);
    w.ui.frames(1, d);
    ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
    mix = expected_mix(w);
    w.app->display_delay_secs = 0.05;
    shown = w.app->display_delay();
    w.app->playing = true;
    w.ui.frames(1, d);
    t0 = w.fakes.clock->now();
    ASSERT_TRUE(mix_from(mix, 0, device.pull(9600, t0 + shown)));
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_NEAR(w.app->timeline_ui.playhead_secs, 0.05, 1e-6) << "the device's clock";
  }
};

// The device goes away while playing (a sound server that ends): the viewer says so beside the
// transport and the playhead runs on the wall clock. The output is tried again until a device
// opens, and then the run is heard again at once, from where it is due, and leads the playhead.
TEST(ViewerWorkspace, ADeviceThatGoesAwayIsShownThePlayheadTakesTheWallClockAndTheSoundComesBack) {
  PlayingBed bed;
  auto& [w, d, mix, device, shown, t0, step] = bed;
  auto no_sound_shown = [&] { return w.ui.recorded().count("No sound") == 1; };
  ASSERT_NO_FATAL_FAILURE(bed.start());
  EXPECT_FALSE(no_sound_shown());
  auto draw_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      w.ui.frames(1, d);
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  };

  // The server ends, and no device opens for now.
  device.set_fail_open(true);
  device.go_away();
  const double at_loss = w.app->timeline_ui.playhead_secs;
  for (int i = 1; i <= 4; ++i) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_NEAR(w.app->timeline_ui.playhead_secs, at_loss + 0.05 * i, 1e-6) << "the wall clock, frame " << i;
  }
  ASSERT_TRUE(draw_until(no_sound_shown)) << "the loss is shown beside the transport";
  EXPECT_FALSE(w.app->preview_sound->output_info());
  const int opens = device.opens();

  // A device is there again: the worker's next try opens it, and it pulls at once (it was left
  // running): its first pull is the run's sample due when it reaches the ear.
  device.set_fail_open(false);
  ASSERT_TRUE(draw_until([&] { return !no_sound_shown(); })) << "the sound's return is shown";
  EXPECT_GT(device.opens(), opens);
  EXPECT_TRUE(device.opened());
  EXPECT_TRUE(device.running());
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  const double wall = w.app->timeline_ui.playhead_secs;
  const auto back = w.fakes.clock->now();
  const double due = std::chrono::duration<double>(back - (t0 + shown)).count();
  EXPECT_TRUE(mix_from(mix, static_cast<uint64_t>(due * 48000), device.pull(9600, back)));
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  const auto heard = w.app->preview_sound->heard(w.fakes.clock->now() + shown);
  ASSERT_TRUE(heard);
  EXPECT_DOUBLE_EQ(w.app->timeline_ui.playhead_secs, std::max(wall + 0.05, heard->secs));
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, wall + 0.05, 0.002) << "in step with the picture";
}

// A device whose latency grows after its first pull (a sound server started again reports its
// real one late) hears the run behind the picture: the picture never waits for it, and the sound
// starts again where it is due.
TEST(ViewerWorkspace, ASoundThatFallsBehindThePictureStartsAgainWhereItIsDueAndNeverHoldsThePicture) {
  PlayingBed bed;
  ASSERT_NO_FATAL_FAILURE(bed.start());
  [[maybe_unused]] auto& [w, d, mix, device, shown, t0, step] = bed;

  // The device now holds 100 ms more before the ear: what it pulled is heard that much later.
  device.set_latency(4800);
  for (int i = 2; i <= 4; ++i) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_NEAR(w.app->timeline_ui.playhead_secs, 0.05 * i, 1e-6) << "the picture waited for the sound, frame " << i;
  }
  // Its next pull, as this frame reaches the screen, is the picture's sample, heard 100 ms on.
  const double due = w.app->timeline_ui.playhead_secs;
  EXPECT_TRUE(mix_from(mix, static_cast<uint64_t>(std::llround(due * 48000)) + 4800,
                       device.pull(9600, w.fakes.clock->now() + shown)));
}

// Play, a jump, the loop's wrap and Play again only move where the held output reads: no process
// starts and no file is written. The sound wraps with the picture, to the sample.
TEST(ViewerWorkspace, PlayAJumpAndTheWrapStartNoProcessAndTheSoundWrapsToTheSample) {
  Workspace w;
  w.add_sound("boom", model::TrackKind::Music, "sfx:bed", 0, 48);  // a 2 s loop
  auto d = w.drawer();
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  const auto mix = expected_mix(w);
  ASSERT_EQ(mix.size(), 2u * 96000);
  auto& device = *w.fakes.sound;
  EXPECT_FALSE(device.running()) << "the device rests until Play";

  // Play from 1.875 s; the device pulls at once: the last 0.125 s, then the loop's start.
  w.app->timeline_ui.playhead_secs = 1.875;
  w.app->playing = true;
  w.ui.frames(1, d);
  EXPECT_TRUE(device.running());
  const auto t0 = w.fakes.clock->now();
  EXPECT_TRUE(mix_from(mix, 90000, device.pull(6000, t0)));
  EXPECT_TRUE(mix_from(mix, 0, device.pull(9600, after(t0, 0.125))));
  w.fakes.clock->advance(milliseconds(150));
  w.ui.frames(1, d);
  // The frame shows what is heard when it reaches the screen, a frame's time after it is drawn.
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 0.025 + w.app->display_delay_secs, 1e-6)
      << "the picture wrapped with the sound";
  // A jump, then Pause and Play.
  w.app->timeline_ui.playhead_secs = 0.5;
  w.ui.frames(2, d);
  w.app->playing = false;
  w.ui.frames(1, d);
  EXPECT_FALSE(device.running()) << "the device rests while paused";
  w.app->playing = true;
  w.ui.frames(1, d);
  EXPECT_TRUE(device.running());

  EXPECT_TRUE(w.fakes.launcher->spawns.empty()) << "no player was started";
  for (const auto& run : w.fakes.launcher->runs) EXPECT_NE(fs::path(run.program).filename(), "ffplay");
  EXPECT_FALSE(fs::exists(w.root / "media/cache/preview_audio.wav")) << "no file written";
}

// A change of what is heard while playing (a mute here) makes the mix again and is heard from
// the sample the device has reached: the run goes on, no pause, no jump.
TEST(ViewerWorkspace, AMuteWhilePlayingIsHeardFromWhereTheSoundIsWithoutANewRun) {
  Workspace w;
  w.add_sound("bed", model::TrackKind::Music, "sfx:bed", 0, 240);
  w.add_sound("hit", model::TrackKind::Dialogue, "sfx:boom", 0, 240);
  auto d = w.drawer();
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  const auto both = expected_mix(w);
  auto& device = *w.fakes.sound;
  w.app->playing = true;
  w.ui.frames(1, d);
  const auto run = w.app->sound_run;
  ASSERT_TRUE(run);
  const auto t0 = w.fakes.clock->now();
  EXPECT_TRUE(mix_from(both, 0, device.pull(4800, t0)));

  w.app->run_human_command(cmd::SetTrackMuted{w.track(model::TrackKind::Music).id, true});
  w.fakes.clock->advance(milliseconds(50));
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  const auto hit_only = expected_mix(w);
  ASSERT_NE(hit_only, both);
  EXPECT_TRUE(mix_from(hit_only, 4800, device.pull(4800, after(t0, 0.1))));
  EXPECT_EQ(w.app->sound_run, run) << "the same run: the sound went on where it was";
  // Unmuted: the music is back from where the sound is.
  w.app->run_human_command(cmd::SetTrackMuted{w.track(model::TrackKind::Music).id, false});
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  EXPECT_TRUE(mix_from(both, 9600, device.pull(4800, after(t0, 0.2))));
}

TEST(ViewerWorkspace, OnlyTheFirstMixDecodesTheCutsSoundFilesAndItIsMadeBeforePlay) {
  Workspace w;
  // A 2 s tone in the bin, on the dialogue and the music tracks (the same file twice).
  std::vector<float> tone(96000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(static_cast<float>(i) * 0.05f);
  ASSERT_TRUE(ov_engine::audio::write_mono_wav_16bit(w.dir / "tone.wav", tone, 48000));
  w.app->run_human_command(cmd::ImportMedia{(w.dir / "tone.wav").string(), model::MediaKind::Audio, std::nullopt});
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.app->status.value_or("");
  const model::ClipSource source{model::clip_source::Media{w.p().bin_media[0].id}};
  // The files are decoded in the program, counted by the preview; no ffmpeg starts for them (any
  // would be counted through the app's launcher).
  std::atomic<int> children{0};
  w.fakes.launcher->on_run = [&](const ov_core::sys::ProcessSpec& spec) {
    if (fs::path(spec.program).filename() == "ffmpeg") ++children;
    return ov_core::sys::run(spec);
  };
  auto decodes = [&] { return w.app->preview_sound->files_decoded(); };
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Dialogue).id, "line", source, 0, 48, 0, 1.0});
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Music).id, "bed", source, 0, 48, 0, 1.0});
  auto d = w.drawer();
  w.ui.frames(1, d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  EXPECT_EQ(decodes(), 1u) << "the file was decoded once, for both clips, before Play";

  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"Play", [&] { w.app->playing = true; }},
      {"a jump while playing", [&] { w.app->timeline_ui.playhead_secs = 1.0; }},
      {"muting the music while playing",
       [&] { w.app->run_human_command(cmd::SetTrackMuted{w.track(model::TrackKind::Music).id, true}); }},
      {"a second Play", [&] {
         w.app->playing = false;
         w.ui.frames(1, d);
         w.app->playing = true;
       }},
  };
  for (const auto& step : steps) {
    step.act();
    w.ui.frames(1, d);
    ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
    EXPECT_EQ(decodes(), 1u) << step.name;
  }

  // The file changed on disk (a longer take): the next Play reads it again, once.
  tone.resize(48000 * 3, 0.1f);
  ASSERT_TRUE(ov_engine::audio::write_mono_wav_16bit(w.root / w.p().bin_media[0].rel_path, tone, 48000));
  for (int play = 0; play < 2; ++play) {
    w.app->playing = false;
    w.ui.frames(1, d);
    w.app->playing = true;
    w.ui.frames(1, d);
    ASSERT_TRUE(w.app->preview_sound->wait_idle(milliseconds(20000)));
  }
  EXPECT_EQ(decodes(), 2u);
  EXPECT_EQ(children, 0);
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

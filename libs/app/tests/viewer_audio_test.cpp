// The preview sound: what is heard from where, the WAV written, and the player's life (one at a
// time, stopped by kill and reap, a finished one reaped without waiting).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ov/app/test_seams.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/sound_cache.hpp"
#include "ov/engine/sound_track.hpp"
#include "viewer_fixture.hpp"

namespace ov_app::viewer {
namespace {

using namespace testing;
using model::MediaKind;
using model::TrackKind;
namespace audio = ov_engine::audio;

struct Timeline : Project {
  model::Track dialogue = track("dia", TrackKind::Dialogue, 0);
  model::Track music = track("mus", TrackKind::Music, 1);
  model::Track sfx = track("sfx", TrackKind::Sfx, 2);
  model::Track narration = track("nar", TrackKind::Narration, 3);
  model::Track plain_audio = track("aud", TrackKind::Audio, 4);
  model::Track video = track("vid", TrackKind::Video, 5);
  model::MediaItem tone = item("tone", "media/tone.wav", MediaKind::Audio);
  double playhead = 0.0;
  model::FrameRate rate{24, 1};
  std::function<float(const model::Clip&)> gain;

  Timeline() { tracks = {dialogue, music, sfx, narration, plain_audio, video}; }

  // A 3 s file whose sample i is (i mod 480) / 4800: a ramp that shows where it was cut.
  void write_tone() {
    std::vector<float> s(48000 * 3);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 480) / 4800.0f;
    ASSERT_TRUE(audio::write_mono_wav_16bit(dir.path() / tone.rel_path, s, 48000));
    bin = {tone};
  }
  AudioPreviewInputs in() const { return {dir.path(), tracks, clips, bin, rate, playhead, gain}; }
};

TEST(ViewerAudioPlan, WhatIsHeard) {
  Timeline t;
  EXPECT_FALSE(plan_preview_audio(t.in())) << "an empty timeline plays nothing";

  t.clips = {clip("rise", t.sfx, title("sfx:rise"), 0, 48)};
  EXPECT_FALSE(plan_preview_audio(t.in())) << "sfx:rise names no sound";
  t.clips = {clip("riser", t.sfx, title("sfx:riser"), 0, 48)};
  auto riser = plan_preview_audio(t.in());
  ASSERT_TRUE(riser);
  EXPECT_EQ(riser->size(), 96000u);  // two seconds at 48 kHz

  // From the playhead on: the mix is cut at the playhead's sample.
  t.playhead = 0.5;
  auto later = plan_preview_audio(t.in());
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 72000u);
  EXPECT_EQ((*later)[100], (*riser)[24100]);
  // At or beyond the end nothing plays (the end is at least 24 frames).
  t.playhead = 2.0;
  EXPECT_FALSE(plan_preview_audio(t.in()));
  t.clips = {clip("short", t.sfx, title("sfx:boom"), 0, 6)};
  t.playhead = 0.9;
  EXPECT_TRUE(plan_preview_audio(t.in())) << "a 6-frame clip still gives a 24-frame mix";
  t.playhead = 1.0;
  EXPECT_FALSE(plan_preview_audio(t.in()));
}

TEST(ViewerAudioPlan, TracksAndMutes) {
  Timeline t;
  t.write_tone();
  // A file with sound on a video track is heard with its picture.
  for (const auto& [on, heard] : std::vector<std::pair<model::Track, bool>>{
           {t.dialogue, true}, {t.music, true}, {t.sfx, true}, {t.narration, false}, {t.plain_audio, false},
           {t.video, true}}) {
    t.clips = {clip("c", on, media(t.tone), 0, 48)};
    EXPECT_EQ(plan_preview_audio(t.in()).has_value(), heard) << on.name;
  }
  t.clips = {clip("c", t.dialogue, media(t.tone), 0, 48)};
  t.tracks[0].muted = true;
  EXPECT_FALSE(plan_preview_audio(t.in())) << "the only clip is on a muted track";
}

TEST(ViewerAudioPlan, SourceInGainAndRate) {
  Timeline t;
  t.write_tone();
  // Source-in 48 at 24 fps: the file is heard from 2 s on; on sfx there is no ducking.
  t.clips = {clip("c", t.sfx, media(t.tone), 0, 24, 48)};
  auto mix = plan_preview_audio(t.in());
  ASSERT_TRUE(mix);
  // Past the 50 ms fade-in the mix is 0.9 x the file's sample at 2 s + i.
  for (size_t i : {3001u, 10000u, 30000u}) {
    const float want = 0.9f * static_cast<float>((96000 + i) % 480) / 4800.0f;
    EXPECT_NEAR((*mix)[i], want, 2e-4f) << i;
  }
  // The view's preview volume multiplies the clip's gain.
  t.gain = [](const model::Clip&) { return 0.5f; };
  auto half = plan_preview_audio(t.in());
  ASSERT_TRUE(half);
  EXPECT_NEAR((*half)[10000], 0.5f * (*mix)[10000], 2e-4f);
  // A source-in past the file's end is silent.
  t.clips = {clip("c", t.sfx, media(t.tone), 0, 24, 24 * 4)};
  EXPECT_FALSE(plan_preview_audio(t.in()));
  // At 30000/1001 a clip at frame 30 starts at sample 30 x 1001 / 30000 x 48000 = 48048.
  t.gain = {};
  t.rate = {30000, 1001};
  t.clips = {clip("c", t.sfx, title("sfx:boom"), 30, 30)};
  auto ntsc = plan_preview_audio(t.in());
  ASSERT_TRUE(ntsc);
  EXPECT_EQ(ntsc->size(), audio::sound_mix_length(60, t.rate));
  EXPECT_EQ((*ntsc)[48047], 0.0f);
  float peak = 0.0f;
  for (size_t i = 48048; i < 48048 + 4800; ++i) peak = std::max(peak, std::abs((*ntsc)[i]));
  EXPECT_GT(peak, 0.01f);
}

// Footage with its own sound, as a camera makes it: picture and a click every half second from
// 0.25 s on, over 4 s. Where the mix's clicks are: the loudest sample of each stretch louder than
// 0.3, stretches 0.1 s apart at least.
std::vector<size_t> click_samples(std::span<const float> s) {
  std::vector<size_t> found;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) < 0.3f) continue;
    size_t loudest = i;
    for (size_t j = i; j < std::min(s.size(), i + 4800); ++j)
      if (std::abs(s[j]) > std::abs(s[loudest])) loudest = j;
    found.push_back(loudest);
    i += 4800;
  }
  return found;
}

TEST(ViewerAudioPlan, FootageOnAVideoTrackIsHeardAtItsPlaceUntilItsTrackIsMuted) {
  Timeline t;
  std::vector<float> clicks(48000 * 4, 0.0f);
  for (size_t at = 12000; at < clicks.size(); at += 24000)
    for (size_t j = 0; j < 48; ++j) clicks[at + j] = j < 24 ? 0.9f : -0.9f;
  const auto sound = t.dir.path() / "media/cam_sound.wav";
  ASSERT_TRUE(audio::write_mono_wav_16bit(sound, clicks, 48000));
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=4", "-i",
               sound.string(), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-b:a", "192k", "-shortest", (t.dir.path() / "media/cam.mp4").string()};
  auto made = ov_core::sys::run(spec);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
  const auto cam = item("cam", "media/cam.mp4", MediaKind::Video);
  t.bin = {cam};
  // At frame 12 from its frame 24 for 2 s: its clicks at 1.25 .. 2.75 s sound at 0.75 .. 2.25 s.
  t.clips = {clip("shot", t.video, media(cam), 12, 48, 24)};
  audio::SoundCache sounds;
  for (audio::SoundCache* kept : {static_cast<audio::SoundCache*>(nullptr), &sounds, &sounds}) {
    AudioPreviewInputs in = t.in();
    in.sounds = kept;
    auto mix = plan_preview_audio(in);
    ASSERT_TRUE(mix);
    const auto found = click_samples(*mix);
    const std::vector<size_t> expected{36000, 60000, 84000, 108000};
    ASSERT_EQ(found.size(), expected.size());
    // Within 1 ms of its place: the loudest sample of a click is in its first half.
    for (size_t k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(static_cast<double>(found[k]), static_cast<double>(expected[k]) + 12, 48.0) << "click " << k;
  }
  t.tracks[5].muted = true;
  AudioPreviewInputs muted = t.in();
  muted.sounds = &sounds;
  EXPECT_FALSE(plan_preview_audio(muted)) << "a muted video track is silent";
}

TEST(ViewerAudioPlan, MediaOutsideTheProjectIsNotRead) {
  Timeline t;
  t.write_tone();
  auto outside = item("out", "../tone.wav", MediaKind::Audio);
  std::filesystem::copy_file(t.dir.path() / t.tone.rel_path, t.dir.path().parent_path() / "tone.wav",
                             std::filesystem::copy_options::overwrite_existing);
  t.bin = {outside};
  t.clips = {clip("c", t.dialogue, media(outside), 0, 48)};
  EXPECT_FALSE(plan_preview_audio(t.in()));
  std::filesystem::remove(t.dir.path().parent_path() / "tone.wav");
}

// Reads a 16-bit mono WAV written by write_mono_wav_16bit: its rate and samples.
std::pair<uint32_t, std::vector<int16_t>> read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
  uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return {rate, samples};
}

TEST(ViewerAudioPlayback, WritesThePreviewFileAndPlaysOnce) {
  Timeline t;
  t.clips = {clip("bed", t.music, title("sfx:bed"), 0, 48), clip("hit", t.sfx, title("sfx:subhit"), 12, 24)};
  t.playhead = 0.25;
  RecordingAudioPlayer player;
  start_audio_preview(player, t.in());
  const auto file = t.dir.path() / "media/cache/preview_audio.wav";
  ASSERT_EQ(player.played, std::vector<std::filesystem::path>{file});
  EXPECT_TRUE(player.active());

  // The file holds the plan from the playhead on, as 16-bit PCM at 48 kHz.
  auto plan = plan_preview_audio(t.in());
  ASSERT_TRUE(plan);
  auto [rate, samples] = read_wav(file);
  EXPECT_EQ(rate, 48000u);
  ASSERT_EQ(samples.size(), plan->size());
  for (size_t i = 0; i < samples.size(); i += 997)
    EXPECT_NEAR(samples[i], std::round(std::clamp((*plan)[i], -1.0f, 1.0f) * 32767.0f), 1.0) << i;

  // A second start stops the first player: one plays.
  start_audio_preview(player, t.in());
  EXPECT_EQ(player.stops, 1);
  EXPECT_EQ(player.played.size(), 2u);
  // Nothing to hear: the player stops and nothing new is written or played.
  std::filesystem::remove(file);
  t.playhead = 5.0;
  start_audio_preview(player, t.in());
  EXPECT_EQ(player.stops, 2);
  EXPECT_FALSE(player.active());
  EXPECT_EQ(player.played.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(ViewerAudioPlayback, KeptSoundsMixToTheSameSamplesAsFreshDecodes) {
  // Dialogue over ducked music from one file at two source-ins, an effect, the playhead inside
  // the ducking: the file written from the kept sound, at the first start and at the next, is
  // byte for byte the mix of fresh span decodes written whole.
  Timeline t;
  t.write_tone();
  t.clips = {clip("bed", t.music, media(t.tone), 0, 60), clip("line", t.dialogue, media(t.tone), 12, 24, 30),
             clip("hit", t.sfx, title("sfx:boom"), 30, 12)};
  t.gain = [](const model::Clip& c) { return c.name == "bed" ? 1.5f : 1.0f; };
  t.playhead = 0.7;
  auto fresh = plan_preview_audio(t.in());
  ASSERT_TRUE(fresh);
  const auto expected_file = t.dir.path() / "expected.wav";
  ASSERT_TRUE(audio::write_mono_wav_16bit(expected_file, *fresh, 48000));
  const std::string expected = file_bytes(expected_file);

  audio::SoundCache sounds;
  AudioPreviewInputs in = t.in();
  in.sounds = &sounds;
  auto kept = plan_preview_audio(in);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == *fresh) << "the plan from kept sound";
  EXPECT_EQ(sounds.files(), 2u) << "the tone file and the boom";
  RecordingAudioPlayer player;
  const auto file = t.dir.path() / "media/cache/preview_audio.wav";
  for (int start = 0; start < 2; ++start) {
    start_audio_preview(player, in);
    ASSERT_EQ(player.played.size(), static_cast<size_t>(start + 1));
    EXPECT_TRUE(file_bytes(file) == expected) << "start " << start;
  }
  // From the very start, too (no samples before the playhead to run through).
  t.playhead = 0.0;
  fresh = plan_preview_audio(t.in());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(audio::write_mono_wav_16bit(expected_file, *fresh, 48000));
  in.playhead_secs = 0.0;
  start_audio_preview(player, in);
  EXPECT_TRUE(file_bytes(file) == file_bytes(expected_file));
}

TEST(ViewerAudioPlayback, FfplayChildIsStoppedKilledAndReaped) {
  auto launcher = std::make_shared<RecordingLauncher>();
  FfplayAudioPlayer player(launcher);
  ASSERT_TRUE(player.play("/tmp/a.wav"));
  ASSERT_TRUE(player.play("/tmp/b.wav"));  // restart: the first is killed
  EXPECT_EQ(launcher->live_children, 1);
  EXPECT_EQ(launcher->killed_children, 1);
  player.poll();
  EXPECT_TRUE(player.active()) << "a player still playing is left alone";
  launcher->end_children();  // it reached the end of the file
  player.poll();
  EXPECT_FALSE(player.active());
  EXPECT_EQ(launcher->reaped_children, 1);
  EXPECT_EQ(launcher->live_children, 0);
  ASSERT_TRUE(player.play("/tmp/c.wav"));
  player.stop();
  EXPECT_EQ(launcher->killed_children, 2);
  EXPECT_EQ(launcher->live_children, 0);
}

// A stand-in player program: ignores its arguments and plays for `secs` seconds.
std::filesystem::path fake_player(const std::filesystem::path& dir, const char* secs) {
  auto path = dir / (std::string("player_") + secs);
  std::ofstream(path) << "#!/bin/sh\nexec sleep " << secs << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(ViewerAudioPlayback, FfplaysStatusLineGivesItsClock) {
  const struct {
    const char* text;
    std::optional<double> clock;
  } cases[] = {
      {"    nan    :  0.000 fd=   0 aq=    0KB vq=    0KB sq=    0B f=0/0   \r", std::nullopt},  // not sounding
      {"    nan M-A:    nan fd=   0 aq=  100KB vq=    0KB sq=    0B f=0/0   \r", std::nullopt},
      {"   0.52 M-A:  0.000 fd=   0 aq=  104KB vq=    0KB sq=    0B f=0/0   \r", 0.52},
      {"B f=0/0   \r  -0.01 M-A:  0.000 fd=   0 aq=  104KB vq=    0KB sq=    0B f=0/0   \r", -0.01},
      {"CRITICAL:  Writing to file [/tmp/x].\n   1.25 M-A:  0.000 fd=   0 aq=  104KB\r", 1.25},
      {"   1.25 M-A:  0.000 fd=   0 aq=  104KB\r   1.28 M-A:  0.0", std::nullopt},  // half a line: when?
      {"   1.25 M-A:  0.000 fd=   0 aq=  104KB\rCRITICAL: something\n", std::nullopt},
      {"", std::nullopt},
      {"\r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FfplayAudioPlayer::status_clock(c.text), c.clock) << c.text;
  EXPECT_EQ(FfplayAudioPlayer::sounding_lines("CRITICAL: x\n    nan M-A:    nan fd=0\r   0.02 M-A: 0\r  -0.01 M-A: 0\r"
                                              "CRITICAL: y\n   0.05 M-A: 0\r   0.08 M-A"),
            3);
}

// A stand-in ffplay that starts sounding after 0.3 s, telling so on stderr as ffplay does: no
// position until then and while its clock settles, then its clock at the moment its line
// arrived; after it ends, the last.
TEST(ViewerAudioPlayback, FfplaysPositionComesFromItsStatusLines) {
  ov_testing::TempDir dir;
  const auto program = dir.path() / "ffplay";
  std::ofstream(program) << "#!/bin/sh\n"
                            "printf '    nan M-A:    nan fd=   0 aq=    0KB\\r' >&2\n"
                            "sleep 0.3\n"
                            "printf '   0.10 M-A:  0.000 fd=   0 aq=  104KB\\r' >&2\n"
                            "printf '   0.02 M-A:  0.000 fd=   0 aq=  104KB\\r' >&2\n"
                            "printf '   0.00 M-A:  0.000 fd=   0 aq=  104KB\\r' >&2\n"
                            "sleep 0.2\n"
                            "printf '   0.20 M-A:  0.000 fd=   0 aq=  104KB\\r' >&2\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto launcher = std::make_shared<SystemLauncher>();
  FfplayAudioPlayer player(launcher, program.string());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.play(dir.path() / "a.wav"));
  EXPECT_FALSE(player.position()) << "silent until its clock reads a number";
  std::optional<SoundPosition> first;
  for (int i = 0; i < 2000 && !first; ++i) {
    first = player.position();
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->secs, 0.0);
  EXPECT_GE(first->at, asked);
  EXPECT_LE(first->at, std::chrono::steady_clock::now());
  while (player.active()) {
    player.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto last = player.position();
  ASSERT_TRUE(last) << "a player at the end of its file keeps its last place";
  EXPECT_DOUBLE_EQ(last->secs, 0.2);
  EXPECT_GT(last->at, first->at);
  player.stop();
  EXPECT_FALSE(player.position());
}

TEST(ViewerAudioPlayback, RealChildrenLeaveNoZombie) {
  ov_testing::TempDir dir;
  // A player at the end of its file exits; the next poll reaps it without waiting.
  class PidLauncher final : public ProcessLauncher {
   public:
    SystemLauncher real;
    int last_pid = 0;
    std::expected<ov_core::sys::ProcessResult, std::string> run(const ov_core::sys::ProcessSpec& s,
                                                                std::stop_token stop) override {
      return real.run(s, stop);
    }
    std::expected<std::unique_ptr<ChildHandle>, std::string> spawn(const ov_core::sys::ProcessSpec& s) override {
      auto c = real.spawn(s);
      if (c) last_pid = (*c)->pid();
      return c;
    }
  };
  auto launcher = std::make_shared<PidLauncher>();
  {
    FfplayAudioPlayer quick(launcher, fake_player(dir.path(), "0").string());
    ASSERT_TRUE(quick.play("/tmp/x.wav"));
    const int pid = launcher->last_pid;
    for (int i = 0; i < 500 && quick.active(); ++i) {
      quick.poll();
      if (quick.active()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(quick.active());
    EXPECT_TRUE(gone(pid)) << "the finished player was reaped";
  }
  // Stopping a player that is still playing kills and reaps it.
  FfplayAudioPlayer slow(launcher, fake_player(dir.path(), "30").string());
  ASSERT_TRUE(slow.play("/tmp/y.wav"));
  const int pid = launcher->last_pid;
  slow.poll();
  EXPECT_TRUE(slow.active());
  EXPECT_FALSE(gone(pid));
  slow.stop();
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace ov_app::viewer

// The preview's sound on a real sound server: a private PulseAudio with a null sink, whose monitor
// is recorded with the instant each sample was played. The feed's clock (what the program takes
// as heard) is judged against that recording; the server is killed and started again while
// playing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ov/app/sound_output.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/engine/audio.hpp"
#include "ov/testing/sound_server.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/tone_level.hpp"
#include "viewer_fixture.hpp"

namespace ov_app::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A private server, or the test is skipped where pulseaudio is not installed.
#define START_SERVER(server, dir)                                                     \
  std::string why;                                                                    \
  auto server = ov_testing::SoundServer::start((dir).path() / "pulse", &why);         \
  if (!server) GTEST_SKIP() << "no private sound server: " << why;

// `seconds` of silence with a 20 ms burst at full scale every `every` seconds from `first` on.
SoundSamples bursts(double seconds, double first, double every) {
  const auto n = static_cast<uint64_t>(seconds * kSoundRate);
  std::vector<int16_t> s(2 * n, 0);  // both sides alike
  for (double t = first; t < seconds; t += every) {
    const auto at = static_cast<uint64_t>(t * kSoundRate);
    for (uint64_t i = at; i < std::min<uint64_t>(n, at + 960); ++i) s[2 * i] = s[2 * i + 1] = (i / 24) % 2 == 0 ? 20000 : -20000;
  }
  auto blocks = std::make_shared<SoundBlocks>(n);
  for (uint64_t k = 0; (k << SoundBlocks::kBlockShift) < n; ++k) {
    const uint64_t from = k << SoundBlocks::kBlockShift;
    blocks->set_block(k, std::span<const int16_t>(s).subspan(2 * from, 2 * std::min(SoundBlocks::kBlock, n - from)));
  }
  return blocks;
}

// The starts of the bursts in a recording: a loud sample after at least 10 ms of quiet.
std::vector<uint64_t> onsets(const std::vector<int16_t>& s) {
  std::vector<uint64_t> out;
  uint64_t quiet = 0;
  for (uint64_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) > 8000) {
      if (quiet >= 480) out.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

// Whatever the stream holds ahead of the ear (here 40 ms and 250 ms), the feed's clock says what
// the server plays: each burst is heard when that clock says it is, not a buffer's worth early or
// late.
TEST(PulseSoundOutput, TheClockIsWhatTheServerPlaysWhateverItHoldsAhead) {
  ov_testing::TempDir dir;
  START_SERVER(server, dir);
  for (const uint32_t buffer_ms : {40u, 250u}) {
    SCOPED_TRACE(buffer_ms);
    ov_testing::MonitorRecording recording;
    ASSERT_TRUE(recording.start(*server));
    SoundFeed feed;
    feed.set_mix(bursts(8.0, 0.5, 0.25));
    PulseSoundOutput output({server->address(), buffer_ms});
    auto info = output.open(feed);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->driver, "pulse");
    // The clock read every few ms while the run plays from 0.3 s, for about 2 s from when it is
    // first heard (a null sink may take its first pull and then sleep out its block first: the
    // run then goes on where it is due).
    std::vector<std::pair<Clock::time_point, double>> clock;
    const auto asked = Clock::now();
    const uint64_t run = feed.play_from(0.3, asked, 8.0);
    output.set_running(true);
    while (Clock::now() - asked < std::chrono::seconds(20)) {
      const auto now = Clock::now();
      if (auto h = feed.heard(now); h && h->run == run) {
        if (!clock.empty() && h->secs - clock.back().second > 0.1) clock.clear();  // on after a stall
        clock.emplace_back(now, h->secs);
        if (h->secs > clock.front().second + 2.1) break;
      }
      std::this_thread::sleep_for(milliseconds(3));
    }
    output.set_running(false);
    std::this_thread::sleep_for(milliseconds(100));  // the last burst reaches the monitor
    output.close();
    recording.stop();
    ASSERT_GT(clock.size(), 100u) << "the feed's clock never ran";
    // Each burst the monitor heard, against when the clock said its second was heard.
    const auto heard = recording.samples();
    std::vector<double> offsets_ms;
    for (uint64_t at : onsets(heard)) {
      const auto played = recording.played_at(at);
      if (!played) continue;
      // Which burst: the clock's second nearest to the instant it was played.
      auto it = std::lower_bound(clock.begin(), clock.end(), *played,
                                 [](const auto& c, Clock::time_point t) { return c.first < t; });
      if (it == clock.begin() || it == clock.end()) continue;
      const double said = std::round((it->second - 0.5) / 0.25) * 0.25 + 0.5;
      // When the clock reached that second, between its two readings around it.
      auto reach = std::lower_bound(clock.begin(), clock.end(), said,
                                    [](const auto& c, double s) { return c.second < s; });
      if (reach == clock.begin() || reach == clock.end()) continue;
      const auto& [t1, s1] = *(reach - 1);
      const auto& [t2, s2] = *reach;
      const double when = secs(t1.time_since_epoch()) + (said - s1) / (s2 - s1) * secs(t2 - t1);
      offsets_ms.push_back((secs(played->time_since_epoch()) - when) * 1000.0);
    }
    ASSERT_GE(offsets_ms.size(), 5u) << "bursts heard";
    const double m = median(offsets_ms);
    // Sound against the clock: a few ms of the recording's own jitter, never a buffer's worth.
    EXPECT_LT(std::abs(m), 20.0) << "median " << m << " ms with " << buffer_ms << " ms held ahead";
  }
}

// The server is killed while the cut plays: the preview notices and has no sound (the playhead
// then takes the wall clock); the server comes back on its socket and the sound is heard again
// without a new Play, in the same run.
TEST(PulseSoundOutput, AServerKilledWhilePlayingIsNoticedAndItsSoundComesBackWhenItReturns) {
  ov_testing::TempDir dir;
  START_SERVER(server, dir);
  testing::Project t;
  const auto music = testing::track("mus", ov_core::model::TrackKind::Music, 0);
  t.tracks = {music};
  t.clips = {testing::clip("bed", music, testing::title("sfx:bed"), 0, 24 * 30)};
  PreviewSound sound({std::make_shared<PulseSoundOutput>(PulseSoundOutput::Options{server->address(), 60}), {}});
  sound.set_cut(std::make_shared<const PreviewCut>(
      PreviewCut::of(t.dir.path(), t.tracks, t.clips, t.bin, {24, 1}, {})));
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(30)));
  ASSERT_TRUE(sound.output_info());
  EXPECT_FALSE(sound.no_sound());
  auto wait_for = [](const std::function<bool()>& done, int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    return done();
  };
  const uint64_t run = sound.play_from(0.0, Clock::now(), 30.0);
  auto heard_now = [&] {
    auto h = sound.heard(Clock::now());
    return h && h->run == run;
  };
  ASSERT_TRUE(wait_for(heard_now, 10000)) << "the sound was never heard";

  server->kill();
  ASSERT_TRUE(wait_for([&] { return sound.no_sound(); }, 10000)) << "the loss was not noticed";
  EXPECT_FALSE(sound.output_info());
  EXPECT_FALSE(heard_now()) << "nothing is heard: the playhead takes the wall clock";

  ASSERT_TRUE(server->restart(&why)) << why;
  ov_testing::MonitorRecording recording;
  ASSERT_TRUE(recording.start(*server));
  ASSERT_TRUE(wait_for([&] { return !sound.no_sound(); }, 15000)) << "the output was not opened again";
  ASSERT_TRUE(wait_for(heard_now, 10000)) << "the run is not heard again";
  const auto h = sound.heard(Clock::now());
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_for([&] {
    auto s = recording.samples();
    return std::any_of(s.begin(), s.end(), [](int16_t v) { return v != 0; });
  }, 10000)) << "the server plays nothing";
  sound.stop();
}

// No server at all: no sound, said at once; the output is tried again until one answers.
TEST(PulseSoundOutput, NoServerIsNoSoundUntilOneAnswers) {
  ov_testing::TempDir dir;
  auto output = std::make_shared<PulseSoundOutput>(
      PulseSoundOutput::Options{"unix:" + (dir.path() / "pulse" / "native").string(), 60});
  SoundFeed feed;
  auto refused = output->open(feed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no sound server"), std::string::npos) << refused.error();
  PreviewSound sound({output, {}});
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(sound.no_sound());
  START_SERVER(server, dir);
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (sound.no_sound() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(sound.no_sound()) << "the server that came up was not taken";
  ASSERT_TRUE(sound.output_info());
  EXPECT_EQ(sound.output_info()->driver, "pulse");
}


double amplitude_at(std::span<const float> s, double hz) { return ov_testing::tone_amplitude(s, hz, kSoundRate); }

double db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-12)); }

// The preview is one stereo stream through the server: a cut of a stereo file with 1 kHz on its
// left and 3 kHz on its right (music), then a mono 1 kHz tone panned hard right (sfx), played by
// the program's own worker and output and recorded from the sink's monitor in stereo. Each side
// carries its own channel, the other's tone far down; hard right, the left is silent.
TEST(PulseSoundOutput, ThePreviewIsOneStereoStreamEachSideCarryingItsOwnChannel) {
  ov_testing::TempDir dir;
  START_SERVER(server, dir);
  testing::Project t;
  const auto root = t.dir.path();
  std::filesystem::create_directories(root / "media");
  {
    const int fd = ::open((root / "media/sides.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    uint64_t at = 0;
    auto written = ov_engine::audio::write_stereo_wav_float_to(fd, 2 * kSoundRate, kSoundRate,
                                                             [&](std::span<float> l, std::span<float> r) {
      for (size_t i = 0; i < l.size(); ++i, ++at) {
        l[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(at) / kSoundRate));
        r[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 3000.0 * static_cast<double>(at) / kSoundRate));
      }
    });
    ::close(fd);
    ASSERT_TRUE(written);
  }
  std::vector<float> one(2 * kSoundRate);
  for (size_t i = 0; i < one.size(); ++i)
    one[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kSoundRate));
  ASSERT_TRUE(ov_engine::audio::write_mono_wav_16bit(root / "media/one.wav", one, kSoundRate));
  const auto music = testing::track("mus", ov_core::model::TrackKind::Music, 0);
  const auto sfx = testing::track("sfx", ov_core::model::TrackKind::Sfx, 1);
  const auto sides = testing::item("sides", "media/sides.wav", ov_core::model::MediaKind::Audio);
  const auto mono = testing::item("one", "media/one.wav", ov_core::model::MediaKind::Audio);
  t.tracks = {music, sfx};
  t.bin = {sides, mono};
  // 0 .. 2 s the stereo file, 2.5 .. 4.5 s the mono tone hard right.
  t.clips = {testing::clip("sides", music, testing::media(sides), 0, 48),
             testing::clip("right", sfx, testing::media(mono), 60, 48)};
  t.clips[1].pan = 100.0;

  PreviewSound sound({std::make_shared<PulseSoundOutput>(PulseSoundOutput::Options{server->address(), 60}), {}});
  sound.set_cut(std::make_shared<const PreviewCut>(PreviewCut::of(root, t.tracks, t.clips, t.bin, {24, 1}, {})));
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(30)));
  ASSERT_TRUE(sound.output_info());
  ov_testing::MonitorRecording recording;
  ASSERT_TRUE(recording.start(*server, 2));
  std::this_thread::sleep_for(milliseconds(200));
  const uint64_t run = sound.play_from(0.0, Clock::now(), 5.0);
  // Until the run has been heard through a lap and most of the next (a loaded machine may start
  // it late: the run then begins where it is due, and the loop brings the rest round).
  const auto until = Clock::now() + std::chrono::seconds(60);
  bool through = false;
  while (!through && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
    auto h = sound.heard(Clock::now());
    through = h && h->run == run && h->secs > 9.7;
  }
  sound.stop();
  std::this_thread::sleep_for(milliseconds(200));
  recording.stop();
  if (!through) std::printf("the run was not heard through a lap within a minute; judged on what was heard\n");

  const auto frames = recording.samples();
  std::vector<float> left(frames.size() / 2), right(frames.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<float>(frames[2 * i]) / 32768.0f;
    right[i] = static_cast<float>(frames[2 * i + 1]) / 32768.0f;
  }
  // Each 100 ms of the recording: which part of the cut it holds, and how far down the other
  // side's tone is. A stretch the server ran dry in (silence put in) or a run that went on where
  // it was due after a stall breaks the tone, which then leaks into every frequency: such windows
  // are not judged for the other tone, and the clean ones must be most.
  constexpr size_t kWindow = kSoundRate / 10;
  int stereo_windows = 0, clean_windows = 0, right_windows = 0;
  std::vector<double> separations;
  double loudest_left_when_right = 0;
  for (size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
    const auto l = std::span<const float>(left).subspan(at, kWindow);
    const auto r = std::span<const float>(right).subspan(at, kWindow);
    const double l1 = amplitude_at(l, 1000), l3 = amplitude_at(l, 3000);
    const double r1 = amplitude_at(r, 1000), r3 = amplitude_at(r, 3000);
    if (l1 > 0.3 && r3 > 0.3) {  // the stereo file, whole (0.5 x the music track's 0.72)
      ++stereo_windows;
      const double apart = std::min(db(l1) - db(l3), db(r3) - db(r1));
      separations.push_back(apart);
      clean_windows += apart >= 80.0 ? 1 : 0;
    } else if (r1 > 0.4 && r3 < 0.01) {  // the mono tone hard right (0.5 x 0.9)
      ++right_windows;
      for (float v : l) loudest_left_when_right = std::max(loudest_left_when_right, static_cast<double>(std::abs(v)));
    }
  }
  std::sort(separations.begin(), separations.end());
  const double median_apart = separations.empty() ? 0.0 : separations[separations.size() / 2];
  std::printf("stereo file: each side's other tone %.1f dB down in the median window (%d of %d windows at least "
              "80 dB; 200 and more: none at all); hard right: the left at most %.6f of full scale over %d windows\n",
              median_apart, clean_windows, stereo_windows, loudest_left_when_right, right_windows);
  ASSERT_GE(stereo_windows, 5) << "the stereo file was not heard with its sides apart";
  ASSERT_GE(right_windows, 5) << "the mono tone was not heard on the right alone";
  EXPECT_GE(clean_windows, 5) << "each side carries its own channel";
  EXPECT_GE(median_apart, 80.0) << "each side carries its own channel";
  EXPECT_LE(loudest_left_when_right, 1.0 / 32768.0) << "hard right, the left is silent";
}

}  // namespace
}  // namespace ov_app::viewer

// The preview's sound on a real sound server: a private PulseAudio with a null sink, whose monitor
// is recorded with the instant each sample was played. The feed's clock (what the program takes
// as heard) is judged against that recording; the server is killed and started again while
// playing.
#include <gtest/gtest.h>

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
#include "ov/testing/sound_server.hpp"
#include "ov/testing/temp_dir.hpp"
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
  std::vector<int16_t> s(n, 0);
  for (double t = first; t < seconds; t += every) {
    const auto at = static_cast<uint64_t>(t * kSoundRate);
    for (uint64_t i = at; i < std::min<uint64_t>(n, at + 960); ++i) s[i] = (i / 24) % 2 == 0 ? 20000 : -20000;
  }
  auto blocks = std::make_shared<SoundBlocks>(n);
  for (uint64_t k = 0; (k << SoundBlocks::kBlockShift) < n; ++k) {
    const uint64_t from = k << SoundBlocks::kBlockShift;
    blocks->set_block(k, std::span<const int16_t>(s).subspan(from, std::min(SoundBlocks::kBlock, n - from)));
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

}  // namespace
}  // namespace ov_app::viewer

// The preview sound: what is heard from where, the mix held in memory, the feed the output reads
// (where a run starts, its loop, its clock) and SDL's own output through its disk driver.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <fstream>
#include <future>
#include <iterator>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ov/app/test_seams.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/app/viewer/meters.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/sound_cache.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/tone_level.hpp"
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
  std::vector<model::Transition> transitions;

  Timeline() { tracks = {dialogue, music, sfx, narration, plain_audio, video}; }

  // A 3 s file whose sample i is (i mod 480) / 4800: a ramp that shows where it was cut.
  void write_tone() {
    std::vector<float> s(48000 * 3);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 480) / 4800.0f;
    ASSERT_TRUE(audio::write_mono_wav_16bit(dir.path() / tone.rel_path, s, 48000));
    bin = {tone};
  }
  AudioPreviewInputs in() const { return {dir.path(), tracks, clips, bin, rate, playhead, transitions}; }
};

// One side of interleaved stereo frames: 0 left, 1 right.
template <class T>
std::vector<T> side_of(const std::vector<T>& frames, size_t side = 0) {
  std::vector<T> out(frames.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = frames[2 * i + side];
  return out;
}

// The plan's left side (a mono sound in the centre is the same on both).
std::optional<std::vector<float>> plan_left(const AudioPreviewInputs& in) {
  auto plan = plan_preview_audio(in);
  if (!plan) return std::nullopt;
  EXPECT_EQ(side_of(*plan, 0), side_of(*plan, 1)) << "a centred mono sound is alike on both sides";
  return side_of(*plan);
}

TEST(ViewerAudioPlan, WhatIsHeard) {
  Timeline t;
  EXPECT_FALSE(plan_preview_audio(t.in())) << "an empty timeline plays nothing";

  t.clips = {clip("rise", t.sfx, title("sfx:rise"), 0, 48)};
  EXPECT_FALSE(plan_preview_audio(t.in())) << "sfx:rise names no sound";
  t.clips = {clip("riser", t.sfx, title("sfx:riser"), 0, 48)};
  auto riser = plan_left(t.in());
  ASSERT_TRUE(riser);
  EXPECT_EQ(riser->size(), 96000u);  // two seconds at 48 kHz

  // From the playhead on: the mix is cut at the playhead's sample.
  t.playhead = 0.5;
  auto later = plan_left(t.in());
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
  auto mix = plan_left(t.in());
  ASSERT_TRUE(mix);
  // Past the 50 ms fade-in each side is 0.9 x the file's sample at 2 s + i, 3 dB down in the
  // centre.
  const float centre = audio::mono_pan(0.0).left;
  EXPECT_NEAR(centre, std::sqrt(0.5f), 1e-6f);
  for (size_t i : {3001u, 10000u, 30000u}) {
    const float want = centre * 0.9f * static_cast<float>((96000 + i) % 480) / 4800.0f;
    EXPECT_NEAR((*mix)[i], want, 2e-4f) << i;
  }
  // The clip's own gain multiplies its track's level: -6.02 dB is half.
  t.clips[0].gain_db = 20.0 * std::log10(0.5);
  auto half = plan_left(t.in());
  ASSERT_TRUE(half);
  EXPECT_NEAR((*half)[10000], 0.5f * (*mix)[10000], 2e-4f);
  // A source-in past the file's end is silent.
  t.clips = {clip("c", t.sfx, media(t.tone), 0, 24, 24 * 4)};
  EXPECT_FALSE(plan_preview_audio(t.in()));
  // At 30000/1001 a clip at frame 30 starts at sample 30 x 1001 / 30000 x 48000 = 48048.
  t.rate = {30000, 1001};
  t.clips = {clip("c", t.sfx, title("sfx:boom"), 30, 30)};
  auto ntsc = plan_left(t.in());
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
    auto mix = plan_left(in);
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

// The plan as the output holds it: 16-bit samples.
std::vector<int16_t> pcm(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  audio::to_pcm16(samples, out.data());
  return out;
}

std::vector<int16_t> read_all(const SoundBlocks& blocks, uint64_t from = 0) {
  std::vector<int16_t> out((blocks.size() - from) * 2);
  blocks.read(from, out);
  return out;
}

TEST(ViewerAudioMix, TheMixHeldIsThePlanIn16BitsFromTheTimelinesStart) {
  Timeline t;
  t.clips = {clip("bed", t.music, title("sfx:bed"), 0, 48), clip("hit", t.sfx, title("sfx:subhit"), 12, 24)};
  auto plan = plan_preview_audio(t.in());
  ASSERT_TRUE(plan);
  auto mix = make_preview_mix(t.in());
  ASSERT_TRUE(mix);
  ASSERT_EQ(mix->size() * 2, plan->size());
  EXPECT_TRUE(read_all(*mix) == pcm(*plan));
  // The playhead plays no part: the mix always begins at the timeline's first sample, and the
  // plan from a playhead is its tail.
  t.playhead = 0.25;
  auto later = make_preview_mix(t.in());
  ASSERT_TRUE(later);
  EXPECT_TRUE(read_all(*later) == read_all(*mix));
  EXPECT_TRUE(read_all(*mix, 12000) == pcm(*plan_preview_audio(t.in())));
  // Nothing to hear, nothing held; nor past the mix's end.
  t.clips = {clip("line", t.narration, title("sfx:boom"), 0, 48)};
  EXPECT_FALSE(make_preview_mix(t.in()));
  std::vector<int16_t> past(200, 7);
  mix->read(mix->size() - 50, past);
  EXPECT_TRUE(std::all_of(past.begin() + 100, past.end(), [](int16_t v) { return v == 0; }));
}

TEST(ViewerAudioMix, SilenceAlongTheCutHoldsNoMemory) {
  // One boom ten minutes along the cut: the mix is ten minutes long, and holds the boom's blocks
  // only, each side once (a mono sound in the centre is alike on both).
  Timeline t;
  const int64_t at = 24 * 600;
  t.clips = {clip("boom", t.sfx, title("sfx:boom"), at, 24)};
  auto mix = make_preview_mix(t.in());
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->size(), audio::sound_mix_length(static_cast<uint64_t>(at) + 24, t.rate));
  EXPECT_LE(mix->bytes(), 2 * SoundBlocks::kBlock * sizeof(int16_t));
  std::vector<int16_t> boom(2 * 48000);
  mix->read(600 * 48000, boom);
  EXPECT_TRUE(std::any_of(boom.begin(), boom.end(), [](int16_t v) { return v != 0; }));
}

TEST(ViewerAudioMix, KeptSoundsMixToTheSameSamplesAsFreshDecodes) {
  // Dialogue over ducked music from one file at two source-ins and an effect: the mix made from
  // the kept sound, the first time and the next, is sample for sample the one made from fresh
  // span decodes.
  Timeline t;
  t.write_tone();
  t.clips = {clip("bed", t.music, media(t.tone), 0, 60), clip("line", t.dialogue, media(t.tone), 12, 24, 30),
             clip("hit", t.sfx, title("sfx:boom"), 30, 12)};
  t.clips[0].gain_db = 20.0 * std::log10(1.5);
  auto fresh = make_preview_mix(t.in());
  ASSERT_TRUE(fresh);
  audio::SoundCache sounds;
  AudioPreviewInputs in = t.in();
  in.sounds = &sounds;
  for (int start = 0; start < 2; ++start) {
    auto kept = make_preview_mix(in);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(read_all(*kept) == read_all(*fresh)) << "mix " << start;
    EXPECT_EQ(sounds.files(), 2u) << "the tone file and the boom";
  }
}

// ---- The feed: where the device reads, and its clock ----

// Frame i of a test sound: (i mod 30000) + 1 on the left, never silent, so where it was read
// shows; the same negated on the right, so the sides show too.
int16_t ramp_at(uint64_t i) { return static_cast<int16_t>(i % 30000 + 1); }

SoundSamples ramp(uint64_t length, int sign = 1) {
  SoundBlocks blocks(length);
  std::vector<int16_t> block(2 * SoundBlocks::kBlock);
  for (uint64_t k = 0; k * SoundBlocks::kBlock < length; ++k) {
    for (uint64_t i = 0; i < SoundBlocks::kBlock; ++i) {
      block[2 * i] = static_cast<int16_t>(sign * ramp_at(k * SoundBlocks::kBlock + i));
      block[2 * i + 1] = static_cast<int16_t>(-block[2 * i]);
    }
    blocks.set_block(k, block);
  }
  return std::make_shared<const SoundBlocks>(std::move(blocks));
}

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using SteadyTime = SoundFeed::time_point;

SteadyTime after(SteadyTime t, double secs) {
  return t + duration_cast<SteadyTime::duration>(std::chrono::duration<double>(secs));
}

// One pull of `count` frames; its left side (the right one is checked to be its negation).
std::vector<int16_t> pull(SoundFeed& feed, size_t count, SteadyTime at) {
  std::vector<int16_t> out(2 * count, -1);
  feed.fill(out, at);
  const auto left = side_of(out, 0);
  const auto right = side_of(out, 1);
  for (size_t i = 0; i < count; ++i)
    if (right[i] != -left[i]) {
      ADD_FAILURE() << "frame " << i << ": right " << right[i] << " against left " << left[i];
      break;
    }
  return left;
}

TEST(SoundFeed, ARunStartsWhereItIsDueAtTheEarAndItsClockCountsTheLatency) {
  // Play from 2 s; the device's first pull comes `late` after and is heard `latency` after it.
  const struct {
    double late;
    uint64_t latency;
  } cases[] = {{0.0, 0}, {0.3, 0}, {0.0, 2048}, {0.3, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "late " << c.late << " s, latency " << c.latency);
    SoundFeed feed;
    feed.set_latency(c.latency);
    feed.set_mix(ramp(48000 * 60));
    const SteadyTime t0{std::chrono::seconds(100)};
    const uint64_t run = feed.play_from(2.0, t0, 60.0);
    EXPECT_FALSE(feed.heard(after(t0, 1.0))) << "nothing pulled, nothing heard";
    // Three pulls of 1024, back to back at the rate.
    const SteadyTime first_pull = after(t0, c.late);
    const double latency_secs = static_cast<double>(c.latency) / 48000.0;
    const uint64_t first = static_cast<uint64_t>((2.0 + c.late) * 48000) + c.latency;
    for (uint64_t k = 0; k < 3; ++k) {
      auto out = pull(feed, 1024, after(first_pull, static_cast<double>(k * 1024) / 48000.0));
      EXPECT_EQ(out.front(), ramp_at(first + k * 1024)) << "pull " << k;
      EXPECT_EQ(out.back(), ramp_at(first + k * 1024 + 1023)) << "pull " << k;
      // Until the first pulled sample reaches the ear, the run is not heard.
      if (k == 1 && c.latency > 0) {
        EXPECT_FALSE(feed.heard(after(first_pull, latency_secs - 0.001)));
      }
    }
    // Then the ear is where the wall clock since Play says, latency and all (to the sample: the
    // place due is counted in whole samples).
    const SteadyTime last_pull = after(first_pull, 2048.0 / 48000.0);
    const SteadyTime now = after(last_pull, 0.010);
    auto heard = feed.heard(now);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->run, run);
    EXPECT_NEAR(heard->secs, 2.0 + std::chrono::duration<double>(now - t0).count(), 1.0 / 48000.0);
    // The pull's time is over, and the next is not taken yet: the clock goes on at the rate,
    // through what the device holds and, for one that holds nothing, past the end of the pull
    // until the device counts as stalled (a server asks when it likes, a device without latency
    // asks as the last pull ends, a window asks a frame ahead).
    for (const double ahead : {0.030, static_cast<double>(1024 + c.latency) / 48000.0 + 0.020}) {
      const SteadyTime later = after(last_pull, ahead);
      auto held = feed.heard(later);
      ASSERT_TRUE(held) << ahead;
      EXPECT_NEAR(held->secs, 2.0 + std::chrono::duration<double>(later - t0).count(), 1.0 / 48000.0) << ahead;
    }
    // A device that stops pulling is heard until what it took has played out, and then not at
    // all (the playhead takes the wall clock); its next pull goes on where the run is due then.
    const double played_out = static_cast<double>(1024 + c.latency) / 48000.0;
    auto last_heard = feed.heard(after(last_pull, played_out));
    ASSERT_TRUE(last_heard);
    EXPECT_NEAR(last_heard->secs, static_cast<double>(first + 3 * 1024) / 48000.0, 1.0 / 48000.0);
    EXPECT_FALSE(feed.heard(after(last_pull, played_out + 0.1))) << "a stalled device is still heard";
    const SteadyTime woken = after(last_pull, 5.0);
    auto out = pull(feed, 1024, woken);
    const uint64_t due = static_cast<uint64_t>((2.0 + std::chrono::duration<double>(woken - t0).count()) * 48000) +
                         c.latency;
    EXPECT_NEAR(out.front(), ramp_at(due), 1) << "the run after the stall is not where it is due";
    auto again = feed.heard(after(woken, latency_secs + 0.010));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->run, run);
    EXPECT_NEAR(again->secs, 2.0 + std::chrono::duration<double>(after(woken, latency_secs + 0.010) - t0).count(),
                1.0 / 48000.0);
  }
}

TEST(SoundFeed, TheLoopWrapsToItsFirstSampleAndTheClockCountsOnPastIt) {
  SoundFeed feed;
  feed.set_mix(ramp(48000 * 3));
  const SteadyTime t0{std::chrono::seconds(5)};
  feed.play_from(0.99, t0, 1.0);  // a one-second loop: 47520 .. 47999, then 0 ..
  auto out = pull(feed, 1024, t0);
  EXPECT_EQ(out[0], ramp_at(47520));
  EXPECT_EQ(out[479], ramp_at(47999));
  EXPECT_EQ(out[480], ramp_at(0));
  EXPECT_EQ(out[1023], ramp_at(543));
  auto heard = feed.heard(after(t0, 1024.0 / 48000.0));
  ASSERT_TRUE(heard);
  EXPECT_NEAR(heard->secs, (47520.0 + 1024.0) / 48000.0, 1e-9) << "counted on, not wrapped";
  // A loop past the mix's end is silent there, and wraps all the same.
  feed.play_from(2.99, t0, 3.5);
  out = pull(feed, 48000, t0);
  EXPECT_EQ(out[0], ramp_at(143520));
  EXPECT_EQ(out[480], 0);
  EXPECT_EQ(out[24480], ramp_at(0));
}

TEST(SoundFeed, ANewMixIsHeardFromTheNextSampleOnWithinTheSameRun) {
  SoundFeed feed;
  feed.set_mix(ramp(48000 * 4));
  const SteadyTime t0{std::chrono::seconds(5)};
  const uint64_t run = feed.play_from(1.0, t0, 4.0);
  auto out = pull(feed, 1024, t0);
  EXPECT_EQ(out[0], ramp_at(48000));
  // The edit's mix: the next pull reads it where the first stopped.
  feed.set_mix(ramp(48000 * 4, -1));
  out = pull(feed, 1024, after(t0, 1024.0 / 48000.0));
  EXPECT_EQ(out[0], -ramp_at(48000 + 1024));
  auto heard = feed.heard(after(t0, 2048.0 / 48000.0));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->run, run);
  EXPECT_NEAR(heard->secs, 1.0 + 2048.0 / 48000.0, 1e-9);
  // No mix: silence at the same place.
  feed.set_mix(nullptr);
  out = pull(feed, 16, after(t0, 0.05));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
}

TEST(SoundFeed, SilenceWithoutARunAndAFilePlayedOnce) {
  SoundFeed feed;
  feed.set_mix(ramp(48000));
  const SteadyTime t0{std::chrono::seconds(5)};
  auto out = pull(feed, 64, t0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; })) << "no run yet";
  EXPECT_FALSE(feed.heard(t0));

  const uint64_t cut_run = feed.play_from(0.0, t0, 1.0);
  const uint64_t once = feed.play_once(ramp(1500));
  EXPECT_NE(once, cut_run);
  EXPECT_TRUE(feed.once_sounding(t0));
  out = pull(feed, 1024, t0);
  EXPECT_EQ(out[0], ramp_at(0)) << "a file from its start";
  out = pull(feed, 1024, after(t0, 1024.0 / 48000.0));
  EXPECT_EQ(out[475], ramp_at(1499));
  EXPECT_EQ(out[476], 0) << "and once only";
  EXPECT_TRUE(feed.once_sounding(after(t0, 1400.0 / 48000.0)));
  EXPECT_FALSE(feed.once_sounding(after(t0, 1600.0 / 48000.0)));

  feed.stop();
  out = pull(feed, 64, after(t0, 1.0));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
  EXPECT_FALSE(feed.heard(after(t0, 1.0)));
  EXPECT_FALSE(feed.once_sounding(after(t0, 1.0)));
}

// ---- The preview's sound: its worker, its output ----

std::vector<int16_t> as_pcm(const SoundBlocks& blocks) { return read_all(blocks); }

TEST(PreviewSound, TheLastCutSetIsTheOneHeardAndNoCutIsSilenceAtOnce) {
  Timeline t;
  auto output = std::make_shared<FakeSoundOutput>();
  PreviewSound sound({output, {}});
  auto cut = [&](int64_t at) {
    t.clips = {clip("hit", t.sfx, title("sfx:boom"), at, 24), clip("bed", t.music, title("sfx:bed"), 0, 96)};
    return std::make_shared<const PreviewCut>(PreviewCut::of(t.dir.path(), t.tracks, t.clips, t.bin, t.rate, {}));
  };
  // Three edits in quick succession: whichever the worker gets to, the last is what is heard.
  for (int64_t at : {0, 24, 48}) sound.set_cut(cut(at));
  EXPECT_TRUE(sound.cut()->same_as(t.dir.path(), t.tracks, t.clips, t.bin, t.rate, {}));
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(20)));
  ASSERT_TRUE(sound.output_info());
  EXPECT_EQ(sound.output_info()->driver, "fake");
  const auto want = make_preview_mix(t.in());
  ASSERT_TRUE(want);
  const auto t0 = std::chrono::steady_clock::now();
  sound.play_from(0.0, t0, 4.0);
  EXPECT_TRUE(output->running());
  EXPECT_EQ(output->pull(want->size(), t0), as_pcm(*want));
  // No cut (the project closed): silence from the next pull, not once the worker gets to it.
  sound.set_cut(nullptr);
  auto after = output->pull(4800, t0 + std::chrono::milliseconds(100));
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int16_t v) { return v == 0; }));
  sound.stop();
  EXPECT_FALSE(output->running());
}

TEST(PreviewSound, AnEditMadePausedIsMixedOnceItsStartDelayIsOutOrAtPlay) {
  Timeline t;
  auto output = std::make_shared<FakeSoundOutput>();
  PreviewSound sound({output, {}});
  t.clips = {clip("bed", t.music, title("sfx:bed"), 0, 96)};
  auto cut = [&] {
    return std::make_shared<const PreviewCut>(PreviewCut::of(t.dir.path(), t.tracks, t.clips, t.bin, t.rate, {}));
  };
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(20)));  // the output tried

  // Paused: the mix waits out its delay, then is made.
  const auto set = std::chrono::steady_clock::now();
  sound.set_cut(cut(), std::chrono::milliseconds(400));
  EXPECT_FALSE(sound.wait_idle(std::chrono::milliseconds(200))) << "the mix was made within its start delay";
  EXPECT_FALSE(sound.meter_track());
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - set, std::chrono::milliseconds(400));
  EXPECT_TRUE(sound.meter_track());

  // Play during the delay: the mix is made at once and heard.
  t.clips = {clip("hit", t.sfx, title("sfx:boom"), 24, 24), clip("bed", t.music, title("sfx:bed"), 0, 96)};
  sound.set_cut(cut(), std::chrono::seconds(30));
  const auto t0 = std::chrono::steady_clock::now();
  sound.play_from(0.0, t0, 4.0);
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(10))) << "Play waited for the start delay";
  const auto want = make_preview_mix(t.in());
  ASSERT_TRUE(want);
  EXPECT_EQ(output->pull(want->size(), t0), as_pcm(*want));
  sound.stop();
}

// The cut's music is read in the program: the mix is made without starting an ffmpeg (whose start
// alone, on a busy machine, outlasts the time between opening a project and pressing Play), and
// it is the mix the ffmpeg program's decode makes, sample for sample.
TEST(PreviewSound, TheCutsSoundIsReadWithoutStartingAProgram) {
  Timeline t;
  t.write_tone();
  t.clips = {clip("bed", t.music, media(t.tone), 0, 60), clip("line", t.dialogue, media(t.tone), 12, 24, 30)};
  const auto want = make_preview_mix(t.in());
  ASSERT_TRUE(want);
  auto output = std::make_shared<FakeSoundOutput>();
  std::atomic<int> started{0};
  PreviewSound sound({output, [&](const ov_core::sys::ProcessSpec&, std::stop_token)
                                  -> std::expected<ov_core::sys::ProcessResult, std::string> {
                        ++started;
                        return std::unexpected(std::string("no programs here"));
                      }});
  sound.set_cut(std::make_shared<const PreviewCut>(PreviewCut::of(t.dir.path(), t.tracks, t.clips, t.bin, t.rate, {})));
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(20)));
  const auto t0 = std::chrono::steady_clock::now();
  sound.play_from(0.0, t0, 4.0);
  EXPECT_EQ(output->pull(want->size(), t0), as_pcm(*want));
  EXPECT_EQ(started.load(), 0);
}

TEST(PreviewSound, AFileSoundsOnceInPlaceOfTheCutAndThenTheDeviceRests) {
  Timeline t;
  t.write_tone();
  auto output = std::make_shared<FakeSoundOutput>();
  PreviewSound sound({output, {}});
  const auto t0 = std::chrono::steady_clock::now();
  sound.play_from(0.0, t0, 4.0);
  sound.play_file(t.dir.path() / t.tone.rel_path);
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(20)));
  EXPECT_TRUE(output->running());
  auto heard = output->pull(48000 * 3 + 100, t0);
  // A mono file played alone is heard whole on both sides.
  const auto want = static_cast<int16_t>(std::lround(static_cast<float>(4799 % 480) / 4800.0f * 32767.0f));
  EXPECT_EQ(heard[2 * 4799], want);
  EXPECT_EQ(heard[2 * 4799 + 1], want);
  EXPECT_TRUE(std::all_of(heard.end() - 200, heard.end(), [](int16_t v) { return v == 0; })) << "once";
  sound.poll(t0 + std::chrono::seconds(1));
  EXPECT_TRUE(output->running()) << "still sounding";
  sound.poll(t0 + std::chrono::seconds(4));
  EXPECT_FALSE(output->running()) << "heard to its end";
}

// A sound server that never answers holds the device's start for as long as it likes: the preview
// (and with it the project or the program) closes without waiting for it, and the device is let go
// once it does answer.
TEST(PreviewSound, ClosingNeverWaitsOnADeviceStillOpeningWhichIsLetGoOnceItAnswers) {
  auto output = std::make_shared<FakeSoundOutput>();
  output->hold_open();
  auto sound = std::make_unique<PreviewSound>(PreviewSound::Options{output, {}});
  ASSERT_TRUE(output->wait_opening(std::chrono::seconds(20)));
  auto closing = std::async(std::launch::async, [&] { sound.reset(); });
  const bool closed_while_held = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  output->release_open();
  closing.wait();
  EXPECT_TRUE(closed_while_held) << "closing waited for the device to open";
  EXPECT_TRUE(output->wait_closed(std::chrono::seconds(20))) << "the device opened late was not let go";
  EXPECT_FALSE(output->opened());
}

// SDL's own disk driver, as the program opens it: what it writes is the run from where it was
// due, sample for sample, and the feed's clock never runs ahead of what was written nor falls
// more than a pull or two behind it.
TEST(SdlSoundOutput, TheDiskDriverWritesTheRunFromWhereItIsDueAndTheClockKeepsToIt) {
  ov_testing::TempDir dir;
  const auto file = dir.path() / "sound.raw";
  // Each test runs in a process of its own (gtest_discover_tests), before any thread of it.
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  SoundFeed feed;
  feed.set_mix(ramp(48000 * 20));
  SdlSoundOutput output;
  auto info = output.open(feed);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->driver, "disk");
  EXPECT_EQ(info->latency_samples, 0u) << "the disk driver writes each pull as it takes it";

  auto file_samples = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    return ec ? uint64_t{0} : static_cast<uint64_t>(bytes / 4);  // frames
  };
  struct Reading {
    uint64_t written_before = 0;
    double heard = 0;
    uint64_t written_after = 0;
  };
  std::vector<Reading> readings;
  const auto asked = std::chrono::steady_clock::now();
  const uint64_t run = feed.play_from(3.0, asked, 20.0);
  output.set_running(true);
  // A quarter of a second of sound (at most 20 s on a busy machine).
  while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(20)) {
    Reading r;
    r.written_before = file_samples();
    auto heard = feed.heard(std::chrono::steady_clock::now());
    r.written_after = file_samples();
    if (heard) {
      EXPECT_EQ(heard->run, run);
      r.heard = heard->secs;
      readings.push_back(r);
      if (heard->secs - readings.front().heard >= 0.25) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  output.set_running(false);
  feed.stop();
  output.close();
  ASSERT_FALSE(readings.empty()) << "the run was never heard";

  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> frames(bytes.size() / 4 * 2);
  std::memcpy(frames.data(), bytes.data(), frames.size() * 2);
  EXPECT_EQ(side_of(frames, 1), [&] {
    auto negated = side_of(frames, 0);
    for (auto& v : negated) v = static_cast<int16_t>(-v);
    return negated;
  }()) << "the right side is the ramp's own";
  const auto written = side_of(frames, 0);
  // Silence while the device rested, then the run.
  const auto k = static_cast<uint64_t>(
      std::find_if(written.begin(), written.end(), [](int16_t v) { return v != 0; }) - written.begin());
  ASSERT_LT(k, written.size());
  // The ramp's index of that sample: the first at or after the playhead's with its value (the
  // device's first pull comes well within the ramp's 0.625 s period).
  const uint64_t first = 3 * 48000 + (static_cast<uint64_t>(written[k] - 1) + 30000 - (3 * 48000) % 30000) % 30000;
  EXPECT_GE(first, 3u * 48000) << "never before the playhead";
  EXPECT_LE(first, 3u * 48000 + static_cast<uint64_t>(waited * 48000)) << "due by the first pull";
  uint64_t n = 0;
  while (k + n < written.size() && written[k + n] != 0) ++n;
  ASSERT_GE(n, 1024u);
  for (uint64_t i = 0; i < n; ++i)
    if (written[k + i] != ramp_at(first + i)) {
      ADD_FAILURE() << "sample " << i << " of the run is " << written[k + i] << ", not " << ramp_at(first + i);
      break;
    }
  // The driver writes through stdio, whose buffer (a 4096-byte block: 1024 frames) may hold
  // samples back from the file besides the pull taken and not yet written: the clock never runs
  // past what was taken.
  const double pull = static_cast<double>(info->buffer_samples);
  for (const Reading& r : readings) {
    const double heard = r.heard * 48000 - static_cast<double>(first);
    EXPECT_LE(heard, static_cast<double>(r.written_after) - static_cast<double>(k) + 1024 + pull + 1e-6);
    EXPECT_GE(heard, static_cast<double>(r.written_before) - static_cast<double>(k) - 1024 - pull - 1e-6);
  }
}

// ---- The meters: the figures of every 10 ms of the mix, and what the viewer shows of them ----

// `secs` of a 1 kHz sine of amplitude `level` at 48 kHz.
std::vector<float> tone(double secs, float level) {
  std::vector<float> s(static_cast<size_t>(secs * 48000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  return s;
}

std::shared_ptr<const MeterTrack> track_of(const std::vector<std::vector<float>>& parts, size_t block = 1000) {
  MeterTrackBuilder b(1, 48000);
  for (const auto& part : parts)
    for (size_t at = 0; at < part.size(); at += block)
      b.add(std::span<const float>(part).subspan(at, std::min(block, part.size() - at)));
  return b.finish();
}

TEST(Meters, EveryTenMillisecondsHoldsItsPeakAndTheLoudnessUpToIt) {
  // 4 s at half scale, then 1 s of silence; blocks of any size give the same figures.
  const auto t = track_of({tone(4.0, 0.5f), std::vector<float>(48000, 0.0f)}, 777);
  ASSERT_EQ(t->points.size(), 500u);
  struct Case {
    double secs;
    float peak_db;
    std::optional<float> momentary, short_term;  // none: silence
  };
  // A full-scale 1 kHz sine in one channel measures -3.01 LUFS.
  const float lufs = -3.01f + 20.0f * std::log10(0.5f);
  const Case cases[] = {
      {1.0, -6.02f, lufs, std::nullopt},  // short-term loudness wants 3 s
      {3.5, -6.02f, lufs, lufs},
      {4.5, kSilentDb, std::nullopt, lufs + 10.0f * std::log10(2.5f / 3.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    const auto p = t->over(static_cast<uint64_t>(c.secs * 48000), static_cast<uint64_t>(c.secs * 48000) + 480);
    ASSERT_TRUE(p);
    if (std::isfinite(c.peak_db)) {
      EXPECT_NEAR(to_dbfs(p->peak[0]), c.peak_db, 0.05f);
    } else {
      EXPECT_EQ(p->peak[0], 0.0f);
    }
    if (c.momentary) {
      EXPECT_NEAR(p->momentary_lufs, *c.momentary, 0.1f);
    } else {
      EXPECT_LT(p->momentary_lufs, -70.0f);
    }
    if (c.short_term) {
      EXPECT_NEAR(p->short_term_lufs, *c.short_term, 0.2f);
    }
  }
  EXPECT_FALSE(t->over(500 * 480, 501 * 480)) << "past the mix's end";
}

TEST(Meters, TheBarFallsTheHoldWaitsAndAClippedSampleLightsUntilTheNextPlay) {
  // 1 s at full scale (clipped), then 3 s at -20 dBFS.
  auto loud = tone(1.0, 1.0f);
  loud[24000] = 1.0f;
  const auto t = track_of({loud, tone(3.0, 0.1f)});
  MeterDisplay m;
  const auto t0 = MeterDisplay::clock::now();
  // The window's frames come every 16 ms of the cut and of the clock.
  auto play = [&](double from, double to) {
    for (double s = from; s <= to; s += 0.016)
      m.update(t.get(), s, t0 + std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
  };
  play(0.0, 0.9);
  ASSERT_TRUE(m.shown);
  EXPECT_NEAR(m.bar_db[0], 0.0f, 0.05f);
  EXPECT_TRUE(m.clipped[0]);
  play(0.9, 1.5);
  // Half a second after the loud part: the bar has fallen 12 dB, the hold still stands at the top.
  EXPECT_NEAR(m.bar_db[0], -12.0f, 1.0f);
  EXPECT_NEAR(m.hold_db[0], 0.0f, 0.05f);
  EXPECT_TRUE(m.clipped[0]);
  play(1.5, 3.0);
  EXPECT_NEAR(m.bar_db[0], -20.0f, 0.1f);
  EXPECT_NEAR(m.hold_db[0], -20.0f, 0.1f) << "the hold lets go after 1.5 s";
  EXPECT_TRUE(m.clipped[0]) << "the light stays";
  // Stopped: the meters go; played again, the light is out.
  m.update(t.get(), std::nullopt, t0 + std::chrono::seconds(4));
  EXPECT_FALSE(m.shown);
  m.update(t.get(), 2.0, t0 + std::chrono::seconds(5));
  EXPECT_TRUE(m.shown);
  EXPECT_FALSE(m.clipped[0]);
}

TEST(Meters, ThePreviewPublishesTheFiguresOfEachMixItMakes) {
  Timeline t;
  auto output = std::make_shared<FakeSoundOutput>();
  PreviewSound sound({output, {}});
  EXPECT_FALSE(sound.meter_track());
  t.clips = {clip("bed", t.music, title("sfx:bed"), 0, 96)};
  sound.set_cut(std::make_shared<const PreviewCut>(PreviewCut::of(t.dir.path(), t.tracks, t.clips, t.bin, t.rate, {})));
  ASSERT_TRUE(sound.wait_idle(std::chrono::seconds(20)));
  const auto meters = sound.meter_track();
  ASSERT_TRUE(meters);
  // The figures are the mix's own: the same peaks as the samples the output plays.
  const auto mix = make_preview_mix(t.in());
  ASSERT_TRUE(mix);
  ASSERT_EQ(meters->points.size(), (mix->size() + 479) / 480);
  EXPECT_EQ(meters->channels, 2u);
  std::vector<int16_t> pcm(2 * 480);
  for (size_t k : {size_t{50}, size_t{150}, meters->points.size() - 1}) {
    mix->read(k * 480, pcm);
    for (size_t c = 0; c < 2; ++c) {
      int peak = 0;
      for (int16_t v : side_of(pcm, c)) peak = std::max(peak, std::abs(int{v}));
      EXPECT_NEAR(meters->points[k].peak[c], peak / 32767.0f, 1.0f / 32767.0f) << k << " side " << c;
    }
  }
  sound.set_cut(nullptr);
  EXPECT_FALSE(sound.meter_track());
}


// ---- Stereo: each side its own ----

// A stereo WAV file of `secs`: a 1 kHz sine on the left and a 3 kHz one on the right, at `level`.
void write_two_tones(const std::filesystem::path& path, double secs, float level) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  uint64_t at = 0;
  auto written = audio::write_stereo_wav_float_to(
      fd, static_cast<uint64_t>(secs * 48000), 48000, [&](std::span<float> l, std::span<float> r) {
        for (size_t i = 0; i < l.size(); ++i, ++at) {
          l[i] = level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(at) / 48000.0));
          r[i] = level * static_cast<float>(std::sin(2 * M_PI * 3000.0 * static_cast<double>(at) / 48000.0));
        }
      });
  ::close(fd);
  ASSERT_TRUE(written);
}

double amplitude_at(std::span<const float> s, double hz) { return ov_testing::tone_amplitude(s, hz, 48000.0); }

double db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-30)); }

// Each side of the preview's mix carries its own: a stereo file's left and right as they are, a
// mono sound placed by its clip's pan and its track's, one channel of a file as the clip chose it;
// a clip's gain acts on both sides alike.
TEST(ViewerAudioPlan, EachSideCarriesItsOwnChannelAsTheClipAndTrackPlaceIt) {
  Timeline t;
  write_two_tones(t.dir.path() / "media/sides.wav", 2.0, 0.25f);
  ASSERT_TRUE(audio::write_mono_wav_16bit(t.dir.path() / "media/one.wav", tone(2.0, 0.25f), 48000));
  const auto sides = item("sides", "media/sides.wav", MediaKind::Audio);
  const auto one = item("one", "media/one.wav", MediaKind::Audio);
  t.bin = {sides, one};
  const double full = 0.9 * 0.25;  // the sfx track's level times the files'
  const double centre = full * std::sqrt(0.5);
  struct Case {
    const char* name;
    model::MediaItem file;
    double clip_pan, track_pan, gain_db;
    model::SoundChannels channels;
    int64_t channel;
    // Each side's 1 kHz and 3 kHz amplitudes; 0: at least 90 dB below the side's loudest, or
    // silence (below -120 dBFS) for a side with neither.
    std::array<double, 2> left, right;
  };
  const Case cases[] = {
      {"stereo file", sides, 0, 0, 0, model::SoundChannels::Auto, 0, {full, 0}, {0, full}},
      {"stereo file at -6 dB", sides, 0, 0, 20 * std::log10(0.5), model::SoundChannels::Auto, 0,
       {full / 2, 0}, {0, full / 2}},
      {"stereo file's channel 2", sides, 0, 0, 0, model::SoundChannels::One, 2, {0, centre}, {0, centre}},
      {"mono hard left", one, -100, 0, 0, model::SoundChannels::Auto, 0, {full, 0}, {0, 0}},
      {"mono on a track hard right", one, 0, 100, 0, model::SoundChannels::Auto, 0, {0, 0}, {centre, 0}},
  };
  audio::SoundCache kept;
  for (const Case& c : cases) {
    for (audio::SoundCache* sounds : {static_cast<audio::SoundCache*>(nullptr), &kept}) {
      SCOPED_TRACE(::testing::Message() << c.name << (sounds ? ", kept files" : ", fresh decodes"));
      t.tracks[2].pan = c.track_pan;
      t.clips = {clip("c", t.sfx, media(c.file), 0, 48)};
      t.clips[0].track_id = t.tracks[2].id;
      t.clips[0].pan = c.clip_pan;
      t.clips[0].gain_db = c.gain_db;
      t.clips[0].channels = c.channels;
      t.clips[0].channel = c.channel;
      AudioPreviewInputs in = t.in();
      in.sounds = sounds;
      auto plan = plan_preview_audio(in);
      ASSERT_TRUE(plan);
      ASSERT_EQ(plan->size(), 2u * 96000);
      for (size_t side = 0; side < 2; ++side) {
        const auto samples = side_of(*plan, side);
        // The middle second, clear of the fades.
        const auto middle = std::span<const float>(samples).subspan(24000, 48000);
        const auto& want = side == 0 ? c.left : c.right;
        const double got[2] = {amplitude_at(middle, 1000.0), amplitude_at(middle, 3000.0)};
        const double loudest = std::max({got[0], got[1], 1e-9});
        for (size_t k = 0; k < 2; ++k) {
          SCOPED_TRACE(::testing::Message() << (side == 0 ? "left " : "right ") << (k == 0 ? "1 kHz" : "3 kHz"));
          if (want[k] > 0) {
            EXPECT_NEAR(db(got[k]), db(want[k]), 0.1);
          } else if (want[0] == 0 && want[1] == 0) {
            // Nothing a 16-bit output keeps.
            for (float v : middle) ASSERT_LT(std::abs(v), 1e-6f) << "the side is silent";
          } else {
            EXPECT_LT(db(got[k]) - db(loudest), -90.0);
          }
        }
      }
    }
  }
}

TEST(Meters, EachSideHasItsPeakAndTheLoudnessIsOverBoth) {
  // Left at half scale, right at a tenth, then both at half scale.
  const auto half = tone(3.5, 0.5f);
  const auto tenth = tone(3.5, 0.1f);
  MeterTrackBuilder b(2, 48000);
  std::vector<float> frames(2 * half.size());
  for (size_t i = 0; i < half.size(); ++i) {
    frames[2 * i] = half[i];
    frames[2 * i + 1] = tenth[i];
  }
  b.add(frames);
  for (size_t i = 0; i < half.size(); ++i) frames[2 * i + 1] = half[i];
  b.add(frames);
  const auto t = b.finish();
  ASSERT_EQ(t->channels, 2u);
  const auto at = [&](double secs) { return t->over(static_cast<uint64_t>(secs * 48000), static_cast<uint64_t>(secs * 48000) + 480); };
  const auto apart = at(3.4);
  const auto alike = at(6.9);
  ASSERT_TRUE(apart && alike);
  EXPECT_NEAR(to_dbfs(apart->peak[0]), -6.02f, 0.05f);
  EXPECT_NEAR(to_dbfs(apart->peak[1]), -20.0f, 0.05f);
  EXPECT_NEAR(to_dbfs(alike->peak[1]), -6.02f, 0.05f);
  // The sides' powers add: a 1 kHz sine at half scale on one side measures -9.03 LUFS, on both
  // 3 dB more; a tenth beside it adds 0.17 dB.
  const float one_side = -3.01f + 20.0f * std::log10(0.5f);
  EXPECT_NEAR(apart->momentary_lufs, one_side + 10.0f * std::log10(1.0f + 0.04f), 0.1f);
  EXPECT_NEAR(alike->momentary_lufs, one_side + 3.01f, 0.1f);
  EXPECT_NEAR(alike->short_term_lufs, one_side + 3.01f, 0.1f);
  // What the viewer shows: a bar, a hold and a clip light for each side.
  MeterDisplay m;
  const auto t0 = MeterDisplay::clock::now();
  for (double s = 3.0; s <= 3.4; s += 0.016)
    m.update(t.get(), s, t0 + std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
  ASSERT_TRUE(m.shown);
  EXPECT_EQ(m.channels, 2u);
  EXPECT_NEAR(m.bar_db[0], -6.02f, 0.1f);
  EXPECT_NEAR(m.bar_db[1], -20.0f, 0.1f);
  EXPECT_NEAR(m.hold_db[1], -20.0f, 0.1f);
  EXPECT_FALSE(m.clipped[0] || m.clipped[1]);
}

}  // namespace
}  // namespace ov_app::viewer

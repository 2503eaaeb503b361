// What is heard of a clip at another speed, of a hold and of footage on a video track: a
// retimed clip fills its length with its length x speed of source at the same pitch, a hold is
// silent, footage with sound is heard as dialogue and footage without costs no decode; and the
// preview's kept sounds give the export's samples, retimed once.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/core/ids.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/sound_cache.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace audio = ov_engine::audio;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using audio::SoundCache;
using model::TrackKind;

constexpr double kRate = 48000.0;
constexpr double kBurstSecs = 0.03;

// Bursts of a 1 kHz tone, kBurstSecs long, starting at `at` (seconds), in `seconds` of silence.
std::vector<float> bursts(double seconds, const std::vector<double>& at) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate), 0.0f);
  for (double t : at) {
    const auto first = static_cast<size_t>(t * kRate);
    for (size_t j = 0; j < static_cast<size_t>(kBurstSecs * kRate) && first + j < s.size(); ++j)
      s[first + j] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(j) / kRate));
  }
  return s;
}

std::vector<float> sine(double seconds, double hz) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / kRate));
  return s;
}

// Where the sound's bursts are heard: the energy centre of each stretch of sound, in seconds.
// Stretches less than 60 ms apart are one.
std::vector<double> burst_centres(std::span<const float> s) {
  constexpr size_t kBlock = 48;  // 1 ms
  std::vector<double> centres;
  double energy = 0.0, moment = 0.0;
  size_t quiet = 0;
  bool in_burst = false;
  for (size_t b = 0; b * kBlock < s.size(); ++b) {
    double e = 0.0, m = 0.0;
    for (size_t i = b * kBlock; i < std::min(s.size(), (b + 1) * kBlock); ++i) {
      e += double{s[i]} * s[i];
      m += double{s[i]} * s[i] * static_cast<double>(i);
    }
    if (e / kBlock > 0.01 * 0.01) {
      in_burst = true;
      quiet = 0;
    } else if (in_burst && ++quiet >= 60) {
      centres.push_back(moment / energy / kRate);
      in_burst = false;
      energy = moment = 0.0;
    }
    if (in_burst) {
      energy += e;
      moment += m;
    }
  }
  if (in_burst && energy > 0) centres.push_back(moment / energy / kRate);
  return centres;
}

// The tone's frequency over the samples: rising zero crossings a second.
double frequency(std::span<const float> s) {
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings < 2 ? 0.0 : (crossings - 1) * kRate / static_cast<double>(last - first);
}

model::Track track(const char* id, TrackKind kind, bool muted = false) {
  model::Track t;
  t.id = ids::TrackId(std::string("trk_") + id);
  t.name = id;
  t.kind = kind;
  t.muted = muted;
  return t;
}

model::Clip clip(const char* id, const model::Track& on, model::ClipSource source, int64_t start, int64_t frames,
                 int64_t source_in = 0, double speed = 1.0) {
  model::Clip c;
  c.id = ids::ClipId(std::string("clip_") + id);
  c.track_id = on.id;
  c.name = id;
  c.source = std::move(source);
  c.start_frame = start;
  c.duration_frames = frames;
  c.source_in_frame = source_in;
  c.speed = speed;
  return c;
}

model::clip_source::Media media(const char* id) { return {ids::MediaId(std::string("med_") + id)}; }

class SoundAtSpeed : public ::testing::Test {
 protected:
  // A 16-bit mono WAV at 48 kHz in the project, under the id `id`.
  void wav(const char* id, const std::vector<float>& samples) {
    const std::string rel = fmt::format("media/{}.wav", id);
    ASSERT_TRUE(audio::write_mono_wav_16bit(dir.path() / rel, samples, 48000));
    paths[fmt::format("med_{}", id)] = rel;
  }
  // A media file made by ffmpeg, under the id `id`.
  void made(const char* id, const char* name, std::vector<std::string> args) {
    fs::create_directories(dir.path() / "media");
    args.push_back((dir.path() / "media" / name).string());
    ov_engine::testing::run_ffmpeg(std::move(args));
    paths[fmt::format("med_{}", id)] = fmt::format("media/{}", name);
  }

  std::vector<audio::AudioTrackClip> heard(const std::vector<model::Clip>& clips, SoundCache* sounds = nullptr,
                                           uint64_t frames = 24 * 10) {
    return audio::sound_track_clips({tracks, clips, paths, dir.path(), model::FrameRate(24, 1), frames, sounds});
  }

  ov_testing::TempDir dir;
  audio::MediaPaths paths;
  std::vector<model::Track> tracks{track("dia", TrackKind::Dialogue), track("sfx", TrackKind::Sfx),
                                   track("vid", TrackKind::Video), track("off", TrackKind::Video, true),
                                   track("mus", TrackKind::Music)};
  const model::Track& dialogue = tracks[0];
  const model::Track& sfx = tracks[1];
  const model::Track& video = tracks[2];
  const model::Track& muted_video = tracks[3];
  const model::Track& music = tracks[4];
};

TEST_F(SoundAtSpeed, ARetimedClipFillsItsLengthWithItsLengthTimesSpeedOfSourceAtTheSamePitch) {
  // Bursts every half second from 0.25 s on, over 8 s; the clip starts 0.5 s into the file
  // (frame 12) and is 2 s long (48 frames).
  std::vector<double> at;
  for (int k = 0; k < 16; ++k) at.push_back(0.25 + 0.5 * k);
  wav("bursts", bursts(8.0, at));
  wav("tone", sine(8.0, 1000.0));
  struct Case {
    double speed;
    uint64_t samples;  // the clip's sound
    size_t bursts;     // how many of the file's bursts it holds
  };
  const Case cases[] = {
      {2.0, 96000, 8},  // 4 s of source: 0.75 .. 4.25
      {0.5, 96000, 2},  // 1 s: 0.75 and 1.25
      {0.25, 96000, 1}, // 0.5 s, two stages of 0.5: 0.75
      {1.5, 96000, 6},  // 3 s: 0.75 .. 3.25
      // 8 s of source wanted, 7.5 s in the file: its sound ends with the file, a little short.
      {4.0, 90000, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("speed {}", c.speed));
    auto out = heard({clip("b", sfx, media("bursts"), 24, 48, 12, c.speed)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].start_sample, 48000u);
    const auto sound = out[0].sound();
    EXPECT_NEAR(static_cast<double>(sound.size()), static_cast<double>(c.samples), c.samples == 96000 ? 0.0 : 600.0);

    // Each burst at source time t lands at (t - 0.5) / speed, within 30 ms (less than a frame).
    const auto centres = burst_centres(sound);
    if (c.speed <= 2.0) {
      ASSERT_EQ(centres.size(), c.bursts);
      for (size_t k = 0; k < centres.size(); ++k) {
        const double expected = (at[k + 1] + kBurstSecs / 2 - 0.5) / c.speed;
        EXPECT_NEAR(centres[k], expected, 0.03) << "burst " << k;
      }
    } else {
      // At 4x a burst lasts 7.5 ms and some are blended with their neighbours' silence; those
      // heard are in their places.
      ASSERT_GE(centres.size(), 10u);
      for (double centre : centres) {
        const double k = std::round((centre * c.speed + 0.5 - kBurstSecs / 2 - 0.25) / 0.5);
        EXPECT_NEAR(centre, (0.25 + 0.5 * k + kBurstSecs / 2 - 0.5) / c.speed, 0.03) << centre;
      }
    }

    // A tone keeps its pitch.
    auto tone = heard({clip("t", sfx, media("tone"), 0, 48, 12, c.speed)});
    ASSERT_EQ(tone.size(), 1u);
    const auto middle = tone[0].sound().subspan(24000, 48000);
    EXPECT_NEAR(frequency(middle), 1000.0, 5.0);
  }
}

TEST_F(SoundAtSpeed, AHoldIsSilentAndTheUsualSpeedIsTheFilesOwnSamples) {
  const std::vector<float> file = sine(3.0, 440.0);
  wav("tone", file);
  // Speed 0 (a hold) on every kind of track that sounds, and a cue held.
  for (const model::Track* on : {&dialogue, &sfx, &video, &music}) {
    EXPECT_TRUE(heard({clip("h", *on, media("tone"), 0, 24, 12, 0.0)}).empty()) << on->name;
  }
  EXPECT_TRUE(heard({clip("h", sfx, model::clip_source::Title{"sfx:boom"}, 0, 24, 0, 0.0)}).empty());
  EXPECT_TRUE(heard({clip("h", sfx, media("tone"), 0, 24, 12, -1.0)}).empty());

  // At 1x the clip's samples are the file's, from its source-in.
  auto plain = heard({clip("p", sfx, media("tone"), 0, 24, 12)});
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(plain[0].sound().size(), 48000u);
  EXPECT_TRUE(std::equal(plain[0].sound().begin(), plain[0].sound().end(),
                         audio::decode_audio_file_mono_f32(dir.path() / "media/tone.wav", 48000)->begin() + 24000));
}

TEST_F(SoundAtSpeed, KeptSoundsGiveTheSamplesOfAFreshMixAndRetimeEachSpanOnce) {
  std::vector<double> at;
  for (int k = 0; k < 6; ++k) at.push_back(0.1 + 0.5 * k);
  wav("bursts", bursts(3.0, at));
  std::atomic<int> retimes = 0;  // a cut's retimes run side by side
  SoundCache sounds;
  sounds.set_retimer([&](std::span<const float> s, uint64_t at, double speed, uint64_t count) {
    ++retimes;
    return audio::retime_span(s, at, 48000, speed, count);
  });
  std::vector<model::Clip> clips{clip("fast", dialogue, media("bursts"), 0, 24, 6, 2.0),
                                 clip("slow", sfx, media("bursts"), 30, 24, 0, 0.5),
                                 clip("plain", music, media("bursts"), 10, 24)};
  const auto fresh = heard(clips);
  const auto kept = heard(clips, &sounds);
  ASSERT_EQ(fresh.size(), 3u);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::ranges::equal(fresh[i].sound(), kept[i].sound())) << clips[i].name;
  }
  EXPECT_EQ(retimes, 2);

  // A clip moved along the timeline, or a mix of another length, is not retimed again.
  clips[0].start_frame = 40;
  ASSERT_EQ(heard(clips, &sounds, 24 * 20).size(), 3u);
  EXPECT_EQ(retimes, 2);
  // Another speed, another source-in, or a file changed on disk is.
  clips[0].speed = 1.5;
  heard(clips, &sounds);
  EXPECT_EQ(retimes, 3);
  clips[1].source_in_frame = 2;
  heard(clips, &sounds);
  EXPECT_EQ(retimes, 4);
  wav("bursts", bursts(3.5, at));
  const auto changed = heard(clips, &sounds);
  EXPECT_EQ(retimes, 6);
  EXPECT_TRUE(std::ranges::equal(changed[0].sound(), heard(clips)[0].sound()));
}

TEST_F(SoundAtSpeed, FootageIsHeardAsDialogueFromItsOwnSourceTime) {
  // Two seconds of picture with a 440 Hz tone; the same picture without sound; a still.
  made("cam", "cam.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=2", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p", "-c:a", "aac", "-shortest"});
  made("mute", "mute.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"});
  made("still", "still.png", {"-f", "lavfi", "-i", "color=c=red:size=64x36", "-frames:v", "1"});
  auto whole = audio::decode_audio_file_mono_f32(dir.path() / "media/cam.mp4", 48000);
  ASSERT_TRUE(whole) << whole.error().text();

  auto out = heard({clip("shot", video, media("cam"), 12, 24, 6)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].role, audio::AudioRole::Dialogue);
  EXPECT_FLOAT_EQ(out[0].gain, 0.9f);
  EXPECT_EQ(out[0].start_sample, 24000u);
  ASSERT_EQ(out[0].sound().size(), 48000u);
  EXPECT_TRUE(std::equal(out[0].sound().begin(), out[0].sound().end(), whole->begin() + 12000));

  // Not heard: on a muted track, a file without sound, a still, a title on a video track.
  EXPECT_TRUE(heard({clip("m", muted_video, media("cam"), 0, 24)}).empty());
  EXPECT_TRUE(heard({clip("s", video, media("mute"), 0, 24), clip("p", video, media("still"), 24, 24),
                     clip("t", video, model::clip_source::Title{"sfx:boom"}, 0, 24)})
                  .empty());
  // On a video track and on the dialogue track: heard twice.
  EXPECT_EQ(heard({clip("v", video, media("cam"), 0, 24), clip("d", dialogue, media("cam"), 0, 24)}).size(), 2u);

  // Kept sounds remember that a file has no sound: no decode is ever tried for it.
  std::map<std::string, int> decodes;
  SoundCache sounds(SoundCache::kDefaultBudgetBytes, [&](const fs::path& p) {
    ++decodes[p.filename().string()];
    return audio::decode_audio_file_mono_f32(p, 48000);
  });
  const std::vector<model::Clip> cut{clip("s", video, media("mute"), 0, 24), clip("p", video, media("still"), 24, 24),
                                     clip("c", video, media("cam"), 48, 24, 0, 2.0)};
  for (int mix = 0; mix < 3; ++mix) ASSERT_EQ(heard(cut, &sounds).size(), 1u);
  EXPECT_EQ(decodes, (std::map<std::string, int>{{"cam.mp4", 1}}));
  EXPECT_TRUE(sounds.has_sound(dir.path() / "media/cam.mp4"));
  EXPECT_FALSE(sounds.has_sound(dir.path() / "media/mute.mp4"));
}

TEST_F(SoundAtSpeed, TheMemoryBoundHoldsARetimedClipsSourceWhileItIsMade) {
  wav("tone", sine(1.0, 440.0));
  made("mute", "mute.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"});
  auto memory = [&](const std::vector<model::Clip>& clips) {
    return audio::sound_track_memory({tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 24 * 20});
  };
  // A 10 s clip keeps 480,000 samples; its decode holds its source twice over (the child's
  // bytes and their floats): at speed s, 480,000 x s, a tail of 8192 samples (times s when
  // faster) and, where atempo stretches, its lead before the in-point (none at the file's start).
  const uint64_t block = audio::kWavBlockSamples * 16;
  struct Case {
    double speed;
    uint64_t source;
  };
  const Case cases[] = {{1.0, 480000}, {2.0, 960000 + 16384}, {4.0, 1920000 + 32768}, {0.5, 240000 + 8192},
                        {0.25, 120000 + 8192}};
  // A clip at its own speed keeps its file's sides, counted as two; a retimed one is mono.
  for (const Case& c : cases) {
    const uint64_t sides = c.speed == 1.0 ? 2 : 1;
    EXPECT_EQ(memory({clip("c", sfx, media("tone"), 0, 240, 0, c.speed)}), sides * (480000 * 4 + c.source * 8) + block)
        << c.speed;
  }
  // A hold, footage without sound and footage on a muted track hold nothing.
  EXPECT_EQ(memory({clip("h", sfx, media("tone"), 0, 240, 0, 0.0), clip("m", video, media("mute"), 0, 240),
                    clip("o", muted_video, media("tone"), 0, 240)}),
            0u);
  EXPECT_EQ(memory({clip("v", video, media("tone"), 0, 240)}), 2 * 480000 * 12 + block);
}

TEST(SoundFiles, WhetherAFileHasSoundIsReadFromItsHeader) {
  ov_engine::testing::Fixtures media;
  struct Case {
    fs::path path;
    std::optional<bool> sound;  // none: an error
  };
  const Case cases[] = {
      {media.clip(), true},  {media.tone(), true}, {media.blue(), false},
      {media.png(), false},  {media.text(), std::nullopt}, {media.dir() / "missing.mp4", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = audio::file_has_sound(c.path);
    if (c.sound) {
      ASSERT_TRUE(found.has_value()) << c.path << ": " << found.error().text();
      EXPECT_EQ(*found, *c.sound) << c.path;
    } else {
      ASSERT_FALSE(found.has_value()) << c.path;
      EXPECT_TRUE(found.error().text().starts_with(fmt::format("Failed reading '{}': ", c.path.string())))
          << found.error().text();
    }
  }
}

TEST(SoundFiles, TheRetimerChainsAtempoWithinHalfToTwice) {
  using V = std::vector<double>;
  EXPECT_EQ(audio::detail::atempo_chain(2.0), V{2.0});
  EXPECT_EQ(audio::detail::atempo_chain(0.5), V{0.5});
  EXPECT_EQ(audio::detail::atempo_chain(0.25), (V{0.5, 0.5}));
  EXPECT_EQ(audio::detail::atempo_chain(4.0), (V{2.0, 2.0}));
  EXPECT_EQ(audio::detail::atempo_chain(3.0), (V{2.0, 1.5}));
  EXPECT_EQ(audio::detail::atempo_chain(0.3), (V{0.5, 0.6}));
  EXPECT_TRUE(audio::detail::atempo_chain(0.0).empty());
  EXPECT_TRUE(audio::detail::atempo_chain(-1.0).empty());
  EXPECT_TRUE(audio::detail::atempo_chain(NAN).empty());

  // Nothing in, nothing kept, or a speed that is no speed.
  EXPECT_TRUE(audio::retime_mono_f32({}, 48000, 2.0)->empty());
  const auto tone = sine(1.0, 440.0);
  EXPECT_TRUE(audio::retime_mono_f32(tone, 48000, 2.0, 0)->empty());
  EXPECT_EQ(audio::retime_mono_f32(tone, 48000, 0.0).error().text(), "Failed retiming audio: speed 0 is not above 0");
  // At most the samples asked for; the first sample is the input's first.
  auto some = audio::retime_mono_f32(tone, 48000, 0.5, 1000);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1000u);
  EXPECT_EQ((*some)[0], tone[0]);
  EXPECT_NEAR(static_cast<double>(audio::retime_mono_f32(tone, 48000, 0.5)->size()), 96000.0, 2048.0);
}

}  // namespace

// The levels of a cut's sound: clip and track gain, fades on an equal-power curve, crossfades at
// cuts that reach into the media beyond each clip's edge, and solo, which a listener hears and an
// export does not.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/core/ids.hpp"
#include "ov/core/model/transition.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace audio = ov_engine::audio;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using model::TrackKind;
using model::TransitionAlignment;
using model::TransitionKind;

constexpr uint64_t kPerFrame = 2000;  // samples a frame at 24 fps

model::Track track(const char* id, TrackKind kind) {
  model::Track t;
  t.id = ids::TrackId(std::string("trk_") + id);
  t.name = id;
  t.kind = kind;
  return t;
}

model::Clip clip(const char* id, const model::Track& on, const char* media, int64_t start, int64_t frames,
                 int64_t source_in = 0) {
  model::Clip c;
  c.id = ids::ClipId(std::string("clip_") + id);
  c.track_id = on.id;
  c.name = id;
  c.source = model::clip_source::Media{ids::MediaId(std::string("med_") + media)};
  c.start_frame = start;
  c.duration_frames = frames;
  c.source_in_frame = source_in;
  return c;
}

model::Transition transition(const model::Clip& from, const model::Clip& to, TransitionKind kind,
                             TransitionAlignment alignment, int64_t frames) {
  model::Transition t;
  t.id = ids::TransitionId("tr_1");
  t.track_id = from.track_id;
  t.from_clip_id = from.id;
  t.to_clip_id = to.id;
  t.kind = kind;
  t.alignment = alignment;
  t.duration_frames = frames;
  return t;
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

double rms(std::span<const float> s) {
  double sum = 0.0;
  for (float v : s) sum += double{v} * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class SoundLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    // A steady level (what a fade multiplies is then read off each sample), a ramp (where a
    // sample came from in its file is read off its value), a 1 kHz tone and two noises.
    wav("steady", std::vector<float>(48000 * 10, 0.5f));
    std::vector<float> ramp(48000 * 10);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / static_cast<float>(ramp.size());
    wav("ramp", ramp);
    std::vector<float> tone(48000 * 10);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    wav("tone", tone);
    std::mt19937 rng(7);
    for (const char* id : {"noise_a", "noise_b"}) {
      std::normal_distribution<float> n(0.0f, 0.15f);
      std::vector<float> noise(48000 * 10);
      for (float& v : noise) v = std::clamp(n(rng), -1.0f, 1.0f);
      wav(id, noise);
    }
  }
  void wav(const char* id, const std::vector<float>& samples) {
    const std::string rel = fmt::format("media/{}.wav", id);
    ASSERT_TRUE(audio::write_mono_wav_16bit(dir.path() / rel, samples, 48000));
    paths[fmt::format("med_{}", id)] = rel;
  }
  audio::SoundTrackInputs inputs(const std::vector<model::Clip>& clips, const std::vector<model::Transition>& ts = {},
                                 bool listening = false, uint64_t frames = 24 * 8) {
    audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), frames};
    in.transitions = ts;
    in.listening = listening;
    return in;
  }
  std::vector<float> mix(const std::vector<model::Clip>& clips, const std::vector<model::Transition>& ts = {},
                         bool listening = false) {
    auto m = audio::mix_sound_track(inputs(clips, ts, listening));
    return m ? *m : std::vector<float>{};
  }

  ov_testing::TempDir dir;
  audio::MediaPaths paths;
  std::vector<model::Track> tracks{track("sfx", TrackKind::Sfx), track("dia", TrackKind::Dialogue)};
};

TEST_F(SoundLevels, ClipAndTrackGainAddInDecibelsAndTheLowestIsSilence) {
  struct Case {
    double clip_db;
    double track_db;
    std::optional<double> below_db;  // the level under the same clip at 0 dB; none: silence
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0}, {-6.0, 0.0, 6.0}, {-6.0, -3.0, 9.0}, {6.0, 0.0, -6.0}, {0.0, -12.0, 12.0},
      {-60.0, 0.0, std::nullopt}, {0.0, -60.0, std::nullopt},
  };
  const auto reference = mix({clip("t", tracks[0], "tone", 0, 96)});
  ASSERT_FALSE(reference.empty());
  const auto middle = [](const std::vector<float>& s) { return std::span<const float>(s).subspan(24000, 96000); };
  const double level = rms(middle(reference));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("clip {} dB, track {} dB", c.clip_db, c.track_db));
    auto tone = clip("t", tracks[0], "tone", 0, 96);
    tone.gain_db = c.clip_db;
    tracks[0].gain_db = c.track_db;
    const auto out = mix({tone});
    tracks[0].gain_db = 0.0;
    if (!c.below_db) {
      EXPECT_TRUE(out.empty()) << "nothing is decoded for a clip turned all the way down";
      continue;
    }
    ASSERT_FALSE(out.empty());
    EXPECT_NEAR(db(level / rms(middle(out))), *c.below_db, 0.01);
  }
}

TEST_F(SoundLevels, FadesFollowAnEqualPowerCurveAndReplaceTheShortEdgeFades) {
  // A 96-frame clip with a 1 s fade in and a half-second fade out, on the steady level.
  auto c = clip("s", tracks[0], "steady", 24, 96);
  c.fade_in_frames = 24;
  c.fade_out_frames = 12;
  const auto heard = audio::sound_track_clips(inputs({c}));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].fade_in_samples, 0u);
  EXPECT_EQ(heard[0].fade_out_samples, 0u);
  const auto out = mix({c});
  const float full = 0.5f * 0.9f;
  struct Point {
    uint64_t sample;  // of the mix
    double level;     // of the full level
  };
  const uint64_t in0 = 24 * kPerFrame;
  const uint64_t out_end = 120 * kPerFrame;
  const Point points[] = {
      {in0 - 1, 0.0},
      {in0, 0.0},
      {in0 + 12000, std::sin(M_PI / 8)},
      {in0 + 24000, std::sqrt(0.5)},
      {in0 + 36000, std::sin(3 * M_PI / 8)},
      {in0 + 48000, 1.0},
      {out_end - 24000, 1.0},
      {out_end - 12000, std::sqrt(0.5)},
      {out_end - 1, std::sin(M_PI / 2 / 24000)},
      {out_end, 0.0},
  };
  for (const Point& p : points) EXPECT_NEAR(out[p.sample] / full, p.level, 1e-4) << "sample " << p.sample;
  // Every 10 ms of the fade in, above -40 dB, the level is the curve's within 0.5 dB.
  for (uint64_t k = 1; k < 100; ++k) {
    const double t = static_cast<double>(k) / 100.0;
    const double want = std::sin(t * M_PI / 2);
    if (db(want) < -40.0) continue;
    EXPECT_NEAR(db(out[in0 + k * 480] / full), db(want), 0.5) << "at " << t << " s";
  }
}

TEST_F(SoundLevels, ACrossfadeReachesBeyondEachClipsEdgeAndHoldsItsSum) {
  // A 48-frame clip, then one of the ramp from its frame 48, a 24-frame transition at frame 48.
  struct Case {
    TransitionKind kind;
    TransitionAlignment alignment;
    int64_t a_end;    // frame where the outgoing clip's sound ends
    int64_t b_start;  // and where the incoming one's starts
  };
  const Case cases[] = {
      {TransitionKind::EqualPower, TransitionAlignment::Center, 60, 36},
      {TransitionKind::EqualPower, TransitionAlignment::StartAtCut, 72, 48},
      {TransitionKind::EqualPower, TransitionAlignment::EndAtCut, 48, 24},
      {TransitionKind::ConstantGain, TransitionAlignment::Center, 60, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("kind {} alignment {}", static_cast<int>(c.kind), static_cast<int>(c.alignment)));
    const auto a = clip("a", tracks[0], "steady", 0, 48);
    const auto b = clip("b", tracks[0], "ramp", 48, 48, 48);
    const auto ts = std::vector{transition(a, b, c.kind, c.alignment, 24)};
    const auto heard = audio::sound_track_clips(inputs({a, b}, ts));
    ASSERT_EQ(heard.size(), 2u);
    const auto& ha = heard[0];
    const auto& hb = heard[1];
    EXPECT_EQ(ha.start_sample, 0u);
    EXPECT_EQ(ha.sound().size(), static_cast<size_t>(c.a_end) * kPerFrame);
    EXPECT_EQ(hb.start_sample, static_cast<uint64_t>(c.b_start) * kPerFrame);
    // The incoming clip's first sample is its file's, as far before its in-point as it starts
    // before the cut.
    const double from = static_cast<double>((48 - (48 - c.b_start)) * kPerFrame) / (48000.0 * 10);
    EXPECT_NEAR(hb.sound()[0], from, 1.0 / 32767);
    // Over the transition the two levels hold their power (equal power) or their sum.
    const uint64_t x0 = hb.start_sample;
    const uint64_t x1 = static_cast<uint64_t>(c.a_end) * kPerFrame;
    ASSERT_EQ(x1 - x0, 24 * kPerFrame);
    for (uint64_t s = x0; s < x1; s += 97) {
      const float ga = ha.fade_at(s - ha.start_sample, ha.sound().size());
      const float gb = hb.fade_at(s - hb.start_sample, hb.sound().size());
      const float held = c.kind == TransitionKind::EqualPower ? ga * ga + gb * gb : ga + gb;
      EXPECT_NEAR(held, 1.0f, 1e-5) << s;
    }
    // Before the transition the outgoing clip plays whole, after it the incoming one.
    EXPECT_FLOAT_EQ(ha.fade_at(x0 - 1, ha.sound().size()), 1.0f);
    EXPECT_FLOAT_EQ(hb.fade_at(x1 - hb.start_sample, hb.sound().size()), 1.0f);
  }
}

TEST_F(SoundLevels, AnEqualPowerCrossfadeOfTwoNoisesHoldsTheirLevel) {
  const auto a = clip("a", tracks[0], "noise_a", 0, 72);
  const auto b = clip("b", tracks[0], "noise_b", 72, 72, 72);
  const auto ts = std::vector{transition(a, b, TransitionKind::EqualPower, TransitionAlignment::Center, 24)};
  const auto out = mix({a, b}, ts);
  ASSERT_GE(out.size(), 144 * kPerFrame);
  const double before = rms(std::span<const float>(out).subspan(24 * kPerFrame, 24 * kPerFrame));
  double worst = 0.0;
  // 50 ms windows every 10 ms across the transition (frames 60 to 84).
  for (uint64_t s = 60 * kPerFrame - 1200; s + 1200 <= 84 * kPerFrame; s += 480)
    worst = std::max(worst, std::abs(db(rms(std::span<const float>(out).subspan(s, 2400)) / before)));
  std::printf("equal-power crossfade of two noises: largest change %.2f dB in 10 ms steps (goal 1 dB)\n", worst);
  EXPECT_LT(worst, 1.0);
}

TEST_F(SoundLevels, SoloIsHeardByAListenerAndNeverByAnExport) {
  const auto fx = clip("fx", tracks[0], "tone", 0, 48);
  const auto line = clip("line", tracks[1], "steady", 0, 48);
  struct Case {
    bool sfx_solo;
    bool sfx_muted;
    bool listening;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {false, false, true, {"fx", "line"}}, {true, false, true, {"fx"}},  {true, false, false, {"fx", "line"}},
      {true, true, true, {}},               {true, true, false, {"line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("solo {} muted {} listening {}", c.sfx_solo, c.sfx_muted, c.listening));
    tracks[0].solo = c.sfx_solo;
    tracks[0].muted = c.sfx_muted;
    const auto heard = audio::sound_track_clips(inputs({fx, line}, {}, c.listening));
    ASSERT_EQ(heard.size(), c.heard.size());
    // Which clips: the tone's samples move, the steady level's do not.
    for (size_t i = 0; i < heard.size(); ++i) {
      const bool steady = heard[i].sound()[100] == heard[i].sound()[1000];
      EXPECT_EQ(steady ? "line" : "fx", c.heard[i]);
    }
  }
}

TEST_F(SoundLevels, AClipSwitchedOffIsNotHeardNorTheCrossfadeIntoIt) {
  const auto a = clip("a", tracks[0], "steady", 0, 48);
  auto b = clip("b", tracks[0], "ramp", 48, 48, 48);
  b.enabled = false;
  const auto ts = std::vector{transition(a, b, TransitionKind::EqualPower, TransitionAlignment::Center, 24)};
  const auto heard = audio::sound_track_clips(inputs({a, b}, ts));
  ASSERT_EQ(heard.size(), 1u);
  // The clip before it ends at its own end, as at a plain cut.
  EXPECT_EQ(heard[0].sound().size(), static_cast<size_t>(48) * kPerFrame);
  b.enabled = true;
  EXPECT_EQ(audio::sound_track_clips(inputs({a, b}, ts)).size(), 2u);
}

}  // namespace

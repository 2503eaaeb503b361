// The cut's sound in stereo: a file's channels kept as its clip reads them (a stereo file side
// for side, a 5.1 file folded, one channel of a four-channel file alone), mono sounds placed by
// their pan on a -3 dB law, stereo ones balanced, the track's pan on top; and the mono mix an
// export without a preset still makes. Each side's tones are read with a single-frequency DFT
// over whole seconds, where the other tones fall to nothing.
#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/delivery_sound.hpp"
#include "ov/engine/sound_decode.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace audio = ov_engine::audio;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using model::SoundChannels;
using model::TrackKind;

constexpr double kRate = 48000.0;
constexpr float kSfxGain = 0.9f;  // an effects track's level

double db(double ratio) { return 20.0 * std::log10(ratio); }

// The amplitude of the `hz` tone in the second of `s` from sample `from` on.
double tone(std::span<const float> s, double hz, size_t from = 48000) {
  std::complex<double> sum = 0.0;
  const size_t n = 48000;
  if (s.size() < from + n) return NAN;
  for (size_t i = 0; i < n; ++i) sum += double{s[from + i]} * std::polar(1.0, -2.0 * M_PI * hz * double(i) / kRate);
  return 2.0 * std::abs(sum) / double(n);
}

class StereoSound : public ::testing::Test {
 protected:
  // A file of ffmpeg's expression source: one expression a channel, in `layout`.
  void make(const std::string& id, const std::string& exprs, const std::string& layout) {
    ov_core::sys::ProcessSpec spec;
    spec.program = "ffmpeg";
    const std::string rel = fmt::format("media/{}.wav", id);
    std::filesystem::create_directories(dir.path() / "media");
    spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 fmt::format("aevalsrc={}:c={}:s=48000:d=4", exprs, layout), "-c:a", "pcm_f32le",
                 (dir.path() / rel).string()};
    auto r = ov_core::sys::run(spec);
    ASSERT_TRUE(r.has_value() && r->success()) << id << (r ? r->stderr_bytes : r.error());
    paths["med_" + id] = rel;
  }
  static std::string sine(int hz, double amp = 0.5) { return fmt::format("{}*sin(2*PI*{}*t)", amp, hz); }

  model::Clip clip(const std::string& media, double pan = 0.0, SoundChannels ch = SoundChannels::Auto,
                   int64_t channel = 0) {
    model::Clip c;
    c.id = ids::ClipId("clip_" + media);
    c.track_id = tracks[0].id;
    c.name = media;
    c.source = model::clip_source::Media{ids::MediaId("med_" + media)};
    c.duration_frames = 72;  // 3 s at 24 fps
    c.pan = pan;
    c.channels = ch;
    c.channel = channel;
    return c;
  }

  struct Sides {
    std::vector<float> left, right;
  };
  Sides mix(const std::vector<model::Clip>& clips) {
    audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 72};
    audio::SoundTrackStream stream(in);
    Sides s{std::vector<float>(stream.remaining()), std::vector<float>(stream.remaining())};
    EXPECT_EQ(stream.read(s.left, s.right), s.left.size());
    return s;
  }
  std::vector<float> mono_mix(const std::vector<model::Clip>& clips) {
    audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 72};
    audio::SoundTrackStream stream(in);
    std::vector<float> out(stream.remaining());
    EXPECT_EQ(stream.read(out), out.size());
    return out;
  }

  ov_testing::TempDir dir;
  audio::MediaPaths paths;
  std::vector<model::Track> tracks{[] {
    model::Track t;
    t.id = ids::TrackId("trk_sfx");
    t.name = "sfx";
    t.kind = TrackKind::Sfx;
    return t;
  }()};
};

TEST_F(StereoSound, AStereoFileKeepsItsSides) {
  make("lr", sine(1000) + "|" + sine(3000), "stereo");
  const Sides s = mix({clip("lr")});
  EXPECT_NEAR(tone(s.left, 1000), 0.5 * kSfxGain, 1e-3);
  EXPECT_NEAR(tone(s.right, 3000), 0.5 * kSfxGain, 1e-3);
  EXPECT_LT(db(tone(s.left, 3000) / tone(s.left, 1000)), -90.0);
  EXPECT_LT(db(tone(s.right, 1000) / tone(s.right, 3000)), -90.0);
}

TEST_F(StereoSound, AMonoSoundIsPlacedByItsPanOnAMinus3DbLaw) {
  make("mono", sine(1000), "mono");
  struct Case {
    double pan;
    double left_db, right_db;  // against the sound as it is
  };
  const Case cases[] = {
      {0.0, -3.0103, -3.0103},
      {50.0, db(std::cos(3 * M_PI / 8)), db(std::sin(3 * M_PI / 8))},
      {-50.0, db(std::sin(3 * M_PI / 8)), db(std::cos(3 * M_PI / 8))},
      {100.0, -INFINITY, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pan);
    const Sides s = mix({clip("mono", c.pan)});
    const double full = 0.5 * kSfxGain;
    for (auto [side, want] : {std::pair{&s.left, c.left_db}, std::pair{&s.right, c.right_db}}) {
      const double got = db(tone(*side, 1000) / full);
      if (std::isinf(want)) EXPECT_LT(got, -90.0);
      else EXPECT_NEAR(got, want, 0.1);
    }
  }
  // Hard left: nothing on the right at all.
  const Sides hard_left = mix({clip("mono", -100.0)});
  EXPECT_NEAR(tone(hard_left.left, 1000), 0.5 * kSfxGain, 1e-3);
  EXPECT_LT(db(tone(hard_left.right, 1000) / (0.5 * kSfxGain)), -90.0);
}

TEST_F(StereoSound, AStereoSoundAndATrackAreBalancedByTheirPans) {
  make("lr", sine(1000) + "|" + sine(3000), "stereo");
  // Panned right, a stereo sound keeps its right side whole and brings its left one down.
  Sides s = mix({clip("lr", 50.0)});
  EXPECT_NEAR(db(tone(s.left, 1000) / (0.5 * kSfxGain)), db(std::cos(M_PI / 4)), 0.1);
  EXPECT_NEAR(tone(s.right, 3000), 0.5 * kSfxGain, 1e-3);
  // The track's pan balances whatever its clips give.
  tracks[0].pan = -100.0;
  s = mix({clip("lr")});
  EXPECT_NEAR(tone(s.left, 1000), 0.5 * kSfxGain, 1e-3);
  EXPECT_LT(db(tone(s.right, 3000) / (0.5 * kSfxGain)), -90.0);
}

TEST_F(StereoSound, AFiveOneFileIsFoldedToStereo) {
  // Front left and right, centre, LFE, surround left and right, each its own tone.
  make("surround", sine(500) + "|" + sine(700) + "|" + sine(1000) + "|" + sine(60) + "|" + sine(1500) + "|" +
                       sine(2000),
       "5.1");
  const double full = 0.5 * kSfxGain;
  for (SoundChannels ch : {SoundChannels::Auto, SoundChannels::Fold51}) {
    const Sides s = mix({clip("surround", 0.0, ch)});
    EXPECT_NEAR(db(tone(s.left, 500) / full), 0.0, 0.05);
    EXPECT_NEAR(db(tone(s.left, 1000) / full), -3.0103, 0.05);
    EXPECT_NEAR(db(tone(s.left, 1500) / full), -3.0103, 0.05);
    EXPECT_NEAR(db(tone(s.right, 700) / full), 0.0, 0.05);
    EXPECT_NEAR(db(tone(s.right, 1000) / full), -3.0103, 0.05);
    EXPECT_NEAR(db(tone(s.right, 2000) / full), -3.0103, 0.05);
    for (double hz : {700.0, 2000.0, 60.0}) EXPECT_LT(db(tone(s.left, hz) / full), -90.0) << hz;
    for (double hz : {500.0, 1500.0, 60.0}) EXPECT_LT(db(tone(s.right, hz) / full), -90.0) << hz;
  }
  // Its first pair alone, when asked.
  const Sides pair = mix({clip("surround", 0.0, SoundChannels::FirstPair)});
  EXPECT_NEAR(db(tone(pair.left, 500) / full), 0.0, 0.05);
  EXPECT_LT(db(tone(pair.left, 1000) / full), -90.0);
  EXPECT_LT(db(tone(pair.right, 2000) / full), -90.0);
}

TEST_F(StereoSound, OneChannelOfAFourChannelFileIsReadAsMono) {
  make("four", sine(500) + "|" + sine(700) + "|" + sine(1000) + "|" + sine(1500), "4.0");
  const double full = 0.5 * kSfxGain;
  const Sides s = mix({clip("four", 0.0, SoundChannels::One, 2)});
  for (const auto* side : {&s.left, &s.right}) {
    EXPECT_NEAR(db(tone(*side, 700) / full), -3.0103, 0.05);
    for (double hz : {500.0, 1000.0, 1500.0}) EXPECT_LT(db(tone(*side, hz) / full), -90.0) << hz;
  }
  // A channel the file lacks is silence; auto reads its first pair.
  const Sides none = mix({clip("four", 0.0, SoundChannels::One, 5)});
  EXPECT_LT(tone(none.left, 700), 1e-6);
  const Sides first = mix({clip("four")});
  EXPECT_NEAR(tone(first.left, 500), full, 1e-3);
  EXPECT_NEAR(tone(first.right, 700), full, 1e-3);
}

// As the ffmpeg program mixes a stereo file down: its sides summed at -3 dB.
TEST_F(StereoSound, TheMonoMixTakesAStereoSoundDownAsFfmpegDoesAndAMonoOneAsItIs) {
  make("lr", sine(1000) + "|" + sine(3000), "stereo");
  make("mono", sine(440), "mono");
  const std::vector<float> m = mono_mix({clip("lr", -100.0), clip("mono", 100.0)});
  EXPECT_NEAR(tone(m, 1000), 0.5 * M_SQRT1_2 * kSfxGain, 1e-3);
  EXPECT_NEAR(tone(m, 3000), 0.5 * M_SQRT1_2 * kSfxGain, 1e-3);
  EXPECT_NEAR(tone(m, 440), 0.5 * kSfxGain, 1e-3);
}

// A clip longer than a piece is made a piece at a time as the mix nears it, each let go of
// once passed: the mix is the one of the clip made whole, its fades where they were.
TEST_F(StereoSound, ALongClipStreamsInPiecesAndMixesAsItDoesWhole) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  std::filesystem::create_directories(dir.path() / "media");
  spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "aevalsrc=0.4*sin(2*PI*220*t)*(1+0.5*sin(t))|0.3*sin(2*PI*330*t):c=stereo:s=48000:d=100", "-c:a",
               "pcm_f32le", (dir.path() / "media/long.wav").string()};
  auto r = ov_core::sys::run(spec);
  ASSERT_TRUE(r.has_value() && r->success());
  paths["med_long"] = "media/long.wav";
  model::Clip c = clip("long", -30.0);
  c.source_in_frame = 100;
  c.duration_frames = 24 * 90;
  c.fade_in_frames = 48;
  c.fade_out_frames = 240;
  const std::vector<model::Clip> clips{c};
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 24 * 95};
  auto whole = audio::sound_track_clips(in);
  ASSERT_EQ(whole.size(), 1u);
  audio::MixStream reference(whole, audio::sound_mix_length(in.frame_count, in.fps), audio::kSoundRate, audio::kDuckDb,
                             audio::kDuckAttackMs, audio::kDuckReleaseMs);
  audio::SoundTrackStream stream(in, 2, audio::kSoundRate * 5);
  std::vector<float> l(8192), r2(8192), wl(8192), wr(8192);
  double worst = 0.0;
  while (stream.remaining() > 0) {
    const size_t n = stream.read(l, r2);
    ASSERT_EQ(reference.read(wl, wr), n);
    for (size_t i = 0; i < n; ++i) worst = std::max({worst, double(std::fabs(l[i] - wl[i])), double(std::fabs(r2[i] - wr[i]))});
  }
  EXPECT_LT(worst, 1e-6);
  // At most two pieces of both sides held at once, never the clip's 90 s.
  EXPECT_LE(stream.most_held(), uint64_t{4} * 30 * 48000);
}

TEST_F(StereoSound, ADeliverysSoundIsAStereoFloatWavMeasuredOverBothSides) {
  make("lr", sine(1000) + "|" + sine(3000, 1e-5), "stereo");
  const std::vector<model::Clip> clips{clip("lr")};
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 72};
  auto sound = audio::write_delivery_sound(in, 0, std::nullopt, -1.0, dir.path() / "cache/mix.wav");
  ASSERT_TRUE(sound.has_value()) << sound.error().text();
  ASSERT_TRUE(sound->wav.has_value());
  ASSERT_TRUE(sound->measured.has_value());
  std::vector<float> file = [&] {
    FILE* f = std::fopen(sound->wav->path().c_str(), "rb");
    std::vector<char> bytes(1 << 24);
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
    EXPECT_EQ(bytes[20], 3);  // IEEE float
    EXPECT_EQ(bytes[22], 2);  // two channels
    std::vector<float> samples((n - 44) / 4);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
    return samples;
  }();
  std::vector<float> left, right;
  for (size_t i = 0; i + 1 < file.size(); i += 2) {
    left.push_back(file[i]);
    right.push_back(file[i + 1]);
  }
  EXPECT_NEAR(tone(left, 1000), 0.5 * kSfxGain, 1e-4);
  // A tone 100 dB under full scale keeps its level: no 16-bit step on the way.
  EXPECT_NEAR(db(tone(right, 3000) / (1e-5 * kSfxGain)), 0.0, 0.1);
  // The mono mix of an export without a preset is a 16-bit mono file.
  auto mono = audio::write_delivery_sound(in, 0, std::nullopt, -1.0, dir.path() / "cache/mono.wav", {}, 1);
  ASSERT_TRUE(mono.has_value() && mono->wav.has_value());
  FILE* f = std::fopen(mono->wav->path().c_str(), "rb");
  unsigned char header[44];
  ASSERT_EQ(std::fread(header, 1, 44, f), 44u);
  std::fclose(f);
  EXPECT_EQ(header[20], 1);  // PCM
  EXPECT_EQ(header[22], 1);  // one channel
  EXPECT_EQ(header[34], 16);
}

}  // namespace

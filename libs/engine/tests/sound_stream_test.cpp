// A clip's sound decoded in the program a span at a time, and the measured mix made from such
// spans a block at a time: the spans are the ffmpeg program's samples (from the start of a file
// or far into it, at another rate, from AAC in a video file whose sound starts after its
// picture), and the streamed mix of a cut is the mix its clips made whole give, holding only
// the clips around its place.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/core/ids.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/cut_loudness.hpp"
#include "ov/engine/sound_cache.hpp"
#include "ov/engine/sound_decode.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace audio = ov_engine::audio;
namespace model = ov_core::model;
namespace ids = ov_core::ids;

float largest_difference(std::span<const float> a, std::span<const float> b) {
  float most = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

// Files of half a minute, longer than the stretch past which a span is reached by a seek.
class SoundFilesFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ov_testing::TempDir();
    fs::create_directories(dir_->path() / "media");
    // 44.1 kHz stereo, each channel its own rising tone: a span out of place or out of phase
    // by one sample shows.
    ov_engine::testing::run_ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*(200+20*t)*t)|0.3*sin(2*PI*(330+9*t)*t):s=44100:d=30",
                                    (dir_->path() / "media/chirp.wav").string()});
    // AAC in a video file whose sound starts half a second after its picture.
    ov_engine::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=24:duration=30", "-itsoffset", "0.5",
                                    "-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*(300+15*t)*t):s=48000:d=29.5",
                                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                                    (dir_->path() / "media/late.mp4").string()});
    // Picture only.
    ov_engine::testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=64x48:rate=24:duration=30", "-c:v",
                                    "libx264", "-preset", "ultrafast", (dir_->path() / "media/mute.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const char* name) { return dir_->path() / "media" / name; }
  static ov_testing::TempDir* dir_;
};
ov_testing::TempDir* SoundFilesFixture::dir_ = nullptr;

using SoundSpans = SoundFilesFixture;
using SoundStream = SoundFilesFixture;

// Spans near the start are decoded from it; spans past 20 s are sought to. Either way they are
// what the ffmpeg program gives for the span: to the bit from PCM (resampled from 44.1 kHz, so
// the resampler must restart in phase), and from AAC within what its decoder's state after a
// seek leaves over.
TEST_F(SoundSpans, InTheProgramASpanIsTheFfmpegProgramsSpan) {
  struct Case {
    const char* file;
    std::uint64_t first, count;
    float tolerance;
  };
  const Case cases[] = {
      {"chirp.wav", 0, 4800, 0.0f},
      {"chirp.wav", 123457, 48000, 0.0f},
      {"chirp.wav", 1'100'003, 96000, 0.0f},    // 22.9 s in: sought
      {"chirp.wav", 1'430'000, 100000, 0.0f},   // past the end: the file's last samples only
      {"chirp.wav", 1'500'000, 100, 0.0f},      // after the end: none
      {"late.mp4", 48000, 48000, 0.0f},
      {"late.mp4", 1'000'000, 120000, 1e-4f},  // 20.8 s into the sound: sought
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.file, c.first));
    auto child = audio::decode_audio_span_mono_f32(file(c.file), 48000, c.first, c.count);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto here = audio::decode_sound_span_in_process(file(c.file), 48000, c.first, c.count);
    ASSERT_TRUE(here.has_value()) << here.error().text();
    ASSERT_EQ(here->size(), child->size());
    EXPECT_LE(largest_difference(*here, *child), c.tolerance);
    if (!child->empty()) {
      EXPECT_GT(*std::ranges::max_element(*child), 0.1f) << "a span of sound, not of silence";
    }
  }
  auto none = audio::decode_sound_span_in_process(file("mute.mp4"), 48000, 1'000'000, 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text().rfind("Failed decoding audio '", 0), 0u) << none.error().text();
}

// A cut of those files: in-points far into them and near their start, a clip at twice its
// speed, footage whose sound starts late, footage without sound, music ducked under dialogue
// and crossfades, two and a half minutes long. Streamed from spans decoded in the program it is
// the mix of its clips made whole by the ffmpeg program (the kept files of the preview), and it
// holds far less than the cut at once.
TEST_F(SoundStream, TheStreamedMixIsTheWholeClipsMixAndHoldsOnlyWhatIsAroundIt) {
  audio::MediaPaths paths{{"med_chirp", "media/chirp.wav"}, {"med_late", "media/late.mp4"},
                          {"med_mute", "media/mute.mp4"}};
  auto track = [](const char* id, model::TrackKind kind) {
    model::Track t;
    t.id = ids::TrackId(std::string("trk_") + id);
    t.kind = kind;
    return t;
  };
  const std::vector<model::Track> tracks{track("dia", model::TrackKind::Dialogue),
                                         track("vid", model::TrackKind::Video),
                                         track("mus", model::TrackKind::Music)};
  std::vector<model::Clip> clips;
  std::vector<model::Transition> transitions;
  auto add = [&](const char* media, const model::Track& on, int64_t start, int64_t frames, int64_t in,
                 double speed = 1.0) {
    model::Clip c;
    c.id = ids::ClipId(fmt::format("clip_{}", clips.size()));
    c.track_id = on.id;
    c.source = model::clip_source::Media{ids::MediaId(media)};
    c.start_frame = start;
    c.duration_frames = frames;
    c.source_in_frame = in;
    c.speed = speed;
    c.gain_db = -static_cast<double>(clips.size() % 4);
    clips.push_back(c);
    return c.id;
  };
  // Dialogue: 15 clips of 8 s with 1 s gaps, in-points from the start to 25 s in, every third at
  // twice its speed, each pair crossed over 12 frames.
  for (int k = 0; k < 15; ++k) {
    const auto id = add(k % 2 ? "med_late" : "med_chirp", tracks[0], k * 216, 192, (k * 5 % 26) * 24,
                        k % 3 == 2 ? 2.0 : 1.0);
    if (k % 2 == 1) {
      model::Transition t;
      t.id = ids::TransitionId(fmt::format("tr_{}", k));
      t.track_id = tracks[0].id;
      t.from_clip_id = clips[clips.size() - 2].id;
      t.to_clip_id = id;
      t.kind = model::TransitionKind::EqualPower;
      t.duration_frames = 12;
      transitions.push_back(t);
      clips.back().start_frame = clips[clips.size() - 2].start_frame + 192;
    }
  }
  // Footage with late sound, footage without, and music under all of it.
  add("med_late", tracks[1], 100, 400, 300);
  add("med_mute", tracks[1], 600, 400, 0);
  for (int k = 0; k < 15; ++k) add("med_chirp", tracks[2], k * 240, 240, 24 * (k % 2 ? 22 : 2));
  const model::FrameRate fps(24, 1);
  const uint64_t frames = 3600;
  audio::SoundTrackInputs in{tracks, clips, paths, dir_->path(), fps, frames};
  in.transitions = transitions;

  // The clips made whole from the ffmpeg program's decodes of the files.
  audio::SoundCache kept;
  audio::SoundTrackInputs whole = in;
  whole.sounds = &kept;
  const auto expected = audio::mix_sound_track(whole);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->size(), audio::sound_mix_length(frames, fps));

  // Clips made 10 s ahead of the mix.
  audio::SoundTrackStream stream(in, 3, 480'000);
  ASSERT_FALSE(stream.none());
  std::vector<float> got(expected->size());
  // Odd blocks, and a stretch passed over, as a measure from the In mark does.
  const std::size_t skipped = 700'001;
  ASSERT_EQ(stream.skip(skipped), skipped);
  for (std::size_t at = skipped; at < got.size();) {
    const std::size_t n = stream.read(std::span<float>(got).subspan(at, std::min<std::size_t>(77'777, got.size() - at)));
    ASSERT_GT(n, 0u);
    at += n;
  }
  EXPECT_EQ(stream.remaining(), 0u);
  const auto from = static_cast<std::ptrdiff_t>(skipped);
  // AAC sought to may differ from its decode from the start by a hair; the rest is the same.
  const float differs = largest_difference(std::span<const float>(*expected).subspan(skipped),
                                           std::span<const float>(got).subspan(skipped));
  EXPECT_LE(differs, 1e-3f);
  EXPECT_GT(*std::max_element(got.begin() + from, got.end()), 0.1f);
  // Nothing like the whole cut: the clips within about 10 s of the mix's place, on up to three
  // tracks.
  // Both sides of the stereo files count.
  EXPECT_LT(stream.most_held(), expected->size() * 4 / 5) << stream.most_held();

  // And so its loudness is the whole stereo mix's, both sides measured.
  auto meter = audio::LoudnessMeter::open(2, 48000);
  ASSERT_TRUE(meter.has_value());
  {
    audio::SoundTrackStream sides(in);
    std::vector<float> left(sides.remaining()), right(sides.remaining()), frames;
    ASSERT_EQ(sides.read(left, right), left.size());
    frames.resize(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
      frames[2 * i] = left[i];
      frames[2 * i + 1] = right[i];
    }
    meter->add(frames);
  }
  auto measured = audio::measure_sound_track(in, 0, static_cast<int64_t>(frames));
  ASSERT_TRUE(measured.has_value()) << measured.error().text();
  EXPECT_NEAR(measured->integrated_lufs, meter->figures().integrated_lufs, 0.01);
  EXPECT_NEAR(measured->true_peak_dbtp, meter->figures().true_peak_dbtp, 0.01);
}

// ---- Measured on threads: the clips decoded on helpers ahead, the meter beside the mix ----

// A cut of `clips` dialogue clips of 8 s from the chirp and the late AAC by turns, every other
// one at its own in-point far into its file, music from the chirp under them.
struct MeasuredCut {
  audio::MediaPaths paths{{"med_chirp", "media/chirp.wav"}, {"med_late", "media/late.mp4"},
                          {"med_mute", "media/mute.mp4"}, {"med_gone_wav", "media/gone.wav"},
                          {"med_gone_mp4", "media/gone.mp4"}};
  std::vector<model::Track> tracks;
  std::vector<model::Clip> clips;
  model::FrameRate fps{24, 1};
  int64_t frames = 0;

  explicit MeasuredCut(int dialogue) {
    for (auto [id, kind] : {std::pair{"dia", model::TrackKind::Dialogue}, std::pair{"vid", model::TrackKind::Video},
                            std::pair{"mus", model::TrackKind::Music}}) {
      model::Track t;
      t.id = ids::TrackId(std::string("trk_") + id);
      t.kind = kind;
      tracks.push_back(t);
    }
    for (int k = 0; k < dialogue; ++k) add(k % 2 ? "med_late" : "med_chirp", 0, k * 192, 192, (k % 3) * 240);
    frames = std::max<int64_t>(dialogue * 192, 1);
    for (int64_t at = 0; at < frames; at += 480) add("med_chirp", 2, at, 480, 48);
  }
  void add(const char* media, std::size_t track, int64_t start, int64_t length, int64_t in) {
    model::Clip c;
    c.id = ids::ClipId(fmt::format("clip_{}", clips.size()));
    c.track_id = tracks[track].id;
    c.source = model::clip_source::Media{ids::MediaId(media)};
    c.start_frame = start;
    c.duration_frames = length;
    c.source_in_frame = in;
    c.gain_db = -static_cast<double>(clips.size() % 3);
    clips.push_back(c);
  }
  audio::SoundTrackInputs inputs(const fs::path& root) const {
    return audio::SoundTrackInputs{tracks, clips, paths, root, fps, static_cast<uint64_t>(frames)};
  }
};

std::size_t threads_running() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (generously) until the process runs `count` threads again; whether it does.
bool threads_back_to(std::size_t count) {
  for (int i = 0; i < 1000 && threads_running() != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return threads_running() == count;
}

using MeasuredOnThreads = SoundFilesFixture;

// The measure's figures are those of the same mix made on one helper and measured by one meter on
// one thread, the way the figures were first made.
TEST_F(MeasuredOnThreads, TheFiguresAreThoseOfOneThread) {
  const MeasuredCut cut(6);
  const auto in = cut.inputs(dir_->path());
  auto one = audio::LoudnessMeter::open(2, 48000);
  ASSERT_TRUE(one.has_value());
  {
    audio::SoundTrackStream mix(in, 1);
    std::vector<float> left(4096), right(4096), frames;
    while (const std::size_t n = mix.read(left, right)) {
      frames.resize(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
      }
      one->add(frames);
    }
  }
  const auto expected = one->figures();
  ASSERT_TRUE(std::isfinite(expected.integrated_lufs));
  const auto got = audio::measure_sound_track(in, 0, cut.frames);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NEAR(got->integrated_lufs, expected.integrated_lufs, 1e-9);
  EXPECT_NEAR(got->range_lu, expected.range_lu, 1e-9);
  EXPECT_NEAR(got->true_peak_dbtp, expected.true_peak_dbtp, 1e-9);
  EXPECT_NEAR(got->sample_peak_dbfs, expected.sample_peak_dbfs, 1e-9);
}

// A measure stopped while its helpers decode and its meter measures returns "Stopped" with every
// one of their threads gone.
TEST_F(MeasuredOnThreads, AStoppedMeasureLeavesNoThreadRunning) {
  const MeasuredCut cut(40);  // over five minutes
  const auto in = cut.inputs(dir_->path());
  const std::size_t before = threads_running();
  std::stop_source stop;
  std::size_t while_measuring = 0;
  const auto got = audio::measure_sound_track(
      in, 0, cut.frames,
      [&](uint64_t done, uint64_t) {
        if (done > 0 && !stop.stop_requested()) {
          while_measuring = threads_running();
          stop.request_stop();
        }
      },
      stop.get_token());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "Stopped");
  EXPECT_GE(while_measuring, before + 4) << "the helpers and the meter's threads ran";
  EXPECT_TRUE(threads_back_to(before)) << threads_running() << " threads, " << before << " before";
}

// A clip whose file is gone is reported by the helper that makes it, in the measure's error, and
// the measure ends; a file with no sound in it is silence, as it always was.
TEST_F(MeasuredOnThreads, AFileThatCannotBeReadIsReportedNotWaitedFor) {
  struct Case {
    const char* what;
    const char* media;
    std::size_t track;
    const char* error;  // empty: measured
  };
  const Case cases[] = {
      {"a sound file gone", "med_gone_wav", 0, "gone.wav"},
      {"footage gone", "med_gone_mp4", 1, "gone.mp4"},
      {"a picture without sound on the dialogue track", "med_mute", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeasuredCut cut(30);
    // Two minutes in, well after the measure has started.
    cut.add(c.media, c.track, 2880, 240, 0);
    const std::size_t before = threads_running();
    const auto got = audio::measure_sound_track(cut.inputs(dir_->path()), 0, cut.frames);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(std::isfinite(got->integrated_lufs));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      EXPECT_TRUE(got.error().text().starts_with("Failed ")) << got.error().text();
    }
    EXPECT_TRUE(threads_back_to(before));
  }
}

}  // namespace

// The rules of a delivery without a project or a GPU: which frames an export makes, at what
// size, what a long cut costs, how titles fade, which shots the picture is read in, the frame
// sheet's samples, and the sound track mixed from the cut's clips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/testing/cut_records.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_delivery_test {
namespace {

using namespace ov_core;
using namespace ov_core::model;
namespace render = ov_delivery::render;
namespace delivery = ov_delivery;
namespace audio = ov_engine::audio;
namespace cs = ov_core::model::clip_source;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ov_testing::make_clip;

// The track gets a fresh id on each call, and clips are tied to a track by that id, so a test has
// to keep the track it made and build its clips from it. The timeline id is random too and matches
// no timeline.
Track make_track(TrackKind kind, int32_t order = 0, bool muted = false) {
  return Track{ids::TrackId::new_id(), ids::TimelineId::new_id(), "t", kind, order, muted};
}

// ---- The export's rules ----

TEST(RenderPlan, ExportFrameCount) {
  // The count is the latest clip end, held at 0 or above, then capped by max_frames. An end of 0
  // still gives one frame, so an export is never empty.
  const Track v = make_track(TrackKind::Video);
  struct Case {
    std::vector<Clip> clips;
    uint64_t max_frames;
    uint64_t expected;
  };
  // The default of 24 frames is capped like any other length, so a limit of 10 gives 10. With
  // clips ending at 15 and 30 the later end counts, whatever their order in the list. In the last
  // case the start plus 5 would pass the int64 maximum; the sum stops at the maximum instead, and
  // the cap brings it down to 7.
  const Case cases[] = {
      {{}, 240, 24},                                            // no clips: 24 frames
      {{}, 10, 10},
      {{}, 0, 1},                                               // max_frames 0 counts as 1
      {{make_clip(v.id, cs::Title{"x"}, 0, 90)}, 240, 90},
      {{make_clip(v.id, cs::Title{"x"}, 0, 90)}, 48, 48},
      {{make_clip(v.id, cs::Title{"x"}, -20, 20)}, 240, 1},     // ends at frame 0
      {{make_clip(v.id, cs::Title{"x"}, -50, 10)}, 240, 1},     // ends before frame 0
      {{make_clip(v.id, cs::Title{"x"}, 10, 5), make_clip(v.id, cs::Title{"y"}, 0, 30)}, 240, 30},
      {{make_clip(v.id, cs::Title{"x"}, std::numeric_limits<int64_t>::max(), 5)}, 7, 7},  // no overflow
  };
  for (const Case& c : cases) EXPECT_EQ(render::export_frame_count(c.clips, c.max_frames), c.expected);
}

TEST(RenderPlan, ALongCutCostsOnlyWhatItsSoundClipsHold) {
  // A feature-length cut: 200,000 frames at 24 fps, about 139 minutes.
  const int64_t length = 200'000;
  const Track titles = make_track(TrackKind::Titles);
  const Track sfx = make_track(TrackKind::Sfx);
  const Track music = make_track(TrackKind::Music);
  const Track dialogue = make_track(TrackKind::Dialogue);
  const std::vector<Track> tracks{titles, sfx, music, dialogue};
  const render::MediaPaths paths{{"med_line", "media/imports/line.wav"}};
  ov_testing::TempDir dir;
  // Runs one cut through both questions: how many bytes its sound clips hold, and whether the
  // export is refused. The frame limit is the largest there is, so the length comes from the clips
  // alone, and 1920x1080 is within the allowed sides, so a refusal here can only be about the
  // sound.
  auto check = [&](const std::vector<Clip>& clips) {
    const uint64_t frames = render::export_frame_count(clips, std::numeric_limits<uint64_t>::max());
    const render::SoundTrackInputs in{tracks, clips, paths, dir.path(), 24, frames};
    return std::pair{render::sound_track_memory(in), render::check_export_size(in, 1920, 1080)};
  };
  // The title runs the full 200,000 frames without making a sound. It keeps the export long while
  // the sound clips beside it vary.
  const Clip title = make_clip(titles.id, cs::Title{"THE END"}, 0, length);

  // Silent: nothing held and nothing refused, however long.
  auto [silent, silent_refusal] = check({title, make_clip(sfx.id, cs::Title{"not a cue"}, 0, length)});
  EXPECT_EQ(silent, 0u);
  EXPECT_EQ(silent_refusal, std::nullopt);

  // A boom at each end and a line in the middle: those few seconds, and the mixer's block.
  const std::vector<Clip> sparse{title, make_clip(sfx.id, cs::Title{"sfx:boom"}, 0, 48),
                                 make_clip(dialogue.id, cs::Media{ids::MediaId("med_line")}, 100'000, 24),
                                 make_clip(sfx.id, cs::Title{"sfx:boom"}, length - 48, 48)};
  auto [few, few_refusal] = check(sparse);
  EXPECT_EQ(few_refusal, std::nullopt);
  // Two booms of 48 frames are 96,000 samples each at 24 fps and 48 kHz, and the line of 24 frames
  // is 48,000. At four bytes a sample that is 960,000 bytes; the upper bound of 4 MiB leaves room
  // for the mixer's block, but not for anything that grows with the cut.
  EXPECT_GT(few, (96'000u * 2 + 48'000u) * 4);
  EXPECT_LT(few, uint64_t{4} << 20);

  // A music bed under the whole cut holds its 400 million samples, which still fit.
  auto [bed, bed_refusal] = check({title, make_clip(music.id, cs::Title{"sfx:bed"}, 0, length)});
  EXPECT_EQ(bed_refusal, std::nullopt);
  // 200,000 frames at 24 fps last about 8,333 seconds, which is 400 million samples or 1.6 billion
  // bytes. As a stereo float file the same length takes 3.2 billion bytes, still below the 4 GiB
  // that 32 bits can count.
  EXPECT_GT(bed, uint64_t{1'500'000'000});
  EXPECT_LT(bed, uint64_t{4} << 30);

  // The mix streams, so what its clips hold is no reason to refuse; a sound track too long for
  // its WAV file to count (two sides of 32-bit floats) is.
  const std::vector<Clip> beds{make_clip(music.id, cs::Title{"sfx:bed"}, 0, 3 * length)};
  // 600,000 frames are 25,000 seconds, or 1.2 billion samples a side. At eight bytes for both
  // sides that is 9.6 billion bytes, more than 32 bits can count.
  EXPECT_EQ(check(beds).second,
            "Export too long: the sound track of 600000 frames is longer than a WAV file holds; lower max_frames");
  // So is a sound track too long for its WAV file to count, however little it holds.
  const std::vector<Clip> endless{make_clip(titles.id, cs::Title{"x"}, 0, 10'000'000),
                                  make_clip(sfx.id, cs::Title{"sfx:boom"}, 0, 48)};
  EXPECT_EQ(check(endless).second,
            "Export too long: the sound track of 10000000 frames is longer than a WAV file holds; lower max_frames");
  // The length check applies only when the sound clips hold something, so the same ten million
  // frames pass once the boom is gone.
  EXPECT_EQ(check({endless[0]}).second, std::nullopt);  // silent: no WAV file at all

  EXPECT_EQ(check({title}).first, 0u);
  EXPECT_EQ(check({title}).second, std::nullopt);
  // The picture size is judged before the sound, and one side of 0 is enough to refuse it.
  EXPECT_EQ(render::check_export_size(render::SoundTrackInputs{tracks, {}, paths, dir.path(), 24, 24}, 0, 36),
            "Export size 0x36 is out of range: width and height must be between 1 and 8192");
}

// Over 21 frames the title runs from frame 0 to frame 20, so frame 10 is ten frames from both ends
// and the only one at full opacity. Frame 17 is three frames from the last one, which gives 0.3.
TEST(RenderPlan, TitlesFadeOverTenFramesAtEachEnd) {
  const Clip title = make_clip(ids::TrackId::new_id(), cs::Title{"T"}, 0, 21);
  EXPECT_FLOAT_EQ(render::title_opacity(title, 0), 0.0f);
  EXPECT_FLOAT_EQ(render::title_opacity(title, 5), 0.5f);
  EXPECT_FLOAT_EQ(render::title_opacity(title, 10), 1.0f);
  EXPECT_FLOAT_EQ(render::title_opacity(title, 17), 0.3f);
  EXPECT_FLOAT_EQ(render::title_opacity(title, 20), 0.0f);
  const Clip late = make_clip(ids::TrackId::new_id(), cs::Title{"T"}, 100, 100);
  EXPECT_FLOAT_EQ(render::title_opacity(late, 150), 1.0f);
  // The fade is counted from the clip's own start and not from the timeline's: frame 103 is three
  // frames into a clip that starts at 100.
  EXPECT_FLOAT_EQ(render::title_opacity(late, 103), 0.3f);
}

TEST(RenderPlan, CoverageAndExtensions) {
  // A clip covers its start frame but not its end: five frames from 10 are 10 to 14. A clip of no
  // length therefore covers nothing, not even its start.
  const Clip c = make_clip(ids::TrackId::new_id(), cs::Title{"T"}, 10, 5);
  EXPECT_FALSE(render::covers(c, 9));
  EXPECT_TRUE(render::covers(c, 10));
  EXPECT_TRUE(render::covers(c, 14));
  EXPECT_FALSE(render::covers(c, 15));
  EXPECT_FALSE(render::covers(make_clip(c.track_id, cs::Title{"T"}, 10, 0), 10));
  // The smallest int64 plus the largest is -1, so this clip ends just before frame -1. The pair
  // checks that the comparison stays exact at the limits of the type, where a careless subtraction
  // would overflow.
  const Clip huge = make_clip(c.track_id, cs::Title{"T"}, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(render::covers(huge, -2));
  EXPECT_FALSE(render::covers(huge, -1));

  // The extension is what follows the last dot, in lower case. A name ending in a dot has an empty
  // extension, which is a different answer from having none; a name that is only a dot and a
  // suffix has none, and neither has one whose bytes are not valid UTF-8.
  EXPECT_EQ(render::lowercase_extension("media/a.MP4"), "mp4");
  EXPECT_EQ(render::lowercase_extension("media/a.b.JpEg"), "jpeg");
  EXPECT_EQ(render::lowercase_extension("media/a."), "");
  EXPECT_EQ(render::lowercase_extension("media/.mp4"), std::nullopt);
  EXPECT_EQ(render::lowercase_extension("media/noext"), std::nullopt);
  EXPECT_EQ(render::lowercase_extension("media/a.\xff"), std::nullopt);
}

// The shots a cut's picture is made of, which the export reads its videos by.
TEST(RenderPlan, ShotsFollowThePictureTracksThroughHiddenStretchesAndGaps) {
  // The lower order number is on top: high at -1 hides low at 0. The muted track and the titles
  // track are given lower numbers still, so either would win if it were wrongly counted as
  // picture.
  const std::vector<Track> tracks{make_track(TrackKind::Video, 0), make_track(TrackKind::Video, -1),
                                  make_track(TrackKind::Video, -5, true), make_track(TrackKind::Titles, -9)};
  // These are references into tracks, so the ids the clips are built with are the ones the cut
  // looks up.
  const auto& [low, high, muted, titles] = std::tie(tracks[0], tracks[1], tracks[2], tracks[3]);
  // Shots are named by their clips; a title is drawn over the picture and is never a shot.
  auto shot = [](const Track& on, std::string name, int64_t start, int64_t duration) {
    Clip c = make_clip(on.id, cs::Media{ids::MediaId("med_" + name)}, start, duration);
    c.name = std::move(name);
    return c;
  };
  const std::vector<Clip> clips{shot(low, "a", 0, 10),
                                shot(muted, "muted", 0, 40),
                                shot(titles, "title", 0, 40),
                                shot(high, "b", 4, 2),        // hides a at 4 and 5
                                shot(low, "c", 12, 10),       // after a gap at 10 and 11
                                shot(low, "hidden", 14, 4),   // under c all along
                                make_clip(high.id, cs::Title{"over"}, 10, 2),  // over the gap: no shot
                                shot(low, "late", 30, 5)};    // past the export's end
  // The cut points at the clips it was given instead of copying them, as the address comparisons
  // below rely on. The vector must outlive the cut and must not be resized while it is in use.
  const ov_engine::cut::Cut cut(tracks, clips, {});
  EXPECT_EQ(render::picture_clip(cut, 5), &clips[3]);
  // Frame 16 lies inside both c and hidden, which share a track. The picture stays with c, the one
  // that started earlier.
  EXPECT_EQ(render::picture_clip(cut, 16), &clips[4]);
  // Frame 11 has a title on a picture track, but a title does not count as a picture clip, so the
  // answer is null. Callers must allow for that.
  EXPECT_EQ(render::picture_clip(cut, 11), nullptr);

  // Reduces the shots to a name and a first frame, so that a clip which appears twice can be told
  // apart by where each stretch begins.
  auto shot_list = [&](uint64_t frame_count) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const render::Shot& s : render::picture_shots(cut, frame_count)) {
      out.emplace_back(s.clip->name, s.first_frame);
    }
    return out;
  };
  using P = std::pair<std::string, int64_t>;
  // Clip a returns as a second shot at frame 6, once b has ended. The gap at 10 and 11 makes no
  // entry of its own, and late, starting at 30, is outside the 25 frames.
  EXPECT_THAT(shot_list(25), ElementsAre(P{"a", 0}, P{"b", 4}, P{"a", 6}, P{"c", 12}));
  // Five frames are 0 to 4, so b is listed although only its first frame is exported.
  EXPECT_THAT(shot_list(5), ElementsAre(P{"a", 0}, P{"b", 4}));
  EXPECT_THAT(shot_list(1), ElementsAre(P{"a", 0}));
  EXPECT_THAT(shot_list(100), ElementsAre(P{"a", 0}, P{"b", 4}, P{"a", 6}, P{"c", 12}, P{"late", 30}));
  // The clips are the same, but their picture tracks are not in the list. A clip whose track is
  // missing gives no shot.
  const std::vector<Track> no_picture_tracks{titles};
  EXPECT_TRUE(render::picture_shots(ov_engine::cut::Cut(no_picture_tracks, clips, {}), 25).empty());
}

TEST(RenderPlan, SheetSamplesSpreadFromTheFirstToTheLastFrame) {
  const ids::TrackId t = ids::TrackId::new_id();
  // With 97 frames the last index is 96, which four steps divide evenly. With 100 frames it is 99,
  // and the samples are 99 * j / 7 rounded down: 14.1 becomes 14 and 84.9 becomes 84, while the
  // last is exactly 99.
  const std::vector<Clip> len97{make_clip(t, cs::Title{"x"}, 0, 97)};
  const std::vector<Clip> len100{make_clip(t, cs::Title{"x"}, 0, 100)};
  EXPECT_THAT(render::sheet_sample_frames(len97, 5), ElementsAre(0, 24, 48, 72, 96));
  EXPECT_THAT(render::sheet_sample_frames(len100, 8), ElementsAre(0, 14, 28, 42, 56, 70, 84, 99));
  // Zero samples are treated as one, and one sample is the first frame. That case is handled apart
  // because the spacing divides by the count less one.
  EXPECT_THAT(render::sheet_sample_frames(len100, 0), ElementsAre(0));
  EXPECT_THAT(render::sheet_sample_frames(len100, 1), ElementsAre(0));
  // A request for 100 samples is held to 16, and the spread is worked out from the held count, so
  // the last sample still falls on the last frame.
  EXPECT_EQ(render::sheet_sample_frames(len100, 100).size(), 16u);
  EXPECT_EQ(render::sheet_sample_frames(len100, 100).back(), 99);
  EXPECT_THAT(render::sheet_sample_frames({}, 3), ElementsAre(0, 11, 23));  // no clips: frames 0 to 23
  // The last sample multiplies a span near the int64 maximum by 15 before dividing by 15. The
  // product needs the 128-bit step in between; in 64 bits it would overflow.
  const std::vector<Clip> huge{make_clip(t, cs::Title{"x"}, 0, std::numeric_limits<int64_t>::max())};
  EXPECT_EQ(render::sheet_sample_frames(huge, 16).back(), std::numeric_limits<int64_t>::max() - 1);
}

// ---- The sound track ----

class SoundTrack : public ::testing::Test {
 protected:
  // A 48 kHz mono sine of `secs` seconds inside the project folder.
  std::string make_tone(const std::string& rel, double secs) {
    // ffmpeg does not create missing folders for its output, so the parent has to exist first.
    std::filesystem::create_directories((dir.path() / rel).parent_path());
    sys::ProcessSpec spec;
    spec.program = "ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 fmt::format("sine=frequency=330:sample_rate=48000:duration={}", secs), "-ac", "1",
                 (dir.path() / rel).string()};
    // A failure is recorded but does not end the test, because gtest's ASSERT macros can't be used
    // in a function that returns a value. A machine without ffmpeg therefore shows up here first
    // and again in the checks that follow.
    auto r = sys::run(spec);
    EXPECT_TRUE(r && r->success());
    return rel;
  }

  // Uses the fixture's paths as they are at the time of the call, so a test has to register its
  // media before it asks for the clips. The default of 96 frames at 24 fps is four seconds.
  std::vector<audio::AudioTrackClip> clips_of(const std::vector<Track>& tracks, const std::vector<Clip>& clips,
                                              uint64_t frame_count = 96, render::FrameRate fps = 24) {
    return render::sound_track_clips(render::SoundTrackInputs{tracks, clips, paths, dir.path(), fps, frame_count});
  }

  ov_testing::TempDir dir;
  render::MediaPaths paths;
};

TEST_F(SoundTrack, SyntheticCuesOnEffectsAndMusicTracks) {
  const Track sfx = make_track(TrackKind::Sfx);
  const Track music = make_track(TrackKind::Music);
  auto out = clips_of({sfx, music}, {make_clip(sfx.id, cs::Title{"sfx:boom"}, 12, 48),
                                     make_clip(music.id, cs::Title{"sfx:bed"}, 0, 48)});
  // Stops the test on a wrong count, since the lines below index into the result.
  ASSERT_EQ(out.size(), 2u);
  // Two seconds of the boom at 24 fps, from frame 12 = sample 24000.
  EXPECT_EQ(out[0].samples, audio::synthesize_trailer_sfx(audio::kSfxBoom, 48000, 2.0f));
  EXPECT_EQ(out[0].start_sample, 24000u);
  EXPECT_FLOAT_EQ(out[0].gain, 0.9f);
  EXPECT_EQ(out[0].role, audio::AudioRole::Effects);
  // At 48 kHz the fade in lasts 0.05 seconds and the fade out 0.1.
  EXPECT_EQ(out[0].fade_in_samples, 2400u);
  EXPECT_EQ(out[0].fade_out_samples, 4800u);
  EXPECT_FALSE(out[0].muted);
  EXPECT_EQ(out[1].samples, audio::synthesize_cinema_bed(48000, 2.0f));
  EXPECT_FLOAT_EQ(out[1].gain, 0.72f);
  EXPECT_EQ(out[1].role, audio::AudioRole::Music);

  // Each cue text picks its sound; a clip of no length is one frame long.
  struct Cue {
    const char* text;
    std::vector<float> sound;
  };
  const Cue cues[] = {
      {"sfx:riser", audio::synthesize_trailer_sfx(0, 48000, 1.0f / 24)},
      {"sfx:subhit", audio::synthesize_trailer_sfx(1, 48000, 1.0f / 24)},
      {"sfx:braam", audio::synthesize_trailer_sfx(2, 48000, 1.0f / 24)},
      {"sfx:whoosh", audio::synthesize_trailer_sfx(3, 48000, 1.0f / 24)},
  };
  // A duration of 0 is raised to one frame, which at 24 fps is 48,000 / 24 = 2,000 samples.
  for (const Cue& cue : cues) {
    auto one = clips_of({sfx}, {make_clip(sfx.id, cs::Title{cue.text}, 0, 0)});
    ASSERT_EQ(one.size(), 1u) << cue.text;
    EXPECT_EQ(one[0].samples, cue.sound) << cue.text;
    EXPECT_EQ(one[0].samples.size(), 2000u);
  }
}

TEST_F(SoundTrack, PositionsAndLengthsComeFromTheTimelinesTrueRate) {
  const Track sfx = make_track(TrackKind::Sfx);
  struct Case {
    render::FrameRate rate;
    int64_t start;            // one second in
    int64_t duration;         // two seconds
    uint64_t start_sample;
    double seconds;           // the clip's true length
    double mix_seconds;       // of 100 frames
  };
  // At 30000/1001, 30 frames last 30 * 1001 / 30000 = 1.001 seconds, which is sample 48,048.
  // Rounding the rate to 30 would give 48,000, an error that grows with the length of the cut.
  const Case cases[] = {
      {{24, 1}, 24, 48, 48000, 2.0, 100.0 / 24},
      {{25, 1}, 25, 50, 48000, 2.0, 4.0},
      {{30000, 1001}, 30, 60, 48048, 2.002, 100 * 1001 / 30000.0},
      {{24000, 1001}, 24, 48, 48048, 2.002, 100 * 1001 / 24000.0},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("{}/{}", c.rate.num, c.rate.den);
    // 1,000 frames reach far beyond the clip's end at about three seconds, so the export's length
    // does not shorten the sound being measured.
    auto out = clips_of({sfx}, {make_clip(sfx.id, cs::Title{"sfx:boom"}, c.start, c.duration)}, 1000, c.rate);
    ASSERT_EQ(out.size(), 1u) << name;
    EXPECT_EQ(out[0].start_sample, c.start_sample) << name;
    // One sample of tolerance allows for rounding, while the 0.1% between a true and a rounded
    // rate would be about 96 samples here.
    EXPECT_NEAR(static_cast<double>(out[0].samples.size()), c.seconds * 48000, 1.0) << name;
    EXPECT_NEAR(static_cast<double>(render::sound_mix_length(100, c.rate)), c.mix_seconds * 48000, 1.0) << name;
  }

  // A source-in point of 30 frames at 29.97 skips 1.001 seconds of the file.
  const Track dialogue = make_track(TrackKind::Dialogue);
  paths["med_long"] = make_tone("media/imports/long.wav", 3.0);
  // The whole file, decoded at the mixer's rate, is the reference that the clip's samples are
  // compared with one by one.
  auto whole = audio::decode_audio_file_mono_f32(dir.path() / "media/imports/long.wav", 48000);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  auto ntsc = clips_of({dialogue}, {make_clip(dialogue.id, cs::Media{ids::MediaId("med_long")}, 0, 30, 30)}, 96,
                       render::FrameRate{30000, 1001});
  ASSERT_EQ(ntsc.size(), 1u);
  // Must hold before the comparison below, which reads 48,048 samples from an offset of 48,048.
  // The three-second file has 144,000, so both ends are inside it.
  ASSERT_EQ(ntsc[0].samples.size(), 48048u);
  EXPECT_TRUE(std::equal(ntsc[0].samples.begin(), ntsc[0].samples.end(), whole->begin() + 48048));
}

TEST_F(SoundTrack, OnlyUnmutedDialogueMusicAndEffectsTracksWithExactCuesSound) {
  const Track muted_sfx = make_track(TrackKind::Sfx, 0, true);
  const Track audio_track = make_track(TrackKind::Audio);
  const Track narration = make_track(TrackKind::Narration);
  const Track sfx = make_track(TrackKind::Sfx);
  const std::vector<Track> tracks{muted_sfx, audio_track, narration, sfx};
  // Each entry is silent for a reason of its own: a muted track, a kind of track that is not
  // mixed, a cue text that differs by case or by a trailing space, a source that is no cue, a
  // media id without a path, or a track that is not in the list. None of them is an error.
  const std::vector<Clip> silent{
      make_clip(muted_sfx.id, cs::Title{"sfx:boom"}, 0, 48),
      make_clip(audio_track.id, cs::Title{"sfx:boom"}, 0, 48),
      make_clip(narration.id, cs::Title{"sfx:boom"}, 0, 48),
      make_clip(sfx.id, cs::Title{"SFX:boom"}, 0, 48),
      make_clip(sfx.id, cs::Title{"sfx:boom "}, 0, 48),
      make_clip(sfx.id, cs::Title{"Hello"}, 0, 48),
      make_clip(sfx.id, cs::ThreeDScene{"s", "c"}, 0, 48),
      make_clip(sfx.id, cs::Media{ids::MediaId("med_unknown")}, 0, 48),
      make_clip(ids::TrackId::new_id(), cs::Title{"sfx:boom"}, 0, 48),  // no such track
  };
  EXPECT_TRUE(clips_of(tracks, silent).empty());
  // Silence is a success with no file in it, and it is settled before anything is written: not
  // even the cache folder is made.
  auto wav = render::build_sound_track(render::SoundTrackInputs{tracks, silent, paths, dir.path(), 24, 96});
  ASSERT_TRUE(wav.has_value());
  EXPECT_FALSE(wav->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "media" / "cache"));
}

TEST_F(SoundTrack, MediaSoundSkipsTheSourceInPointAndKeepsTheClipsLength) {
  const Track dialogue = make_track(TrackKind::Dialogue);
  paths["med_long"] = make_tone("media/imports/long.wav", 3.0);
  paths["med_short"] = make_tone("media/imports/short.wav", 0.5);
  auto whole = audio::decode_audio_file_mono_f32(dir.path() / "media/imports/long.wav", 48000);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();

  // An in point of 24 frames at 24 fps skips one second. The long file has two seconds left after
  // it, of which the clip's 24 frames take one; the short file lasts only half a second.
  auto out = clips_of({dialogue}, {make_clip(dialogue.id, cs::Media{ids::MediaId("med_long")}, 0, 24, 24),
                                   make_clip(dialogue.id, cs::Media{ids::MediaId("med_short")}, 30, 24, 24)});
  ASSERT_EQ(out.size(), 1u);  // the short file ends before its source-in point
  ASSERT_EQ(out[0].samples.size(), 48000u);
  // Starting at sample 48,000 shows that the skipped second is gone from the samples themselves
  // and that the clip was not merely placed later.
  EXPECT_TRUE(std::equal(out[0].samples.begin(), out[0].samples.end(), whole->begin() + 48000));
  EXPECT_EQ(out[0].role, audio::AudioRole::Dialogue);
  EXPECT_FLOAT_EQ(out[0].gain, 0.9f);
}

TEST_F(SoundTrack, MixesIntoATemporaryWavInTheCacheFolder) {
  const Track sfx = make_track(TrackKind::Sfx);
  const std::vector<Track> tracks{sfx};
  const std::vector<Clip> clips{make_clip(sfx.id, cs::Title{"sfx:whoosh"}, 0, 24)};
  auto wav = render::build_sound_track(render::SoundTrackInputs{tracks, clips, paths, dir.path(), 24, 36});
  ASSERT_TRUE(wav.has_value()) << wav.error();
  // The outer result says whether the mix could be written, the inner one whether there was any
  // sound to write, so both are checked before the path is read.
  ASSERT_TRUE(wav->has_value());
  // The path is copied out here because the reset below destroys the object that holds it.
  const std::filesystem::path path = (*wav)->path();
  const std::string rel = std::filesystem::relative(path, dir.path()).string();
  // Under a hidden temporary name that a sweep of the cache takes once its writer is gone.
  EXPECT_THAT(rel, MatchesRegex("media/cache/\\.mix_[0-9a-f]{32}\\.wav\\.tmp-[0-9]+-[0-9]+"));
  // 36 frames at 24 fps: 1.5 s of 16-bit mono.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 72000u * 2);
  // The temporary owns its file: letting go of it deletes the file, with no separate clean-up by
  // the caller.
  wav->reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the mix outlived its export";

  // A cache folder that is a file cannot take the mix: the system's own text.
  std::filesystem::remove_all(dir.path() / "media" / "cache");
  // Takes the folder's place, so it can only follow the removal above.
  ASSERT_TRUE(sys::write_file_atomic(dir.path() / "media" / "cache", "not a folder").has_value());
  auto failed = render::build_sound_track(render::SoundTrackInputs{tracks, clips, paths, dir.path(), 24, 36});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(SoundTrack, TheStreamedMixIsTheWholeMixWrittenOut) {
  // Dialogue from a file ducking a bed, and a cue, over several of the mixer's blocks.
  const Track dialogue = make_track(TrackKind::Dialogue);
  const Track music = make_track(TrackKind::Music);
  const Track sfx = make_track(TrackKind::Sfx);
  paths["med_line"] = make_tone("media/imports/line.wav", 1.5);
  const std::vector<Track> tracks{dialogue, music, sfx};
  // The line starts at frame 30 and its 1.5 seconds fill 36 frames, so the bed is heard before,
  // under and after it. The whoosh would run to frame 130 and is cut by the export's end at 120.
  const std::vector<Clip> clips{make_clip(music.id, cs::Title{"sfx:bed"}, 0, 120),
                                make_clip(dialogue.id, cs::Media{ids::MediaId("med_line")}, 30, 36),
                                make_clip(sfx.id, cs::Title{"sfx:whoosh"}, 90, 40)};
  const render::SoundTrackInputs in{tracks, clips, paths, dir.path(), 24, 120};
  auto wav = render::build_sound_track(in);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  ASSERT_TRUE(wav->has_value());
  auto mix = audio::mix_sound_track(in);
  ASSERT_TRUE(mix.has_value());
  // 120 frames at 24 fps are five seconds, or 240,000 samples.
  ASSERT_EQ(mix->size(), 240'000u);
  ASSERT_TRUE(audio::write_mono_wav_16bit(dir.path() / "whole.wav", *mix, 48000).has_value());
  auto streamed = sys::read_file((*wav)->path());
  auto whole = sys::read_file(dir.path() / "whole.wav");
  ASSERT_TRUE(streamed.has_value() && whole.has_value());
  // The files are compared byte for byte, so the header and the rounding to 16 bits have to agree
  // as well as the mix. A plain true or false keeps a failure from printing two files of nearly
  // half a megabyte.
  EXPECT_TRUE(*streamed == *whole);
}

TEST_F(SoundTrack, SoundsFarLongerThanTheExportAreCutWithoutChangingWhatIsHeard) {
  const Track music = make_track(TrackKind::Music);
  // A bed a billion frames long under a 48-frame export.
  auto out = clips_of({music}, {make_clip(music.id, cs::Title{"sfx:bed"}, 0, 1'000'000'000)}, 48);
  ASSERT_EQ(out.size(), 1u);
  // 48 frames are 96,000 samples. The other 4,800 are the length of the fade out, which is counted
  // back from the end of the samples: the extra stretch puts the whole fade after the export's
  // last sample. Without it the cut bed would fade before the export ends.
  EXPECT_EQ(out[0].samples.size(), 96000u + 4800u);
  const auto mix_len = render::sound_mix_length(48, 24);
  EXPECT_EQ(mix_len, 96000u);
  auto whole = out[0];
  // A longer stretch of the same bed stands for the uncut sound. It keeps the gain, fades and role
  // copied from out[0], so the length of the samples is the only difference between the two mixes.
  whole.samples = audio::synthesize_cinema_bed(48000, 1'000'000'000 / 24.0f, 200000);
  std::vector<audio::AudioTrackClip> cut{out[0]};
  std::vector<audio::AudioTrackClip> uncut{whole};
  EXPECT_EQ(audio::mix_audio_tracks(cut, mix_len, -8.0f), audio::mix_audio_tracks(uncut, mix_len, -8.0f));
}

// ---- The rules, without a GPU ----

TEST(DeliveryRules, ExportSpans) {
  using ov_core::model::Clip;
  // One clip of 100 frames, so an end that is not marked falls at 100. A span is written as its
  // first frame and its count, not its last frame.
  Timeline t;
  std::vector<Clip> clips(1);
  clips[0].start_frame = 0;
  clips[0].duration_frames = 100;
  struct Case {
    std::optional<int64_t> in, out;
    std::optional<delivery::Range> range;
    uint64_t max_frames;
    render::ExportSpan span;
  };
  // Marks matter only when the range asks for them; with no range they are ignored. In at 10
  // without an Out runs to the end of the cut, 90 frames. An In of -5 is moved to 0 before the
  // count is taken, so Out at 20 gives 20 frames and not 25. A limit of 4 shortens the span but
  // leaves its start at 10.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 240, {0, 100}},     // from the start, as before
      {std::nullopt, std::nullopt, std::nullopt, 48, {0, 48}},
      {10, 20, std::nullopt, 240, {0, 100}},                          // marks are not a range
      {std::nullopt, std::nullopt, delivery::Range::WholeCut, UINT64_MAX, {0, 100}},
      {10, 20, delivery::Range::InToOut, UINT64_MAX, {10, 10}},      // Out is not delivered
      {10, std::nullopt, delivery::Range::InToOut, UINT64_MAX, {10, 90}},
      {std::nullopt, 30, delivery::Range::InToOut, UINT64_MAX, {0, 30}},
      {10, 20, delivery::Range::InToOut, 4, {10, 4}},
      {-5, 20, delivery::Range::InToOut, UINT64_MAX, {0, 20}},
  };
  for (const Case& c : cases) {
    t.mark_in = c.in;
    t.mark_out = c.out;
    auto span = render::export_span(t, clips, c.range, c.max_frames);
    // The error text is read only if the check fails; reading it from a span that holds a value
    // would be undefined.
    ASSERT_TRUE(span.has_value()) << span.error();
    EXPECT_EQ(*span, c.span);
  }
}

TEST(DeliveryRules, SizesKeepTheTimelinesAspectOnEvenSides) {
  struct Case {
    uint32_t tw, th, width;
    delivery::FrameSize size;
  };
  // The height follows the width and goes to the nearest even number: 1920 * 858 / 2048 is 804.4
  // and gives 804, 1280 * 1920 / 1080 is 2275.6 and gives 2276. An odd side goes up, 1001 to 1002.
  // Width 0 means the timeline's own size, a timeline without a size counts as 16:9, and no side
  // falls below 2.
  const Case cases[] = {
      {1920, 1080, 0, {1920, 1080}},   {1920, 1080, 3840, {3840, 2160}}, {1920, 1080, 1280, {1280, 720}},
      {2048, 858, 1920, {1920, 804}},  {1080, 1920, 1280, {1280, 2276}}, {1001, 541, 0, {1002, 542}},
      {0, 0, 1280, {1280, 720}},       {1920, 1080, 1, {2, 2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(delivery::delivery_size(c.tw, c.th, c.width), c.size) << c.tw << "x" << c.th << " at " << c.width;
}

TEST(DeliveryRules, AHeightAloneKeepsTheTimelinesAspect) {
  EXPECT_EQ(delivery::delivery_size_by_height(1920, 1080, 360), (delivery::FrameSize{640, 360}));
  // 720 * 2048 / 858 is 1718.6, and the nearest even width is 1718.
  EXPECT_EQ(delivery::delivery_size_by_height(2048, 858, 720), (delivery::FrameSize{1718, 720}));
  EXPECT_EQ(delivery::delivery_size_by_height(0, 0, 720), (delivery::FrameSize{1280, 720}));
  Timeline t;
  t.width = 1920;
  t.height = 1080;
  EXPECT_EQ(render::export_size(t, 0, 360), (delivery::FrameSize{640, 360}));
  // With both sides given they are used as they stand, even where they change the picture's shape:
  // 320x240 is 4:3 on a 16:9 timeline.
  EXPECT_EQ(render::export_size(t, 320, 240), (delivery::FrameSize{320, 240}));
  EXPECT_EQ(render::export_size(t, 0, std::nullopt), (delivery::FrameSize{1920, 1080}));
}

}  // namespace
}  // namespace ov_delivery_test

// Headless renders of a timeline through the hub: the frame sheet and the export's failures
// against a real project, and whole exports on the GPU. Suites named Gpu... need a GPU (Mesa's software rasteriser here) and carry the label gpu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/grade.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/mcp/server.hpp"
#include "ov/testing/coded_frames.hpp"
#include "ov/testing/cut_records.hpp"
#include "ov/testing/picture_files.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_hub_test {
namespace {

namespace audio = ov_engine::audio;
namespace video_io = ov_engine::video_io;
namespace cs = ov_core::model::clip_source;
using ov_core::json::Value;
using ov_testing::make_clip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// ---- Against a project ----

class RenderTest : public HubTest {
 protected:
  Track add_track(TrackKind kind, int32_t order_index, bool muted = false) {
    Track t{ids::TrackId::new_id(), timeline.id, "extra", kind, order_index, muted};
    auto r = with_store([&](auto& s) { return s.insert_track(t); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return t;
  }

  Clip add_clip(const ids::TrackId& track, ClipSource source, int64_t start, int64_t duration, int64_t source_in = 0,
                std::optional<Value> grade = std::nullopt) {
    Clip c = make_clip(track, std::move(source), start, duration, source_in);
    c.grade_json = std::move(grade);
    auto r = with_store([&](auto& s) { return s.insert_clip(c); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return c;
  }

  void set_muted(const ids::TrackId& track, bool muted) {
    auto r = with_store([&](auto& s) { return s.set_track_muted(track, muted); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }

  // A solid-colour picture or video in the project, added to the bin.
  ids::MediaId colour_media(const std::string& rel, const std::string& colour, MediaKind kind, double secs = 1.0) {
    if (kind == MediaKind::Image) {
      make_media(rel, {"-f", "lavfi", "-i", fmt::format("color=c={}:size=64x36", colour), "-frames:v", "1"});
    } else {
      make_media(rel, {"-f", "lavfi", "-i", fmt::format("color=c={}:size=64x36:rate=24:duration={}", colour, secs),
                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    }
    return add_media(rel, kind);
  }

  size_t files_in_cache(const std::string& prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / "media" / "cache", ec)) {
      if (e.path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
  }

  void run_sql(const std::string& sql) {
    sys::ProcessSpec spec;
    spec.program = "sqlite3";
    spec.args = {(root / "project.db").string(), sql};
    auto r = sys::run(spec);
    ASSERT_TRUE(r && r->success()) << (r ? r->stderr_bytes : r.error());
  }

  const Track& video_track() const { return track_of_kind(TrackKind::Video); }
};

struct Px {
  int r, g, b, a;
};

Px pixel(const std::vector<uint8_t>& frame, uint32_t width, uint32_t x, uint32_t y) {
  const size_t i = (size_t{y} * width + x) * 4;
  return {frame[i], frame[i + 1], frame[i + 2], frame[i + 3]};
}

MATCHER_P3(NearRgb, r, g, b, "is within 12 of the colour") {
  return std::abs(arg.r - r) <= 12 && std::abs(arg.g - g) <= 12 && std::abs(arg.b - b) <= 12;
}

// ---- Frame sheet ----

using FrameSheet = RenderTest;

// A tile is the raw picture the cut shows at its frame: the clip of the upper unmuted video
// track, at the source frame its speed gives; titles are drawn over a picture, never instead of
// it.
TEST_F(FrameSheet, TilesShowTheCutsPictureAtEachSampledFrame) {
  const auto red = colour_media("media/imports/red.mp4", "red", MediaKind::Video, 2.0);
  const auto blue = colour_media("media/imports/blue.png", "blue", MediaKind::Image);
  const Track& titles = track_of_kind(TrackKind::Titles);
  // Frames 0 to 59; samples 4 looks at 0, 19, 39 and 59.
  add_clip(video_track().id, cs::Media{red}, 0, 30);
  add_clip(titles.id, cs::Title{"Interlude"}, 30, 10);
  add_clip(video_track().id, cs::Media{blue}, 35, 25);  // under the title from 35 to 39

  auto r = hub->render_frame_sheet_headless(std::nullopt, 4);
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string rel = (*r)["rel_path"].get<std::string>();
  EXPECT_THAT(rel, MatchesRegex("media/cache/sheet_[0-9a-f]{32}\\.png"));
  EXPECT_EQ((*r)["abs_path"], (root / rel).string());
  EXPECT_EQ((*r)["tiles"], 4);
  EXPECT_EQ((*r)["timeline_id"], timeline.id.str());
  EXPECT_EQ(r->size(), 4u);

  auto sheet = ov_engine::image::decode_file(root / rel);
  ASSERT_TRUE(sheet.has_value());
  ASSERT_EQ(sheet->width, 1280u);
  ASSERT_EQ(sheet->height, 180u);
  EXPECT_THAT(pixel(sheet->pixels, 1280, 160, 90), NearRgb(255, 0, 0));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 480, 90), NearRgb(255, 0, 0));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 800, 90), NearRgb(0, 0, 255));  // the still under the title
  EXPECT_THAT(pixel(sheet->pixels, 1280, 1120, 90), NearRgb(0, 0, 255));

  // A muted track is not in the cut, so not on its sheet either.
  set_muted(video_track().id, true);
  auto muted = hub->render_frame_sheet_headless(std::nullopt, 4);
  ASSERT_TRUE(muted.has_value()) << muted.error();
  auto blank = ov_engine::image::decode_file((*muted)["abs_path"].get<std::string>());
  ASSERT_TRUE(blank.has_value());
  for (uint32_t x : {160u, 480u, 800u, 1120u}) EXPECT_THAT(pixel(blank->pixels, 1280, x, 90), NearRgb(18, 18, 18)) << x;
}

// The sheet samples a retimed clip where the cut does: a 2.0x clip's tile at its last frame
// shows the source frame twice as far in, a hold's its one frame.
TEST_F(FrameSheet, RetimedClipsAreSampledByTheirSpeed) {
  // One second of red, then one of blue, then one of green.
  make_media("media/imports/rgb.mp4",
             {"-f", "lavfi", "-i", "color=c=red:size=64x36:rate=24:duration=1", "-f", "lavfi", "-i",
              "color=c=blue:size=64x36:rate=24:duration=1", "-f", "lavfi", "-i",
              "color=c=lime:size=64x36:rate=24:duration=1", "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1[v]",
              "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const auto rgb = add_media("media/imports/rgb.mp4", MediaKind::Video);
  Clip fast = make_clip(video_track().id, cs::Media{rgb}, 0, 30, 0);
  fast.speed = 2.0;  // frame 29 shows source frame 58: green
  Clip hold = make_clip(video_track().id, cs::Media{rgb}, 30, 30, 6);
  hold.speed = 0.0;  // source frame 6 throughout: red
  for (const Clip& c : {fast, hold}) ASSERT_TRUE(with_store([&](auto& s) { return s.insert_clip(c); }).has_value());

  // Samples 3 over frames 0 to 59: 0, 29 and 59.
  auto r = hub->render_frame_sheet_headless(std::nullopt, 3);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto sheet = ov_engine::image::decode_file((*r)["abs_path"].get<std::string>());
  ASSERT_TRUE(sheet.has_value());
  EXPECT_THAT(pixel(sheet->pixels, 1280, 160, 90), NearRgb(255, 0, 0));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 480, 90), NearRgb(0, 255, 0));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 800, 90), NearRgb(255, 0, 0));
}

TEST_F(FrameSheet, SampledTimesComeFromTheTimelinesTrueRate) {
  // One second of red, then one of blue.
  make_media("media/imports/rb.mp4", {"-f", "lavfi", "-i", "color=c=red:size=64x36:rate=24:duration=1", "-f",
                                      "lavfi", "-i", "color=c=blue:size=64x36:rate=24:duration=1",
                                      "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const auto rb = add_media("media/imports/rb.mp4", MediaKind::Video);
  struct Case {
    uint32_t num, den;
    int64_t at_one_and_a_half;
  };
  const Case cases[] = {{24, 1, 36}, {25, 1, 38}, {30000, 1001, 45}, {24000, 1001, 36}};
  for (const Case& c : cases) {
    const std::string name = fmt::format("{}/{}", c.num, c.den);
    Timeline tl{ids::TimelineId::new_id(), name, c.num, c.den, 64, 36, now_utc()};
    ASSERT_TRUE(with_store([&](auto& s) { return s.insert_timeline(tl); }).has_value());
    Track video{ids::TrackId::new_id(), tl.id, "V", TrackKind::Video, 0, false};
    ASSERT_TRUE(with_store([&](auto& s) { return s.insert_track(video); }).has_value());
    // Two samples: frame 0 (red) and the last frame, about 1.5 s in (blue).
    Clip clip = make_clip(video.id, cs::Media{rb}, 0, c.at_one_and_a_half + 1);
    ASSERT_TRUE(with_store([&](auto& s) { return s.insert_clip(clip); }).has_value());

    auto r = hub->render_frame_sheet_headless(tl.id.str(), 2);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto sheet = ov_engine::image::decode_file((*r)["abs_path"].get<std::string>());
    ASSERT_TRUE(sheet.has_value());
    EXPECT_THAT(pixel(sheet->pixels, 1280, 160, 90), NearRgb(255, 0, 0)) << name;
    EXPECT_THAT(pixel(sheet->pixels, 1280, 480, 90), NearRgb(0, 0, 255)) << name;
  }
}

TEST_F(FrameSheet, SoundClipsDoNotHideThePicture) {
  const auto red = colour_media("media/imports/red.mp4", "red", MediaKind::Video, 2.0);
  make_media("media/imports/line.wav", {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=2"});
  const auto line = add_media("media/imports/line.wav", MediaKind::Audio);
  const Track second_video = add_track(TrackKind::Video, 5);
  // Earlier in clip order than the picture: a dialogue line, and the same sound file on a
  // video track.
  add_clip(track_of_kind(TrackKind::Dialogue).id, cs::Media{line}, 0, 48);
  add_clip(second_video.id, cs::Media{line}, 1, 47);
  add_clip(video_track().id, cs::Media{red}, 2, 46);

  auto r = hub->render_frame_sheet_headless(std::nullopt, 2);  // frames 0 and 47
  ASSERT_TRUE(r.has_value()) << r.error();
  auto sheet = ov_engine::image::decode_file((*r)["abs_path"].get<std::string>());
  ASSERT_TRUE(sheet.has_value());
  EXPECT_THAT(pixel(sheet->pixels, 1280, 160, 90), NearRgb(18, 18, 18));  // only sound at frame 0
  EXPECT_THAT(pixel(sheet->pixels, 1280, 480, 90), NearRgb(255, 0, 0));
}

TEST_F(FrameSheet, BlankAndFailedTilesAndTheTileCount) {
  const auto gone = add_media("media/imports/gone.mp4", MediaKind::Video);  // no file
  add_clip(video_track().id, cs::Media{gone}, 0, 10);
  add_clip(video_track().id, cs::Media{ids::MediaId("med_not_in_bin")}, 10, 10);
  add_clip(video_track().id, cs::ThreeDScene{"scene", "cam"}, 20, 10);

  auto r = hub->render_frame_sheet_headless(timeline.id.str(), 100);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["tiles"], 16);
  auto sheet = ov_engine::image::decode_file((*r)["abs_path"].get<std::string>());
  ASSERT_TRUE(sheet.has_value());
  ASSERT_EQ(sheet->width, 1280u);
  ASSERT_EQ(sheet->height, 720u);
  // Frames 0, 1, ... 29 in 16 steps: tiles 0-5 decode nothing, 6-10 are not in the bin, 11-15 are 3D.
  EXPECT_THAT(pixel(sheet->pixels, 1280, 10, 10), NearRgb(24, 24, 24));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 320 * 2 + 10, 180 + 10), NearRgb(18, 18, 18));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 320 * 3 + 10, 540 + 10), NearRgb(18, 18, 18));

  for (uint64_t samples : {0u, 1u}) {
    auto one = hub->render_frame_sheet_headless(std::nullopt, samples);
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ((*one)["tiles"], 1);
    auto size = ov_engine::image::read_dimensions((*one)["abs_path"].get<std::string>());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, (ov_engine::image::Size{1280, 180}));  // four columns, whatever the count
  }
}

TEST_F(FrameSheet, MediaPathsThatLeaveTheProjectAreNotRead) {
  const auto outside = add_media("../outside.png", MediaKind::Image);
  make_media("../outside.png", {"-f", "lavfi", "-i", "color=c=white:size=64x36", "-frames:v", "1"});
  add_clip(video_track().id, cs::Media{outside}, 0, 10);
  auto r = hub->render_frame_sheet_headless(std::nullopt, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto sheet = ov_engine::image::decode_file((*r)["abs_path"].get<std::string>());
  ASSERT_TRUE(sheet.has_value());
  EXPECT_THAT(pixel(sheet->pixels, 1280, 160, 90), NearRgb(24, 24, 24));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 480, 90), NearRgb(13, 13, 13));  // an empty cell
}

// ---- Failures of both renders ----

using RenderFailures = RenderTest;

TEST_F(RenderFailures, TimelinesThatDoNotExist) {
  auto sheet = hub->render_frame_sheet_headless(std::string("tl_nope"), 4);
  ASSERT_FALSE(sheet.has_value());
  EXPECT_EQ(sheet.error(), "Timeline tl_nope not found");
  auto cut = hub->export_cut_headless(std::string("tl_nope"), 10, 64, 36);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "Timeline tl_nope not found");
  // Ids are matched exactly.
  auto upper = hub->render_frame_sheet_headless(" " + timeline.id.str(), 4);
  ASSERT_FALSE(upper.has_value());

  run_sql("DELETE FROM clips; DELETE FROM tracks; DELETE FROM markers; DELETE FROM timelines;");
  EXPECT_EQ(hub->render_frame_sheet_headless(std::nullopt, 4).error(), "Project has no timelines");
  EXPECT_EQ(hub->export_cut_headless(std::nullopt, 10, 64, 36).error(), "Project has no timelines");
}

TEST_F(RenderFailures, StoreAndWriteErrorsAreTheirDisplayTexts) {
  // The sheet cannot be written where the cache folder is a file.
  std::filesystem::remove_all(root / "media" / "cache");
  ASSERT_TRUE(sys::write_file_atomic(root / "media" / "cache", "x").has_value());
  auto sheet = hub->render_frame_sheet_headless(std::nullopt, 2);
  ASSERT_FALSE(sheet.has_value());
  EXPECT_THAT(sheet.error(), StartsWith("IO error: "));

  run_sql("DROP TABLE media_items;");
  auto read = hub->render_frame_sheet_headless(std::nullopt, 2);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error(), StartsWith("SQLite error: "));
  EXPECT_THAT(read.error(), HasSubstr("media_items"));
  EXPECT_EQ(hub->export_cut_headless(std::nullopt, 10, 64, 36).error(), read.error());
}

TEST_F(RenderFailures, SizesTheGpuOrMemoryCannotTakeAreRefusedBeforeAnyWork) {
  for (auto [w, h] : {std::pair{0u, 36u}, std::pair{64u, 0u}, std::pair{8193u, 36u}, std::pair{64u, 9000u}}) {
    auto r = hub->export_cut_headless(std::nullopt, 10, w, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("Export size {}x{} is out of range: width and height must be between 1 and 8192",
                                     w, h));
  }
  // Frames are not held, whatever the length, nor is the streamed mix; only a sound track too
  // long for its WAV file is refused.
  add_clip(video_track().id, cs::Title{"long"}, 0, 10'000'000);
  add_clip(add_track(TrackKind::Music, 10).id, cs::Title{"sfx:bed"}, 0, 10'000'000);
  auto big = hub->export_cut_headless(std::nullopt, 10'000'000, 1920, 1080);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(),
            "Export too long: the sound track of 10000000 frames is longer than a WAV file holds; lower max_frames");
  EXPECT_EQ(files_in_cache(""), 0u);
}

// Points the GPU layer at a library that does not exist, for the life of the object.
class WithoutWebGpu {
 public:
  WithoutWebGpu() {
    if (const char* old = std::getenv("OV_WEBGPU_LIB")) saved_ = old;
    ::setenv("OV_WEBGPU_LIB", "/nonexistent/libwebgpu_wrapper.so", 1);
  }
  ~WithoutWebGpu() {
    if (saved_) ::setenv("OV_WEBGPU_LIB", saved_->c_str(), 1);
    else ::unsetenv("OV_WEBGPU_LIB");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(RenderFailures, WithoutAGpuTheExportReportsThePictureEnginesError) {
  WithoutWebGpu no_gpu;
  auto r = hub->export_cut_headless(std::nullopt, 4, 64, 36);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GPU initialization error: No compatible GPU adapter found");
  EXPECT_EQ(files_in_cache(""), 0u);
  // The sheet needs no GPU.
  EXPECT_TRUE(hub->render_frame_sheet_headless(std::nullopt, 1).has_value());
}

// ---- Whole exports on the GPU ----

class GpuCutExport : public RenderTest {
 protected:
  // The exported frames, decoded back at the export's size and rate.
  std::vector<video_io::Rgba8Frame> frames_of(const Value& result) {
    auto frames = video_io::decode_video_frames_fit_rgba8(
        result["abs_path"].get<std::string>(), result["width"].get<uint32_t>(), result["height"].get<uint32_t>(),
        result["fps"].get<uint32_t>(), 10000);
    EXPECT_TRUE(frames.has_value());
    return frames ? *frames : std::vector<video_io::Rgba8Frame>{};
  }

  video_io::MediaProbe probe(const Value& result) {
    auto p = video_io::probe_media(result["abs_path"].get<std::string>());
    EXPECT_TRUE(p.has_value());
    return p ? *p : video_io::MediaProbe{};
  }
};

// How many pixels of the frame are light grey to white (title text over a dark or saturated picture).
size_t light_pixels(const video_io::Rgba8Frame& f) {
  size_t n = 0;
  for (size_t i = 0; i < f.size(); i += 4) {
    if (f[i] > 150 && f[i + 1] > 150 && f[i + 2] > 150) ++n;
  }
  return n;
}

TEST_F(GpuCutExport, AnEmptyTimelineIsDarkAndSilent) {
  auto r = hub->export_cut_headless(std::nullopt, 5, 64, 36);
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string rel = (*r)["rel_path"].get<std::string>();
  EXPECT_THAT(rel, MatchesRegex("media/cache/cut_[0-9a-f]{32}\\.mp4"));
  EXPECT_EQ(ov_core::json::print(*r),
            fmt::format(R"({{"abs_path":{},"first_frame":0,"fps":24,"fps_den":1,"fps_num":24,"frames_exported":5,)"
                        R"("height":36,"loudness":null,"preset":"H.264 MP4","rel_path":"{}",)"
                        R"("timeline_id":"{}","width":64}})",
                        ov_core::json::print(Value((root / rel).string())), rel, timeline.id.str()));
  const auto p = probe(*r);
  EXPECT_EQ(p.width, 64u);
  EXPECT_EQ(p.height, 36u);
  EXPECT_FALSE(p.has_audio);
  const auto frames = frames_of(*r);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_THAT(pixel(frames[2], 64, 32, 18), NearRgb(8, 8, 10));
  EXPECT_EQ(files_in_cache("mix_"), 0u);
  EXPECT_EQ(files_in_cache("cut_"), 1u);
}

TEST_F(GpuCutExport, VideoStillsTitlesAndTheMixedSoundTrack) {
  const auto red = colour_media("media/imports/red.mp4", "red", MediaKind::Video);
  const auto blue = colour_media("media/imports/blue.png", "blue", MediaKind::Image);
  const Track sfx = add_track(TrackKind::Sfx, 10);
  add_clip(video_track().id, cs::Media{red}, 0, 12);
  add_clip(video_track().id, cs::Media{blue}, 12, 12);
  add_clip(track_of_kind(TrackKind::Titles).id, cs::Title{"NIGHT"}, 0, 21);
  add_clip(track_of_kind(TrackKind::Titles).id, cs::Title{"sfx:boom"}, 0, 21);  // a cue, never drawn
  add_clip(sfx.id, cs::Title{"sfx:boom"}, 0, 24);

  auto r = hub->export_cut_headless(std::nullopt, 240, 320, 180);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["frames_exported"], 24);
  const auto p = probe(*r);
  EXPECT_EQ(p.width, 320u);
  EXPECT_EQ(p.height, 180u);
  EXPECT_TRUE(p.has_audio);
  EXPECT_EQ(files_in_cache("mix_"), 0u);  // the temporary mix is gone

  const auto frames = frames_of(*r);
  ASSERT_EQ(frames.size(), 24u);
  EXPECT_THAT(pixel(frames[3], 320, 10, 10), NearRgb(255, 0, 0));
  EXPECT_THAT(pixel(frames[15], 320, 160, 20), NearRgb(0, 0, 255));
  // The title fades in from nothing at frame 0 to full at frame 10 and out to nothing at frame 20.
  EXPECT_EQ(light_pixels(frames[0]), 0u);
  EXPECT_GT(light_pixels(frames[10]), 20u);
  EXPECT_EQ(light_pixels(frames[20]), 0u);
  EXPECT_EQ(light_pixels(frames[22]), 0u);

  // A second export of the same timeline is a file of its own.
  auto again = hub->export_cut_headless(std::nullopt, 6, 64, 36);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE((*again)["rel_path"], (*r)["rel_path"]);
  EXPECT_EQ((*again)["frames_exported"], 6);
  EXPECT_EQ(files_in_cache("cut_"), 2u);
}

TEST_F(GpuCutExport, TrackOrderMutingSourceInAndThe3dRail) {
  const auto red = colour_media("media/imports/red.png", "red", MediaKind::Image);
  const auto green = colour_media("media/imports/green.png", "lime", MediaKind::Image);
  // Half a second of yellow, then half a second of blue.
  make_media("media/imports/two.mp4", {"-f", "lavfi", "-i", "color=c=yellow:size=64x36:rate=24:duration=0.5", "-f",
                                       "lavfi", "-i", "color=c=blue:size=64x36:rate=24:duration=0.5",
                                       "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const auto two = add_media("media/imports/two.mp4", MediaKind::Video);

  const Track first = add_track(TrackKind::Video, -10);
  const Track second = add_track(TrackKind::Video, -5);
  add_clip(first.id, cs::Media{red}, 0, 4);
  add_clip(second.id, cs::Media{green}, 0, 4);
  add_clip(video_track().id, cs::Media{two}, 4, 4, 12);  // source frame 12 is blue
  add_clip(track_of_kind(TrackKind::ThreeD).id, cs::ThreeDScene{"Night Drive", "cinema"}, 0, 12);
  const Track muted_rail = add_track(TrackKind::ThreeD, -20, true);
  add_clip(muted_rail.id, cs::ThreeDScene{"Night Drive", "cinema"}, 12, 4);

  auto r = hub->export_cut_headless(std::nullopt, 240, 64, 36);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto frames = frames_of(*r);
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_THAT(pixel(frames[1], 64, 32, 18), NearRgb(255, 0, 0));   // order_index -10 wins
  EXPECT_THAT(pixel(frames[5], 64, 32, 18), NearRgb(0, 0, 255));   // source_in 12
  // Frames 8 to 11: only the 3D rail, a rendered picture rather than a flat frame.
  int furthest = 0;
  for (uint32_t x = 0; x < 64; ++x) {
    for (uint32_t y = 0; y < 36; ++y) {
      const Px p = pixel(frames[9], 64, x, y);
      furthest = std::max(furthest, std::abs(p.r - 8) + std::abs(p.g - 8) + std::abs(p.b - 10));
    }
  }
  EXPECT_GT(furthest, 30);
  EXPECT_THAT(pixel(frames[13], 64, 32, 18), NearRgb(8, 8, 10));   // a muted rail shows nothing

  set_muted(first.id, true);
  auto muted = hub->export_cut_headless(std::nullopt, 2, 64, 36);
  ASSERT_TRUE(muted.has_value()) << muted.error();
  frames = frames_of(*muted);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_THAT(pixel(frames[1], 64, 32, 18), NearRgb(0, 255, 0));
}

TEST_F(GpuCutExport, GradesPlugInsAndTheFrameRate) {
  const auto grey = colour_media("media/imports/grey.png", "gray", MediaKind::Image);
  Value brighter = ov_engine::GradeParams{1.0f}.serialize();
  add_clip(video_track().id, cs::Media{grey}, 0, 4);
  add_clip(video_track().id, cs::Media{grey}, 4, 4, 0, brighter);
  add_clip(video_track().id, cs::Media{grey}, 8, 4, 0, Value("exposure 1"));  // not a grade: neutral
  add_clip(track_of_kind(TrackKind::Plugins).id, cs::Title{"plugin:official.retro_video"}, 12, 4);
  add_clip(track_of_kind(TrackKind::Plugins).id, cs::Title{"plugin:official.nothing"}, 8, 4);
  add_clip(video_track().id, cs::Media{grey}, 12, 4);

  // A timeline of 25 frames a second.
  Timeline pal{ids::TimelineId::new_id(), "PAL", 25, 1, 64, 36, now_utc()};
  ASSERT_TRUE(with_store([&](auto& s) { return s.insert_timeline(pal); }).has_value());

  auto r = hub->export_cut_headless(timeline.id.str(), 240, 64, 36);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto frames = frames_of(*r);
  ASSERT_EQ(frames.size(), 16u);
  const Px neutral = pixel(frames[1], 64, 32, 18);
  EXPECT_GT(pixel(frames[5], 64, 32, 18).r, neutral.r + 30);
  EXPECT_THAT(pixel(frames[9], 64, 32, 18), NearRgb(neutral.r, neutral.g, neutral.b));
  // The plug-in clip changes the picture and draws no text.
  int difference = 0;
  for (size_t i = 0; i < frames[13].size(); i += 4) difference += std::abs(frames[13][i] - frames[1][i]);
  EXPECT_GT(difference / (64 * 36), 3);

  auto pal_cut = hub->export_cut_headless(pal.id.str(), 3, 64, 36);
  ASSERT_TRUE(pal_cut.has_value()) << pal_cut.error();
  EXPECT_EQ((*pal_cut)["fps"], 25);
  EXPECT_EQ((*pal_cut)["frames_exported"], 3);
  EXPECT_EQ((*pal_cut)["timeline_id"], pal.id.str());
  EXPECT_DOUBLE_EQ(probe(*pal_cut).rate->fps(), 25.0);

  // NTSC rates are encoded as they are, not as thousands of frames a second.
  for (auto [num, den, whole] : {std::tuple{30000u, 1001u, 30}, std::tuple{24000u, 1001u, 24}}) {
    Timeline ntsc{ids::TimelineId::new_id(), "NTSC", num, den, 64, 36, now_utc()};
    ASSERT_TRUE(with_store([&](auto& s) { return s.insert_timeline(ntsc); }).has_value());
    auto cut = hub->export_cut_headless(ntsc.id.str(), 3, 64, 36);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ((*cut)["fps"], whole);
    EXPECT_EQ((*cut)["fps_num"], num);
    EXPECT_EQ((*cut)["fps_den"], den);
    EXPECT_NEAR(probe(*cut).rate->fps(), static_cast<double>(num) / den, 1e-9);
  }
}

// A cut of short shots, each from its own file (one file twice), one partly hidden by a higher
// track, two apart by a gap. Each shot's decoder is started while an earlier shot is composed,
// at most two shots ahead, and every frame is the right frame of the right file.
TEST_F(GpuCutExport, EachShotsDecoderStartsWhileTheShotBeforeIsComposed) {
  struct Start {
    std::string file;
    uint64_t composed;
  };
  std::vector<Start> starts;
  ov_mcp::hub::HubOptions options{&keys};
  options.on_export_decoder_start = [&](const std::filesystem::path& file, uint64_t composed) {
    starts.push_back({file.filename().string(), composed});
  };
  reopen_with(std::move(options));

  // File i is red 20 + 40 i; its frame n is green 10 + 30 n. Two seconds each, longer than a
  // shot, so a decoder is still running when its shot ends.
  std::vector<ids::MediaId> files;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = fmt::format("media/imports/shot{}.mp4", i);
    make_media(rel, {"-f", "lavfi", "-i",
                     fmt::format("color=c=black:size=64x36:rate=24:duration=2,format=gbrp,geq=r={}:g='10+30*N':b=128",
                                 20 + 40 * i),
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    files.push_back(add_media(rel, MediaKind::Video));
  }
  const Track above = add_track(TrackKind::Video, -10);
  const auto& below = video_track();
  add_clip(below.id, cs::Media{files[0]}, 0, 4);
  add_clip(below.id, cs::Media{files[1]}, 4, 4, 3);
  add_clip(below.id, cs::Media{files[2]}, 8, 6);
  add_clip(above.id, cs::Media{files[3]}, 8, 2);  // hides the first two frames of file 2's shot
  add_clip(below.id, cs::Media{files[4]}, 16, 4, 1);
  add_clip(below.id, cs::Media{files[1]}, 20, 4);
  add_clip(below.id, cs::Media{files[5]}, 24, 4);

  auto r = hub->export_cut_headless(std::nullopt, 240, 64, 36);
  ASSERT_TRUE(r.has_value()) << r.error();

  // The shots: their files and first frames.
  const std::vector<std::pair<int, int64_t>> shots{{0, 0}, {1, 4}, {3, 8}, {2, 10}, {4, 16}, {1, 20}, {5, 24}};
  ASSERT_EQ(starts.size(), shots.size()) << "one decoder a shot";
  for (size_t i = 0; i < shots.size(); ++i) {
    SCOPED_TRACE(fmt::format("shot {}", i));
    EXPECT_EQ(starts[i].file, fmt::format("shot{}.mp4", shots[i].first));
    // Started before the shot before it ended (the first at once), and no sooner than two
    // shots before.
    if (i == 0) {
      EXPECT_EQ(starts[i].composed, 0u);
    } else {
      EXPECT_LT(starts[i].composed, static_cast<uint64_t>(shots[i].second));
    }
    EXPECT_GE(starts[i].composed, static_cast<uint64_t>(shots[i < 2 ? 0 : i - 2].second));
  }

  // Each frame: {file, its frame}, or no picture at all in the gap.
  const std::vector<std::pair<int, int>> expected{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {1, 4}, {1, 5},
                                                  {1, 6}, {3, 0}, {3, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5},
                                                  {-1, 0}, {-1, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {1, 0},
                                                  {1, 1}, {1, 2}, {1, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3}};
  const auto frames = frames_of(*r);
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(fmt::format("frame {}", f));
    const auto [file, n] = expected[f];
    if (file < 0) {
      EXPECT_THAT(pixel(frames[f], 64, 32, 18), NearRgb(8, 8, 10));
    } else {
      EXPECT_THAT(pixel(frames[f], 64, 32, 18), NearRgb(20 + 40 * file, 10 + 30 * n, 128));
    }
  }
}

// ---- Footage sound, through an agent's tools ----

// 1 ms clicks (a cycle of a square wave) at the given seconds, in `seconds` of silence.
std::vector<float> clicks(double seconds, const std::vector<double>& at) {
  std::vector<float> s(static_cast<size_t>(seconds * 48000), 0.0f);
  for (double t : at) {
    const auto first = static_cast<size_t>(t * 48000);
    for (size_t j = 0; j < 48 && first + j < s.size(); ++j) s[first + j] = j < 24 ? 0.9f : -0.9f;
  }
  return s;
}

// Where a sound's clicks are: the loudest sample of each stretch louder than 0.3, stretches
// 0.1 s apart at least.
std::vector<uint64_t> click_samples(std::span<const float> s) {
  std::vector<uint64_t> found;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) < 0.3f) continue;
    size_t loudest = i;
    const size_t end = std::min(s.size(), i + 4800);
    for (size_t j = i; j < end; ++j) {
      if (std::abs(s[j]) > std::abs(s[loudest])) loudest = j;
    }
    found.push_back(loudest);
    i = end;
  }
  return found;
}

class GpuFootageSound : public GpuCutExport {
 protected:
  Value call(std::string_view tool, Value arguments) {
    Value params = {{"name", std::string(tool)}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "agent-f", 1, "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    Value result = r.result.value_or(Value());
    const std::string text = result["content"][0]["text"].get<std::string>();
    EXPECT_FALSE(result.contains("isError")) << text;
    auto value = ov_core::json::parse_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Value();
  }
  Value command(Value payload) { return call("execute_command", {{"payload", std::move(payload)}}); }

  // An 8 s camera file in the bin: its picture, and a click every half second from 0.25 s on.
  ids::MediaId camera_file() {
    std::vector<double> at;
    for (int k = 0; k < 16; ++k) at.push_back(0.25 + 0.5 * k);
    const auto sound = root / "media/imports/cam_sound.wav";
    EXPECT_TRUE(audio::write_mono_wav_16bit(sound, clicks(8.0, at), 48000).has_value());
    make_media("media/imports/cam.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=8", "-i",
                                         sound.string(), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                         "yuv420p", "-c:a", "aac", "-b:a", "192k", "-shortest"});
    return add_media("media/imports/cam.mp4", MediaKind::Video);
  }
};

TEST_F(GpuFootageSound, FootageOnTheVideoTrackIsHeardInTheExportAtItsPlaceUntilItsTrackIsMuted) {
  const auto cam = camera_file();
  // As an agent places a camera file: on the Video track, at frame 12 from its frame 24 (1 s),
  // for 2 s. Its clicks at 1.25 .. 2.75 s are heard at 0.75 .. 2.25 s of the cut.
  command({{"command", "add_clip"},
           {"track_id", video_track().id.str()},
           {"name", "camera"},
           {"source", {{"source_kind", "media"}, {"media_id", cam.str()}}},
           {"start_frame", 12},
           {"duration_frames", 48},
           {"source_in_frame", 24},
           {"speed", 1.0}});
  const Value cut = call("export_cut", {{"max_frames", 84}, {"width", 64}, {"height", 36}});
  ASSERT_TRUE(probe(cut).has_audio) << "the cut of footage alone has its sound";
  auto sound = audio::decode_audio_file_mono_f32(cut["abs_path"].get<std::string>(), 48000);
  ASSERT_TRUE(sound.has_value()) << sound.error().text();
  const auto found = click_samples(*sound);
  const std::vector<uint64_t> expected{36000, 60000, 84000, 108000};
  ASSERT_EQ(found.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    // Within 1 ms of its place: the loudest sample of a click is in its first half.
    EXPECT_NEAR(static_cast<double>(found[k]), static_cast<double>(expected[k]) + 12, 48.0) << "click " << k;
  }

  // Muted, the footage's track is silent: the cut has no sound at all.
  command({{"command", "set_track_muted"}, {"track_id", video_track().id.str()}, {"muted", true}});
  const Value muted = call("export_cut", {{"max_frames", 84}, {"width", 64}, {"height", 36}});
  EXPECT_FALSE(probe(muted).has_audio);
}

// ---- A cut an agent makes: speed, holds, titles on a second video track ----

class GpuAgentCut : public GpuCutExport {
 protected:
  static constexpr uint32_t kWidth = 320;
  static constexpr uint32_t kHeight = 180;

  Value tool(std::string_view name, Value arguments) {
    Value params = {{"name", std::string(name)}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "agent-cut", 1, "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    Value result = r.result.value_or(Value());
    const std::string text = result["content"][0]["text"].get<std::string>();
    EXPECT_FALSE(result.contains("isError")) << text;
    auto value = ov_core::json::parse_value(text);
    return value ? *value : Value();
  }
  // An agent's command; its result's data.
  Value command(Value payload) { return tool("execute_command", {{"payload", std::move(payload)}})["data"]; }

  // A video of coded frames (file `file`, frames 0 to frames - 1), in the bin.
  std::string coded_media(int file, int frames) {
    const std::string rel = fmt::format("media/imports/coded{}.mp4", file);
    make_media(rel, ov_testing::coded_clip_args(file, frames, kWidth, kHeight));
    return add_media(rel, MediaKind::Video).str();
  }
  std::string place(const Track& track, const std::string& media, int64_t start, int64_t duration,
                    int64_t source_in) {
    return command({{"command", "add_clip"},
                    {"track_id", track.id.str()},
                    {"name", fmt::format("shot at {}", start)},
                    {"source", {{"source_kind", "media"}, {"media_id", media}}},
                    {"start_frame", start},
                    {"duration_frames", duration},
                    {"source_in_frame", source_in},
                    {"speed", 1.0}})["id"]
        .get<std::string>();
  }
  // The export of the whole cut at the coded size, its frames read back.
  std::vector<std::optional<ov_testing::FrameCode>> exported_codes() {
    const Value result = tool("export_cut", {{"width", kWidth}, {"height", kHeight}});
    std::vector<std::optional<ov_testing::FrameCode>> codes;
    for (const auto& frame : frames_of(result)) codes.push_back(ov_testing::read_code(frame, kWidth, kHeight));
    return codes;
  }
};

// A cut of plain, 2.0x, 0.5x and held shots, made as an agent makes it, exported and read back
// frame by frame: every frame is the one the rule gives (source in-point + floor(frames since
// the clip's start x speed); a hold's in-point throughout), and nothing else of the files.
TEST_F(GpuAgentCut, EveryFrameOfRetimedAndHeldShotsIsTheRulesFrame) {
  const std::string one = coded_media(1, 120);
  const std::string two = coded_media(2, 120);
  const Track& v = video_track();
  place(v, one, 0, 12, 5);                                 // 5 .. 16
  const std::string fast = place(v, two, 12, 20, 8);       // 2.0x: 8, 10 .. 46
  const std::string slow = place(v, one, 32, 20, 30);      // 0.5x: 30, 30, 31 .. 39
  const std::string held = place(v, two, 52, 40, 0);       // 0 .. 39, held at 60 for 10 frames
  command({{"command", "set_clip_speed"}, {"clip_id", fast}, {"speed", 2.0}});
  command({{"command", "set_clip_speed"}, {"clip_id", slow}, {"speed", 0.5}});
  command({{"command", "freeze_frame"}, {"clip_id", held}, {"at_frame", 60}, {"hold_frames", 10}});

  std::vector<ov_testing::FrameCode> want;
  for (int f = 0; f < 12; ++f) want.push_back({1, 5 + f});
  for (int f = 0; f < 20; ++f) want.push_back({2, 8 + 2 * f});
  for (int f = 0; f < 20; ++f) want.push_back({1, 30 + f / 2});
  for (int f = 52; f < 92; ++f) want.push_back({2, f >= 60 && f < 70 ? 8 : f - 52});

  const auto codes = exported_codes();
  ASSERT_EQ(codes.size(), want.size());
  int wrong = 0;
  for (size_t f = 0; f < codes.size(); ++f) {
    if (codes[f] == want[f]) continue;
    ++wrong;
    ADD_FAILURE() << "frame " << f << ": want file " << want[f].file << " frame " << want[f].frame << ", got "
                  << (codes[f] ? fmt::format("file {} frame {}", codes[f]->file, codes[f]->frame) : "no code");
    if (wrong > 8) break;
  }
}

// A title on a second video track, above the Video track, shows over the shot below it (not
// black with the text); a shot on that upper track still covers the one below.
TEST_F(GpuAgentCut, ATitleOnASecondVideoTrackIsDrawnOverTheShotBelow) {
  const std::string one = coded_media(1, 48);
  const std::string two = coded_media(2, 48);
  const Value added = command({{"command", "add_track"},
                               {"timeline_id", timeline.id.str()},
                               {"name", "V2"},
                               {"kind", "video"},
                               {"order_index", 1}});
  const Track upper{ids::TrackId(added["id"].get<std::string>()), timeline.id, "V2", TrackKind::Video, 1, false};
  place(video_track(), one, 0, 48, 0);
  command({{"command", "add_clip"},
           {"track_id", upper.id.str()},
           {"name", "title"},
           {"source", {{"source_kind", "title"}, {"text", "NIGHT DRIVE"}}},
           {"start_frame", 0},
           {"duration_frames", 24},
           {"source_in_frame", 0},
           {"speed", 1.0}});
  place(upper, two, 30, 10, 0);

  const Value result = tool("export_cut", {{"width", kWidth}, {"height", kHeight}});
  const auto frames = frames_of(result);
  ASSERT_EQ(frames.size(), 48u);
  // Under the title: the shot, frame for frame, with the title's text over its lower part.
  for (int f : {2, 12, 20}) {
    SCOPED_TRACE(fmt::format("frame {}", f));
    EXPECT_EQ(ov_testing::read_code(frames[f], kWidth, kHeight), (ov_testing::FrameCode{1, f}));
  }
  EXPECT_GT(light_pixels(frames[12]), 20u);
  EXPECT_THAT(pixel(frames[12], kWidth, 10, 100), NearRgb(128, 128, 128));  // the shot's grey, not black
  EXPECT_EQ(ov_testing::read_code(frames[32], kWidth, kHeight), (ov_testing::FrameCode{2, 2}));
}

// ---- The tools ----

class RenderTools : public RenderTest {
 protected:
  Value call(std::string_view tool, Value arguments) {
    Value params = {{"name", std::string(tool)}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "agent-r", 1, "tools/call", std::move(params));
    EXPECT_FALSE(r.error.has_value());
    return r.result.value_or(Value());
  }
  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }
};

TEST_F(RenderTools, FrameSheetAnswersItsResultAsPrettyJson) {
  auto result = call("render_frame_sheet", Value::object());
  EXPECT_FALSE(result.contains("isError"));
  auto value = ov_core::json::parse_value(text_of(result));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["tiles"], 8);  // the default sample count
  EXPECT_EQ(text_of(result), ov_core::json::print(*value, true));

  result = call("render_frame_sheet", {{"samples", 3}, {"timeline_id", timeline.id.str()}});
  EXPECT_EQ((*ov_core::json::parse_value(text_of(result)))["tiles"], 3);
}

TEST_F(RenderTools, AFrameSheetOverAPictureTooLargeToDecodeShowsItsFailedTiles) {
  // An agent imports a picture of about 50 KB that declares 20000 x 20000 pixels, puts it on
  // the cut and asks for a sheet: the picture is refused from its header (decoding it would
  // take 1.6 GB), so its tiles are the failed decode's grey.
  ov_testing::TempDir outside;
  ov_testing::write_black_png(outside / "huge.png", 20000, 20000);
  auto imported = call("execute_command", {{"payload",
                                            {{"command", "import_media"},
                                             {"source_path", (outside / "huge.png").string()},
                                             {"kind", "image"},
                                             {"batch_label", nullptr}}}});
  ASSERT_FALSE(imported.contains("isError")) << text_of(imported);
  const std::string media_id = (*ov_core::json::parse_value(text_of(imported)))["data"]["id"].get<std::string>();
  auto placed = call("execute_command",
                     {{"payload",
                       {{"command", "add_clip"},
                        {"track_id", video_track().id.str()},
                        {"name", "huge"},
                        {"source", {{"source_kind", "media"}, {"media_id", media_id}}},
                        {"start_frame", 0},
                        {"duration_frames", 48},
                        {"source_in_frame", 0},
                        {"speed", 1.0}}}});
  ASSERT_FALSE(placed.contains("isError")) << text_of(placed);

  auto result = call("render_frame_sheet", {{"samples", 2}});
  ASSERT_FALSE(result.contains("isError")) << text_of(result);
  auto value = ov_core::json::parse_value(text_of(result));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["tiles"], 2);
  auto sheet = ov_engine::image::decode_file((*value)["abs_path"].get<std::string>());
  ASSERT_TRUE(sheet.has_value());
  EXPECT_THAT(pixel(sheet->pixels, 1280, 160, 90), NearRgb(24, 24, 24));
  EXPECT_THAT(pixel(sheet->pixels, 1280, 480, 90), NearRgb(24, 24, 24));
}

TEST_F(RenderTools, FailuresAreErrorResultsWithTheOperationsText) {
  for (const char* tool : {"export_cut", "render_frame_sheet"}) {
    auto result = call(tool, {{"timeline_id", "tl_missing"}});
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(text_of(result), "Timeline tl_missing not found") << tool;
  }
}

TEST_F(RenderTools, ExportArgumentsThatDoNotReadTakeTheirDefaults) {
  // The size refusal names the size the tool passed on: a height out of range makes every call
  // refused; given alone it keeps the timeline's 16:9.
  struct Case {
    Value args;
    std::string size;
  };
  const Case cases[] = {
      {{{"height", 9000}}, "16000x9000"},
      {{{"height", 9000}, {"width", 1920.0}}, "16000x9000"},
      {{{"height", 9000}, {"width", -5}}, "16000x9000"},
      {{{"height", 9000}, {"width", "1920"}}, "16000x9000"},
      {{{"height", 9000}, {"width", 4294967297ull}}, "1x9000"},
      {{{"max_frames", 1.5}, {"width", 0}}, "0x720"},
  };
  for (const Case& c : cases) {
    auto result = call("export_cut", c.args);
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(text_of(result),
              fmt::format("Export size {} is out of range: width and height must be between 1 and 8192", c.size))
        << ov_core::json::print(c.args);
  }
}

}  // namespace
}  // namespace ov_hub_test

// The reading of a cut every picture reader shares: the source frame a clip shows at its speed,
// which clip gives the picture, and the titles, bands and grade over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ov/engine/cut.hpp"

namespace {

namespace cut = ov_engine::cut;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace cs = model::clip_source;
using model::TrackKind;
using ::testing::ElementsAre;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

model::Track track(std::string id, TrackKind kind, int32_t order, bool muted = false) {
  model::Track t;
  t.id = ids::TrackId("trk_" + id);
  t.name = id;
  t.kind = kind;
  t.order_index = order;
  t.muted = muted;
  return t;
}

model::Clip clip(std::string id, const model::Track& on, model::ClipSource source, int64_t start, int64_t duration,
                 int64_t source_in = 0, double speed = 1.0) {
  model::Clip c;
  c.id = ids::ClipId("clip_" + id);
  c.track_id = on.id;
  c.name = id;
  c.source = std::move(source);
  c.start_frame = start;
  c.duration_frames = duration;
  c.source_in_frame = source_in;
  c.speed = speed;
  return c;
}

model::ClipSource media(std::string id) { return cs::Media{ids::MediaId("med_" + id)}; }
model::ClipSource title(std::string text) { return cs::Title{std::move(text)}; }

const model::Track kV = track("v", TrackKind::Video, 0);

TEST(CutSourceFrame, TheRuleAtEachSpeed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    int64_t start, source_in;
    double speed;
    std::vector<int64_t> frames;  // timeline frames asked
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"1.0x: frame for frame", 10, 5, 1.0, {10, 11, 12, 19}, {5, 6, 7, 14}},
      {"2.0x: every other frame", 100, 8, 2.0, {100, 101, 102, 139}, {8, 10, 12, 86}},
      {"0.5x: each frame twice", 0, 30, 0.5, {0, 1, 2, 3, 39}, {30, 30, 31, 31, 49}},
      {"1.5x: floor of the product", 0, 0, 1.5, {0, 1, 2, 3, 4}, {0, 1, 3, 4, 6}},
      {"0.7x stays exact where the product is whole", 0, 0, 0.7, {10, 20}, {7, 14}},
      {"a hold: its in-point throughout", 50, 14, 0.0, {50, 51, 73}, {14, 14, 14}},
      {"a negative speed holds", 0, 3, -2.0, {0, 9}, {3, 3}},
      {"a speed that is not a number holds", 0, 3, nan, {0, 9}, {3, 3}},
      {"an infinite speed saturates", 0, 3, inf, {0, 1, 2}, {3, kMax, kMax}},
      {"before the clip: its first frame", 10, 5, 2.0, {3, kMin}, {5, 5}},
      {"never below the file's start", 0, -20, 1.0, {0, 5, 25}, {0, 0, 5}},
      {"no overflow near the ends", kMin, kMax - 2, 1.0, {kMin + 1, kMax}, {kMax - 1, kMax}},
      {"a huge speed saturates", 0, 0, 1e300, {1}, {kMax}},
  };
  for (const Case& c : cases) {
    const model::Clip k = clip("c", kV, media("m"), c.start, 1000, c.source_in, c.speed);
    std::vector<int64_t> got;
    for (int64_t f : c.frames) got.push_back(cut::source_frame(k, f));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(CutSourceFrame, ShotEndsAndTheNextFrameAReaderNeeds) {
  const model::Clip fast = clip("f", kV, media("m"), 100, 40, 8, 2.0);
  EXPECT_EQ(cut::first_source_frame(fast), 8);
  EXPECT_EQ(cut::last_source_frame(fast), 86);
  EXPECT_EQ(cut::clip_end(fast), 140);
  // A reader of the fast clip walks 8, 10, 12 ... 86 and then runs out of frames.
  std::vector<int64_t> read;
  for (int64_t f = fast.start_frame; f < cut::clip_end(fast); f = cut::next_frame_past(fast, f, read.back())) {
    read.push_back(cut::source_frame(fast, f));
    if (read.size() > 100) break;
  }
  ASSERT_EQ(read.size(), 40u);
  EXPECT_EQ(read.front(), 8);
  EXPECT_EQ(read[1], 10);
  EXPECT_EQ(read.back(), 86);

  const model::Clip slow = clip("s", kV, media("m"), 0, 40, 30, 0.5);
  EXPECT_EQ(cut::last_source_frame(slow), 49);
  EXPECT_EQ(cut::next_frame_past(slow, 0, 30), 2);  // 30 shows twice
  EXPECT_EQ(cut::next_frame_past(slow, 39, 49), 40);

  // A hold needs one frame, however long; so does a clip slowed far down.
  const model::Clip hold = clip("h", kV, media("m"), 0, kMax / 2, 14, 0.0);
  EXPECT_EQ(cut::last_source_frame(hold), 14);
  EXPECT_EQ(cut::next_frame_past(hold, 0, 14), cut::clip_end(hold));
  const model::Clip crawl = clip("c", kV, media("m"), 0, kMax / 2, 0, 1e-15);
  EXPECT_EQ(cut::next_frame_past(crawl, 0, 0), 1000000000000000);

  // An empty clip shows its first frame.
  const model::Clip empty = clip("e", kV, media("m"), 5, 0, 9, 2.0);
  EXPECT_EQ(cut::last_source_frame(empty), 9);
  EXPECT_EQ(cut::next_frame_past(empty, 5, 9), 5);
}

TEST(CutSourceFrame, SavedGradesAndStillDrift) {
  model::Clip k = clip("g", kV, media("m"), 0, 100);
  EXPECT_EQ(cut::saved_grade(k), ov_engine::grade::GradeParams{});
  ov_engine::grade::GradeParams warm;
  warm.temperature = 0.3f;
  warm.vignette = 0.35f;
  k.grade_json = warm.serialize();
  EXPECT_EQ(cut::saved_grade(k), warm);
  k.grade_json = ov_core::json::Value("not a grade");
  EXPECT_EQ(cut::saved_grade(k), ov_engine::grade::GradeParams{});

  EXPECT_FLOAT_EQ(cut::still_zoom(k, 0), 1.0f);
  EXPECT_FLOAT_EQ(cut::still_zoom(k, 50), 1.03f);
  EXPECT_FLOAT_EQ(cut::still_zoom(k, 500), 1.06f);
}

// Two picture tracks (the upper one listed second), a muted one, a 3D rail, titles and
// plug-ins; bin items of each kind.
struct Fixture {
  model::Track low = track("low", TrackKind::Video, 2);
  model::Track up = track("up", TrackKind::Video, 1);
  model::Track off = track("off", TrackKind::Video, 0, true);
  model::Track rail = track("rail", TrackKind::ThreeD, 3);
  model::Track titles = track("titles", TrackKind::Titles, -1);
  model::Track fx = track("fx", TrackKind::Plugins, -2);
  model::Track music = track("music", TrackKind::Music, 5);
  std::vector<model::Track> tracks{low, up, off, rail, titles, fx, music};
  std::map<std::string, model::MediaKind> bin{{"med_shot", model::MediaKind::Video},
                                              {"med_other", model::MediaKind::Video},
                                              {"med_still", model::MediaKind::Image},
                                              {"med_line", model::MediaKind::Audio}};
  cut::MediaKindOf kind_of = [this](const ids::MediaId& id) -> std::optional<model::MediaKind> {
    auto it = bin.find(id.str());
    if (it == bin.end()) return std::nullopt;
    return it->second;
  };
};

std::string name_of(const cut::Picture& p) {
  if (const auto* m = std::get_if<cut::MediaPicture>(&p)) return m->clip->name;
  if (const auto* n = std::get_if<cut::NoPicture>(&p)) return "none:" + n->clip->name;
  return "-";
}

TEST(CutPicture, UpperTracksCoverLowerOnesAndHoldsCoverTheirShot) {
  Fixture fx;
  const std::vector<model::Clip> clips{
      clip("shot", fx.low, media("shot"), 0, 100, 0),
      clip("muted", fx.off, media("other"), 0, 100),           // a muted track shows nothing
      clip("line", fx.up, media("line"), 0, 20),               // a sound file hides nothing
      clip("hold", fx.low, media("shot"), 30, 24, 30, 0.0),    // laid over its shot
      clip("cover", fx.up, media("other"), 60, 10),            // the upper track wins
      clip("scene", fx.up, cs::ThreeDScene{"s", "c"}, 75, 5),  // no picture of its own, still covers
      clip("gone", fx.low, media("not_in_bin"), 100, 10),
      clip("rail", fx.rail, cs::ThreeDScene{"s", "c"}, 0, 200),
      clip("title", fx.up, title("over the gap"), 110, 10),    // a title is never the picture
  };
  const cut::Cut c(fx.tracks, clips, fx.kind_of);
  struct Case {
    int64_t f;
    std::string want;
  };
  const Case cases[] = {{0, "shot"},  {29, "shot"},         {30, "hold"},        {53, "hold"}, {54, "shot"},
                        {60, "cover"}, {75, "none:scene"},   {80, "shot"},        {100, "gone"}, {110, "-"},
                        {250, "-"}};
  for (const Case& k : cases) EXPECT_EQ(name_of(c.picture_at(k.f)), k.want) << k.f;

  const cut::Frame held = c.frame_at(40);
  const auto& pic = std::get<cut::MediaPicture>(held.picture);
  EXPECT_TRUE(pic.hold);
  EXPECT_EQ(pic.source_frame, 30);
  EXPECT_EQ(pic.shot_first, 30);
  EXPECT_EQ(pic.shot_last, 30);
  EXPECT_TRUE(pic.in_bin);
  EXPECT_FALSE(std::get<cut::MediaPicture>(c.picture_at(100)).in_bin);
  // The 3D rail is there for readers that show it where the picture tracks give nothing.
  ASSERT_TRUE(held.scene);
  EXPECT_EQ(held.scene->clip->name, "rail");
  EXPECT_EQ(held.scene->frames_in, 40);
  EXPECT_FALSE(c.scene_at(300));

  // The picture changes only where a picture clip starts or ends.
  EXPECT_THAT(c.picture_changes(70), ElementsAre(0, 30, 54, 60));  // not where the sound file ends
}

// A clip switched off keeps its place but is never the picture, a title, a band or a scene;
// what lies below it shows through, and a transition into it is not seen either.
TEST(CutPicture, AClipSwitchedOffIsNotSeen) {
  Fixture fx;
  std::vector<model::Clip> clips{
      clip("shot", fx.low, media("shot"), 0, 100, 0),
      clip("cover", fx.up, media("other"), 10, 20),
      clip("title", fx.up, title("hello"), 40, 10),
      clip("rail", fx.rail, cs::ThreeDScene{"s", "c"}, 0, 200),
  };
  for (auto& c : clips)
    if (c.name != "shot") c.enabled = false;
  const cut::Cut c(fx.tracks, clips, fx.kind_of);
  EXPECT_EQ(name_of(c.picture_at(15)), "shot");
  EXPECT_TRUE(c.frame_at(45).titles.empty());
  EXPECT_FALSE(c.scene_at(5));
  EXPECT_THAT(c.picture_changes(120), ElementsAre(0, 100));
  clips[0].enabled = false;
  const cut::Cut none(fx.tracks, clips, fx.kind_of);
  EXPECT_EQ(name_of(none.picture_at(15)), "-");
}

TEST(CutPicture, TheGradeIsThePictureClipsOwn) {
  Fixture fx;
  ov_engine::grade::GradeParams strong;
  strong.exposure = 0.4f;
  strong.temperature = 0.25f;
  strong.vignette = 0.35f;
  std::vector<model::Clip> clips{clip("plain", fx.low, media("shot"), 0, 10),
                                 clip("graded", fx.low, media("other"), 10, 10),
                                 clip("rail", fx.rail, cs::ThreeDScene{"s", "c"}, 0, 30)};
  clips[1].grade_json = strong.serialize();
  const cut::Cut c(fx.tracks, clips, fx.kind_of);
  EXPECT_EQ(c.frame_at(5).grade, ov_engine::grade::GradeParams{});
  EXPECT_EQ(c.frame_at(15).grade, strong);
  EXPECT_EQ(c.frame_at(25).grade, ov_engine::grade::GradeParams{});  // the rail is not graded
}

TEST(CutOverlays, TitlesOnAnyPictureTrackAreDrawnOverTheTracksBelow) {
  Fixture fx;
  const std::vector<model::Clip> clips{
      clip("shot", fx.low, media("shot"), 0, 100),
      clip("on_top", fx.up, title("Second track"), 0, 40),      // over the shot below
      clip("beside", fx.low, title("Same track"), 0, 40),       // on the picture's own track
      clip("card", fx.titles, title("Titles track"), 0, 40),
      clip("cover", fx.up, media("other"), 50, 40),             // covers the title below it
      clip("under", fx.low, title("Covered"), 50, 40),
      clip("muted", fx.off, title("Muted"), 0, 100),
      clip("music", fx.music, title("On music"), 0, 100),
      clip("cue", fx.titles, title("sfx:boom"), 0, 100),
      clip("band", fx.fx, title("plugin:plugin:film_grain"), 0, 100),
      clip("bare", fx.fx, title("plugin:"), 0, 100),
      clip("band_on_titles", fx.titles, title("plugin:glow"), 0, 100),  // neither title nor band
  };
  const cut::Cut c(fx.tracks, clips, fx.kind_of);
  auto texts = [&](int64_t f) {
    std::vector<std::string> out;
    for (const cut::Title& t : c.frame_at(f).titles) out.push_back(t.text);
    return out;
  };
  EXPECT_THAT(texts(20), ElementsAre("Second track", "Same track", "Titles track"));
  EXPECT_THAT(texts(60), ElementsAre());  // "Covered" lies under the upper track's clip
  EXPECT_EQ(c.frame_at(20).titles[0].opacity, 1.0f);
  EXPECT_EQ(c.frame_at(0).titles[0].opacity, 0.0f);
  EXPECT_EQ(c.titles_at(20), c.frame_at(20).titles);

  // Over no picture at all, a picture track's title shows, and so does the one on the 3D rail's frames.
  const std::vector<model::Clip> alone{clip("t", fx.up, title("Alone"), 0, 40)};
  const cut::Cut bare(fx.tracks, alone, fx.kind_of);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bare.frame_at(20).picture));
  EXPECT_EQ(bare.frame_at(20).titles, (std::vector<cut::Title>{{"Alone", 1.0f}}));

  EXPECT_EQ(c.frame_at(20).bands,
            (std::vector<cut::PluginBand>{{"clip_band", "film_grain"}, {"clip_bare", ""}}));
}

// A file's rate given as a number: the rate it stands for, none for one that is no rate.
std::optional<model::FrameRate> rate_of(double fps) { return model::FrameRate::from_number(fps); }

// Source frames count at the timeline's rate; a file of another rate shows its frame nearest
// each instant (ties to the later frame), with the clip's speed and holds applied first.
TEST(CutFileFrames, EachRateShowsTheFrameAtTheInstant) {
  const double ntsc = 30000.0 / 1001.0;
  const double film = 24000.0 / 1001.0;
  struct Case {
    const char* what;
    model::FrameRate timeline;
    double file_fps;
    double speed;
    std::vector<int64_t> frames;  // timeline frames asked, of a clip at 0 with its in-point at 36, 10000 frames long
    std::vector<int64_t> want;    // the file frames shown
  };
  const Case cases[] = {
      {"24 on 24: frame for frame", {24, 1}, 24.0, 1.0, {0, 1, 47}, {36, 37, 83}},
      {"30 on 24: skips one in five", {24, 1}, 30.0, 1.0, {0, 1, 2, 3, 4, 17}, {45, 46, 48, 49, 50, 66}},
      {"25 on 24: one extra every 24", {24, 1}, 25.0, 1.0, {0, 11, 12, 13, 41}, {38, 49, 50, 51, 80}},
      {"29.97 on 24", {24, 1}, ntsc, 1.0, {0, 1, 17, 47}, {45, 46, 66, 104}},
      {"60 on 24: ties go to the later frame", {24, 1}, 60.0, 1.0, {0, 1, 17, 41}, {90, 93, 133, 193}},
      {"23.976 on 24", {24, 1}, film, 1.0, {0, 47}, {36, 83}},
      {"23.976 on 23.976: frame for frame", {24000, 1001}, film, 1.0, {0, 1, 4000}, {36, 37, 4036}},
      {"29.97 on 29.97: frame for frame", {30000, 1001}, ntsc, 1.0, {0, 1, 9000}, {36, 37, 9036}},
      {"24 on 30: repeats one in five", {30, 1}, 24.0, 1.0, {0, 1, 2, 3, 4, 5}, {29, 30, 30, 31, 32, 33}},
      {"24 on 25", {25, 1}, 24.0, 1.0, {0, 1, 12, 13, 24}, {35, 36, 46, 47, 58}},
      {"30 on 24 at 2.0x", {24, 1}, 30.0, 2.0, {0, 1, 17, 41}, {45, 48, 88, 148}},
      {"a hold shows its in-point's frame", {24, 1}, 30.0, 0.0, {0, 30}, {45, 45}},
      {"a negative speed holds too", {24, 1}, 60.0, -1.0, {0, 30}, {90, 90}},
      {"a rate not known yet counts frame for frame", {24, 1}, 0.0, 1.0, {0, 5}, {36, 41}},
  };
  for (const Case& c : cases) {
    const model::Clip shot = clip("a", kV, media("a"), 0, 10000, 36, c.speed);
    const std::vector<model::Clip> clips{shot};
    const std::vector<model::Track> tracks{kV};
    const cut::Cut cut(tracks, clips, {}, c.timeline, [&](const ids::MediaId&) { return rate_of(c.file_fps); });
    std::vector<int64_t> got;
    for (int64_t f : c.frames) {
      const int64_t n = cut::source_frame(shot, f);
      got.push_back(cut::file_frame(n, c.timeline, rate_of(c.file_fps)));
      // The cut's picture carries the same frame, its instant and the shot's ends at the file's rate.
      const cut::MediaPicture picture = std::get<cut::MediaPicture>(cut.picture_at(f));
      EXPECT_EQ(picture.secs, c.timeline.seconds(static_cast<double>(n))) << c.what;
      if (c.file_fps > 0.0) {
        ASSERT_TRUE(picture.file.has_value()) << c.what;
        EXPECT_EQ(picture.file->frame, got.back()) << c.what;
        EXPECT_EQ(picture.file->first, cut::file_frame(cut::first_source_frame(shot), c.timeline, rate_of(c.file_fps)));
        EXPECT_EQ(picture.file->last, cut::file_frame(cut::last_source_frame(shot), c.timeline, rate_of(c.file_fps)));
        // A reader seeking by the instant lands on the same frame.
        EXPECT_EQ(cut::file_frame_at(picture.secs, rate_of(c.file_fps)), got.back()) << c.what;
      } else {
        EXPECT_FALSE(picture.file.has_value()) << c.what;
      }
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(CutFileFrames, EndsOfTheRange) {
  EXPECT_EQ(cut::file_frame(kMax, {24, 1}, rate_of(60.0)), kMax);
  EXPECT_EQ(cut::file_frame(-5, {24, 1}, rate_of(30.0)), 0);
  EXPECT_EQ(cut::file_frame(10, {24, 1}, rate_of(std::numeric_limits<double>::quiet_NaN())), 10);
  EXPECT_EQ(cut::file_frame_at(-1.0, rate_of(30.0)), 0);
  EXPECT_EQ(cut::file_frame_at(1.0, rate_of(std::numeric_limits<double>::infinity())), 0);
  // Without a file rate the cut carries only the instant.
  const model::Clip shot = clip("a", kV, media("a"), 0, 10, 12);
  const std::vector<model::Clip> clips{shot};
  const std::vector<model::Track> tracks{kV};
  const cut::MediaPicture picture = std::get<cut::MediaPicture>(cut::Cut(tracks, clips, {}, {25, 1}).picture_at(0));
  EXPECT_FALSE(picture.file.has_value());
  EXPECT_DOUBLE_EQ(picture.secs, 12.0 / 25.0);
}

}  // namespace

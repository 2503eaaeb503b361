// The compositor every picture reader shares: what reaches the picture engine and what does
// not, the bands' stored values and key, titles over nothing, and the mixes of fades and
// transitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "ov/engine/compose.hpp"
#include "ov/engine/cut.hpp"
#include "picture_fixture.hpp"

namespace {

namespace compose = ov_engine::compose;
namespace cut = ov_engine::cut;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using ov_engine::gpu::testing::max_difference;
using ov_engine::gpu::testing::pattern;
using ov_engine::gpu::testing::PictureTest;
using ov_engine::gpu::testing::solid;

// Records what the compositor asks of the picture engine; grades by lifting red to 250 when the
// exposure is above 0, keys by clearing alpha everywhere.
class RecordingOps final : public compose::PictureOps {
 public:
  int processed = 0;
  std::vector<ov_engine::gpu::ChromaKeyParams> keys;
  std::vector<std::vector<ov_engine::gpu::PluginPass>> stacks;

  ov_engine::EngineResult<std::vector<uint8_t>> process(uint32_t, uint32_t, std::span<const uint8_t> rgba,
                                                        const ov_engine::grade::GradeParams& grade,
                                                        const ov_engine::gpu::ChromaKeyParams& key) override {
    ++processed;
    keys.push_back(key);
    std::vector<uint8_t> out(rgba.begin(), rgba.end());
    for (size_t i = 0; i < out.size(); i += 4) {
      if (grade.exposure > 0.0f) out[i] = 250;
      if (key.enabled) out[i + 3] = 0;
    }
    return out;
  }
  ov_engine::EngineResult<std::vector<uint8_t>> plugins(uint32_t, uint32_t, std::span<const uint8_t> rgba,
                                                        std::span<const ov_engine::gpu::PluginPass> passes, bool,
                                                        float) override {
    stacks.emplace_back(passes.begin(), passes.end());
    return std::vector<uint8_t>(rgba.begin(), rgba.end());
  }
};

model::Clip clip_named(std::string id) {
  model::Clip c;
  c.id = ids::ClipId(std::move(id));
  return c;
}

cut::Frame media_frame(const model::Clip& clip) {
  cut::Frame f;
  cut::MediaPicture p;
  p.clip = &clip;
  f.picture = p;
  return f;
}

compose::Sources picture_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  compose::Sources s;
  s.picture = compose::Source{compose::Image{w, h, rgba}, std::nullopt};
  return s;
}

std::array<uint8_t, 4> at(const std::vector<uint8_t>& p, uint32_t width, uint32_t x, uint32_t y) {
  const size_t i = (size_t{y} * width + x) * 4;
  return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

TEST(Compose, AnUntouchedFrameNeverReachesThePictureEngine) {
  const model::Clip shot = clip_named("shot");
  const auto rgba = solid(64, 36, {40, 80, 120, 255});
  RecordingOps ops;
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  cut::Frame frame = media_frame(shot);
  frame.titles = {{"Night Drive", 1.0f}};
  // A band of no installed plug-in runs nothing.
  frame.bands = {{"band", "nobody.nothing", {}, std::nullopt}};
  ASSERT_TRUE(compose::untouched(frame, {32, 18}, &registry));
  auto out = compose::Compositor(&ops, &registry).compose(frame, picture_of(rgba, 64, 36), {32, 18});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 32u * 18 * 4);
  EXPECT_EQ(ops.processed, 0);
  EXPECT_TRUE(ops.stacks.empty());
  EXPECT_EQ(at(*out, 32, 0, 0), (std::array<uint8_t, 4>{40, 80, 120, 255}));

  // A grade, a live grade on this clip, a key: each asks the engine.
  struct Case {
    const char* what;
    cut::Frame frame;
    std::optional<compose::LiveGrade> live;
  };
  cut::Frame graded = media_frame(shot);
  graded.grade.exposure = 0.5f;
  cut::Frame keyed = media_frame(shot);
  keyed.bands = {{"band", "nobody.nothing", {}, cut::Key{}}};
  ov_engine::grade::GradeParams warm;
  warm.temperature = 0.2f;
  const Case cases[] = {{"saved grade", graded, std::nullopt},
                        {"live grade", media_frame(shot), compose::LiveGrade{shot.id, warm}},
                        {"band's key", keyed, std::nullopt}};
  for (const Case& c : cases) {
    compose::Settings settings{32, 18, c.live, false};
    EXPECT_FALSE(compose::untouched(c.frame, settings, &registry)) << c.what;
  }
  // The live grade of another clip leaves this one untouched.
  EXPECT_TRUE(compose::untouched(media_frame(shot), {32, 18, compose::LiveGrade{ids::ClipId("other"), warm}, false},
                                 &registry));
}

TEST(Compose, ABandRunsWithItsStoredValuesAndKeysThePictureBelowIt) {
  const model::Clip shot = clip_named("shot");
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  const auto* manifest = registry.get("official.film_look");
  ASSERT_TRUE(manifest);
  const auto rgba = solid(16, 16, {200, 100, 50, 255});
  cut::Frame frame = media_frame(shot);
  cut::Key key;
  key.tolerance = 0.2f;
  frame.bands = {{"band", "official.film_look", {{"grain", 0.9f}, {"not_a_param", 5.0f}}, key}};
  RecordingOps ops;
  auto out = compose::Compositor(&ops, &registry).compose(frame, picture_of(rgba, 16, 16), {16, 16});
  ASSERT_TRUE(out);
  ASSERT_EQ(ops.stacks.size(), 1u);
  ASSERT_EQ(ops.stacks[0].size(), 1u);
  const auto& values = ops.stacks[0][0].values;
  EXPECT_FLOAT_EQ(values.at("grain"), 0.9f);
  // The values it does not keep are the plug-in's defaults; keys the plug-in lacks are dropped.
  EXPECT_EQ(values.size(), manifest->default_params().size());
  EXPECT_FALSE(values.contains("not_a_param"));
  ASSERT_EQ(ops.keys.size(), 1u);
  EXPECT_TRUE(ops.keys[0].enabled);
  EXPECT_FLOAT_EQ(ops.keys[0].tolerance, 0.2f);
  // What the key took away shows black, opaque.
  EXPECT_EQ(at(*out, 16, 8, 8), (std::array<uint8_t, 4>{0, 0, 0, 255}));

  // Bypassed: neither the band nor its key.
  RecordingOps bypassed;
  auto plain = compose::Compositor(&bypassed, &registry).compose(frame, picture_of(rgba, 16, 16), {16, 16, {}, true});
  ASSERT_TRUE(plain);
  EXPECT_EQ(bypassed.processed, 0);
  EXPECT_EQ(at(*plain, 16, 8, 8), (std::array<uint8_t, 4>{200, 100, 50, 255}));
}

TEST(Compose, ABandRunsOverA3DClipAndTitlesOverIt) {
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  const model::Clip rail = clip_named("rail");
  cut::Frame frame;  // no picture track gives a picture: the 3D clip shows
  frame.scene = cut::ScenePicture{&rail, 12};
  frame.bands = {{"band", "official.film_look", {{"grain", 0.5f}}, std::nullopt}};
  const auto render = solid(64, 36, {30, 60, 90, 255});
  compose::Sources sources;
  sources.scene = compose::Image{64, 36, render};
  RecordingOps ops;
  auto out = compose::Compositor(&ops, &registry).compose(frame, sources, {32, 18});
  ASSERT_TRUE(out);
  ASSERT_EQ(ops.stacks.size(), 1u);
  EXPECT_FLOAT_EQ(ops.stacks[0][0].values.at("grain"), 0.5f);
  EXPECT_EQ(at(*out, 32, 4, 4), (std::array<uint8_t, 4>{30, 60, 90, 255}));
}

TEST(Compose, ATitleOverNothingShowsOnBlack) {
  cut::Frame frame;  // no picture, no 3D clip
  frame.titles = {{"NIGHT DRIVE", 1.0f}};
  auto out = compose::Compositor(nullptr, nullptr).compose(frame, {}, {320, 180});
  ASSERT_TRUE(out);
  EXPECT_EQ(at(*out, 320, 2, 2), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  int lit = 0;
  for (size_t i = 0; i < out->size(); i += 4) lit += (*out)[i] > 128;
  EXPECT_GT(lit, 50) << "the title's letters are drawn";
}

TEST(Compose, APictureOfAnotherShapeIsFittedBetweenBars) {
  const model::Clip shot = clip_named("shot");
  const auto square = solid(100, 100, {200, 200, 200, 255});
  auto out = compose::Compositor(nullptr, nullptr).compose(media_frame(shot), picture_of(square, 100, 100), {160, 90});
  ASSERT_TRUE(out);
  EXPECT_EQ(at(*out, 160, 2, 45), (std::array<uint8_t, 4>{compose::kLetterbox, compose::kLetterbox,
                                                          compose::kLetterbox, 255}));
  EXPECT_EQ(at(*out, 160, 80, 45), (std::array<uint8_t, 4>{200, 200, 200, 255}));
}

// ---- Fades and transitions ----

model::Track picture_track(std::string id, int32_t order) {
  model::Track t;
  t.id = ids::TrackId("trk_" + id);
  t.name = id;
  t.kind = model::TrackKind::Video;
  t.order_index = order;
  return t;
}

model::Clip shot_on(std::string id, const model::Track& on, int64_t start, int64_t duration, int64_t source_in) {
  model::Clip c = clip_named("clip_" + id);
  c.track_id = on.id;
  c.name = id;
  c.source = model::clip_source::Media{ids::MediaId("med_" + id)};
  c.start_frame = start;
  c.duration_frames = duration;
  c.source_in_frame = source_in;
  return c;
}

model::Transition transition(const model::Clip& from, const model::Clip& to, model::TransitionKind kind,
                             model::TransitionAlignment alignment, int64_t frames) {
  model::Transition t;
  t.id = ids::TransitionId("tr");
  t.track_id = from.track_id;
  t.from_clip_id = from.id;
  t.to_clip_id = to.id;
  t.kind = kind;
  t.alignment = alignment;
  t.duration_frames = frames;
  return t;
}

// Frame f of the cut composed at 8 x 8 from solid pictures: each media clip's picture is its
// own grey (the clip's in-point + its source frame, so frames past an edge tell themselves
// apart).
std::vector<uint8_t> composed(const cut::Cut& cut, int64_t f) {
  const cut::Frame frame = cut.frame_at(f);
  std::vector<std::vector<uint8_t>> held;
  auto source_for = [&](const cut::Picture& p) -> std::optional<compose::Source> {
    const auto* media = std::get_if<cut::MediaPicture>(&p);
    if (media == nullptr) return std::nullopt;
    const auto grey = static_cast<uint8_t>(std::clamp<int64_t>(media->source_frame, 0, 255));
    held.push_back(solid(8, 8, {grey, grey, grey, 255}));
    return compose::Source{compose::Image{8, 8, held.back()}, std::nullopt};
  };
  held.reserve(2);
  compose::Sources sources;
  sources.picture = source_for(frame.picture);
  if (frame.mix) sources.other = source_for(frame.mix->other);
  auto out = compose::Compositor(nullptr, nullptr).compose(frame, sources, {8, 8});
  return out ? *out : std::vector<uint8_t>{};
}

int grey_of(const std::vector<uint8_t>& p) { return p.empty() ? -1 : p[0]; }

TEST(ComposeMix, ADissolvesMiddleMixesBothShotsFromBeyondTheirEdges) {
  const model::Track v = picture_track("v", 0);
  // A shows source frames 100.. and B 200..; a centred 24-frame dissolve at the cut (frame 48)
  // reads A past its end and B before its in-point.
  const std::vector<model::Clip> clips{shot_on("a", v, 0, 48, 100), shot_on("b", v, 48, 48, 200)};
  const std::vector<model::Track> tracks{v};
  const std::vector<model::Transition> ts{transition(clips[0], clips[1], model::TransitionKind::CrossDissolve,
                                                     model::TransitionAlignment::Center, 24)};
  const cut::Cut cut(tracks, clips, {}, ts);
  for (int64_t k = 0; k < 24; ++k) {
    const int64_t f = 36 + k;
    const float a = (static_cast<float>(k) + 0.5f) / 24.0f;
    const float expected = (1.0f - a) * static_cast<float>(100 + f) + a * static_cast<float>(200 + f - 48);
    EXPECT_NEAR(grey_of(composed(cut, f)), expected, 1.0) << "frame " << f;
  }
  // B's frame before its in-point, as the other shot just before the cut.
  const cut::Frame before = cut.frame_at(47);
  ASSERT_TRUE(before.mix);
  EXPECT_EQ(std::get<cut::MediaPicture>(before.mix->other).source_frame, 199);
  EXPECT_EQ(std::get<cut::MediaPicture>(before.mix->other).shot_first, 199);
  // Outside the dissolve, no mix.
  EXPECT_FALSE(cut.frame_at(35).mix);
  EXPECT_FALSE(cut.frame_at(60).mix);
  EXPECT_EQ(grey_of(composed(cut, 60)), 212);
}

TEST(ComposeMix, ADipReachesBlackAtTheCutWhereverItLies) {
  const model::Track v = picture_track("v", 0);
  const std::vector<model::Clip> clips{shot_on("a", v, 0, 48, 100), shot_on("b", v, 48, 48, 200)};
  const std::vector<model::Track> tracks{v};
  struct Case {
    model::TransitionAlignment alignment;
    int64_t first;  // the dip's first frame
  };
  for (const Case c : {Case{model::TransitionAlignment::Center, 36}, Case{model::TransitionAlignment::StartAtCut, 48},
                       Case{model::TransitionAlignment::EndAtCut, 24}}) {
    const std::vector<model::Transition> ts{
        transition(clips[0], clips[1], model::TransitionKind::DipToBlack, c.alignment, 24)};
    const cut::Cut cut(tracks, clips, {}, ts);
    const int64_t middle = c.first + 12;
    // Black within a level on either side of the middle, A going down before, B up after.
    EXPECT_LE(grey_of(composed(cut, middle - 1)), 10) << c.first;
    EXPECT_LE(grey_of(composed(cut, middle)), 10) << c.first;
    EXPECT_NEAR(grey_of(composed(cut, c.first)), (100 + c.first) * (1.0 - 0.5 / 12), 1.0) << c.first;
    EXPECT_NEAR(grey_of(composed(cut, c.first + 23)), (200 + c.first + 23 - 48) * (1.0 - 0.5 / 12), 1.0) << c.first;
  }
}

TEST(ComposeMix, AFadeGoesToTheTrackBelowOrToBlack) {
  const model::Track upper = picture_track("up", 0);
  const model::Track lower = picture_track("low", 1);
  model::Clip over = shot_on("over", upper, 0, 48, 100);
  over.fade_in_frames = 24;
  over.fade_out_frames = 12;
  std::vector<model::Clip> clips{over, shot_on("under", lower, 0, 24, 20)};
  const std::vector<model::Track> tracks{upper, lower};
  const cut::Cut cut(tracks, clips, {});
  for (int64_t k = 0; k < 24; ++k) {
    const double level = (static_cast<double>(k) + 0.5) / 24.0;
    // Over the lower shot while it lasts (frames 0..23): the upper comes up over it.
    EXPECT_NEAR(grey_of(composed(cut, k)), level * (100 + k) + (1.0 - level) * (20 + k), 1.0) << k;
  }
  // The fade out has nothing below: it goes to black, frame 47 at 0.5 / 12 of the shot's level.
  EXPECT_NEAR(grey_of(composed(cut, 47)), (100 + 47) * (0.5 / 12.0), 1.0);
  EXPECT_NEAR(grey_of(composed(cut, 36)), (100 + 36) * (11.5 / 12.0), 1.0);
  EXPECT_EQ(grey_of(composed(cut, 30)), 130);
}

// Untouched frames never start the engine an on-demand one stands for: a frame sheet of an
// ungraded cut never starts the GPU.
TEST(Compose, AnOnDemandEngineStartsOnlyForAFrameThatNeedsIt) {
  const model::Clip shot = clip_named("shot");
  const auto rgba = solid(64, 36, {40, 80, 120, 255});
  compose::OnDemandPictureOps ops;
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  cut::Frame frame = media_frame(shot);
  frame.titles = {{"Night Drive", 1.0f}};
  ASSERT_TRUE(compose::Compositor(&ops, &registry).compose(frame, picture_of(rgba, 64, 36), {32, 18}));
  EXPECT_FALSE(ops.started());
}

class GpuCompose : public PictureTest {};

// The skip path (a scale by libswscale) and the picture engine's neutral pass give the same
// picture within a level a channel.
TEST_F(GpuCompose, TheSkipPathMatchesThePictureEngine) {
  const model::Clip shot = clip_named("shot");
  auto source = pattern(640, 360);
  for (size_t i = 3; i < source.size(); i += 4) source[i] = 255;  // a decoded frame is opaque
  const cut::Frame frame = media_frame(shot);
  auto skipped = compose::Compositor(nullptr, nullptr).compose(frame, picture_of(source, 640, 360), {320, 180});
  ASSERT_TRUE(skipped);
  const std::vector<uint8_t> scaled = compose::scale_exact({640, 360, source}, 320, 180);
  compose::EnginePictureOps ops(engine());
  auto engine = ops.process(320, 180, scaled, {}, {});
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_LE(max_difference(*skipped, *engine), 1);
}

// A graded frame starts the on-demand engine, and is graded by it as by the engine itself.
TEST_F(GpuCompose, AnOnDemandEngineGradesAsTheEngineDoes) {
  const model::Clip shot = clip_named("shot");
  auto source = pattern(64, 36);
  for (size_t i = 3; i < source.size(); i += 4) source[i] = 255;
  cut::Frame frame = media_frame(shot);
  frame.grade.exposure = 0.5f;
  compose::OnDemandPictureOps on_demand;
  compose::EnginePictureOps own(engine());
  auto lazy = compose::Compositor(&on_demand, nullptr).compose(frame, picture_of(source, 64, 36), {64, 36});
  auto eager = compose::Compositor(&own, nullptr).compose(frame, picture_of(source, 64, 36), {64, 36});
  ASSERT_TRUE(lazy && eager);
  EXPECT_TRUE(on_demand.started());
  EXPECT_LE(max_difference(*lazy, *eager), 1);
}

}  // namespace

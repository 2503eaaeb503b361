// The viewer's picture: source choice, titles and plug-in bands, the key, and processing only
// when the key changes (a counting picture engine and a frame cache with a stand-in decoder).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ov/app/viewer/picture.hpp"
#include "ov/engine/image.hpp"
#include "ov/testing/picture_files.hpp"
#include "viewer_fixture.hpp"

namespace ov_app::viewer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace vio = ov_engine::video_io;
using model::MediaKind;
using model::TrackKind;

// The fixture timeline: two video tracks (order 1 listed first), a muted video track, a 3D
// track, a titles and a plug-ins track; bin items of each kind.
struct Cut : Project {
  model::MediaItem still = item("still", "media/imports/still.png", MediaKind::Image);
  model::MediaItem movie = item("movie", "media/imports/movie.mp4", MediaKind::Video);
  model::MediaItem upper = item("upper", "media/imports/upper.mp4", MediaKind::Video);
  model::MediaItem sound = item("sound", "media/imports/sound.wav", MediaKind::Audio);
  model::MediaItem escape = item("escape", "../outside.png", MediaKind::Image);
  model::Track v1 = track("v1", TrackKind::Video, 1);
  model::Track v0 = track("v0", TrackKind::Video, 0);
  model::Track vm = track("vm", TrackKind::Video, -1, true);
  model::Track rail = track("rail", TrackKind::ThreeD, 3);
  model::Track titles = track("titles", TrackKind::Titles, 4);
  model::Track fx = track("fx", TrackKind::Plugins, 5);

  Cut() {
    tracks = {v1, v0, vm, rail, titles, fx};
    bin = {still, movie, upper, sound, escape};
    clips = {clip("a", v1, media(upper), 0, 100),        // under b while both cover a frame
             clip("b", v0, media(movie), 10, 50, 30),    // wins: lower order_index
             clip("m", vm, media(still), 0, 300),        // muted track: never shown
             clip("r", rail, scene3d(), 120, 60)};
  }
};

MediaSource want(const Project& p, const model::MediaItem& m, int64_t frame, int64_t shot_first = 0,
                 int64_t shot_end = INT64_MAX) {
  return MediaSource{p.dir.path() / m.rel_path, m.rel_path, frame, shot_first, shot_end};
}

// The titles and bands the cut draws over frame f, read without the bin.
std::vector<TitleItem> title_items(const TimelineView& tl, int64_t f) {
  return ov_engine::cut::Cut(tl.tracks, tl.clips, {}).titles_at(f);
}
std::vector<PluginItem> plugin_items(const TimelineView& tl, int64_t f) {
  return ov_engine::cut::Cut(tl.tracks, tl.clips, {}).bands_at(f);
}

TEST(ViewerSource, ChosenInOrder) {
  Cut cut;
  const ProjectView view = cut.view();
  struct Case {
    const char* what;
    SourceInputs in;
    Source want;
  };
  auto in = [&](int64_t f, uint8_t lower = kLowerTimeline, bool playing = false,
                std::optional<ids::MediaId> focused = std::nullopt) {
    return SourceInputs{&view, f, 24.0, playing, lower, std::move(focused)};
  };
  const Case cases[] = {
      {"no project", SourceInputs{}, std::monostate{}},
      {"cut before b: the upper track's clip", in(5), want(cut, cut.upper, 5, 0, 100)},
      {"b wins on the lower order_index; source-in applies", in(20), want(cut, cut.movie, 30 + 20 - 10, 30, 80)},
      {"b ends before start + duration", in(60), want(cut, cut.upper, 60, 0, 100)},
      {"a 3D clip where no video plays", in(130), Clip3DSource{&cut.clips[3]}},
      {"nothing at all", in(200), std::monostate{}},
      {"focused image in the canvas, stopped: at the playhead", in(20, kLowerCanvas, false, cut.still.id),
       want(cut, cut.still, 20)},
      {"focused video in the bin, stopped: the playhead's frame of it, to step and mark",
       in(20, kLowerBin, false, cut.movie.id), want(cut, cut.movie, 20)},
      {"playing: back to the cut", in(20, kLowerCanvas, true, cut.still.id), want(cut, cut.movie, 40, 30, 80)},
      {"timeline shown: the cut", in(20, kLowerTimeline, false, cut.still.id), want(cut, cut.movie, 40, 30, 80)},
      {"focused sound, empty cut: its file", in(200, kLowerCanvas, false, cut.sound.id), want(cut, cut.sound, 0)},
      {"focused sound is not a picture while the cut has one", in(20, kLowerBin, false, cut.sound.id),
       want(cut, cut.movie, 40, 30, 80)},
      {"a path leaving the project is no source", in(200, kLowerBin, false, cut.escape.id), std::monostate{}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_source(c.in), c.want) << c.what;

  // Without a selected timeline only the focus rules apply.
  cut.timeline_selected = false;
  const ProjectView no_tl = cut.view();
  EXPECT_EQ(choose_source(SourceInputs{&no_tl, 20, 24.0, false, kLowerTimeline, cut.sound.id}),
            Source(want(cut, cut.sound, 0)));
  // A clip whose item left the bin falls through to the next rules.
  Cut gone;
  gone.bin = {gone.still};
  const ProjectView gone_view = gone.view();
  EXPECT_EQ(choose_source(SourceInputs{&gone_view, 20, 24.0}), Source(std::monostate{}));
  // A 3D clip on a muted or non-3D track is not shown.
  Cut muted;
  muted.tracks[3].muted = true;
  const ProjectView muted_view = muted.view();
  EXPECT_EQ(choose_source(SourceInputs{&muted_view, 130, 24.0}), Source(std::monostate{}));
}

TEST(ViewerOverlays, TitlesAndPluginBands) {
  Project p;
  auto titles = track("t", TrackKind::Titles, 0);
  auto video = track("v", TrackKind::Video, 1);
  auto fx = track("fx", TrackKind::Plugins, 2);
  auto fx_muted = track("fxm", TrackKind::Plugins, 3, true);
  auto music = track("mu", TrackKind::Music, 4);
  p.tracks = {titles, video, fx, fx_muted, music};
  p.clips = {clip("t1", titles, title("Night Drive"), 0, 40),
             clip("t2", video, title("lower:Ana, director"), 20, 40),
             clip("one", titles, title("Blink"), 25, 1),
             clip("sfx", titles, title("sfx:boom"), 0, 100),
             clip("band", fx, title("plugin:plugin:film_grain"), 0, 100),
             clip("bare", fx, title("plugin:"), 0, 100),
             clip("mband", fx_muted, title("plugin:glow"), 0, 100),
             clip("on_music", music, title("Not drawn"), 0, 100)};
  const TimelineView tl{p.tracks, p.clips};

  EXPECT_EQ(title_items(tl, 25), (std::vector<TitleItem>{{"Night Drive", 1.0f},
                                                          {"lower:Ana, director", 0.5f},
                                                          {"Blink", 0.0f}}));
  EXPECT_EQ(title_items(tl, 0), (std::vector<TitleItem>{{"Night Drive", 0.0f}}));
  EXPECT_EQ(title_items(tl, 30), (std::vector<TitleItem>{{"Night Drive", 0.9f}, {"lower:Ana, director", 1.0f}}));
  // Both copies of "plugin:" leave the id; the bare prefix is a band with an empty id; the
  // muted track gives no band.
  EXPECT_EQ(plugin_items(tl, 50), (std::vector<PluginItem>{{"clip_band", "film_grain"}, {"clip_bare", ""}}));

  auto bands = plugin_items(tl, 50);
  EXPECT_EQ(plugin_signature(bands, 50, true), "no_plugins");
  EXPECT_EQ(plugin_signature({}, 50, false), "no_plugins");
  const std::string defaults = plugin_signature(bands, 50, false);
  EXPECT_EQ(defaults, "f50|clip_band=film_grain:-:-;clip_bare=:-:-");
  // What a band keeps names its picture exactly: any stored value or key changes the name.
  bands[0].values["amount"] = 0.25f;
  const std::string set = plugin_signature(bands, 50, false);
  bands[0].values["amount"] = 0.2500001f;
  EXPECT_NE(set, defaults);
  const std::string nudged = plugin_signature(bands, 50, false);
  EXPECT_NE(nudged, set);
  bands[0].key = ov_engine::cut::Key{};
  EXPECT_NE(plugin_signature(bands, 50, false), nudged);
  EXPECT_EQ(title_signature(title_items(tl, 30)), "Night Drive@0.90;lower:Ana, director@1.00");
}

TEST(ViewerKey, NamesEveryGradeAndKeyValue) {
  using ov_engine::gpu::ChromaKeyParams;
  using ov_engine::grade::GradeParams;
  const GradeParams g0;
  const ChromaKeyParams k0{{0.0f, 1.0f, 0.0f}, 0.35f, 0.12f, 0.5f, false};
  const std::string base = picture_key(7, 640, 360, g0, k0, "no_plugins", "");
  using GradeEdit = std::function<void(GradeParams&)>;
  using KeyEdit = std::function<void(ChromaKeyParams&)>;
  const std::pair<const char*, GradeEdit> grade_edits[] = {
      {"exposure", [](GradeParams& g) { g.exposure = 0.0001f; }},
      {"contrast", [](GradeParams& g) { g.contrast = 1.0001f; }},
      {"saturation", [](GradeParams& g) { g.saturation = 0.9999f; }},
      {"temperature", [](GradeParams& g) { g.temperature = 0.0002f; }},
      {"tint", [](GradeParams& g) { g.tint = 0.0002f; }},
      {"lift r", [](GradeParams& g) { g.lift[0] = 0.0001f; }},
      {"lift g", [](GradeParams& g) { g.lift[1] = 0.0001f; }},
      {"lift b", [](GradeParams& g) { g.lift[2] = 0.0001f; }},
      {"gamma r", [](GradeParams& g) { g.gamma[0] = 1.0001f; }},
      {"gamma g", [](GradeParams& g) { g.gamma[1] = 1.0001f; }},
      {"gamma b", [](GradeParams& g) { g.gamma[2] = 1.0001f; }},
      {"gain r", [](GradeParams& g) { g.gain[0] = 0.9999f; }},
      {"gain g", [](GradeParams& g) { g.gain[1] = 0.9999f; }},
      {"gain b", [](GradeParams& g) { g.gain[2] = 0.9999f; }},
      {"vignette", [](GradeParams& g) { g.vignette = 0.0004f; }},
  };
  for (const auto& [name, edit] : grade_edits) {
    GradeParams g = g0;
    edit(g);
    EXPECT_NE(picture_key(7, 640, 360, g, k0, "no_plugins", ""), base) << name;
  }
  const std::pair<const char*, KeyEdit> key_edits[] = {
      {"enabled", [](ChromaKeyParams& k) { k.enabled = true; }},
      {"colour r", [](ChromaKeyParams& k) { k.color[0] = 0.001f; }},
      {"colour g", [](ChromaKeyParams& k) { k.color[1] = 0.999f; }},
      {"colour b", [](ChromaKeyParams& k) { k.color[2] = 0.001f; }},
      {"tolerance", [](ChromaKeyParams& k) { k.tolerance = 0.3501f; }},
      {"softness", [](ChromaKeyParams& k) { k.softness = 0.1201f; }},
      {"spill", [](ChromaKeyParams& k) { k.spill = 0.5001f; }},
  };
  for (const auto& [name, edit] : key_edits) {
    ChromaKeyParams k = k0;
    edit(k);
    EXPECT_NE(picture_key(7, 640, 360, g0, k, "no_plugins", ""), base) << name;
  }
  EXPECT_NE(picture_key(8, 640, 360, g0, k0, "no_plugins", ""), base);  // another decoded frame
  EXPECT_EQ(picture_key(7, 640, 360, g0, k0, "no_plugins", ""), base);
}

// ---- Processing ----

class CountingOps final : public PictureOps {
 public:
  int processed = 0;
  int plugin_runs = 0;
  bool fail = false;
  std::vector<std::string> plugin_ids;

  ov_engine::EngineResult<std::vector<uint8_t>> process(uint32_t, uint32_t, std::span<const uint8_t> rgba,
                                                        const ov_engine::grade::GradeParams& grade,
                                                        const ov_engine::gpu::ChromaKeyParams&) override {
    ++processed;
    if (fail) return std::unexpected(ov_engine::EngineError::media("gpu lost"));
    std::vector<uint8_t> out(rgba.begin(), rgba.end());
    // A visible stand-in for a grade: exposure above 0 lifts red.
    if (grade.exposure > 0.0f)
      for (size_t i = 0; i < out.size(); i += 4) out[i] = 250;
    return out;
  }
  ov_engine::EngineResult<std::vector<uint8_t>> plugins(uint32_t, uint32_t, std::span<const uint8_t> rgba,
                                                        std::span<const ov_engine::gpu::PluginPass> passes, bool,
                                                        float) override {
    ++plugin_runs;
    for (const auto& p : passes) plugin_ids.push_back(p.manifest.get().id);
    return std::vector<uint8_t>(rgba.begin(), rgba.end());
  }
};

// Stills come from a table instead of files; videos decode after a gate opens, stills after
// theirs (or after 5 s, so that a decode on the wrong thread shows as a failed test, not a hang).
// A video's frames from `held_from` on wait until it is raised: a decoder that falls behind, as
// on a busy machine.
class StandInSource final : public vio::FrameSource {
 public:
  std::atomic<int> still_decodes{0};
  std::atomic<int> window_decodes{0};
  std::atomic<bool> open{true};
  std::atomic<int64_t> held_from{std::numeric_limits<int64_t>::max()};
  std::atomic<bool> stills_open{true};
  std::mutex mutex;
  std::thread::id still_thread;  // where the last still was decoded

  ov_engine::EngineResult<vio::MediaProbe> probe(const std::filesystem::path& path, std::stop_token) override {
    if (path.filename() == "broken.mp4") return std::unexpected(ov_engine::EngineError::media("not media"));
    return vio::MediaProbe{ov_core::model::FrameRate(24), 10.0, 240, 64, 36, false};
  }
  ov_engine::EngineResult<uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                                  std::stop_token stop) override {
    ++window_decodes;
    while (!open && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    uint64_t given = 0;
    for (uint64_t i = 0; i < request.count && !stop.stop_requested(); ++i) {
      while (request.first + static_cast<int64_t>(i) >= held_from && !stop.stop_requested())
        std::this_thread::sleep_for(1ms);
      vio::Rgba8Frame frame(std::size_t{request.width} * request.height * 4, 40);
      ++given;
      if (sink(frame) == vio::FrameFlow::Stop) break;
    }
    return given;
  }
  ov_engine::EngineResult<ov_engine::image::RgbaImage> decode_still(const std::filesystem::path& path) override {
    ++still_decodes;
    {
      std::lock_guard lock(mutex);
      still_thread = std::this_thread::get_id();
    }
    for (int i = 0; i < 5000 && !stills_open; ++i) std::this_thread::sleep_for(1ms);
    if (path.filename() == "broken.png") return std::unexpected(ov_engine::EngineError::media("bad png"));
    return ov_engine::image::RgbaImage::filled(64, 36, 10, 20, 30, 255);
  }
};

struct Rig {
  Project project;
  std::shared_ptr<StandInSource> source = std::make_shared<StandInSource>();
  vio::StreamingFrameCache cache = vio::StreamingFrameCache::with_source(320, 32, source);
  std::atomic<int> wakes{0};
  StillLoader stills{cache, [this] { ++wakes; }};
  CountingOps ops;
  ov_app::ui::MemoryTextureStore textures;
  ViewerState state;
  PictureSettings settings;
  model::Track video = track("v", TrackKind::Video, 0);
  model::Track titles = track("t", TrackKind::Titles, 1);
  model::MediaItem still = item("still", "media/still.png", MediaKind::Image);

  Rig() {
    project.tracks = {video, titles};
    project.bin = {still};
    // So long that a still's drift over its clip stays below a float's step over the frames
    // these tests draw: the still is one picture throughout (the drift has its own test).
    project.clips = {clip("s", video, media(still), 0, 1'000'000'000)};
  }
  PictureContext ctx() {
    PictureContext c{&cache, &ops, nullptr, &textures, {}};
    c.stills = &stills;
    return c;
  }
  // One drawn frame; a still asked for in it is drawn again once the loader has answered, as
  // the loader's wake-up makes the app do.
  PictureStep update(const PictureContext& c, const SourceInputs& in) {
    PictureStep s = update_picture(state, c, settings, in);
    const auto* media = std::get_if<MediaSource>(&s.source);
    if (s.waiting && media != nullptr && vio::is_image_path(media->path)) {
      stills.wait_idle();
      s = update_picture(state, c, settings, in);
    }
    return s;
  }
  PictureStep step(int64_t f) {
    const ProjectView view = project.view();
    return update(ctx(), SourceInputs{&view, f, 24.0});
  }
  // Draws frame `f` until its picture shows, as the frame loop does while the decoder works
  // on it: whether a frame is decoded yet depends on how busy the machine is. False when it
  // did not show within 10 s.
  bool shows(int64_t f) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!step(f).processed) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits until the cache has no window load left (false after 10 s).
  bool loads_settle() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cache.loads_in_flight() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST(ViewerProcessing, OnlyWhenTheKeyChangesIntoOneTexture) {
  Rig rig;
  auto first = rig.step(0);
  EXPECT_TRUE(first.processed);
  EXPECT_EQ(rig.state.media_path, "media/still.png");
  ASSERT_TRUE(rig.state.texture);
  EXPECT_EQ(rig.state.frame_width, 64u);
  EXPECT_EQ(rig.state.frame_height, 36u);
  ASSERT_TRUE(rig.state.last_frame.rgba);
  EXPECT_EQ(rig.state.last_frame.rgba->size(), 64u * 36 * 4);
  const ImTextureID id = rig.state.texture->id;
  // Nothing to grade: the picture engine is not asked.
  EXPECT_EQ(rig.ops.processed, 0);

  // Paused and unchanged, or the playhead moving within one decoded still: no work at all.
  for (int64_t f : {0, 0, 5, 50}) EXPECT_FALSE(rig.step(f).processed) << f;
  EXPECT_EQ(rig.ops.processed, 0);
  EXPECT_EQ(rig.textures.upload_count(), 1u);

  // Each edit: exactly one re-render, into the same texture.
  rig.settings.live_grade = LiveGrade{rig.project.clips[0].id, {}};
  rig.settings.live_grade->grade.tint = 0.1f;
  EXPECT_TRUE(rig.step(50).processed);
  EXPECT_FALSE(rig.step(50).processed);
  rig.settings.live_grade->grade.saturation = 0.5f;
  EXPECT_TRUE(rig.step(50).processed);
  rig.settings.live_grade->grade.exposure = 1.0f;
  EXPECT_TRUE(rig.step(50).processed);
  EXPECT_EQ(rig.ops.processed, 3);
  EXPECT_EQ(rig.textures.size(), 1u);
  EXPECT_EQ(rig.state.texture->id, id);
  EXPECT_EQ(rig.textures.pixels(kViewerTexture)->at(0), 250);  // the graded picture is shown

  // Emptying the key (a muted track, an opened project) forces one re-render.
  rig.state.texture_key.clear();
  EXPECT_TRUE(rig.step(50).processed);
  EXPECT_EQ(rig.ops.processed, 4);
  EXPECT_EQ(rig.source->still_decodes, 1);  // the still was decoded once
}

TEST(ViewerProcessing, TitlesFadeAndChangeTheKey) {
  Rig rig;
  rig.project.clips.push_back(clip("t", rig.titles, title("Hello"), 10, 30));
  EXPECT_TRUE(rig.step(5).processed);
  EXPECT_FALSE(rig.step(9).processed);  // not yet under the title
  EXPECT_TRUE(rig.step(10).processed);   // listed at opacity 0
  EXPECT_TRUE(rig.step(15).processed);   // half way in
  EXPECT_TRUE(rig.step(20).processed);   // fully in
  EXPECT_FALSE(rig.step(25).processed);  // still fully in: same picture
  EXPECT_EQ(rig.ops.processed, 0);       // titles are drawn without the picture engine
}

TEST(ViewerProcessing, PluginBandsRunKnownPluginsUnlessBypassed) {
  Rig rig;
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  auto fx = track("fx", TrackKind::Plugins, 2);
  rig.project.tracks.push_back(fx);
  rig.project.clips.push_back(clip("band", fx, title("plugin:official.film_look"), 0, 100));
  rig.project.clips.push_back(clip("unknown", fx, title("plugin:nobody.nothing"), 0, 100));
  const ProjectView view = rig.project.view();
  PictureContext ctx = rig.ctx();
  ctx.plugins = &registry;
  EXPECT_TRUE(rig.update(ctx, SourceInputs{&view, 3, 24.0}).processed);
  EXPECT_EQ(rig.ops.plugin_runs, 1);
  EXPECT_EQ(rig.ops.plugin_ids, std::vector<std::string>{"official.film_look"});  // the unknown id is skipped
  // The frame index is part of a plug-in picture's key: the next frame renders again.
  EXPECT_TRUE(rig.update(ctx, SourceInputs{&view, 4, 24.0}).processed);
  rig.settings.bypass_plugins = true;
  EXPECT_TRUE(rig.update(ctx, SourceInputs{&view, 4, 24.0}).processed);
  EXPECT_FALSE(rig.update(ctx, SourceInputs{&view, 5, 24.0}).processed);
  EXPECT_EQ(rig.ops.plugin_runs, 2);
}

// A bare "plugin:" is a band whose plug-in is not installed: listed in the picture's key like
// any band, never run.
TEST(ViewerProcessing, ABarePluginPrefixIsABandOfNoInstalledPlugin) {
  Rig rig;
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  auto fx = track("fx", TrackKind::Plugins, 2);
  rig.project.tracks.push_back(fx);
  rig.project.clips.push_back(clip("bare", fx, title("plugin:"), 0, 100));
  rig.project.clips.push_back(clip("twice", fx, title("plugin:plugin:"), 0, 100));
  const ProjectView view = rig.project.view();
  const TimelineView tl{rig.project.tracks, rig.project.clips};
  EXPECT_EQ(plugin_items(tl, 3), (std::vector<PluginItem>{{"clip_bare", ""}, {"clip_twice", ""}}));
  EXPECT_TRUE(title_items(tl, 3).empty()) << "no title either";
  PictureContext ctx = rig.ctx();
  ctx.plugins = &registry;
  EXPECT_TRUE(rig.update(ctx, SourceInputs{&view, 3, 24.0}).processed);
  EXPECT_EQ(rig.ops.plugin_runs, 0);
  EXPECT_NE(rig.state.texture_key.find("clip_bare=:"), std::string::npos) << rig.state.texture_key;
}

TEST(ViewerProcessing, ATitleOverNothingShowsOnBlack) {
  Rig rig;
  rig.project.clips = {clip("t", rig.titles, title("THE END"), 0, 48)};
  const PictureStep s = rig.step(20);
  EXPECT_TRUE(s.processed);
  EXPECT_TRUE(s.titles_only) << "not the empty viewer's placeholder";
  const auto* px = rig.textures.pixels(kViewerTexture);
  ASSERT_TRUE(px);
  EXPECT_EQ((std::array<uint8_t, 4>{(*px)[0], (*px)[1], (*px)[2], (*px)[3]}), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  size_t lit = 0;
  for (size_t i = 0; i < px->size(); i += 4) lit += (*px)[i] > 200;
  EXPECT_GT(lit, 100u) << "the title's letters";
  EXPECT_FALSE(rig.step(21).processed) << "the same picture: no work";
}

TEST(ViewerProcessing, ThreeDClipsRenderIntoTheSameTexture) {
  Rig rig;
  auto rail = track("rail", TrackKind::ThreeD, 3);
  rig.project.tracks.push_back(rail);
  rig.project.clips = {clip("r", rail, scene3d(), 0, 48)};
  int renders = 0;
  float last_t = -1.0f;
  const ProjectView view = rig.project.view();
  PictureContext ctx = rig.ctx();
  ctx.render_3d = [&](float t) -> std::optional<std::vector<uint8_t>> {
    ++renders;
    last_t = t;
    return std::vector<uint8_t>(std::size_t{k3dWidth} * k3dHeight * 4, 77);
  };
  EXPECT_TRUE(update_picture(rig.state, ctx, rig.settings, SourceInputs{&view, 12, 24.0}).processed);
  EXPECT_FLOAT_EQ(last_t, 0.5f);
  EXPECT_FALSE(update_picture(rig.state, ctx, rig.settings, SourceInputs{&view, 12, 24.0}).processed);
  EXPECT_EQ(renders, 1);
  // Another pass, lens or light level renders it again.
  ctx.render_3d_signature = "Clay|0.00|2.20,1.15";
  EXPECT_TRUE(update_picture(rig.state, ctx, rig.settings, SourceInputs{&view, 12, 24.0}).processed);
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(rig.state.frame_width, k3dWidth);
  EXPECT_EQ(rig.textures.size(), 1u);
}

TEST(ViewerProcessing, APlayingCutsThreeDClipsAreRenderedAndComposedAheadOffTheWindowsThread) {
  // A 3D clip played: each frame's render (its value the clip's frame) is made on the
  // composer's workers before the playhead gets there, and the window only shows it; a still
  // exported at its own size is composed from the render that came with it.
  Rig rig;
  auto rail = track("rail", TrackKind::ThreeD, 3);
  rig.project.tracks.push_back(rail);
  rig.project.clips = {clip("r", rail, scene3d(), 0, 48)};
  rig.state.room = std::pair{640u, 360u};
  const ProjectView view = rig.project.view();
  auto render_at = [](float t) {
    return std::vector<uint8_t>(std::size_t{k3dWidth} * k3dHeight * 4, static_cast<uint8_t>(std::lround(t * 24.0f)));
  };
  const std::thread::id window_thread = std::this_thread::get_id();
  std::atomic<int> here{0}, ahead_renders{0}, ahead_on_window{0};
  ComposeAhead ahead;
  PictureContext c = rig.ctx();
  c.ahead = &ahead;
  c.render_3d = [&](float t) -> std::optional<std::vector<uint8_t>> {
    ++here;
    return render_at(t);
  };
  c.render_3d_ahead = [&] {
    return std::function<std::optional<std::vector<uint8_t>>(float)>(
        [&](float t) -> std::optional<std::vector<uint8_t>> {
          ++ahead_renders;
          if (std::this_thread::get_id() == window_thread) ++ahead_on_window;
          return render_at(t);
        });
  };
  for (int64_t t = 0; t < 40; ++t) {
    SourceInputs in{&view, t, 24.0, true};
    in.loop_frames = 48;
    EXPECT_TRUE(update_picture(rig.state, c, rig.settings, in).processed) << "frame " << t;
    ASSERT_EQ(rig.state.last_frame.width, 640u);
    ASSERT_TRUE(rig.state.last_frame.rgba);
    EXPECT_EQ(rig.state.last_frame.rgba->front(), static_cast<uint8_t>(t)) << "frame " << t << " shows another render";
    rig.state.drawn = ViewerState::Drawn{t, 0, false};
    ahead.wait_idle();
  }
  // The first picture may be made before the composer has begun it; none after.
  EXPECT_LE(here.load(), 1) << "3D pictures rendered in the frame that drew them";
  EXPECT_LE(rig.state.composed_here, 1u);
  EXPECT_GE(ahead_renders.load(), 39);
  EXPECT_EQ(ahead_on_window.load(), 0);
  const LastFrame own = own_size_picture(rig.state.last_frame, nullptr, nullptr);
  ASSERT_EQ(own.width, k3dWidth);
  ASSERT_TRUE(own.rgba);
  ASSERT_EQ(own.rgba->size(), std::size_t{k3dWidth} * k3dHeight * 4);
  EXPECT_EQ(own.rgba->front(), 39);
}

TEST(ViewerProcessing, EngineErrorsShowTheUnprocessedPicture) {
  Rig rig;
  rig.ops.fail = true;
  rig.settings.live_grade = LiveGrade{rig.project.clips[0].id, {}};
  rig.settings.live_grade->grade.exposure = 1.0f;
  EXPECT_TRUE(rig.step(0).processed);
  EXPECT_EQ(rig.ops.processed, 1);
  EXPECT_EQ(rig.textures.pixels(kViewerTexture)->at(0), 10);
  // No engine at all: unprocessed as well.
  Rig bare;
  const ProjectView view = bare.project.view();
  PictureContext ctx = bare.ctx();
  ctx.engine = nullptr;
  EXPECT_TRUE(bare.update(ctx, SourceInputs{&view, 0, 24.0}).processed);
  EXPECT_EQ(bare.textures.pixels(kViewerTexture)->at(2), 30);
}

TEST(ViewerProcessing, AFileThatNeverDecodesIsNotRetriedAndDoesNotKeepDrawing) {
  Rig rig;
  rig.project.bin[0].rel_path = "media/broken.png";
  for (int i = 0; i < 5; ++i) {
    auto s = rig.step(0);
    EXPECT_FALSE(s.processed);
    EXPECT_FALSE(s.waiting) << "a failed file must not ask for more frames";
  }
  EXPECT_EQ(rig.source->still_decodes, 1);
  EXPECT_FALSE(rig.state.texture);

  // A video whose probe fails: one load is tried, then nothing more.
  Rig video;
  auto movie = item("movie", "media/broken.mp4", MediaKind::Video);
  video.project.bin = {movie};
  video.project.clips = {clip("m", video.video, media(movie), 0, 100)};
  video.step(0);
  ASSERT_TRUE(video.loads_settle());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(video.step(0).waiting);
}

TEST(ViewerProcessing, AVideoFrameOnItsWayAsksForRedrawsThenShows) {
  // The next frame comes from the decoder's thread: at once, or after the viewer has asked for
  // it (a decoder that falls behind, held here until the test lets it go on).
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "decoder behind" : "decoder keeping up");
    Rig rig;
    auto movie = item("movie", "media/movie.mp4", MediaKind::Video);
    rig.project.bin = {movie};
    rig.project.clips = {clip("m", rig.video, media(movie), 0, 100)};
    // Graded, so that each picture made is one pass of the (counting) picture engine.
    rig.project.clips[0].grade_json = ov_engine::grade::GradeParams{1.0f}.serialize();
    rig.source->open = false;
    if (behind) rig.source->held_from = 4;
    auto first = rig.step(3);
    EXPECT_TRUE(first.waiting);
    EXPECT_FALSE(first.processed);
    rig.source->open = true;
    EXPECT_TRUE(rig.shows(3));
    EXPECT_EQ(rig.ops.processed, 1);
    if (behind) {
      // Frame 4 is not decoded yet: frame 3 stays up, with no work.
      EXPECT_FALSE(rig.step(4).processed);
      EXPECT_EQ(rig.ops.processed, 1);
      rig.source->held_from = std::numeric_limits<int64_t>::max();
    }
    // The next frame of the same window is another decoded frame: one more render once it is
    // there, then none.
    EXPECT_TRUE(rig.shows(4));
    EXPECT_FALSE(rig.step(4).processed);
    EXPECT_EQ(rig.ops.processed, 2);
  }
}

// ---- Each clip's grade, the live grade's one target ----

// Two clips of one video, the second with a grade saved to it; the counting engine turns red
// to 250 for a grade that lifts exposure.
struct GradeRig : Rig {
  model::MediaItem movie = item("movie", "media/movie.mp4", MediaKind::Video);
  GradeRig() {
    project.bin = {movie};
    project.clips = {clip("plain", video, media(movie), 0, 10), clip("graded", video, media(movie), 10, 10)};
    ov_engine::grade::GradeParams brighter;
    brighter.exposure = 1.0f;
    project.clips[1].grade_json = brighter.serialize();
  }
  // The red of the picture shown at f (after it has been decoded and processed).
  int red_at(int64_t f, uint8_t lower = kLowerTimeline, std::optional<ids::MediaId> focused = std::nullopt) {
    const ProjectView view = project.view();
    const SourceInputs in{&view, f, 24.0, false, lower, std::move(focused)};
    // Asked, decoded, then drawn.
    update(ctx(), in);
    EXPECT_TRUE(loads_settle());
    update(ctx(), in);
    const auto* px = textures.pixels(kViewerTexture);
    return px == nullptr ? -1 : px->at(0);
  }
};

TEST(ViewerGrade, EachClipShowsItsOwnSavedGrade) {
  GradeRig rig;
  EXPECT_EQ(rig.red_at(5), 40);
  EXPECT_EQ(rig.red_at(15), 250) << "the grade saved to the clip";
  EXPECT_EQ(rig.red_at(5), 40) << "and on that clip only";
  // An agent's set_clip_grade reaches the copy: the next frame drawn shows it.
  rig.project.clips[0].grade_json = rig.project.clips[1].grade_json;
  EXPECT_TRUE(rig.step(5).processed);
  EXPECT_EQ(rig.red_at(5), 250);
  rig.project.clips[1].grade_json.reset();
  EXPECT_EQ(rig.red_at(15), 40);
}

TEST(ViewerGrade, TheLiveGradePreviewsOnItsTargetAlone) {
  GradeRig rig;
  ov_engine::grade::GradeParams lift;
  lift.exposure = 0.5f;
  // On a clip: that clip shows it in place of its saved grade; the others keep theirs.
  rig.settings.live_grade = LiveGrade{ids::ClipId("clip_plain"), lift};
  EXPECT_EQ(rig.red_at(5), 250);
  rig.settings.live_grade = LiveGrade{ids::ClipId("clip_graded"), ov_engine::grade::GradeParams{}};
  EXPECT_EQ(rig.red_at(15), 40) << "the preview replaces the saved grade";
  EXPECT_EQ(rig.red_at(5), 40);
  // On no clip: the focused bin item's own picture only, never the cut.
  rig.settings.live_grade = LiveGrade{std::nullopt, lift};
  EXPECT_EQ(rig.red_at(5), 40);
  EXPECT_EQ(rig.red_at(0, kLowerBin, rig.movie.id), 250);
  rig.settings.live_grade.reset();
  EXPECT_EQ(rig.red_at(0, kLowerBin, rig.movie.id), 40) << "a bin item has no grade of its own";
  EXPECT_EQ(rig.red_at(15), 250);
}

// ---- Speed, holds and titles on any picture track ----

TEST(ViewerSource, RetimedClipsShowTheFramesTheirSpeedGives) {
  Cut cut;
  cut.clips[1].speed = 2.0;  // b: from 30, every other frame
  auto hold = clip("h", cut.v0, media(cut.movie), 40, 10, 7);
  hold.speed = 0.0;
  cut.clips.push_back(hold);  // over b, on b's track
  const ProjectView view = cut.view();
  struct Case {
    int64_t f;
    Source want;
  };
  // b's shot at 2.0x runs over source frames 30 to 30 + 49 x 2; the hold's is its one frame.
  const Case cases[] = {{10, want(cut, cut.movie, 30, 30, 129)}, {11, want(cut, cut.movie, 32, 30, 129)},
                        {39, want(cut, cut.movie, 88, 30, 129)}, {40, want(cut, cut.movie, 7, 7, 8)},
                        {49, want(cut, cut.movie, 7, 7, 8)},     {50, want(cut, cut.movie, 110, 30, 129)}};
  for (const Case& c : cases) EXPECT_EQ(choose_source(SourceInputs{&view, c.f, 24.0}), c.want) << c.f;
}

TEST(ViewerSource, ATitleOnASecondVideoTrackShowsOverTheShotBelow) {
  Cut cut;
  // On v0, the upper video track, after b has ended: over a's shot on v1 below.
  cut.clips.push_back(clip("title", cut.v0, title("NIGHT DRIVE"), 60, 30));
  cut.clips.push_back(clip("under", cut.v1, title("Covered"), 20, 20));  // below b: b covers it
  const ProjectView view = cut.view();
  EXPECT_EQ(choose_source(SourceInputs{&view, 70, 24.0}), Source(want(cut, cut.upper, 70, 0, 100)));
  const TimelineView tl{cut.tracks, cut.clips};
  EXPECT_EQ(title_items(tl, 75), (std::vector<TitleItem>{{"NIGHT DRIVE", 1.0f}}));
  EXPECT_TRUE(title_items(tl, 30).empty()) << "a title below the shown clip's track is covered";
}

// Both shots of a dissolve are shown at once: the incoming one is planned from before its
// in-point, when the dissolve begins, beside the outgoing one.
TEST(ViewerLookAhead, ADissolvePlansBothShots) {
  Project p;
  auto video = track("v", TrackKind::Video, 0);
  auto a = item("a", "media/a.mp4", MediaKind::Video);
  auto b = item("b", "media/b.mp4", MediaKind::Video);
  p.tracks = {video};
  p.bin = {a, b};
  p.clips = {clip("a", video, media(a), 0, 48, 0), clip("b", video, media(b), 48, 48, 100)};
  model::Transition t;
  t.track_id = video.id;
  t.from_clip_id = p.clips[0].id;
  t.to_clip_id = p.clips[1].id;
  t.kind = model::TransitionKind::CrossDissolve;
  t.duration_frames = 24;
  p.transitions = {t};
  const ProjectView view = p.view();
  const auto plan = plan_ahead(SourceInputs{&view, 30, 24.0, true}, 24);
  auto of = [&](const model::MediaItem& m, int64_t due) {
    return std::ranges::find_if(plan, [&](const auto& r) { return r.path == p.dir.path() / m.rel_path && r.due == due; });
  };
  // a from 30 on, through the dissolve; b before its in-point from the dissolve's first frame.
  ASSERT_NE(of(a, 30), plan.end());
  ASSERT_NE(of(b, 36), plan.end());
  EXPECT_EQ(of(b, 36)->first, 88);
  EXPECT_EQ(of(b, 36)->count, 12);
  // What is due first comes first.
  EXPECT_TRUE(std::ranges::is_sorted(plan, {}, &ov_engine::video_io::PlannedRun::due));
  // b's own frames from the cut on are its run as the picture.
  ASSERT_NE(of(b, 48), plan.end());
  EXPECT_EQ(of(b, 48)->first, 100);
}

TEST(ViewerLookAhead, RetimedShotsPlanTheFramesTheyShowAndAHoldItsOne) {
  Project p;
  auto video = track("v", TrackKind::Video, 0);
  auto a = item("a", "media/a.mp4", MediaKind::Video);
  auto b = item("b", "media/b.mp4", MediaKind::Video);
  auto c = item("c", "media/c.mp4", MediaKind::Video);
  p.tracks = {video};
  p.bin = {a, b, c};
  p.clips = {clip("fast", video, media(a), 0, 12, 8), clip("hold", video, media(b), 12, 12, 14),
             clip("slow", video, media(c), 24, 12, 30)};
  p.clips[0].speed = 2.0;
  p.clips[1].speed = 0.0;
  p.clips[2].speed = 0.5;
  const ProjectView view = p.view();
  SourceInputs in{&view, 0, 24.0, true};
  const auto plan = plan_ahead(in, 36);
  ASSERT_EQ(plan.size(), 3u);
  // 2.0x: 8, 10 ... 30 out of 8 .. 30.
  EXPECT_EQ(plan[0].path, p.dir.path() / a.rel_path);
  EXPECT_EQ(plan[0].first, 8);
  EXPECT_EQ(plan[0].count, 23);
  std::vector<int64_t> even;
  for (int64_t k = 8; k <= 30; k += 2) even.push_back(k);
  EXPECT_EQ(plan[0].only, even);
  EXPECT_EQ(plan[0].shot_end, 31);
  EXPECT_FALSE(plan[0].shot_ahead);
  // The hold: its one frame.
  EXPECT_EQ(plan[1].first, 14);
  EXPECT_EQ(plan[1].count, 1);
  EXPECT_TRUE(plan[1].only.empty());
  EXPECT_EQ(plan[1].shot_end, 15);
  EXPECT_TRUE(plan[1].shot_ahead);
  EXPECT_EQ(plan[1].due, 12);
  // 0.5x: every frame of half the span.
  EXPECT_EQ(plan[2].first, 30);
  EXPECT_EQ(plan[2].count, 6);
  EXPECT_TRUE(plan[2].only.empty());
  EXPECT_EQ(plan[2].due, 24);

  // While the playhead is in the hold, its frame stays planned, first.
  in.frame = 20;
  const auto in_hold = plan_ahead(in, 36);
  ASSERT_FALSE(in_hold.empty());
  EXPECT_EQ(in_hold[0].path, p.dir.path() / b.rel_path);
  EXPECT_EQ(in_hold[0].first, 14);
  EXPECT_EQ(in_hold[0].count, 1);
  EXPECT_EQ(in_hold[0].due, 20);
  EXPECT_FALSE(in_hold[0].shot_ahead);
}

TEST(ViewerLookAhead, ShuttlePlansBackwardsOneGroupAtATimeAndFastForwardEveryNthFrame) {
  Project p;
  auto video = track("v", TrackKind::Video, 0);
  auto a = item("a", "media/a.mp4", MediaKind::Video);
  p.tracks = {video};
  p.bin = {a};
  p.clips = {clip("m", video, media(a), 0, 200, 0)};
  const ProjectView view = p.view();
  struct Want {
    int64_t first, count;
    std::vector<int64_t> only;
    int64_t due;
  };
  struct Case {
    const char* what;
    int64_t frame;
    double rate;
    int64_t horizon;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"backwards at 1x: the playhead's group first, each group whole", 100, -1.0, 60,
       {{96, 5, {}, 100}, {48, 48, {}, 105}, {41, 7, {}, 153}}},
      {"forwards at 4x: multiples of 4 from the one shown", 10, 4.0, 5, {{8, 17, {8, 12, 16, 20, 24}, 10}}},
      {"backwards at 2x: multiples of 2 from the one above", 101, -2.0, 3, {{98, 5, {98, 100, 102}, 101}}},
      {"backwards stops at the start without a loop", 3, -1.0, 10, {{0, 4, {}, 3}}},
  };
  for (const Case& c : cases) {
    SourceInputs in{&view, c.frame, 24.0, true};
    in.play_rate = c.rate;
    const auto plan = plan_ahead(in, c.horizon, 48);
    ASSERT_EQ(plan.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].first, c.want[i].first) << c.what << " run " << i;
      EXPECT_EQ(plan[i].count, c.want[i].count) << c.what << " run " << i;
      EXPECT_EQ(plan[i].only, c.want[i].only) << c.what << " run " << i;
      EXPECT_EQ(plan[i].due, c.want[i].due) << c.what << " run " << i;
      EXPECT_FALSE(plan[i].shot_ahead) << c.what << " run " << i;
      EXPECT_EQ(plan[i].backwards, c.rate < 0.0) << c.what << " run " << i;
    }
  }
  // What the viewer shows while shuttling: the frame the plan brought last.
  EXPECT_EQ(shuttle_frame(10, 1.0, 0), 10);
  EXPECT_EQ(shuttle_frame(10, 4.0, 0), 8);
  EXPECT_EQ(shuttle_frame(10, -4.0, 0), 12);
  EXPECT_EQ(shuttle_frame(12, -4.0, 0), 12);
  EXPECT_EQ(shuttle_frame(10, -4.0, 12), 8) << "never the loop's end";
}

// Footage at its own rate on a 24 fps cut: the viewer asks for and plans the file's frames at
// the instants the timeline gives (in-point 36 is 1.5 s: frame 45 of 30 fps footage), skipping
// at a faster file's rate and planning a frame of a slower one once.
TEST(ViewerLookAhead, FilesOfOtherRatesShowAndPlanTheirFramesAtTheTimelinesInstants) {
  Project p;
  auto video = track("v", TrackKind::Video, 0);
  auto fast = item("fast", "media/thirty.mp4", MediaKind::Video);
  auto slow = item("slow", "media/twenty.mp4", MediaKind::Video);
  auto unknown = item("unknown", "media/unprobed.mp4", MediaKind::Video);
  p.tracks = {video};
  p.bin = {fast, slow, unknown};
  p.clips = {clip("a", video, media(fast), 0, 12, 36), clip("b", video, media(slow), 12, 12, 36),
             clip("c", video, media(unknown), 24, 12, 36)};
  ProjectView view = p.view();
  view.file_rate = [&](const std::filesystem::path& path) -> std::optional<model::FrameRate> {
    if (path.filename() == "thirty.mp4") return model::FrameRate(30);
    if (path.filename() == "twenty.mp4") return model::FrameRate(20);
    return std::nullopt;  // not probed yet
  };
  // 30 fps: source frames 36 .. 47 are file frames round(n x 1.25), the shot 45 .. 59.
  EXPECT_EQ(choose_source(SourceInputs{&view, 0, 24.0}), Source(want(p, fast, 45, 45, 60)));
  EXPECT_EQ(choose_source(SourceInputs{&view, 2, 24.0}), Source(want(p, fast, 48, 45, 60)));
  // 20 fps: round(n x 20 / 24), the shot 30 .. 39.
  EXPECT_EQ(choose_source(SourceInputs{&view, 13, 24.0}), Source(want(p, slow, 31, 30, 40)));
  // A file not probed yet: which of its frames shows is not known either.
  const Source unprobed = choose_source(SourceInputs{&view, 24, 24.0});
  const auto* waiting = std::get_if<MediaSource>(&unprobed);
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(waiting->counted);

  const auto plan = plan_ahead(SourceInputs{&view, 0, 24.0, true}, 36);
  ASSERT_EQ(plan.size(), 2u) << "a file of unknown rate is planned once it is probed";
  EXPECT_EQ(plan[0].first, 45);
  EXPECT_EQ(plan[0].count, 15);
  EXPECT_EQ(plan[0].only, (std::vector<int64_t>{45, 46, 48, 49, 50, 51, 53, 54, 55, 56, 58, 59}));
  EXPECT_EQ(plan[0].shot_end, 60);
  EXPECT_EQ(plan[1].first, 30);
  EXPECT_EQ(plan[1].count, 10);
  EXPECT_TRUE(plan[1].only.empty()) << "each frame of the slower file is shown, some twice";
  EXPECT_EQ(plan[1].shot_end, 40);
  EXPECT_EQ(plan[1].due, 12);
}

// ---- Stills: decoded off the thread that draws ----

TEST(ViewerStills, AStillOfTheCutDriftsOverItsClipAsInTheExport) {
  Rig rig;
  rig.project.clips[0].duration_frames = 100;
  EXPECT_TRUE(rig.step(0).processed);
  EXPECT_NE(rig.state.texture_key.find("|z1"), std::string::npos) << rig.state.texture_key;
  EXPECT_TRUE(rig.step(50).processed) << "a new zoom is a new picture";
  EXPECT_NE(rig.state.texture_key.find("|z1.03"), std::string::npos) << rig.state.texture_key;
  EXPECT_FALSE(rig.step(50).processed);
  // Focused in the bin, the same still does not drift.
  const ProjectView view = rig.project.view();
  EXPECT_TRUE(rig.update(rig.ctx(), SourceInputs{&view, 50, 24.0, false, kLowerBin, rig.still.id}).processed);
  EXPECT_NE(rig.state.texture_key.find("|z1"), std::string::npos);
  EXPECT_EQ(rig.state.texture_key.find("|z1.03"), std::string::npos);
}

TEST(ViewerStills, AStillThePlayingCutReachesIsDecodedAndComposedBeforeIt) {
  // A video shot, then a still: while the shot plays, the still is decoded on the loader's
  // thread and its first pictures composed ahead, so the cut to it shows it in its own frame,
  // composed off the frame that draws it.
  Rig rig;
  auto shot = item("shot", "media/shot.mp4", MediaKind::Video);
  rig.project.bin.push_back(shot);
  rig.project.clips = {clip("v", rig.video, media(shot), 0, 48), clip("s", rig.video, media(rig.still), 48, 48)};
  const ProjectView view = rig.project.view();
  ComposeAhead ahead;
  PictureContext c = rig.ctx();
  c.ahead = &ahead;
  for (int64_t t = 0; t < 48; ++t) {
    SourceInputs in{&view, t, 24.0, true};
    in.loop_frames = 96;
    (void)update_picture(rig.state, c, rig.settings, in);
    rig.state.drawn = ViewerState::Drawn{t, 0, false};
    // The frames go on as the decoders and the composer keep up.
    rig.stills.wait_idle();
    ahead.wait_idle();
  }
  EXPECT_EQ(rig.source->still_decodes, 1) << "the still was not decoded before the playhead reached it";
  const std::uint64_t composed_before = rig.state.composed_here;
  SourceInputs at_cut{&view, 48, 24.0, true};
  at_cut.loop_frames = 96;
  const PictureStep cut = update_picture(rig.state, c, rig.settings, at_cut);
  EXPECT_TRUE(cut.processed);
  EXPECT_FALSE(cut.waiting);
  EXPECT_EQ(rig.state.media_path, "media/still.png");
  EXPECT_EQ(rig.state.composed_here, composed_before) << "the still's picture was composed in the frame that drew it";
}

TEST(ViewerStills, APictureIsDecodedOnTheLoadersThreadWhileFramesGoOn) {
  Rig rig;
  rig.source->stills_open = false;  // the decode lasts until the test lets it end
  const ProjectView view = rig.project.view();
  const SourceInputs at0{&view, 0, 24.0};
  for (int i = 0; i < 3; ++i) {
    PictureStep s = update_picture(rig.state, rig.ctx(), rig.settings, at0);
    EXPECT_FALSE(s.processed);
    EXPECT_TRUE(s.waiting) << "draw again soon: the picture is on its way";
  }
  EXPECT_FALSE(rig.state.texture);
  for (int i = 0; i < 5000 && rig.source->still_decodes == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.source->still_decodes, 1);  // asked for once, however many frames ask
  {
    std::lock_guard lock(rig.source->mutex);
    EXPECT_NE(rig.source->still_thread, std::this_thread::get_id());
  }

  rig.source->stills_open = true;
  rig.stills.wait_idle();
  // The loader wakes the frame loop just after it turns idle, on its own thread.
  for (int i = 0; i < 5000 && rig.wakes == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(rig.wakes, 1) << "the frame loop is woken when the picture is there";
  PictureStep shown = update_picture(rig.state, rig.ctx(), rig.settings, at0);
  EXPECT_TRUE(shown.processed);
  EXPECT_FALSE(shown.waiting);
  ASSERT_TRUE(rig.state.texture);
  EXPECT_EQ(rig.state.frame_width, 64u);
  EXPECT_EQ(rig.source->still_decodes, 1);
}

TEST(ViewerStills, APictureTooLargeToDecodeIsRefusedAndShowsNothing) {
  // About 50 KB on disk that declares 20000 x 20000 pixels: 1.6 GB if it were decoded.
  Project project;
  std::filesystem::create_directories(project.dir / "media");
  ov_testing::write_black_png(project.dir / "media/huge.png", 20000, 20000);
  auto video = track("v", TrackKind::Video, 0);
  auto huge = item("huge", "media/huge.png", MediaKind::Image);
  project.tracks = {video};
  project.bin = {huge};
  project.clips = {clip("h", video, media(huge), 0, 48)};

  vio::StreamingFrameCache cache(960);
  StillLoader stills(cache, {});
  ov_app::ui::MemoryTextureStore textures;
  ViewerState state;
  PictureContext ctx{&cache, nullptr, nullptr, &textures, {}};
  ctx.stills = &stills;
  const ProjectView view = project.view();
  const SourceInputs at0{&view, 0, 24.0};

  EXPECT_TRUE(update_picture(state, ctx, PictureSettings{}, at0).waiting);
  stills.wait_idle();
  for (int i = 0; i < 3; ++i) {
    PictureStep s = update_picture(state, ctx, PictureSettings{}, at0);
    EXPECT_FALSE(s.processed);
    EXPECT_FALSE(s.waiting) << "a refused picture asks for nothing more";
  }
  EXPECT_FALSE(state.texture);
  EXPECT_EQ(state.media_path, "media/huge.png");
}

}  // namespace
}  // namespace ov_app::viewer

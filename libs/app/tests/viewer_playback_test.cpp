// A real short clip played through the real frame cache into the viewer panel, driven
// headlessly frame by frame; graded on the GPU when one is there. Then cuts of many short
// shots played through the cache with a stand-in decoder that is slow to start, on a clock the
// test moves itself.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/app/viewer/viewer.hpp"
#include "ov/views/timeline/state.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/ui/test_driver.hpp"
#include "viewer_fixture.hpp"

namespace ov_app::viewer {
namespace {

using namespace testing;

// 320x180, 24 fps, 2 s of ffmpeg's moving test pattern.
void make_clip(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:duration=2",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()};
  auto r = ov_core::sys::run(spec);
  ASSERT_TRUE(r && r->success());
}

TEST(ViewerPlayback, ARealClipPlaysThroughTheCache) {
  Project project;
  auto video = track("v", model::TrackKind::Video, 0);
  auto clip_item = item("clip", "media/clip.mp4", model::MediaKind::Video);
  ASSERT_NO_FATAL_FAILURE(make_clip(project.dir / clip_item.rel_path));
  project.tracks = {video};
  project.bin = {clip_item};
  project.clips = {clip("c", video, media(clip_item), 0, 48)};
  ov_engine::grade::GradeParams brighter;
  brighter.exposure = 1.0f;  // one stop brighter, saved to the clip
  project.clips[0].grade_json = brighter.serialize();
  const ProjectView view = project.view();

  auto engine = ov_engine::gpu::PictureEngine::new_headless();
  std::optional<EnginePictureOps> ops;
  if (engine) ops.emplace(*engine);
  ov_engine::video_io::StreamingFrameCache cache(960);
  ov_app::ui::MemoryTextureStore textures;
  ViewerState state;
  PictureSettings settings;
  const PictureContext ctx{&cache, ops ? &*ops : nullptr, nullptr, &textures, {}};
  std::optional<std::string> status;
  ViewerFrame frame;
  frame.project = &view;
  frame.rate = {24, 1};
  frame.end_secs = 2.0;
  frame.playing = true;
  frame.status = &status;

  ov_app::ui_test::Driver ui;
  int shown = 0;
  // Play one second at 24 frames a second of "wall time", giving the decoder up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last_key;
  double drawn_at = 0.0;  // the playhead of the last frame drawn
  while (frame.playhead_secs < 1.0 && std::chrono::steady_clock::now() < deadline) {
    ViewerActions a = ui.frame([&] { return draw_viewer_contents(state, ctx, settings, frame); });
    drawn_at = frame.playhead_secs;
    if (state.texture_key != last_key) {
      ++shown;
      last_key = state.texture_key;
    }
    // A busy machine decodes late and the viewer shows the nearest earlier frame meanwhile;
    // here the clock waits for the decoder so that every frame can be seen.
    if (a.waiting_for_frame || cache.loads_in_flight() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    frame.playhead_secs += 1.0 / 24.0;
  }
  EXPECT_GE(frame.playhead_secs, 1.0) << "playback did not get through the clip";
  EXPECT_GE(shown, 20) << "most frames of the second showed a picture of their own";
  EXPECT_EQ(textures.size(), 1u);
  EXPECT_EQ(state.media_path, "media/clip.mp4");
  ASSERT_TRUE(state.last_frame.rgba);
  EXPECT_EQ(state.source_width, 320u);
  EXPECT_EQ(state.source_height, 180u);
  // Composed at the size the viewer shows it: its room, in the frame's shape.
  ASSERT_TRUE(state.room);
  EXPECT_TRUE(state.frame_width == state.room->first || state.frame_height == state.room->second);
  EXPECT_NEAR(static_cast<double>(state.frame_width) / state.frame_height, 16.0 / 9.0, 0.02);
  EXPECT_TRUE(ui.find("viewer_image"));
  EXPECT_TRUE(ui.find("320×180  ·  Linear Float  ·  24 fps"));
  EXPECT_EQ(ui.find("timecode").has_value(), true);

  if (!engine) GTEST_SKIP() << "no GPU here: the grade was not checked";
  // The picture shown is the engine's grade of the decoded frame it names, scaled to the size
  // shown, not that frame.
  auto raw = cache.get_frame_nonblocking(project.dir / clip_item.rel_path, timeline_view::frame_at(drawn_at, 24.0));
  ASSERT_TRUE(raw);
  ASSERT_EQ(state.texture_key.substr(0, state.texture_key.find('|')), std::to_string(raw->serial));
  const auto scaled =
      ov_engine::compose::scale_exact({raw->width, raw->height, raw->rgba}, state.frame_width, state.frame_height);
  auto graded = engine->process_frame_rgba8(state.frame_width, state.frame_height, scaled, brighter, {}, 1.0f);
  ASSERT_TRUE(graded);
  const auto& px = *textures.pixels(kViewerTexture);
  EXPECT_TRUE(px == *graded);
  EXPECT_FALSE(px == raw->rgba);
}

namespace vio = ov_engine::video_io;

// A decoder whose frames come on the test's clock, one frame of the clock being one frame of
// the timeline: the first `start_frames` after it starts, the others `per_frame` apart.
// Each frame names its file ("shotNN.mp4": NN) in byte 0 and its index in bytes 1 and 2.
class ClockedSource : public vio::FrameSource {
 public:
  ClockedSource(std::int64_t start_frames, std::int64_t per_frame) : start_(start_frames), per_frame_(per_frame) {}

  ov_engine::EngineResult<vio::MediaProbe> probe(const std::filesystem::path&, std::stop_token) override {
    return vio::MediaProbe{ov_core::model::FrameRate(24), 100.0, 2400, 64, 36, false};
  }

  ov_engine::EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                                       std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    ++active_;
    peak_ = std::max(peak_, active_);
    const std::int64_t started = clock_;
    std::uint64_t given = 0;
    for (std::uint64_t i = 0; i < request.count; ++i) {
      const std::int64_t due = started + start_ + static_cast<std::int64_t>(i) * per_frame_;
      auto until = waits_.insert(due);
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return clock_ >= due; });
      waits_.erase(until);
      if (stop.stop_requested()) break;
      const std::int64_t index = request.first + static_cast<std::int64_t>(i);
      vio::Rgba8Frame frame(std::size_t{request.width} * request.height * 4, 0);
      frame[0] = file_number(request.path);
      frame[1] = static_cast<std::uint8_t>(index & 0xff);
      frame[2] = static_cast<std::uint8_t>(index >> 8);
      ++given;
      lock.unlock();
      const vio::FrameFlow flow = sink(frame);
      lock.lock();
      if (flow == vio::FrameFlow::Stop) break;
    }
    if (stop.stop_requested()) ++stopped_;
    --active_;
    changed_.notify_all();
    return given;
  }

  ov_engine::EngineResult<ov_engine::image::RgbaImage> decode_still(const std::filesystem::path&) override {
    return std::unexpected(ov_engine::EngineError::media("no stills here"));
  }

  static std::uint8_t file_number(const std::filesystem::path& path) {
    return static_cast<std::uint8_t>(std::stoi(path.stem().string().substr(4)));
  }

  // Whether a decoder of the file was started.
  bool started(const std::filesystem::path& name) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(requests_, [&](const vio::WindowRequest& r) { return r.path.filename() == name; });
  }

  // Moves the clock to `frame`, then waits until every load the cache has under way has
  // reached the decoder and every decoder is waiting for a later time (bounded, so that a load
  // the cache holds back does not stop the test).
  void tick(std::int64_t frame, const vio::StreamingFrameCache& cache) {
    {
      std::lock_guard lock(mutex_);
      clock_ = frame;
    }
    changed_.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        const auto waiting = std::ranges::count_if(waits_, [&](std::int64_t d) { return d > clock_; });
        if (active_ == waiting && cache.loads_in_flight() <= static_cast<std::size_t>(active_)) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int active() {
    std::lock_guard lock(mutex_);
    return active_;
  }
  void reset_peak() {
    std::lock_guard lock(mutex_);
    peak_ = active_;
  }
  int stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  std::vector<vio::WindowRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  const std::int64_t start_;
  const std::int64_t per_frame_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::int64_t clock_ = 0;
  std::multiset<std::int64_t> waits_;
  int active_ = 0;
  int peak_ = 0;
  int stopped_ = 0;
  std::vector<vio::WindowRequest> requests_;
};

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Which file and frame a picture shows (-1, -1: none yet).
std::pair<int, int> shown(const ViewerState& state) {
  if (!state.last_frame.rgba) return {-1, -1};
  const auto& px = *state.last_frame.rgba;
  return {px[0], px[1] | (px[2] << 8)};
}

// A cut of `shots` shots of 24 frames, each from a file of its own: the odd ones start 30
// frames into their file.
struct ShortShots {
  Project project;
  model::Track video = track("v", model::TrackKind::Video, 0);
  std::shared_ptr<ClockedSource> source;
  vio::StreamingFrameCache cache;
  ViewerState state;
  ProjectView view;

  ShortShots(int shots, std::int64_t start_frames, std::int64_t per_frame = 0)
      : source(std::make_shared<ClockedSource>(start_frames, per_frame)),
        cache(vio::StreamingFrameCache::with_source(960, 240, source)) {
    project.tracks = {video};
    for (int k = 0; k < shots; ++k) {
      auto m = item(fmt::format("s{}", k), fmt::format("media/shot{:02}.mp4", k), model::MediaKind::Video);
      project.bin.push_back(m);
      project.clips.push_back(clip(fmt::format("c{}", k), video, media(m), k * 24, 24, k % 2 == 1 ? 30 : 0));
    }
    view = project.view();
  }
  static std::int64_t first_of(int shot) { return shot % 2 == 1 ? 30 : 0; }

  std::int64_t clock = 0;  // one tick a drawn frame

  // One drawn frame at timeline frame `t`, the clock moved on a frame first unless told not to.
  PictureStep draw(std::int64_t t, bool playing, bool tick = true) {
    if (tick) source->tick(clock++, cache);
    const PictureContext ctx{&cache, nullptr, nullptr, nullptr, {}};
    SourceInputs in{&view, t, 24.0, playing};
    in.loop_frames = static_cast<std::int64_t>(project.clips.size()) * 24;
    return update_picture(state, ctx, PictureSettings{}, in);
  }

  // One drawn frame paused at `t` through `ctx`, noted as drawn there as the window notes it.
  PictureStep draw_paused(const PictureContext& ctx, std::int64_t t) {
    SourceInputs in{&view, t, 24.0, false};
    in.loop_frames = static_cast<std::int64_t>(project.clips.size()) * 24;
    const PictureStep step = update_picture(state, ctx, PictureSettings{}, in);
    state.drawn = ViewerState::Drawn{t, 0, step.awaited};
    return step;
  }

  // The first clip ripple-deleted: every later shot moves up by one.
  void ripple_delete_first() {
    project.clips.erase(project.clips.begin());
    for (model::Clip& c : project.clips) c.start_frame -= 24;
    view = project.view();
  }
};

TEST(ViewerPlayback, EachShotOfACutIsThereWhenThePlayheadReachesIt) {
  // Decoders take a third of a second to their first frame.
  ShortShots cut(10, 8);
  // Every frame from the second shot on is the right one, each cut's first frame included, up
  // to the frame the shot at 144 starts loading (as early as its file's pace asks).
  for (std::int64_t t = 0; t < 144 && !cut.source->started("shot06.mp4"); ++t) {
    cut.draw(t, true);
    if (t < 24) continue;
    const int k = static_cast<int>(t / 24);
    ASSERT_EQ(shown(cut.state), std::pair(k, static_cast<int>(ShortShots::first_of(k) + t % 24)))
        << "at timeline frame " << t;
  }
  EXPECT_LE(cut.source->peak(), 3) << "decoders at once";

  // A jump to just before a cut, while the shot at 144 is loading: the look-ahead starts over
  // from there, the old place's load stops, and the next shot is there in time.
  ASSERT_TRUE(cut.source->started("shot06.mp4"));
  const int stopped_before = cut.source->stopped();
  for (std::int64_t t = 180; t < 216; ++t) {
    cut.draw(t, true);
    if (t < 192) continue;
    ASSERT_EQ(shown(cut.state), std::pair(8, static_cast<int>(t % 24))) << "at timeline frame " << t;
  }
  EXPECT_TRUE(eventually([&] { return cut.source->stopped() > stopped_before; })) << "the old place's load ran on";
  EXPECT_LE(cut.source->peak(), 3);

  // Paused: a scrub across the shots, its decoders never getting far, runs at most two loads.
  cut.draw(215, false);
  ASSERT_TRUE(eventually([&] { return cut.source->active() <= 2; }));
  cut.source->reset_peak();
  const std::size_t asked = cut.source->requests().size();
  for (std::int64_t t = 0; t < 240; t += 6) cut.draw(t, false, false);
  // The loads the scrub asked for start once the stopped ones have let go of their decoders,
  // which a busy machine may leave until after the scrub.
  EXPECT_TRUE(eventually([&] { return cut.source->requests().size() > asked; }));
  EXPECT_LE(cut.source->peak(), 2);
}

TEST(ViewerPlayback, TheLoopsWrapIsLoadedBeforeTheEndAsACutIs) {
  // Twelve shots hold more frames than the store keeps, and playing starts in the middle: the
  // first shot was never loaded, and only the plan can bring it before the playhead wraps to it.
  ShortShots cut(12, 8);
  const std::int64_t end = 12 * 24;
  std::optional<std::int64_t> first_asked_at;
  for (std::int64_t t = 150; t < end; ++t) {
    cut.draw(t, true);
    if (!first_asked_at && cut.source->started("shot00.mp4")) first_asked_at = t;
    if (t < 168) continue;
    const int k = static_cast<int>(t / 24);
    ASSERT_EQ(shown(cut.state), std::pair(k, static_cast<int>(ShortShots::first_of(k) + t % 24)))
        << "at timeline frame " << t;
  }
  ASSERT_TRUE(first_asked_at) << "the first shot was not loaded before the end";
  EXPECT_LE(*first_asked_at, end - 8) << "its decoder started too late to bring its first frame at the wrap";
  // The playhead wraps: the first shot shows from its first frame on, as after any cut.
  for (std::int64_t t = 0; t < 48; ++t) {
    cut.draw(t, true);
    const int k = static_cast<int>(t / 24);
    ASSERT_EQ(shown(cut.state), std::pair(k, static_cast<int>(ShortShots::first_of(k) + t % 24)))
        << "at timeline frame " << t << " after the wrap";
  }
  EXPECT_LE(cut.source->peak(), 3) << "decoders at once";
}

TEST(ViewerPlayback, AShotStartingInsideItsFileNeverShowsAnEarlierFrame) {
  // Frames come one a clock tick, from the start of their window: the shot's own frame 30 comes
  // after frames 0 to 29 of the file.
  ShortShots cut(2, 4, 1);
  for (std::int64_t t = 0; t < 24; ++t) cut.draw(t, false);
  ASSERT_EQ(shown(cut.state).first, 0);
  // Paused on the cut, the clock running on: the first shot's last picture holds until the
  // second shot's own first frame is in.
  bool reached = false;
  for (int i = 0; i < 80 && !reached; ++i) {
    cut.draw(24, false);
    const auto [file, frame] = shown(cut.state);
    if (file == 1) {
      EXPECT_EQ(frame, 30) << "a frame from before the shot was shown";
      reached = true;
    }
  }
  EXPECT_TRUE(reached);
}

TEST(ViewerPlayback, TheEditPointsAroundAPausedPlayheadAreReadyBeforeAJump) {
  // Paused in the second shot of six, the window drawing as it does (each frame remembers what
  // it drew): the two edit points each way (the starts of shots 0 to 3) are decoded behind the
  // paused picture, and composed, before any key asks for them.
  ShortShots cut(6, 4, 1);
  ComposeAhead ahead;
  const PictureContext ctx{&cut.cache, nullptr, nullptr, nullptr, {}, {}, nullptr, &ahead, nullptr};
  auto draw = [&](std::int64_t t) { return cut.draw_paused(ctx, t); };
  auto ready = [&] {
    return cut.cache.holds_frame(cut.project.dir / "media/shot00.mp4", 0) &&
           cut.cache.holds_frame(cut.project.dir / "media/shot01.mp4", 30) &&
           cut.cache.holds_frame(cut.project.dir / "media/shot02.mp4", 0) &&
           cut.cache.holds_frame(cut.project.dir / "media/shot03.mp4", 30);
  };
  for (int i = 0; i < 400 && !ready(); ++i) {
    cut.source->tick(cut.clock++, cut.cache);
    draw(36);
  }
  EXPECT_EQ(shown(cut.state), std::pair(1, 42));
  ASSERT_TRUE(ready()) << "the edit points were not decoded while paused";
  EXPECT_LE(cut.source->peak(), 3) << "decoders at once";
  // The pictures of the edit points are composed ahead; a jump to one shows it at once, from
  // memory, in the frame the jump lands in.
  for (int i = 0; i < 400 && cut.cache.loads_in_flight() > 0; ++i) {
    cut.source->tick(cut.clock++, cut.cache);
    draw(36);
  }
  draw(36);
  ahead.wait_idle();
  const std::uint64_t composed_before = cut.state.composed_here;
  const std::size_t asked = cut.source->requests().size();
  for (const auto& [t, want] : {std::pair<std::int64_t, std::pair<int, int>>{48, {2, 0}}, {72, {3, 30}}}) {
    draw(t);
    EXPECT_EQ(shown(cut.state), want) << "the jump to frame " << t;
  }
  EXPECT_EQ(cut.state.composed_here, composed_before) << "a jump's picture was composed in the frame it showed";
  EXPECT_EQ(cut.source->requests().size(), asked) << "a jump asked a decoder for its frame";
}

TEST(ViewerPlayback, AnEditUnderThePausedPlayheadIsComposedOffTheFrameThatAnswersIt) {
  // Paused two frames into the cut, the edit points around it made ready; the first clip is
  // ripple-deleted, so the second shot's third frame (decoded already, behind its edit point,
  // but no picture of it made) comes under the playhead. The frame that answers the edit keeps
  // the picture it had and composes nothing; the composer's workers make the new one, which a
  // later frame shows.
  ShortShots cut(4, 4, 1);
  ComposeAhead ahead;
  const PictureContext ctx{&cut.cache, nullptr, nullptr, nullptr, {}, {}, nullptr, &ahead, nullptr};
  auto draw = [&] { return cut.draw_paused(ctx, 2); };
  for (int i = 0; i < 400 && !(cut.cache.holds_frame(cut.project.dir / "media/shot01.mp4", 32) &&
                               cut.cache.loads_in_flight() == 0);
       ++i) {
    cut.source->tick(cut.clock++, cut.cache);
    draw();
  }
  ASSERT_TRUE(cut.cache.holds_frame(cut.project.dir / "media/shot01.mp4", 32));
  ahead.wait_idle();
  draw();
  ASSERT_EQ(shown(cut.state), std::pair(0, 2));

  cut.ripple_delete_first();
  const std::uint64_t composed_before = cut.state.composed_here;
  const PictureStep answer = draw();
  EXPECT_EQ(shown(cut.state), std::pair(0, 2)) << "the frame answering the edit composed its new picture";
  EXPECT_EQ(cut.state.composed_here, composed_before);
  EXPECT_TRUE(answer.waiting) << "the window is not told to look again for the new picture";
  for (int i = 0; i < 100 && shown(cut.state) != std::pair(1, 32); ++i) {
    ahead.wait_idle();
    draw();
  }
  EXPECT_EQ(shown(cut.state), std::pair(1, 32)) << "the new picture never showed";
  EXPECT_EQ(cut.state.composed_here, composed_before) << "the new picture was composed in a frame that drew it";
}

TEST(ViewerPlayback, AnEditBringingAFrameNotYetDecodedShowsNoStandInAndComposesNothingInTheFrame) {
  // Paused ten frames into the cut, the edit points around it made ready: the second shot's
  // first eight frames are decoded. The first clip is ripple-deleted, so that shot's eleventh
  // frame, not decoded, comes under the playhead. Neither the frame answering the edit nor those
  // after it show an earlier frame of that shot in its place or compose anything: the picture
  // shown stays until its own frame is decoded and composed by the composer's workers.
  ShortShots cut(4, 4, 1);
  ComposeAhead ahead;
  const PictureContext ctx{&cut.cache, nullptr, nullptr, nullptr, {}, {}, nullptr, &ahead, nullptr};
  const std::filesystem::path second = cut.project.dir / "media/shot01.mp4";
  auto draw = [&] { return cut.draw_paused(ctx, 10); };
  for (int i = 0; i < 400 && !(cut.cache.holds_frame(second, 37) && cut.cache.loads_in_flight() == 0); ++i) {
    cut.source->tick(cut.clock++, cut.cache);
    draw();
  }
  ASSERT_TRUE(cut.cache.holds_frame(second, 30));
  ASSERT_FALSE(cut.cache.holds_frame(second, 40)) << "the fixture needs the new frame not to be decoded";
  ahead.wait_idle();
  draw();
  ASSERT_EQ(shown(cut.state), std::pair(0, 10));

  cut.ripple_delete_first();
  const std::uint64_t composed_before = cut.state.composed_here;
  std::set<std::pair<int, int>> seen;
  for (int i = 0; i < 400 && shown(cut.state) != std::pair(1, 40); ++i) {
    const PictureStep step = draw();
    seen.insert(shown(cut.state));
    if (i == 0) {
      EXPECT_TRUE(step.waiting) << "the window is not told to look again for the new picture";
    }
    cut.source->tick(cut.clock++, cut.cache);
    ahead.wait_idle();
  }
  EXPECT_EQ(shown(cut.state), std::pair(1, 40)) << "the new picture never showed";
  seen.erase(std::pair(1, 40));
  EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{0, 10}})) << "another frame stood in for the edit's";
  EXPECT_EQ(cut.state.composed_here, composed_before) << "a picture was composed in a frame that drew it";
}

TEST(ViewerPlayback, AShuttlesPicturesAreComposedAheadAsPlayingsAre) {
  // A shuttle backwards (J): once its frames are decoded, each picture it shows was composed
  // ahead of it, off the frame that draws it.
  for (const double rate : {-1.0}) {
    SCOPED_TRACE(rate);
    ShortShots cut(4, 4);
    ComposeAhead ahead;
    const PictureContext ctx{&cut.cache, nullptr, nullptr, nullptr, {}, {}, nullptr, &ahead, nullptr};
    auto draw = [&](std::int64_t t) {
      cut.source->tick(cut.clock++, cut.cache);
      ahead.wait_idle();
      SourceInputs in{&cut.view, t, 24.0, true};
      in.loop_frames = 4 * 24;
      in.play_rate = rate;
      const PictureStep step = update_picture(cut.state, ctx, PictureSettings{}, in);
      cut.state.drawn = ViewerState::Drawn{t, 0, step.awaited};
    };
    const std::int64_t from = rate > 0.0 ? 0 : 95;
    const std::int64_t step = rate > 0.0 ? 2 : -1;
    // A second to get going (the first pictures are composed as they show).
    std::int64_t t = from;
    for (int i = 0; i < 24; ++i, t += step) draw(t);
    // A frame whose own picture shows shows one composed ahead (a stand-in for a frame not yet
    // decoded can't be); most of them do.
    int exact = 0;
    for (int i = 0; i < 30; ++i, t += step) {
      const std::uint64_t composed_before = cut.state.composed_here;
      draw(t);
      const std::int64_t f = shuttle_frame(t, rate, 4 * 24);
      const int k = static_cast<int>(f / 24);
      if (shown(cut.state) != std::pair(k, static_cast<int>(ShortShots::first_of(k) + f % 24))) continue;
      ++exact;
      EXPECT_EQ(cut.state.composed_here, composed_before) << "the picture of frame " << t << " was composed in the frame that drew it";
    }
    EXPECT_GE(exact, 20) << "the shuttle's own frames seldom showed";
  }
}

}  // namespace
}  // namespace ov_app::viewer

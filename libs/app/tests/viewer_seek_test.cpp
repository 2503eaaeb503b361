// A click on the ruler while paused, as a person makes it in the workspace: the decode starts on
// the clicked frame at once, no picture of another shot stands in while it runs, and the frame's
// arrival asks the frame loop for a redraw without any input.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace vio = ov_engine::video_io;
using namespace std::chrono_literals;

namespace {

// The program's own decoders, with every window asked of them written down and, while the gate
// is shut, held before they start.
class WatchedSource : public vio::FrameSource {
 public:
  ov_engine::EngineResult<vio::MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    return real_->probe(path, std::move(stop));
  }
  ov_engine::EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                                       std::stop_token stop) override {
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request);
      gate_.wait(lock, stop, [&] { return open_; });
    }
    return real_->decode_window(request, sink, std::move(stop));
  }
  ov_engine::EngineResult<ov_engine::image::RgbaImage> decode_still(const fs::path& path) override {
    return real_->decode_still(path);
  }
  void set_open_limit(std::size_t limit) override { real_->set_open_limit(limit); }

  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  std::vector<vio::WindowRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::shared_ptr<vio::FrameSource> real_ = vio::libav_frame_source();
  std::mutex mutex_;
  std::condition_variable_any gate_;
  bool open_ = true;
  std::vector<vio::WindowRequest> requests_;
};

void make_clip(const fs::path& path, const std::string& source) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "veryfast", "-g", "48",
               "-pix_fmt", "yuv420p", path.string()};
  auto ran = ov_core::sys::run(spec);
  ASSERT_TRUE(ran.has_value() && ran->success()) << path;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Which of `frames` (each 320 x 180, as the file holds them) the viewer's picture shows: it is
// composed at the size the viewer shows it, w x h, so each frame is sampled where each of the
// picture's pixels falls in it, and the nearest by mean difference wins. None when even that
// one is more than a few levels off (another picture altogether).
std::optional<size_t> shown_frame(const std::vector<uint8_t>& shown, uint32_t w, uint32_t h,
                                  const std::vector<std::vector<uint8_t>>& frames) {
  if (w == 0 || h == 0 || shown.size() < size_t{w} * h * 4) return std::nullopt;
  std::optional<size_t> best;
  double best_diff = 0.0;
  for (size_t i = 0; i < frames.size(); ++i) {
    double diff = 0.0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint32_t sy = std::min<uint32_t>(static_cast<uint32_t>((y + 0.5) * 180 / h), 179);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t sx = std::min<uint32_t>(static_cast<uint32_t>((x + 0.5) * 320 / w), 319);
        for (int c = 0; c < 3; ++c)
          diff += std::abs(int{shown[(size_t{y} * w + x) * 4 + c]} - int{frames[i][(size_t{sy} * 320 + sx) * 4 + c]});
      }
    }
    diff /= 3.0 * w * h;
    if (!best || diff < best_diff) {
      best = i;
      best_diff = diff;
    }
  }
  if (best && best_diff > 12.0) return std::nullopt;
  return best;
}

// Frames first .. first + count - 1 of a file, at 320 x 180 as the file holds them.
std::vector<std::vector<uint8_t>> file_frames(const fs::path& file, int64_t first, uint64_t count) {
  std::vector<std::vector<uint8_t>> out;
  vio::WindowRequest run{file, first, 0.0, first > 0, 320, 180, count, {}};
  (void)vio::libav_frame_source()->decode_window(run, [&](vio::Rgba8Frame& f) {
    out.push_back(f);
    return vio::FrameFlow::Continue;
  }, {});
  return out;
}

bool is_red(const std::vector<uint8_t>& px) {
  return px.size() >= 4 && px[0] > 200 && px[1] < 60 && px[2] < 60;
}

// Shot A: 2 s of red from frame 0; shot B, from frame 48: 4 s of a moving test picture with 2 s
// between keyframes, whose bin item is handed back in `moving`.
// Shot A, 2 s of red, then shot B, 4 s of a moving picture, from timeline frame `b_start`.
void cut_of_two_shots(ov_app::testing::PanelWorkspace& w, model::MediaItem& moving, int64_t b_start = 48) {
  ASSERT_NO_FATAL_FAILURE(make_clip(w.dir / "red.mp4", "color=c=red:size=320x180:rate=24:duration=2"));
  ASSERT_NO_FATAL_FAILURE(make_clip(w.dir / "moving.mp4", "testsrc=size=320x180:rate=24:duration=4"));
  for (const char* name : {"red.mp4", "moving.mp4"}) {
    w.app->run_human_command(cmd::ImportMedia{(w.dir / name).string(), model::MediaKind::Video, std::nullopt});
  }
  ASSERT_EQ(w.p().bin_media.size(), 2u) << w.status();
  const auto& tracks = w.p().tracks_by_timeline[w.p().selected_timeline->str()];
  const auto video = std::ranges::find_if(tracks, [](const model::Track& t) { return t.kind == model::TrackKind::Video; });
  ASSERT_NE(video, tracks.end());
  auto media_named = [&](const std::string& file) {
    return *std::ranges::find_if(w.p().bin_media, [&](const model::MediaItem& m) { return m.rel_path.ends_with(file); });
  };
  const model::MediaItem red = media_named("red.mp4");
  moving = media_named("moving.mp4");
  w.app->run_human_command(cmd::AddClip{video->id, "A", model::ClipSource{model::clip_source::Media{red.id}}, 0, 48, 0, 1.0});
  w.app->run_human_command(cmd::AddClip{video->id, "B", model::ClipSource{model::clip_source::Media{moving.id}}, b_start, 96, 0, 1.0});
}

}  // namespace

TEST(ViewerSeek, ARulerClickWhilePausedDecodesFromThatFrameShowsNoOtherShotAndRedrawsOnArrival) {
  auto source = std::make_shared<WatchedSource>();
  ov_app::testing::PanelWorkspace w(ov_app::testing::PanelWorkspace::Gpu::Off,
                                    [&](ov_app::AppOptions& o) { o.frame_source = source; });
  // The clips' faces on the timeline wake the loop when their pictures are ready: these do not,
  // so that a wake counted below is the viewer's frame's own.
  w.app->timeline_ui.previews = std::make_unique<ov_app::timeline_view::PreviewCache>();
  model::MediaItem moving;
  ASSERT_NO_FATAL_FAILURE(cut_of_two_shots(w, moving));

  // Paused on shot A, its picture shown.
  auto d = w.drawer();
  w.app->timeline_ui.playhead_secs = 10.0 / 24.0;
  auto pixels = [&] { return w.fakes.textures->pixels(ov_app::viewer::kViewerTexture); };
  ASSERT_TRUE(eventually([&] {
    w.ui.frames(1, d);
    return pixels() != nullptr && is_red(*pixels()) && w.app->frame_cache.loads_in_flight() == 0;
  })) << "shot A never showed";

  // The click lands 70 frames into shot B, past the middle of the cache's first 96-frame window
  // and between two keyframes; its decode is held so that what shows meanwhile can be seen.
  source->shut();
  const std::size_t asked_before = source->requests().size();
  const auto ruler = w.ui.item("ruler");
  const float x = ruler.min.x + 118.5f * w.app->timeline_ui.px_per_frame;  // frame 0 at its left edge
  w.ui.click_at(ImVec2(x, ruler.center().y), d);
  const int64_t clicked = ov_app::timeline_view::playhead_frame(w.app->timeline_ui);
  ASSERT_GE(clicked, 48 + 49) << "the click must land past the window's middle";
  ASSERT_LT(clicked, 48 + 96);
  const int64_t target = clicked - 48;

  // The load of that very frame was asked for (not of its window from the start), and while it
  // is held no picture of shot A is shown, and no placeholder either.
  ASSERT_TRUE(eventually([&] { return source->requests().size() > asked_before; }));
  for (int i = 0; i < 5; ++i) {
    w.ui.frames(1, d);
    std::this_thread::sleep_for(5ms);
  }
  const auto requests = source->requests();
  for (std::size_t i = asked_before; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].path.filename() == "moving.mp4");
    EXPECT_EQ(requests[i].first, target) << "the decode starts on the frame clicked";
  }
  ASSERT_NE(pixels(), nullptr);
  EXPECT_FALSE(is_red(*pixels())) << "a picture of another shot stood in";
  EXPECT_FALSE(w.ui.find("Import media into Bin or add a clip to Timeline"));

  // The frame's arrival asks for a redraw while nothing is drawn; the next frame shows it.
  const std::uint64_t wakes = ov_app::ui::wakes_asked();
  source->open();
  ASSERT_TRUE(eventually([&] { return ov_app::ui::wakes_asked() > wakes; })) << "no redraw was asked for";
  ASSERT_TRUE(eventually([&] { return w.app->frame_cache.loads_in_flight() == 0; }));
  w.ui.frames(1, d);
  // The clicked frame and its neighbours: the picture is the clicked one's.
  const auto near = file_frames(w.root / moving.rel_path, target - 2, 5);
  ASSERT_EQ(near.size(), 5u);
  ASSERT_NE(pixels(), nullptr);
  EXPECT_EQ(shown_frame(*pixels(), w.app->viewer.frame_width, w.app->viewer.frame_height, near), 2u)
      << "the clicked frame itself is shown";
}

// A click on the ruler while the cut plays, into a shot whose decode is held: the playhead stands
// on the clicked frame, silent, until the viewer shows that frame itself; then it plays on from
// there with the sound, and each frame after it shows in turn (none passes unseen while the
// decoder seeks).
TEST(ViewerSeek, AJumpWhilePlayingHoldsItsFrameUntilShownThenPlaysOnFromIt) {
  auto source = std::make_shared<WatchedSource>();
  ov_app::testing::PanelWorkspace w(ov_app::testing::PanelWorkspace::Gpu::Off,
                                    [&](ov_app::AppOptions& o) { o.frame_source = source; });
  model::MediaItem moving;
  // Shot B lies beyond the longest look-ahead a slow machine gives, from shot A and from the
  // first jump's frame round the loop, so that only the jumps ask for its frames.
  constexpr int64_t b = 300;
  ASSERT_NO_FATAL_FAILURE(cut_of_two_shots(w, moving, b));

  // Playing in shot A, its picture shown.
  auto d = w.drawer();
  auto pixels = [&] { return w.fakes.textures->pixels(ov_app::viewer::kViewerTexture); };
  auto frame_now = [&] { return ov_app::timeline_view::playhead_frame(w.app->timeline_ui); };
  w.app->playing = true;
  ASSERT_TRUE(eventually([&] {
    w.ui.frames(1, d);
    return pixels() != nullptr && is_red(*pixels());
  })) << "shot A never showed";
  const auto step = std::chrono::milliseconds(50);
  w.fakes.clock->advance(step);
  w.ui.frames(1, d);
  ASSERT_TRUE(w.fakes.sound->running());

  // The click lands between two keyframes of shot B; its decode is held.
  source->shut();
  const auto ruler = w.ui.item("ruler");
  // Both jumps' frames in view.
  w.app->timeline_ui.px_per_frame = 2.0f;
  w.ui.frames(1, d);
  w.ui.click_at(ImVec2(ruler.min.x + (b + 70.5f) * w.app->timeline_ui.px_per_frame, ruler.center().y), d);
  ASSERT_TRUE(w.app->playing);
  const int64_t clicked = frame_now();
  ASSERT_GT(clicked, b + 49);
  ASSERT_LT(clicked, b + 86);
  for (int i = 0; i < 8; ++i) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_EQ(frame_now(), clicked) << "the playhead ran on without its picture, frame " << i;
    EXPECT_FALSE(w.fakes.sound->running()) << "the sound waits with it";
  }

  // The frames the decoder brings, as the file holds them, from the one before the click's.
  const int64_t target = clicked - b;
  const auto exact = file_frames(w.root / moving.rel_path, target - 1, 7);
  ASSERT_EQ(exact.size(), 7u);
  auto shown = [&] {
    return shown_frame(*pixels(), w.app->viewer.frame_width, w.app->viewer.frame_height, exact);
  };

  source->open();
  ASSERT_TRUE(eventually([&] { return w.app->frame_cache.loads_in_flight() == 0; }));
  // The frame that shows it, then the one that lets the playhead go: it has not moved, and the
  // sound starts there.
  w.ui.frames(1, d);
  ASSERT_NE(pixels(), nullptr);
  EXPECT_EQ(shown(), 1u) << "the clicked frame itself is shown";
  w.ui.frames(1, d);
  EXPECT_EQ(frame_now(), clicked);
  EXPECT_TRUE(w.fakes.sound->running());
  for (int k = 1; k < 6; ++k) {
    w.fakes.clock->advance(std::chrono::microseconds(41667));
    w.ui.frames(1, d);
    ASSERT_EQ(frame_now(), clicked + k);
    EXPECT_EQ(shown(), static_cast<size_t>(k) + 1) << "frame " << k << " after the click";
  }

  // A frame that has not come within a second lets the playhead go: the cut plays on.
  source->shut();
  w.ui.click_at(ImVec2(ruler.min.x + (b + 30.5f) * w.app->timeline_ui.px_per_frame, ruler.center().y), d);
  const int64_t second = frame_now();
  ASSERT_GT(second, b);
  ASSERT_LT(second, clicked - 24) << "not a frame the first decode brought";
  for (int i = 1; i < 20; ++i) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
    ASSERT_EQ(frame_now(), second) << "after " << i * 50 << " ms";
  }
  for (int i = 0; i < 3; ++i) {
    w.fakes.clock->advance(step);
    w.ui.frames(1, d);
  }
  EXPECT_GT(frame_now(), second);
  EXPECT_TRUE(w.fakes.sound->running());
  source->open();
}

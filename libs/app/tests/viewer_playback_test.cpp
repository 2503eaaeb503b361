// A real short clip played through the real frame cache into the viewer panel, driven
// headlessly frame by frame; graded on the GPU when one is there.
#include <chrono>
#include <thread>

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
  const ProjectView view = project.view();

  auto engine = ov_engine::gpu::PictureEngine::new_headless();
  std::optional<EnginePictureOps> ops;
  if (engine) ops.emplace(*engine);
  ov_engine::video_io::StreamingFrameCache cache(960);
  ov_app::ui::MemoryTextureStore textures;
  ViewerState state;
  PictureSettings settings;
  settings.grade.exposure = 1.0f;  // one stop brighter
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
  EXPECT_EQ(state.frame_width, 320u);
  EXPECT_EQ(state.frame_height, 180u);
  EXPECT_TRUE(ui.find("viewer_image"));
  EXPECT_TRUE(ui.find("320×180  ·  Linear Float  ·  24 fps"));
  EXPECT_EQ(ui.find("timecode").has_value(), true);

  if (!engine) GTEST_SKIP() << "no GPU here: the grade was not checked";
  // The picture shown is the engine's grade of the decoded frame it names, not that frame.
  auto raw = cache.get_frame_nonblocking(project.dir / clip_item.rel_path, timeline_view::frame_at(drawn_at, 24.0));
  ASSERT_TRUE(raw);
  ASSERT_EQ(state.texture_key.substr(0, state.texture_key.find('|')), std::to_string(raw->serial));
  auto graded = engine->process_frame_rgba8(raw->width, raw->height, raw->rgba, settings.grade, settings.key, 1.0f);
  ASSERT_TRUE(graded);
  const auto& px = *textures.pixels(kViewerTexture);
  EXPECT_TRUE(px == *graded);
  EXPECT_FALSE(px == raw->rgba);
}

}  // namespace
}  // namespace ov_app::viewer

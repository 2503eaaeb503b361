// Headless renders of the hub's 3D scene: one still into media/cache, and the previs video
// into media/generated and the bin. Suites named Gpu... need a GPU (Mesa's software
// rasteriser here) and carry the CTest label gpu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

#include "hub_fixture.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/sync_log.hpp"

namespace ov_hub_test {
namespace {

using ov_core::json::Value;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Points the GPU layer at a library that does not exist for the life of the object.
class NoGpuLibrary {
 public:
  // The variable belongs to the whole process, so one object covers every render call made while
  // it is in scope.
  NoGpuLibrary() {
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not survive a change to the variable.
    if (const char* old = std::getenv("OV_WEBGPU_LIB")) saved_ = old;
    ::setenv("OV_WEBGPU_LIB", "/nonexistent/libwebgpu_wrapper.so", 1);
  }
  // Runs even when an ASSERT returns early from a test, so the changed variable can't leak into
  // later tests of the same process.
  ~NoGpuLibrary() {
    if (saved_) ::setenv("OV_WEBGPU_LIB", saved_->c_str(), 1);
    else ::unsetenv("OV_WEBGPU_LIB");
  }

 private:
  // Empty means the variable was not set at all. That differs from being set to an empty string,
  // which is put back as an empty string.
  std::optional<std::string> saved_;
};

// Shared by both suites in this file: GpuSceneRender is an alias of this class, which gives the
// tests that need a GPU their own suite name with the same helpers.
class SceneRenderTest : public HubTest {
 protected:
  // Files anywhere below a folder of the project (the project starts with its media folders).
  size_t files_under(std::string_view rel) {
    // With an error code the walk doesn't throw on a folder that can't be opened: the loop body
    // never runs and the result is 0. A zero count therefore doesn't prove that the folder exists.
    std::error_code ec;
    size_t n = 0;
    // Subfolders are walked into but add nothing themselves. An error part of the way through ends
    // the loop with the count reached so far.
    for (auto it = std::filesystem::recursive_directory_iterator(root / rel, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  size_t media_count() {
    return with_store([](auto& s) { return s.list_media_newest_first()->size(); });
  }

  // ASSERT macros need a function returning void, so a failed decode is recorded with EXPECT and
  // an empty image is returned. Two empty images would compare equal, but the test has already
  // failed by then.
  ov_engine::image::RgbaImage decoded(const Value& result) {
    auto img = ov_engine::image::decode_file(result["abs_path"].get<std::string>());
    EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().message);
    return img ? *img : ov_engine::image::RgbaImage{};
  }
};

// ---- Failures that come before any GPU work ----

TEST_F(SceneRenderTest, RendersWithoutAnAdapterFailWithTheRenderersText) {
  NoGpuLibrary no_gpu;
  auto still = hub->scene_3d_render_view("pbr", false, 64, 36, 0.0f);
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().message, "No compatible GPU adapter for 3D renderer");
  // Mode, rate, size and length are all acceptable here, so the missing adapter is what stops the
  // export.
  auto video = hub->scene_3d_export_previs_mp4("pbr", 24, 64, 36, 1.0f);
  ASSERT_FALSE(video.has_value());
  EXPECT_EQ(video.error().message, "No compatible GPU adapter for 3D renderer");
  // A failed render must leave no partial or empty file behind in either folder.
  EXPECT_EQ(files_under("media/cache"), 0u);
  EXPECT_EQ(files_under("media/generated"), 0u);
}

TEST_F(SceneRenderTest, ModeTextsThatCouldLeaveTheFolderAreRefused) {
  // The mode becomes part of the file name, so a separator in it would change the path. The last
  // case needs the explicit length: built from the literal alone, the string would end at the NUL
  // and be the harmless mode "a".
  for (const std::string& mode : std::vector<std::string>{"../../../../tmp/x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    auto still = hub->scene_3d_render_view(mode, false, 16, 16, 0.0f);
    ASSERT_FALSE(still.has_value());
    EXPECT_THAT(still.error().message, HasSubstr("must not contain")) << mode;
    auto video = hub->scene_3d_export_previs_mp4(mode, 12, 16, 16, 0.5f);
    ASSERT_FALSE(video.has_value());
    // Stills and videos must refuse a mode with the same words.
    EXPECT_EQ(video.error().message, still.error().message);
  }
  EXPECT_EQ(files_under("media/cache"), 0u);
}

TEST_F(SceneRenderTest, LongModeTextsAndPrevisSizesOutOfRangeAreRefusedBeforeAnyFrame) {
  // Without a GPU, a refusal that came only after rendering would read as the adapter's text.
  NoGpuLibrary no_gpu;
  // One byte over the limit of 128, the smallest length that is refused.
  const std::string long_mode(129, 'm');
  const std::string refused = "Invalid mode: a mode must be at most 128 bytes long, not 129";
  auto still = hub->scene_3d_render_view(long_mode, false, 16, 16, 0.0f);
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().message, refused);
  auto video = hub->scene_3d_export_previs_mp4(long_mode, 12, 16, 16, 0.5f);
  ASSERT_FALSE(video.has_value());
  EXPECT_EQ(video.error().message, refused);
  // 128 bytes is a mode like any other: it gets as far as the renderer.
  auto longest = hub->scene_3d_export_previs_mp4(std::string(128, 'm'), 12, 16, 16, 0.5f);
  // Getting the adapter's text instead of the mode's shows that the length check let 128 bytes
  // through.
  ASSERT_FALSE(longest.has_value());
  EXPECT_EQ(longest.error().message, "No compatible GPU adapter for 3D renderer");

  // Each pair has exactly one bad side, so neither check can hide behind the other. 8193 is the
  // first value above the limit, and 0 the first below the range.
  for (auto [w, h] : {std::pair{0u, 36u}, std::pair{64u, 0u}, std::pair{8193u, 36u}, std::pair{64u, 100000u}}) {
    auto r = hub->scene_3d_export_previs_mp4("pbr", 24, w, h, 1.0f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              fmt::format("Previs size {}x{} is out of range: width and height must be between 1 and 8192", w, h));
  }
  EXPECT_EQ(files_under("media/cache"), 0u);
  EXPECT_EQ(files_under("media/generated"), 0u);
}

// ---- Still views ----

using GpuSceneRender = SceneRenderTest;

TEST_F(GpuSceneRender, ViewIsAPngOfTheAskedSizeInTheCacheFolder) {
  // Taken before the render, so the later comparison holds whatever the bin contains at the start.
  const size_t bin = media_count();
  auto r = hub->scene_3d_render_view("clay", false, 64, 36, 0.1f);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  const std::string rel = (*r)["rel_path"].get<std::string>();
  // MatchesRegex must match the whole string, so this also rules out any extra folder or suffix.
  EXPECT_THAT(rel, MatchesRegex("media/cache/view3d_clay_[0-9a-f]{32}\\.png"));
  EXPECT_EQ((*r)["abs_path"], (root / rel).string());
  // Comparing the printed text pins the exact set of keys and their order. Doubled braces are
  // literal ones to fmt, and the absolute path goes through json::print to get its quotes and
  // escapes. The time is the float 0.1f widened to double, hence 0.10000000149011612.
  EXPECT_EQ(json::print(*r), fmt::format(R"({{"abs_path":{},"mode":"clay","rel_path":"{}",)"
                                         R"("time_secs":0.10000000149011612,"top_down":false}})",
                                         json::print(Value((root / rel).string())), rel));
  // The result carries no width or height, so the size is read from the file itself.
  auto size = ov_engine::image::read_dimensions(root / rel);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (ov_engine::image::Size{64, 36}));

  // Nothing else moves: not the scene, its counter or the bin.
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  EXPECT_EQ(media_count(), bin);
  // Every view gets a file of its own.
  auto again = hub->scene_3d_render_view("clay", false, 64, 36, 0.1f);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The arguments are identical, so the hexadecimal part of the name can't depend on them alone.
  EXPECT_NE((*again)["rel_path"], (*r)["rel_path"]);
}

TEST_F(GpuSceneRender, ModeSelectsThePassCaseSensitively) {
  auto pbr = hub->scene_3d_render_view("pbr", false, 48, 27, 0.0f);
  auto depth = hub->scene_3d_render_view("depth", false, 48, 27, 0.0f);
  auto capital = hub->scene_3d_render_view("Depth", false, 48, 27, 0.0f);
  ASSERT_TRUE(pbr && depth && capital);
  EXPECT_EQ((*capital)["mode"], "Depth");
  EXPECT_THAT((*capital)["rel_path"].get<std::string>(), HasSubstr("view3d_Depth_"));
  // "Depth" is not recognised as "depth" and draws the same picture as "pbr", though the result
  // and file name keep the text as given. The next check shows that the two passes really differ,
  // without which this equality would prove little.
  EXPECT_EQ(decoded(*capital).pixels, decoded(*pbr).pixels);
  EXPECT_NE(decoded(*depth).pixels, decoded(*pbr).pixels);
}

TEST_F(GpuSceneRender, TopDownReplacesTheCameraForThatRenderOnly) {
  auto front = hub->scene_3d_render_view("clay", false, 48, 27, 0.0f);
  auto plan = hub->scene_3d_render_view("clay", true, 48, 27, 0.0f);
  ASSERT_TRUE(front && plan);
  EXPECT_EQ((*plan)["top_down"], true);
  EXPECT_NE(decoded(*plan).pixels, decoded(*front).pixels);
  // The scene still equals the demo scene after the top-down render, so the replaced camera was
  // not written back.
  EXPECT_EQ(hub->scene_3d_snapshot(), ov_3d::scene::Scene3D::demo_night_drive());
}

TEST_F(GpuSceneRender, RenderShowsTheSceneAsSharedAtTheCall) {
  auto before = hub->scene_3d_render_view("matte", false, 48, 27, 0.0f);
  // The only difference between the two renders. Asserting its success keeps a failed command from
  // showing up as a puzzling pixel mismatch.
  ASSERT_TRUE(hub->scene_3d_spatial_command("frame_subject", Value{{"subject_id", "obj_lamp"}}).has_value());
  auto after = hub->scene_3d_render_view("matte", false, 48, 27, 0.0f);
  ASSERT_TRUE(before && after);
  EXPECT_NE(decoded(*after).pixels, decoded(*before).pixels);
}

TEST_F(GpuSceneRender, SizesOutsideTheRenderersRangeAreItsError) {
  // The first element gives the list its type, and the bare braces after it convert to the same
  // pair.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 36}, {64, 0}, {100000, 10}}) {
    auto r = hub->scene_3d_render_view("pbr", false, w, h, 0.0f);
    ASSERT_FALSE(r.has_value());
    // Only a part of the text is matched, which leaves room for words around it. The previs export
    // has its own wording for a bad size, checked in full elsewhere.
    EXPECT_THAT(r.error().message, HasSubstr(fmt::format("render size {}x{} is out of range", w, h)));
  }
  EXPECT_EQ(files_under("media/cache"), 0u);
}

TEST_F(GpuSceneRender, NonFiniteTimeIsWrittenAsNull) {
  auto r = hub->scene_3d_render_view("blueprint", true, 16, 16, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // JSON has no way to write infinity. The render itself still succeeds, and only the reported
  // time is lost.
  EXPECT_TRUE((*r)["time_secs"].is_null());
}

// ---- Previs video ----

TEST_F(GpuSceneRender, PrevisIsAnUnseenBinVideoByThe3dEngine) {
  // Both the rate of 5 and the length of 0.1 s lie below the lowest allowed. They are raised, not
  // refused as a bad size is, and the result reports the values used: 12 x 0.5 = 6 frames.
  auto r = hub->scene_3d_export_previs_mp4("depth", 5, 32, 18, 0.1f);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::string rel = (*r)["rel_path"].get<std::string>();
  EXPECT_THAT(rel, MatchesRegex("media/generated/previs_depth_[0-9a-f]{32}\\.mp4"));
  // 0.5 s (the shortest) at 12 frames a second (the slowest).
  EXPECT_EQ(json::print(*r), fmt::format(R"({{"abs_path":{},"fps":12,"frames":6,"height":18,"media_id":"{}",)"
                                         R"("mode":"depth","rel_path":"{}","width":32}})",
                                         json::print(Value((root / rel).string())),
                                         (*r)["media_id"].get<std::string>(), rel));

  // Reads the encoded file back, so the numbers in the result are checked against the video and
  // not just against themselves.
  auto probe = ov_engine::video_io::probe_media(root / rel);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->width, 32u);
  EXPECT_EQ(probe->height, 18u);
  EXPECT_EQ(probe->frame_count, 6);

  auto media = with_store([](auto& s) { return s.list_media_newest_first(); });
  ASSERT_TRUE(media.has_value());
  // Exactly one item, so front() is the one this export added.
  ASSERT_EQ(media->size(), 1u);
  const MediaItem& item = media->front();
  // The id was copied from the result into the expected text above, so this is where it is checked
  // against the store.
  EXPECT_EQ(item.id.str(), (*r)["media_id"]);
  EXPECT_EQ(item.rel_path, rel);
  EXPECT_EQ(item.kind, MediaKind::Video);
  EXPECT_TRUE(item.unseen);
  EXPECT_EQ(item.rating, CurationRating::None);
  EXPECT_EQ(item.batch_id, std::nullopt);
  EXPECT_EQ(item.created_by, Actor::agent("3d_engine"));
  // Written straight to the bin: no history entry.
  auto history = hub->list_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_TRUE(history->empty());
  EXPECT_EQ(hub->scene_3d_version(), 1u);
}

TEST_F(GpuSceneRender, TwoPrevisExportsAreTwoFilesAndTwoItems) {
  auto a = hub->scene_3d_export_previs_mp4("Depth", 12, 16, 16, 0.5f);
  auto b = hub->scene_3d_export_previs_mp4("Depth", 12, 16, 16, 0.5f);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ((*a)["mode"], "Depth");
  EXPECT_NE((*a)["rel_path"], (*b)["rel_path"]);
  EXPECT_NE((*a)["media_id"], (*b)["media_id"]);
  // Both files must still be there after the second export, so it neither replaced nor removed the
  // first.
  EXPECT_TRUE(std::filesystem::exists(root / (*a)["rel_path"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(root / (*b)["rel_path"].get<std::string>()));
  EXPECT_EQ(media_count(), 2u);
}

// The video is on the disk, name and all, before the bin item naming it is stored, and not
// under the engine lock.
TEST_F(GpuSceneRender, ThePrevisVideoIsSyncedBeforeItsItemOutsideTheLock) {
  // The callback samples the bin's item count, which the checks below read back as seen: 0 means
  // the item was not stored yet at that sync. The log has to exist before the export starts.
  ov_testing::SyncLog log(hub->engine(), [&] { return media_count(); });
  auto r = hub->scene_3d_export_previs_mp4("clay", 12, 16, 16, 0.5f);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  for (const auto& e : log.entries()) EXPECT_FALSE(e.under_lock) << e.path;
  const auto video = log.under(root / (*r)["rel_path"].get<std::string>());
  const auto folder = log.under(root / "media" / "generated");
  // One sync under the final name.
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].seen, 0u);
  // The encoder's temporary takes its name with a sync of the folder, and the folder is synced
  // again with the video: the last sync is before the item.
  ASSERT_GE(folder.size(), 2u);
  EXPECT_EQ(folder.back().path, root / "media" / "generated");
  EXPECT_EQ(folder.back().seen, 0u);
  // The item does arrive in the end, so the zeros above speak of order and not of an item that was
  // never stored.
  EXPECT_EQ(media_count(), 1u);
}

TEST_F(GpuSceneRender, PrevisOfASizeTheRendererCannotTakeAddsNothing) {
  // Width 0 with a valid height, refused by the export's own range check with the same text as
  // when no GPU library can be loaded.
  auto r = hub->scene_3d_export_previs_mp4("pbr", 24, 0, 16, 1.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Previs size 0x16 is out of range: width and height must be between 1 and 8192");
  // Neither an item nor a file may remain, since either one alone would leave the bin and the
  // folder out of step.
  EXPECT_EQ(media_count(), 0u);
  EXPECT_EQ(files_under("media/generated"), 0u);
}

}  // namespace
}  // namespace ov_hub_test

// Thumbnails: decoded off the UI thread from paths inside the project, failures remembered.
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "canvas_fixtures.hpp"
#include "ov/engine/image.hpp"
#include "ov/testing/picture_files.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/canvas/thumbnails.hpp"

using namespace ov_app::canvas_view;
using namespace canvas_fixtures;

namespace {

void write_png(const std::filesystem::path& path, uint32_t w, uint32_t h) {
  std::filesystem::create_directories(path.parent_path());
  auto img = ov_engine::image::RgbaImage::filled(w, h, 200, 40, 40, 255);
  ASSERT_TRUE(ov_engine::image::save_rgba8(path, w, h, img.pixels));
}

// Asks until the loader has answered and the frame collected it.
std::optional<ov_app::ui::TextureInfo> settle(CanvasState& st, ov_app::ui::TextureStore& store,
                                              const std::filesystem::path& root, const MediaItem& item) {
  auto t = ensure_thumb(st, root, item);
  if (st.thumbnail_loader) st.thumbnail_loader->wait_idle();
  collect_thumbnails(st, store);
  return t ? t : ensure_thumb(st, root, item);
}

}  // namespace

TEST(CanvasThumbnails, ImageIsDecodedOnTheWorkerAndUploadedOnce) {
  ov_testing::TempDir dir;
  write_png(dir / "media/imports/wide.png", 640, 200);
  ov_app::ui::MemoryTextureStore store;
  CanvasState st;
  const auto item = media("med_1", "media/imports/wide.png", MediaKind::Image);
  EXPECT_FALSE(ensure_thumb(st, dir.path(), item));  // not ready in the frame that asks
  auto tex = settle(st, store, dir.path(), item);
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width, 320u);  // fitted into 320 x 200, aspect kept
  EXPECT_EQ(tex->height, 100u);
  EXPECT_TRUE(store.find("canvas_thumb_media/imports/wide.png"));
  EXPECT_TRUE(ensure_thumb(st, dir.path(), item));
  EXPECT_EQ(store.upload_count(), 1u);
}

TEST(CanvasThumbnails, FailuresAreRememberedAndNeverRetried) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "media");
  std::ofstream(dir / "media/broken.png") << "not a picture";
  std::ofstream(dir / "media/clip.mp4") << "not a video";
  ov_app::ui::MemoryTextureStore store;
  CanvasState st;
  std::atomic<int> decodes{0};
  st.thumbnail_loader = std::make_shared<ThumbnailLoader>(
      [&](const std::filesystem::path& f, const std::string& rel, MediaKind k) {
        ++decodes;
        return decode_thumbnail(f, rel, k);
      });
  const MediaItem items[] = {
      media("med_1", "media/broken.png", MediaKind::Image),
      media("med_2", "media/clip.mp4", MediaKind::Video),
      media("med_3", "media/missing.png", MediaKind::Image),
  };
  for (const auto& item : items) EXPECT_FALSE(settle(st, store, dir.path(), item));
  EXPECT_EQ(decodes.load(), 3);
  for (const auto& item : items) EXPECT_TRUE(st.failed_thumbnails.contains(item.rel_path)) << item.rel_path;
  for (int i = 0; i < 3; ++i)
    for (const auto& item : items) EXPECT_FALSE(settle(st, store, dir.path(), item));
  EXPECT_EQ(decodes.load(), 3);
  EXPECT_EQ(store.size(), 0u);
}

TEST(CanvasThumbnails, PathsOutsideTheProjectAreRefusedWithoutReading) {
  ov_testing::TempDir dir;
  write_png(dir / "outside.png", 8, 8);
  std::filesystem::create_directories(dir / "project/media");
  std::filesystem::create_symlink(dir / "outside.png", dir / "project/media/link.png");
  ov_app::ui::MemoryTextureStore store;
  CanvasState st;
  std::atomic<int> decodes{0};
  st.thumbnail_loader = std::make_shared<ThumbnailLoader>(
      [&](const std::filesystem::path& f, const std::string& rel, MediaKind k) {
        ++decodes;
        return decode_thumbnail(f, rel, k);
      });
  const MediaItem items[] = {
      media("med_1", "../outside.png", MediaKind::Image),
      media("med_2", (dir / "outside.png").string(), MediaKind::Image),
      media("med_3", "media/link.png", MediaKind::Image),
      media("med_4", "media/sound.wav", MediaKind::Audio),  // no picture for sound
  };
  for (const auto& item : items) {
    EXPECT_FALSE(settle(st, store, dir / "project", item)) << item.rel_path;
    EXPECT_TRUE(st.failed_thumbnails.contains(item.rel_path)) << item.rel_path;
  }
  EXPECT_EQ(decodes.load(), 0);
}

TEST(CanvasThumbnails, RequestsForOneFileAreMergedWhileInFlight) {
  std::atomic<int> decodes{0};
  std::atomic<bool> release{false};
  ThumbnailLoader loader([&](const std::filesystem::path&, const std::string& rel, MediaKind k) {
    ++decodes;
    while (!release) std::this_thread::yield();
    return DecodedThumb{rel, k, 0, 0, {}};
  });
  loader.request("a.png", "/x/a.png", MediaKind::Image);
  loader.request("a.png", "/x/a.png", MediaKind::Image);
  EXPECT_TRUE(loader.in_flight("a.png"));
  release = true;
  loader.wait_idle();
  EXPECT_EQ(decodes.load(), 1);
  EXPECT_EQ(loader.take_results().size(), 1u);
}

TEST(CanvasThumbnails, APictureTooLargeToDecodeIsRefusedFromItsHeader) {
  // About 50 KB on disk that declares 20000 x 20000 pixels: 1.6 GB if it were decoded.
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "media");
  ov_testing::write_black_png(dir / "media/huge.png", 20000, 20000);
  write_png(dir / "media/small.png", 64, 36);
  ov_app::ui::MemoryTextureStore store;
  CanvasState st;
  const auto huge = media("med_1", "media/huge.png", MediaKind::Image);
  EXPECT_FALSE(settle(st, store, dir.path(), huge));
  EXPECT_TRUE(st.failed_thumbnails.contains(huge.rel_path));
  EXPECT_EQ(store.size(), 0u);
  // An ordinary picture beside it still gets its thumbnail.
  EXPECT_TRUE(settle(st, store, dir.path(), media("med_2", "media/small.png", MediaKind::Image)));
}

// Once a result is handed over its path is pending no more: asked again (its file changed, its
// texture was released), the file is decoded again, and the pending set does not grow forever.
TEST(CanvasThumbnails, ALoaderForgetsAPathOnceItsResultIsTaken) {
  std::atomic<int> decodes{0};
  ThumbnailLoader loader([&](const std::filesystem::path&, const std::string& rel, MediaKind k) {
    ++decodes;
    return DecodedThumb{rel, k, 2, 2, std::vector<uint8_t>(16, 255)};
  });
  loader.request("a.png", "/x/a.png", MediaKind::Image);
  loader.wait_idle();
  EXPECT_TRUE(loader.in_flight("a.png")) << "decoded but not yet taken: a request now is merged";
  loader.request("a.png", "/x/a.png", MediaKind::Image);
  loader.wait_idle();
  EXPECT_EQ(decodes.load(), 1);
  ASSERT_EQ(loader.take_results().size(), 1u);
  EXPECT_FALSE(loader.in_flight("a.png"));

  loader.request("a.png", "/x/a.png", MediaKind::Image);
  loader.wait_idle();
  EXPECT_EQ(decodes.load(), 2);
  ASSERT_EQ(loader.take_results().size(), 1u);
  EXPECT_FALSE(loader.in_flight("a.png"));
}

// A closing project's thumbnails leave the texture store (images and videos alike); other
// textures stay, and a later need decodes the file again.
TEST(CanvasThumbnails, ReleasingTexturesRemovesThemFromTheStore) {
  ov_testing::TempDir dir;
  write_png(dir / "media/still.png", 64, 36);
  std::filesystem::create_directories(dir / "media");
  std::ofstream(dir / "media/shot.mp4") << "a video";
  ov_app::ui::MemoryTextureStore store;
  ASSERT_TRUE(store.upload("viewer", 1, 1, std::vector<uint8_t>(4, 0)));
  CanvasState st;
  std::atomic<int> decodes{0};
  st.thumbnail_loader = std::make_shared<ThumbnailLoader>(
      [&](const std::filesystem::path& f, const std::string& rel, MediaKind k) {
        ++decodes;
        if (k == MediaKind::Video) return DecodedThumb{rel, k, 4, 4, std::vector<uint8_t>(64, 9)};
        return decode_thumbnail(f, rel, k);
      });
  const auto still = media("med_1", "media/still.png", MediaKind::Image);
  const auto shot = media("med_2", "media/shot.mp4", MediaKind::Video);
  ASSERT_TRUE(settle(st, store, dir.path(), still));
  ASSERT_TRUE(settle(st, store, dir.path(), shot));
  ASSERT_TRUE(store.find("canvas_thumb_media/still.png"));
  ASSERT_TRUE(store.find("canvas_vthumb_media/shot.mp4"));
  ASSERT_EQ(store.size(), 3u);

  release_textures(st, store);
  EXPECT_FALSE(store.find("canvas_thumb_media/still.png"));
  EXPECT_FALSE(store.find("canvas_vthumb_media/shot.mp4"));
  EXPECT_TRUE(store.find("viewer"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(st.thumbnails.empty());

  EXPECT_TRUE(settle(st, store, dir.path(), still));
  EXPECT_EQ(decodes.load(), 3);
  EXPECT_TRUE(store.find("canvas_thumb_media/still.png"));
}

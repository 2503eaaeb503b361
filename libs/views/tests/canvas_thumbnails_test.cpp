// Thumbnails: decoded off the UI thread from paths inside the project, failures remembered.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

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
      [&](const std::filesystem::path& f, const std::string& rel, MediaKind k, const ThumbFit& fit) {
        ++decodes;
        return decode_thumbnail(f, rel, k, fit);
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
      [&](const std::filesystem::path& f, const std::string& rel, MediaKind k, const ThumbFit& fit) {
        ++decodes;
        return decode_thumbnail(f, rel, k, fit);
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
  ThumbnailLoader loader([&](const std::filesystem::path&, const std::string& rel, MediaKind k, const ThumbFit&) {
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
  ThumbnailLoader loader([&](const std::filesystem::path&, const std::string& rel, MediaKind k, const ThumbFit&) {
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
      [&](const std::filesystem::path& f, const std::string& rel, MediaKind k, const ThumbFit& fit) {
        ++decodes;
        if (k == MediaKind::Video) return DecodedThumb{rel, k, 4, 4, std::vector<uint8_t>(64, 9)};
        return decode_thumbnail(f, rel, k, fit);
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
  EXPECT_EQ(st.thumbnail_loader->resident_count(), 0u);

  EXPECT_TRUE(settle(st, store, dir.path(), still));
  EXPECT_EQ(decodes.load(), 3);
  EXPECT_TRUE(store.find("canvas_thumb_media/still.png"));
}

namespace {

// One frame as a view draws it: collect, then ask for the thumbnails in view.
struct Frames {
  ThumbnailLoader& loader;
  ov_app::ui::MemoryTextureStore& store;
  std::filesystem::path dir;

  std::vector<ThumbnailLoader::Lookup> show(const std::vector<std::string>& names) {
    loader.collect(store);
    std::vector<ThumbnailLoader::Lookup> out;
    for (const auto& name : names)
      out.push_back(loader.get(name, MediaKind::Image, ThumbFit{}, [&] { return std::optional(dir / name); }));
    return out;
  }
  // Asks, lets the worker answer, and shows them again.
  std::vector<ThumbnailLoader::Lookup> settle(const std::vector<std::string>& names) {
    show(names);
    loader.wait_idle();
    return show(names);
  }
};

}  // namespace

// Three 10 x 10 pictures (400 bytes each) under a bound of 1000 bytes: the one least recently
// in view gives its texture back, and is decoded again when it comes back into view.
TEST(ThumbnailMemory, BeyondTheBoundTheLeastRecentlySeenAreDroppedAndDecodedAgainWhenSeen) {
  std::mutex m;
  std::map<std::string, int> decodes;
  ThumbnailLoader loader(
      [&](const std::filesystem::path&, const std::string& name, MediaKind k, const ThumbFit&) {
        std::lock_guard lock(m);
        ++decodes[name];
        return DecodedThumb{name, k, 10, 10, std::vector<uint8_t>(400, 7)};
      },
      {}, 1000);
  ov_app::ui::MemoryTextureStore store;
  Frames f{loader, store, "/x"};
  auto decoded = [&](const std::string& name) {
    std::lock_guard lock(m);
    return decodes[name];
  };

  for (const auto& r : f.settle({"a", "b"})) EXPECT_EQ(r.status, ThumbnailLoader::Status::Ready);
  EXPECT_EQ(loader.memory_bytes(), 800u);
  // "c" comes into view alone: "a" (seen before "b" in each frame) is the least recent.
  EXPECT_EQ(f.settle({"c"})[0].status, ThumbnailLoader::Status::Ready);
  f.show({"c"});
  EXPECT_FALSE(store.find("a"));
  EXPECT_FALSE(loader.find("a"));
  EXPECT_TRUE(store.find("b"));
  EXPECT_TRUE(store.find("c"));
  EXPECT_LE(loader.memory_bytes(), loader.memory_bound());

  // "a" seen again: decoded again; now "b" is the least recent and goes.
  EXPECT_EQ(f.show({"a", "c"})[0].status, ThumbnailLoader::Status::Pending);
  loader.wait_idle();
  for (const auto& r : f.show({"a", "c"})) EXPECT_EQ(r.status, ThumbnailLoader::Status::Ready);
  f.show({"a", "c"});
  EXPECT_EQ(decoded("a"), 2);
  EXPECT_EQ(decoded("b"), 1);
  EXPECT_EQ(decoded("c"), 1);
  EXPECT_FALSE(store.find("b"));
  EXPECT_EQ(loader.memory_bytes(), 800u);

  // All three in view at once are kept, over the bound, while they stay in view.
  for (const auto& r : f.settle({"a", "b", "c"})) EXPECT_EQ(r.status, ThumbnailLoader::Status::Ready);
  f.show({"a", "b", "c"});
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(loader.memory_bytes(), 1200u);
  f.show({"b"});
  f.show({"b"});
  EXPECT_EQ(store.size(), 2u);
  EXPECT_LE(loader.memory_bytes(), loader.memory_bound());
  EXPECT_TRUE(store.find("b"));
}

// A file that could not be made into a thumbnail is not read again until its size or its
// modification time changes; a missing file is tried again once it is there.
TEST(ThumbnailMemory, AFailedFileIsReadAgainOnlyWhenItChanges) {
  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "media");
  const auto broken = dir / "media/broken.png";
  const auto later = dir / "media/later.png";
  std::ofstream(broken) << "not a picture";
  std::mutex m;
  std::map<std::string, int> decodes;
  ThumbnailLoader loader([&](const std::filesystem::path& file, const std::string& name, MediaKind k,
                             const ThumbFit& fit) {
    {
      std::lock_guard lock(m);
      ++decodes[name];
    }
    return decode_thumbnail(file, name, k, fit);
  });
  ov_app::ui::MemoryTextureStore store;
  Frames f{loader, store, dir / "media"};
  auto decoded = [&](const std::string& name) {
    std::lock_guard lock(m);
    return decodes[name];
  };
  using Status = ThumbnailLoader::Status;

  for (const auto& r : f.settle({"broken.png", "later.png"})) EXPECT_EQ(r.status, Status::Failed);
  EXPECT_TRUE(loader.failed("broken.png"));
  const auto when = std::filesystem::last_write_time(broken);
  struct Step {
    const char* what;
    std::function<void()> change;
    int decodes_after;
    Status status;
  };
  const Step steps[] = {
      {"unchanged", [] {}, 1, Status::Failed},
      {"other bytes of the same size at the same time",
       [&] {
         std::ofstream(broken) << "not a pictur3";
         std::filesystem::last_write_time(broken, when);
       },
       1, Status::Failed},
      {"a new time", [&] { std::filesystem::last_write_time(broken, when + std::chrono::seconds(5)); }, 2,
       Status::Failed},
      {"a picture of another size at the old time",
       [&] {
         write_png(broken, 32, 32);
         std::filesystem::last_write_time(broken, when + std::chrono::seconds(5));
       },
       3, Status::Ready},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    for (int i = 0; i < 3; ++i) f.settle({"broken.png"});
    EXPECT_EQ(decoded("broken.png"), s.decodes_after);
    EXPECT_EQ(f.show({"broken.png"})[0].status, s.status);
  }
  EXPECT_FALSE(loader.failed("broken.png"));

  EXPECT_EQ(decoded("later.png"), 1);
  f.settle({"later.png"});
  EXPECT_EQ(decoded("later.png"), 1);
  write_png(later, 16, 16);
  EXPECT_EQ(f.settle({"later.png"})[0].status, Status::Ready);
  EXPECT_EQ(decoded("later.png"), 2);
}

// Decodes asked for by cards that left the view before the worker reached them are dropped;
// a picture larger than its box from any decoder is scaled on the worker, never uploaded whole.
TEST(ThumbnailMemory, QueuedDecodesLeaveWithTheirCardsAndOnlySmallPicturesAreUploaded) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::mutex m;
  std::vector<std::string> decoded;
  ThumbnailLoader loader([&](const std::filesystem::path&, const std::string& name, MediaKind k, const ThumbFit&) {
    entered = true;
    while (!release) std::this_thread::yield();
    {
      std::lock_guard lock(m);
      decoded.push_back(name);
    }
    return DecodedThumb{name, k, 2000, 1000, std::vector<uint8_t>(size_t{2000} * 1000 * 4, 9)};
  });
  ov_app::ui::MemoryTextureStore store;
  Frames f{loader, store, "/x"};
  f.show({"first", "second", "third"});
  while (!entered) std::this_thread::yield();  // the worker holds "first"
  f.show({"third"});
  f.show({"third"});                      // "second" was not asked for in the last frame
  release = true;
  loader.wait_idle();
  f.show({"third"});
  {
    std::lock_guard lock(m);
    EXPECT_EQ(decoded, (std::vector<std::string>{"first", "third"}));
  }
  const auto third = f.show({"third"})[0];
  ASSERT_EQ(third.status, ThumbnailLoader::Status::Ready);
  EXPECT_EQ(third.texture->width, 320u);  // 2000 x 1000 into 320 x 200
  EXPECT_EQ(third.texture->height, 160u);
  EXPECT_EQ(store.pixels("third")->size(), size_t{320} * 160 * 4);
}

// Sound files decoded once and kept: a file is decoded again only when it changed on disk, and
// the bound lets go of the files used longest ago.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov/core/ids.hpp"
#include "ov/engine/sound_cache.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ov_engine::audio::SoundCache;

// A decoder standing in for ffmpeg: one sample per byte of the file, counted per path.
struct CountingDecoder {
  std::map<std::string, int> decodes;
  SoundCache::Decoder decoder() {
    return [this](const fs::path& p) -> std::expected<std::vector<float>, std::string> {
      ++decodes[p.filename().string()];
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      if (ec) return std::unexpected("Failed decoding audio '" + p.string() + "': missing");
      return std::vector<float>(size, static_cast<float>(size));
    };
  }
};

void write_bytes(const fs::path& p, size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

TEST(SoundCache, AFileIsDecodedOnceUntilItChangesOnDisk) {
  ov_testing::TempDir dir;
  CountingDecoder count;
  SoundCache cache(1 << 20, count.decoder());
  const fs::path music = dir.path() / "music.wav";
  write_bytes(music, 100);

  auto first = cache.sound(music);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->size(), 100u);
  auto again = cache.sound(music);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get()) << "the same samples, not a copy";
  EXPECT_EQ(count.decodes["music.wav"], 1);
  EXPECT_EQ(cache.bytes(), 400u);

  // A new size: decoded again, and the old samples let go.
  write_bytes(music, 120);
  ASSERT_TRUE(cache.sound(music));
  EXPECT_EQ(count.decodes["music.wav"], 2);
  EXPECT_EQ(cache.bytes(), 480u);
  EXPECT_EQ(cache.files(), 1u);

  // The same size written again later (another take of the same length): its time tells.
  write_bytes(music, 120);
  fs::last_write_time(music, fs::last_write_time(music) + std::chrono::seconds(5));
  EXPECT_FALSE(cache.holds(music));
  auto retaken = cache.sound(music);
  ASSERT_TRUE(retaken);
  EXPECT_EQ(count.decodes["music.wav"], 3);
  ASSERT_TRUE(cache.sound(music));
  EXPECT_EQ(count.decodes["music.wav"], 3);

  // A file gone is an error, and nothing of it stays.
  fs::remove(music);
  auto gone = cache.sound(music);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("Failed decoding audio '", 0), 0u) << gone.error();
  EXPECT_EQ(cache.files(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(SoundCache, TheBoundDropsTheLeastRecentlyUsed) {
  ov_testing::TempDir dir;
  CountingDecoder count;
  // Room for three files of 100 samples (400 bytes each).
  SoundCache cache(1200, count.decoder());
  for (const char* name : {"a", "b", "c", "d", "huge"}) write_bytes(dir.path() / name, std::string(name) == "huge" ? 400 : 100);
  auto use = [&](const char* name) { ASSERT_TRUE(cache.sound(dir.path() / name)) << name; };

  use("a");
  use("b");
  use("c");
  use("a");  // a is now used more recently than b and c
  use("d");  // over the bound: b, used longest ago, goes
  EXPECT_EQ(cache.bytes(), 1200u);
  EXPECT_TRUE(cache.holds(dir.path() / "a"));
  EXPECT_FALSE(cache.holds(dir.path() / "b"));
  EXPECT_TRUE(cache.holds(dir.path() / "c"));
  EXPECT_TRUE(cache.holds(dir.path() / "d"));
  use("a");
  use("c");
  use("d");
  EXPECT_EQ(count.decodes["a"], 1);
  EXPECT_EQ(count.decodes["c"], 1);
  EXPECT_EQ(count.decodes["d"], 1);
  use("b");  // decoded again; a, used longest ago now, goes
  EXPECT_EQ(count.decodes["b"], 2);
  EXPECT_FALSE(cache.holds(dir.path() / "a"));

  // Larger than the whole bound: handed over, not kept, and nothing else is pushed out for it.
  auto huge = cache.sound(dir.path() / "huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)->size(), 400u);
  EXPECT_FALSE(cache.holds(dir.path() / "huge"));
  EXPECT_EQ(cache.files(), 3u);
  EXPECT_EQ(cache.bytes(), 1200u);

  cache.clear();
  EXPECT_EQ(cache.files(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// A start mixes a long cut from the kept files again and again: each clip takes its span of
// the kept samples where they lie. A copy per start doubled what a 20-minute music clip holds
// and took most of a start's time.
TEST(SoundCache, ATrackTakesItsSpanOfAKeptFileWithoutCopyingIt) {
  namespace model = ov_core::model;
  namespace audio = ov_engine::audio;
  ov_testing::TempDir dir;
  CountingDecoder count;
  SoundCache cache(1 << 26, count.decoder());
  fs::create_directories(dir.path() / "media");
  write_bytes(dir.path() / "media" / "music.wav", 96000);  // two seconds at 48 kHz

  model::Track music;
  music.id = ov_core::ids::TrackId("trk_music");
  music.kind = model::TrackKind::Music;
  model::Clip bed;
  bed.id = ov_core::ids::ClipId("clip_bed");
  bed.track_id = music.id;
  bed.source = model::clip_source::Media{ov_core::ids::MediaId("med_music")};
  bed.start_frame = 12;
  bed.source_in_frame = 6;  // a quarter second in
  bed.duration_frames = 24;
  const std::vector<model::Track> tracks{music};
  const std::vector<model::Clip> clips{bed};
  const audio::MediaPaths paths{{"med_music", "media/music.wav"}};
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 48, {}, &cache};

  for (int start = 0; start < 2; ++start) {
    const auto heard = audio::sound_track_clips(in);
    ASSERT_EQ(heard.size(), 1u);
    auto kept = cache.sound(dir.path() / "media" / "music.wav");
    ASSERT_TRUE(kept);
    const std::span<const float> sound = heard[0].sound();
    EXPECT_EQ(sound.data(), (*kept)->data() + 12000) << "start " << start;
    EXPECT_EQ(sound.size(), 48000u);
    EXPECT_EQ(heard[0].start_sample, 24000u);
  }
  EXPECT_EQ(count.decodes["music.wav"], 1);
}

}  // namespace

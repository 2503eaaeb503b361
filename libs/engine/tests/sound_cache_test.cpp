// Sound files decoded once and kept: a file is decoded again only when it changed on disk, and
// the bound lets go of the files used longest ago.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "ov/core/ids.hpp"
#include "ov/engine/audio.hpp"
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
    return [this](const fs::path& p) -> ov_engine::EngineResult<std::vector<float>> {
      ++decodes[p.filename().string()];
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      if (ec)
        return std::unexpected(ov_engine::EngineError::media("Failed decoding audio '" + p.string() + "': missing"));
      return std::vector<float>(size, static_cast<float>(size));
    };
  }
  // The same file read with its channels: mono.
  SoundCache::ChannelDecoder channel_decoder() {
    return [this](const fs::path& p, uint64_t first, uint64_t count,
                  const ov_engine::audio::ChannelRead&) -> ov_engine::EngineResult<ov_engine::audio::DecodedSound> {
      auto whole = decoder()(p);
      if (!whole) return std::unexpected(whole.error());
      const uint64_t from = std::min<uint64_t>(first, whole->size());
      const uint64_t n = std::min<uint64_t>(count, whole->size() - from);
      return ov_engine::audio::DecodedSound{std::vector<float>(whole->begin() + static_cast<std::ptrdiff_t>(from),
                                                               whole->begin() + static_cast<std::ptrdiff_t>(from + n)),
                                            {}};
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
  EXPECT_EQ(gone.error().text().rfind("Failed decoding audio '", 0), 0u) << gone.error().text();
  EXPECT_EQ(cache.files(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// A file read with its channels is kept under the file and the reading: each reading of it is
// decoded once, its sides in one vector, the right after the left; a file too large to keep has
// its spans alone decoded, with their sides.
TEST(SoundCache, AFileReadWithItsChannelsIsKeptForEachReading) {
  using ov_engine::audio::ChannelRead;
  using ov_engine::audio::DecodedSound;
  using ov_core::model::SoundChannels;
  ov_testing::TempDir dir;
  std::vector<std::tuple<uint64_t, uint64_t, SoundChannels>> asked;
  // Stands in for a stereo file of one sample per byte: left i, right -i; one channel alone, i.
  SoundCache cache(1200);
  cache.set_channel_decoder([&](const fs::path& p, uint64_t first, uint64_t count,
                                const ChannelRead& read) -> ov_engine::EngineResult<DecodedSound> {
    asked.emplace_back(first, count, read.choice);
    const uint64_t size = fs::file_size(p);
    DecodedSound d;
    for (uint64_t i = first; i < size && i - first < count; ++i) {
      d.left.push_back(static_cast<float>(i));
      if (read.choice != SoundChannels::One) d.right.push_back(-static_cast<float>(i));
    }
    return d;
  });
  const fs::path take = dir.path() / "take.wav";
  write_bytes(take, 100);
  auto both = cache.sides(take, ChannelRead{}, 10, 20);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->right, 100u);
  EXPECT_EQ(both->offset, 10u);
  ASSERT_EQ(both->samples->size(), 200u);
  EXPECT_EQ((*both->samples)[both->offset], 10.0f);
  EXPECT_EQ((*both->samples)[both->right + both->offset], -10.0f);
  auto again = cache.sides(take, ChannelRead{}, 50, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->samples.get(), both->samples.get()) << "kept, not decoded again";
  auto one = cache.sides(take, ChannelRead{SoundChannels::One, 2});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->right, 0u) << "one channel is mono";
  EXPECT_EQ(one->samples->size(), 100u);
  EXPECT_EQ(asked.size(), 2u) << "one decode for each reading, of the whole file";
  EXPECT_EQ(cache.files(), 2u);
  EXPECT_EQ(cache.bytes(), 1200u);

  // Too large to keep (2 x 200 samples of 4 bytes): handed over once, then its spans alone.
  const fs::path long_take = dir.path() / "long.wav";
  write_bytes(long_take, 200);
  ASSERT_TRUE(cache.sides(long_take, ChannelRead{}));
  auto span = cache.sides(long_take, ChannelRead{}, 150, 10);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 0u);
  EXPECT_EQ(span->right, 10u);
  EXPECT_EQ((*span->samples)[0], 150.0f);
  EXPECT_EQ((*span->samples)[10], -150.0f);
  EXPECT_EQ(std::get<0>(asked.back()), 150u);
  EXPECT_EQ(std::get<1>(asked.back()), 10u);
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

// A file too large to keep was decoded whole at every start, all of it held twice over while
// ffmpeg's output was read: after the first decode only the spans asked of it are decoded.
TEST(SoundCache, AFileTooLargeToKeepHasOnlyItsSpansDecodedAfterwards) {
  ov_testing::TempDir dir;
  CountingDecoder count;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  SoundCache cache(1200, count.decoder(), [&](const fs::path& p, uint64_t first, uint64_t n) {
    spans.emplace_back(first, n);
    return ov_engine::EngineResult<std::vector<float>>(std::vector<float>(n, static_cast<float>(fs::file_size(p))));
  });
  const fs::path take = dir.path() / "take.wav";
  write_bytes(take, 1000);  // 4,000 bytes of samples, over the bound

  auto first = cache.span(take, 100, 50);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 100u);
  EXPECT_EQ(first->samples->size(), 1000u);
  EXPECT_EQ(cache.files(), 0u);
  for (int start = 0; start < 2; ++start) {
    auto again = cache.span(take, 200, 50);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->offset, 0u);
    EXPECT_EQ(again->samples->size(), 50u);
  }
  EXPECT_EQ(count.decodes["take.wav"], 1);
  EXPECT_EQ(spans, (std::vector<std::pair<uint64_t, uint64_t>>{{200, 50}, {200, 50}}));

  // Cut down to a size that fits: decoded whole and kept again.
  write_bytes(take, 100);
  auto fits = cache.span(take, 10, 50);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->offset, 10u);
  EXPECT_EQ(count.decodes["take.wav"], 2);
  EXPECT_TRUE(cache.holds(take));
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
  cache.set_channel_decoder(count.channel_decoder());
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
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 48, &cache};

  for (int start = 0; start < 2; ++start) {
    const auto heard = audio::sound_track_clips(in);
    ASSERT_EQ(heard.size(), 1u);
    auto kept = cache.sides(dir.path() / "media" / "music.wav", audio::ChannelRead{});
    ASSERT_TRUE(kept);
    const std::span<const float> sound = heard[0].sound();
    EXPECT_EQ(sound.data(), kept->samples->data() + 12000) << "start " << start;
    EXPECT_EQ(sound.size(), 48000u);
    EXPECT_EQ(heard[0].start_sample, 24000u);
  }
  EXPECT_EQ(count.decodes["music.wav"], 1);
}

// Synthesised cues were made anew for every clip at every start: a cut with a whoosh every
// second made hundreds of them each time Play was pressed.
TEST(SoundCache, ACueIsMadeOnceAndSharedByEveryClipThatPlaysIt) {
  namespace model = ov_core::model;
  namespace audio = ov_engine::audio;
  ov_testing::TempDir dir;
  SoundCache cache(1 << 26);

  model::Track effects;
  effects.id = ov_core::ids::TrackId("trk_sfx");
  effects.kind = model::TrackKind::Sfx;
  auto cue = [&](const char* id, const char* text, int64_t start, int64_t frames) {
    model::Clip c;
    c.id = ov_core::ids::ClipId(id);
    c.track_id = effects.id;
    c.source = model::clip_source::Title{text};
    c.start_frame = start;
    c.duration_frames = frames;
    return c;
  };
  const std::vector<model::Track> tracks{effects};
  // Two whooshes alike, one longer, and one the mix's end cuts short (its 24 frames less the
  // 2 the mix leaves it, plus the fade-out the mix keeps).
  const std::vector<model::Clip> clips{cue("clip_a", "sfx:whoosh", 0, 12), cue("clip_b", "sfx:whoosh", 48, 12),
                                       cue("clip_c", "sfx:whoosh", 72, 24), cue("clip_d", "sfx:whoosh", 118, 24)};
  const audio::MediaPaths paths;
  audio::SoundTrackInputs in{tracks, clips, paths, dir.path(), model::FrameRate(24, 1), 120, &cache};

  const auto first = audio::sound_track_clips(in);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(cache.files(), 3u);
  EXPECT_EQ(first[0].sound().data(), first[1].sound().data());
  const std::vector<float> whole_half = audio::synthesize_trailer_sfx(audio::kSfxWhoosh, 48000, 0.5f);
  const std::vector<float> whole_second = audio::synthesize_trailer_sfx(audio::kSfxWhoosh, 48000, 1.0f);
  EXPECT_TRUE(std::ranges::equal(first[0].sound(), whole_half));
  EXPECT_TRUE(std::ranges::equal(first[2].sound(), whole_second));
  ASSERT_EQ(first[3].sound().size(), 4000u + 4800u);
  EXPECT_TRUE(std::equal(first[3].sound().begin(), first[3].sound().end(), whole_second.begin()));

  // The next start makes none of them again.
  const auto again = audio::sound_track_clips(in);
  ASSERT_EQ(again.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(again[i].sound().data(), first[i].sound().data()) << i;
  EXPECT_EQ(cache.files(), 3u);
}

TEST(SoundCache, MadeSoundsAreKeptUnderTheSameBound) {
  SoundCache cache(1200);
  int made = 0;
  auto make = [&](size_t n) {
    return [&made, n] {
      ++made;
      return std::vector<float>(n, 0.5f);
    };
  };
  auto a = cache.made("a", make(100));
  EXPECT_EQ(cache.made("a", make(100)).get(), a.get());
  EXPECT_EQ(made, 1);
  cache.made("b", make(100));
  cache.made("c", make(100));
  cache.made("d", make(100));  // over the bound: a, used longest ago, goes
  EXPECT_EQ(cache.bytes(), 1200u);
  cache.made("a", make(100));
  EXPECT_EQ(made, 5);
  // A made sound never answers for a file of the same name.
  EXPECT_FALSE(cache.holds("a"));
  cache.made("huge", make(400));
  EXPECT_EQ(cache.files(), 3u);
}

}  // namespace

// A file's length and rate read in the program: the same figures as ffprobe's report for the
// kinds of file a cut holds, remembered while the file stays the same, and no child process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ov/engine/video_io/file_probe.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
using ov_engine::testing::fixtures;
using ov_engine::testing::ScopedEnv;

struct Kind {
  const char* name;
  std::vector<std::string> args;
};

// Containers and codecs a cut is made of: those whose header names length and rate, and those
// whose streams must be read for it (sound files, a transport stream, a variable-rate file).
const std::vector<Kind> kKinds = {
    {"h264.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=24", "-t", "2.5", "-pix_fmt", "yuv420p"}},
    {"ntsc.mov", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=30000/1001", "-t", "1.5", "-c:v", "prores_ks"}},
    {"hevc.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=25", "-t", "1", "-c:v", "libx265", "-x265-params",
                  "log-level=none"}},
    {"sound.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=24", "-f", "lavfi", "-i", "sine", "-t", "2",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}},
    {"film.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=24", "-t", "1.25", "-pix_fmt", "yuv420p"}},
    {"film.webm", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=30", "-t", "1", "-c:v", "libvpx", "-b:v", "100k"}},
    {"stream.ts", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=24", "-t", "2", "-pix_fmt", "yuv420p"}},
    {"vfr.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x54:rate=24", "-t", "2", "-vf", "setpts='PTS+0.02*sin(N)/TB'",
                 "-fps_mode", "passthrough", "-pix_fmt", "yuv420p"}},
    {"line.wav", {"-f", "lavfi", "-i", "sine", "-t", "3.3"}},
    {"line.mp3", {"-f", "lavfi", "-i", "sine", "-t", "3.3"}},
    {"line.m4a", {"-f", "lavfi", "-i", "sine", "-t", "3.3", "-c:a", "aac"}},
};

fs::path made(const Kind& k) {
  const fs::path file = fixtures().dir() / k.name;
  if (!fs::exists(file)) {
    std::vector<std::string> args = k.args;
    args.push_back(file.string());
    ov_engine::testing::run_ffmpeg(std::move(args));
  }
  return file;
}

TEST(ProbeFile, GivesWhatFfprobeReportsForEveryKindOfFile) {
  for (const Kind& k : kKinds) {
    const fs::path file = made(k);
    ASSERT_TRUE(fs::exists(file)) << k.name;
    auto ours = vio::probe_file(file);
    auto theirs = vio::probe_media(file);
    ASSERT_TRUE(ours.has_value()) << k.name << ": " << ours.error().display();
    ASSERT_TRUE(theirs.has_value()) << k.name << ": " << theirs.error().display();
    EXPECT_EQ(ours->duration_secs, theirs->duration_secs) << k.name;
    EXPECT_EQ(ours->rate, theirs->rate) << k.name;
    EXPECT_EQ(ours->frame_count, theirs->frame_count) << k.name;
    EXPECT_EQ(ours->has_audio, theirs->has_audio) << k.name;
    EXPECT_EQ(ours->width, theirs->width) << k.name;
    EXPECT_EQ(ours->height, theirs->height) << k.name;
  }
}

TEST(ProbeFile, StartsNoProgramAndRemembersAFileUntilItChanges) {
  const fs::path file = fixtures().dir() / "remembered.mp4";
  const fs::path other = fixtures().blue();
  fs::copy_file(fixtures().clip(), file, fs::copy_options::overwrite_existing);
  // No ffprobe can be found: the figures come from the program alone.
  ScopedEnv no_programs("PATH", "/nonexistent");
  const size_t before = vio::file_probes_read();
  auto first = vio::probe_file(file);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->rate->fps(), 24.0);
  EXPECT_NEAR(first->duration_secs, 2.0, 0.05);
  EXPECT_EQ(vio::file_probes_read(), before + 1);
  // Asked again, by another spelling of the same path: answered from memory.
  auto again = vio::probe_file(fixtures().dir() / "." / "remembered.mp4");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(vio::file_probes_read(), before + 1);

  // Another file in its place: read afresh.
  fs::copy_file(other, file, fs::copy_options::overwrite_existing);
  auto replaced = vio::probe_file(file);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_EQ(replaced->rate->fps(), 10.0);
  EXPECT_EQ(vio::file_probes_read(), before + 2);
}

TEST(ProbeFile, RefusesWhatIsNoMediaFile) {
  const fs::path missing = fixtures().dir() / "nowhere.mp4";
  auto gone = vio::probe_file(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(vio::is_probe_time_out(gone.error()));

  // A named pipe would hold the reader until a writer came: refused at once.
  const fs::path pipe = fixtures().dir() / "pipe.mp4";
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = vio::probe_file(pipe);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().display(), "Media probe/decode error: " + pipe.string() + " is not a media file");

  const fs::path text = fixtures().dir() / "notes.mp4";
  std::ofstream(text) << "not a film";
  auto unreadable = vio::probe_file(text);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_FALSE(vio::is_probe_time_out(unreadable.error()));
}

}  // namespace

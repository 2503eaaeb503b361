// Probing, decoding and encoding against real ffprobe/ffmpeg runs on media made at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
using ov_engine::EngineError;
using ov_engine::testing::fixtures;
using ov_engine::testing::IsNear;
using ov_engine::testing::pixel_at;
using ov_engine::testing::Rgba;
using ov_engine::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The clip carries an exact rate, but its duration is only near 2 s, so the duration gets a
// tolerance while size and rate must match.
TEST(ProbeMedia, VideoWithSound) {
  auto probe = vio::probe_media(fixtures().clip());
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->width, 320u);
  EXPECT_EQ(probe->height, 240u);
  EXPECT_DOUBLE_EQ(probe->rate->fps(), 24.0);
  EXPECT_NEAR(probe->duration_secs, 2.0, 0.05);
  // The count is checked against the probe's own duration rather than a fixed 48: a clip reported
  // as 2.04 s gives 24 * 2.04 = 48.96, so 49 frames.
  EXPECT_EQ(probe->frame_count, static_cast<std::int64_t>(std::llround(24.0 * probe->duration_secs)));
  EXPECT_TRUE(probe->has_audio);

  auto silent = vio::probe_media(fixtures().blue());
  ASSERT_TRUE(silent.has_value()) << silent.error().display();
  // Compares the whole struct at once, doubles included, with no tolerance: 10 fps for 1.0 s is 10
  // frames, at 160x120 and without sound.
  EXPECT_EQ(*silent, (vio::MediaProbe{ov_core::model::FrameRate(10), 1.0, 10, 160, 120, false}));
}

TEST(ProbeMedia, StillImagesComeFromTheirHeaderWithoutFfprobe) {
  // With no program reachable, a still still probes: nothing is started for it.
  const std::vector<fs::path> stills = {fixtures().png(), fixtures().jpeg(), fixtures().webp()};
  // The fixture paths are gathered before PATH is replaced, because anything the fixtures still
  // had to make would need the real programs.
  ScopedEnv no_programs("PATH", "/nonexistent");
  for (const auto& still : stills) {
    auto probe = vio::probe_media(still);
    ASSERT_TRUE(probe.has_value()) << still << ": " << probe.error().display();
    // A still has no rate or length of its own, so the probe gives it 24 fps for 5.0 s, and 24 * 5
    // = 120 frames.
    EXPECT_EQ(*probe, (vio::MediaProbe{ov_core::model::FrameRate(24), 5.0, 120, 80, 60, false})) << still;
  }
}

TEST(ProbeMedia, MissingOrNotMedia) {
  const fs::path missing = fixtures().dir() / "missing.mp4";
  // ffprobe starts but fails, so the error is of the media sort and ends with the path. The whole
  // message is compared, so a change of its wording breaks this test.
  auto gone = vio::probe_media(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "Media probe/decode error: ffprobe failed on " + missing.string());

  auto text = vio::probe_media(fixtures().text());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(), "Media probe/decode error: ffprobe failed on " + fixtures().text().string());

  // There is no header to read in a file that does not exist, so the Image kind here shows that
  // the name alone sends a path to the still-image reader.
  auto missing_png = vio::probe_media(fixtures().dir() / "missing.png");
  ASSERT_FALSE(missing_png.has_value());
  EXPECT_EQ(missing_png.error().kind(), EngineError::Kind::Image);
  EXPECT_THAT(missing_png.error().display(), HasSubstr("No such file or directory"));

  // A text file named like a picture.
  const fs::path fake = fixtures().dir() / "fake.png";
  // Without overwrite_existing, copy_file would throw when an earlier run has left the file in
  // place.
  fs::copy_file(fixtures().text(), fake, fs::copy_options::overwrite_existing);
  auto not_png = vio::probe_media(fake);
  ASSERT_FALSE(not_png.has_value());
  EXPECT_EQ(not_png.error().kind(), EngineError::Kind::Image);
}

TEST(ProbeMedia, ProgramThatCannotStartIsAnIoError) {
  // The path is fetched while PATH still finds the programs; after the next line nothing can be
  // started.
  const fs::path clip = fixtures().clip();
  ScopedEnv no_programs("PATH", "/nonexistent");
  auto probe = vio::probe_media(clip);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), EngineError::Kind::Io);
  EXPECT_THAT(probe.error().display(), StartsWith("IO error: "));

  // Decoding a run of frames reports a program that cannot start, although it stays silent about a
  // file that cannot be read (see MissingFileGivesNoFramesAndNoError).
  auto frames = vio::decode_video_frames_fit_rgba8(clip, 32, 24, 24, 3);
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error().kind(), EngineError::Kind::Io);
}

// A file that never answers (a named pipe nobody writes, as a hung network mount) ends the probe
// at its time limit with a failure that says so; other failures are not taken for it.
TEST(ProbeMedia, ATimeLimitEndsAProbeThatNeverAnswers) {
  const fs::path pipe = fixtures().dir() / "silent" / "take.mov";
  fs::create_directories(pipe.parent_path());
  // mkfifo fails on a name that already exists, so a pipe left by an earlier run is used again.
  if (!fs::exists(pipe)) {
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  }
  // Opening a pipe for reading blocks until something opens it for writing, so ffprobe hangs here
  // and only the 200 ms limit can end it.
  auto stalled = vio::probe_media(pipe, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().display(),
            "Media probe/decode error: ffprobe gave no answer within 200 ms on " + pipe.string());
  EXPECT_TRUE(vio::is_probe_time_out(stalled.error()));

  // The same call with a limit also fails here, but because ffprobe answered with an error well
  // before the 5000 ms were up, so it must not count as a time-out.
  auto missing = vio::probe_media(fixtures().dir() / "missing.mp4", {}, std::chrono::milliseconds(5000));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(vio::is_probe_time_out(missing.error()));
  auto answered = vio::probe_media(fixtures().clip(), {}, vio::kProbeTimeLimit);
  ASSERT_TRUE(answered.has_value()) << answered.error().display();
}

TEST(DecodeFrame, VideoFrameIsFittedAndPadded) {
  // 160x120 into 200x100: a 133x100 picture between two bars of (9, 9, 9).
  auto frame = vio::decode_frame_rgba8(fixtures().blue(), 0.5, 200, 100);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  ASSERT_EQ(frame->size(), 200u * 100u * 4u);
  // The scale is the smaller of 200/160 and 100/120, so the height decides and about 33 columns
  // stay free on each side. Columns 0 and 199 lie in those bars.
  EXPECT_THAT(pixel_at(*frame, 200, 0, 50), IsNear(9, 9, 9, 255));
  EXPECT_THAT(pixel_at(*frame, 200, 199, 50), IsNear(9, 9, 9, 255));
  EXPECT_THAT(pixel_at(*frame, 200, 100, 50), IsNear(0, 0, 255, 255));
  // The picture fills the full height, so the top row already shows it, with no bar above.
  EXPECT_THAT(pixel_at(*frame, 200, 100, 0), IsNear(0, 0, 255, 255));
}

TEST(DecodeFrame, StillImagesAreFittedOverTheBackground) {
  // 80x60 into 100x100: 100x75 at y = 12, so rows 0-11 and 87-99 are background.
  for (const auto& still : {fixtures().png(), fixtures().jpeg(), fixtures().webp()}) {
    // 99 s is far beyond the 5 s the probe gives a still, and the decode still succeeds: the time
    // has no effect on a still.
    auto frame = vio::decode_frame_rgba8(still, 99.0, 100, 100);
    ASSERT_TRUE(frame.has_value()) << still << ": " << frame.error().display();
    ASSERT_EQ(frame->size(), 100u * 100u * 4u);
    // The background is filled in rather than decoded, so its bytes are compared exactly. The
    // picture's own pixels get a tolerance, since JPEG is lossy, and are read at row 13, one row
    // inside the edge.
    EXPECT_EQ(pixel_at(*frame, 100, 50, 11), (Rgba{9, 9, 9, 255})) << still;
    EXPECT_EQ(pixel_at(*frame, 100, 50, 87), (Rgba{9, 9, 9, 255})) << still;
    EXPECT_THAT(pixel_at(*frame, 100, 50, 13), IsNear(255, 0, 0, 255)) << still;
    // The picture is as wide as the output, so column 0 belongs to it.
    EXPECT_THAT(pixel_at(*frame, 100, 0, 50), IsNear(255, 0, 0, 255)) << still;
  }
}

// The source alpha is used up by the blend: red gives 255 / 2 + 9 / 2 = 132, green and blue give 9
// / 2, about 4, and the result is opaque.
TEST(DecodeFrame, TransparentStillIsCompositedByItsAlpha) {
  auto frame = vio::decode_frame_rgba8(fixtures().alpha(), 0.0, 80, 60);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  // Half-opaque red over (9, 9, 9).
  EXPECT_THAT(pixel_at(*frame, 80, 40, 30), IsNear(132, 4, 4, 255));
}

TEST(DecodeFrame, PastTheEndOrMissing) {
  // The file lasts 1.0 s, so there is no frame at 12 s. That is an error, not a repeat of the last
  // frame.
  auto late = vio::decode_frame_rgba8(fixtures().blue(), 12.0, 32, 32);
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().display(),
              StartsWith("Media probe/decode error: Failed decoding frame at 12.00s from " + fixtures().blue().string() +
                         ": "));

  const fs::path missing = fixtures().dir() / "nothing.mov";
  // The message shows the time with two decimals, so 1.234 appears as 1.23. What follows the colon
  // is the decoder's own reason, checked below only by a part of it.
  auto gone = vio::decode_frame_rgba8(missing, 1.234, 32, 32);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().display(),
              StartsWith("Media probe/decode error: Failed decoding frame at 1.23s from " + missing.string() + ": "));
  EXPECT_THAT(gone.error().display(), HasSubstr("No such file or directory"));

  // A still's name leads to the image reader here too, so the failure is of the Image kind and not
  // a failed frame decode.
  auto missing_still = vio::decode_frame_rgba8(fixtures().dir() / "nothing.webp", 0.0, 32, 32);
  ASSERT_FALSE(missing_still.has_value());
  EXPECT_EQ(missing_still.error().kind(), EngineError::Kind::Image);
}

TEST(DecodeRun, StopsAtTheMaximum) {
  // The clip holds about 48 frames at this rate, so it is the maximum of 5 that ends the run and
  // not the end of the file.
  auto frames = vio::decode_video_frames_fit_rgba8(fixtures().clip(), 64, 64, 24, 5);
  ASSERT_TRUE(frames.has_value()) << frames.error().display();
  ASSERT_EQ(frames->size(), 5u);
  for (const auto& f : *frames) ASSERT_EQ(f.size(), 64u * 64u * 4u);
  // 320x240 into 64x64: a 64x48 picture between bars of (5, 5, 5).
  EXPECT_THAT(pixel_at(frames->front(), 64, 32, 1), IsNear(5, 5, 5, 255));
  // 64 - 48 leaves 16 rows, 8 above and 8 below, so rows 1 and 62 are both in the bars. A run pads
  // with (5, 5, 5) where the single-frame decode pads with (9, 9, 9).
  EXPECT_THAT(pixel_at(frames->front(), 64, 32, 62), IsNear(5, 5, 5, 255));
  // testsrc moves, so frames differ.
  EXPECT_NE(frames->front(), frames->back());
}

TEST(DecodeRun, ShortVideoGivesEveryFrameAndZeroGivesNone) {
  // The maximum of 1000 is out of reach, so the run ends with the file: 1 s at 10 fps. 16x12 has
  // the source's 4:3 shape and needs no bars.
  auto all = vio::decode_video_frames_fit_rgba8(fixtures().blue(), 16, 12, 10, 1000);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(all->size(), 10u);
  EXPECT_THAT(pixel_at(all->back(), 16, 8, 6), IsNear(0, 0, 255, 255));

  // A lower rate than the file's drops frames.
  auto half = vio::decode_video_frames_fit_rgba8(fixtures().blue(), 16, 12, 5, 1000);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->size(), 5u);

  // A maximum of zero, like the zero width below, is answered with an empty list and no error, so
  // callers need not treat either as a failure.
  auto none = vio::decode_video_frames_fit_rgba8(fixtures().blue(), 16, 12, 10, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto empty_size = vio::decode_video_frames_fit_rgba8(fixtures().blue(), 0, 12, 10, 1000);
  ASSERT_TRUE(empty_size.has_value());
  EXPECT_TRUE(empty_size->empty());
}

// ffmpeg does start here but delivers nothing. The caller gets the same empty list as for a
// maximum of zero, and must probe the file to learn that it is missing.
TEST(DecodeRun, MissingFileGivesNoFramesAndNoError) {
  auto frames = vio::decode_video_frames_fit_rgba8(fixtures().dir() / "nothing.mp4", 16, 16, 24, 10);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->empty());
}

// Builds one opaque frame and returns count copies of it. The width is widened to size_t before
// the multiplication, so w * h * 4 is not computed in 32 bits.
std::vector<vio::Rgba8Frame> solid_frames(std::size_t count, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                                          std::uint8_t g, std::uint8_t b) {
  vio::Rgba8Frame frame(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    frame[i] = r;
    frame[i + 1] = g;
    frame[i + 2] = b;
    frame[i + 3] = 255;
  }
  return std::vector<vio::Rgba8Frame>(count, frame);
}

TEST(Encode, EachCodecRoundTrips) {
  struct Case {
    vio::VideoCodec codec;
    const char* name;
  };
  // Each name's extension picks the container: ProRes goes into .mov, the other two into .mp4.
  const Case cases[] = {{vio::VideoCodec::H264, "h264.mp4"},
                        {vio::VideoCodec::H265, "h265.mp4"},
                        {vio::VideoCodec::ProRes, "prores.mov"}};
  for (const auto& c : cases) {
    // The nested folders are not made here; the encode has to create them.
    const fs::path out = fixtures().dir() / "encoded" / "nested" / c.name;
    auto frames = solid_frames(12, 64, 48, 0, 200, 0);
    auto encoded = vio::encode_rgba8_frames_to_video(frames, {64, 48, 12, c.codec}, out);
    ASSERT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error().display();

    auto probe = vio::probe_media(out);
    ASSERT_TRUE(probe.has_value()) << c.name;
    EXPECT_EQ(probe->width, 64u) << c.name;
    EXPECT_EQ(probe->height, 48u) << c.name;
    EXPECT_DOUBLE_EQ(probe->rate->fps(), 12.0) << c.name;
    EXPECT_EQ(probe->frame_count, 12) << c.name;
    EXPECT_FALSE(probe->has_audio) << c.name;

    // 12 frames at 12 fps last 1 s, so 0.5 s falls in the middle. The colour gets a tolerance
    // because it has passed through a lossy codec.
    auto back = vio::decode_frame_rgba8(out, 0.5, 64, 48);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_THAT(pixel_at(*back, 64, 32, 24), IsNear(0, 200, 0, 255)) << c.name;
  }
}

TEST(Encode, AFrameOfAnotherSizeIsRefusedAndTheEncodeGoesOn) {
  const fs::path out = fixtures().dir() / "written" / "sizes.mp4";
  auto writer = vio::FrameWriter::start({32, 32, 24, vio::VideoCodec::H264}, std::nullopt, out);
  ASSERT_TRUE(writer.has_value()) << writer.error().display();
  const auto frames = solid_frames(2, 32, 32, 200, 10, 10);
  ASSERT_TRUE(writer->write(frames[0]).has_value());
  const auto wrong = solid_frames(1, 16, 32, 1, 2, 3);
  // 16 * 32 * 4 = 2048 bytes against 32 * 32 * 4 = 4096. The frame must be turned away before any
  // of it is written, or the later frames would be shifted within the stream.
  auto refused = writer->write(wrong[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().display(), HasSubstr("a frame of 2048 bytes where 4096 were expected"));
  ASSERT_TRUE(writer->write(frames[1]).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  auto probe = vio::probe_media(out);
  ASSERT_TRUE(probe.has_value());
  // Two frames, not three: the refused one left no trace and the writer could still finish.
  EXPECT_EQ(probe->frame_count, 2);
}

TEST(Encode, WithSoundTrack) {
  const fs::path out = fixtures().dir() / "with_sound.mp4";
  auto frames = solid_frames(24, 32, 32, 10, 20, 30);
  auto encoded = vio::encode_rgba8_frames_with_audio(frames, fixtures().tone(), {32, 32, 24, vio::VideoCodec::H264}, out);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  auto probe = vio::probe_media(out);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->has_audio);
  EXPECT_EQ(probe->width, 32u);
  // 24 frames at 24 fps are 1.0 s; the wide tolerance leaves room for sound that does not end
  // exactly with the last frame.
  EXPECT_NEAR(probe->duration_secs, 1.0, 0.1);
}

TEST(Encode, FramesGoInOneAtATimeAtARationalRate) {
  const fs::path out = fixtures().dir() / "written" / "ntsc.mp4";
  auto writer = vio::FrameWriter::start({32, 32, {30000, 1001}, vio::VideoCodec::H264}, std::nullopt, out);
  ASSERT_TRUE(writer.has_value()) << writer.error().display();
  const auto frames = solid_frames(30, 32, 32, 200, 10, 10);
  for (const auto& f : frames) ASSERT_TRUE(writer->write(f).has_value());
  EXPECT_EQ(writer->frames_written(), 30u);
  ASSERT_TRUE(writer->finish().has_value());
  auto probe = vio::probe_media(out);
  ASSERT_TRUE(probe.has_value());
  // This is the strict check of the rate: 30000/1001 is about 29.97, so one rounded to 30 would be
  // off by 0.03. The duration below, 30 * 1001 / 30000 = 1.001 s, is too loose to tell them apart.
  EXPECT_NEAR(probe->rate->fps(), 30000.0 / 1001.0, 1e-9);
  EXPECT_NEAR(probe->duration_secs, 30 * 1001 / 30000.0, 0.01);
  EXPECT_EQ(vio::rate_text({30000, 1001}), "30000/1001");
  EXPECT_EQ(vio::rate_text({24, 1}), "24");
  // A denominator of zero is written as if it were 1, so the text never holds a division by zero.
  EXPECT_EQ(vio::rate_text({25, 0}), "25");
}

TEST(Encode, AWriterGivenUpHalfWayLeavesNoFile) {
  const fs::path out = fixtures().dir() / "written" / "abandoned.mp4";
  {
    // The inner scope matters: the writer is destroyed at its end without finish(), and that must
    // remove the partly written output before the check below.
    auto writer = vio::FrameWriter::start({32, 32, 24, vio::VideoCodec::H264}, std::nullopt, out);
    ASSERT_TRUE(writer.has_value()) << writer.error().display();
    for (const auto& f : solid_frames(5, 32, 32, 1, 2, 3)) ASSERT_TRUE(writer->write(f).has_value());
  }
  EXPECT_FALSE(fs::exists(out));
  auto empty = vio::FrameWriter::start({32, 32, 24, vio::VideoCodec::H264}, std::nullopt, out);
  ASSERT_TRUE(empty.has_value());
  // Starting a writer without frames is allowed; it is finish() that refuses, with the same
  // message as an encode of an empty list.
  EXPECT_EQ(empty->finish().error().display(), "Media probe/decode error: Cannot export 0 frames");
}

TEST(Encode, NoFramesCreatesNothing) {
  const fs::path folder = fixtures().dir() / "never";
  // The empty list is refused before the output's folder is made, so nothing is left on disk.
  auto encoded = vio::encode_rgba8_frames_to_video({}, {32, 32, 24, vio::VideoCodec::H264}, folder / "x.mp4");
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().display(), "Media probe/decode error: Cannot export 0 frames");
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Encode, EncoderFailureCarriesItsMessage) {
  // 4:2:0 video can't have an odd width; the one small frame fits the pipe.
  auto frames = solid_frames(1, 7, 8, 1, 2, 3);
  const fs::path out = fixtures().dir() / "failed" / "odd.mp4";
  // The frame is 7 * 8 * 4 = 224 bytes, so writing it succeeds and the failure shows only when the
  // encoder ends. That makes the kind Media rather than Io.
  auto encoded = vio::encode_rgba8_frames_to_video(frames, {7, 8, 24, vio::VideoCodec::H264}, out);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), EngineError::Kind::Media);
  EXPECT_THAT(encoded.error().display(), StartsWith("Media probe/decode error: Export encode failed: "));
  // Anything longer than the fixed prefix means that the encoder's own words were added to it.
  EXPECT_GT(encoded.error().text().size(), std::string("Export encode failed: ").size());
  // The folder was created for the encode and stays; only the unfinished file is removed.
  EXPECT_TRUE(fs::is_empty(out.parent_path())) << "the failed encode left its file";
}

TEST(Encode, ANameThatTellsNoFormatIsRefusedBeforeEncoding) {
  auto frames = solid_frames(1, 8, 8, 1, 2, 3);
  const fs::path out = fixtures().dir() / "unnamed" / "out.nocontainer";
  // The container is told from the extension, and this one names none. The refusal comes before
  // the folder is created, as the last check shows.
  auto encoded = vio::encode_rgba8_frames_to_video(frames, {8, 8, 24, vio::VideoCodec::H264}, out);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), EngineError::Kind::Media);
  EXPECT_THAT(encoded.error().display(), ::testing::HasSubstr("cannot tell the video format"));
  EXPECT_FALSE(fs::exists(out.parent_path()));
}

TEST(Encode, OutputFolderThatCannotBeMadeIsAnIoError) {
  const fs::path blocker = fixtures().dir() / "blocker";
  fs::copy_file(fixtures().text(), blocker, fs::copy_options::overwrite_existing);
  auto frames = solid_frames(1, 8, 8, 1, 2, 3);
  // The blocker is a plain file, so no folder can be made beneath it, and the encode fails before
  // any video is written.
  auto encoded = vio::encode_rgba8_frames_to_video(frames, {8, 8, 24, vio::VideoCodec::H264}, blocker / "sub" / "x.mp4");
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), EngineError::Kind::Io);
}

TEST(Encode, EncoderThatStopsReadingGivesAnIoErrorNotASignal) {
  // Many large frames into an encoder that fails at once: the pipe fills, the child exits,
  // and the next write fails instead of ending this program (which ignores SIGPIPE, as both
  // programs do).
  ov_core::sys::ignore_sigpipe();
  // One frame is 511 * 512 * 4 = 1,046,528 bytes, so the 64 together are about 67 MB, far more
  // than a pipe holds. The odd width makes the encoder fail.
  auto frames = solid_frames(64, 511, 512, 1, 2, 3);
  auto encoded = vio::encode_rgba8_frames_to_video(frames, {511, 512, 24, vio::VideoCodec::H264},
                                                   fixtures().dir() / "broken.mp4");
  ASSERT_FALSE(encoded.has_value());
  // Either the broken write or the encoder's own failure may be what gets reported, so both kinds
  // are accepted.
  EXPECT_THAT(encoded.error().kind(), ::testing::AnyOf(EngineError::Kind::Io, EngineError::Kind::Media));
}

}  // namespace

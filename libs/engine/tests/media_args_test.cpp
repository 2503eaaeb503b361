// The pure parts of the media tools: program lookup, still-image names, reading ffprobe's
// report and the exact command lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
namespace detail = ov_engine::video_io::detail;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The steps build on each other: both folders empty, then a match in the second alone, then a
// match in each. Filling the first folder earlier would hide whether the second is searched at
// all, since an earlier folder wins.
TEST(FindBin, FirstFolderHoldingTheProgramWinsElseBareName) {
  ov_testing::TempDir dir;
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  const std::vector<fs::path> folders = {first, second};

  EXPECT_EQ(detail::find_bin_in("ffmpeg", folders), "ffmpeg");

  ASSERT_TRUE(ov_core::sys::write_file_atomic(second / "ffmpeg", "x").has_value());
  EXPECT_EQ(detail::find_bin_in("ffmpeg", folders), (second / "ffmpeg").string());

  // Any kind of file counts, a folder included.
  fs::create_directories(first / "ffmpeg");
  EXPECT_EQ(detail::find_bin_in("ffmpeg", folders), (first / "ffmpeg").string());
}

// Goes through the lookup that takes no folder list, so the result depends on the machine running
// the test. The name has to be one that no installed program uses, or a full path would come back.
TEST(FindBin, MissingEverywhereGivesTheBareName) {
  EXPECT_EQ(vio::find_bin("ov-tool-that-is-nowhere"), "ov-tool-that-is-nowhere");
}

TEST(IsImagePath, ExtensionsAndOddNames) {
  struct Case {
    const char* path;
    bool image;
  };
  // Case is ignored and only the last extension counts, so archive.png.mp4 is no image. A name
  // without a dot, a leading dot alone (.png) and a dot in a parent folder give no extension to
  // match. A byte that is not valid UTF-8 must simply fail to match.
  const Case cases[] = {
      {"/m/Still.JPEG", true}, {"a/b.webp", true},   {"x.png", true},        {"x.Jpg", true},
      {"x.tif", false},        {"x.gif", false},     {"/m/png", false},      {"/m/.png", false},
      {"x.mp4", false},        {"archive.png.mp4", false}, {"x.", false},   {"dir.png/clip", false},
      {"x.p\xffng", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vio::is_image_path(c.path), c.image) << c.path;
}

// Wraps stream objects in a minimal ffprobe report. The tail brings its own leading comma, so
// passing an empty string drops the format member and still leaves valid JSON. By default the
// duration is 2 seconds.
std::string report(const std::string& streams, const std::string& format_tail = R"(,"format":{"duration":"2.0"})") {
  return R"({"streams":[)" + streams + "]" + format_tail + "}";
}

TEST(ProbeReport, FrameRates) {
  struct Case {
    const char* rate_member;  // the r_frame_rate member, or nothing
    double fps;
  };
  // A rate is taken when it is a string of two positive integers around a slash; a plus sign is
  // allowed, a leading space is not. Everything else here, including a bare number and a zero
  // denominator, falls back to 24.
  const Case cases[] = {
      {R"("r_frame_rate":"30000/1001")", 30000.0 / 1001.0},
      {R"("r_frame_rate":"25/1")", 25.0},
      {R"("r_frame_rate":"+50/2")", 25.0},
      {R"("r_frame_rate":"0/0")", 24.0},
      {R"("r_frame_rate":"25")", 24.0},
      {R"("r_frame_rate":"abc/1")", 24.0},
      {R"("r_frame_rate":"30/-1")", 24.0},
      {R"("r_frame_rate":" 30/1")", 24.0},
      {R"("r_frame_rate":30)", 24.0},
      {R"("other":1)", 24.0},
  };
  for (const auto& c : cases) {
    // The member is spliced in after a comma, so an empty one would make the JSON malformed. That
    // is why the case without a rate uses an unrelated key.
    auto probe = detail::parse_probe_report(report(std::string(R"({"codec_type":"video",)") + c.rate_member + "}"));
    ASSERT_TRUE(probe.has_value()) << c.rate_member;
    EXPECT_DOUBLE_EQ(probe->rate->fps(), c.fps) << c.rate_member;
  }
}

TEST(ProbeReport, DurationsAndFrameCounts) {
  struct Case {
    const char* tail;
    double duration;
    std::int64_t frames;
  };
  // A duration counts only as a string holding a number; otherwise 5 seconds is assumed, which at
  // 24 fps gives 120 frames. The count is duration times rate, rounded, and at least 1: 0.01 s
  // gives 0.24, which rounds to 0 and is raised to 1.
  const Case cases[] = {
      {R"(,"format":{"duration":"N/A"})", 5.0, 120},
      {"", 5.0, 120},
      {R"(,"format":{"duration":2.5})", 5.0, 120},
      {R"(,"format":{"duration":"0.01"})", 0.01, 1},
      {R"(,"format":{"duration":"0.0625"})", 0.0625, 2},  // 1.5 rounds away from zero
      {R"(,"format":{"duration":"0.0208"})", 0.0208, 1},  // 0.4992 would round to 0
      {R"(,"format":{"duration":"10.000000"})", 10.0, 240},
  };
  for (const auto& c : cases) {
    auto probe = detail::parse_probe_report(report(R"({"codec_type":"video","r_frame_rate":"24/1"})", c.tail));
    ASSERT_TRUE(probe.has_value()) << c.tail;
    EXPECT_DOUBLE_EQ(probe->duration_secs, c.duration) << c.tail;
    EXPECT_EQ(probe->frame_count, c.frames) << c.tail;
  }
}

TEST(ProbeReport, StreamsSizesAndSound) {
  // The sound stream comes first and there are two video streams: the first video stream supplies
  // size and rate, and sound is noticed wherever it stands. The frame count is 2.0 s times 25, so
  // 50.
  auto full = detail::parse_probe_report(
      report(R"({"codec_type":"audio"},{"codec_type":"video","width":640,"height":360,"r_frame_rate":"25/1"},)"
             R"({"codec_type":"video","width":10,"height":10})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (vio::MediaProbe{ov_core::model::FrameRate(25), 2.0, 50, 640, 360, true}));

  // Sound only: the default picture size and rate.
  auto audio_only = detail::parse_probe_report(report(R"({"codec_type":"audio","sample_rate":"48000"})"));
  ASSERT_TRUE(audio_only.has_value());
  // The frame count is still worked out without a picture, from the fallback rate: 2.0 s times 24
  // gives 48.
  EXPECT_EQ(*audio_only, (vio::MediaProbe{ov_core::model::FrameRate(24), 2.0, 48, 1920, 1080, true}));

  // Odd sizes fall back; a large one keeps its low 32 bits.
  auto odd = detail::parse_probe_report(
      report(R"({"codec_type":"video","width":-4,"height":4294967297},{"codec_type":"subtitle"},7)"));
  // Width and height are judged separately: -4 falls back to 1920, while 4294967297 is 2^32 + 1
  // and keeps 1. The subtitle stream and the bare 7 in the list are passed over without an error.
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->width, 1920u);
  EXPECT_EQ(odd->height, 1u);
  EXPECT_FALSE(odd->has_audio);

  // Neither 320.0 nor the quoted 240 is a JSON integer, so both sizes take their defaults, not a
  // converted value.
  auto floats = detail::parse_probe_report(report(R"({"codec_type":"video","width":320.0,"height":"240"})"));
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->width, 1920u);
  EXPECT_EQ(floats->height, 1080u);

  // No stream list at all, and a report that is not an object.
  for (const char* text : {R"({"format":{"duration":"1"}})", R"({"streams":{}})", "[]", "3"}) {
    // Valid JSON of the wrong shape is not an error: the probe succeeds with the defaults. Text
    // that does not parse is what fails.
    auto probe = detail::parse_probe_report(text);
    ASSERT_TRUE(probe.has_value()) << text;
    EXPECT_EQ(probe->width, 1920u) << text;
    EXPECT_FALSE(probe->has_audio) << text;
  }
}

TEST(ProbeReport, RepeatedKeyKeepsTheLastValue) {
  auto probe = detail::parse_probe_report(
      R"({"streams":[{"codec_type":"video","width":100,"width":200,"height":50}],"format":{"duration":"1"}})");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, 200u);
}

TEST(ProbeReport, TextThatIsNotJsonIsAMediaError) {
  // The last text starts with a complete object, so the parser has to consume the whole input and
  // not stop at the first value.
  for (const char* text : {"", "not json", R"({"streams":[]} trailing)"}) {
    auto probe = detail::parse_probe_report(text);
    ASSERT_FALSE(probe.has_value()) << text;
    EXPECT_EQ(probe.error().kind(), ov_engine::EngineError::Kind::Media);
    EXPECT_THAT(probe.error().display(), StartsWith("Media probe/decode error: "));
    EXPECT_GT(probe.error().text().size(), 0u);
  }
}

TEST(ProbeReport, FrameCountSaturatesAndNaNCountsAsOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
  // must be settled before the cast. The product 1e300 * 1e300 overflows to infinity and is
  // clamped to the largest count; -24 * 5 is -120 and is raised to 1; 299.7 rounds to 300.
  EXPECT_EQ(detail::frame_count_for(nan, 5.0), 1);
  EXPECT_EQ(detail::frame_count_for(1e300, 1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(detail::frame_count_for(-24.0, 5.0), 1);
  EXPECT_EQ(detail::frame_count_for(29.97, 10.0), 300);
}

TEST(ToolPaths, AlwaysFileProtocolAndAbsolute) {
  EXPECT_EQ(detail::tool_path("/media/a b.mp4"), "file:/media/a b.mp4");
  // A name that looks like an option or a protocol stays a plain file.
  EXPECT_EQ(detail::tool_path("-i"), "file:" + (fs::current_path() / "-i").string());
  // Without a leading slash this is a relative path like any other, so it is joined to the current
  // folder. Its double slash stays as written, because the path is not normalised.
  EXPECT_EQ(detail::tool_path("http://host/x.mp4"), "file:" + (fs::current_path() / "http://host/x.mp4").string());
}

TEST(ToolPaths, TextReplacesInvalidUtf8) {
  EXPECT_EQ(detail::path_text("/m/caf\xc3\xa9.mp4"), "/m/caf\xc3\xa9.mp4");
  // The literals are split because a hex escape takes every hex digit that follows, and the b of
  // the file name would become part of it.
  EXPECT_EQ(detail::path_text("/m/a\xff" "b.mp4"), "/m/a\xEF\xBF\xBD" "b.mp4");
  // One replacement per maximal ill-formed piece: a cut-off 4-byte sequence is one, a bad
  // second byte leaves its lead alone.
  EXPECT_EQ(detail::path_text("x\xF0\x9F\x98"), "x\xEF\xBF\xBD");
  // After E0 a second byte must lie in A0 to BF, so 80 cannot continue it and each byte is
  // replaced separately. ED likewise allows only 80 to 9F, which makes the surrogate below three
  // pieces.
  EXPECT_EQ(detail::path_text("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(detail::path_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(CommandLines, Probe) {
  // The whitelist keeps a media file that refers to other addresses from making the tool open them
  // over the network.
  EXPECT_THAT(detail::probe_args("/m/clip.mov"),
              ElementsAre("-v", "quiet", "-print_format", "json", "-show_streams", "-show_format",
                          "-protocol_whitelist", "file,pipe", "file:/m/clip.mov"));
}

TEST(CommandLines, OneFrameDecode) {
  // ffmpeg applies options to the next file named, so the seek, whitelist and pixel limit must
  // stand before -i. Scaling down to fit and then padding makes the output exactly 320x180, so the
  // reader can expect 320 * 180 * 4 = 230400 bytes of RGBA.
  EXPECT_THAT(detail::decode_frame_args("/m/clip.mov", 2.5, 320, 180),
              ElementsAre("-v", "error", "-ss", "2.5000", "-protocol_whitelist", "file,pipe", "-max_pixels",
                          "100000000", "-i", "file:/m/clip.mov", "-frames:v", "1", "-vf",
                          "scale=320:180:force_original_aspect_ratio=decrease,pad=320:180:(ow-iw)/2:(oh-ih)/2:"
                          "color=#090909",
                          "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"));
  // Element 3 is the value after -ss, written with four decimals and rounded.
  EXPECT_EQ(detail::decode_frame_args("/m/c.mov", 0.123456, 2, 2)[3], "0.1235");
}

TEST(CommandLines, RunDecode) {
  // Unlike the single frame, a run has neither a seek nor a frame limit. The fps filter evens out
  // the source's timing, and a whole rate is written without a denominator.
  EXPECT_THAT(detail::decode_run_args("/m/clip.mov", 640, 360, 24),
              ElementsAre("-v", "error", "-protocol_whitelist", "file,pipe", "-max_pixels", "100000000", "-i",
                          "file:/m/clip.mov", "-vf",
                          "fps=24,scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:"
                          "color=#050505",
                          "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"));
  EXPECT_THAT(detail::decode_run_args("/m/clip.mov", 640, 360, {30000, 1001}),
              ::testing::Contains(::testing::StartsWith("fps=30000/1001,scale=640:360:")));
}

TEST(CommandLines, EncodeAtARationalRate) {
  auto args = detail::encode_args({1920, 1080, {30000, 1001}, vio::VideoCodec::H264}, std::nullopt, "mp4", "/o/.cut.mp4.tmp-1-0");
  // The rate has to stay a fraction on the command line: a rounded decimal such as 29.97 is not
  // 30000/1001 and would drift over a long programme.
  auto r = std::find(args.begin(), args.end(), "-r");
  ASSERT_NE(r, args.end());
  EXPECT_EQ(*(r + 1), "30000/1001");
  args = detail::encode_args({1920, 1080, {24000, 1001}, vio::VideoCodec::H264}, std::nullopt, "mp4", "/o/.cut.mp4.tmp-1-0");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-r") + 1), "24000/1001");
}

TEST(CommandLines, Encode) {
  // The pipe carries the encoder's own planar format where it has one without alpha.
  // Converted here, the frames are BT.709 and labelled so, for the encoder to write it down.
  auto with = [&](std::string_view piped, std::vector<std::string> tail) {
    std::vector<std::string> all = {"-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", std::string(piped),
                                    "-s", "1920x1080", "-r", "30"};
    // These labels describe the raw frames on the pipe, so they must come before its -i. RGBA
    // frames carry none.
    if (piped != "rgba") {
      all.insert(all.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                             "-color_range", "tv"});
    }
    all.insert(all.end(), {"-i", "pipe:0"});
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The container is named with -f because the temporary name ends in .tmp-1-0, from which ffmpeg
  // could not tell the format.
  EXPECT_THAT(detail::encode_args({1920, 1080, 30, vio::VideoCodec::H264}, std::nullopt, "mp4", "/o/.cut.mp4.tmp-1-0"),
              ElementsAreArray(with("yuv420p", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                                                "-f", "mp4", "file:/o/.cut.mp4.tmp-1-0"})));
  EXPECT_THAT(detail::encode_args({1920, 1080, 30, vio::VideoCodec::H265}, std::nullopt, "mp4", "/o/.cut.mp4.tmp-1-0"),
              ElementsAreArray(
                  with("yuv420p", {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-f", "mp4", "file:/o/.cut.mp4.tmp-1-0"})));
  // The ProRes output format has an alpha plane, so the frames are piped as RGBA to keep it.
  EXPECT_THAT(detail::encode_args({1920, 1080, 30, vio::VideoCodec::ProRes}, std::nullopt, "mov", "/o/.cut.mov.tmp-1-0"),
              ElementsAreArray(with("rgba", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuva444p10le", "-f",
                                             "mov", "file:/o/.cut.mov.tmp-1-0"})));
  // The sound file is the second input, so its -i follows the pipe and precedes the codec options.
  // With -shortest the output ends with the shorter of the two.
  EXPECT_THAT(detail::encode_args({1920, 1080, 30, vio::VideoCodec::H265}, fs::path("/c/mix.wav"), "mp4", "/o/.cut.mp4.tmp-1-0"),
              ElementsAreArray(with("yuv420p", {"-i", "file:/c/mix.wav", "-c:v", "libx265", "-pix_fmt", "yuv420p", "-c:a",
                                                "aac", "-b:a", "192k", "-shortest", "-f", "mp4",
                                                "file:/o/.cut.mp4.tmp-1-0"})));
}

TEST(CommandLines, PipedFormatFollowsThePresetsEncoder) {
  // The piped format is the value after -pix_fmt in the preset's own arguments, whatever the
  // encoder. RGBA is used when that format has alpha or when no value is there to read.
  const struct {
    std::vector<std::string> video_args;
    std::string piped;
  } cases[] = {
      {{"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p"}, "yuv420p"},
      {{"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}, "yuv422p10le"},
      {{"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"}, "yuv422p"},
      {{"-c:v", "prores_ks", "-pix_fmt", "yuva444p10le"}, "rgba"},  // alpha survives only as RGBA
      {{"-c:v", "libx264"}, "rgba"},                                 // no format named: ffmpeg picks
      {{"-c:v", "libx264", "-pix_fmt"}, "rgba"},                     // a dangling option
  };
  for (const auto& c : cases) {
    vio::EncodeSettings settings{1920, 1080, 24};
    settings.video_args = c.video_args;
    EXPECT_EQ(detail::piped_pixel_format(settings), c.piped) << fmt::format("{}", fmt::join(c.video_args, " "));
  }
}

}  // namespace

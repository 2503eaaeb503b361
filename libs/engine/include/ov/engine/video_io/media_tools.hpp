#pragma once
// Probing, decoding and encoding video through the outside programs ffprobe and ffmpeg,
// which exchange raw RGBA8 frames with us through pipes; still images go through the
// image codecs instead. Every call blocks until its child has ended and keeps no state.
// The run decoder also comes in a streaming form that hands frames over as they arrive.
//
// Paths reach the tools as "file:" + absolute path, so a name can never be taken for an
// option ("-i") or a protocol ("http:", "concat:"), and inputs carry
// "-protocol_whitelist file,pipe", so a playlist inside an imported file cannot make the
// tool open anything but local files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "ov/core/model/frame_rate.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/video_io/colour.hpp"

namespace ov_engine::video_io {

// One RGBA8 frame: width * height * 4 bytes, rows top to bottom.
using Rgba8Frame = std::vector<std::uint8_t>;

// A file's rate is the fraction its video stream states (libav's, or ffprobe's "n/d"), exactly;
// none when it states one that is not a fraction of whole numbers above 0 (0/1), and 24 when it
// has no video stream or states none (0/0).
struct MediaProbe {
  std::optional<ov_core::model::FrameRate> rate = ov_core::model::FrameRate(24);
  double duration_secs = 5.0;
  std::int64_t frame_count = 120;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool has_audio = false;
  friend bool operator==(const MediaProbe&, const MediaProbe&) = default;
};

enum class VideoCodec : std::uint8_t { H264 = 0, H265 = 1, ProRes = 2 };

struct EncodeSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ov_core::model::FrameRate rate;  // 30000 / 1001 for NTSC video
  VideoCodec codec = VideoCodec::H264;
  // A delivery preset's own encoder arguments (ov/delivery/presets.hpp), in place of the codec's
  // and of the default sound encoding (AAC at 192 kb/s) when given.
  std::vector<std::string> video_args = {};
  std::vector<std::string> audio_args = {};
  // The colour the file declares, and that frames given as RGBA are converted to Y'CbCr by.
  ColourTags colour = {};
};

// ffmpeg's text of a rate: "24" for 24 / 1, "30000/1001" otherwise.
std::string rate_text(ov_core::model::FrameRate rate);

// The program to start: "/opt/homebrew/bin/<name>" or "/usr/local/bin/<name>" when it
// exists there (looked up on every call), else the bare name for the search path.
std::string find_bin(std::string_view name);

// True for the extensions png, jpg, jpeg and webp, in any ASCII case.
bool is_image_path(const std::filesystem::path& path);

// Size, rate, length and sound of a media file; still images are read from their header.
EngineResult<MediaProbe> probe_media(const std::filesystem::path& path);
// The same, for callers that must not wait on a file that never answers (a named pipe, a hung
// network mount): ffprobe is killed when `stop` is requested or after `time_limit`, and the
// probe fails (EngineError::Media).
EngineResult<MediaProbe> probe_media(const std::filesystem::path& path, std::stop_token stop,
                                     std::chrono::milliseconds time_limit);
// How long a probe that must not hang waits for ffprobe to answer for one file: a readable file
// answers within a second even on a loaded machine.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10000};
// Whether `error` is the failure of a probe whose file gave no answer within its time limit
// (rather than one that answered that it is no media, or an ffprobe that could not start).
bool is_probe_time_out(const EngineError& error);

// One frame at `time_secs`, fitted inside width x height and padded with (9, 9, 9). A stop
// request kills and reaps ffmpeg at once; the decode then fails.
EngineResult<Rgba8Frame> decode_frame_rgba8(const std::filesystem::path& path, double time_secs,
                                            std::uint32_t width, std::uint32_t height, std::stop_token stop = {});

// Up to `max_frames` frames from the start of a video at `rate`, each fitted inside
// width x height and padded with (5, 5, 5). A stream that ends early is not an error.
EngineResult<std::vector<Rgba8Frame>> decode_video_frames_fit_rgba8(const std::filesystem::path& path,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    ov_core::model::FrameRate rate,
                                                                    std::uint64_t max_frames);

// What a frame sink answers after each frame: go on, or stop the decoder now.
enum class FrameFlow : std::uint8_t { Continue, Stop };

// Receives the frames of a streaming decode one at a time, in order, on the decoding thread,
// as soon as each frame's last byte has arrived. `frame` holds exactly width * height * 4
// bytes. The sink may keep it (move it away) or leave it; a frame left in place is reused
// for the next one, so a sink that only looks at each frame (an encoder, a GPU upload)
// costs no allocation per frame.
using FrameSink = std::function<FrameFlow(Rgba8Frame& frame)>;

// The streaming form of decode_video_frames_fit_rgba8: the same ffmpeg run and the same
// frames, handed to `sink` instead of gathered, so the caller holds only what it keeps.
// Blocks until the run is over: `max_frames` handed over, the stream ended (not an error,
// as above), the sink said Stop, or `stop` was requested (ffmpeg is then killed at once,
// even in the middle of a frame). Returns how many frames the sink was given; the only
// error is a decoder that could not be started. `stop` may come from a std::jthread.
//
//   std::uint64_t n = 0;
//   auto done = stream_video_frames_fit_rgba8(clip, 1920, 1080, 24, 240, [&](Rgba8Frame& f) {
//     encode(f);  // f is reused afterwards; std::move(f) to keep it
//     return ++n < wanted ? FrameFlow::Continue : FrameFlow::Stop;
//   });
EngineResult<std::uint64_t> stream_video_frames_fit_rgba8(const std::filesystem::path& path, std::uint32_t width,
                                                          std::uint32_t height, ov_core::model::FrameRate rate,
                                                          std::uint64_t max_frames, const FrameSink& sink,
                                                          std::stop_token stop = {});

// Encodes frames of the settings' size (not checked) to `output`, muxing in an audio file
// when given (cut to the shorter of the two).
EngineResult<void> encode_rgba8_frames_with_audio(std::span<const Rgba8Frame> frames,
                                                  const std::optional<std::filesystem::path>& audio,
                                                  const EncodeSettings& settings,
                                                  const std::filesystem::path& output);

EngineResult<void> encode_rgba8_frames_to_video(std::span<const Rgba8Frame> frames, const EncodeSettings& settings,
                                                const std::filesystem::path& output);

// An encode fed one frame at a time, so a caller never holds more than the frame it is
// making: start() launches ffmpeg, write() hands it a frame of the settings' size, finish()
// ends the stream and reports the encode's outcome. ffmpeg writes to a hidden temporary beside
// `output` (an OwnedTemp) that takes the output's name only once finish() saw the encode end
// well, so no video cut short ever stands under it. A writer dropped before finish() kills and
// reaps ffmpeg and removes its partial output. The format comes from the output's extension
// (mp4, m4v, mov, mkv, webm).
class FrameWriter {
 public:
  static EngineResult<FrameWriter> start(const EncodeSettings& settings,
                                         const std::optional<std::filesystem::path>& audio,
                                         const std::filesystem::path& output);
  FrameWriter(FrameWriter&&) noexcept;
  FrameWriter& operator=(FrameWriter&&) noexcept;
  ~FrameWriter();

  EngineResult<void> write(std::span<const std::uint8_t> frame);
  // A frame already in the encoder's planar format (pipe_format()), packed: its code values go
  // to the encoder as they are.
  EngineResult<void> write_planar(std::span<const std::uint8_t> frame);
  // The planar format frames reach the encoder in; none when they go as RGBA.
  std::optional<PlanarLayout> pipe_format() const;
  const EncodeSettings& settings() const;
  // Kills the encoder at once, from any thread: a write blocked on it fails. Meant for a stop
  // request; the writer is then only dropped (which still reaps ffmpeg and removes the file).
  void kill();
  // "Cannot export 0 frames" when nothing was written.
  EngineResult<void> finish();
  std::uint64_t frames_written() const { return frames_; }

 private:
  struct State;
  explicit FrameWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::uint64_t frames_ = 0;
};

// The pieces above, exposed for callers that build on them and for tests.
namespace detail {

// find_bin over the given folders, in order.
std::string find_bin_in(std::string_view name, std::span<const std::filesystem::path> folders);

// "file:" + the absolute form of the path.
std::string tool_path(const std::filesystem::path& path);

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Reads ffprobe's JSON report; only a text that is not JSON fails.
EngineResult<MediaProbe> parse_probe_report(std::string_view json_text);

// The failure of a probe that got no answer from `path` within `limit` ("ffprobe" or the
// program itself asking); is_probe_time_out knows it again.
EngineError probe_time_out(std::string_view asker, std::chrono::milliseconds limit, const std::filesystem::path& path);

// fps x duration rounded half away from zero, at least 1 (NaN counts as 1). A probe counts a
// file's frames from the rate the file states as it states it, before that becomes its rate
// (a rate not above 0 too).
std::int64_t frame_count_for(double fps, double duration_secs);

std::vector<std::string> probe_args(const std::filesystem::path& path);
// The input of every ffmpeg decode: local files and pipes only, no picture above the image
// codecs' pixel limit (image::kMaxPicturePixels; the decoder refuses a larger picture from
// the size its header declares, before decoding it), then "-i" and the file.
std::vector<std::string> decode_input_args(const std::filesystem::path& path);
std::vector<std::string> decode_frame_args(const std::filesystem::path& path, double time_secs, std::uint32_t width,
                                           std::uint32_t height);
std::vector<std::string> decode_run_args(const std::filesystem::path& path, std::uint32_t width,
                                         std::uint32_t height, ov_core::model::FrameRate rate);
std::vector<std::string> codec_args(VideoCodec codec);

// Starts ffmpeg (find_bin) with `args`, which must end in raw frames of `frame_len` bytes on
// its stdout, and hands up to `max_frames` whole frames to `sink` as for
// stream_video_frames_fit_rgba8. A frame_len of 0 hands over nothing. ffmpeg is killed and
// reaped before this returns.
EngineResult<std::uint64_t> stream_raw_frames(std::vector<std::string> args, std::size_t frame_len,
                                              std::uint64_t max_frames, const FrameSink& sink,
                                              std::stop_token stop = {});
// The ffmpeg muxer for a video file named `output` ("mp4", "mov", "matroska", "webm"), by its
// extension; nothing for a name that tells none.
std::optional<std::string> muxer_for(const std::filesystem::path& output);
// The pixel format of the frames on the encoder's pipe: the encoder's own (yuv420p, yuv422p,
// yuv444p, yuv422p10le and the other planar layouts of colour.hpp), into which FrameWriter
// converts its RGBA frames, else "rgba".
std::string piped_pixel_format(const EncodeSettings& settings);
// The encoder's arguments, writing the video with `muxer` to `written_to`.
std::vector<std::string> encode_args(const EncodeSettings& settings,
                                     const std::optional<std::filesystem::path>& audio, std::string_view muxer,
                                     const std::filesystem::path& written_to);

}  // namespace detail
}  // namespace ov_engine::video_io

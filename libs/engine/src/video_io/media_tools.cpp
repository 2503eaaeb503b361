#include "ov/engine/video_io/media_tools.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>

#include "ov/core/json.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"
#include "ov/engine/image.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

// Keeps any protocol but plain files and our own pipes away from inputs we did not make.
constexpr std::string_view kWhitelistOption = "-protocol_whitelist";
constexpr std::string_view kWhitelist = "file,pipe";

// A decimal floating-point number, the whole text (an optional sign, digits, point,
// exponent, or inf/nan); nothing else.
std::optional<double> parse_f64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range: the nearest value (infinity or zero), as a correctly rounded parse gives.
  if (ec == std::errc::result_out_of_range) {
    bool negative = text.front() == '-';
    bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                text.find('-', text.find_first_of("eE")) != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> dimension(const ov_core::json::Value& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
  }
  return std::nullopt;
}

// The rate a stream states, ffprobe's "n/d": the frames a second it gives (what the file's frames
// are counted by) and the fraction, when both are whole numbers a rate holds (ffprobe prints
// whole numbers only).
struct StatedRate {
  double fps = 24.0;
  std::optional<ov_core::model::FrameRate> rate = ov_core::model::FrameRate(24);
};

std::optional<StatedRate> frame_rate(const ov_core::json::Value& stream) {
  auto it = stream.find("r_frame_rate");
  if (it == stream.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto num = parse_f64(std::string_view(text).substr(0, slash));
  auto den = parse_f64(std::string_view(text).substr(slash + 1));
  if (!num || !den || !(*den > 0.0)) return std::nullopt;
  auto whole = [](double v) { return v >= 1.0 && v <= 4294967295.0 && std::floor(v) == v; };
  StatedRate stated{*num / *den, std::nullopt};
  if (whole(*num) && whole(*den))
    stated.rate = ov_core::model::FrameRate(static_cast<std::uint32_t>(*num), static_cast<std::uint32_t>(*den));
  return stated;
}

bool has_codec_type(const ov_core::json::Value& stream, std::string_view type) {
  if (!stream.is_object()) return false;
  auto it = stream.find("codec_type");
  return it != stream.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

EngineError start_failure(const std::string& cause) { return EngineError::io(cause); }

std::string pad_filter(std::uint32_t width, std::uint32_t height, std::string_view colour) {
  return fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color={2}",
                     width, height, colour);
}

// Pipe capacity asked for a run decoder's output: a whole frame where the system allows,
// so ffmpeg writes a frame in few calls while the reader is busy with the previous one.
constexpr std::size_t kMinPipeBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxPipeBytes = std::size_t{8} << 20;

// A frame buffer for the decoder to fill. Its pages are made present in one call before the
// vector's own fill touches them: on a virtual machine a first touch of each page can cost
// tens of microseconds (more than decoding the frame), while populating the range at once
// costs a fraction of that. Buffers are reused wherever a caller lets them, so this is paid
// only for frames that are kept.
Rgba8Frame new_frame(std::size_t frame_len) {
  Rgba8Frame frame;
  frame.reserve(frame_len);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(frame.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(frame.data()) + frame_len) & ~(page - 1);
  // Advice only: a kernel without it (before 5.14) leaves the pages to fault in one by one.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  frame.resize(frame_len);
  return frame;
}

bool create_parent(const fs::path& output, std::error_code& ec) {
  fs::path parent = output.parent_path();
  if (parent.empty()) return true;
  fs::create_directories(parent, ec);
  return !ec;
}

}  // namespace

namespace detail {

std::string find_bin_in(std::string_view name, std::span<const fs::path> folders) {
  for (const fs::path& folder : folders) {
    fs::path candidate = folder / name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::string(name);
}

std::string tool_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.string();
}

std::string path_text(const fs::path& path) { return ov_core::text::utf8_lossy(path.native()); }

std::int64_t frame_count_for(double fps, double duration_secs) {
  double product = std::round(fps * duration_secs);
  return std::max<std::int64_t>(ov_core::model::saturating_cast<std::int64_t>(product), 1);
}

EngineResult<MediaProbe> parse_probe_report(std::string_view json_text) {
  auto parsed = ov_core::json::parse_value(json_text);
  if (!parsed) return std::unexpected(EngineError::media(parsed.error().message));
  const ov_core::json::Value& report = *parsed;

  static const ov_core::json::Value kNoStreams = ov_core::json::Value::array();
  const ov_core::json::Value* streams = &kNoStreams;
  if (report.is_object()) {
    auto it = report.find("streams");
    if (it != report.end() && it->is_array()) streams = &*it;
  }

  MediaProbe probe;
  probe.has_audio = false;
  const ov_core::json::Value* video = nullptr;
  for (const auto& stream : *streams) {
    if (video == nullptr && has_codec_type(stream, "video")) video = &stream;
    if (has_codec_type(stream, "audio")) probe.has_audio = true;
  }

  probe.width = 1920;
  probe.height = 1080;
  StatedRate stated;
  if (video != nullptr) {
    probe.width = dimension(*video, "width").value_or(1920);
    probe.height = dimension(*video, "height").value_or(1080);
    stated = frame_rate(*video).value_or(StatedRate{});
  }
  probe.rate = stated.rate;

  probe.duration_secs = 5.0;
  if (report.is_object()) {
    auto format = report.find("format");
    if (format != report.end() && format->is_object()) {
      auto duration = format->find("duration");
      if (duration != format->end() && duration->is_string()) {
        if (auto d = parse_f64(duration->get_ref<const std::string&>())) probe.duration_secs = *d;
      }
    }
  }
  probe.frame_count = frame_count_for(stated.fps, probe.duration_secs);
  return probe;
}

std::vector<std::string> probe_args(const fs::path& path) {
  return {"-v",          "quiet",       "-print_format",           "json",
          "-show_streams", "-show_format", std::string(kWhitelistOption), std::string(kWhitelist),
          tool_path(path)};
}

std::vector<std::string> decode_input_args(const fs::path& path) {
  return {std::string(kWhitelistOption), std::string(kWhitelist),
          "-max_pixels", fmt::format("{}", image::kMaxPicturePixels),
          "-i", tool_path(path)};
}

std::vector<std::string> decode_frame_args(const fs::path& path, double time_secs, std::uint32_t width,
                                           std::uint32_t height) {
  std::vector<std::string> args = {"-v", "error", "-ss", fmt::format("{:.4f}", time_secs)};
  std::ranges::move(decode_input_args(path), std::back_inserter(args));
  args.insert(args.end(), {"-frames:v", "1",
                           "-vf", pad_filter(width, height, "#090909"),
                           "-f", "rawvideo",
                           "-pix_fmt", "rgba",
                           "pipe:1"});
  return args;
}

std::vector<std::string> decode_run_args(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                         ov_core::model::FrameRate rate) {
  std::vector<std::string> args = {"-v", "error"};
  std::ranges::move(decode_input_args(path), std::back_inserter(args));
  args.insert(args.end(), {"-vf", fmt::format("fps={},{}", rate_text(rate), pad_filter(width, height, "#050505")),
                           "-f", "rawvideo",
                           "-pix_fmt", "rgba",
                           "pipe:1"});
  return args;
}

std::vector<std::string> codec_args(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"};
    case VideoCodec::H265: return {"-c:v", "libx265", "-pix_fmt", "yuv420p"};
    case VideoCodec::ProRes: return {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuva444p10le"};
  }
  return {};
}

std::optional<std::string> muxer_for(const fs::path& output) {
  const std::string ext = sys::lowercase_extension(output).value_or("");
  if (ext == "mp4" || ext == "m4v") return "mp4";
  if (ext == "mov") return "mov";
  if (ext == "mkv") return "matroska";
  if (ext == "webm") return "webm";
  return std::nullopt;
}

std::string piped_pixel_format(const EncodeSettings& settings) {
  // Frames reach the encoder in its own planar format rather than being converted by ffmpeg
  // after the pipe: the pipe carries less than half the bytes, a picture nothing composed goes
  // in with its code values, and the conversion of the rest runs beside the encoder instead of on
  // ffmpeg's one thread that also feeds it. Formats with alpha stay RGBA on the pipe.
  const std::vector<std::string> video = settings.video_args.empty() ? codec_args(settings.codec) : settings.video_args;
  auto named = std::ranges::find(video, std::string_view("-pix_fmt"));
  if (named == video.end() || std::next(named) == video.end()) return "rgba";
  const std::string& format = *std::next(named);
  return planar_layout(format) ? format : std::string("rgba");
}

std::vector<std::string> encode_args(const EncodeSettings& settings, const std::optional<fs::path>& audio,
                                     std::string_view muxer, const fs::path& written_to) {
  const std::string piped = piped_pixel_format(settings);
  std::vector<std::string> args = {"-y",
                                   "-v",
                                   "error",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   piped,
                                   "-s",
                                   fmt::format("{}x{}", settings.width, settings.height),
                                   "-r",
                                   rate_text(settings.rate)};
  // The frames' own label, which every encoder then writes into the file (ProRes only takes it
  // from the frames).
  if (piped != "rgba") {
    const ColourTags& c = settings.colour;
    for (std::string_view a : {std::string_view("-colorspace"), matrix_name(c), std::string_view("-color_primaries"),
                               primaries_name(c), std::string_view("-color_trc"), transfer_name(c),
                               std::string_view("-color_range"), range_name(c)})
      args.emplace_back(a);
  }
  args.emplace_back("-i");
  args.emplace_back("pipe:0");
  if (audio) {
    args.push_back("-i");
    args.push_back(tool_path(*audio));
  }
  if (settings.video_args.empty()) {
    for (auto& a : codec_args(settings.codec)) args.push_back(std::move(a));
  } else {
    args.insert(args.end(), settings.video_args.begin(), settings.video_args.end());
  }

  if (audio) {
    if (settings.audio_args.empty()) {
      for (const char* a : {"-c:a", "aac", "-b:a", "192k"}) args.emplace_back(a);
    } else {
      args.insert(args.end(), settings.audio_args.begin(), settings.audio_args.end());
    }
    args.emplace_back("-shortest");
  }
  // Named: the file written is a temporary whose name tells ffmpeg no format.
  args.push_back("-f");
  args.emplace_back(muxer);
  args.push_back(tool_path(written_to));
  return args;
}

EngineResult<std::uint64_t> stream_raw_frames(std::vector<std::string> args, std::size_t frame_len,
                                              std::uint64_t max_frames, const FrameSink& sink, std::stop_token stop) {
  sys::ProcessSpec spec;
  spec.program = find_bin("ffmpeg");
  spec.args = std::move(args);
  spec.capture_stdout = true;
  spec.capture_stderr = false;
  spec.stdout_pipe_size = std::clamp<std::size_t>(frame_len, kMinPipeBytes, kMaxPipeBytes);
  auto child = sys::Child::spawn(spec);
  if (!child) return std::unexpected(start_failure(child.error()));

  std::uint64_t given = 0;
  {
    // Killing ffmpeg ends a read that is blocked on its pipe; the callback is gone before
    // the child is reaped below, so it can never signal a reused process id.
    std::stop_callback on_stop(stop, [&child] { child->kill(); });
    Rgba8Frame frame;
    // An empty frame size would "read" empty frames forever; there is nothing to decode into.
    while (frame_len > 0 && given < max_frames && !stop.stop_requested()) {
      if (frame.size() != frame_len) frame = new_frame(frame_len);
      auto got = child->read_stdout(std::as_writable_bytes(std::span(frame)));
      // A partial frame at the end of the stream is dropped, as is the rest after a failed read.
      if (!got || *got < frame_len || stop.stop_requested()) break;
      ++given;
      if (sink(frame) == FrameFlow::Stop) break;
    }
  }
  // Stops the decoder as soon as it has given what was asked for.
  child->kill();
  (void)child->wait();
  return given;
}

}  // namespace detail

std::string rate_text(ov_core::model::FrameRate rate) {
  if (rate.den <= 1) return fmt::format("{}", rate.num);
  return fmt::format("{}/{}", rate.num, rate.den);
}

std::string find_bin(std::string_view name) {
  static const std::array<fs::path, 2> kFolders = {fs::path("/opt/homebrew/bin"), fs::path("/usr/local/bin")};
  return detail::find_bin_in(name, kFolders);
}

bool is_image_path(const fs::path& path) {
  const auto ext = sys::lowercase_extension(path);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
}

namespace {

// What follows the asker in the failure of a probe that ran out of time; is_probe_time_out
// reads it back.
constexpr std::string_view kProbeTimeOutText = " gave no answer within ";

// Probes through ffprobe, ended by `stop` and `time_limit` when given.
EngineResult<MediaProbe> probe_with(const fs::path& path, std::optional<std::stop_token> stop,
                                    std::optional<std::chrono::milliseconds> time_limit) {
  if (is_image_path(path)) {
    auto size = image::read_dimensions(path);
    if (!size) return std::unexpected(EngineError(size.error()));
    return MediaProbe{ov_core::model::FrameRate(24), 5.0, 120, size->width, size->height, false};
  }

  sys::ProcessSpec spec;
  spec.program = find_bin("ffprobe");
  spec.args = detail::probe_args(path);
  spec.timeout = time_limit;
  auto result = stop ? sys::run(spec, *stop) : sys::run(spec);
  if (!result) return std::unexpected(start_failure(result.error()));
  if (result->stopped)
    return std::unexpected(EngineError::media(fmt::format("ffprobe was stopped on {}", detail::path_text(path))));
  if (result->timed_out) {
    return std::unexpected(detail::probe_time_out("ffprobe", *time_limit, path));
  }
  if (!result->success()) {
    return std::unexpected(EngineError::media(fmt::format("ffprobe failed on {}", detail::path_text(path))));
  }
  return detail::parse_probe_report(result->stdout_bytes);
}

}  // namespace

EngineResult<MediaProbe> probe_media(const fs::path& path) { return probe_with(path, std::nullopt, std::nullopt); }

bool is_probe_time_out(const EngineError& error) {
  if (error.kind() != EngineError::Kind::Media) return false;
  const std::string_view text = error.text();
  for (std::string_view asker : {"ffprobe", "the file"})
    if (text.starts_with(asker) && text.substr(asker.size()).starts_with(kProbeTimeOutText)) return true;
  return false;
}

EngineError detail::probe_time_out(std::string_view asker, std::chrono::milliseconds limit, const fs::path& path) {
  return EngineError::media(fmt::format("{}{}{} ms on {}", asker, kProbeTimeOutText, limit.count(), path_text(path)));
}

EngineResult<MediaProbe> probe_media(const fs::path& path, std::stop_token stop,
                                     std::chrono::milliseconds time_limit) {
  return probe_with(path, std::move(stop), time_limit);
}

EngineResult<Rgba8Frame> decode_frame_rgba8(const fs::path& path, double time_secs, std::uint32_t width,
                                            std::uint32_t height, std::stop_token stop) {
  if (is_image_path(path)) {
    auto decoded = image::decode_file(path);
    if (!decoded) return std::unexpected(EngineError(decoded.error()));
    image::RgbaImage fitted = image::resize_to_fit(decoded->view(), width, height);
    image::RgbaImage canvas = image::RgbaImage::filled(width, height, 9, 9, 9, 255);
    // Centred, rounded down; a fitted side never exceeds the box, so the offsets are not negative.
    std::int64_t x = (static_cast<std::int64_t>(width) - fitted.width) / 2;
    std::int64_t y = (static_cast<std::int64_t>(height) - fitted.height) / 2;
    image::overlay(canvas, fitted.view(), x, y);
    return std::move(canvas.pixels);
  }

  sys::ProcessSpec spec;
  spec.program = find_bin("ffmpeg");
  spec.args = detail::decode_frame_args(path, time_secs, width, height);
  auto result = sys::run(spec, std::move(stop));
  if (!result) return std::unexpected(start_failure(result.error()));
  const std::size_t frame_len = static_cast<std::size_t>(width) * height * 4;
  if (!result->success() || result->stdout_bytes.size() < frame_len) {
    return std::unexpected(EngineError::media(fmt::format("Failed decoding frame at {:.2f}s from {}: {}", time_secs,
                                                          detail::path_text(path),
                                                          ov_core::text::utf8_lossy(result->stderr_bytes))));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(result->stdout_bytes.data());
  return Rgba8Frame(bytes, bytes + frame_len);
}

EngineResult<std::vector<Rgba8Frame>> decode_video_frames_fit_rgba8(const fs::path& path, std::uint32_t width,
                                                                    std::uint32_t height, ov_core::model::FrameRate rate,
                                                                    std::uint64_t max_frames) {
  std::vector<Rgba8Frame> frames;
  auto given = stream_video_frames_fit_rgba8(path, width, height, rate, max_frames, [&frames](Rgba8Frame& frame) {
    frames.push_back(std::move(frame));
    return FrameFlow::Continue;
  });
  if (!given) return std::unexpected(given.error());
  return frames;
}

EngineResult<std::uint64_t> stream_video_frames_fit_rgba8(const fs::path& path, std::uint32_t width,
                                                          std::uint32_t height, ov_core::model::FrameRate rate,
                                                          std::uint64_t max_frames, const FrameSink& sink,
                                                          std::stop_token stop) {
  return detail::stream_raw_frames(detail::decode_run_args(path, width, height, rate),
                                   static_cast<std::size_t>(width) * height * 4, max_frames, sink, std::move(stop));
}

struct FrameWriter::State {
  sys::Child child;
  // ffmpeg writes into this file of ours (it truncates it, keeping our lock), which takes the
  // output's name once the encode has ended well: a killed export leaves no video cut short under
  // that name, only a temporary that the project's sweep removes.
  sys::OwnedTemp temp;
  bool finished = false;
  EncodeSettings settings;
  // Set when the encoder takes a planar format that frames are converted to before the pipe.
  std::optional<PlanarLayout> planar;
  std::vector<std::uint8_t> converted;  // the last frame converted, reused
};

FrameWriter::FrameWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameWriter::FrameWriter(FrameWriter&&) noexcept = default;
FrameWriter& FrameWriter::operator=(FrameWriter&&) noexcept = default;

FrameWriter::~FrameWriter() {
  if (!state_ || state_->finished) return;
  // An encode given up half way leaves no half-written file behind.
  state_->child.kill();
  (void)state_->child.wait();
  state_->temp.discard();
}

EngineResult<FrameWriter> FrameWriter::start(const EncodeSettings& asked, const std::optional<fs::path>& audio,
                                             const fs::path& output) {
  EncodeSettings settings = asked;
  // ProRes and DNxHR files have no way to declare full range: their pictures are limited range.
  const std::vector<std::string>& video = settings.video_args.empty() ? detail::codec_args(settings.codec) : settings.video_args;
  if (std::ranges::any_of(video, [](const std::string& a) { return a == "prores_ks" || a == "dnxhd"; }))
    settings.colour.full_range = false;
  const auto muxer = detail::muxer_for(output);
  if (!muxer)
    return std::unexpected(
        EngineError::media(fmt::format("cannot tell the video format from the name {}", output.filename().string())));
  std::error_code ec;
  if (!create_parent(output, ec)) return std::unexpected(EngineError(ec));
  const std::optional<PlanarLayout> planar = planar_layout(detail::piped_pixel_format(settings));
  const std::size_t piped_bytes =
      planar ? planar->bytes(settings.width, settings.height) : std::size_t{settings.width} * settings.height * 4;
  auto temp = sys::OwnedTemp::create_file(output);
  if (!temp) return std::unexpected(EngineError(temp.error()));
  sys::ProcessSpec spec;
  spec.program = find_bin("ffmpeg");
  spec.args = detail::encode_args(settings, audio, *muxer, temp->path());
  spec.stdin_pipe = true;
  // A whole frame fits the pipe where the system allows: one write a frame, and the encoder
  // reads the next frame while this side makes the one after it.
  spec.stdin_pipe_size = std::clamp(piped_bytes, kMinPipeBytes, kMaxPipeBytes);
  spec.capture_stdout = false;
  spec.capture_stderr = true;  // drained on the helper's own thread while frames go in
  // The encoder holds our lock on the file with us: a sweep never removes it while it writes.
  spec.inherit_fds = {temp->fd()};
  auto child = sys::Child::spawn(spec);
  if (!child) return std::unexpected(start_failure(child.error()));
  return FrameWriter(
      std::make_unique<State>(State{std::move(*child), std::move(*temp), false, settings, planar, {}}));
}

std::optional<PlanarLayout> FrameWriter::pipe_format() const { return state_->planar; }
const EncodeSettings& FrameWriter::settings() const { return state_->settings; }

EngineResult<void> FrameWriter::write(std::span<const std::uint8_t> frame) {
  if (state_->planar) {
    const EncodeSettings& s = state_->settings;
    const std::size_t rgba_bytes = std::size_t{s.width} * s.height * 4;
    if (frame.size() != rgba_bytes) {
      return std::unexpected(
          EngineError::media(fmt::format("a frame of {} bytes where {} were expected", frame.size(), rgba_bytes)));
    }
    rgba_to_planar(frame, *state_->planar, s.width, s.height, s.colour, state_->converted);
    frame = state_->converted;
  }
  return write_planar(frame);
}

EngineResult<void> FrameWriter::write_planar(std::span<const std::uint8_t> frame) {
  if (state_->planar) {
    const std::size_t bytes = state_->planar->bytes(state_->settings.width, state_->settings.height);
    if (frame.size() != bytes) {
      return std::unexpected(
          EngineError::media(fmt::format("a frame of {} bytes where {} were expected", frame.size(), bytes)));
    }
  }
  auto written =
      state_->child.write_stdin(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!written) {
    // An encoder that stopped taking frames has usually said why.
    auto status = state_->child.wait();
    if (status && !status->success()) {
      return std::unexpected(
          EngineError::media(fmt::format("Export encode failed: {}", ov_core::text::utf8_lossy(state_->child.stderr_bytes()))));
    }
    return std::unexpected(EngineError::io(written.error()));
  }
  ++frames_;
  return {};
}

void FrameWriter::kill() { state_->child.kill(); }

EngineResult<void> FrameWriter::finish() {
  if (frames_ == 0) return std::unexpected(EngineError::media("Cannot export 0 frames"));
  state_->child.close_stdin();
  auto status = state_->child.wait();
  if (!status) return std::unexpected(EngineError::io(status.error()));
  state_->finished = true;
  if (!status->success()) {
    state_->temp.discard();
    return std::unexpected(
        EngineError::media(fmt::format("Export encode failed: {}", ov_core::text::utf8_lossy(state_->child.stderr_bytes()))));
  }
  if (auto committed = state_->temp.commit(); !committed) {
    state_->temp.discard();
    return std::unexpected(EngineError(committed.error()));
  }
  return {};
}

EngineResult<void> encode_rgba8_frames_with_audio(std::span<const Rgba8Frame> frames,
                                                  const std::optional<fs::path>& audio,
                                                  const EncodeSettings& settings, const fs::path& output) {
  if (frames.empty()) return std::unexpected(EngineError::media("Cannot export 0 frames"));
  auto writer = FrameWriter::start(settings, audio, output);
  if (!writer) return std::unexpected(writer.error());
  for (const Rgba8Frame& frame : frames) {
    if (auto written = writer->write(frame); !written) return written;
  }
  return writer->finish();
}

EngineResult<void> encode_rgba8_frames_to_video(std::span<const Rgba8Frame> frames, const EncodeSettings& settings,
                                                const fs::path& output) {
  return encode_rgba8_frames_with_audio(frames, std::nullopt, settings, output);
}

}  // namespace ov_engine::video_io

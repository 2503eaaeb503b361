// The former frame source: one ffmpeg run per window, kept for comparisons.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "colour_tags.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;

class FfmpegFrameSource final : public FrameSource {
 public:
  explicit FfmpegFrameSource(std::chrono::milliseconds probe_limit) : probe_limit_(probe_limit) {}

  EngineResult<MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    return probe_media(path, std::move(stop), probe_limit_);
  }

  // Runs ffmpeg once for the window and hands the wanted frames to the sink in order.
  EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                            std::stop_token stop) override {
    if (!request.planar_format.empty())
      return std::unexpected(EngineError::media("the ffmpeg program's windows come as RGBA8 only"));
    // The program scales Y'CbCr in its own code values, as the in-program source does, and the
    // planes are turned into RGBA by the file's own matrix and range here.
    auto info = read_picture_info(request.path);
    // Without picture info or a fitting layout, ffmpeg is asked for RGBA itself and its frames go
    // to the sink unconverted.
    const auto working = info ? detail::working_layout(info->pixel_format) : std::nullopt;
    // Raw video has no frame headers, so this length must match the size and pixel format passed
    // to window_args, or every later frame would be cut at the wrong byte.
    const std::size_t frame_len = working ? working->bytes(request.width, request.height)
                                          : static_cast<std::size_t>(request.width) * request.height * 4;
    // One buffer serves the whole window; planar_to_rgba resizes and refills it for each wanted
    // frame.
    Rgba8Frame rgba;
    std::int64_t index = request.first;
    auto given = [&](Rgba8Frame& frame) {
      // The binary search needs request.only in ascending order. With first 100 and only {100,
      // 103}, frames 101 and 102 are still decoded and counted, but not converted or passed on.
      const bool wanted = request.only.empty() || std::ranges::binary_search(request.only, index);
      ++index;
      if (!wanted) return FrameFlow::Continue;
      if (!working) return sink(frame);
      planar_to_rgba(frame, *working, request.width, request.height, info->colour, rgba);
      return sink(rgba);
    };
    return detail::stream_raw_frames(detail::window_args(request, working ? working->name : "rgba"), frame_len,
                                     request.count, given, std::move(stop));
  }

  EngineResult<image::RgbaImage> decode_still(const fs::path& path) override {
    auto decoded = image::decode_file(path);
    if (!decoded) return std::unexpected(EngineError(decoded.error()));
    return std::move(*decoded);
  }

 private:
  std::chrono::milliseconds probe_limit_;
};

}  // namespace

std::shared_ptr<FrameSource> ffmpeg_frame_source(std::chrono::milliseconds probe_limit) {
  return std::make_shared<FfmpegFrameSource>(probe_limit);
}

namespace detail {

// Builds the arguments without the program's name. The pixel format must be the one the caller
// computed its frame length from.
std::vector<std::string> window_args(const WindowRequest& request, std::string_view pixel_format) {
  std::vector<std::string> args = {"-v", "error"};
  // The seek goes ahead of the input arguments because ffmpeg applies an option to the file that
  // follows it; after the input it would belong to the output.
  if (request.seek) {
    args.emplace_back("-ss");
    args.push_back(fmt::format("{:.4f}", request.start_secs));
  }
  std::ranges::move(decode_input_args(request.path), std::back_inserter(args));
  for (std::string a : {std::string("-frames:v"), fmt::format("{}", request.count), std::string("-vf"),
                        fmt::format("scale={}:{}:flags={}", request.width, request.height, kScaleFlags),
                        std::string("-f"), std::string("rawvideo"), std::string("-pix_fmt"), std::string(pixel_format),
                        std::string("pipe:1")}) {
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace detail

}  // namespace ov_engine::video_io

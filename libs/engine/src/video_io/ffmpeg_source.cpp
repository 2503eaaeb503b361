// The former frame source: one ffmpeg run per window, kept for comparisons.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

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

  EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                            std::stop_token stop) override {
    if (request.only.empty()) {
      return detail::stream_raw_frames(detail::window_args(request),
                                       static_cast<std::size_t>(request.width) * request.height * 4, request.count,
                                       sink, std::move(stop));
    }
    std::int64_t index = request.first;
    auto listed = [&](Rgba8Frame& frame) {
      const bool wanted = std::ranges::binary_search(request.only, index++);
      return wanted ? sink(frame) : FrameFlow::Continue;
    };
    return detail::stream_raw_frames(detail::window_args(request),
                                     static_cast<std::size_t>(request.width) * request.height * 4, request.count,
                                     listed, std::move(stop));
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

std::vector<std::string> window_args(const WindowRequest& request) {
  std::vector<std::string> args = {"-v", "error"};
  if (request.seek) {
    args.emplace_back("-ss");
    args.push_back(fmt::format("{:.4f}", request.start_secs));
  }
  std::ranges::move(decode_input_args(request.path), std::back_inserter(args));
  for (std::string a : {std::string("-frames:v"), fmt::format("{}", request.count), std::string("-vf"),
                        fmt::format("scale={}:{}", request.width, request.height), std::string("-f"),
                        std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgba"), std::string("pipe:1")}) {
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace detail

}  // namespace ov_engine::video_io

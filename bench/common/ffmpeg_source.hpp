#pragma once
// The viewer's former frame source, kept for the benchmarks that compare the in-program source
// with it: probe_media (given up after `probe_limit`), one ffmpeg run per window (its seek rounds
// the window's start to 0.1 ms), the image codecs for stills.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/engine/image.hpp"
#include "ov/engine/video_io/colour.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_bench {

// ffmpeg's arguments for one window load, its frames scaled in and given as `pixel_format`.
inline std::vector<std::string> ffmpeg_window_args(const ov_engine::video_io::WindowRequest& request,
                                                   std::string_view pixel_format = "rgba") {
  namespace vio = ov_engine::video_io;
  std::vector<std::string> args = {"-v", "error"};
  if (request.seek) {
    args.emplace_back("-ss");
    args.push_back(fmt::format("{:.4f}", request.start_secs));
  }
  std::ranges::move(vio::detail::decode_input_args(request.path), std::back_inserter(args));
  for (std::string a : {std::string("-frames:v"), fmt::format("{}", request.count), std::string("-vf"),
                        fmt::format("scale={}:{}:flags={}", request.width, request.height, vio::detail::kScaleFlags),
                        std::string("-f"), std::string("rawvideo"), std::string("-pix_fmt"), std::string(pixel_format),
                        std::string("pipe:1")}) {
    args.push_back(std::move(a));
  }
  return args;
}

class FfmpegFrameSource final : public ov_engine::video_io::FrameSource {
 public:
  explicit FfmpegFrameSource(std::chrono::milliseconds probe_limit) : probe_limit_(probe_limit) {}

  ov_engine::EngineResult<ov_engine::video_io::MediaProbe> probe(const std::filesystem::path& path,
                                                                 std::stop_token stop) override {
    return ov_engine::video_io::probe_media(path, std::move(stop), probe_limit_);
  }

  ov_engine::EngineResult<std::uint64_t> decode_window(const ov_engine::video_io::WindowRequest& request,
                                                       const ov_engine::video_io::FrameSink& sink,
                                                       std::stop_token stop) override {
    namespace vio = ov_engine::video_io;
    if (!request.planar_format.empty())
      return std::unexpected(ov_engine::EngineError::media("the ffmpeg program's windows come as RGBA8 only"));
    // The program scales Y'CbCr in its own code values, as the in-program source does, and the
    // planes are turned into RGBA by the file's own matrix and range here.
    auto info = vio::read_picture_info(request.path);
    const auto working = info ? vio::detail::working_layout(info->pixel_format) : std::nullopt;
    const std::size_t frame_len = working ? working->bytes(request.width, request.height)
                                          : static_cast<std::size_t>(request.width) * request.height * 4;
    vio::Rgba8Frame rgba;
    std::int64_t index = request.first;
    auto given = [&](vio::Rgba8Frame& frame) {
      const bool wanted = request.only.empty() || std::ranges::binary_search(request.only, index);
      ++index;
      if (!wanted) return vio::FrameFlow::Continue;
      if (!working) return sink(frame);
      vio::planar_to_rgba(frame, *working, request.width, request.height, info->colour, rgba);
      return sink(rgba);
    };
    return vio::detail::stream_raw_frames(ffmpeg_window_args(request, working ? working->name : "rgba"), frame_len,
                                          request.count, given, std::move(stop));
  }

  ov_engine::EngineResult<ov_engine::image::RgbaImage> decode_still(const std::filesystem::path& path) override {
    auto decoded = ov_engine::image::decode_file(path);
    if (!decoded) return std::unexpected(ov_engine::EngineError(decoded.error()));
    return std::move(*decoded);
  }

 private:
  std::chrono::milliseconds probe_limit_;
};

inline std::shared_ptr<ov_engine::video_io::FrameSource> ffmpeg_frame_source(
    std::chrono::milliseconds probe_limit = ov_engine::video_io::kProbeTimeLimit) {
  return std::make_shared<FfmpegFrameSource>(probe_limit);
}

}  // namespace ov_bench

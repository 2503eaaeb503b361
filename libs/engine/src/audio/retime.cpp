// Sound at another speed with its pitch kept, and whether a file has sound at all: both through
// the ffmpeg libraries in the program, so neither starts a child.
#include <algorithm>
#include <cmath>
#include <cstdint>  // before libav's headers, which need its constant macros in C++
#include <cstring>
#include <limits>
#include <memory>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include "ov/engine/audio.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::audio {

namespace fs = std::filesystem;

namespace detail {

std::vector<double> atempo_chain(double speed) {
  std::vector<double> factors;
  if (!(speed > 0.0) || !std::isfinite(speed)) return factors;
  // Each stage within 0.5 .. 2: past 2 atempo drops samples instead of blending them.
  while (speed < 0.5) {
    factors.push_back(0.5);
    speed /= 0.5;
  }
  while (speed > 2.0) {
    factors.push_back(2.0);
    speed /= 2.0;
  }
  if (speed != 1.0 || factors.empty()) factors.push_back(speed);
  return factors;
}

}  // namespace detail

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unexpected<EngineError> retime_failed(int code) {
  return std::unexpected(EngineError::media(fmt::format("Failed retiming audio: {}", av_text(code))));
}

struct GraphFree {
  void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Graph = std::unique_ptr<AVFilterGraph, GraphFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// abuffer -> atempo ... -> aformat -> abuffersink, for mono floats at `rate`.
struct Chain {
  Graph graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
};

std::expected<Chain, int> make_chain(std::uint32_t rate, const std::vector<double>& factors) {
  Chain chain;
  chain.graph.reset(avfilter_graph_alloc());
  if (!chain.graph) return std::unexpected(AVERROR(ENOMEM));
  // One short graph per clip: the filters' own thread pool would cost more than it saves.
  chain.graph->nb_threads = 1;
  AVFilterGraph* graph = chain.graph.get();
  const std::string source_args =
      fmt::format("time_base=1/{0}:sample_rate={0}:sample_fmt=flt:channel_layout=mono", rate);
  int r = avfilter_graph_create_filter(&chain.source, avfilter_get_by_name("abuffer"), "in", source_args.c_str(),
                                       nullptr, graph);
  if (r < 0) return std::unexpected(r);
  AVFilterContext* last = chain.source;
  for (std::size_t i = 0; i < factors.size(); ++i) {
    const std::string name = fmt::format("tempo{}", i);
    AVFilterContext* tempo = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("atempo"), name.c_str());
    if (tempo == nullptr) return std::unexpected(AVERROR(ENOMEM));
    // Set as a number, not through text: the factor is exactly the speed's share.
    if ((r = av_opt_set_double(tempo, "tempo", factors[i], AV_OPT_SEARCH_CHILDREN)) < 0) return std::unexpected(r);
    if ((r = avfilter_init_str(tempo, nullptr)) < 0) return std::unexpected(r);
    if ((r = avfilter_link(last, 0, tempo, 0)) < 0) return std::unexpected(r);
    last = tempo;
  }
  AVFilterContext* format = nullptr;
  r = avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                   fmt::format("sample_fmts=flt:sample_rates={}:channel_layouts=mono", rate).c_str(),
                                   nullptr, graph);
  if (r < 0) return std::unexpected(r);
  if ((r = avfilter_link(last, 0, format, 0)) < 0) return std::unexpected(r);
  r = avfilter_graph_create_filter(&chain.sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph);
  if (r < 0) return std::unexpected(r);
  if ((r = avfilter_link(format, 0, chain.sink, 0)) < 0) return std::unexpected(r);
  if ((r = avfilter_graph_config(graph, nullptr)) < 0) return std::unexpected(r);
  return chain;
}

// How many samples go into the filter at a time.
constexpr std::size_t kRetimeBlock = 8192;

// `silence` samples of silence and then `samples` through the chain for `speed`: at most
// `max_samples` of what comes out.
EngineResult<std::vector<float>> run_atempo(std::uint64_t silence, std::span<const float> samples,
                                            std::uint32_t sample_rate, double speed, std::uint64_t max_samples) {
  const auto factors = detail::atempo_chain(speed);
  if (factors.empty()) {
    return std::unexpected(EngineError::media(fmt::format("Failed retiming audio: speed {} is not above 0", speed)));
  }
  std::vector<float> out;
  if (samples.empty() || max_samples == 0) return out;
  const std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
  auto chain = make_chain(rate, factors);
  if (!chain) return retime_failed(chain.error());
  Frame in(av_frame_alloc());
  Frame got(av_frame_alloc());
  if (!in || !got) return retime_failed(AVERROR(ENOMEM));

  const std::uint64_t total = silence + samples.size();
  // Room for what the speed makes of the input, never more than is kept: the output does not
  // move while it grows.
  const double expected = std::min(std::ceil(static_cast<double>(total) / speed), static_cast<double>(max_samples));
  if (expected < static_cast<double>(std::size_t{1} << 31)) out.reserve(static_cast<std::size_t>(expected));
  std::uint64_t fed = 0;
  bool ended = false;
  while (out.size() < max_samples) {
    int r = av_buffersink_get_frame(chain->sink, got.get());
    if (r >= 0) {
      const auto n = static_cast<std::uint64_t>(std::max(got->nb_samples, 0));
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, max_samples - out.size()));
      const auto* data = reinterpret_cast<const float*>(got->extended_data[0]);
      out.insert(out.end(), data, data + take);
      av_frame_unref(got.get());
      continue;
    }
    if (r == AVERROR_EOF) break;
    if (r != AVERROR(EAGAIN)) return retime_failed(r);
    if (fed < total) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRetimeBlock, total - fed));
      in->format = AV_SAMPLE_FMT_FLT;
      in->sample_rate = static_cast<int>(rate);
      in->nb_samples = static_cast<int>(n);
      in->pts = static_cast<int64_t>(fed);
      av_channel_layout_default(&in->ch_layout, 1);
      if ((r = av_frame_get_buffer(in.get(), 0)) < 0) return retime_failed(r);
      auto* block = reinterpret_cast<float*>(in->extended_data[0]);
      const auto zeros = static_cast<std::size_t>(fed < silence ? std::min<std::uint64_t>(n, silence - fed) : 0);
      std::fill_n(block, zeros, 0.0f);
      if (n > zeros) std::memcpy(block + zeros, samples.data() + (fed + zeros - silence), (n - zeros) * sizeof(float));
      // The source takes the frame's buffers and leaves `in` empty for the next block.
      if ((r = av_buffersrc_add_frame_flags(chain->source, in.get(), 0)) < 0) return retime_failed(r);
      fed += n;
    } else if (!ended) {
      if ((r = av_buffersrc_add_frame_flags(chain->source, nullptr, 0)) < 0) return retime_failed(r);
      ended = true;
    } else {
      break;  // everything is in and the filter wants more: it has nothing left
    }
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

namespace detail {

std::uint64_t atempo_lead(double speed, std::uint32_t sample_rate) {
  // atempo's window: sample_rate / 24, up to a power of two (2048 at 48 kHz). Where a stage
  // stretches (a factor below 1) it plays its input ahead of its place: about 600 of those 2048
  // samples for the chain's first stage, and 400 for a later one, whose input is stretched
  // already (measured over noise bursts and tone bursts alike). The stages after it carry that on
  // at their own speed. Stages that hurry stay within a few milliseconds of their place, ahead or
  // behind with the sound, and are left be.
  std::uint64_t window = 1;
  while (window < std::max<std::uint32_t>(sample_rate / 24, 1)) window *= 2;
  double lead = 0.0;
  double before = 1.0;  // the product of the factors before a stage: its input per source sample
  for (double factor : atempo_chain(speed)) {
    if (factor < 1.0) lead += static_cast<double>(window) * (before == 1.0 ? 600.0 : 400.0) / 2048.0 * before;
    before *= factor;
  }
  return static_cast<std::uint64_t>(std::llround(lead));
}

}  // namespace detail

EngineResult<std::vector<float>> retime_mono_f32(std::span<const float> samples, std::uint32_t sample_rate,
                                                 double speed, std::uint64_t max_samples) {
  return run_atempo(0, samples, sample_rate, speed, max_samples);
}

RetimeReach retime_reach(double speed, std::uint64_t count, std::uint32_t sample_rate) {
  const double faster = std::max(speed, 1.0);
  const std::uint64_t played = detail::saturating_u64(std::ceil(static_cast<double>(count) * speed));
  const std::uint64_t tail = detail::saturating_u64(std::ceil(static_cast<double>(kRetimeTail) * faster));
  return RetimeReach{detail::atempo_lead(speed, sample_rate), saturating_add(played, tail)};
}

EngineResult<std::vector<float>> retime_span(std::span<const float> sound, std::uint64_t at, std::uint32_t sample_rate,
                                             double speed, std::uint64_t count) {
  if (detail::atempo_chain(speed).empty()) return run_atempo(0, {}, sample_rate, speed, count);
  if (at >= sound.size() || count == 0) return std::vector<float>{};
  const RetimeReach reach = retime_reach(speed, count, sample_rate);
  const std::uint64_t before = std::min(reach.before, at);
  const std::uint64_t end = std::min<std::uint64_t>(sound.size(), saturating_add(at, reach.from));
  const auto first = static_cast<std::size_t>(at - before);
  return run_atempo(reach.before - before, sound.subspan(first, static_cast<std::size_t>(end) - first), sample_rate,
                    speed, count);
}

EngineResult<bool> file_has_sound(const fs::path& path) {
  if (video_io::is_image_path(path)) return false;
  AVDictionary* options = nullptr;
  // A media file is read as a file: never as a URL of another protocol, nor by a playlist
  // format that reaches out to other addresses.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* format = nullptr;
  const std::string url = video_io::detail::tool_path(path);
  int r = avformat_open_input(&format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  auto failed = [&](int code) {
    return std::unexpected(
        EngineError::media(fmt::format("Failed reading '{}': {}", video_io::detail::path_text(path), av_text(code))));
  };
  if (r < 0) return failed(r);
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> close(&format, avformat_close_input);
  // Most containers list their streams in the header; the few that find them only in the
  // packets (MPEG transport streams) are read until they have.
  if (format->nb_streams == 0 || (format->ctx_flags & AVFMTCTX_NOHEADER) != 0) {
    if ((r = avformat_find_stream_info(format, nullptr)) < 0) return failed(r);
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
  }
  return false;
}

}  // namespace ov_engine::audio

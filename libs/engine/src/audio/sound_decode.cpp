#include "ov/engine/sound_decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::audio {

namespace fs = std::filesystem;

namespace {

std::string av_message(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

int stop_requested(void* opaque) { return static_cast<const std::stop_token*>(opaque)->stop_requested() ? 1 : 0; }

struct Decode {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  // What the graph was built for.
  int graph_rate = 0, graph_format = -1;
  AVChannelLayout graph_layout{};

  ~Decode() {
    av_channel_layout_uninit(&graph_layout);
    av_frame_free(&out);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avfilter_graph_free(&graph);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  bool graph_fits(const AVFrame* f) const {
    return graph != nullptr && f->sample_rate == graph_rate && f->format == graph_format &&
           av_channel_layout_compare(&f->ch_layout, &graph_layout) == 0;
  }

  // The ffmpeg program's chain for its output: its input's format in, 32-bit float mono at the
  // rate out, the resampler it inserts between with its defaults.
  int build_graph(const AVFrame* f, std::uint32_t rate, AVRational time_base) {
    avfilter_graph_free(&graph);
    graph = avfilter_graph_alloc();
    if (graph == nullptr) return AVERROR(ENOMEM);
    graph->nb_threads = 1;
    AVChannelLayout layout{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&layout, f->ch_layout.nb_channels);
    else if (int r = av_channel_layout_copy(&layout, &f->ch_layout); r < 0) return r;
    char described[256] = {};
    av_channel_layout_describe(&layout, described, sizeof described);
    av_channel_layout_uninit(&layout);
    const std::string args =
        fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", time_base.num, time_base.den,
                    f->sample_rate, av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format)), described);
    int r = avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args.c_str(), nullptr, graph);
    if (r < 0) return r;
    r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph);
    if (r < 0) return r;
    AVFilterContext* convert = nullptr;
    const std::string to = fmt::format("sample_fmts=flt:sample_rates={}:channel_layouts=mono", rate);
    r = avfilter_graph_create_filter(&convert, avfilter_get_by_name("aformat"), "format", to.c_str(), nullptr, graph);
    if (r < 0) return r;
    if ((r = avfilter_link(source, 0, convert, 0)) < 0) return r;
    if ((r = avfilter_link(convert, 0, sink, 0)) < 0) return r;
    if ((r = avfilter_graph_config(graph, nullptr)) < 0) return r;
    graph_rate = f->sample_rate;
    graph_format = f->format;
    av_channel_layout_uninit(&graph_layout);
    return av_channel_layout_copy(&graph_layout, &f->ch_layout);
  }

  // What the graph holds, into `samples`.
  int drain(std::vector<float>& samples) {
    while (true) {
      int r = av_buffersink_get_frame(sink, out);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      const auto* data = reinterpret_cast<const float*>(out->extended_data[0]);
      samples.insert(samples.end(), data, data + out->nb_samples);
      av_frame_unref(out);
    }
  }

  // Every frame the decoder has ready, through the graph.
  int take_frames(std::uint32_t rate, AVRational time_base, std::vector<float>& samples) {
    while (true) {
      int r = avcodec_receive_frame(codec, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      if (!graph_fits(frame)) {
        // A change of format mid-stream: what the old graph holds goes first.
        if (graph != nullptr) {
          if ((r = av_buffersrc_add_frame(source, nullptr)) < 0 || (r = drain(samples)) < 0) return r;
        }
        if ((r = build_graph(frame, rate, time_base)) < 0) return r;
      }
      r = av_buffersrc_add_frame_flags(source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
      av_frame_unref(frame);
      if (r < 0 || (r = drain(samples)) < 0) return r;
    }
  }
};

}  // namespace

std::expected<std::vector<float>, std::string> decode_sound_in_process(const fs::path& path, std::uint32_t sample_rate,
                                                                       std::stop_token stop) {
  // The libraries speak to stderr; only their errors are worth it, as with ffmpeg's "-v error".
  // Once: other threads' decoders read the level.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  auto failed = [&](int code) -> std::expected<std::vector<float>, std::string> {
    return std::unexpected(
        fmt::format("Failed decoding audio '{}': {}", video_io::detail::path_text(path), av_message(code)));
  };
  Decode d;
  if (d.packet == nullptr || d.frame == nullptr || d.out == nullptr) return failed(AVERROR(ENOMEM));
  d.format = avformat_alloc_context();
  if (d.format == nullptr) return failed(AVERROR(ENOMEM));
  d.format->interrupt_callback = AVIOInterruptCB{&stop_requested, &stop};
  AVDictionary* options = nullptr;
  // A media file is read as a file: never as a URL of another protocol.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = video_io::detail::tool_path(path);
  int r = avformat_open_input(&d.format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return failed(r);
  if ((r = avformat_find_stream_info(d.format, nullptr)) < 0) return failed(r);
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0) return failed(stream);
  const AVStream* s = d.format->streams[stream];
  d.codec = avcodec_alloc_context3(decoder);
  if (d.codec == nullptr) return failed(AVERROR(ENOMEM));
  if ((r = avcodec_parameters_to_context(d.codec, s->codecpar)) < 0) return failed(r);
  d.codec->pkt_timebase = s->time_base;
  if ((r = avcodec_open2(d.codec, decoder, nullptr)) < 0) return failed(r);
  const AVRational time_base{1, std::max(d.codec->sample_rate, 1)};

  std::vector<float> samples;
  while ((r = av_read_frame(d.format, d.packet)) >= 0) {
    if (d.packet->stream_index == stream) {
      r = avcodec_send_packet(d.codec, d.packet);
      av_packet_unref(d.packet);
      // A broken packet is passed over, as the ffmpeg program does.
      if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return failed(r);
      if ((r = d.take_frames(sample_rate, time_base, samples)) < 0) return failed(r);
    } else {
      av_packet_unref(d.packet);
    }
  }
  if (stop.stop_requested()) return failed(AVERROR_EXIT);
  if (r != AVERROR_EOF) return failed(r);
  if ((r = avcodec_send_packet(d.codec, nullptr)) < 0) return failed(r);
  if ((r = d.take_frames(sample_rate, time_base, samples)) < 0) return failed(r);
  if (d.graph != nullptr) {
    if ((r = av_buffersrc_add_frame(d.source, nullptr)) < 0 || (r = d.drain(samples)) < 0) return failed(r);
  }
  return samples;
}

}  // namespace ov_engine::audio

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

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>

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

// Where the converted samples go: the first `skip` passed over, then at most `want` kept, of
// each side (one for mono).
struct Collect {
  std::uint64_t skip = 0;
  std::uint64_t want = UINT64_MAX;
  std::vector<float> samples;
  std::vector<float> right;  // a stereo read's right side

  bool full() const { return samples.size() >= want; }
  // Takes `room`'s sides to collect into, emptied, their memory kept.
  void into(DecodedSound&& room) {
    samples = std::move(room.left);
    right = std::move(room.right);
    samples.clear();
    right.clear();
  }
  DecodedSound give() { return DecodedSound{std::move(samples), std::move(right)}; }
  // Room for what is wanted, up to about `expected` samples, so that a long span is not copied
  // again at every growth.
  void expect(std::uint64_t expected, bool stereo = false) {
    const std::uint64_t ahead = std::min(want, expected > skip ? expected - skip : 0);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ahead, std::uint64_t{1} << 28));
    samples.reserve(n);
    if (stereo) right.reserve(n);
  }
  // `n` samples of each side: `left`, and `right_side` when the read is stereo.
  void take(const float* left, const float* right_side, std::size_t n) {
    const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
    skip -= passed;
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(want - samples.size(), n - passed));
    samples.insert(samples.end(), left + passed, left + passed + room);
    if (right_side != nullptr) right.insert(right.end(), right_side + passed, right_side + passed + room);
  }
};

struct Decode {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  AVFrame* cut = av_frame_alloc();  // a frame's tail, when its head is passed over
  // What the graph was built for.
  int graph_rate = 0, graph_format = -1;
  AVChannelLayout graph_layout{};
  // How the file's channels are read (the pan filter's arguments, its output layout first);
  // empty: mixed down to mono as the ffmpeg program's "-ac 1" does.
  std::string pan;
  bool stereo_out = false;

  ~Decode() {
    av_channel_layout_uninit(&graph_layout);
    av_frame_free(&cut);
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
    const std::string to = fmt::format("sample_fmts={}:sample_rates={}:channel_layouts={}", stereo_out ? "fltp" : "flt",
                                       rate, stereo_out ? "stereo" : "mono");
    r = avfilter_graph_create_filter(&convert, avfilter_get_by_name("aformat"), "format", to.c_str(), nullptr, graph);
    if (r < 0) return r;
    AVFilterContext* into = convert;
    if (!pan.empty()) {
      AVFilterContext* chosen = nullptr;
      r = avfilter_graph_create_filter(&chosen, avfilter_get_by_name("pan"), "channels", pan.c_str(), nullptr, graph);
      if (r < 0) return r;
      if ((r = avfilter_link(chosen, 0, convert, 0)) < 0) return r;
      into = chosen;
    }
    if ((r = avfilter_link(source, 0, into, 0)) < 0) return r;
    if ((r = avfilter_link(convert, 0, sink, 0)) < 0) return r;
    if ((r = avfilter_graph_config(graph, nullptr)) < 0) return r;
    graph_rate = f->sample_rate;
    graph_format = f->format;
    av_channel_layout_uninit(&graph_layout);
    return av_channel_layout_copy(&graph_layout, &f->ch_layout);
  }

  // What the graph holds, to `collect`.
  int drain(Collect& collect) {
    while (true) {
      int r = av_buffersink_get_frame(sink, out);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      const auto* data = reinterpret_cast<const float*>(out->extended_data[0]);
      const auto* right = stereo_out ? reinterpret_cast<const float*>(out->extended_data[1]) : nullptr;
      collect.take(data, right, static_cast<std::size_t>(out->nb_samples));
      av_frame_unref(out);
    }
  }

  // One decoded frame through the graph.
  int feed(AVFrame* f, std::uint32_t rate, AVRational time_base, Collect& collect) {
    int r = 0;
    if (!graph_fits(f)) {
      // A change of format mid-stream: what the old graph holds goes first.
      if (graph != nullptr) {
        if ((r = av_buffersrc_add_frame(source, nullptr)) < 0 || (r = drain(collect)) < 0) return r;
      }
      if ((r = build_graph(f, rate, time_base)) < 0) return r;
    }
    r = av_buffersrc_add_frame_flags(source, f, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (r < 0) return r;
    return drain(collect);
  }

  // Every frame the decoder has ready, through the graph; frames that `keep` turns down are
  // passed over (it may cut a frame's head off).
  template <class Keep>
  int take_frames(std::uint32_t rate, AVRational time_base, Collect& collect, Keep keep) {
    while (!collect.full()) {
      int r = avcodec_receive_frame(codec, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      AVFrame* kept = keep(frame);
      r = kept == nullptr ? 0 : feed(kept, rate, time_base, collect);
      av_frame_unref(frame);
      if (r < 0) return r;
    }
    return 0;
  }

  // The graph's last samples.
  int finish(Collect& collect) {
    if (graph == nullptr || collect.full()) return 0;
    int r = av_buffersrc_add_frame(source, nullptr);
    return r < 0 ? r : drain(collect);
  }
};

// Opens the file's first audio stream and its decoder; `stream` is its index.
int open_sound(Decode& d, const fs::path& path, std::stop_token* stop, int& stream) {
  // The libraries speak to stderr; only their errors are worth it, as with ffmpeg's "-v error".
  // Once: other threads' decoders read the level.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  if (d.packet == nullptr || d.frame == nullptr || d.out == nullptr || d.cut == nullptr) return AVERROR(ENOMEM);
  d.format = avformat_alloc_context();
  if (d.format == nullptr) return AVERROR(ENOMEM);
  d.format->interrupt_callback = AVIOInterruptCB{&stop_requested, stop};
  AVDictionary* options = nullptr;
  // A media file is read as a file: never as a URL of another protocol.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = video_io::detail::tool_path(path);
  int r = avformat_open_input(&d.format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return r;
  if ((r = avformat_find_stream_info(d.format, nullptr)) < 0) return r;
  const AVCodec* decoder = nullptr;
  stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0) return stream;
  const AVStream* s = d.format->streams[stream];
  d.codec = avcodec_alloc_context3(decoder);
  if (d.codec == nullptr) return AVERROR(ENOMEM);
  if ((r = avcodec_parameters_to_context(d.codec, s->codecpar)) < 0) return r;
  d.codec->pkt_timebase = s->time_base;
  return avcodec_open2(d.codec, decoder, nullptr);
}

// Reads and decodes the stream until `collect` has what it wants or the file ends (then the
// decoder and the graph give up what they hold); `keep` as take_frames takes it. `done` ends it
// early with no error.
template <class Keep, class Done>
int decode_into(Decode& d, int stream, std::uint32_t rate, const std::stop_token& stop, Collect& collect, Keep keep,
                Done done) {
  const AVRational time_base{1, std::max(d.codec->sample_rate, 1)};
  int r = 0;
  while (!collect.full() && !done() && (r = av_read_frame(d.format, d.packet)) >= 0) {
    if (d.packet->stream_index == stream) {
      r = avcodec_send_packet(d.codec, d.packet);
      av_packet_unref(d.packet);
      // A broken packet is passed over, as the ffmpeg program does.
      if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return r;
      if ((r = d.take_frames(rate, time_base, collect, keep)) < 0) return r;
    } else {
      av_packet_unref(d.packet);
    }
  }
  if (stop.stop_requested()) return AVERROR_EXIT;
  if (collect.full() || done()) return 0;
  if (r != AVERROR_EOF) return r;
  if ((r = avcodec_send_packet(d.codec, nullptr)) < 0) return r;
  if ((r = d.take_frames(rate, time_base, collect, keep)) < 0) return r;
  return d.finish(collect);
}

int decode_into(Decode& d, int stream, std::uint32_t rate, const std::stop_token& stop, Collect& collect) {
  return decode_into(d, stream, rate, stop, collect, [](AVFrame* f) { return f; }, [] { return false; });
}

// About how many samples at `rate` the file holds, from its duration (a second more, for a
// duration rounded down); 0 when it does not say.
std::uint64_t expected_samples(const Decode& d, std::uint32_t rate) {
  if (d.format->duration <= 0) return 0;
  return static_cast<std::uint64_t>(av_rescale(d.format->duration, rate, AV_TIME_BASE)) + rate;
}

// Spans that start this far into a file (in samples at the mix's rate, 20 s at 48 kHz) are
// reached by a seek; nearer ones by decoding from the start, which costs less than opening the
// file again.
constexpr std::uint64_t kSeekFrom = 20 * 48000;

// How a span is reached by a seek with the very samples a decode from the start gives there.
// The resampler's output sample o is the input's at o x M / L: where o is a multiple of L, its
// phase is the start's, so a resampler started on input sample o0 x M / L gives the samples of
// the whole decode from o0 on, once its filter is filled (`warm`). The decoder is started well
// before that input sample and its samples up to it passed over, so that the frames after a seek
// (an overlap not yet filled, a bit reservoir) are never heard. Positions come from timestamps
// measured from the stream's first decoded frame, the whole decode's sample 0.
enum class Sought : std::uint8_t { Done, FromStart };
Sought decode_sought(Decode& d, int stream, std::uint32_t rate, const std::stop_token& stop, Collect& collect,
                     std::uint64_t first, int& error) {
  AVStream* s = d.format->streams[stream];
  const AVRational tb = s->time_base;
  // The first frame's timestamp and rate.
  std::int64_t base = AV_NOPTS_VALUE;
  int rate_in = 0;
  auto peek = [&](AVFrame* f) -> AVFrame* {
    if (base == AV_NOPTS_VALUE && rate_in == 0) {
      base = f->pts;
      rate_in = f->sample_rate;
    }
    return nullptr;
  };
  Collect probe;
  error = decode_into(d, stream, rate, stop, probe, peek, [&] { return rate_in != 0; });
  if (error < 0 || rate_in <= 0 || rate == 0 || base == AV_NOPTS_VALUE) return Sought::FromStart;

  const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(rate_in), static_cast<std::uint64_t>(rate));
  const std::uint64_t L = rate / g;
  const std::uint64_t M = static_cast<std::uint64_t>(rate_in) / g;
  const std::uint64_t warm = rate / 10;
  const std::uint64_t o0 = first > warm ? (first - warm) / L * L : 0;
  const std::uint64_t i0 = o0 / L * M;
  const std::uint64_t preroll = static_cast<std::uint64_t>(rate_in) / 2;
  if (i0 <= preroll || i0 > static_cast<std::uint64_t>(INT64_MAX / 2)) return Sought::FromStart;
  const std::int64_t target =
      base + av_rescale_q(static_cast<std::int64_t>(i0 - preroll), AVRational{1, rate_in}, tb);
  if (avformat_seek_file(d.format, stream, INT64_MIN, target, target, 0) < 0 &&
      av_seek_frame(d.format, stream, target, AVSEEK_FLAG_BACKWARD) < 0)
    return Sought::FromStart;
  avcodec_flush_buffers(d.codec);

  bool started = false;
  bool lost = false;  // a frame without a time, or the seek landed past the span
  auto keep = [&](AVFrame* f) -> AVFrame* {
    if (started) return f;
    if (f->pts == AV_NOPTS_VALUE || f->sample_rate != rate_in) {
      lost = true;
      return nullptr;
    }
    const std::int64_t pos = av_rescale_q(f->pts - base, tb, AVRational{1, rate_in});
    const auto at = static_cast<std::int64_t>(i0);
    if (pos > at) {
      lost = true;
      return nullptr;
    }
    if (pos + f->nb_samples <= at) return nullptr;
    started = true;
    const int cut = static_cast<int>(at - pos);
    if (cut == 0) return f;
    av_frame_unref(d.cut);
    d.cut->format = f->format;
    d.cut->sample_rate = f->sample_rate;
    d.cut->nb_samples = f->nb_samples - cut;
    d.cut->pts = f->pts + av_rescale_q(cut, AVRational{1, rate_in}, tb);
    if (av_channel_layout_copy(&d.cut->ch_layout, &f->ch_layout) < 0 || av_frame_get_buffer(d.cut, 0) < 0) {
      lost = true;
      return nullptr;
    }
    av_samples_copy(d.cut->extended_data, f->extended_data, 0, cut, d.cut->nb_samples, f->ch_layout.nb_channels,
                    static_cast<AVSampleFormat>(f->format));
    return d.cut;
  };
  collect.skip = first - o0;
  error = decode_into(d, stream, rate, stop, collect, keep, [&] { return lost; });
  if (lost || (error == 0 && !started)) return Sought::FromStart;
  return Sought::Done;
}

// The pan filter's arguments that read a file of `channels` channels as `read` says, and
// whether they give two sides.
struct Reading {
  std::string pan;
  bool stereo = false;
};
Reading reading_for(int channels, const ChannelRead& read) {
  using ov_core::model::SoundChannels;
  if (read.choice == SoundChannels::One) {
    // A channel the file lacks is silence, as long as the file.
    if (read.channel < 1 || read.channel > channels) return {"mono|c0=0*c0", false};
    return {fmt::format("mono|c0=c{}", read.channel - 1), false};
  }
  if (channels <= 1) return {};
  // ITU-R BS.775: the centre and each surround at -3 dB into its side; the LFE left out.
  const bool fold = channels == 6 && (read.choice == SoundChannels::Auto || read.choice == SoundChannels::Fold51);
  if (fold) return {"stereo|c0=c0+0.70710678*c2+0.70710678*c4|c1=c1+0.70710678*c2+0.70710678*c5", true};
  return {"stereo|c0=c0|c1=c1", true};
}

EngineResult<DecodedSound> decode_span(const fs::path& path, std::uint32_t sample_rate, std::uint64_t first_sample,
                                       std::uint64_t max_samples, const ChannelRead* read, std::stop_token stop,
                                       DecodedSound room = {}) {
  auto failed = [&](int code) -> EngineResult<DecodedSound> {
    return std::unexpected(EngineError::media(
        fmt::format("Failed decoding audio '{}': {}", video_io::detail::path_text(path), av_message(code))));
  };
  if (max_samples == 0) return DecodedSound{};
  int stream = -1;
  auto d = std::make_unique<Decode>();
  auto open = [&]() -> int {
    int r = open_sound(*d, path, &stop, stream);
    if (r >= 0 && read != nullptr && !read->mixed_down) {
      Reading how = reading_for(d->codec->ch_layout.nb_channels, *read);
      d->pan = std::move(how.pan);
      d->stereo_out = how.stereo;
    }
    return r;
  };
  auto done = [&](Collect& c) { return c.give(); };
  if (int r = open(); r < 0) return failed(r);
  if (first_sample >= kSeekFrom) {
    Collect sought{0, max_samples};
    sought.into(std::move(room));
    const std::uint64_t expected = expected_samples(*d, sample_rate);
    sought.expect(expected > first_sample ? expected - first_sample : 0, d->stereo_out);
    int error = 0;
    if (decode_sought(*d, stream, sample_rate, stop, sought, first_sample, error) == Sought::Done) {
      if (error < 0) return failed(error);
      return done(sought);
    }
    if (stop.stop_requested()) return failed(AVERROR_EXIT);
    // Not to be found by a seek: from the start, in a decoder that has seen nothing yet.
    room = sought.give();
    d = std::make_unique<Decode>();
    if (int r = open(); r < 0) return failed(r);
  }
  Collect collect{first_sample, max_samples};
  collect.into(std::move(room));
  collect.expect(expected_samples(*d, sample_rate), d->stereo_out);
  if (int r = decode_into(*d, stream, sample_rate, stop, collect); r < 0) return failed(r);
  return done(collect);
}

}  // namespace

EngineResult<std::vector<float>> decode_sound_in_process(const fs::path& path, std::uint32_t sample_rate,
                                                         std::stop_token stop) {
  return decode_sound_span_in_process(path, sample_rate, 0, UINT64_MAX, std::move(stop));
}

EngineResult<std::vector<float>> decode_sound_span_in_process(const fs::path& path, std::uint32_t sample_rate,
                                                              std::uint64_t first_sample, std::uint64_t max_samples,
                                                              std::stop_token stop) {
  auto got = decode_span(path, sample_rate, first_sample, max_samples, nullptr, std::move(stop));
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(got->left);
}

EngineResult<DecodedSound> decode_sound_channels(const fs::path& path, std::uint32_t sample_rate,
                                                 std::uint64_t first_sample, std::uint64_t max_samples,
                                                 const ChannelRead& read, std::stop_token stop, DecodedSound room) {
  return decode_span(path, sample_rate, first_sample, max_samples, &read, std::move(stop), std::move(room));
}

}  // namespace ov_engine::audio

#include "libav_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "colour_tags.hpp"
#include "ov/engine/image.hpp"
#include "picture_buffers.hpp"

namespace ov_engine::video_io::detail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// The libraries speak to stderr; only their errors are worth it, as with the ffmpeg program's
// "-v error".
void quiet_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// What ends a read: a stop request, or the opening's deadline.
struct Interrupt {
  std::stop_token stop;
  std::optional<Clock::time_point> deadline;
};

int interrupted(void* opaque) {
  const auto* i = static_cast<const Interrupt*>(opaque);
  if (i->stop.stop_requested()) return 1;
  return i->deadline && Clock::now() > *i->deadline ? 1 : 0;
}

// Rounds num / den half away from zero (den > 0).
std::int64_t round_div(__int128 num, __int128 den) {
  const __int128 half = den / 2;
  const __int128 q = num >= 0 ? (num + half) / den : -((-num + half) / den);
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(q);
}

// The filters the ffmpeg program puts before the user's own for a stream that carries a display
// matrix, so that the picture comes out upright.
std::string rotation_filters(const std::int32_t* matrix) {
  if (matrix == nullptr) return {};
  double theta = -std::round(av_display_rotation_get(matrix));
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 1.0) return matrix[3] > 0 ? "transpose=cclock_flip," : "transpose=clock,";
  if (std::fabs(theta - 180) < 1.0) {
    std::string out;
    if (matrix[0] < 0) out += "hflip,";
    if (matrix[4] < 0) out += "vflip,";
    return out;
  }
  if (std::fabs(theta - 270) < 1.0) return matrix[3] < 0 ? "transpose=clock_flip," : "transpose=cclock,";
  if (std::fabs(theta) > 1.0) return fmt::format("rotate={:f}*PI/180,", theta);
  if (matrix[4] < 0) return "vflip,";
  return {};
}

std::atomic<std::size_t> g_open_decoders{0};
// While decoders stay open, the heaps are trimmed at most this often.
constexpr auto kTrimEvery = std::chrono::seconds(5);
std::atomic<Clock::rep> g_last_trim{0};
std::atomic<std::size_t> g_heap_trims{0};
thread_local std::size_t t_closed_here = 0;
thread_local bool t_closes_keep_heaps = false;

}  // namespace

std::size_t open_decoders() { return g_open_decoders.load(); }
std::size_t decoders_closed_on_this_thread() { return t_closed_here; }
void keep_heaps_on_closes_here() { t_closes_keep_heaps = true; }
std::size_t heap_trims() { return g_heap_trims.load(); }

int decoder_threads(unsigned cores) { return static_cast<int>(std::clamp(cores / 2, 2u, 4u)); }

struct LibavDecoder::Impl {
  Interrupt interrupt;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;  // opened at the first decode
  int stream = -1;
  AVRational time_base{1, 1};
  ov_core::model::FrameRate rate{24};  // the file's
  std::int64_t start_us = 0;  // the file's start: frame 0's time
  std::string rotation;       // filters before the scale
  bool rotated = false;
  std::string pixel_format;   // the stream's, as its header says
  int threads = 0;            // decoding threads; 0: decoder_threads for this machine

  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;   // the frame just decoded
  AVFrame* last = nullptr;      // the picture of the number before `next` (repeated across gaps)
  AVFrame* held = nullptr;      // decoded, numbered at or past `next`: the next run's
  AVFrame* filtered = nullptr;  // the scale's output
  bool has_last = false;
  bool has_held = false;
  std::int64_t held_number = 0;
  std::int64_t last_number = -1;
  std::optional<std::int64_t> next = 0;  // a new file stands at its start
  std::int64_t last_ts = AV_NOPTS_VALUE;  // time stamp of the latest frame decoded
  bool draining = false;                  // the end of the file was handed to the decoder
  bool ended = false;                     // the decoder gave its last frame
  // Frames numbered below this are on the way to a run: pictures no other picture refers to are
  // not decoded there. Only for codecs that mark such pictures, in streams of one steady rate.
  std::int64_t skip_below = 0;
  bool skips_unreferenced = false;

  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int graph_w = 0, graph_h = 0, graph_format = -1;
  AVRational graph_sar{0, 1};
  std::uint32_t out_w = 0, out_h = 0;
  std::optional<PlanarLayout> graph_layout;  // what the graph gives: none for RGBA
  ColourTags tags;                           // the file's
  std::vector<std::uint8_t> working;         // the scaled picture's planes, packed

  ~Impl() {
    const bool decoded_pictures = codec != nullptr && avcodec_is_open(codec);
    if (decoded_pictures) g_open_decoders.fetch_sub(1);
    ++t_closed_here;
    avfilter_graph_free(&graph);
    av_frame_free(&filtered);
    av_frame_free(&held);
    av_frame_free(&last);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (!decoded_pictures) return;
    // The pool keeps pictures for the next decoder only while some decoder plays on.
    const bool last_one = g_open_decoders.load() == 0;
    if (last_one) free_idle_pictures();
    // A decoder's tables were made on its own threads, each with a heap of its own: the pages
    // they leave free are handed back, or a cut of many files keeps the memory of every
    // decoder it ever ran. A trim stops every thread of the program while the system drops the
    // pages, and the next decoder faults them in again (a cut of short shots spent more on that
    // than on decoding), so while decoders stay open it runs at most every kTrimEvery, and
    // never for what a pause lets go (it fell on the window's first paused frame).
    const auto now = Clock::now().time_since_epoch().count();
    auto last = g_last_trim.load();
    const bool due = !t_closes_keep_heaps &&
                     now - last >= std::chrono::duration_cast<Clock::duration>(kTrimEvery).count() &&
                     g_last_trim.compare_exchange_strong(last, now);
    if (last_one || due) {
      if (last_one) g_last_trim.store(now);
      malloc_trim(0);
      g_heap_trims.fetch_add(1);
    }
  }

  AVStream* st() const { return format->streams[stream]; }

  // The number of a decoded frame: its time from the file's start, in frames of the file's rate.
  std::int64_t number_of(const AVFrame* f) const {
    const std::int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return last_number + 1;
    return number_at(ts);
  }

  // The number of time stamp `ts` (the stream's time base).
  std::int64_t number_at(std::int64_t ts) const {
    const __int128 num = (static_cast<__int128>(ts) * time_base.num * 1000000 -
                          static_cast<__int128>(start_us) * time_base.den) *
                         rate.num;
    const __int128 den = static_cast<__int128>(time_base.den) * 1000000 * rate.den;
    return round_div(num, den);
  }

  // The time stamp, in the stream's time base, of number `n`.
  std::int64_t ts_of(std::int64_t n) const {
    const __int128 num = static_cast<__int128>(n) * rate.den * time_base.den * 1000000 +
                         static_cast<__int128>(start_us) * time_base.den * rate.num;
    const __int128 den = static_cast<__int128>(rate.num) * time_base.num * 1000000;
    return round_div(num, den);
  }

  EngineResult<void> open_codec() {
    const AVCodecParameters* par = st()->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) return std::unexpected(EngineError::media("no decoder for the video stream"));
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) return std::unexpected(EngineError::io("out of memory"));
    if (int r = avcodec_parameters_to_context(codec, par); r < 0) return std::unexpected(EngineError::media(av_text(r)));
    codec->pkt_timebase = time_base;
    codec->thread_count = threads > 0 ? threads : decoder_threads(std::max(1u, std::thread::hardware_concurrency()));
    // Frame threads hold back a picture per thread before the first comes out, which a jump
    // waits for (a 1080p H.264 file's first frame took twice as long with them). Pictures up to
    // 1080p decode well above the cut's pace on slices alone; larger ones need frame threads to
    // keep up.
    const bool large = static_cast<std::int64_t>(par->width) * par->height > std::int64_t{1920} * 1088;
    codec->thread_type = large ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    // As the ffmpeg program's -max_pixels: a picture above the limit is refused from its header.
    codec->max_pixels = static_cast<std::int64_t>(image::kMaxPicturePixels);
    codec->get_buffer2 = pooled_get_buffer;
    if (int r = avcodec_open2(codec, decoder, nullptr); r < 0) return std::unexpected(EngineError::media(av_text(r)));
    g_open_decoders.fetch_add(1);
    // A seek between keyframes decodes the group up to the frame asked for; in a long-GOP file
    // half of those frames are pictures nothing refers to, and the run never shows them. Only
    // the frame before the run is kept (it stands in for a number with no picture), and in a
    // stream of one steady rate that is the frame just before it, which is never skipped.
    const AVStream* s = st();
    skips_unreferenced = (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
                         s->avg_frame_rate.num > 0 && av_cmp_q(s->avg_frame_rate, s->r_frame_rate) == 0;
    return {};
  }

  enum class Got { Frame, End, Stopped };

  // The next frame out of the decoder, into `decoded`.
  Got decode_next(const std::stop_token& stop) {
    for (;;) {
      if (ended) return Got::End;
      int r = avcodec_receive_frame(codec, decoded);
      if (r == 0) {
        if (decoded->best_effort_timestamp != AV_NOPTS_VALUE) last_ts = decoded->best_effort_timestamp;
        return Got::Frame;
      }
      if (r != AVERROR(EAGAIN) || draining) {
        ended = true;
        return Got::End;
      }
      if (stop.stop_requested()) return Got::Stopped;
      r = av_read_frame(format, packet);
      if (r == AVERROR_EXIT || stop.stop_requested()) {
        av_packet_unref(packet);
        return Got::Stopped;
      }
      if (r < 0) {
        // The end of the file, or a read that failed: what the decoder holds still comes out.
        draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        if (skips_unreferenced) {
          const bool on_the_way = packet->pts != AV_NOPTS_VALUE && number_at(packet->pts) < skip_below;
          codec->skip_frame = on_the_way ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        }
        // A damaged packet is skipped, as the ffmpeg program does.
        (void)avcodec_send_packet(codec, packet);
      }
      av_packet_unref(packet);
    }
  }

  void forget_place() {
    next.reset();
    has_last = false;
    has_held = false;
    av_frame_unref(last);
    av_frame_unref(held);
    last_number = -1;
  }

  // Seeks to the keyframe at or before number `n` (`back` frames earlier still).
  void seek_to(std::int64_t n, std::int64_t back) {
    const std::int64_t ts = ts_of(std::max<std::int64_t>(n - back, 0));
    interrupt.deadline.reset();
    int r = avformat_seek_file(format, stream, INT64_MIN, ts, ts, 0);
    if (r < 0) r = av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) (void)avformat_seek_file(format, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
    avcodec_flush_buffers(codec);
    draining = false;
    ended = false;
    last_ts = AV_NOPTS_VALUE;
    forget_place();
  }

  // Whether number `first`, ahead of where the decoder stands, is reached sooner by decoding on
  // than by seeking: a few frames on, or its keyframe already behind.
  bool goes_on_to(std::int64_t first) const {
    if (!next || first < *next) return false;
    if (first == *next) return true;
    if (ended) return true;  // nothing more to read: the run ends at once
    const std::int64_t rate_frames = std::max<std::int64_t>(rate.truncated(), 1);
    if (first - *next <= std::min<std::int64_t>(rate_frames / 2, 12)) return true;
    if (last_ts == AV_NOPTS_VALUE) return false;
    const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(st(), ts_of(first), AVSEEK_FLAG_BACKWARD);
    return key != nullptr && key->timestamp <= last_ts;
  }

  bool graph_fits(const AVFrame* f, std::uint32_t w, std::uint32_t h) const {
    return graph != nullptr && f->width == graph_w && f->height == graph_h && f->format == graph_format &&
           av_cmp_q(f->sample_aspect_ratio, graph_sar) == 0 && w == out_w && h == out_h;
  }

  EngineResult<void> build_graph(const AVFrame* f, std::uint32_t w, std::uint32_t h) {
    avfilter_graph_free(&graph);
    graph = avfilter_graph_alloc();
    if (graph == nullptr) return std::unexpected(EngineError::io("out of memory"));
    graph->scale_sws_opts = av_strdup(fmt::format("flags={}", kScaleFlags).c_str());
    graph->nb_threads = 1;
    const AVRational sar = f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio : AVRational{0, 1};
    const std::string args =
        fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", f->width, f->height, f->format,
                    time_base.num, time_base.den, sar.num, std::max(sar.den, 1));
    auto fail = [&](int r) {
      avfilter_graph_free(&graph);
      return std::unexpected(EngineError::media(fmt::format("cannot scale the picture: {}", av_text(r))));
    };
    int r = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph);
    if (r < 0) return fail(r);
    r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
    if (r < 0) return fail(r);
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (outputs == nullptr || inputs == nullptr) {
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      return fail(AVERROR(ENOMEM));
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    // Y'CbCr pictures are scaled in their own code values (at their own size nothing touches
    // them) and turned into RGBA, where asked, by the file's own matrix and range.
    const char* format_name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
    graph_layout = working_layout(format_name != nullptr ? format_name : "");
    const std::string chain = fmt::format("{}scale={}:{}:flags={},format=pix_fmts={}", rotation, w, h, kScaleFlags,
                                          graph_layout ? graph_layout->name : std::string_view("rgba"));
    r = avfilter_graph_parse_ptr(graph, chain.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    if (r < 0) return fail(r);
    r = avfilter_graph_config(graph, nullptr);
    if (r < 0) return fail(r);
    graph_w = f->width;
    graph_h = f->height;
    graph_format = f->format;
    graph_sar = f->sample_aspect_ratio;
    out_w = w;
    out_h = h;
    return {};
  }

  // `f` scaled into `out`: exactly w * h * 4 bytes of RGBA, or with `planar` that layout packed.
  EngineResult<void> scale(AVFrame* f, std::uint32_t w, std::uint32_t h, const std::optional<PlanarLayout>& planar,
                           Rgba8Frame& out) {
    if (!graph_fits(f, w, h)) {
      if (auto built = build_graph(f, w, h); !built) return built;
    }
    if (planar && !graph_layout)
      return std::unexpected(EngineError::media("the picture is not Y'CbCr: it cannot be kept in its code values"));
    int r = av_buffersrc_add_frame_flags(source, f, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (r >= 0) r = av_buffersink_get_frame(sink, filtered);
    if (r < 0) {
      avfilter_graph_free(&graph);
      return std::unexpected(EngineError::media(fmt::format("cannot scale the picture: {}", av_text(r))));
    }
    if (graph_layout) {
      pack_planes(*graph_layout, w, h);
      av_frame_unref(filtered);
      if (planar) repack_planar(working, *graph_layout, *planar, w, h, out);
      else planar_to_rgba(working, *graph_layout, w, h, tags, out);
      return {};
    }
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    if (out.size() != row * h) out.assign(row * h, 0);
    const int rows = std::min<int>(static_cast<int>(h), filtered->height);
    const std::size_t copy = std::min<std::size_t>(row, static_cast<std::size_t>(filtered->width) * 4);
    for (int y = 0; y < rows; ++y) {
      std::memcpy(out.data() + row * static_cast<std::size_t>(y), filtered->data[0] + static_cast<std::ptrdiff_t>(y) * filtered->linesize[0],
                  copy);
    }
    av_frame_unref(filtered);
    return {};
  }

  // The filter's planes into `working`, rows without padding, one plane after the other.
  void pack_planes(const PlanarLayout& layout, std::uint32_t w, std::uint32_t h) {
    working.assign(layout.bytes(w, h), 0);
    if (filtered->width != static_cast<int>(w) || filtered->height != static_cast<int>(h)) return;
    const std::size_t sample = layout.bits > 8 ? 2 : 1;
    std::uint8_t* at = working.data();
    for (int plane = 0; plane < 3; ++plane) {
      const std::uint32_t pw = plane == 0 ? w : (w + (1u << layout.chroma_x_shift) - 1) >> layout.chroma_x_shift;
      const std::uint32_t ph = plane == 0 ? h : (h + (1u << layout.chroma_y_shift) - 1) >> layout.chroma_y_shift;
      const std::size_t row = pw * sample;
      for (std::uint32_t y = 0; y < ph; ++y, at += row)
        std::memcpy(at, filtered->data[plane] + static_cast<std::ptrdiff_t>(y) * filtered->linesize[plane], row);
    }
  }
};

LibavDecoder::LibavDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LibavDecoder::~LibavDecoder() = default;

EngineResult<std::unique_ptr<LibavDecoder>> LibavDecoder::open(const fs::path& path, std::stop_token stop,
                                                               std::optional<Clock::time_point> deadline, int threads) {
  quiet_logs();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return std::unexpected(EngineError::media(fmt::format("cannot open {}: {}", path.string(), ec.message())));
  if (!fs::is_regular_file(status)) return std::unexpected(EngineError::media(fmt::format("{} is not a media file", path.string())));

  auto impl = std::make_unique<Impl>();
  impl->interrupt = Interrupt{std::move(stop), deadline};
  impl->threads = threads;
  impl->format = avformat_alloc_context();
  if (impl->format == nullptr) return std::unexpected(EngineError::io("out of memory"));
  impl->format->interrupt_callback = AVIOInterruptCB{interrupted, &impl->interrupt};
  AVDictionary* options = nullptr;
  // Local files only: a playlist inside an imported file opens nothing else.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const std::string url = "file:" + absolute.string();
  int r = avformat_open_input(&impl->format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) {
    // avformat_open_input frees the context when it fails.
    impl->format = nullptr;
    return std::unexpected(EngineError::media(fmt::format("cannot open {}: {}", path.string(), av_text(r))));
  }
  r = avformat_find_stream_info(impl->format, nullptr);
  if (r < 0) return std::unexpected(EngineError::media(fmt::format("cannot read {}: {}", path.string(), av_text(r))));
  r = av_find_best_stream(impl->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (r < 0) return std::unexpected(EngineError::media(fmt::format("{} holds no video", path.string())));
  impl->stream = r;
  AVStream* st = impl->st();
  for (unsigned i = 0; i < impl->format->nb_streams; ++i) {
    if (static_cast<int>(i) != impl->stream) impl->format->streams[i]->discard = AVDISCARD_ALL;
  }
  impl->time_base = st->time_base;
  impl->start_us = impl->format->start_time != AV_NOPTS_VALUE ? impl->format->start_time : 0;
  impl->rotation = rotation_filters(
      reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)));

  MediaProbe probe;
  probe.width = static_cast<std::uint32_t>(std::max(st->codecpar->width, 0));
  probe.height = static_cast<std::uint32_t>(std::max(st->codecpar->height, 0));
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
    impl->rate = ov_core::model::FrameRate(static_cast<std::uint32_t>(st->r_frame_rate.num),
                                           static_cast<std::uint32_t>(st->r_frame_rate.den));
  } else {
    impl->rate = ov_core::model::FrameRate(24);
  }
  probe.rate = impl->rate;
  probe.duration_secs = impl->format->duration != AV_NOPTS_VALUE
                            ? static_cast<double>(impl->format->duration) / AV_TIME_BASE
                            : 5.0;
  probe.has_audio = false;
  for (unsigned i = 0; i < impl->format->nb_streams; ++i) {
    if (impl->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) probe.has_audio = true;
  }
  probe.frame_count = frame_count_for(impl->rate.fps(), probe.duration_secs);
  impl->interrupt.deadline.reset();
  const AVCodecParameters* par = st->codecpar;
  impl->tags = tags_of(par->color_space, par->color_range, par->color_primaries, par->color_trc, par->format,
                       probe.width, probe.height);
  const char* format_name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
  impl->pixel_format = format_name != nullptr ? format_name : "";
  impl->rotated = !impl->rotation.empty();

  impl->packet = av_packet_alloc();
  impl->decoded = av_frame_alloc();
  impl->last = av_frame_alloc();
  impl->held = av_frame_alloc();
  impl->filtered = av_frame_alloc();
  if (!impl->packet || !impl->decoded || !impl->last || !impl->held || !impl->filtered)
    return std::unexpected(EngineError::io("out of memory"));

  std::unique_ptr<LibavDecoder> decoder(new LibavDecoder(std::move(impl)));
  decoder->probe_ = probe;
  return decoder;
}

std::vector<std::int64_t> LibavDecoder::key_frames() const {
  const Impl& d = *impl_;
  AVStream* st = d.st();
  const int entries = avformat_index_get_entries_count(st);
  std::vector<std::int64_t> keys;
  if (entries <= 0) return keys;
  // Some containers (MP4) index a frame by its decoding time, which runs ahead of the time it
  // is shown by the decoder's reordering delay; the first frame shows at the stream's start.
  std::int64_t shift = 0;
  const AVIndexEntry* first = avformat_index_get_entry(st, 0);
  if (first != nullptr && (first->flags & AVINDEX_KEYFRAME) != 0 && st->start_time != AV_NOPTS_VALUE &&
      first->timestamp != AV_NOPTS_VALUE && st->start_time > first->timestamp) {
    shift = st->start_time - first->timestamp;
  }
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e == nullptr || (e->flags & AVINDEX_KEYFRAME) == 0 || e->timestamp == AV_NOPTS_VALUE) continue;
    const std::int64_t n = std::max<std::int64_t>(d.number_at(e->timestamp + shift), 0);
    if (keys.empty() || n > keys.back()) keys.push_back(n);
  }
  // A stream of key frames alone starts anywhere: nothing to plan around.
  if (static_cast<int>(keys.size()) == entries) keys.clear();
  return keys;
}

std::optional<std::int64_t> LibavDecoder::position() const { return impl_->next; }

const ColourTags& LibavDecoder::colour() const { return impl_->tags; }
const std::string& LibavDecoder::pixel_format() const { return impl_->pixel_format; }
bool LibavDecoder::rotated() const { return impl_->rotated; }

EngineResult<std::uint64_t> LibavDecoder::decode(std::int64_t first, std::uint64_t count, std::uint32_t width,
                                                 std::uint32_t height, const std::vector<std::int64_t>& only,
                                                 const FrameSink& sink, std::stop_token stop,
                                                 std::string_view planar_format) {
  std::optional<PlanarLayout> planar;
  if (!planar_format.empty()) {
    planar = planar_layout(planar_format);
    if (!planar) return std::unexpected(EngineError::media(fmt::format("no planar layout {}", planar_format)));
  }
  Impl& d = *impl_;
  if (d.codec == nullptr) {
    if (auto opened = d.open_codec(); !opened) return std::unexpected(opened.error());
  }
  d.interrupt.stop = stop;
  d.interrupt.deadline.reset();
  first = std::max<std::int64_t>(first, 0);
  if (count == 0 || width == 0 || height == 0) return 0;
  d.skip_below = first - 1;
  const std::int64_t end = first + static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX / 2));

  bool sought = false;
  int retries = 0;
  if (!d.goes_on_to(first)) {
    d.seek_to(first, 0);
    sought = true;
  }

  Rgba8Frame out;
  std::int64_t cursor = first;  // the next number to hand out
  std::uint64_t done = 0;
  bool lost_place = false;  // a read was cut short
  auto wanted = [&](std::int64_t n) { return only.empty() || std::ranges::binary_search(only, n); };
  // Hands `f` out as number `n`; false when the run must stop.
  auto hand_out = [&](AVFrame* f, std::int64_t n) -> EngineResult<bool> {
    ++done;
    if (!wanted(n)) return !stop.stop_requested();
    if (auto scaled = d.scale(f, width, height, planar, out); !scaled) return std::unexpected(scaled.error());
    if (sink(out) == FrameFlow::Stop) return false;
    return !stop.stop_requested();
  };
  auto hold = [&](AVFrame* f, std::int64_t n) {
    av_frame_unref(d.held);
    av_frame_move_ref(d.held, f);
    d.has_held = true;
    d.held_number = n;
  };

  while (cursor < end) {
    std::int64_t n = 0;
    if (d.has_held) {
      av_frame_unref(d.decoded);
      av_frame_move_ref(d.decoded, d.held);
      d.has_held = false;
      n = d.held_number;
    } else {
      const Impl::Got got = d.decode_next(stop);
      if (got == Impl::Got::Stopped) {
        lost_place = true;
        break;
      }
      if (got == Impl::Got::End) break;
      n = d.number_of(d.decoded);
    }
    AVFrame* incoming = d.decoded;
    if (n < cursor) {
      // Before the run (the frames of a group decoded on the way to the one asked for), or a
      // second picture for a number that already has one.
      if (n < first && n >= d.last_number) {
        av_frame_unref(d.last);
        av_frame_move_ref(d.last, incoming);
        d.has_last = true;
        d.last_number = n;
      }
      av_frame_unref(d.decoded);
      continue;
    }
    if (sought && !d.has_last && n > first && first > 0 && retries < 3) {
      // The seek landed past the frame asked for (an index that misses keyframes): go further back.
      ++retries;
      av_frame_unref(d.decoded);
      const std::int64_t rate_frames = std::max<std::int64_t>(d.rate.truncated(), 1);
      d.seek_to(first, rate_frames * 2 * retries);
      continue;
    }
    // Numbers no picture falls on repeat the picture before them (the first picture when there
    // is none before it).
    bool go_on = true;
    while (go_on && cursor < std::min(n, end)) {
      auto handed = hand_out(d.has_last ? d.last : incoming, cursor);
      if (!handed) return std::unexpected(handed.error());
      go_on = *handed;
      ++cursor;
    }
    if (!go_on || n >= end) {
      hold(incoming, n);  // the next run's
      break;
    }
    auto handed = hand_out(incoming, n);
    if (!handed) return std::unexpected(handed.error());
    cursor = n + 1;
    av_frame_unref(d.last);
    av_frame_move_ref(d.last, incoming);
    d.has_last = true;
    d.last_number = n;
    if (!*handed) break;
  }
  if (lost_place) {
    // A read cut short leaves the demuxer somewhere unknown: the next run seeks.
    d.forget_place();
  } else {
    d.next = cursor;
  }
  return done;
}

}  // namespace ov_engine::video_io::detail

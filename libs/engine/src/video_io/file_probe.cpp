#include "ov/engine/video_io/file_probe.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "ov/engine/image.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> g_reads{0};

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

struct Interrupt {
  std::stop_token stop;
  Clock::time_point deadline;
  bool timed_out = false;
};

int interrupted(void* opaque) {
  auto* i = static_cast<Interrupt*>(opaque);
  if (i->stop.stop_requested()) return 1;
  if (Clock::now() > i->deadline) {
    i->timed_out = true;
    return 1;
  }
  return 0;
}

struct FormatContext {
  AVFormatContext* f = nullptr;
  ~FormatContext() {
    if (f != nullptr) avformat_close_input(&f);
  }
};

// What a header gives before any packet is read is enough when it names the length and, for
// every picture stream, the rate and size: reading the streams would decode pictures (a third of
// a second for a 4K file) to learn what the length does not depend on. Reading them leaves a
// length or rate the header gave as it was, so both ways give the same figures.
bool header_suffices(const AVFormatContext& f) {
  if (f.duration == AV_NOPTS_VALUE || f.nb_streams == 0) return false;
  for (unsigned i = 0; i < f.nb_streams; ++i) {
    const AVStream* st = f.streams[i];
    const AVMediaType type = st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_UNKNOWN) return false;
    if (type == AVMEDIA_TYPE_VIDEO &&
        (st->r_frame_rate.num <= 0 || st->r_frame_rate.den <= 0 || st->codecpar->width <= 0 || st->codecpar->height <= 0))
      return false;
  }
  return true;
}

// The figures ffprobe's report gives (parse_probe_report): the first picture stream's size and
// rate, the container's length, and whether any stream is sound.
MediaProbe figures_of(const AVFormatContext& f) {
  MediaProbe probe;
  probe.has_audio = false;
  const AVStream* video = nullptr;
  for (unsigned i = 0; i < f.nb_streams; ++i) {
    const AVStream* st = f.streams[i];
    if (video == nullptr && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = st;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) probe.has_audio = true;
  }
  probe.width = 1920;
  probe.height = 1080;
  double fps = 24.0;  // as the stream states it, which counts its frames
  probe.rate = ov_core::model::FrameRate(24);
  if (video != nullptr) {
    probe.width = static_cast<std::uint32_t>(std::max(video->codecpar->width, 0));
    probe.height = static_cast<std::uint32_t>(std::max(video->codecpar->height, 0));
    if (const AVRational r = video->r_frame_rate; r.den > 0) {
      fps = av_q2d(r);
      probe.rate = r.num > 0 ? std::optional(ov_core::model::FrameRate(static_cast<std::uint32_t>(r.num),
                                                                       static_cast<std::uint32_t>(r.den)))
                             : std::nullopt;
    }
  }
  probe.duration_secs = f.duration != AV_NOPTS_VALUE ? static_cast<double>(f.duration) / AV_TIME_BASE : 5.0;
  probe.frame_count = detail::frame_count_for(fps, probe.duration_secs);
  return probe;
}

EngineResult<MediaProbe> read_file(const fs::path& path, std::stop_token stop, std::chrono::milliseconds limit) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  Interrupt interrupt{std::move(stop), Clock::now() + limit, false};
  FormatContext ctx;
  ctx.f = avformat_alloc_context();
  if (ctx.f == nullptr) return std::unexpected(EngineError::io("out of memory"));
  ctx.f->interrupt_callback = AVIOInterruptCB{interrupted, &interrupt};
  AVDictionary* options = nullptr;
  // Local files only: a playlist inside an imported file opens nothing else.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const std::string url = "file:" + absolute.string();
  const auto failed = [&](int code, std::string_view doing) -> EngineError {
    if (interrupt.timed_out) return detail::probe_time_out("the file", limit, path);
    if (interrupt.stop.stop_requested())
      return EngineError::media(fmt::format("the probe was stopped on {}", detail::path_text(path)));
    return EngineError::media(fmt::format("cannot {} {}: {}", doing, detail::path_text(path), av_text(code)));
  };
  int r = avformat_open_input(&ctx.f, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) {
    // avformat_open_input frees the context when it fails.
    ctx.f = nullptr;
    return std::unexpected(failed(r, "open"));
  }
  if (!header_suffices(*ctx.f)) {
    r = avformat_find_stream_info(ctx.f, nullptr);
    if (r < 0) return std::unexpected(failed(r, "read"));
  }
  if (interrupt.timed_out || interrupt.stop.stop_requested()) return std::unexpected(failed(0, "read"));
  ++g_reads;
  return figures_of(*ctx.f);
}

// What was read of a file, and the file as it was then.
struct Known {
  off_t size = 0;
  struct timespec mtime {};
  MediaProbe probe;
};

class Memory {
 public:
  std::optional<MediaProbe> find(const std::string& key, const struct stat& st) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(key);
    if (it == known_.end() || it->second.size != st.st_size || it->second.mtime.tv_sec != st.st_mtim.tv_sec ||
        it->second.mtime.tv_nsec != st.st_mtim.tv_nsec)
      return std::nullopt;
    return it->second.probe;
  }
  void keep(const std::string& key, const struct stat& st, const MediaProbe& probe) {
    std::lock_guard lock(mutex_);
    // Past this many files the memory starts afresh rather than grow without end.
    if (known_.size() >= kKept && !known_.contains(key)) known_.clear();
    known_[key] = Known{st.st_size, st.st_mtim, probe};
  }

 private:
  static constexpr std::size_t kKept = 8192;
  std::mutex mutex_;
  std::unordered_map<std::string, Known> known_;
};

Memory& memory() {
  static Memory m;
  return m;
}

}  // namespace

EngineResult<MediaProbe> probe_file(const fs::path& path, std::stop_token stop, std::chrono::milliseconds time_limit) {
  if (is_image_path(path)) {
    auto size = image::read_dimensions(path);
    if (!size) return std::unexpected(EngineError(size.error()));
    return MediaProbe{ov_core::model::FrameRate(24), 5.0, 120, size->width, size->height, false};
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const std::string key = absolute.lexically_normal().string();
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0)
    return std::unexpected(EngineError::media(fmt::format("cannot open {}: {}", detail::path_text(path),
                                                          std::error_code(errno, std::system_category()).message())));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EngineError::media(fmt::format("{} is not a media file", detail::path_text(path))));
  if (auto known = memory().find(key, st)) return *known;
  auto read = read_file(absolute, std::move(stop), time_limit);
  if (!read) return read;
  // The file as it is after the read: one written meanwhile is read again next time.
  struct stat after {};
  if (::stat(key.c_str(), &after) == 0 && after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      after.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
    memory().keep(key, st, *read);
  return read;
}

std::size_t file_probes_read() { return g_reads.load(); }

}  // namespace ov_engine::video_io

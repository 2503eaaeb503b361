#include "ov/engine/video_io/shot_reader.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_time.hpp"
#include "ov/engine/cut.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;
namespace cut = ov_engine::cut;

// Pictures decoded ahead of the caller: enough to keep the decoder busy while the caller
// composes and encodes one, few enough that a reader made ahead holds little.
constexpr std::size_t kQueuedFrames = 4;
// File frames asked of the source in one window: a long shot is read as several windows that
// go on one after the other in the same decoder, so its list of frames stays short.
constexpr std::size_t kWindowFrames = 256;
// Probes a source remembers (a few hundred bytes each).
constexpr std::size_t kProbesKept = 4096;
// Pictures a finished reader leaves for the next: about what one reader cycles through.
constexpr std::size_t kSparesKept = kQueuedFrames + 4;

using detail::mtime_of;

// The in-program source with each file probed once: the readers of a file's later shots know its
// rate at once, and the opened file the first probe keeps goes to the first decode.
class ProbedOnceSource final : public FrameSource {
 public:
  explicit ProbedOnceSource(std::shared_ptr<FrameSource> inner) : inner_(std::move(inner)) {}

  EngineResult<MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    const std::string key = frame_path_key(path);
    const auto mtime = mtime_of(path);
    {
      std::lock_guard lock(mutex_);
      auto it = probes_.find(key);
      if (it != probes_.end() && it->second.first == mtime) return it->second.second;
    }
    auto probed = inner_->probe(path, std::move(stop));
    if (probed) {
      std::lock_guard lock(mutex_);
      if (probes_.size() >= kProbesKept) probes_.clear();
      probes_.insert_or_assign(key, std::make_pair(mtime, *probed));
    }
    return probed;
  }
  EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                            std::stop_token stop) override {
    return inner_->decode_window(request, sink, std::move(stop));
  }
  EngineResult<image::RgbaImage> decode_still(const fs::path& path) override { return inner_->decode_still(path); }
  void set_open_limit(std::size_t limit) override { inner_->set_open_limit(limit); }
  std::optional<PictureInfo> picture_info(const fs::path& path) override { return inner_->picture_info(path); }

  // The pictures of finished readers go to the next ones: a cut of short shots would
  // otherwise zero and fault in a handful of new output frames every shot.
  std::optional<Rgba8Frame> take_spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return std::nullopt;
    Rgba8Frame out = std::move(spares_.back());
    spares_.pop_back();
    return out;
  }
  void give_spare(Rgba8Frame&& picture) {
    if (picture.empty()) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < kSparesKept) spares_.push_back(std::move(picture));
  }

 private:
  std::shared_ptr<FrameSource> inner_;
  std::vector<Rgba8Frame> spares_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<fs::file_time_type, MediaProbe>> probes_;
};

// Copies a fitted picture into the middle of an output frame of bars.
void place(const Rgba8Frame& picture, image::Size fitted, const ShotSpec& spec, Rgba8Frame& out) {
  const std::size_t out_row = std::size_t{spec.width} * 4;
  const std::size_t bytes = out_row * spec.height;
  if (out.size() != bytes) out.resize(bytes);
  const std::uint32_t x0 = (spec.width - fitted.width) / 2;
  const std::uint32_t y0 = (spec.height - fitted.height) / 2;
  auto bars = [&](std::uint8_t* at, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(at + i * 4, spec.bars.data(), 4);
  };
  const std::size_t in_row = std::size_t{fitted.width} * 4;
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    std::uint8_t* row = out.data() + out_row * y;
    if (y < y0 || y >= y0 + fitted.height || picture.size() < in_row * fitted.height) {
      bars(row, spec.width);
      continue;
    }
    bars(row, x0);
    std::memcpy(row + std::size_t{x0} * 4, picture.data() + in_row * (y - y0), in_row);
    bars(row + (std::size_t{x0} + fitted.width) * 4, spec.width - x0 - fitted.width);
  }
}

}  // namespace

image::Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height) {
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0)
    return {std::max<std::uint32_t>(out_width, 1), std::max<std::uint32_t>(out_height, 1)};
  // Whichever side fills the output, the other rounded to the nearest pixel.
  const std::uint64_t w_for_h = (std::uint64_t{out_height} * width * 2 + height) / (std::uint64_t{height} * 2);
  const std::uint64_t h_for_w = (std::uint64_t{out_width} * height * 2 + width) / (std::uint64_t{width} * 2);
  image::Size size{out_width, out_height};
  if (w_for_h < out_width) size.width = static_cast<std::uint32_t>(std::max<std::uint64_t>(w_for_h, 1));
  else if (h_for_w < out_height) size.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(h_for_w, 1));
  return size;
}

std::shared_ptr<FrameSource> shot_frame_source(std::size_t open_decoders, int decoder_threads) {
  auto source = std::make_shared<ProbedOnceSource>(libav_frame_source(kProbeTimeLimit, decoder_threads));
  source->set_open_limit(std::max<std::size_t>(open_decoders, 1));
  return source;
}

EngineResult<Rgba8Frame> read_frame_at(FrameSource& source, const fs::path& path, double secs, std::uint32_t width,
                                       std::uint32_t height, std::array<std::uint8_t, 4> bars, std::stop_token stop) {
  auto probed = source.probe(path, stop);
  if (!probed) return std::unexpected(probed.error());
  ShotSpec spec;
  spec.width = std::max<std::uint32_t>(width, 1);
  spec.height = std::max<std::uint32_t>(height, 1);
  spec.bars = bars;
  const image::Size fitted = fit_inside(probed->width, probed->height, spec.width, spec.height);
  const ov_core::model::FrameRate rate = probed->rate.value_or(ov_core::model::FrameRate(24));
  const double fps = rate.fps();
  const std::int64_t k = cut::file_frame_at(std::max(secs, 0.0), rate);
  Rgba8Frame picture;
  bool got = false;
  auto keep = [&](Rgba8Frame& frame) {
    std::swap(picture, frame);
    got = true;
    return FrameFlow::Continue;
  };
  auto window = [&](std::int64_t first, std::uint64_t count) -> EngineResult<void> {
    WindowRequest request{path, first, static_cast<double>(first) / fps, first > 0, fitted.width, fitted.height,
                          count, {}};
    auto given = source.decode_window(request, keep, stop);
    if (!given) return std::unexpected(given.error());
    return {};
  };
  if (auto read = window(k, 1); !read) return std::unexpected(read.error());
  if (!got && !stop.stop_requested()) {
    // Past the end (the probed length can be off by a frame or two): the last picture of the
    // last seconds.
    const auto second = static_cast<std::int64_t>(std::ceil(fps));
    const std::int64_t from_end = std::max<std::int64_t>(std::min(k, probed->frame_count) - 2 * second, 0);
    if (auto read = window(from_end, static_cast<std::uint64_t>(4 * second)); !read) return std::unexpected(read.error());
  }
  if (stop.stop_requested()) return std::unexpected(EngineError::media("the decode was stopped"));
  if (!got) return std::unexpected(EngineError::media(path.string() + " gave no picture"));
  if (fitted.width == spec.width && fitted.height == spec.height) return picture;
  Rgba8Frame out;
  place(picture, fitted, spec, out);
  return out;
}

struct ShotReader::Shared {
  ~Shared() {
    if (spares == nullptr) return;
    for (Rgba8Frame& f : spare) spares->give_spare(std::move(f));
    for (auto& [k, f] : queue) spares->give_spare(std::move(f));
  }
  ShotSpec spec;  // set before the thread starts, never changed
  std::shared_ptr<FrameSource> source;
  ProbedOnceSource* spares = nullptr;  // the source, when it keeps readers' spare pictures
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<std::pair<std::int64_t, Rgba8Frame>> queue;  // file frame, picture
  std::vector<Rgba8Frame> spare;                          // buffers handed back, reused
  bool rate_read = false;                                 // the file is probed: its rate is known
  std::optional<ov_core::model::FrameRate> file_rate;     // none: the file states none
  bool probed = false;                                    // the probe has answered
  bool ended = false;                                     // no more pictures come
  bool finished = false;                                  // the thread has nothing left to do
  std::optional<EngineError> error;
};

namespace {

void read_shot(ShotReader::Shared& shared, const std::stop_token& stop);

std::int64_t source_at(const ShotSpec& spec, std::int64_t f) {
  return spec.beyond ? cut::source_frame_beyond(spec.clip, f) : cut::source_frame(spec.clip, f);
}

}  // namespace

ShotReader::ShotReader(ShotSpec spec, std::shared_ptr<FrameSource> source) : shared_(std::make_shared<Shared>()) {
  spec.width = std::max<std::uint32_t>(spec.width, 1);
  spec.height = std::max<std::uint32_t>(spec.height, 1);
  if (!spec.beyond) spec.from = std::max(spec.from, spec.clip.start_frame);
  shared_->spec = std::move(spec);
  shared_->source = source ? std::move(source) : shot_frame_source();
  shared_->spares = dynamic_cast<ProbedOnceSource*>(shared_->source.get());
  thread_ = std::jthread([shared = shared_](std::stop_token stop) { read_shot(*shared, stop); });
}

ShotReader::~ShotReader() {
  if (shared_ == nullptr || !has_current_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->spare.push_back(std::move(current_));
}
ShotReader::ShotReader(ShotReader&&) noexcept = default;
ShotReader& ShotReader::operator=(ShotReader&&) noexcept = default;

const ShotSpec& ShotReader::spec() const { return shared_->spec; }

namespace {

void read_shot(ShotReader::Shared& shared, const std::stop_token& stop) {
  const ShotSpec& spec = shared.spec;
  FrameSource& source = *shared.source;
  auto finish = [&](std::optional<EngineError> error) {
    std::lock_guard lock(shared.mutex);
    if (error && !shared.error) shared.error = std::move(error);
    shared.probed = true;
    shared.ended = true;
    shared.finished = true;
    shared.changed.notify_all();
  };

  auto probed = source.probe(spec.path, stop);
  if (!probed) return finish(probed.error());
  const std::optional<ov_core::model::FrameRate> file_rate = probed->rate;
  const double fps = file_rate ? file_rate->fps() : 0.0;
  {
    std::lock_guard lock(shared.mutex);
    shared.rate_read = true;
    shared.file_rate = file_rate;
    shared.probed = true;
    shared.changed.notify_all();
  }
  const image::Size fitted = fit_inside(probed->width, probed->height, spec.width, spec.height);
  const bool fills = fitted.width == spec.width && fitted.height == spec.height;
  const std::optional<PlanarLayout> planar =
      spec.planar_format.empty() ? std::nullopt : planar_layout(spec.planar_format);
  if (!spec.planar_format.empty() && (!planar || !fills))
    return finish(EngineError::media("the file's pictures cannot be kept in Y'CbCr at this size"));
  const std::size_t out_bytes = planar ? planar->bytes(spec.width, spec.height) : std::size_t{spec.width} * spec.height * 4;

  // Hands a decoded picture to the caller's queue, waiting while it is full.
  std::uint64_t handed = 0;
  auto push = [&](std::int64_t k, Rgba8Frame& picture) {
    Rgba8Frame buffer;
    std::unique_lock lock(shared.mutex);
    if (!shared.changed.wait(lock, stop, [&] { return shared.queue.size() < kQueuedFrames; })) return false;
    if (!shared.spare.empty()) {
      buffer = std::move(shared.spare.back());
      shared.spare.pop_back();
    }
    lock.unlock();
    if (buffer.empty() && shared.spares != nullptr) buffer = shared.spares->take_spare().value_or(Rgba8Frame{});
    if (fills) {
      // The decoder fills the spare buffer next: no allocation per frame.
      std::swap(buffer, picture);
    } else {
      place(picture, fitted, spec, buffer);
    }
    if (buffer.size() != out_bytes) buffer.resize(out_bytes);
    lock.lock();
    shared.queue.emplace_back(k, std::move(buffer));
    shared.changed.notify_all();
    ++handed;
    return true;
  };

  // One window of the source over the listed file frames (ascending); false when reading ends.
  auto read = [&](const std::vector<std::int64_t>& frames) -> bool {
    WindowRequest request;
    request.path = spec.path;
    request.first = frames.front();
    request.start_secs = static_cast<double>(frames.front()) / (fps > 0.0 ? fps : 24.0);
    request.seek = frames.front() > 0;
    request.width = fitted.width;
    request.height = fitted.height;
    request.count = static_cast<std::uint64_t>(frames.back() - frames.front()) + 1;
    if (request.count != frames.size()) request.only = frames;
    request.planar_format = spec.planar_format;
    std::size_t next = 0;
    bool pushed = true;
    auto given = source.decode_window(
        request,
        [&](Rgba8Frame& picture) {
          if (next >= frames.size() || !push(frames[next++], picture)) {
            pushed = false;
            return FrameFlow::Stop;
          }
          return FrameFlow::Continue;
        },
        stop);
    if (!given) {
      if (handed == 0) {
        std::lock_guard lock(shared.mutex);
        if (!shared.error) shared.error = given.error();
      }
      return false;
    }
    // Fewer frames than asked: the stream ended.
    return pushed && *given >= request.count && !stop.stop_requested();
  };

  const ov_core::model::Clip& clip = spec.clip;
  const std::int64_t to = spec.beyond ? spec.to : std::min(spec.to, cut::clip_end(clip));
  std::int64_t f = spec.from;
  std::int64_t last_listed = -1;
  bool going = true;
  while (going && f < to && !stop.stop_requested()) {
    // The next file frames the stretch shows, each once.
    std::vector<std::int64_t> frames;
    while (f < to && frames.size() < kWindowFrames) {
      const std::int64_t s = source_at(spec, f);
      const std::int64_t k = cut::file_frame(s, spec.rate, file_rate);
      if (k > last_listed) {
        frames.push_back(k);
        last_listed = k;
      }
      // Past the clip's edges frames are taken one by one: a transition is short.
      f = std::min(spec.beyond ? f + 1 : cut::next_frame_past(clip, f, s), to);
    }
    if (frames.empty()) break;
    going = read(frames);
  }

  // A shot that begins past the file's end shows the file's last picture. The probed length
  // can be off by a frame or two, so the last seconds are read and the last picture stands.
  const bool failed = [&] {
    std::lock_guard lock(shared.mutex);
    return shared.error.has_value();
  }();
  if (handed == 0 && !stop.stop_requested() && !failed) {
    const auto second = static_cast<std::int64_t>(std::ceil(std::max(fps, 1.0)));
    const std::int64_t from_end = std::max<std::int64_t>(probed->frame_count - 2 * second, 0);
    std::vector<std::int64_t> tail;
    for (std::int64_t k = from_end; k < from_end + 4 * second; ++k) tail.push_back(k);
    (void)read(tail);
    if (handed == 0 && from_end > 0 && !stop.stop_requested()) (void)read({0});
  }
  finish(std::nullopt);
}

}  // namespace

const Rgba8Frame* ShotReader::frame(std::int64_t f) {
  auto k = file_frame(f);
  if (!k) return has_current_ ? &current_ : nullptr;
  Shared& shared = *shared_;
  while (!has_current_ || current_file_frame_ < *k) {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return !shared.queue.empty() || shared.ended; });
    if (shared.queue.empty()) break;  // the stream has ended: the last picture stands
    if (has_current_) shared.spare.push_back(std::move(current_));
    current_ = std::move(shared.queue.front().second);
    current_file_frame_ = shared.queue.front().first;
    shared.queue.pop_front();
    shared.changed.notify_all();
    has_current_ = true;
  }
  return has_current_ ? &current_ : nullptr;
}

std::optional<EngineError> ShotReader::error() {
  if (has_current_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->queue.empty() || shared_->ended; });
  if (!shared_->queue.empty()) return std::nullopt;
  if (shared_->error) return shared_->error;
  return EngineError::media(shared_->spec.path.string() + " gave no picture");
}

std::optional<std::int64_t> ShotReader::file_frame(std::int64_t f) {
  std::optional<ov_core::model::FrameRate> file_rate;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->probed; });
    if (!shared_->rate_read) return std::nullopt;
    file_rate = shared_->file_rate;
  }
  const ShotSpec& spec = shared_->spec;
  const std::int64_t at = std::clamp(f, spec.from, std::max(spec.from, spec.to - 1));
  return cut::file_frame(source_at(spec, at), spec.rate, file_rate);
}

void ShotReader::stop() { thread_.request_stop(); }

bool ShotReader::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

}  // namespace ov_engine::video_io

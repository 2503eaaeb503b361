/*
 * Turns media files into small RGBA pictures on one worker thread and keeps them as textures for
 * the UI thread. There, get answers from the stored textures, then the remembered failures, then
 * the work under way, and otherwise queues a job; run decodes it and leaves the result in done_;
 * collect, which counts frames, uploads results and evicts old textures. The queue, the results
 * and the in-flight names are shared under mutex_, while textures and failures stay with the UI
 * thread. The free functions at the end tie one loader to the canvas state.
 */
#include "ov/views/canvas/thumbnails.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::canvas_view {

using ov_core::model::MediaKind;
namespace image = ov_engine::image;

namespace {

// Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits.
uint64_t rgba_bytes(uint32_t width, uint32_t height) { return uint64_t{width} * height * 4; }

bool too_many_pixels(uint32_t width, uint32_t height, const ThumbFit& fit) {
  return uint64_t{width} * uint64_t{height} > fit.max_source_pixels;
}

}  // namespace

// A refusal at any step returns the same value: the name and kind with a zero size and no pixels.
// Kinds other than image and video end there too.
DecodedThumb decode_thumbnail(const std::filesystem::path& file, const std::string& name, MediaKind kind,
                              const ThumbFit& fit) {
  DecodedThumb out{name, kind, 0, 0, {}};
  if (kind == MediaKind::Image) {
    // The name must say it is a picture; the decoder then reads the format from the content.
    if (!ov_engine::video_io::is_image_path(file)) return out;
    // The header first: a huge picture (or a forged header) must not make us decode gigabytes.
    auto size = image::read_dimensions(file);
    if (!size || size->width == 0 || size->height == 0 || too_many_pixels(size->width, size->height, fit)) return out;
    auto decoded = image::decode_file(file);
    if (!decoded || decoded->width == 0 || decoded->height == 0) return out;
    // The pixels may disagree with the header: they are held to the same limit.
    if (too_many_pixels(decoded->width, decoded->height, fit)) return out;
    // A picture already within the bounds keeps its own size unless the fit asks for enlarging.
    if (fit.enlarge || decoded->width > fit.max_width || decoded->height > fit.max_height)
      *decoded = image::resize_to_fit(decoded->view(), fit.max_width, fit.max_height);
    out.width = decoded->width;
    out.height = decoded->height;
    out.rgba = std::move(decoded->pixels);
  } else if (kind == MediaKind::Video) {
    // The first frame is asked for at a fixed 320 by 180, whatever the fit says; run shrinks it
    // afterwards if the fit is smaller. Four bytes per pixel make 230,400 bytes, and any other
    // length is refused.
    auto frame = ov_engine::video_io::decode_frame_rgba8(file, 0.0, 320, 180);
    if (!frame || frame->size() != size_t{320} * 180 * 4) return out;
    out.width = 320;
    out.height = 180;
    out.rgba = std::move(*frame);
  }
  return out;
}

ThumbnailLoader::ThumbnailLoader(ThumbDecoder decoder, std::function<void()> wake, uint64_t memory_bound)
    : decoder_(std::move(decoder)), wake_(std::move(wake)), memory_bound_(memory_bound) {
  // Started in the body, so that every member exists before run touches it.
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The join keeps the members alive until the worker has left run.
ThumbnailLoader::~ThumbnailLoader() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// A file that cannot be examined gives the default stamp, so one that is still missing compares as
// unchanged. The time is held in nanoseconds: 2 s and 5 ns become 2,000,000,005.
ThumbnailLoader::FileStamp ThumbnailLoader::stamp_of(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_size), int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// ---- Thumbnails (UI thread) ----

ThumbnailLoader::Lookup ThumbnailLoader::get(const std::string& name, MediaKind kind, const ThumbFit& fit,
                                             const std::function<std::optional<std::filesystem::path>()>& file) {
  // The file callback is reached only by a name that none of the three lookups knows, so a hit
  // costs no path resolution.
  if (auto it = entries_.find(name); it != entries_.end()) {
    it->second.last_seen = frame_;
    // Splicing moves the list node without invalidating the iterator the entry holds.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return {Status::Ready, it->second.texture};
  }
  if (auto f = failures_.find(name); f != failures_.end()) {
    // A failure without a path has no file to compare, so it is not retried here.
    if (!f->second.file || stamp_of(*f->second.file) == f->second.stamp) return {Status::Failed, std::nullopt};
    failures_.erase(f);  // the file changed since: try again
  }
  {
    // Asked again while queued or under way: it stays wanted.
    std::lock_guard lock(mutex_);
    if (in_flight_.contains(name)) {
      // Renews the request, or collect would drop the job as no longer wanted.
      asked_at_[name] = frame_;
      return {Status::Pending, std::nullopt};
    }
  }
  // Called with mutex_ released: the callback is the caller's code, and request takes the lock
  // itself.
  auto path = file();
  if (!path) {
    failures_[name] = Failure{};
    return {Status::Failed, std::nullopt};
  }
  request(name, std::move(*path), kind, fit);
  return {Status::Pending, std::nullopt};
}

// Hands over results oldest first, up to the byte limit but at least one, so a picture above the
// limit cannot block the rest. With a limit of 10 and sizes 6, 5 and 3, the first call takes 6 and
// the next takes 5 and 3.
std::vector<ThumbnailLoader::Done> ThumbnailLoader::take_done(uint64_t byte_limit) {
  std::vector<Done> out;
  std::lock_guard lock(mutex_);
  uint64_t taken = 0;
  size_t n = 0;
  while (n < done_.size() && (n == 0 || taken + done_[n].thumb.rgba.size() <= byte_limit)) taken += done_[n++].thumb.rgba.size();
  out.assign(std::make_move_iterator(done_.begin()), std::make_move_iterator(done_.begin() + static_cast<ptrdiff_t>(n)));
  done_.erase(done_.begin(), done_.begin() + static_cast<ptrdiff_t>(n));
  done_bytes_ -= taken;
  // A name is pending only until its result is handed over: asked again later (its file
  // changed, or its texture was given back), it is decoded again.
  for (const Done& d : out) {
    in_flight_.erase(d.thumb.name);
    asked_at_.erase(d.thumb.name);
  }
  return out;
}

// An older entry of the same name is taken out first, so the name stands once in lru_ and its
// bytes are counted once.
void ThumbnailLoader::keep_texture(const std::string& name, const ui::TextureInfo& texture, uint64_t bytes) {
  if (auto old = entries_.find(name); old != entries_.end()) {
    resident_bytes_ -= old->second.bytes;
    lru_.erase(old->second.lru);
    entries_.erase(old);
  }
  lru_.push_front(name);
  entries_[name] = Entry{texture, bytes, frame_, lru_.begin()};
  resident_bytes_ += bytes;
}

// The entry is erased last because the steps before it read through the iterator, which is invalid
// afterwards.
void ThumbnailLoader::drop_texture(ui::TextureStore& textures, std::unordered_map<std::string, Entry>::iterator it) {
  textures.remove(it->first);
  resident_bytes_ -= it->second.bytes;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void ThumbnailLoader::collect(ui::TextureStore& textures) {
  bool more_waiting = false;
  {
    std::lock_guard lock(mutex_);
    ++frame_;
    // Decodes queued for cards that left the view before their turn are not worth the worker's
    // time: a card seen again asks again.
    const size_t before = queue_.size();
    std::erase_if(queue_, [&](const Job& job) {
      auto at = asked_at_.find(job.name);
      // A job survives one collect after its last request: asked for in frame 10, it is kept at 11
      // and dropped at 12.
      if (at == asked_at_.end() || at->second + 1 >= frame_) return false;
      in_flight_.erase(job.name);
      asked_at_.erase(at);
      return true;
    });
    // Dropped jobs will not reach run, so they are discounted here or wait_idle would wait
    // forever.
    unfinished_ -= before - queue_.size();
    if (unfinished_ == 0) idle_cv_.notify_all();
  }
  for (Done& d : take_done(kUploadBytesPerFrame)) {
    DecodedThumb& thumb = d.thumb;
    if (thumb.ok()) {
      if (auto tex = textures.upload(thumb.name, thumb.width, thumb.height, thumb.rgba)) {
        failures_.erase(thumb.name);
        keep_texture(thumb.name, *tex, thumb.rgba.size());
        continue;
      }
    }
    // A failed decode and a failed upload are remembered alike, with the stamp that lets get
    // notice a later change.
    failures_[thumb.name] = Failure{std::move(d.file), d.stamp};
  }
  uint64_t waiting_bytes = 0;
  {
    std::lock_guard lock(mutex_);
    more_waiting = !done_.empty();
    waiting_bytes = done_bytes_;
  }
  // Least recently in view first, until the textures and the pictures waiting for upload fit
  // together; what the last frame showed stays.
  while (resident_bytes_ + waiting_bytes > memory_bound_ && !lru_.empty()) {
    auto it = entries_.find(lru_.back());
    // lru_ is ordered by last use, so the first entry still in view ends the search. The bound may
    // therefore be exceeded when the visible pictures alone are larger.
    if (it->second.last_seen + 1 >= frame_) break;
    drop_texture(textures, it);
  }
  // Asks for another frame, since the results left over are uploaded only by a further collect.
  if (more_waiting && wake_) wake_();
}

void ThumbnailLoader::release(ui::TextureStore& textures, std::string_view prefix) {
  auto matches = [prefix](std::string_view name) { return name.starts_with(prefix); };
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the drop, which invalidates the current iterator but no other.
    auto next = std::next(it);
    if (matches(it->first)) drop_texture(textures, it);
    it = next;
  }
  std::erase_if(failures_, [&](const auto& f) { return matches(f.first); });
  std::lock_guard lock(mutex_);
  const size_t before = queue_.size();
  std::erase_if(queue_, [&](const Job& job) { return matches(job.name); });
  unfinished_ -= before - queue_.size();
  std::erase_if(done_, [&](const Done& d) {
    if (!matches(d.thumb.name)) return false;
    done_bytes_ -= d.thumb.rgba.size();
    return true;
  });
  // The name being decoded stays in flight, so get cannot queue it a second time; run removes it
  // when it discards the result.
  std::erase_if(in_flight_, [&](const std::string& name) { return matches(name) && name != decoding_; });
  std::erase_if(asked_at_, [&](const auto& a) { return matches(a.first); });
  if (!decoding_.empty() && matches(decoding_)) discard_decoding_ = true;
  if (unfinished_ == 0) idle_cv_.notify_all();
}

// Does not count as a use: neither the last-seen frame nor the place in lru_ changes.
std::optional<ui::TextureInfo> ThumbnailLoader::find(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.texture;
}

bool ThumbnailLoader::failed(const std::string& name) const { return failures_.contains(name); }

// Counts textures and decoded pictures awaiting upload, but not the one being decoded.
uint64_t ThumbnailLoader::memory_bytes() const {
  std::lock_guard lock(mutex_);
  return resident_bytes_ + done_bytes_;
}

// ---- The worker ----

void ThumbnailLoader::request(const std::string& name, std::filesystem::path file, MediaKind kind, const ThumbFit& fit) {
  {
    std::lock_guard lock(mutex_);
    asked_at_[name] = frame_;
    // A name already in flight is not queued twice, though its request time has been renewed
    // above.
    if (!in_flight_.insert(name).second) return;
    queue_.push_back({name, std::move(file), kind, fit});
    ++unfinished_;
  }
  cv_.notify_one();
}

bool ThumbnailLoader::in_flight(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return in_flight_.contains(name);
}

std::vector<DecodedThumb> ThumbnailLoader::take_results() {
  std::vector<DecodedThumb> out;
  for (Done& d : take_done(UINT64_MAX)) out.push_back(std::move(d.thumb));
  return out;
}

// Waits until nothing is queued or being decoded; results may still lie in done_.
void ThumbnailLoader::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return unfinished_ == 0; });
}

void ThumbnailLoader::run(std::stop_token stop) {
  // Pictures for cards are worth less than the frames that show them: on a busy machine the
  // UI thread (and the renderer's threads) go first.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Gives false only when a stop is requested and the queue is empty, so queued jobs are
      // worked off first.
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Set under the lock that popped the job, so release finds it either in the queue or here.
      decoding_ = job.name;
      discard_decoding_ = false;
    }
    // Stamped before reading: a file changed while it is read is read again.
    Done done{{}, job.file, stamp_of(job.file)};
    done.thumb = decoder_(job.file, job.name, job.kind, job.fit);
    DecodedThumb& thumb = done.thumb;
    // The results are matched by name later, so the job's name replaces whatever the decoder set.
    thumb.name = job.name;
    thumb.kind = job.kind;
    // A byte count that does not match the size is turned into a failed decode.
    if (thumb.ok() && thumb.rgba.size() != rgba_bytes(thumb.width, thumb.height)) thumb = DecodedThumb{job.name, job.kind, 0, 0, {}};
    // Whatever the decoder gave, the UI thread only ever uploads a thumbnail-sized picture.
    if (thumb.ok() && (thumb.width > job.fit.max_width || thumb.height > job.fit.max_height)) {
      auto small = image::resize_to_fit(image::RgbaView{thumb.width, thumb.height, thumb.rgba}, job.fit.max_width,
                                        job.fit.max_height);
      thumb.width = small.width;
      thumb.height = small.height;
      thumb.rgba = std::move(small.pixels);
    }
    {
      std::lock_guard lock(mutex_);
      if (discard_decoding_) {
        in_flight_.erase(job.name);
      } else {
        // Counted before the move, which empties the vector that thumb refers to.
        done_bytes_ += thumb.rgba.size();
        done_.push_back(std::move(done));
      }
      decoding_.clear();
      discard_decoding_ = false;
      --unfinished_;
    }
    idle_cv_.notify_all();
    if (wake_) wake_();
  }
}

// ---- The canvas's use ----

namespace {

constexpr std::string_view kImageThumbPrefix = "canvas_thumb_";
constexpr std::string_view kVideoThumbPrefix = "canvas_vthumb_";
// Both prefixes above begin with this one, so a single release covers images and videos.
constexpr std::string_view kCanvasPrefix = "canvas_";

}  // namespace

// Gives the texture, or nothing while the decode is pending or after it failed. Only a failure is
// noted in failed_thumbnails; a pending picture is asked for again by the next call.
std::optional<ui::TextureInfo> ensure_thumb(CanvasState& state, const std::filesystem::path& project_root,
                                            const ov_core::model::MediaItem& item) {
  if (state.failed_thumbnails.contains(item.rel_path)) return std::nullopt;
  if (item.kind != MediaKind::Image && item.kind != MediaKind::Video) {
    state.failed_thumbnails.insert(item.rel_path);
    return std::nullopt;
  }
  if (!state.thumbnail_loader) state.thumbnail_loader = std::make_shared<ThumbnailLoader>(decode_thumbnail, ui::wake_ui);
  const std::string name =
      std::string(item.kind == MediaKind::Video ? kVideoThumbPrefix : kImageThumbPrefix) + item.rel_path;
  auto got = state.thumbnail_loader->get(name, item.kind, ThumbFit{}, [&]() -> std::optional<std::filesystem::path> {
    // A path from the project must stay inside the project folder.
    auto file = ov_core::sys::resolve_under(project_root, item.rel_path);
    if (!file) return std::nullopt;
    return std::move(*file);
  });
  if (got.status == ThumbnailLoader::Status::Failed) state.failed_thumbnails.insert(item.rel_path);
  return got.texture;
}

void collect_thumbnails(CanvasState& state, ui::TextureStore& textures) {
  if (state.thumbnail_loader) state.thumbnail_loader->collect(textures);
}

// Lets go of the loader's entries but leaves failed_thumbnails as it is.
void release_textures(CanvasState& state, ui::TextureStore& textures) {
  if (state.thumbnail_loader) state.thumbnail_loader->release(textures, kCanvasPrefix);
}

}  // namespace ov_app::canvas_view

#include "ov/views/canvas/thumbnails.hpp"

#include "ov/core/sys/paths.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::canvas_view {

using ov_core::model::MediaKind;

DecodedThumb decode_thumbnail(const std::filesystem::path& file, const std::string& rel_path, MediaKind kind) {
  DecodedThumb out{rel_path, kind, 0, 0, {}};
  if (kind == MediaKind::Image) {
    // The name must say it is a picture; the decoder then reads the format from the content.
    if (!ov_engine::video_io::is_image_path(file)) return out;
    auto decoded = ov_engine::image::decode_file(file);
    if (!decoded || decoded->width == 0 || decoded->height == 0) return out;
    auto small = ov_engine::image::resize_to_fit(decoded->view(), 320, 200);
    out.width = small.width;
    out.height = small.height;
    out.rgba = std::move(small.pixels);
  } else if (kind == MediaKind::Video) {
    auto frame = ov_engine::video_io::decode_frame_rgba8(file, 0.0, 320, 180);
    if (!frame || frame->size() != size_t{320} * 180 * 4) return out;
    out.width = 320;
    out.height = 180;
    out.rgba = std::move(*frame);
  }
  return out;
}

ThumbnailLoader::ThumbnailLoader(ThumbDecoder decoder, std::function<void()> wake)
    : decoder_(std::move(decoder)), wake_(std::move(wake)) {
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ThumbnailLoader::~ThumbnailLoader() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ThumbnailLoader::request(const std::string& rel_path, std::filesystem::path file, MediaKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_.insert(rel_path).second) return;
    queue_.push_back({rel_path, std::move(file), kind});
    ++unfinished_;
  }
  cv_.notify_one();
}

bool ThumbnailLoader::in_flight(const std::string& rel_path) const {
  std::lock_guard lock(mutex_);
  return in_flight_.contains(rel_path);
}

std::vector<DecodedThumb> ThumbnailLoader::take_results() {
  std::lock_guard lock(mutex_);
  std::vector<DecodedThumb> out;
  out.swap(done_);
  // A path is pending only until its result is handed over: asked again later (its file
  // changed, or its texture was released), it is decoded again.
  for (const DecodedThumb& thumb : out) in_flight_.erase(thumb.rel_path);
  return out;
}

void ThumbnailLoader::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return unfinished_ == 0; });
}

void ThumbnailLoader::run(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    DecodedThumb result = decoder_(job.file, job.rel_path, job.kind);
    result.rel_path = job.rel_path;
    result.kind = job.kind;
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(result));
      --unfinished_;
    }
    idle_cv_.notify_all();
    if (wake_) wake_();
  }
}

std::optional<ui::TextureInfo> ensure_thumb(CanvasState& state, const std::filesystem::path& project_root,
                                            const ov_core::model::MediaItem& item) {
  if (auto it = state.thumbnails.find(item.rel_path); it != state.thumbnails.end()) return it->second;
  if (state.failed_thumbnails.contains(item.rel_path)) return std::nullopt;
  if (item.kind != MediaKind::Image && item.kind != MediaKind::Video) {
    state.failed_thumbnails.insert(item.rel_path);
    return std::nullopt;
  }
  // A path from the project must stay inside the project folder.
  auto file = ov_core::sys::resolve_under(project_root, item.rel_path);
  if (!file) {
    state.failed_thumbnails.insert(item.rel_path);
    return std::nullopt;
  }
  if (!state.thumbnail_loader) state.thumbnail_loader = std::make_shared<ThumbnailLoader>(decode_thumbnail, ui::wake_ui);
  state.thumbnail_loader->request(item.rel_path, std::move(*file), item.kind);
  return std::nullopt;
}

namespace {

constexpr std::string_view kImageThumbPrefix = "canvas_thumb_";
constexpr std::string_view kVideoThumbPrefix = "canvas_vthumb_";

}  // namespace

void collect_thumbnails(CanvasState& state, ui::TextureStore& textures) {
  if (!state.thumbnail_loader) return;
  for (auto& thumb : state.thumbnail_loader->take_results()) {
    if (thumb.ok()) {
      const std::string name =
          std::string(thumb.kind == MediaKind::Video ? kVideoThumbPrefix : kImageThumbPrefix) + thumb.rel_path;
      if (auto tex = textures.upload(name, thumb.width, thumb.height, thumb.rgba)) {
        state.thumbnails[thumb.rel_path] = *tex;
        continue;
      }
    }
    state.failed_thumbnails.insert(thumb.rel_path);
  }
}

void release_textures(CanvasState& state, ui::TextureStore& textures) {
  // The map does not keep the kind; a name that was never uploaded is no texture to remove.
  for (const auto& [rel_path, tex] : state.thumbnails) {
    textures.remove(std::string(kImageThumbPrefix) + rel_path);
    textures.remove(std::string(kVideoThumbPrefix) + rel_path);
  }
  state.thumbnails.clear();
}

}  // namespace ov_app::canvas_view

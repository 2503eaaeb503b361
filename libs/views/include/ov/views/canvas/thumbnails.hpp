#pragma once
// Card thumbnails: decoded on a worker thread of their own (an image scaled into 320 x 200, a
// video's first frame letterboxed into 320 x 180), uploaded on the UI thread when a frame
// collects them. Paths come from the project and are resolved under its folder first; every
// failure is remembered in the canvas state and never retried while the state lives.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ov/core/model/media.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/canvas/state.hpp"

namespace ov_app::canvas_view {

// One decoded thumbnail (or a failure: no pixels).
struct DecodedThumb {
  std::string rel_path;
  ov_core::model::MediaKind kind = ov_core::model::MediaKind::Other;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool ok() const { return width > 0 && height > 0; }
};

// Decodes one file into a thumbnail; the default reads images and videos as described above.
using ThumbDecoder = std::function<DecodedThumb(const std::filesystem::path& file, const std::string& rel_path,
                                                ov_core::model::MediaKind kind)>;
DecodedThumb decode_thumbnail(const std::filesystem::path& file, const std::string& rel_path,
                              ov_core::model::MediaKind kind);

class ThumbnailLoader {
 public:
  // `wake` is called from the worker after each result (the window's wake-up in the program).
  explicit ThumbnailLoader(ThumbDecoder decoder = decode_thumbnail, std::function<void()> wake = {});
  ~ThumbnailLoader();
  ThumbnailLoader(const ThumbnailLoader&) = delete;
  ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;

  // Queues a file unless it is queued, being decoded, or decoded and not yet taken.
  void request(const std::string& rel_path, std::filesystem::path file, ov_core::model::MediaKind kind);
  bool in_flight(const std::string& rel_path) const;
  // The results finished since the last call; their paths are no longer in flight.
  std::vector<DecodedThumb> take_results();
  // Blocks until nothing is queued or being decoded (tests, benchmarks).
  void wait_idle();

 private:
  struct Job {
    std::string rel_path;
    std::filesystem::path file;
    ov_core::model::MediaKind kind;
  };
  void run(std::stop_token stop);

  ThumbDecoder decoder_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> queue_;
  std::unordered_set<std::string> in_flight_;
  std::vector<DecodedThumb> done_;
  size_t unfinished_ = 0;  // queued or being decoded
  std::jthread worker_;
};

// The texture for a media item's thumbnail: cached, or none while it is being decoded or when
// it failed. Starts the decode on first need.
std::optional<ui::TextureInfo> ensure_thumb(CanvasState& state, const std::filesystem::path& project_root,
                                            const ov_core::model::MediaItem& item);

// Uploads the thumbnails decoded since the last call ("canvas_thumb_" or "canvas_vthumb_" and
// the rel_path); failures join `failed_thumbnails`.
void collect_thumbnails(CanvasState& state, ui::TextureStore& textures);

// Removes the state's thumbnail textures from the store and forgets them (their project is
// closing); a later ensure_thumb decodes again.
void release_textures(CanvasState& state, ui::TextureStore& textures);

}  // namespace ov_app::canvas_view

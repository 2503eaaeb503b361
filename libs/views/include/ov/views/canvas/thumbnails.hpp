#pragma once
// Thumbnails of media items, for the canvas's cards and the bin's alike: decoded and scaled on
// a worker thread (one loader, shared by every view of the program), uploaded on the UI thread
// a few at a time as frames collect them, and kept under one memory bound: beyond it the
// pictures least recently in view give their textures back and are decoded again when seen
// again. A file whose thumbnail could not be made is not read again until its size or
// modification time changes. Paths come from the project and are resolved under its folder
// first.
//
//     loader.collect(textures);                        // once a frame, before the views ask
//     auto t = loader.get("canvas_thumb_" + rel_path, kind, fit, [&] { return resolved_file(); });
//     if (t.texture) paint(*t.texture); else paint_placeholder();
//
// Thumbnails are named by their texture's name, so views asking for the same file at other
// sizes keep apart ("canvas_thumb_…", "bin_thumb_…").
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ov/core/model/media.hpp"
#include "ov/engine/image.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/canvas/state.hpp"

namespace ov_app::canvas_view {

// How a picture becomes a thumbnail: fitted into max_width x max_height with its aspect ratio
// kept; scaled up to that box too when `enlarge`, else a smaller picture is kept as it is. A
// picture whose header declares more than max_source_pixels is not decoded.
struct ThumbFit {
  uint32_t max_width = 320;
  uint32_t max_height = 200;
  bool enlarge = true;
  uint64_t max_source_pixels = ov_engine::image::kMaxPicturePixels;
};

// One decoded thumbnail (or a failure: no pixels).
struct DecodedThumb {
  std::string name;
  ov_core::model::MediaKind kind = ov_core::model::MediaKind::Other;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool ok() const { return width > 0 && height > 0; }
};

// Decodes one file into a thumbnail named `name`. The default reads an image fitted as `fit`
// says, and a video's first frame letterboxed into 320 x 180.
using ThumbDecoder = std::function<DecodedThumb(const std::filesystem::path& file, const std::string& name,
                                                ov_core::model::MediaKind kind, const ThumbFit& fit)>;
DecodedThumb decode_thumbnail(const std::filesystem::path& file, const std::string& name,
                              ov_core::model::MediaKind kind, const ThumbFit& fit);

class ThumbnailLoader {
 public:
  // What the thumbnails may hold, textures and decoded pictures waiting for upload together.
  static constexpr uint64_t kDefaultMemoryBound = uint64_t{256} << 20;
  // What one frame uploads at most; the rest waits for the next frames.
  static constexpr uint64_t kUploadBytesPerFrame = uint64_t{1} << 20;

  // `wake` is called from the worker after each result (the window's wake-up in the program),
  // and when a frame left results for the next one.
  explicit ThumbnailLoader(ThumbDecoder decoder = decode_thumbnail, std::function<void()> wake = {},
                           uint64_t memory_bound = kDefaultMemoryBound);
  ~ThumbnailLoader();
  ThumbnailLoader(const ThumbnailLoader&) = delete;
  ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;

  // ---- Thumbnails (UI thread) ----
  enum class Status { Ready, Pending, Failed };
  struct Lookup {
    Status status = Status::Pending;
    std::optional<ui::TextureInfo> texture;  // when ready
  };
  // The thumbnail named `name`: ready (and marked as in view now); failed, while its file is
  // as it was when it failed; else its decode is queued (merged with one queued or under way)
  // and it is pending. `file` is asked only when the file must be read: none means it can't be
  // (a path leaving the project), which fails for good.
  Lookup get(const std::string& name, ov_core::model::MediaKind kind, const ThumbFit& fit,
             const std::function<std::optional<std::filesystem::path>()>& file);
  // Once a frame, before the views ask: uploads the pictures decoded since (up to
  // kUploadBytesPerFrame), remembers failures, drops queued decodes no view asked for in the
  // last frame, then gives back the textures least recently in view while they and the
  // pictures waiting for upload are over the bound. Thumbnails in view in the last frame are
  // kept even over it.
  void collect(ui::TextureStore& textures);
  // Forgets every thumbnail whose name starts with `prefix`: textures removed from the store,
  // failures, queued decodes, and the result of one under way (their project is closing).
  void release(ui::TextureStore& textures, std::string_view prefix);

  std::optional<ui::TextureInfo> find(const std::string& name) const;  // without marking it seen
  bool failed(const std::string& name) const;
  size_t resident_count() const { return entries_.size(); }
  // Bytes of the textures held and of the decoded pictures not yet uploaded.
  uint64_t memory_bytes() const;
  uint64_t memory_bound() const { return memory_bound_; }

  // ---- The worker (any thread) ----
  // Queues a file unless it is queued, being decoded, or decoded and not yet taken.
  void request(const std::string& name, std::filesystem::path file, ov_core::model::MediaKind kind,
               const ThumbFit& fit = {});
  bool in_flight(const std::string& name) const;
  // The results finished since the last call (or collect); their names are no longer in flight.
  std::vector<DecodedThumb> take_results();
  // Blocks until nothing is queued or being decoded (tests, benchmarks).
  void wait_idle();

 private:
  // A file as it was: a thumbnail that failed is made again once this differs.
  struct FileStamp {
    bool exists = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static FileStamp stamp_of(const std::filesystem::path& file);
  struct Job {
    std::string name;
    std::filesystem::path file;
    ov_core::model::MediaKind kind = ov_core::model::MediaKind::Other;
    ThumbFit fit;
  };
  struct Done {
    DecodedThumb thumb;
    std::filesystem::path file;
    FileStamp stamp;
  };
  struct Entry {
    ui::TextureInfo texture;
    uint64_t bytes = 0;
    uint64_t last_seen = 0;
    std::list<std::string>::iterator lru;  // its place in lru_
  };
  struct Failure {
    std::optional<std::filesystem::path> file;  // none: never to be read
    FileStamp stamp;
  };
  void run(std::stop_token stop);
  std::vector<Done> take_done(uint64_t byte_limit);
  void keep_texture(const std::string& name, const ui::TextureInfo& texture, uint64_t bytes);
  void drop_texture(ui::TextureStore& textures, std::unordered_map<std::string, Entry>::iterator it);

  ThumbDecoder decoder_;
  std::function<void()> wake_;
  const uint64_t memory_bound_;

  // UI thread only.
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recently in view first
  uint64_t resident_bytes_ = 0;
  std::unordered_map<std::string, Failure> failures_;

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> queue_;
  std::unordered_set<std::string> in_flight_;
  std::unordered_map<std::string, uint64_t> asked_at_;  // frame a queued name was last asked for
  std::vector<Done> done_;
  uint64_t done_bytes_ = 0;
  std::string decoding_;          // the name under way on the worker
  bool discard_decoding_ = false;  // released while under way: its result is dropped
  uint64_t frame_ = 1;            // counts collects
  size_t unfinished_ = 0;         // queued or being decoded
  std::jthread worker_;
};

// The texture for a media item's canvas thumbnail: cached, or none while it is being decoded or
// when it failed (then remembered in `failed_thumbnails`, never tried again). Starts the decode
// on first need.
std::optional<ui::TextureInfo> ensure_thumb(CanvasState& state, const std::filesystem::path& project_root,
                                            const ov_core::model::MediaItem& item);

// The loader's collect step, at the start of the canvas's frame.
void collect_thumbnails(CanvasState& state, ui::TextureStore& textures);

// Forgets the canvas's thumbnails and removes their textures from the store (their project is
// closing); a later ensure_thumb decodes again.
void release_textures(CanvasState& state, ui::TextureStore& textures);

}  // namespace ov_app::canvas_view

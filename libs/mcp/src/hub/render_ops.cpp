// Headless renders of a timeline: the cut export (every frame composed on a picture engine of
// its own, graded, run through its plug-ins, titled, then encoded as H.264 with a mono mix) and
// the frame sheet (raw media frames laid out as a PNG contact sheet). Both run on the caller's
// thread, hold the engine lock only while they read the timeline, and keep nothing afterwards
// but their file.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ov/core/ids.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/titles.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/engine/video_io/stills.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/scene3d/renderer.hpp"
#include "log.hpp"
#include "render_plan.hpp"
#include "stopped.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace fs = std::filesystem;
namespace audio = ov_engine::audio;
namespace video_io = ov_engine::video_io;
using ov_core::model::MediaItem;
using ov_core::model::Timeline;
using ov_core::model::TrackKind;
namespace source = ov_core::model::clip_source;

namespace render {

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

std::optional<int64_t> timeline_end(std::span<const Clip> clips) {
  if (clips.empty()) return std::nullopt;
  int64_t end = std::numeric_limits<int64_t>::min();
  for (const Clip& c : clips) end = std::max(end, saturating_add(c.start_frame, c.duration_frames));
  return std::max<int64_t>(end, 0);
}

uint64_t export_frame_count(std::span<const Clip> clips, uint64_t max_frames) {
  const int64_t end = timeline_end(clips).value_or(24);
  if (end == 0) return 1;
  return std::min(static_cast<uint64_t>(end), std::max<uint64_t>(max_frames, 1));
}

const Clip* picture_clip(const ov_engine::cut::Cut& cut, int64_t f) {
  const ov_engine::cut::Picture picture = cut.picture_at(f);
  if (const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&picture)) return media->clip;
  if (const auto* none = std::get_if<ov_engine::cut::NoPicture>(&picture)) return none->clip;
  return nullptr;
}

std::vector<Shot> picture_shots(const ov_engine::cut::Cut& cut, uint64_t frame_count) {
  // The picture can only change where a clip of a picture track starts or ends.
  const int64_t end = static_cast<int64_t>(std::min<uint64_t>(frame_count, std::numeric_limits<int64_t>::max()));
  std::vector<Shot> shots;
  const Clip* shown = nullptr;
  for (int64_t f : cut.picture_changes(end)) {
    const Clip* clip = picture_clip(cut, f);
    if (clip != nullptr && clip != shown) shots.push_back(Shot{clip, f});
    shown = clip;
  }
  return shots;
}

std::vector<int64_t> sheet_sample_frames(std::span<const Clip> clips, uint64_t samples) {
  const auto end = timeline_end(clips);
  const int64_t span = end ? std::max<int64_t>(*end - 1, 0) : 23;
  const uint64_t n = samples == 0 ? 1 : std::min<uint64_t>(samples, 16);
  std::vector<int64_t> frames;
  for (uint64_t j = 0; j < n; ++j) {
    frames.push_back(n == 1 ? 0 : static_cast<int64_t>(static_cast<__int128>(span) * j / (n - 1)));
  }
  return frames;
}

std::expected<std::optional<ov_core::sys::OwnedTemp>, std::string> build_sound_track(const SoundTrackInputs& in) {
  const fs::path path = in.project_root / fmt::format("media/cache/mix_{}.wav", ov_core::ids::uuid_v4_hex());
  auto written = audio::write_sound_track_temp(in, path);
  if (!written) return std::unexpected(written.error().message());
  return std::move(*written);
}

namespace {

// The largest picture side the picture engine and the 3D renderer accept.
constexpr uint32_t kMaxExportSide = 8192;
// What an export's sound track may hold in memory.
constexpr uint64_t kMaxSoundBytes = uint64_t{4} << 30;

}  // namespace

std::optional<std::string> check_export_size(const SoundTrackInputs& sound, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxExportSide || height > kMaxExportSide) {
    return fmt::format("Export size {}x{} is out of range: width and height must be between 1 and {}", width, height,
                       kMaxExportSide);
  }
  const uint64_t memory = sound_track_memory(sound);
  if (memory > kMaxSoundBytes) {
    return fmt::format("Export too long: the sound track of {} frames needs more than {} GiB of memory; lower "
                       "max_frames",
                       sound.frame_count, kMaxSoundBytes >> 30);
  }
  // A WAV file counts its bytes in 32 bits: a longer mix would lose its end.
  if (memory > 0 && sound_mix_length(sound.frame_count, sound.fps) > audio::kMaxWavSamples) {
    return fmt::format("Export too long: the sound track of {} frames is longer than a WAV file holds; lower "
                       "max_frames",
                       sound.frame_count);
  }
  return std::nullopt;
}

}  // namespace render

namespace {

using render::Clip;
using render::MediaPaths;
using render::Track;
using Rgba8Frame = video_io::Rgba8Frame;
using TextResult = std::expected<json::Value, std::string>;

constexpr uint32_t kTileWidth = 320;
constexpr uint32_t kTileHeight = 180;
constexpr uint32_t kSheetColumns = 4;

struct Rgba {
  uint8_t r, g, b, a;
};
constexpr Rgba kNoPicture{8, 8, 10, 255};
constexpr Rgba kMissingMedia{10, 10, 10, 255};
constexpr Rgba kFailed3d{10, 10, 12, 255};
constexpr Rgba kSheetNoMedia{18, 18, 18, 255};
constexpr Rgba kSheetDecodeFailed{24, 24, 24, 255};

Rgba8Frame solid(uint32_t width, uint32_t height, Rgba c) {
  Rgba8Frame f(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < f.size(); i += 4) {
    f[i] = c.r;
    f[i + 1] = c.g;
    f[i + 2] = c.b;
    f[i + 3] = c.a;
  }
  return f;
}

// What both renders read of the timeline, under the engine lock.
struct TimelineData {
  Timeline timeline;
  std::vector<Track> tracks;
  std::vector<Clip> clips;
  std::vector<ov_core::model::Transition> transitions;
  MediaPaths media_paths;
  // Every bin item's kind by its id (sound files have no picture).
  std::unordered_map<std::string, ov_core::model::MediaKind> media_kinds;
  render::FrameRate fps;

  // The cut of these tracks and clips; it borrows this data.
  ov_engine::cut::Cut cut() const {
    return ov_engine::cut::Cut(tracks, clips, [this](const ov_core::ids::MediaId& id)
                                                  -> std::optional<ov_core::model::MediaKind> {
      auto it = media_kinds.find(id.str());
      if (it == media_kinds.end()) return std::nullopt;
      return it->second;
    });
  }
};

std::expected<TimelineData, std::string> read_timeline(MultiAgentHub::EngineLock& engine_lock,
                                                       const std::optional<std::string>& timeline_id) {
  auto engine = engine_lock.lock();
  auto& store = engine->store();
  auto timelines = store.list_timelines();
  if (!timelines) return std::unexpected(timelines.error().display());

  TimelineData data;
  if (timeline_id) {
    auto it = std::ranges::find_if(*timelines, [&](const Timeline& t) { return t.id.str() == *timeline_id; });
    if (it == timelines->end()) return std::unexpected(fmt::format("Timeline {} not found", *timeline_id));
    data.timeline = *it;
  } else {
    if (timelines->empty()) return std::unexpected(std::string("Project has no timelines"));
    data.timeline = timelines->front();
  }

  auto tracks = store.list_tracks_for_timeline(data.timeline.id);
  if (!tracks) return std::unexpected(tracks.error().display());
  data.tracks = std::move(*tracks);
  auto clips = store.list_clips_for_timeline(data.timeline.id);
  if (!clips) return std::unexpected(clips.error().display());
  data.clips = std::move(*clips);
  auto transitions = store.list_transitions_for_timeline(data.timeline.id);
  if (!transitions) return std::unexpected(transitions.error().display());
  data.transitions = std::move(*transitions);
  auto media = store.list_media_newest_first();
  if (!media) return std::unexpected(media.error().display());
  for (MediaItem& item : *media) {
    data.media_kinds.emplace(item.id.str(), item.kind);
    data.media_paths.emplace(item.id.str(), std::move(item.rel_path));
  }

  data.fps = render::timeline_rate(data.timeline);
  return data;
}

std::string new_cache_path(std::string_view stem, std::string_view extension) {
  return fmt::format("media/cache/{}_{}.{}", stem, ov_core::ids::uuid_v4_hex(), extension);
}

// ---- Cut export ----

// The fixed inputs of the picture engine: no key, full opacity.
ov_engine::gpu::ChromaKeyParams export_key() {
  ov_engine::gpu::ChromaKeyParams key;
  key.color = {0.0f, 1.0f, 0.0f};
  key.tolerance = 0.35f;
  key.softness = 0.12f;
  key.spill = 0.5f;
  key.enabled = false;
  return key;
}

// A clip whose speed is a whole number of 2 or more, from an in-point in its file, shows every
// step-th frame of its file from there: the step. None for other clips.
std::optional<int64_t> whole_step(const Clip& clip) {
  constexpr double kMaxStep = 1 << 20;
  if (ov_engine::cut::is_hold(clip) || clip.source_in_frame < 0) return std::nullopt;
  if (!(clip.speed >= 2.0 && clip.speed <= kMaxStep) || clip.speed != std::floor(clip.speed)) return std::nullopt;
  return static_cast<int64_t>(clip.speed);
}

// The run decoder's arguments for `clip`. For a whole step, ffmpeg drops the frames of the
// shot the clip leaves out right after the rate is set, before they are scaled, converted and
// piped (it still decodes each frame once, as any decoder of the file must); the frames before
// the in-point come through, for a file that ends before it. The frames piped are then
// 0 .. in - 1, in, in + step, in + 2 x step ...
std::vector<std::string> reader_args(const fs::path& path, uint32_t width, uint32_t height, render::FrameRate rate,
                                     const Clip& clip) {
  std::vector<std::string> args = video_io::detail::decode_run_args(path, width, height, rate.num, rate.den);
  const std::optional<int64_t> step = whole_step(clip);
  auto vf = std::ranges::find(args, "-vf");
  if (!step || vf == args.end() || std::next(vf) == args.end()) return args;
  std::string& filters = *std::next(vf);
  if (!filters.starts_with("fps=")) return args;  // the first filter sets the rate
  const size_t rate_end = filters.find(',');
  const std::string select =
      fmt::format("select='lt(n,{0})+not(mod(n-{0},{1}))'", clip.source_in_frame, *step);
  if (rate_end == std::string::npos) filters += "," + select;
  else filters.insert(rate_end, "," + select);
  // Frames dropped are not made up for: the output keeps the frames as they come.
  args.insert(std::prev(args.end()), {"-fps_mode", "passthrough"});
  return args;
}

// One video file read forwards at the export's size and rate, for one clip from timeline frame
// `from` on: exactly the source frames the clip shows from there, by the cut's rule. A decoder
// thread passes over the frames the clip leaves out (those before its in-point, every other
// one at 2.0x, which ffmpeg has dropped already at a whole speed: see reader_args) and hands the rest over through a queue of a few frames, waiting while it is
// full, so a reader holds at most those and the frame last asked for; it stops once the
// clip's last frame is handed over (a hold's reader reads one). A reader started before its
// shot is due has done its start-up and its passing over by the time the shot is reached.
class VideoReader {
 public:
  VideoReader(const fs::path& path, uint32_t width, uint32_t height, render::FrameRate rate, const Clip& clip,
              int64_t from)
      : shared_(std::make_shared<Shared>()) {
    thread_ = std::jthread([shared = shared_, path, width, height, rate, clip, from](std::stop_token stop) {
      namespace cut = ov_engine::cut;
      // The source frame of the next frame piped.
      const std::optional<int64_t> step = whole_step(clip);
      uint64_t index = 0;
      auto source_of = [&](uint64_t piped) -> uint64_t {
        const auto in = static_cast<uint64_t>(clip.source_in_frame);
        if (!step || piped <= in) return piped;
        const __int128 k = static_cast<__int128>(in) + static_cast<__int128>(piped - in) * *step;
        return static_cast<uint64_t>(std::min<__int128>(k, std::numeric_limits<int64_t>::max()));
      };
      uint64_t last_at = 0;  // the source frame last piped
      int64_t f = from;                           // the timeline frame of the next frame wanted
      int64_t wanted = cut::source_frame(clip, f);
      bool all_given = false;  // the clip's last frame is handed over
      bool last_given = false;  // the last frame decoded was handed over
      Rgba8Frame passed;  // the last frame passed over, for a file that ends before the next one wanted
      auto push = [&](uint64_t at, Rgba8Frame& frame) {
        std::unique_lock lock(shared->mutex);
        if (!shared->changed.wait(lock, stop, [&] { return shared->queue.size() < kQueuedFrames; })) return false;
        shared->queue.emplace_back(at, std::move(frame));
        shared->changed.notify_all();
        return true;
      };
      // The run decoder's streaming form, at the timeline's rational rate; a stop kills ffmpeg.
      auto fed = video_io::detail::stream_raw_frames(
          reader_args(path, width, height, rate, clip), size_t{width} * height * 4,
          std::numeric_limits<uint64_t>::max(),
          [&](Rgba8Frame& frame) {
            const uint64_t at = source_of(index++);
            last_at = at;
            if (at < static_cast<uint64_t>(wanted)) {
              std::swap(passed, frame);  // the buffer goes round again
              last_given = false;
              return video_io::FrameFlow::Continue;
            }
            if (!push(at, frame)) return video_io::FrameFlow::Stop;
            last_given = true;
            f = cut::next_frame_past(clip, f, wanted);
            if (f >= cut::clip_end(clip)) {
              all_given = true;
              return video_io::FrameFlow::Stop;
            }
            wanted = cut::source_frame(clip, f);
            return video_io::FrameFlow::Continue;
          },
          stop);
      // A file that ends before a frame the clip wants gives its last frame in place of the rest.
      if (index > 0 && !all_given && !last_given) (void)push(last_at, passed);
      std::lock_guard lock(shared->mutex);
      shared->failed = !fed;
      shared->ended = true;
      shared->changed.notify_all();
    });
  }
  VideoReader(VideoReader&&) noexcept = default;
  VideoReader& operator=(VideoReader&&) noexcept = default;
  // The thread is asked to stop (its ffmpeg killed) and joined by the jthread itself.
  ~VideoReader() = default;

  // Source frame k (one the clip shows), or the last one the file has when it ends sooner;
  // none when it gave no frame. Indices only move forwards: an earlier index gives the frame
  // held.
  const Rgba8Frame* frame(uint64_t k) {
    while (!has_current_ || current_index_ < k) {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait(lock, [&] { return !shared_->queue.empty() || shared_->ended; });
      if (shared_->queue.empty()) break;  // the stream has ended
      current_index_ = shared_->queue.front().first;
      current_ = std::move(shared_->queue.front().second);
      shared_->queue.pop_front();
      shared_->changed.notify_all();
      has_current_ = true;
    }
    return has_current_ ? &current_ : nullptr;
  }

  // Stops the decoder (ffmpeg is killed) without waiting for its thread to end.
  void stop() { thread_.request_stop(); }
  // Its thread has nothing left to do (it has reaped ffmpeg): dropping it will not wait.
  bool finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended;
  }

  // The decoder could not be started, or failed before its first frame.
  bool failed() {
    if (has_current_) return false;
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->queue.empty() || shared_->ended; });
    return shared_->queue.empty() && shared_->failed;
  }

 private:
  static constexpr size_t kQueuedFrames = 3;
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::pair<uint64_t, Rgba8Frame>> queue;  // source frame index, picture
    bool ended = false;
    bool failed = false;
  };
  std::shared_ptr<Shared> shared_;
  Rgba8Frame current_;
  uint64_t current_index_ = 0;
  bool has_current_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

// Pictures of the media files, by path relative to the project: stills decoded once, videos
// read forwards one frame at a time by a reader per clip, so what is held stays the same
// whatever the cut's length. A shot's reader is started while the shots before it are composed
// (up to kShotsAhead shots ahead), as its decoder takes a while to give its first frame.
class MediaSources {
 public:
  using DecoderStarted = std::function<void(const fs::path& file, uint64_t frames_composed)>;

  MediaSources(const fs::path& root, const TimelineData& tl, std::span<const render::Shot> shots, uint32_t width,
               uint32_t height, DecoderStarted started)
      : root_(root), tl_(tl), width_(width), height_(height), started_(std::move(started)) {
    for (const Clip& clip : tl.clips) {
      const auto* media = std::get_if<source::Media>(&clip.source);
      if (!media) continue;
      auto rel = tl.media_paths.find(media->media_id.str());
      if (rel == tl.media_paths.end()) continue;
      int64_t& end = last_end_[rel->second];
      end = std::max(end, render::saturating_add(clip.start_frame, std::max<int64_t>(clip.duration_frames, 0)));
    }
    for (const render::Shot& shot : shots) {
      if (video_of(*shot.clip)) video_shots_.push_back(shot);
    }
  }

  // The still a media path names, decoded on first use; none for other files or when the
  // decode failed.
  const ov_engine::image::RgbaImage* still(const std::string& rel_path, const fs::path& path) {
    auto it = stills_.find(rel_path);
    if (it == stills_.end()) {
      std::optional<ov_engine::image::RgbaImage> image;
      if (is_still(rel_path)) {
        if (auto decoded = ov_engine::image::decode_file(path)) image = std::move(*decoded);
      }
      it = stills_.emplace(rel_path, std::move(image)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Source frame k of the video `clip` shows at timeline frame f, when the file is a video the
  // run decoder can read; an index past its end gives its last frame. Nothing for other files,
  // and when the decoder gave no frame: the caller then decodes that frame alone.
  enum class VideoAnswer { NotAVideo, Frame, Empty };
  VideoAnswer video_frame(const Clip& clip, const std::string& rel_path, const fs::path& path, int64_t f, uint64_t k,
                          Rgba8Frame& out) {
    if (!is_video(rel_path)) return VideoAnswer::NotAVideo;
    if (failed_.contains(rel_path)) return VideoAnswer::NotAVideo;
    auto reader = readers_.find(&clip);
    if (reader == readers_.end()) reader = start_reader(clip, path, f);
    const Rgba8Frame* frame = reader->second.frame(k);
    if (reader->second.failed()) {
      failed_.insert(rel_path);
      readers_.erase(reader);
      return VideoAnswer::NotAVideo;
    }
    if (frame == nullptr) return VideoAnswer::Empty;
    out = *frame;
    return VideoAnswer::Frame;
  }

  // Before frame f is composed: readers of clips that end before f are stopped and stills no
  // later clip shows let go; the reader of the shot at f is started, and from the second frame
  // on (the first shot's decoder starts alone) those of the next kShotsAhead shots with video.
  void advance_to(int64_t f) {
    frame_ = f;
    // A stopped decoder is reaped on its own thread; the frames go on meanwhile.
    std::erase_if(retired_, [](const VideoReader& r) { return r.finished(); });
    for (auto it = readers_.begin(); it != readers_.end();) {
      const Clip& c = *it->first;
      if (render::saturating_add(c.start_frame, std::max<int64_t>(c.duration_frames, 0)) > f) {
        ++it;
        continue;
      }
      it->second.stop();
      retired_.push_back(std::move(it->second));
      it = readers_.erase(it);
    }
    std::erase_if(stills_, [&](const auto& entry) {
      auto end = last_end_.find(entry.first);
      return end == last_end_.end() || end->second <= f;
    });
    while (next_shot_ < video_shots_.size() && video_shots_[next_shot_].first_frame <= f) ++next_shot_;
    const size_t last = std::min(next_shot_ + (f > 0 ? kShotsAhead : 0), video_shots_.size());
    for (size_t j = next_shot_ > 0 ? next_shot_ - 1 : 0; j < last; ++j) {
      const render::Shot& shot = video_shots_[j];
      // A shot that has begun only while its clip lasts: a reader closed at its end stays closed.
      if (shot.first_frame <= f && !render::covers(*shot.clip, f)) continue;
      if (readers_.contains(shot.clip)) continue;
      auto video = video_of(*shot.clip);
      if (failed_.contains(video->rel_path)) continue;
      start_reader(*shot.clip, video->path, shot.first_frame);
    }
  }

 private:
  static constexpr size_t kShotsAhead = 2;

  struct VideoFile {
    std::string rel_path;
    fs::path path;
  };
  // The file of a media clip whose picture the run decoder reads.
  std::optional<VideoFile> video_of(const Clip& clip) const {
    const auto* media = std::get_if<source::Media>(&clip.source);
    if (!media) return std::nullopt;
    auto rel = tl_.media_paths.find(media->media_id.str());
    if (rel == tl_.media_paths.end() || !is_video(rel->second)) return std::nullopt;
    auto path = render::media_file(root_, tl_.media_paths, media->media_id.str());
    if (!path) return std::nullopt;
    return VideoFile{rel->second, std::move(*path)};
  }

  // The reader of `clip` from timeline frame `from` on.
  std::unordered_map<const Clip*, VideoReader>::iterator start_reader(const Clip& clip, const fs::path& path,
                                                                      int64_t from) {
    if (started_) started_(path, static_cast<uint64_t>(frame_));
    return readers_.emplace(&clip, VideoReader(path, width_, height_, tl_.fps, clip, from)).first;
  }

  static bool is_still(const std::string& rel_path) {
    auto ext = render::lowercase_extension(rel_path);
    return ext && (*ext == "png" || *ext == "jpg" || *ext == "jpeg" || *ext == "webp");
  }
  static bool is_video(const std::string& rel_path) {
    auto ext = render::lowercase_extension(rel_path);
    return ext && (*ext == "mp4" || *ext == "mov" || *ext == "mkv" || *ext == "webm");
  }

  const fs::path& root_;
  const TimelineData& tl_;
  uint32_t width_;
  uint32_t height_;
  DecoderStarted started_;
  std::unordered_map<std::string, std::optional<ov_engine::image::RgbaImage>> stills_;
  // The frame after the last one any clip of a media path covers.
  std::unordered_map<std::string, int64_t> last_end_;
  // The shots whose picture a reader gives, in order, and the first of them not yet begun.
  std::vector<render::Shot> video_shots_;
  size_t next_shot_ = 0;
  int64_t frame_ = 0;
  std::unordered_map<const Clip*, VideoReader> readers_;
  std::vector<VideoReader> retired_;  // stopped, their threads still reaping ffmpeg
  std::unordered_set<std::string> failed_;
};

struct Picture {
  Rgba8Frame frame;
  ov_engine::GradeParams grade;
};

// Composes one frame before grading, as the cut describes it: the picture of its media clip,
// else the 3D rail, else a dark frame.
class FrameComposer {
 public:
  FrameComposer(const fs::path& root, const TimelineData& tl, MediaSources& media, uint32_t width, uint32_t height,
                const std::optional<ov_3d::renderer::Renderer3D>& renderer,
                const std::optional<ov_3d::scene::Scene3D>& scene, std::stop_token stop)
      : root_(root),
        tl_(tl),
        media_(media),
        width_(width),
        height_(height),
        renderer_(renderer),
        scene_(scene),
        stop_(std::move(stop)) {}

  Picture compose(const ov_engine::cut::Frame& frame) const {
    if (const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&frame.picture))
      return {picture_of(*media, frame.frame), frame.grade};
    if (std::holds_alternative<ov_engine::cut::NoPicture>(frame.picture)) return {solid(width_, height_, kNoPicture), {}};
    return {rail_picture(frame.scene), {}};
  }

 private:
  Rgba8Frame picture_of(const ov_engine::cut::MediaPicture& picture, int64_t f) const {
    const Clip& clip = *picture.clip;
    auto rel = tl_.media_paths.find(picture.media_id.str());
    if (rel == tl_.media_paths.end()) return solid(width_, height_, kMissingMedia);
    const auto k = static_cast<uint64_t>(picture.source_frame);
    auto path = render::media_file(root_, tl_.media_paths, picture.media_id.str());

    if (path) {
      if (const auto* still = media_.still(rel->second, *path))
        return video_io::render_still_ken_burns_rgba8(*still, width_, height_, picture.still_zoom, 0.0f);
      Rgba8Frame frame;
      switch (media_.video_frame(clip, rel->second, *path, f, k, frame)) {
        case MediaSources::VideoAnswer::Frame: return frame;
        case MediaSources::VideoAnswer::Empty: return solid(width_, height_, kMissingMedia);
        case MediaSources::VideoAnswer::NotAVideo: break;
      }
    }
    if (!path) return solid(width_, height_, kMissingMedia);
    auto frame = video_io::decode_frame_rgba8(*path, tl_.fps.seconds(static_cast<double>(k)), width_, height_, stop_);
    return frame ? std::move(*frame) : solid(width_, height_, kMissingMedia);
  }

  Rgba8Frame rail_picture(const std::optional<ov_engine::cut::ScenePicture>& rail) const {
    if (!rail || !renderer_ || !scene_) return solid(width_, height_, kNoPicture);
    const auto secs = static_cast<float>(tl_.fps.seconds(static_cast<double>(rail->frames_in)));
    auto pixels = renderer_->render_scene_rgba8(*scene_, width_, height_, ov_3d::scene::RenderPassMode::PbrBeauty,
                                                std::nullopt, secs);
    return pixels ? std::move(*pixels) : solid(width_, height_, kFailed3d);
  }

  const fs::path& root_;
  const TimelineData& tl_;
  MediaSources& media_;
  uint32_t width_;
  uint32_t height_;
  const std::optional<ov_3d::renderer::Renderer3D>& renderer_;
  const std::optional<ov_3d::scene::Scene3D>& scene_;
  std::stop_token stop_;
};

// The plug-in bands over a frame as passes of the registry's plug-ins, each with its defaults
// (the export has no desktop to set their values); bands of plug-ins it does not hold are left
// out.
std::vector<ov_engine::gpu::PluginPass> plugin_passes(std::span<const ov_engine::cut::PluginBand> bands,
                                                      const ov_plugins::PluginRegistry& registry) {
  std::vector<ov_engine::gpu::PluginPass> passes;
  for (const ov_engine::cut::PluginBand& band : bands) {
    // An empty id (the bare "plugin:") is never an installed plug-in, whatever a pack holds.
    if (band.plugin_id.empty()) continue;
    const ov_plugins::PluginManifest* manifest = registry.get(band.plugin_id);
    if (manifest == nullptr) continue;
    passes.push_back({*manifest, manifest->default_params()});
  }
  return passes;
}

// ---- Frame sheet ----

// The raw picture the cut shows at f (no grade, plug-ins or titles: the sheet has no GPU).
Rgba8Frame sheet_tile(const fs::path& root, const TimelineData& tl, const ov_engine::cut::Cut& cut, int64_t f,
                      std::stop_token stop) {
  const ov_engine::cut::Picture picture = cut.picture_at(f);
  const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&picture);
  if (!media || !tl.media_paths.contains(media->media_id.str())) return solid(kTileWidth, kTileHeight, kSheetNoMedia);
  auto path = render::media_file(root, tl.media_paths, media->media_id.str());
  if (!path) return solid(kTileWidth, kTileHeight, kSheetDecodeFailed);
  const double secs = tl.fps.seconds(static_cast<double>(media->source_frame));
  auto frame = video_io::decode_frame_rgba8(*path, secs, kTileWidth, kTileHeight, std::move(stop));
  return frame ? std::move(*frame) : solid(kTileWidth, kTileHeight, kSheetDecodeFailed);
}

// Removes a temporary file when it goes.

}  // namespace

TextResult MultiAgentHub::export_cut_headless(const std::optional<std::string>& timeline_id, uint64_t max_frames,
                                              uint32_t width, uint32_t height, std::stop_token stop,
                                              const ExportProgress& progress) const {
  if (stop.stop_requested()) return program_closed();
  const ExportLog log(fmt::format("the cut ({}x{})", width, height));
  auto read = read_timeline(engine(), timeline_id);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;
  const fs::path& root = project_root_;

  const uint64_t frame_count = render::export_frame_count(tl.clips, max_frames);
  render::SoundTrackInputs sound{tl.tracks, tl.clips, tl.media_paths, root, tl.fps, frame_count};
  sound.transitions = tl.transitions;
  if (auto refused = render::check_export_size(sound, width, height)) return std::unexpected(*refused);

  auto picture_engine = ov_engine::gpu::PictureEngine::new_headless();
  if (!picture_engine) return std::unexpected(picture_engine.error().display());
  if (stop.stop_requested()) return program_closed();

  // The sound track comes first, so the encoder takes it with the frames as they are made. The
  // mix is only a step towards the video: a temporary that goes whether or not the encode worked.
  auto wav = render::build_sound_track(sound);
  if (!wav) return std::unexpected(wav.error());
  const std::optional<fs::path> wav_path = *wav ? std::optional<fs::path>((*wav)->path()) : std::nullopt;
  if (stop.stop_requested()) return program_closed();

  const std::string rel_path = new_cache_path("cut", "mp4");
  const fs::path abs_path = root / rel_path;
  video_io::EncodeSettings settings{width, height, tl.fps.num, video_io::VideoCodec::H264, tl.fps.den};
  auto writer = video_io::FrameWriter::start(settings, wav_path, abs_path);
  if (!writer) return std::unexpected(writer.error().display());
  {
    // Plug-in listings, private effects and other exports wait for the whole frame loop.
    auto registry = plugins().lock();

    std::optional<ov_3d::renderer::Renderer3D> renderer;
    std::optional<ov_3d::scene::Scene3D> scene;
    const bool has_3d = std::ranges::any_of(
        tl.clips, [](const Clip& c) { return std::holds_alternative<source::ThreeDScene>(c.source); });
    if (has_3d) {
      if (auto made = ov_3d::renderer::Renderer3D::new_headless()) renderer.emplace(std::move(*made));
      scene.emplace(*scene_3d().lock());
    }

    const ov_engine::cut::Cut cut = tl.cut();
    const auto shots = render::picture_shots(cut, frame_count);
    MediaSources media(root, tl, shots, width, height, options().on_export_decoder_start);
    const FrameComposer composer(root, tl, media, width, height, renderer, scene, stop);
    const auto key = export_key();
    // A busy encoder can hold a frame's write for long: a stop ends it there too. Only while
    // frames go in; the callback is over before the encode is finished below.
    const std::stop_callback kill_encoder(stop, [&] { writer->kill(); });
    for (uint64_t i = 0; i < frame_count; ++i) {
      // Dropping the writer kills the encoder and removes the partial file.
      if (stop.stop_requested()) return program_closed();
      const auto f = static_cast<int64_t>(i);
      media.advance_to(f);
      const ov_engine::cut::Frame described = cut.frame_at(f);
      Picture picture = composer.compose(described);
      // A failure drops the writer, which removes the partial file.
      auto graded = picture_engine->process_frame_rgba8(width, height, picture.frame, picture.grade, key, 1.0f);
      if (!graded) return std::unexpected(graded.error().display());
      Rgba8Frame frame = std::move(*graded);

      const auto passes = plugin_passes(described.bands, *registry);
      if (!passes.empty()) {
        auto stacked = picture_engine->apply_plugin_stack_rgba8(width, height, frame, passes, false,
                                                                static_cast<float>(f));
        if (stacked) frame = std::move(*stacked);
      }
      for (const ov_engine::cut::Title& title : described.titles)
        ov_engine::titles::draw_title_overlay(frame, width, height, title.text, title.opacity);
      if (auto written = writer->write(frame); !written) {
        if (stop.stop_requested()) return program_closed();
        return std::unexpected(written.error().display());
      }
      if (progress) progress(i + 1, frame_count);
    }
  }
  if (stop.stop_requested()) return program_closed();
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error().display());

  json::Value result = json::Value::object();
  result["abs_path"] = abs_path.string();
  result["fps"] = tl.fps.rounded();
  result["fps_den"] = tl.fps.den;
  result["fps_num"] = tl.fps.num;
  result["frames_exported"] = writer->frames_written();
  result["height"] = height;
  result["rel_path"] = rel_path;
  result["timeline_id"] = tl.timeline.id.str();
  result["width"] = width;
  return result;
}

TextResult MultiAgentHub::render_frame_sheet_headless(const std::optional<std::string>& timeline_id,
                                                      uint64_t samples, std::stop_token stop) const {
  if (stop.stop_requested()) return program_closed();
  const ExportLog log("a frame sheet");
  auto read = read_timeline(engine(), timeline_id);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;

  std::vector<video_io::SheetFrame> tiles;
  const ov_engine::cut::Cut cut = tl.cut();
  for (int64_t f : render::sheet_sample_frames(tl.clips, samples)) {
    if (stop.stop_requested()) return program_closed();
    tiles.push_back(video_io::SheetFrame{kTileWidth, kTileHeight, sheet_tile(project_root_, tl, cut, f, stop)});
  }
  // The sheet is written in one go below: stopping before it leaves no file.
  if (stop.stop_requested()) return program_closed();

  const std::string rel_path = new_cache_path("sheet", "png");
  const fs::path abs_path = project_root_ / rel_path;
  auto written = video_io::render_frame_sheet(tiles, kSheetColumns, kTileWidth, kTileHeight, abs_path);
  if (!written) return std::unexpected(written.error().display());

  json::Value result = json::Value::object();
  result["abs_path"] = abs_path.string();
  result["rel_path"] = rel_path;
  result["tiles"] = static_cast<uint64_t>(tiles.size());
  result["timeline_id"] = tl.timeline.id.str();
  return result;
}

}  // namespace ov_mcp::hub

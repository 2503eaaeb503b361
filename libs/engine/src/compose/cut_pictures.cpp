#include "ov/engine/cut_pictures.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::compose {

namespace fs = std::filesystem;
namespace source = ov_core::model::clip_source;
using model::Clip;
using Rgba8Frame = video_io::Rgba8Frame;

cut::Cut CutRecords::cut() const {
  return cut::Cut(
      tracks, clips,
      [this](const ov_core::ids::MediaId& id) -> std::optional<model::MediaKind> {
        auto it = media_kinds.find(id.str());
        if (it == media_kinds.end()) return std::nullopt;
        return it->second;
      },
      transitions);
}

std::optional<fs::path> CutRecords::file_of(const ov_core::ids::MediaId& id) const {
  auto rel = media_paths.find(id.str());
  if (rel == media_paths.end()) return std::nullopt;
  // A bin item's path comes from the project, which an agent or a package may have written.
  auto resolved = ov_core::sys::resolve_under(root, rel->second);
  if (!resolved) return std::nullopt;
  return *resolved;
}

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool is_still(const std::string& rel_path) {
  auto ext = ov_core::sys::lowercase_extension(rel_path);
  return ext && (*ext == "png" || *ext == "jpg" || *ext == "jpeg" || *ext == "webp");
}
bool is_video(const std::string& rel_path) {
  auto ext = ov_core::sys::lowercase_extension(rel_path);
  return ext && (*ext == "mp4" || *ext == "mov" || *ext == "mkv" || *ext == "webm");
}

// A clip whose speed is a whole number of 2 or more, from an in-point in its file, shows every
// step-th frame of its file from there: the step. None for other clips.
std::optional<std::int64_t> whole_step(const Clip& clip) {
  constexpr double kMaxStep = 1 << 20;
  if (cut::is_hold(clip) || clip.source_in_frame < 0) return std::nullopt;
  if (!(clip.speed >= 2.0 && clip.speed <= kMaxStep) || clip.speed != std::floor(clip.speed)) return std::nullopt;
  return static_cast<std::int64_t>(clip.speed);
}

// The run decoder's arguments for `clip`. For a whole step, ffmpeg drops the frames of the
// shot the clip leaves out right after the rate is set, before they are scaled, converted and
// piped (it still decodes each frame once, as any decoder of the file must); the frames before
// the in-point come through, for a file that ends before it. The frames piped are then
// 0 .. in - 1, in, in + step, in + 2 x step ...
std::vector<std::string> reader_args(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                     model::FrameRate rate, const Clip& clip) {
  std::vector<std::string> args = video_io::detail::decode_run_args(path, width, height, rate.num, rate.den);
  const std::optional<std::int64_t> step = whole_step(clip);
  auto vf = std::ranges::find(args, "-vf");
  if (!step || vf == args.end() || std::next(vf) == args.end()) return args;
  std::string& filters = *std::next(vf);
  if (!filters.starts_with("fps=")) return args;  // the first filter sets the rate
  const std::size_t rate_end = filters.find(',');
  const std::string select = fmt::format("select='lt(n,{0})+not(mod(n-{0},{1}))'", clip.source_in_frame, *step);
  if (rate_end == std::string::npos) filters += "," + select;
  else filters.insert(rate_end, "," + select);
  // Frames dropped are not made up for: the output keeps the frames as they come.
  args.insert(std::prev(args.end()), {"-fps_mode", "passthrough"});
  return args;
}

// One video file read forwards at the export's size and rate, for one clip from timeline frame
// `from` on: exactly the source frames the clip shows from there, by the cut's rule. A decoder
// thread passes over the frames the clip leaves out (those before its in-point, every other
// one at 2.0x, which ffmpeg has dropped already at a whole speed: see reader_args) and hands
// the rest over through a queue of a few frames, waiting while it is full, so a reader holds
// at most those and the frame last asked for; it stops once the clip's last frame is handed
// over (a hold's reader reads one). A reader started before its shot is due has done its
// start-up and its passing over by the time the shot is reached.
class VideoReader {
 public:
  VideoReader(const fs::path& path, std::uint32_t width, std::uint32_t height, model::FrameRate rate,
              const Clip& clip, std::int64_t from)
      : shared_(std::make_shared<Shared>()) {
    thread_ = std::jthread([shared = shared_, path, width, height, rate, clip, from](std::stop_token stop) {
      // The source frame of the next frame piped.
      const std::optional<std::int64_t> step = whole_step(clip);
      std::uint64_t index = 0;
      auto source_of = [&](std::uint64_t piped) -> std::uint64_t {
        const auto in = static_cast<std::uint64_t>(clip.source_in_frame);
        if (!step || piped <= in) return piped;
        const __int128 k = static_cast<__int128>(in) + static_cast<__int128>(piped - in) * *step;
        return static_cast<std::uint64_t>(std::min<__int128>(k, std::numeric_limits<std::int64_t>::max()));
      };
      std::uint64_t last_at = 0;  // the source frame last piped
      std::int64_t f = from;       // the timeline frame of the next frame wanted
      std::int64_t wanted = cut::source_frame(clip, f);
      bool all_given = false;   // the clip's last frame is handed over
      bool last_given = false;  // the last frame decoded was handed over
      Rgba8Frame passed;  // the last frame passed over, for a file that ends before the next one wanted
      auto push = [&](std::uint64_t at, Rgba8Frame& frame) {
        std::unique_lock lock(shared->mutex);
        if (!shared->changed.wait(lock, stop, [&] { return shared->queue.size() < kQueuedFrames; })) return false;
        shared->queue.emplace_back(at, std::move(frame));
        shared->changed.notify_all();
        return true;
      };
      // The run decoder's streaming form, at the timeline's rational rate; a stop kills ffmpeg.
      auto fed = video_io::detail::stream_raw_frames(
          reader_args(path, width, height, rate, clip), std::size_t{width} * height * 4,
          std::numeric_limits<std::uint64_t>::max(),
          [&](Rgba8Frame& frame) {
            const std::uint64_t at = source_of(index++);
            last_at = at;
            if (at < static_cast<std::uint64_t>(wanted)) {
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
  const Rgba8Frame* frame(std::uint64_t k) {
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
  static constexpr std::size_t kQueuedFrames = 3;
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::pair<std::uint64_t, Rgba8Frame>> queue;  // source frame index, picture
    bool ended = false;
    bool failed = false;
  };
  std::shared_ptr<Shared> shared_;
  Rgba8Frame current_;
  std::uint64_t current_index_ = 0;
  bool has_current_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace

const Clip* picture_clip(const cut::Cut& cut, std::int64_t f) {
  const cut::Picture picture = cut.picture_at(f);
  if (const auto* media = std::get_if<cut::MediaPicture>(&picture)) return media->clip;
  if (const auto* none = std::get_if<cut::NoPicture>(&picture)) return none->clip;
  return nullptr;
}

std::vector<Shot> picture_shots(const cut::Cut& cut, std::uint64_t frame_count) {
  // The picture can only change where a clip of a picture track starts or ends.
  const auto end =
      static_cast<std::int64_t>(std::min<std::uint64_t>(frame_count, std::numeric_limits<std::int64_t>::max()));
  std::vector<Shot> shots;
  const Clip* shown = nullptr;
  for (std::int64_t f : cut.picture_changes(end)) {
    const Clip* clip = picture_clip(cut, f);
    if (clip != nullptr && clip != shown) shots.push_back(Shot{clip, f});
    shown = clip;
  }
  return shots;
}

namespace {

// Pictures of the media files: stills decoded once, videos read forwards one frame at a time
// by a reader per clip, so what is held stays the same whatever the cut's length. A shot's
// reader is started while the shots before it are composed (up to kShotsAhead shots ahead),
// as its decoder takes a while to give its first frame.
class MediaSources {
 public:
  MediaSources(const CutRecords& records, std::span<const Shot> shots, std::uint32_t width, std::uint32_t height,
               std::function<void(const fs::path&, std::uint64_t)> started)
      : records_(records), width_(width), height_(height), started_(std::move(started)) {
    for (const Clip& clip : records.clips) {
      const auto* media = std::get_if<source::Media>(&clip.source);
      if (!media) continue;
      auto rel = records.media_paths.find(media->media_id.str());
      if (rel == records.media_paths.end()) continue;
      std::int64_t& end = last_end_[rel->second];
      end = std::max(end, saturating_add(clip.start_frame, std::max<std::int64_t>(clip.duration_frames, 0)));
    }
    for (const Shot& shot : shots) {
      if (video_of(*shot.clip)) video_shots_.push_back(shot);
    }
  }

  // The still a media path names, decoded on first use; none for other files or when the
  // decode failed.
  const image::RgbaImage* still(const std::string& rel_path, const fs::path& path) {
    auto it = stills_.find(rel_path);
    if (it == stills_.end()) {
      std::optional<image::RgbaImage> decoded;
      if (is_still(rel_path)) {
        if (auto read = image::decode_file(path)) decoded = std::move(*read);
      }
      it = stills_.emplace(rel_path, std::move(decoded)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Source frame k of the video `clip` shows at timeline frame f, when the file is a video the
  // run decoder can read; an index past its end gives its last frame. Nothing for other files,
  // and when the decoder gave no frame: the caller then decodes that frame alone.
  enum class VideoAnswer { NotAVideo, Frame, Empty };
  VideoAnswer video_frame(const Clip& clip, const std::string& rel_path, const fs::path& path, std::int64_t f,
                          std::uint64_t k, const Rgba8Frame*& out) {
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
    out = frame;
    return VideoAnswer::Frame;
  }

  // Before frame f is composed: readers of clips that end before f are stopped and stills no
  // later clip shows let go; the reader of the shot at f is started, and from the second frame
  // on (the first shot's decoder starts alone) those of the next kShotsAhead shots with video.
  void advance_to(std::int64_t f, std::uint64_t composed) {
    frame_ = composed;
    // A stopped decoder is reaped on its own thread; the frames go on meanwhile.
    std::erase_if(retired_, [](const VideoReader& r) { return r.finished(); });
    for (auto it = readers_.begin(); it != readers_.end();) {
      const Clip& c = *it->first;
      if (saturating_add(c.start_frame, std::max<std::int64_t>(c.duration_frames, 0)) > f) {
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
    const std::size_t last = std::min(next_shot_ + (f > 0 ? kShotsAhead : 0), video_shots_.size());
    for (std::size_t j = next_shot_ > 0 ? next_shot_ - 1 : 0; j < last; ++j) {
      const Shot& shot = video_shots_[j];
      // A shot that has begun only while its clip lasts: a reader closed at its end stays closed.
      if (shot.first_frame <= f && !model::covers(*shot.clip, f)) continue;
      if (readers_.contains(shot.clip)) continue;
      auto video = video_of(*shot.clip);
      if (failed_.contains(video->rel_path)) continue;
      start_reader(*shot.clip, video->path, shot.first_frame);
    }
  }

 private:
  static constexpr std::size_t kShotsAhead = 2;

  struct VideoFile {
    std::string rel_path;
    fs::path path;
  };
  // The file of a media clip whose picture the run decoder reads.
  std::optional<VideoFile> video_of(const Clip& clip) const {
    const auto* media = std::get_if<source::Media>(&clip.source);
    if (!media) return std::nullopt;
    auto rel = records_.media_paths.find(media->media_id.str());
    if (rel == records_.media_paths.end() || !is_video(rel->second)) return std::nullopt;
    auto path = records_.file_of(media->media_id);
    if (!path) return std::nullopt;
    return VideoFile{rel->second, std::move(*path)};
  }

  // The reader of `clip` from timeline frame `from` on.
  std::unordered_map<const Clip*, VideoReader>::iterator start_reader(const Clip& clip, const fs::path& path,
                                                                      std::int64_t from) {
    if (started_) started_(path, frame_);
    return readers_.emplace(&clip, VideoReader(path, width_, height_, records_.fps, clip, from)).first;
  }

  const CutRecords& records_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::function<void(const fs::path&, std::uint64_t)> started_;
  std::unordered_map<std::string, std::optional<image::RgbaImage>> stills_;
  // The frame after the last one any clip of a media path covers.
  std::unordered_map<std::string, std::int64_t> last_end_;
  // The shots whose picture a reader gives, in order, and the first of them not yet begun.
  std::vector<Shot> video_shots_;
  std::size_t next_shot_ = 0;
  std::uint64_t frame_ = 0;
  std::unordered_map<const Clip*, VideoReader> readers_;
  std::vector<VideoReader> retired_;  // stopped, their threads still reaping ffmpeg
  std::unordered_set<std::string> failed_;
};

// A picture the frame names, decoded: held by the caller for as long as the frame is composed.
struct Held {
  Rgba8Frame owned;
  std::optional<Source> source;
};

// The pictures a frame names, from the export's sources (or each decoded alone without them).
class Pictures {
 public:
  Pictures(const CutRecords& records, MediaSources* media, std::uint32_t width, std::uint32_t height,
           const Render3D& render_3d, std::stop_token stop)
      : records_(records), media_(media), width_(width), height_(height), render_3d_(render_3d),
        stop_(std::move(stop)) {}

  Held media(const cut::Picture& picture, std::int64_t f) const {
    Held out;
    const auto* media = std::get_if<cut::MediaPicture>(&picture);
    if (media == nullptr) return out;
    auto rel = records_.media_paths.find(media->media_id.str());
    auto path = records_.file_of(media->media_id);
    if (rel == records_.media_paths.end() || !path) return out;
    const auto k = static_cast<std::uint64_t>(media->source_frame);
    if (is_still(rel->second)) {
      const image::RgbaImage* still = nullptr;
      std::optional<image::RgbaImage> alone;
      if (media_ != nullptr) {
        still = media_->still(rel->second, *path);
      } else if (auto read = image::decode_file(*path)) {
        alone = std::move(*read);
        still = &*alone;
      }
      if (still == nullptr) return out;
      out.owned = alone ? std::move(alone->pixels) : Rgba8Frame{};
      const std::span<const std::uint8_t> px = alone ? std::span<const std::uint8_t>(out.owned)
                                                     : std::span<const std::uint8_t>(still->pixels);
      out.source = Source{Image{still->width, still->height, px}, media->still_zoom};
      return out;
    }
    // A frame past the clip's edges (a transition's other shot) is no reader's: its reader
    // reads the clip's own frames forwards.
    const bool own = media->clip != nullptr && media->source_frame >= cut::first_source_frame(*media->clip) &&
                     media->source_frame <= cut::last_source_frame(*media->clip);
    if (media_ != nullptr && own) {
      const Rgba8Frame* frame = nullptr;
      switch (media_->video_frame(*media->clip, rel->second, *path, f, k, frame)) {
        case MediaSources::VideoAnswer::Frame:
          out.source = Source{Image{width_, height_, *frame}, std::nullopt};
          return out;
        case MediaSources::VideoAnswer::Empty: return out;
        case MediaSources::VideoAnswer::NotAVideo: break;
      }
    }
    auto frame = video_io::decode_frame_rgba8(*path, records_.fps.seconds(static_cast<double>(k)), width_, height_, stop_);
    if (!frame) return out;
    out.owned = std::move(*frame);
    out.source = Source{Image{width_, height_, out.owned}, std::nullopt};
    return out;
  }

  std::optional<Rgba8Frame> scene(const std::optional<cut::ScenePicture>& scene) const {
    if (!scene || !render_3d_) return std::nullopt;
    const auto secs = static_cast<float>(records_.fps.seconds(static_cast<double>(scene->frames_in)));
    auto pixels = render_3d_(secs, width_, height_);
    if (!pixels || pixels->size() != std::size_t{width_} * height_ * 4) return std::nullopt;
    return pixels;
  }

 private:
  const CutRecords& records_;
  MediaSources* media_;
  std::uint32_t width_;
  std::uint32_t height_;
  const Render3D& render_3d_;
  std::stop_token stop_;
};

EngineResult<std::vector<std::uint8_t>> compose_frame(const Compositor& compositor, const Pictures& pictures,
                                                      const cut::Frame& frame, std::uint32_t width,
                                                      std::uint32_t height) {
  const Held picture = pictures.media(frame.picture, frame.frame);
  Held other;
  if (frame.mix) other = pictures.media(frame.mix->other, frame.frame);
  std::optional<Rgba8Frame> scene;
  if (std::holds_alternative<std::monostate>(frame.picture)) scene = pictures.scene(frame.scene);
  Sources sources;
  sources.picture = picture.source;
  sources.other = other.source;
  if (scene) sources.scene = Image{width, height, *scene};
  return compositor.compose(frame, sources, Settings{width, height, std::nullopt, false});
}

EngineError stopped() { return EngineError::media("Stopped"); }

}  // namespace

EngineResult<void> compose_cut(const CutRecords& records, const PictureJob& job, const PictureSink& sink,
                               std::stop_token stop) {
  const cut::Cut cut = records.cut();
  const auto shots = picture_shots(cut, job.first_frame + job.frame_count);
  MediaSources media(records, shots, job.width, job.height, job.decoder_started);
  const Pictures pictures(records, &media, job.width, job.height, job.render_3d, stop);
  // An export has a picture engine of its own, whether or not a frame asks for its passes.
  auto engine = gpu::PictureEngine::new_headless();
  if (!engine) return std::unexpected(engine.error());
  EnginePictureOps ops(*engine);
  const Compositor compositor(&ops, job.plugins);
  for (std::uint64_t i = 0; i < job.frame_count; ++i) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    const auto f = static_cast<std::int64_t>(job.first_frame + i);
    media.advance_to(f, i);
    const cut::Frame frame = cut.frame_at(f);
    auto pixels = compose_frame(compositor, pictures, frame, job.width, job.height);
    if (!pixels) return std::unexpected(pixels.error());
    if (auto given = sink(i, *pixels); !given) return given;
  }
  return {};
}

EngineResult<std::vector<std::uint8_t>> compose_one(const CutRecords& records, std::int64_t f, std::uint32_t width,
                                                    std::uint32_t height, PictureOps* ops,
                                                    const ov_plugins::PluginRegistry* plugins,
                                                    const Render3D& render_3d, std::stop_token stop) {
  const cut::Cut cut = records.cut();
  const Pictures pictures(records, nullptr, width, height, render_3d, std::move(stop));
  return compose_frame(Compositor(ops, plugins), pictures, cut.frame_at(f), width, height);
}

std::vector<std::uint8_t> sheet_tile(const CutRecords& records, std::int64_t f, std::uint32_t width,
                                     std::uint32_t height, PictureOps* ops, const ov_plugins::PluginRegistry* plugins,
                                     std::stop_token stop) {
  auto grey = [&](std::uint8_t level) {
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4, level);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    return out;
  };
  const cut::Cut cut = records.cut();
  const cut::Frame frame = cut.frame_at(f);
  const auto* media = std::get_if<cut::MediaPicture>(&frame.picture);
  if (media == nullptr || !records.media_paths.contains(media->media_id.str())) return grey(18);
  const Render3D no_3d;
  const Pictures pictures(records, nullptr, width, height, no_3d, std::move(stop));
  const Held picture = pictures.media(frame.picture, f);
  if (!picture.source) return grey(24);
  Held other;
  if (frame.mix) other = pictures.media(frame.mix->other, f);
  Sources sources;
  sources.picture = picture.source;
  sources.other = other.source;
  auto composed = Compositor(ops, plugins).compose(frame, sources, Settings{width, height, std::nullopt, false});
  return composed ? std::move(*composed) : grey(24);
}

}  // namespace ov_engine::compose

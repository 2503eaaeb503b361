#include "ov/engine/cut_pictures.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/shot_reader.hpp"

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
      transitions, fps);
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

// Pictures of the media files: stills decoded once, videos read forwards by a shot reader per
// clip (the viewer's decoder and numbering of frames), so what is held stays the same whatever
// the cut's length. A shot's reader is started while the shots before it are composed (up to
// kShotsAhead shots ahead), as its decoder takes a while to give its first frame. A
// transition's frames past a clip's edges come from a reader of their own, which goes once a
// frame no longer asks for it.
class MediaSources {
 public:
  MediaSources(const CutRecords& records, std::span<const Shot> shots, std::uint32_t width, std::uint32_t height,
               std::function<void(const fs::path&, std::uint64_t)> started,
               std::optional<video_io::PlanarLayout> planar = std::nullopt, video_io::ColourTags colour = {})
      : records_(records), width_(width), height_(height), started_(std::move(started)), planar_(planar),
        colour_(colour), source_(video_io::shot_frame_source(kShotsAhead + 4)) {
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

  video_io::FrameSource& source() { return *source_; }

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

  // The picture the video `clip` shows at timeline frame f (past its edges when `beyond`), when
  // the file is a video a reader can read; past its end, its last frame. Nothing for other
  // files, and when the file gave no picture.
  enum class VideoAnswer { NotAVideo, Frame, Empty };
  VideoAnswer video_frame(const Clip& clip, const std::string& rel_path, const fs::path& path, std::int64_t f,
                          bool beyond, const Rgba8Frame*& out, bool& planar) {
    if (!is_video(rel_path)) return VideoAnswer::NotAVideo;
    if (failed_.contains(rel_path)) return VideoAnswer::Empty;
    auto& readers = beyond ? beyond_ : readers_;
    auto reader = readers.find(&clip);
    if (reader != readers.end() && reader->second.spec().from > f) {
      // Frames only move forwards in a reader: an earlier one starts a new reader.
      retire(reader->second);
      readers.erase(reader);
      reader = readers.end();
    }
    if (reader == readers.end()) reader = start_reader(clip, path, f, beyond);
    if (beyond) beyond_used_.insert(&clip);
    const Rgba8Frame* frame = reader->second.frame(f);
    if (frame == nullptr) {
      failed_.insert(rel_path);
      retire(reader->second);
      readers.erase(reader);
      return VideoAnswer::Empty;
    }
    out = frame;
    planar = !reader->second.spec().planar_format.empty();
    return VideoAnswer::Frame;
  }

  // Before frame f is composed: readers of clips that end before f are stopped, and those of
  // frames past a clip's edges that the last frame did not ask for; stills no later clip shows
  // are let go; the reader of the shot at f is started, and from the second frame on (the
  // first shot's decoder starts alone) those of the next kShotsAhead shots with video.
  void advance_to(std::int64_t f, std::uint64_t composed) {
    frame_ = composed;
    // A stopped decoder ends on its own thread; the frames go on meanwhile.
    std::erase_if(retired_, [](const video_io::ShotReader& r) { return r.finished(); });
    for (auto it = readers_.begin(); it != readers_.end();) {
      const Clip& c = *it->first;
      if (saturating_add(c.start_frame, std::max<std::int64_t>(c.duration_frames, 0)) > f) {
        ++it;
        continue;
      }
      retire(it->second);
      it = readers_.erase(it);
    }
    for (auto it = beyond_.begin(); it != beyond_.end();) {
      if (beyond_used_.contains(it->first)) {
        ++it;
        continue;
      }
      retire(it->second);
      it = beyond_.erase(it);
    }
    beyond_used_.clear();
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
      start_reader(*shot.clip, video->path, std::max(shot.first_frame, f), false);
    }
  }

 private:
  static constexpr std::size_t kShotsAhead = 2;
  // How far a reader of frames past a clip's edge may read: longer than any transition the
  // media allow in practice; it decodes only a few frames ahead of what is asked.
  static constexpr std::int64_t kBeyondFrames = 1 << 16;

  struct VideoFile {
    std::string rel_path;
    fs::path path;
  };
  // The file of a media clip whose picture a reader reads.
  std::optional<VideoFile> video_of(const Clip& clip) const {
    const auto* media = std::get_if<source::Media>(&clip.source);
    if (!media) return std::nullopt;
    auto rel = records_.media_paths.find(media->media_id.str());
    if (rel == records_.media_paths.end() || !is_video(rel->second)) return std::nullopt;
    auto path = records_.file_of(media->media_id);
    if (!path) return std::nullopt;
    return VideoFile{rel->second, std::move(*path)};
  }

  // The reader of `clip` from timeline frame `from` on: to its end, or past its edges.
  std::unordered_map<const Clip*, video_io::ShotReader>::iterator start_reader(const Clip& clip, const fs::path& path,
                                                                              std::int64_t from, bool beyond) {
    if (started_) started_(path, frame_);
    video_io::ShotSpec spec;
    spec.path = path;
    spec.clip = clip;
    spec.from = from;
    spec.to = beyond ? saturating_add(from, kBeyondFrames) : cut::clip_end(clip);
    spec.beyond = beyond;
    spec.rate = records_.fps;
    spec.width = width_;
    spec.height = height_;
    // A shot's own frames come in the delivery's code values where its file allows; those past
    // its edges are only ever mixed into a transition, which is composed.
    if (!beyond && keeps_code_values(path)) spec.planar_format = std::string(planar_->name);
    auto& readers = beyond ? beyond_ : readers_;
    return readers.insert_or_assign(&clip, video_io::ShotReader(std::move(spec), source_)).first;
  }

  // Whether the file's pictures can go to the delivery in their own code values: it is Y'CbCr
  // of the delivery's matrix and range and fills the picture.
  bool keeps_code_values(const fs::path& path) {
    if (!planar_) return false;
    const std::string key = path.string();
    auto known = keeps_.find(key);
    if (known != keeps_.end()) return known->second;
    bool keeps = false;
    if (auto probed = source_->probe(path, {})) {
      const image::Size fitted = video_io::fit_inside(probed->width, probed->height, width_, height_);
      auto info = source_->picture_info(path);
      keeps = info && fitted.width == width_ && fitted.height == height_ &&
              info->colour.matrix == colour_.matrix && info->colour.full_range == colour_.full_range;
    }
    keeps_.emplace(key, keeps);
    return keeps;
  }

  void retire(video_io::ShotReader& reader) {
    reader.stop();
    retired_.push_back(std::move(reader));
  }

  const CutRecords& records_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::function<void(const fs::path&, std::uint64_t)> started_;
  std::optional<video_io::PlanarLayout> planar_;
  video_io::ColourTags colour_;
  std::unordered_map<std::string, bool> keeps_;
  std::shared_ptr<video_io::FrameSource> source_;
  std::unordered_map<std::string, std::optional<image::RgbaImage>> stills_;
  // The frame after the last one any clip of a media path covers.
  std::unordered_map<std::string, std::int64_t> last_end_;
  // The shots whose picture a reader gives, in order, and the first of them not yet begun.
  std::vector<Shot> video_shots_;
  std::size_t next_shot_ = 0;
  std::uint64_t frame_ = 0;
  std::unordered_map<const Clip*, video_io::ShotReader> readers_;
  std::unordered_map<const Clip*, video_io::ShotReader> beyond_;
  std::unordered_set<const Clip*> beyond_used_;  // by the frame being composed
  std::vector<video_io::ShotReader> retired_;     // stopped, their threads still ending
  std::unordered_set<std::string> failed_;
};

// What a picture leaves uncovered where its aspect is not the output's.
constexpr std::array<std::uint8_t, 4> kBars{5, 5, 5, 255};

// A picture the frame names, decoded: held by the caller for as long as the frame is composed.
// A reader that keeps its file's code values gives `planar` (the delivery's layout at the
// output size) in place of `source`.
struct Held {
  Rgba8Frame owned;
  std::optional<Source> source;
  std::span<const std::uint8_t> planar;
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
    // A frame past the clip's edges (a transition's other shot) comes from a reader of those.
    const bool own = media->clip != nullptr && media->source_frame >= cut::first_source_frame(*media->clip) &&
                     media->source_frame <= cut::last_source_frame(*media->clip) && model::covers(*media->clip, f);
    if (media_ != nullptr && media->clip != nullptr) {
      const Rgba8Frame* frame = nullptr;
      bool planar = false;
      switch (media_->video_frame(*media->clip, rel->second, *path, f, !own, frame, planar)) {
        case MediaSources::VideoAnswer::Frame:
          if (planar) out.planar = *frame;
          else out.source = Source{Image{width_, height_, *frame}, std::nullopt};
          return out;
        case MediaSources::VideoAnswer::Empty: return out;
        case MediaSources::VideoAnswer::NotAVideo: break;
      }
    }
    // Alone: the file's frame at the instant the cut names, through the same decoder.
    std::shared_ptr<video_io::FrameSource> alone;
    video_io::FrameSource* source = media_ != nullptr ? &media_->source() : (alone = video_io::shot_frame_source(1)).get();
    auto frame = video_io::read_frame_at(*source, *path, media->secs, width_, height_, kBars, stop_);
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

// A picture given in the delivery's code values, in RGBA8 for the picture engine.
void to_rgba(Held& held, const PictureJob& job) {
  if (held.planar.empty() || !job.planar) return;
  video_io::planar_to_rgba(held.planar, *job.planar, job.width, job.height, job.colour, held.owned);
  held.planar = {};
  held.source = Source{Image{job.width, job.height, held.owned}, std::nullopt};
}

EngineResult<std::vector<std::uint8_t>> compose_held(const Compositor& compositor, const Pictures& pictures,
                                                     const cut::Frame& frame, Held picture, const PictureJob& job) {
  Held other;
  if (frame.mix) other = pictures.media(frame.mix->other, frame.frame);
  to_rgba(picture, job);
  to_rgba(other, job);
  const std::uint32_t width = job.width;
  const std::uint32_t height = job.height;
  std::optional<Rgba8Frame> scene;
  if (std::holds_alternative<std::monostate>(frame.picture)) scene = pictures.scene(frame.scene);
  Sources sources;
  sources.picture = picture.source;
  sources.other = other.source;
  if (scene) sources.scene = Image{width, height, *scene};
  return compositor.compose(frame, sources, Settings{width, height, std::nullopt, false});
}

EngineResult<std::vector<std::uint8_t>> compose_frame(const Compositor& compositor, const Pictures& pictures,
                                                      const cut::Frame& frame, std::uint32_t width,
                                                      std::uint32_t height) {
  PictureJob job;
  job.width = width;
  job.height = height;
  return compose_held(compositor, pictures, frame, pictures.media(frame.picture, frame.frame), job);
}

EngineError stopped() { return EngineError::media("Stopped"); }

// Where composing left a picture given in code values as it was (a title over part of it), its
// code values go on: `out` (the composed frame converted) takes the source's wherever every
// pixel a chroma sample covers came out of the compositor as it went in.
void keep_unchanged(std::span<const std::uint8_t> source, std::span<const std::uint8_t> before,
                    std::span<const std::uint8_t> after, const video_io::PlanarLayout& l, std::uint32_t w,
                    std::uint32_t h, std::vector<std::uint8_t>& out) {
  const std::size_t sample = l.bits > 8 ? 2 : 1;
  const std::size_t pixels = std::size_t{w} * h;
  if (before.size() < pixels * 4 || after.size() < pixels * 4 || source.size() != out.size()) return;
  const std::uint32_t cw = (w + (1u << l.chroma_x_shift) - 1) >> l.chroma_x_shift;
  const std::uint32_t ch = (h + (1u << l.chroma_y_shift) - 1) >> l.chroma_y_shift;
  const std::size_t luma = pixels * sample;
  const std::size_t chroma = std::size_t{cw} * ch * sample;
  for (std::uint32_t cy = 0; cy < ch; ++cy) {
    const std::uint32_t y0 = cy << l.chroma_y_shift, y1 = std::min(h, (cy + 1) << l.chroma_y_shift);
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      const std::uint32_t x0 = cx << l.chroma_x_shift, x1 = std::min(w, (cx + 1) << l.chroma_x_shift);
      bool same = true;
      for (std::uint32_t y = y0; y < y1 && same; ++y)
        same = std::memcmp(before.data() + (std::size_t{y} * w + x0) * 4, after.data() + (std::size_t{y} * w + x0) * 4,
                           std::size_t{x1 - x0} * 4) == 0;
      if (!same) continue;
      for (std::uint32_t y = y0; y < y1; ++y)
        std::memcpy(out.data() + (std::size_t{y} * w + x0) * sample, source.data() + (std::size_t{y} * w + x0) * sample,
                    std::size_t{x1 - x0} * sample);
      const std::size_t c = (std::size_t{cy} * cw + cx) * sample;
      std::memcpy(out.data() + luma + c, source.data() + luma + c, sample);
      std::memcpy(out.data() + luma + chroma + c, source.data() + luma + chroma + c, sample);
    }
  }
}

}  // namespace

bool plain_picture(const cut::Frame& frame, const ov_plugins::PluginRegistry* registry) {
  if (!std::holds_alternative<cut::MediaPicture>(frame.picture) || !frame.titles.empty()) return false;
  if (frame.mix && (frame.mix->amount > 0.0f || frame.mix->level < 1.0f)) return false;
  return untouched(frame, Settings{}, registry);
}

video_io::ColourTags delivery_colour(const CutRecords& records) {
  const cut::Cut cut = records.cut();
  std::int64_t end = 0;
  for (const Clip& c : records.clips)
    end = std::max(end, saturating_add(c.start_frame, std::max<std::int64_t>(c.duration_frames, 0)));
  for (const Shot& shot : picture_shots(cut, static_cast<std::uint64_t>(end))) {
    const auto* media = std::get_if<source::Media>(&shot.clip->source);
    if (media == nullptr) continue;
    auto rel = records.media_paths.find(media->media_id.str());
    auto path = records.file_of(media->media_id);
    if (rel == records.media_paths.end() || !path || !is_video(rel->second)) continue;
    if (auto info = video_io::read_picture_info(*path)) return info->colour;
  }
  return video_io::implied_colour(1920, 1080);
}

EngineResult<void> compose_cut(const CutRecords& records, const PictureJob& job, const PictureSink& sink,
                               std::stop_token stop) {
  const cut::Cut cut = records.cut();
  const auto shots = picture_shots(cut, job.first_frame + job.frame_count);
  MediaSources media(records, shots, job.width, job.height, job.decoder_started, job.planar, job.colour);
  const Pictures pictures(records, &media, job.width, job.height, job.render_3d, stop);
  // An export has a picture engine of its own, whether or not a frame asks for its passes.
  auto engine = gpu::PictureEngine::new_headless();
  if (!engine) return std::unexpected(engine.error());
  EnginePictureOps ops(*engine);
  const Compositor compositor(&ops, job.plugins, job.title_font);
  std::vector<std::uint8_t> converted;
  std::vector<std::uint8_t> before;
  for (std::uint64_t i = 0; i < job.frame_count; ++i) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    const auto f = static_cast<std::int64_t>(job.first_frame + i);
    media.advance_to(f, i);
    const cut::Frame frame = cut.frame_at(f);
    Held picture = pictures.media(frame.picture, f);
    if (!picture.planar.empty() && plain_picture(frame, job.plugins)) {
      // Nothing to compose: the file's code values go on as they are.
      if (auto given = sink(i, picture.planar); !given) return given;
      continue;
    }
    // A picture in code values keeps them wherever composing leaves it as it was.
    const std::span<const std::uint8_t> source = picture.planar;
    if (!source.empty()) {
      to_rgba(picture, job);
      before.assign(picture.owned.begin(), picture.owned.end());
    }
    auto pixels = compose_held(compositor, pictures, frame, std::move(picture), job);
    if (!pixels) return std::unexpected(pixels.error());
    if (job.planar) {
      video_io::rgba_to_planar(*pixels, *job.planar, job.width, job.height, job.colour, converted);
      if (!source.empty()) keep_unchanged(source, before, *pixels, *job.planar, job.width, job.height, converted);
      if (auto given = sink(i, converted); !given) return given;
    } else if (auto given = sink(i, *pixels); !given) {
      return given;
    }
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

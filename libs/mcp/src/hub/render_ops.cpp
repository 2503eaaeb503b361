// Headless renders of a timeline: the cut export (every frame composed on a picture engine of
// its own, graded, run through its plug-ins, titled, then encoded as H.264 with a mono mix) and
// the frame sheet (raw media frames laid out as a PNG contact sheet). Both run on the caller's
// thread, hold the engine lock only while they read the timeline, and keep nothing afterwards
// but their file.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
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
#include "render_plan.hpp"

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

float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }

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

float title_opacity(const Clip& clip, int64_t frame) {
  const auto since_start = static_cast<float>(static_cast<__int128>(frame) - clip.start_frame);
  const auto before_end =
      static_cast<float>(static_cast<__int128>(clip.start_frame) + clip.duration_frames - 1 - frame);
  return std::min(clamp01(since_start / 10.0f), clamp01(before_end / 10.0f));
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

std::optional<fs::path> media_file(const fs::path& project_root, const MediaPaths& paths, const std::string& media_id) {
  auto it = paths.find(media_id);
  if (it == paths.end()) return std::nullopt;
  // A bin item's path comes from the project; it must not lead out of the project folder.
  auto resolved = ov_core::sys::resolve_under(project_root, it->second);
  if (!resolved) return std::nullopt;
  return *resolved;
}

// ---- Sound track ----

namespace {

struct TrackSound {
  audio::AudioRole role;
  float gain;
};

std::optional<TrackSound> track_sound(TrackKind kind) {
  switch (kind) {
    case TrackKind::Dialogue: return TrackSound{audio::AudioRole::Dialogue, 0.9f};
    case TrackKind::Music: return TrackSound{audio::AudioRole::Music, 0.72f};  // ducked under dialogue
    case TrackKind::Sfx: return TrackSound{audio::AudioRole::Effects, 0.9f};
    default: return std::nullopt;
  }
}

// The synthetic sound a title text names, exactly as written.
std::vector<float> synthetic_sound(const std::string& text, float seconds, uint64_t keep) {
  static const std::map<std::string, uint8_t, std::less<>> kEffects{
      {"sfx:riser", audio::kSfxRiser}, {"sfx:subhit", audio::kSfxBoom}, {"sfx:boom", audio::kSfxBoom},
      {"sfx:braam", audio::kSfxBraam}, {"sfx:whoosh", audio::kSfxWhoosh}};
  if (text == "sfx:bed") return audio::synthesize_cinema_bed(kSoundRate, seconds, keep);
  auto it = kEffects.find(text);
  if (it == kEffects.end()) return {};
  return audio::synthesize_trailer_sfx(it->second, kSoundRate, seconds, keep);
}

std::vector<float> media_sound(const SoundTrackInputs& in, const Clip& clip, const source::Media& media, float seconds,
                               uint64_t keep) {
  auto path = media_file(in.project_root, in.media_paths, media.media_id.str());
  if (!path) return {};
  auto decoded = audio::decode_audio_file_mono_f32(*path, kSoundRate);
  if (!decoded) return {};
  const uint64_t skip = audio::detail::saturating_u64(static_cast<double>(std::max<int64_t>(clip.source_in_frame, 0)) /
                                                      static_cast<double>(in.fps) * kSoundRate);
  if (skip >= decoded->size()) return {};
  const uint64_t wanted =
      audio::detail::saturating_u64(std::ceil(static_cast<double>(seconds * static_cast<float>(kSoundRate))));
  const uint64_t count = std::min({decoded->size() - skip, wanted, keep});
  return std::vector<float>(decoded->begin() + static_cast<std::ptrdiff_t>(skip),
                            decoded->begin() + static_cast<std::ptrdiff_t>(skip + count));
}

}  // namespace

uint64_t sound_mix_length(uint64_t frame_count, uint32_t fps) {
  const float secs = static_cast<float>(frame_count) / static_cast<float>(std::max<uint32_t>(fps, 1));
  return audio::detail::saturating_u64(std::ceil(static_cast<double>(secs * static_cast<float>(kSoundRate))));
}

std::vector<audio::AudioTrackClip> sound_track_clips(const SoundTrackInputs& in) {
  std::vector<audio::AudioTrackClip> out;
  if (in.clips.empty() || in.tracks.empty()) return out;
  const uint32_t fps = std::max<uint32_t>(in.fps, 1);
  const uint64_t mix_len = sound_mix_length(in.frame_count, fps);
  for (const Clip& clip : in.clips) {
    auto track = std::ranges::find_if(in.tracks, [&](const Track& t) { return t.id == clip.track_id; });
    if (track == in.tracks.end() || track->muted) continue;
    auto sound = track_sound(track->kind);
    if (!sound) continue;

    const float seconds =
        static_cast<float>(std::max<int64_t>(clip.duration_frames, 1)) / static_cast<float>(fps);
    const uint64_t start = audio::detail::saturating_u64(static_cast<double>(std::max<int64_t>(clip.start_frame, 0)) /
                                                         static_cast<double>(fps) * kSoundRate);
    // Samples beyond the mix's end plus one fade-out are never heard and do not change the fade
    // of those that are.
    const uint64_t audible = start >= mix_len ? 0 : mix_len - start;
    const uint64_t keep = audible > std::numeric_limits<uint64_t>::max() - kSoundFadeOut
                              ? std::numeric_limits<uint64_t>::max()
                              : audible + kSoundFadeOut;

    std::vector<float> samples;
    if (const auto* title = std::get_if<source::Title>(&clip.source)) {
      samples = synthetic_sound(title->text, seconds, keep);
    } else if (const auto* media = std::get_if<source::Media>(&clip.source)) {
      samples = media_sound(in, clip, *media, seconds, keep);
    }
    if (samples.empty()) continue;
    out.push_back(audio::AudioTrackClip{std::move(samples), start, kSoundFadeIn, kSoundFadeOut, sound->gain, false,
                                        sound->role});
  }
  return out;
}

std::expected<std::optional<fs::path>, std::string> build_sound_track(const SoundTrackInputs& in) {
  auto clips = sound_track_clips(in);
  if (clips.empty()) return std::nullopt;
  const auto mix = audio::mix_audio_tracks(clips, sound_mix_length(in.frame_count, in.fps), kDuckDb);
  const fs::path path = in.project_root / fmt::format("media/cache/mix_{}.wav", ov_core::ids::uuid_v4_hex());
  auto written = audio::write_mono_wav_16bit(path, mix, kSoundRate);
  if (!written) return std::unexpected(written.error().message());
  return path;
}

}  // namespace render

namespace {

using render::Clip;
using render::MediaPaths;
using render::Track;
using Rgba8Frame = video_io::Rgba8Frame;
using TextResult = std::expected<json::Value, std::string>;

// The largest picture side the picture engine and the 3D renderer accept.
constexpr uint32_t kMaxExportSide = 8192;
// What an export may hold in memory at once: every finished frame until the encode, and the mix.
constexpr uint64_t kMaxExportBytes = uint64_t{4} << 30;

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
  MediaPaths media_paths;
  uint32_t fps = 1;
};

std::expected<TimelineData, std::string> read_timeline(MultiAgentHub::EngineLock& engine_lock,
                                                       const std::optional<std::string>& timeline_id,
                                                       bool with_tracks) {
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

  if (with_tracks) {
    auto tracks = store.list_tracks_for_timeline(data.timeline.id);
    if (!tracks) return std::unexpected(tracks.error().display());
    data.tracks = std::move(*tracks);
  }
  auto clips = store.list_clips_for_timeline(data.timeline.id);
  if (!clips) return std::unexpected(clips.error().display());
  data.clips = std::move(*clips);
  auto media = store.list_media_newest_first();
  if (!media) return std::unexpected(media.error().display());
  for (MediaItem& item : *media) data.media_paths.emplace(item.id.str(), std::move(item.rel_path));

  data.fps = std::max<uint32_t>(data.timeline.fps_num, 1);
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

ov_engine::GradeParams clip_grade(const Clip& clip) {
  if (!clip.grade_json) return {};
  auto grade = ov_engine::GradeParams::deserialize(*clip.grade_json);
  return grade ? *grade : ov_engine::GradeParams{};
}

// Decoded pictures of the media files, by path relative to the project.
struct MediaCache {
  std::unordered_map<std::string, ov_engine::image::RgbaImage> stills;
  std::unordered_map<std::string, std::vector<Rgba8Frame>> videos;
};

// How many frames of each media file the export can show: one past the highest source frame
// any clip of the file asks for within the export. Decoding more would change nothing, since a
// later index reuses the last frame.
std::unordered_map<std::string, uint64_t> frames_needed(const TimelineData& tl, uint64_t frame_count) {
  std::unordered_map<std::string, uint64_t> needed;
  const int64_t last_frame = static_cast<int64_t>(frame_count) - 1;
  for (const Clip& clip : tl.clips) {
    const auto* media = std::get_if<source::Media>(&clip.source);
    if (!media || clip.duration_frames <= 0 || clip.start_frame > last_frame) continue;
    auto path = tl.media_paths.find(media->media_id.str());
    if (path == tl.media_paths.end()) continue;
    const int64_t clip_last = std::min(render::saturating_add(clip.start_frame, clip.duration_frames - 1), last_frame);
    if (clip_last < 0) continue;
    const __int128 k = static_cast<__int128>(clip_last) - clip.start_frame + clip.source_in_frame;
    const uint64_t count = k < 0 ? 1 : static_cast<uint64_t>(std::min<__int128>(k + 1, std::numeric_limits<int64_t>::max()));
    uint64_t& n = needed[path->second];
    n = std::max(n, count);
  }
  return needed;
}

MediaCache decode_media_ahead(const fs::path& root, const TimelineData& tl, uint32_t width, uint32_t height,
                              uint64_t frame_count) {
  MediaCache cache;
  const auto needed = frames_needed(tl, frame_count);
  const uint64_t run_length = std::max<uint64_t>(frame_count, 300);
  for (const Clip& clip : tl.clips) {
    const auto* media = std::get_if<source::Media>(&clip.source);
    if (!media) continue;
    auto rel = tl.media_paths.find(media->media_id.str());
    if (rel == tl.media_paths.end()) continue;
    const std::string& rel_path = rel->second;
    if (cache.stills.contains(rel_path) || cache.videos.contains(rel_path)) continue;
    auto wanted = needed.find(rel_path);
    if (wanted == needed.end()) continue;  // no frame of the export shows it
    auto path = render::media_file(root, tl.media_paths, media->media_id.str());
    if (!path) continue;
    // The kind of file is what the bin item's name says, not the name a link points to.
    auto ext = render::lowercase_extension(root / rel_path);
    if (!ext) continue;
    if (*ext == "png" || *ext == "jpg" || *ext == "jpeg" || *ext == "webp") {
      if (auto image = ov_engine::image::decode_file(*path)) cache.stills.emplace(rel_path, std::move(*image));
    } else if (*ext == "mp4" || *ext == "mov" || *ext == "mkv" || *ext == "webm") {
      auto frames = video_io::decode_video_frames_fit_rgba8(*path, width, height, tl.fps,
                                                            std::min(run_length, wanted->second));
      if (frames) cache.videos.emplace(rel_path, std::move(*frames));
    }
  }
  return cache;
}

struct Picture {
  Rgba8Frame frame;
  ov_engine::GradeParams grade;
};

// Composes one frame before grading: the first unmuted video track (by order) with a clip at f,
// else the 3D rail, else a dark frame.
class FrameComposer {
 public:
  FrameComposer(const fs::path& root, const TimelineData& tl, const MediaCache& cache, uint32_t width,
                uint32_t height, const std::optional<ov_3d::renderer::Renderer3D>& renderer,
                const std::optional<ov_3d::scene::Scene3D>& scene)
      : root_(root), tl_(tl), cache_(cache), width_(width), height_(height), renderer_(renderer), scene_(scene) {
    for (const Track& t : tl.tracks) {
      if (t.kind == TrackKind::Video && !t.muted) picture_tracks_.push_back(&t);
    }
    std::ranges::stable_sort(picture_tracks_, {}, [](const Track* t) { return t->order_index; });
  }

  Picture compose(int64_t f) const {
    for (const Track* track : picture_tracks_) {
      for (const Clip& clip : tl_.clips) {
        if (clip.track_id == track->id && render::covers(clip, f)) return {picture_of(clip, f), clip_grade(clip)};
      }
    }
    return {rail_picture(f), {}};
  }

 private:
  Rgba8Frame picture_of(const Clip& clip, int64_t f) const {
    const auto* media = std::get_if<source::Media>(&clip.source);
    if (!media) return solid(width_, height_, kNoPicture);
    auto rel = tl_.media_paths.find(media->media_id.str());
    if (rel == tl_.media_paths.end()) return solid(width_, height_, kMissingMedia);
    const __int128 raw_k = static_cast<__int128>(f) - clip.start_frame + clip.source_in_frame;
    const uint64_t k =
        raw_k < 0 ? 0 : static_cast<uint64_t>(std::min<__int128>(raw_k, std::numeric_limits<int64_t>::max()));

    if (auto still = cache_.stills.find(rel->second); still != cache_.stills.end()) {
      // Stills drift from 1.00 to 1.06 over the clip.
      const float t = std::min(std::max(static_cast<float>(static_cast<__int128>(f) - clip.start_frame) /
                                            static_cast<float>(std::max<int64_t>(clip.duration_frames, 1)),
                                        0.0f),
                               1.0f);
      return video_io::render_still_ken_burns_rgba8(still->second, width_, height_, 1.0f + 0.06f * t, 0.0f);
    }
    if (auto video = cache_.videos.find(rel->second); video != cache_.videos.end()) {
      if (video->second.empty()) return solid(width_, height_, kMissingMedia);
      return video->second[std::min<uint64_t>(k, video->second.size() - 1)];
    }
    auto path = render::media_file(root_, tl_.media_paths, media->media_id.str());
    if (!path) return solid(width_, height_, kMissingMedia);
    auto frame = video_io::decode_frame_rgba8(*path, static_cast<double>(k) / tl_.fps, width_, height_);
    return frame ? std::move(*frame) : solid(width_, height_, kMissingMedia);
  }

  Rgba8Frame rail_picture(int64_t f) const {
    const Clip* rail = nullptr;
    for (const Clip& clip : tl_.clips) {
      if (!std::holds_alternative<source::ThreeDScene>(clip.source) || !render::covers(clip, f)) continue;
      auto track = std::ranges::find_if(tl_.tracks, [&](const Track& t) { return t.id == clip.track_id; });
      if (track == tl_.tracks.end() || track->kind != TrackKind::ThreeD || track->muted) continue;
      rail = &clip;
      break;
    }
    if (!rail || !renderer_ || !scene_) return solid(width_, height_, kNoPicture);
    const float secs = static_cast<float>(static_cast<__int128>(f) - rail->start_frame) / static_cast<float>(tl_.fps);
    auto pixels = renderer_->render_scene_rgba8(*scene_, width_, height_, ov_3d::scene::RenderPassMode::PbrBeauty,
                                                std::nullopt, secs);
    return pixels ? std::move(*pixels) : solid(width_, height_, kFailed3d);
  }

  const fs::path& root_;
  const TimelineData& tl_;
  const MediaCache& cache_;
  uint32_t width_;
  uint32_t height_;
  const std::optional<ov_3d::renderer::Renderer3D>& renderer_;
  const std::optional<ov_3d::scene::Scene3D>& scene_;
  std::vector<const Track*> picture_tracks_;
};

// Draws every title clip at f over the frame, in clip order, except plug-in and sound cues.
void draw_titles(Rgba8Frame& frame, const TimelineData& tl, int64_t f, uint32_t width, uint32_t height) {
  for (const Clip& clip : tl.clips) {
    const auto* title = std::get_if<source::Title>(&clip.source);
    if (!title || !render::covers(clip, f)) continue;
    auto track = std::ranges::find_if(tl.tracks, [&](const Track& t) { return t.id == clip.track_id; });
    if (track == tl.tracks.end() || track->muted) continue;
    if (track->kind != TrackKind::Plugins && track->kind != TrackKind::Titles && track->kind != TrackKind::Video) continue;
    if (title->text.starts_with("plugin:") || title->text.starts_with("sfx:")) continue;
    ov_engine::titles::draw_title_overlay(frame, width, height, title->text, render::title_opacity(clip, f));
  }
}

// Refuses what the GPU or the machine's memory cannot take before any work starts.
std::optional<std::string> check_export_size(uint64_t frame_count, uint32_t fps, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxExportSide || height > kMaxExportSide) {
    return fmt::format("Export size {}x{} is out of range: width and height must be between 1 and {}", width, height,
                       kMaxExportSide);
  }
  // Each held frame costs its pixels and the bookkeeping of one allocation.
  const unsigned __int128 frames = static_cast<unsigned __int128>(frame_count) * (uint64_t{width} * height * 4 + 64);
  // The mix, its ducking key and envelope: three floats a sample.
  const unsigned __int128 sound = static_cast<unsigned __int128>(render::sound_mix_length(frame_count, fps)) * 12;
  if (frames + sound > kMaxExportBytes) {
    return fmt::format("Export too large: {} frames at {}x{} need more than {} GiB of memory; lower max_frames or the size",
                       frame_count, width, height, kMaxExportBytes >> 30);
  }
  return std::nullopt;
}

// ---- Frame sheet ----

Rgba8Frame sheet_tile(const fs::path& root, const TimelineData& tl, int64_t f) {
  auto clip = std::ranges::find_if(tl.clips, [&](const Clip& c) { return render::covers(c, f); });
  if (clip == tl.clips.end()) return solid(kTileWidth, kTileHeight, kSheetNoMedia);
  const auto* media = std::get_if<source::Media>(&clip->source);
  if (!media || !tl.media_paths.contains(media->media_id.str())) return solid(kTileWidth, kTileHeight, kSheetNoMedia);
  auto path = render::media_file(root, tl.media_paths, media->media_id.str());
  if (!path) return solid(kTileWidth, kTileHeight, kSheetDecodeFailed);
  const double secs = static_cast<double>(static_cast<__int128>(f) - clip->start_frame + clip->source_in_frame) /
                      static_cast<double>(tl.fps);
  auto frame = video_io::decode_frame_rgba8(*path, secs, kTileWidth, kTileHeight);
  return frame ? std::move(*frame) : solid(kTileWidth, kTileHeight, kSheetDecodeFailed);
}

}  // namespace

TextResult MultiAgentHub::export_cut_headless(const std::optional<std::string>& timeline_id, uint64_t max_frames,
                                              uint32_t width, uint32_t height) const {
  auto read = read_timeline(engine(), timeline_id, true);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;
  const fs::path& root = project_root_;

  const uint64_t frame_count = render::export_frame_count(tl.clips, max_frames);
  if (auto refused = check_export_size(frame_count, tl.fps, width, height)) return std::unexpected(*refused);

  auto picture_engine = ov_engine::gpu::PictureEngine::new_headless();
  if (!picture_engine) return std::unexpected(picture_engine.error().display());

  const MediaCache cache =
      tl.clips.empty() ? MediaCache{} : decode_media_ahead(root, tl, width, height, frame_count);

  std::vector<Rgba8Frame> frames;
  frames.reserve(frame_count);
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

    const FrameComposer composer(root, tl, cache, width, height, renderer, scene);
    const auto key = export_key();
    for (uint64_t i = 0; i < frame_count; ++i) {
      const auto f = static_cast<int64_t>(i);
      Picture picture = composer.compose(f);
      auto graded = picture_engine->process_frame_rgba8(width, height, picture.frame, picture.grade, key, 1.0f);
      if (!graded) return std::unexpected(graded.error().display());
      Rgba8Frame frame = std::move(*graded);

      const auto passes = ov_plugins::collect_plugin_passes(tl.clips, tl.tracks, f, *registry);
      if (!passes.empty()) {
        auto stacked = picture_engine->apply_plugin_stack_rgba8(width, height, frame, passes, false,
                                                                static_cast<float>(f));
        if (stacked) frame = std::move(*stacked);
      }
      draw_titles(frame, tl, f, width, height);
      frames.push_back(std::move(frame));
    }
  }

  auto wav = render::build_sound_track(render::SoundTrackInputs{tl.tracks, tl.clips, tl.media_paths, root, tl.fps,
                                                                frame_count});
  if (!wav) return std::unexpected(wav.error());

  const std::string rel_path = new_cache_path("cut", "mp4");
  const fs::path abs_path = root / rel_path;
  auto encoded = video_io::encode_rgba8_frames_with_audio(
      frames, *wav, video_io::EncodeSettings{width, height, tl.fps, video_io::VideoCodec::H264}, abs_path);
  // The mix is only a step towards the video; it goes whether or not the encode worked.
  if (*wav) {
    std::error_code ignored;
    fs::remove(**wav, ignored);
  }
  if (!encoded) return std::unexpected(encoded.error().display());

  json::Value result = json::Value::object();
  result["abs_path"] = abs_path.string();
  result["fps"] = tl.fps;
  result["frames_exported"] = static_cast<uint64_t>(frames.size());
  result["height"] = height;
  result["rel_path"] = rel_path;
  result["timeline_id"] = tl.timeline.id.str();
  result["width"] = width;
  return result;
}

TextResult MultiAgentHub::render_frame_sheet_headless(const std::optional<std::string>& timeline_id,
                                                      uint64_t samples) const {
  auto read = read_timeline(engine(), timeline_id, false);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;

  std::vector<video_io::SheetFrame> tiles;
  for (int64_t f : render::sheet_sample_frames(tl.clips, samples)) {
    tiles.push_back(video_io::SheetFrame{kTileWidth, kTileHeight, sheet_tile(project_root_, tl, f)});
  }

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

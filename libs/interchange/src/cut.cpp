/*
 * Builds the neutral cut from a timeline's stored records, and answers two small questions about
 * cuts and paths. Gathering replaces ids with positions: clips point at media by index, and
 * transitions point at clips by their place in the track. Tracks are therefore indexed before the
 * clips are dealt out to them, and transitions are resolved only once each clip has its place.
 */
#include "ov/interchange/cut.hpp"

#include <algorithm>
#include <map>

#include "ov/core/sys/paths.hpp"

namespace ov_interchange {

// Takes the furthest clip end over all tracks, in whatever order the clips lie. A negative
// duration counts as 0, and a cut without clips ends at 0.
int64_t Cut::end_frame() const {
  int64_t end = 0;
  for (const auto& t : tracks)
    for (const auto& c : t.clips) end = std::max(end, c.start + std::max<int64_t>(c.duration, 0));
  return end;
}

// Judges by the extension alone, without opening the file; a missing or unlisted extension counts
// as video.
model::MediaKind media_kind_for_path(std::string_view path) {
  auto ext = ov_core::sys::lowercase_extension(std::filesystem::path(std::string(path)));
  if (!ext) return model::MediaKind::Video;
  static constexpr std::string_view kImages[] = {"png", "jpg", "jpeg", "webp", "tif", "tiff", "exr", "dpx", "bmp"};
  static constexpr std::string_view kSounds[] = {"wav", "mp3", "aac", "m4a", "flac", "ogg", "opus", "aif", "aiff"};
  for (auto e : kImages)
    if (*ext == e) return model::MediaKind::Image;
  for (auto e : kSounds)
    if (*ext == e) return model::MediaKind::Audio;
  return model::MediaKind::Video;
}

Cut gather_cut(const TimelineRecords& records,
               const std::function<std::optional<MediaFile>(const model::MediaItem&)>& file_of) {
  Cut cut;
  cut.name = records.timeline.name;
  cut.rate = model::FrameRate::of(records.timeline);
  cut.width = records.timeline.width;
  cut.height = records.timeline.height;
  cut.mark_in = records.timeline.mark_in;
  cut.mark_out = records.timeline.mark_out;

  // Each bin item once, in the order the clips first play them.
  std::map<std::string, const model::MediaItem*> items;
  // The map points into `records.media`, so it holds no copies; of two items with one id, the
  // first is kept.
  for (const auto& m : records.media) items.emplace(m.id.str(), &m);
  std::map<std::string, size_t> media_index;
  auto medium = [&](const ov_core::ids::MediaId& id) -> size_t {
    if (auto it = media_index.find(id.str()); it != media_index.end()) return it->second;
    CutMedia m;
    // The path falls back in steps: the bare id when the bin has no such item, the item's relative
    // path when `file_of` gives nothing, else the file's own path.
    m.path = id.str();
    if (auto it = items.find(id.str()); it != items.end()) {
      m.kind = it->second->kind;
      m.path = it->second->rel_path;
      if (auto file = file_of(*it->second)) {
        m.path = file->path;
        m.rate = file->rate;
        m.frames = file->frames;
        m.has_audio = file->has_audio;
        m.channels = file->channels;
        m.width = file->width;
        m.height = file->height;
      }
    }
    // Media are only ever appended, so an index handed to an earlier clip stays right.
    cut.media.push_back(std::move(m));
    media_index.emplace(id.str(), cut.media.size() - 1);
    return cut.media.size() - 1;
  };

  std::map<std::string, size_t> track_index;
  std::map<size_t, std::vector<std::string>> clip_ids;  // each track's clips' ids, in order
  for (const auto& t : records.tracks) {
    CutTrack track;
    track.name = t.name;
    track.kind = t.kind;
    track.muted = t.muted;
    track.sync_lock = t.sync_lock;
    track.locked = t.locked;
    track.gain_db = t.gain_db;
    track.solo = t.solo;
    track.pan = t.pan;
    // The size before the push is the index this track is about to get.
    track_index.emplace(t.id.str(), cut.tracks.size());
    cut.tracks.push_back(std::move(track));
  }
  for (const auto& c : records.clips) {
    auto it = track_index.find(c.track_id.str());
    // A clip whose track isn't among the records is left out, and any transition naming it then
    // drops out below.
    if (it == track_index.end()) continue;
    CutClip clip;
    clip.name = c.name;
    // Only a media clip gets an index into `cut.media`; any other source is carried over as it is.
    if (const auto* m = std::get_if<model::clip_source::Media>(&c.source)) clip.media = medium(m->media_id);
    else clip.source = c.source;
    clip.start = c.start_frame;
    clip.duration = c.duration_frames;
    clip.source_in = c.source_in_frame;
    clip.speed = c.speed;
    clip.grade = c.grade_json;
    clip.gain_db = c.gain_db;
    clip.fade_in = c.fade_in_frames;
    clip.fade_out = c.fade_out_frames;
    clip.enabled = c.enabled;
    clip.pan = c.pan;
    clip.channels = c.channels;
    clip.channel = c.channel;
    cut.tracks[it->second].clips.push_back(std::move(clip));
    // Must stay in step with the push above: the position of an id here is taken as the clip's
    // index in its track.
    clip_ids[it->second].push_back(c.id.str());
  }
  // The store lists clips by start frame, so each track's are in order already; a transition
  // names its two clips by their place in their track.
  std::map<std::string, std::pair<size_t, size_t>> clip_place;
  for (const auto& [track, ids] : clip_ids)
    for (size_t i = 0; i < ids.size(); ++i) clip_place.emplace(ids[i], std::pair{track, i});
  for (const auto& tr : records.transitions) {
    auto from = clip_place.find(tr.from_clip_id.str());
    auto to = clip_place.find(tr.to_clip_id.str());
    // Both clips must have been placed, and on the same track, since a transition is stored in one
    // track and its indexes count within it. Places {0, 2} and {0, 3} give track 0 a transition
    // from clip 2 to clip 3.
    if (from == clip_place.end() || to == clip_place.end() || from->second.first != to->second.first) continue;
    cut.tracks[from->second.first].transitions.push_back(
        CutTransition{from->second.second, to->second.second, std::string(ov_core::json::enum_name(tr.kind)),
                      std::string(ov_core::json::enum_name(tr.alignment)), tr.duration_frames});
  }
  for (const auto& m : records.markers) cut.markers.push_back(CutMarker{m.frame, m.label, m.color});
  return cut;
}

}  // namespace ov_interchange

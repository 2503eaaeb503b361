#include "timeline_read.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace ov_mcp::hub {

namespace model = ov_core::model;

std::expected<model::Timeline, std::string> choose_timeline(ov_core::storage::ProjectStore& store,
                                                           const std::optional<std::string>& timeline_id) {
  auto timelines = store.list_timelines();
  if (!timelines) return std::unexpected(timelines.error().display());
  if (timeline_id) {
    auto it = std::ranges::find_if(*timelines, [&](const model::Timeline& t) { return t.id.str() == *timeline_id; });
    if (it == timelines->end()) return std::unexpected(fmt::format("Timeline {} not found", *timeline_id));
    return std::move(*it);
  }
  if (timelines->empty()) return std::unexpected(std::string("Project has no timelines"));
  return std::move(timelines->front());
}

std::expected<ov_interchange::TimelineRecords, std::string> timeline_records(ov_core::storage::ProjectStore& store,
                                                                            const std::optional<std::string>& timeline_id) {
  auto chosen = choose_timeline(store, timeline_id);
  if (!chosen) return std::unexpected(chosen.error());
  ov_interchange::TimelineRecords records;
  records.timeline = std::move(*chosen);
  auto tracks = store.list_tracks_for_timeline(records.timeline.id);
  if (!tracks) return std::unexpected(tracks.error().display());
  records.tracks = std::move(*tracks);
  auto clips = store.list_clips_for_timeline(records.timeline.id);
  if (!clips) return std::unexpected(clips.error().display());
  records.clips = std::move(*clips);
  auto transitions = store.list_transitions_for_timeline(records.timeline.id);
  if (!transitions) return std::unexpected(transitions.error().display());
  records.transitions = std::move(*transitions);
  auto markers = store.list_markers(records.timeline.id);
  if (!markers) return std::unexpected(markers.error().display());
  records.markers = std::move(*markers);
  return records;
}

std::expected<TimelineData, std::string> read_timeline(MultiAgentHub::EngineLock& engine_lock,
                                                       const std::optional<std::string>& timeline_id) {
  auto engine = engine_lock.lock();
  auto& store = engine->store();
  auto records = timeline_records(store, timeline_id);
  if (!records) return std::unexpected(records.error());
  TimelineData data;
  data.timeline = std::move(records->timeline);
  data.tracks = std::move(records->tracks);
  data.clips = std::move(records->clips);
  data.transitions = std::move(records->transitions);
  auto media = store.list_media_newest_first();
  if (!media) return std::unexpected(media.error().display());
  for (model::MediaItem& item : *media) {
    data.media_kinds.emplace(item.id.str(), item.kind);
    data.media_paths.emplace(item.id.str(), std::move(item.rel_path));
  }

  data.fps = render::timeline_rate(data.timeline);
  return data;
}

}  // namespace ov_mcp::hub

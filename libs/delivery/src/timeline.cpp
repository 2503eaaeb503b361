/*
 * Takes one timeline out of the project store and shapes it for a render. The timeline is chosen
 * first, since its id is what the tracks, clips, transitions and markers are then listed by; the
 * media tables and the frame rate are added to that. A store error at any step ends the read as a
 * failed DeliveryError and no partly filled records come back, while a timeline that does not
 * exist is a refusal. The last step needs no store: it copies the result into the records the
 * compositor takes.
 */
#include "ov/delivery/timeline.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace ov_delivery {

namespace model = ov_core::model;

// Without an id the first timeline of the store's list is taken, so the default follows the
// store's own order. An id that matches nothing is refused rather than replaced by that default.
std::expected<model::Timeline, DeliveryError> choose_timeline(ov_core::storage::ProjectStore& store,
                                                             const std::optional<std::string>& timeline_id) {
  auto timelines = store.list_timelines();
  if (!timelines) return std::unexpected(DeliveryError::failed(timelines.error().display()));
  if (timeline_id) {
    auto it = std::ranges::find_if(*timelines, [&](const model::Timeline& t) { return t.id.str() == *timeline_id; });
    if (it == timelines->end()) return std::unexpected(DeliveryError::refused(fmt::format("Timeline {} not found", *timeline_id)));
    return std::move(*it);
  }
  if (timelines->empty()) return std::unexpected(DeliveryError::refused("Project has no timelines"));
  return std::move(timelines->front());
}

std::expected<StoredTimeline, DeliveryError> read_stored_timeline(ov_core::storage::ProjectStore& store,
                                                                  const std::optional<std::string>& timeline_id) {
  auto chosen = choose_timeline(store, timeline_id);
  if (!chosen) return std::unexpected(chosen.error());
  StoredTimeline records;
  // From here on the id is read from records.timeline, because chosen has been moved from.
  records.timeline = std::move(*chosen);
  auto tracks = store.list_tracks_for_timeline(records.timeline.id);
  if (!tracks) return std::unexpected(DeliveryError::failed(tracks.error().display()));
  records.tracks = std::move(*tracks);
  auto clips = store.list_clips_for_timeline(records.timeline.id);
  if (!clips) return std::unexpected(DeliveryError::failed(clips.error().display()));
  records.clips = std::move(*clips);
  auto transitions = store.list_transitions_for_timeline(records.timeline.id);
  if (!transitions) return std::unexpected(DeliveryError::failed(transitions.error().display()));
  records.transitions = std::move(*transitions);
  auto markers = store.list_markers(records.timeline.id);
  if (!markers) return std::unexpected(DeliveryError::failed(markers.error().display()));
  records.markers = std::move(*markers);
  return records;
}

// The markers read with the stored records are not carried into TimelineData.
std::expected<TimelineData, DeliveryError> read_timeline(ov_core::storage::ProjectStore& store,
                                                         const std::optional<std::string>& timeline_id) {
  auto records = read_stored_timeline(store, timeline_id);
  if (!records) return std::unexpected(records.error());
  TimelineData data;
  data.timeline = std::move(records->timeline);
  data.tracks = std::move(records->tracks);
  data.clips = std::move(records->clips);
  data.transitions = std::move(records->transitions);
  auto media = store.list_media_newest_first();
  if (!media) return std::unexpected(DeliveryError::failed(media.error().display()));
  // The whole media list goes into both maps, whether or not a clip uses the item. The path can be
  // moved out because the list is dropped on return.
  for (model::MediaItem& item : *media) {
    data.media_kinds.emplace(item.id.str(), item.kind);
    data.media_paths.emplace(item.id.str(), std::move(item.rel_path));
  }

  data.fps = render::timeline_rate(data.timeline);
  return data;
}

// Copies and leaves tl whole: deliver still reads its clips, rate and timeline id after this call.
ov_engine::compose::CutRecords records_of(const std::filesystem::path& root, const TimelineData& tl) {
  ov_engine::compose::CutRecords records;
  records.root = root;
  records.tracks = tl.tracks;
  records.clips = tl.clips;
  records.transitions = tl.transitions;
  records.media_paths = tl.media_paths;
  records.media_kinds = tl.media_kinds;
  records.fps = tl.fps;
  return records;
}

}  // namespace ov_delivery

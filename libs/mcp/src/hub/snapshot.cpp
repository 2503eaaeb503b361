// The project snapshot: every record of the project as one JSON value, read under the
// engine lock so no command, undo or job update lands between its reads.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov/core/json_value.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/snapshot_reads.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
using ov_core::CoreResult;
namespace storage = ov_core::storage;

CoreResult<json::Value> MultiAgentHub::project_snapshot() {
  auto engine = engine_->lock();
  auto& store = engine->store();

  auto timelines = store.list_timelines();
  if (!timelines) return std::unexpected(timelines.error());
  // One query per table, grouped by timeline here: each group keeps the query's order, so it is
  // the timeline's own list. Rows of no listed timeline (or clips of no track) are left out.
  auto tracks = storage::list_all_tracks(store);
  if (!tracks) return std::unexpected(tracks.error());
  auto clips = storage::list_all_clips(store);
  if (!clips) return std::unexpected(clips.error());
  auto markers = storage::list_all_markers(store);
  if (!markers) return std::unexpected(markers.error());

  const size_t count = timelines->size();
  std::unordered_map<std::string_view, size_t> timeline_at;
  for (size_t i = 0; i < count; ++i) timeline_at.emplace((*timelines)[i].id.str(), i);
  std::unordered_map<std::string_view, size_t> track_timeline;
  std::vector<json::Value> track_lists(count, json::Value::array());
  for (const auto& track : *tracks) {
    auto at = timeline_at.find(track.timeline_id.str());
    if (at == timeline_at.end()) continue;
    track_timeline.emplace(track.id.str(), at->second);
    track_lists[at->second].push_back(json::value_form(track));
  }
  std::vector<json::Value> clip_lists(count, json::Value::array());
  for (const auto& clip : *clips) {
    auto at = track_timeline.find(clip.track_id.str());
    if (at != track_timeline.end()) clip_lists[at->second].push_back(json::value_form(clip));
  }
  std::vector<json::Value> marker_lists(count, json::Value::array());
  for (const auto& marker : *markers) {
    auto at = timeline_at.find(marker.timeline_id.str());
    if (at != timeline_at.end()) marker_lists[at->second].push_back(json::value_form(marker));
  }

  // One key per timeline, even when its list is empty.
  json::Value tracks_by_timeline = json::Value::object();
  json::Value clips_by_timeline = json::Value::object();
  json::Value markers_by_timeline = json::Value::object();
  for (size_t i = 0; i < count; ++i) {
    const std::string& key = (*timelines)[i].id.str();
    tracks_by_timeline[key] = std::move(track_lists[i]);
    clips_by_timeline[key] = std::move(clip_lists[i]);
    markers_by_timeline[key] = std::move(marker_lists[i]);
  }

  json::Value out = json::Value::object();
  out["project_root"] = project_root_.string();
  auto meta = store.get_meta();
  if (!meta) return std::unexpected(meta.error());
  out["meta"] = json::value_form(*meta);
  out["timelines"] = json::value_form(*timelines);
  out["tracks_by_timeline"] = std::move(tracks_by_timeline);
  out["clips_by_timeline"] = std::move(clips_by_timeline);
  out["markers_by_timeline"] = std::move(markers_by_timeline);

  auto containers = store.list_containers();
  if (!containers) return std::unexpected(containers.error());
  out["containers"] = json::value_form(*containers);
  auto nodes = store.list_nodes();
  if (!nodes) return std::unexpected(nodes.error());
  out["nodes"] = json::value_form(*nodes);
  auto edges = store.list_edges();
  if (!edges) return std::unexpected(edges.error());
  out["edges"] = json::value_form(*edges);
  auto media = store.list_media_newest_first();
  if (!media) return std::unexpected(media.error());
  out["bin_media"] = json::value_form(*media);
  auto jobs = store.list_jobs();
  if (!jobs) return std::unexpected(jobs.error());
  out["jobs"] = json::value_form(*jobs);
  auto feedback = store.list_pending_feedback();
  if (!feedback) return std::unexpected(feedback.error());
  out["pending_feedback"] = json::value_form(*feedback);

  // The agent table is taken inside the engine lock; no operation nests them the other way.
  json::Value agents = json::Value::array();
  for (const auto& agent : list_agents()) agents.push_back(agent.to_json());
  out["connected_agents"] = std::move(agents);
  return out;
}

}  // namespace ov_mcp::hub

// The project snapshot: every record of the project as one JSON value, read under the
// engine lock so no command, undo or job update lands between its reads.
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
using ov_core::CoreResult;

CoreResult<json::Value> MultiAgentHub::project_snapshot() {
  auto engine = engine_->lock();
  auto& store = engine->store();

  auto timelines = store.list_timelines();
  if (!timelines) return std::unexpected(timelines.error());

  // One key per timeline, even when its list is empty.
  json::Value tracks_by_timeline = json::Value::object();
  json::Value clips_by_timeline = json::Value::object();
  json::Value markers_by_timeline = json::Value::object();
  for (const auto& tl : *timelines) {
    const std::string& key = tl.id.str();
    auto tracks = store.list_tracks_for_timeline(tl.id);
    if (!tracks) return std::unexpected(tracks.error());
    auto clips = store.list_clips_for_timeline(tl.id);
    if (!clips) return std::unexpected(clips.error());
    auto markers = store.list_markers(tl.id);
    if (!markers) return std::unexpected(markers.error());
    tracks_by_timeline[key] = json::to_value(*tracks);
    clips_by_timeline[key] = json::to_value(*clips);
    markers_by_timeline[key] = json::to_value(*markers);
  }

  json::Value out = json::Value::object();
  out["project_root"] = project_root_.string();
  auto meta = store.get_meta();
  if (!meta) return std::unexpected(meta.error());
  out["meta"] = json::to_value(*meta);
  out["timelines"] = json::to_value(*timelines);
  out["tracks_by_timeline"] = std::move(tracks_by_timeline);
  out["clips_by_timeline"] = std::move(clips_by_timeline);
  out["markers_by_timeline"] = std::move(markers_by_timeline);

  auto containers = store.list_containers();
  if (!containers) return std::unexpected(containers.error());
  out["containers"] = json::to_value(*containers);
  auto nodes = store.list_nodes();
  if (!nodes) return std::unexpected(nodes.error());
  out["nodes"] = json::to_value(*nodes);
  auto edges = store.list_edges();
  if (!edges) return std::unexpected(edges.error());
  out["edges"] = json::to_value(*edges);
  auto media = store.list_media_newest_first();
  if (!media) return std::unexpected(media.error());
  out["bin_media"] = json::to_value(*media);
  auto jobs = store.list_jobs();
  if (!jobs) return std::unexpected(jobs.error());
  out["jobs"] = json::to_value(*jobs);
  auto feedback = store.list_pending_feedback();
  if (!feedback) return std::unexpected(feedback.error());
  out["pending_feedback"] = json::to_value(*feedback);

  // The agent table is taken inside the engine lock; no operation nests them the other way.
  json::Value agents = json::Value::array();
  for (const auto& agent : list_agents()) agents.push_back(agent.to_json());
  out["connected_agents"] = std::move(agents);
  return out;
}

}  // namespace ov_mcp::hub

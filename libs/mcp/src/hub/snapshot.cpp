// The project snapshot: every record of the project as one JSON object, read under the
// engine lock so no command, undo or job update lands between its reads. It is built as a
// value (for callers in this process) or printed straight from the records (for agents, who
// read it as text): one query per table either way, and the same object.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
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
namespace model = ov_core::model;

namespace {

// The size of the last snapshot text printed in this process.
std::atomic<size_t> last_text_size{0};

// Every row the snapshot holds. The per-timeline lists are positions into `tracks`, `clips`
// and `markers`, one list per timeline in the query's order (so each is the timeline's own
// list); rows of no listed timeline (or clips of no track) are in none.
struct SnapshotRows {
  std::vector<model::Timeline> timelines;
  std::vector<model::Track> tracks;
  std::vector<model::Clip> clips;
  std::vector<model::Marker> markers;
  std::vector<model::Transition> transitions;
  std::vector<std::vector<size_t>> tracks_of;
  std::vector<std::vector<size_t>> clips_of;
  std::vector<std::vector<size_t>> markers_of;
  std::vector<std::vector<size_t>> transitions_of;
  model::ProjectMeta meta;
  std::vector<model::Container> containers;
  std::vector<model::GraphNode> nodes;
  std::vector<model::GraphEdge> edges;
  std::vector<model::MediaItem> media;
  std::vector<model::AsyncJob> jobs;
  std::vector<model::PendingFeedback> feedback;
  std::vector<ConnectedAgent> agents;
};

template <class T>
bool take(CoreResult<T>&& r, T& into, std::optional<ov_core::CoreError>& err) {
  if (err) return false;
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  into = std::move(*r);
  return true;
}

// One read transaction: every table as of one moment, even with another process writing, and
// one lock of the database instead of one per query.
CoreResult<SnapshotRows> read_rows(storage::ProjectStore& store) {
  auto reading = store.conn().begin_read();
  if (!reading) return std::unexpected(reading.error());
  SnapshotRows rows;
  std::optional<ov_core::CoreError> err;
  take(store.list_timelines(), rows.timelines, err);
  take(storage::list_all_tracks(store), rows.tracks, err);
  take(storage::list_all_clips(store), rows.clips, err);
  take(storage::list_all_markers(store), rows.markers, err);
  take(storage::list_all_transitions(store), rows.transitions, err);
  take(store.get_meta(), rows.meta, err);
  take(store.list_containers(), rows.containers, err);
  take(store.list_nodes(), rows.nodes, err);
  take(store.list_edges(), rows.edges, err);
  take(store.list_media_newest_first(), rows.media, err);
  take(store.list_jobs(), rows.jobs, err);
  take(store.list_pending_feedback(), rows.feedback, err);
  if (err) return std::unexpected(std::move(*err));
  if (auto done = reading->commit(); !done) return std::unexpected(done.error());

  const size_t count = rows.timelines.size();
  std::unordered_map<std::string_view, size_t> timeline_at;
  for (size_t i = 0; i < count; ++i) timeline_at.emplace(rows.timelines[i].id.str(), i);
  std::unordered_map<std::string_view, size_t> track_timeline;
  rows.tracks_of.resize(count);
  rows.clips_of.resize(count);
  rows.markers_of.resize(count);
  rows.transitions_of.resize(count);
  for (size_t i = 0; i < rows.tracks.size(); ++i) {
    auto at = timeline_at.find(rows.tracks[i].timeline_id.str());
    if (at == timeline_at.end()) continue;
    track_timeline.emplace(rows.tracks[i].id.str(), at->second);
    rows.tracks_of[at->second].push_back(i);
  }
  for (size_t i = 0; i < rows.clips.size(); ++i) {
    auto at = track_timeline.find(rows.clips[i].track_id.str());
    if (at != track_timeline.end()) rows.clips_of[at->second].push_back(i);
  }
  for (size_t i = 0; i < rows.markers.size(); ++i) {
    auto at = timeline_at.find(rows.markers[i].timeline_id.str());
    if (at != timeline_at.end()) rows.markers_of[at->second].push_back(i);
  }
  for (size_t i = 0; i < rows.transitions.size(); ++i) {
    auto at = track_timeline.find(rows.transitions[i].track_id.str());
    if (at != track_timeline.end()) rows.transitions_of[at->second].push_back(i);
  }
  return rows;
}

// Every row, and the agent table taken inside the engine lock (no operation nests them the
// other way), so the agents belong to the same moment as the rows.
template <class Lock, class ListAgents>
CoreResult<SnapshotRows> read_snapshot(Lock& engine_lock, ListAgents list_agents) {
  auto engine = engine_lock.lock();
  auto rows = read_rows(engine->store());
  if (rows) rows->agents = list_agents();
  return rows;
}

// One object keyed by timeline id (a key for every timeline, even with an empty list) of the
// listed records, as a value; the records are moved into it.
template <class R>
json::Value by_timeline_value(const SnapshotRows& rows, std::vector<R>& records,
                              const std::vector<std::vector<size_t>>& lists) {
  json::Value out = json::Value::object();
  for (size_t t = 0; t < rows.timelines.size(); ++t) {
    json::Value list = json::Value::array();
    auto& items = list.get_ref<json::Value::array_t&>();
    items.reserve(lists[t].size());
    for (size_t i : lists[t]) items.push_back(json::value_form(std::move(records[i])));
    out[rows.timelines[t].id.str()] = std::move(list);
  }
  return out;
}

// The same object printed: keys in byte order, as the value's are.
template <class R>
void print_by_timeline(std::string& out, const SnapshotRows& rows, const std::vector<R>& records,
                       const std::vector<std::vector<size_t>>& lists, bool pretty, int depth) {
  std::vector<size_t> order(rows.timelines.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return rows.timelines[a].id.str() < rows.timelines[b].id.str(); });
  // A repeated id keeps one key, with the later timeline's list, as the value's assignment does.
  std::vector<size_t> keys;
  for (size_t k = 0; k < order.size(); ++k) {
    if (!keys.empty() && rows.timelines[keys.back()].id == rows.timelines[order[k]].id) keys.back() = order[k];
    else keys.push_back(order[k]);
  }
  out += '{';
  for (size_t k = 0; k < keys.size(); ++k) {
    const size_t t = keys[k];
    if (k) out += ',';
    if (pretty) json::detail::print_newline(out, depth + 1);
    json::quote_to(out, rows.timelines[t].id.str());
    out.append(": ", pretty ? 2 : 1);
    out += '[';
    for (size_t n = 0; n < lists[t].size(); ++n) {
      if (n) out += ',';
      if (pretty) json::detail::print_newline(out, depth + 2);
      json::print_value_form(out, records[lists[t][n]], pretty, depth + 2);
    }
    if (pretty && !lists[t].empty()) json::detail::print_newline(out, depth + 1);
    out += ']';
  }
  if (pretty && !keys.empty()) json::detail::print_newline(out, depth);
  out += '}';
}

}  // namespace

CoreResult<json::Value> MultiAgentHub::project_snapshot() {
  auto read = read_snapshot(*engine_, [this] { return list_agents(); });
  if (!read) return std::unexpected(read.error());
  SnapshotRows& rows = *read;

  // The records were read only to be written out: their texts move into the values. The
  // timelines go last, as the other lists are keyed by their ids.
  json::Value out = json::Value::object();
  out["project_root"] = project_root_.string();
  out["meta"] = json::value_form(std::move(rows.meta));
  out["tracks_by_timeline"] = by_timeline_value(rows, rows.tracks, rows.tracks_of);
  out["clips_by_timeline"] = by_timeline_value(rows, rows.clips, rows.clips_of);
  out["markers_by_timeline"] = by_timeline_value(rows, rows.markers, rows.markers_of);
  out["transitions"] = by_timeline_value(rows, rows.transitions, rows.transitions_of);
  out["timelines"] = json::value_form(std::move(rows.timelines));
  out["containers"] = json::value_form(std::move(rows.containers));
  out["nodes"] = json::value_form(std::move(rows.nodes));
  out["edges"] = json::value_form(std::move(rows.edges));
  out["bin_media"] = json::value_form(std::move(rows.media));
  out["jobs"] = json::value_form(std::move(rows.jobs));
  out["pending_feedback"] = json::value_form(std::move(rows.feedback));
  json::Value agents = json::Value::array();
  for (const auto& agent : rows.agents) agents.push_back(agent.to_json());
  out["connected_agents"] = std::move(agents);
  return out;
}

CoreResult<std::string> MultiAgentHub::project_snapshot_text(bool pretty) {
  auto read = read_snapshot(*engine_, [this] { return list_agents(); });
  if (!read) return std::unexpected(read.error());
  SnapshotRows& rows = *read;

  using Print = std::function<void(std::string&, int)>;
  std::vector<std::pair<std::string_view, Print>> members = {
      {"project_root", [&](std::string& o, int d) { json::print_to(o, json::Value(project_root_.string()), pretty, d); }},
      {"meta", [&](std::string& o, int d) { json::print_value_form(o, rows.meta, pretty, d); }},
      {"timelines", [&](std::string& o, int d) { json::print_value_form(o, rows.timelines, pretty, d); }},
      {"tracks_by_timeline",
       [&](std::string& o, int d) { print_by_timeline(o, rows, rows.tracks, rows.tracks_of, pretty, d); }},
      {"clips_by_timeline",
       [&](std::string& o, int d) { print_by_timeline(o, rows, rows.clips, rows.clips_of, pretty, d); }},
      {"markers_by_timeline",
       [&](std::string& o, int d) { print_by_timeline(o, rows, rows.markers, rows.markers_of, pretty, d); }},
      {"transitions",
       [&](std::string& o, int d) { print_by_timeline(o, rows, rows.transitions, rows.transitions_of, pretty, d); }},
      {"containers", [&](std::string& o, int d) { json::print_value_form(o, rows.containers, pretty, d); }},
      {"nodes", [&](std::string& o, int d) { json::print_value_form(o, rows.nodes, pretty, d); }},
      {"edges", [&](std::string& o, int d) { json::print_value_form(o, rows.edges, pretty, d); }},
      {"bin_media", [&](std::string& o, int d) { json::print_value_form(o, rows.media, pretty, d); }},
      {"jobs", [&](std::string& o, int d) { json::print_value_form(o, rows.jobs, pretty, d); }},
      {"pending_feedback", [&](std::string& o, int d) { json::print_value_form(o, rows.feedback, pretty, d); }},
      {"connected_agents",
       [&](std::string& o, int d) {
         json::Value agents = json::Value::array();
         for (const auto& agent : rows.agents) agents.push_back(agent.to_json());
         json::print_to(o, agents, pretty, d);
       }},
  };
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The text of a large project runs to tens of megabytes: grown by doubling it would be copied
  // again and again, onto fresh pages each time. The last text's size is the best guess of
  // this one's, so its room is taken at once.
  std::string out;
  const size_t guess = last_text_size.load(std::memory_order_relaxed);
  out.reserve(guess + guess / 16);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    if (pretty) json::detail::print_newline(out, 1);
    json::quote_to(out, members[i].first);
    out.append(": ", pretty ? 2 : 1);
    members[i].second(out, 1);
  }
  if (pretty) json::detail::print_newline(out, 0);
  out += '}';
  last_text_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace ov_mcp::hub

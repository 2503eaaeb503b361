// Opening a project folder, keeping the typed copy in step with the hub, and the teardown.
#include "ov/app/open_project.hpp"

#include <spdlog/spdlog.h>

#include "ov/core/json.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/project/signature.hpp"
#include "ov/ui/glyphs.hpp"

namespace ov_app {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace model = ov_core::model;

fs::path default_official_recipes_dir() { return ov_core::sys::resources_dir("recipes/official"); }

EventWaker::EventWaker(MultiAgentHub::EventReceiver events, std::function<void()> wake)
    : thread_([events = std::move(events), wake = std::move(wake)](std::stop_token stop) mutable {
        // Short waits so that a stop request is seen promptly; the receiver itself can't be
        // interrupted.
        while (!stop.stop_requested()) {
          auto r = events.recv_for(std::chrono::milliseconds(100));
          if (r.status == ov_core::sys::RecvStatus::Closed) return;
          if (r.status == ov_core::sys::RecvStatus::Empty) continue;
          wake();
        }
      }) {}

namespace {

// Every text of the project's records, so that the fonts hold their letters when they are drawn.
void note_texts(const json::Value& value) {
  if (value.is_string()) {
    ov_app::ui::note_text(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (const json::Value& item : value) note_texts(item);
  }
}

// Replaces `field` with the snapshot's value at `key` when it is there and reads as T.
template <class T>
bool read_key(const json::Value& snapshot, const char* key, T& field) {
  auto it = snapshot.find(key);
  if (it == snapshot.end()) return false;
  auto read = json::from_value<T>(*it);
  if (!read) return false;
  field = std::move(*read);
  return true;
}

}  // namespace

std::expected<std::unique_ptr<OpenProject>, OpenProject::OpenError> OpenProject::open(
    const fs::path& root, const OpenOptions& options, std::chrono::steady_clock::time_point now) {
  auto hub = MultiAgentHub::open(root, options.official_recipes, options.hub);
  if (!hub) return std::unexpected(OpenError{"Could not open project: " + hub.error().display()});

  // From here on, an early return releases what was made, socket included (its server removes
  // only the file it created).
  std::unique_ptr<OpenProject> p(new OpenProject(std::move(*hub)));
  p->root = root;
  // The desktop serves the project while it is open: it takes up the jobs stopped programs left.
  p->hub.take_up_jobs();
  p->events = p->hub.subscribe_events();
  if (options.serve_socket) {
    auto server = ov_mcp::ipc::serve_unix_socket(p->hub);
    if (server) {
      p->socket_server = std::move(*server);
    } else {
      p->socket_error = server.error().message;
      spdlog::warn("project socket not served: {}", *p->socket_error);
    }
  }

  auto snapshot = p->hub.project_snapshot();
  if (!snapshot) return std::unexpected(OpenError{"Failed reading project: " + snapshot.error().display()});
  auto meta_it = snapshot->find("meta");
  if (meta_it == snapshot->end()) return std::unexpected(OpenError{"Corrupt project metadata: missing field `meta`"});
  auto meta = json::from_value<model::ProjectMeta>(*meta_it);
  if (!meta) return std::unexpected(OpenError{"Corrupt project metadata: " + meta.error().display()});

  p->scene_version = p->hub.scene_3d_version();
  p->initial_scene = p->hub.scene_3d_snapshot();
  p->meta = std::move(*meta);
  p->last_db_poll = now;
  p->db_signature = ov_core::storage::db_file_signature(root);
  p->refresh();
  if (options.wake) p->waker_ = EventWaker(p->hub.subscribe_events(), options.wake);
  return p;
}

OpenProject::~OpenProject() {
  // The waker first (it holds a receiver of this hub), then the listener with its clients.
  waker_ = EventWaker();
  socket_server.reset();
}

void OpenProject::refresh() {
  auto snapshot = hub.project_snapshot();
  if (snapshot && snapshot->is_object()) {
    const json::Value& s = *snapshot;
    note_texts(s);
    read_key(s, "meta", meta);
    if (read_key(s, "timelines", timelines) && !selected_timeline && !timelines.empty())
      selected_timeline = timelines.front().id;
    read_key(s, "tracks_by_timeline", tracks_by_timeline);
    read_key(s, "clips_by_timeline", clips_by_timeline);
    read_key(s, "markers_by_timeline", markers_by_timeline);
    read_key(s, "containers", containers);
    read_key(s, "nodes", nodes);
    read_key(s, "edges", edges);
    read_key(s, "bin_media", bin_media);
    std::vector<model::AsyncJob> new_jobs;
    if (read_key(s, "jobs", new_jobs)) {
      for (const auto& job : new_jobs) {
        if (job.status == model::JobStatus::PendingApproval && !approval_prompts.contains(job.id.str()))
          approval_prompts.emplace(job.id.str(), job.prompt_as_sent.value_or(""));
      }
      jobs = std::move(new_jobs);
    }
    read_key(s, "connected_agents", connected_agents);
    std::vector<model::PendingFeedback> pending;
    if (read_key(s, "pending_feedback", pending)) {
      // The project keeps what was sent too; count what is still waiting.
      pending_feedback_count = 0;
      for (const auto& f : pending) pending_feedback_count += f.sent_at ? 0 : 1;
    }
  }
  if (auto listed = hub.list_history()) {
    note_texts(*listed);
    if (auto entries = json::from_value<std::vector<model::HistoryEntry>>(*listed)) history = std::move(*entries);
  }
}

const model::Timeline* OpenProject::selected_timeline_record() const {
  if (!selected_timeline) return nullptr;
  for (const auto& t : timelines)
    if (t.id == *selected_timeline) return &t;
  return nullptr;
}

}  // namespace ov_app

// Opening a project folder, keeping the typed copy in step with the hub, and the teardown.
#include "ov/app/open_project.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "ov/core/sys/paths.hpp"
#include "ov/project/signature.hpp"
#include "ov/ui/glyphs.hpp"

namespace ov_app {

namespace fs = std::filesystem;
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

// What the History drawer writes of a row: its summary and the agent that made it.
void note_entry_texts(const model::HistoryEntry& e) {
  ov_app::ui::note_text(e.summary);
  if (e.actor.agent_id) ov_app::ui::note_text(*e.actor.agent_id);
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
  // The desktop serves the project while it is open: it takes up the jobs stopped programs left,
  // and clears away the files that killed ones left (on the hub's thread, not this one).
  p->hub.take_up_jobs();
  p->hub.sweep_temporaries();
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

  // The first read of the copy: everything, without JSON, on the worker. A project that reads
  // slower than the options wait opens with an empty copy, which the read fills when it lands.
  p->seen_ = p->hub.change_mark();
  p->whole_wait_ = options.whole_read_wait;
  p->wake_ = options.wake;
  p->whole_gate_ = options.whole_read_gate;
  if (auto failed = p->first_read()) return std::unexpected(OpenError{std::move(*failed)});

  p->scene_version = p->hub.scene_3d_version();
  p->initial_scene = p->hub.scene_3d_snapshot();
  p->last_db_poll = now;
  p->db_signature = ov_core::storage::db_file_signature(root);
  ++p->refreshes;
  p->refresh_history();
  if (options.wake) p->waker_ = EventWaker(p->hub.subscribe_events(), options.wake);
  return p;
}

void OpenProject::refresh() {
  // Taken first: a change landing during the reads below is then seen as newer, never lost.
  seen_ = hub.change_mark();
  // A whole read on its way (or started here and not landed within the wait): the copy stays
  // as it is until it lands; then the rows changed since its moment follow.
  const bool on_its_way = whole_read_pending() && !whole_read_landed();
  if (on_its_way || ((whole_read_pending() || !copy_mark_) && !read_whole())) {
    ++refreshes;
    refresh_history();
    return;
  }
  refresh_with(hub.read_copy(copy_mark_, false));
}

void OpenProject::refresh_with(ov_core::CoreResult<MultiAgentHub::CopyRead> read) {
  ++refreshes;
  if (!read) {
    // The copy stays; the next refresh reads everything.
    copy_mark_.reset();
    refresh_history();
    return;
  }
  bool whole_due = read->rows.whole_due;
  if (!whole_due) {
    copy_mark_ = read->rows.mark;
    // A copy that can't place what changed reads everything once.
    whole_due = !apply_copy(*read);
  }
  *read = MultiAgentHub::CopyRead{};
  if (whole_due) {
    copy_mark_.reset();
    // What changed since the whole read's moment follows it at once.
    if (read_whole()) {
      if (auto again = hub.read_copy(copy_mark_, false); again && !again->rows.whole_due) {
        copy_mark_ = again->rows.mark;
        if (!apply_copy(*again)) copy_mark_.reset();
      }
    }
  }
  refresh_history();
}

bool OpenProject::events_since_refresh() const {
  return whole_read_landed() || hub.change_mark().events_sent != seen_.events_sent;
}

void OpenProject::refresh_history() {
  history_limit = std::max<size_t>(history_limit, 1);
  const auto limit = static_cast<int64_t>(history_limit);
  auto changes = hub.history_changes(history_from_, history_newest_, limit + 1);
  if (!changes) return;
  auto& added = changes->added;
  for (const auto& e : added) note_entry_texts(e);
  if (added.size() > history_limit) {
    // More rows arrived than the copy keeps: it starts over with the newest.
    added.resize(history_limit);
    history = std::move(added);
    history_has_older = true;
    history_from_ = history.back().seq;
    history_newest_ = history.front().seq;
    return;
  }
  // The rows the copy holds, matched with the store's seq and flag of its range (both highest
  // seq first): a row gone from the store was deleted (redo runs its command again), a flag
  // that differs was reverted.
  const auto& held = changes->held;
  std::vector<model::HistoryEntry> rows;
  rows.reserve(added.size() + history.size());
  const int64_t newest = added.empty() ? history_newest_ : added.front().seq;
  for (auto& e : added) rows.push_back(std::move(e));
  size_t f = 0;
  bool matched = true;
  for (auto& e : history) {
    // A stored row of the range that the copy lacks: the copy can't be trusted.
    if (f < held.size() && held[f].seq > e.seq) {
      matched = false;
      break;
    }
    if (f < held.size() && held[f].seq == e.seq) {
      e.reverted = held[f].reverted;
      rows.push_back(std::move(e));
      ++f;
    }
  }
  if (!matched || f != held.size()) {
    reload_history();
    return;
  }
  if (rows.size() > history_limit) {
    rows.resize(history_limit);
    history_has_older = true;
    history_from_ = rows.back().seq;
  }
  history = std::move(rows);
  history_newest_ = newest;
}

void OpenProject::reload_history() {
  history_from_ = 0;
  history_newest_ = 0;
  history.clear();
  history_has_older = false;
  refresh_history();
}

bool OpenProject::load_older_history() {
  if (!history_has_older) return false;
  auto older = hub.history_before(history_from_, static_cast<int64_t>(kHistoryPage) + 1);
  if (!older) return false;
  history_has_older = older->size() > kHistoryPage;
  if (history_has_older) older->resize(kHistoryPage);
  // With nothing older left the copy holds every row up to its newest.
  history_from_ = history_has_older ? older->back().seq : 0;
  const bool any = !older->empty();
  for (auto& e : *older) {
    note_entry_texts(e);
    history.push_back(std::move(e));
  }
  history_limit = std::max(history_limit, history.size());
  return any;
}

const model::Timeline* OpenProject::selected_timeline_record() const {
  if (!selected_timeline) return nullptr;
  for (const auto& t : timelines)
    if (t.id == *selected_timeline) return &t;
  return nullptr;
}

}  // namespace ov_app

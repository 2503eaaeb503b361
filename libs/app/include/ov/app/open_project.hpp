#pragma once
// OpenProject: the desktop program's hold on one open project folder.
//
// It keeps the shared hub handle through which every change goes, the receiving end of the
// hub's core events, the project socket that outside agents (and `orvane mcp` forwarding)
// connect to, and a typed copy of the project that every view draws from. The copy is never
// written to directly: the hub's engine and store stay the only truth. `refresh` reads from the
// hub only the rows written since its last read, and puts each where a full read of the project
// would have it. A whole read (at opening, after another program wrote) is made on a worker
// and swapped in by a later refresh, so that a large project never holds the window.
//
// Made by `OpenProject::open` (OrvaneApp::open_project_folder is the only caller outside
// tests); torn down by its destructor: the socket server stops and removes the socket file
// it made (never one another program is listening on), the wake-up thread ends, then the
// fields go in their listed order. Clients already connected keep their own hub handles:
// idle ones are ended by the socket server, and one busy with a call finishes it in the
// background without being waited for (the program's close stops it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/app/copied_job.hpp"
#include "ov/app/job_queue.hpp"
#include "ov/core/model/records.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/mcp/ipc.hpp"

namespace ov_app {

using ov_mcp::hub::ConnectedAgent;
using ov_mcp::hub::MultiAgentHub;

// A thread of its own on a second event receiver that wakes the UI loop whenever an event
// arrives, so agents' edits show within a frame even when the window is idle. It only wakes;
// the frame loop drains and applies the events of its own receiver.
class EventWaker {
 public:
  EventWaker() = default;
  EventWaker(MultiAgentHub::EventReceiver events, std::function<void()> wake);
  ~EventWaker() = default;  // the jthread asks to stop and joins
  EventWaker(EventWaker&&) noexcept = default;
  EventWaker& operator=(EventWaker&&) noexcept = default;

 private:
  std::jthread thread_;
};

// One counter per copied field, moved on by each refresh that changed the field: a view that
// derives something from a field (the canvas layout from the nodes) works again only when its
// counter moved.
struct CopyVersions {
  uint64_t meta = 0;
  uint64_t timelines = 0;
  uint64_t tracks = 0;
  uint64_t clips = 0;
  uint64_t markers = 0;
  uint64_t transitions = 0;
  uint64_t containers = 0;
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t media = 0;
  uint64_t jobs = 0;
  uint64_t agents = 0;
  uint64_t feedback = 0;
};

// What the copy keeps to place changed rows, and a whole read made into the copy's lists on a
// worker (defined with refresh).
struct CopyPlaces;
struct WholeCopy;

struct OpenOptions {
  // Where the official recipes are read from (never from the project folder itself).
  std::filesystem::path official_recipes;
  ov_mcp::hub::HubOptions hub;
  // Called from the waker thread for each arriving event; none: no waker thread.
  std::function<void()> wake;
  // Serve the project socket (tests of the copy alone switch it off).
  bool serve_socket = true;
  // A whole read of the project (at opening, after another program wrote) runs on a worker, so
  // that a large project never holds the window: how long the caller waits for it before going
  // on with the copy it has (the read then lands at a later refresh, which the wake-up asks
  // for). None: until it is done.
  std::optional<std::chrono::milliseconds> whole_read_wait;
  // Called on the worker before each whole read (tests hold the read there).
  std::function<void()> whole_read_gate;
};

class OpenProject {
 public:
  // Open failures, with the status-line texts of the start screen.
  struct OpenError {
    std::string status;
  };
  // Steps: the hub on the folder, which takes up the jobs stopped programs left; a receiver
  // of its events (and the waker's); the socket served; the whole read started, and when it
  // lands within the options' wait, its meta checked; scene version and scene copy; the
  // database fingerprint; the history's first read. On failure everything made so far is
  // released.
  static std::expected<std::unique_ptr<OpenProject>, OpenError> open(const std::filesystem::path& root,
                                                                     const OpenOptions& options,
                                                                     std::chrono::steady_clock::time_point now);
  ~OpenProject();
  OpenProject(const OpenProject&) = delete;
  OpenProject& operator=(const OpenProject&) = delete;

  // Brings the copy up to the hub: the rows written since the last refresh (all of them after
  // another program wrote, or when the hub's log no longer reaches back), each replacing,
  // adding or removing its one element; then of the history only what changed since the last
  // read. A failed read keeps the copy (and reads everything next time). Everything is read
  // on the worker, waited for as the options say: until it lands the copy stays as it was,
  // and the refresh that takes it in reads the rows changed since. Reports nothing.
  void refresh();
  // Whether the engine sent an event after the copy's last refresh began: events that arrive
  // after their change was read already (the copy's own command) need no second read. Takes
  // the engine lock briefly.
  bool events_since_refresh() const;
  // Whether a whole read made on the worker waits for `refresh` to take it in.
  bool whole_read_landed() const;
  // Whether a whole read is on its way: the copy is still the one read before it.
  bool whole_read_pending() const { return whole_ != nullptr; }
  // Pages the next older history rows into the copy (the drawer scrolled to its end); false
  // when none are left or the read failed.
  bool load_older_history();

  // The history rows read at open and kept as new ones arrive: the newest ones, as many as
  // the drawer shows before it is scrolled (the copy grows by as many for each page it pages in).
  static constexpr size_t kHistoryPage = 200;

  // The 3D scene as it was when the project opened (the app takes it over once).
  ov_3d::scene::Scene3D initial_scene;

  // ---- Fields ----
  std::filesystem::path root;
  MultiAgentHub hub;
  // The project socket's listener (none when it could not be served; see socket_error).
  std::unique_ptr<ov_mcp::ipc::SocketServer> socket_server;
  // Why agents can't connect, for the status line.
  std::optional<std::string> socket_error;
  MultiAgentHub::EventReceiver events;
  std::optional<ov_core::ids::TimelineId> selected_timeline;
  std::optional<std::string> agent_activity;
  ov_core::model::ProjectMeta meta;
  std::vector<ov_core::model::Timeline> timelines;
  std::map<std::string, std::vector<ov_core::model::Track>> tracks_by_timeline;
  std::map<std::string, std::vector<ov_core::model::Clip>> clips_by_timeline;
  std::map<std::string, std::vector<ov_core::model::Marker>> markers_by_timeline;
  // A timeline's transitions, as they were made.
  std::map<std::string, std::vector<ov_core::model::Transition>> transitions_by_timeline;
  std::vector<ov_core::model::Container> containers;
  std::vector<ov_core::model::GraphNode> nodes;
  std::vector<ov_core::model::GraphEdge> edges;
  std::vector<ov_core::model::MediaItem> bin_media;
  // Newest first, their inputs kept as stored text (see CopiedJob).
  std::vector<CopiedJob> jobs;
  std::vector<ov_core::model::HistoryEntry> history;
  std::vector<ConnectedAgent> connected_agents;
  // The editable prompt of each job awaiting approval, by job id; seeded by refresh, never
  // overwritten or removed.
  std::map<std::string, std::string> approval_prompts;
  // Where the job list's cards sit (its heights, measured as cards show up or change).
  JobListLayout job_list_layout;
  std::chrono::steady_clock::time_point last_db_poll{};
  // The user's review actions not yet sent to agents: the project's pending feedback, read at
  // open and at every refresh (the project keeps it across runs).
  uint64_t pending_feedback_count = 0;
  uint64_t db_signature = 0;
  uint64_t scene_version = 0;
  // Of the history, `history` holds the newest rows, at most `history_limit` of them; older
  // ones are stored too when this is set, and load_older_history pages them in.
  size_t history_limit = kHistoryPage;
  bool history_has_older = false;
  // How many times the copy was brought up to the hub (read by tests and the bench).
  uint64_t refreshes = 0;
  // Which copied fields changed, and when (see CopyVersions).
  CopyVersions versions;
  // The project rows the copy's reads took from the store, every refresh together (read by
  // tests and the bench).
  uint64_t records_read = 0;

  // The selected timeline's record, when it still exists.
  const ov_core::model::Timeline* selected_timeline_record() const;
  // Tells this open project from every other the process opened, closed ones included (an
  // address may be reused): what a view keeps about a copy belongs to the copy of this number.
  uint64_t serial() const { return serial_; }

 private:
  explicit OpenProject(MultiAgentHub h);
  // Applies a read of the hub; false when it asks for everything to be read again (a track
  // moved to another timeline, which no clip row tells of).
  bool apply_copy(MultiAgentHub::CopyRead& read);
  // A whole read on the worker (defined with refresh).
  class WholeRead;
  // Starts a whole read unless one is on its way, waits for it as the options say, and takes
  // it in when it has landed: whether it did.
  bool read_whole();
  // The whole read at opening: why the project can't open, when the read landed within the
  // wait and failed or holds no metadata.
  std::optional<std::string> first_read();
  // Takes in the landed whole read (true), or forgets a failed one (false).
  bool take_whole();
  // Replaces the copy with a whole read built on the worker, whose mark the copy is then at.
  void install_whole(std::unique_ptr<WholeCopy> whole);
  // The refresh with its read done: applied (or, failed, the next refresh reads everything),
  // then the history's changes.
  void refresh_with(ov_core::CoreResult<MultiAgentHub::CopyRead> read);
  void refresh_history();
  // Takes the newest `history_limit` rows afresh, when the copy's rows can't be matched.
  void reload_history();
  EventWaker waker_;
  // The hub's mark taken before the last refresh read anything.
  MultiAgentHub::ChangeMark seen_{};
  // The hub's change-log mark the copy is up to; none: read everything.
  std::optional<uint64_t> copy_mark_;
  std::unique_ptr<CopyPlaces> places_;
  std::optional<std::chrono::milliseconds> whole_wait_;
  std::function<void()> wake_;
  std::function<void()> whole_gate_;
  std::unique_ptr<WholeRead> whole_;
  uint64_t serial_;
  // The copy holds every stored row from seq `history_from_` to `history_newest_`.
  int64_t history_from_ = 0;
  int64_t history_newest_ = 0;
};

// Where the official recipes come from: the installed data folder or the build's own tree
// (never the working folder or a project, whose files a package sender controls).
std::filesystem::path default_official_recipes_dir();

}  // namespace ov_app

#pragma once
// MultiAgentHub: the one object through which the desktop, socket clients, the MCP server,
// job runners and headless renders touch an open project.
//
// A hub is a cheap handle: copies share every member (engine, libraries, scene, counter,
// agent table), and the project closes when the last copy goes. Each member sits behind a
// lock of its own so unrelated work never waits for the engine. Only two operations hold
// two locks at once: the project snapshot (engine lock, then the agent table) and a delivery
// (plugins lock, then the scene lock, see delivery_access); nothing takes either pair the other
// way round.
//
// A named lock left by a holder that failed stops the program with the lock's name. The
// agent table is the exception: when it is poisoned its updates are skipped and it reads
// as empty.
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov/core/error.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/sys/broadcast.hpp"
#include "ov/core/sys/clock.hpp"
#include "ov/core/sys/named_mutex.hpp"
#include "ov/core/sys/unique_fd.hpp"
#include "ov/core/time.hpp"
#include "ov/delivery/access.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/mcp/hub_error.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/project/copy_reads.hpp"
#include "ov/project/engine.hpp"
#include "ov/providers/executor/curl.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/providers/manager.hpp"
#include "ov/providers/runner.hpp"
#include "ov/recipes/library.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_mcp::hub {

inline constexpr std::string_view kEngineLockName = "engine lock";
inline constexpr std::string_view kRecipesLockName = "recipes lock";
inline constexpr std::string_view kPluginsLockName = "plugins lock";
inline constexpr std::string_view kProvidersLockName = "providers lock";
inline constexpr std::string_view kSceneLockName = "scene_3d lock";
inline constexpr std::string_view kAgentsLockName = "agents table";
inline constexpr std::string_view kCopyReaderLockName = "copy reader lock";
inline constexpr std::string_view kMediaLengthsLockName = "media lengths lock";

// The lengths of media files the hub has probed for the engine's edits, by item id and path:
// the seconds, or none when the file could not be probed (its stretches are then not limited).
struct MediaLengths {
  std::unordered_map<std::string, std::optional<double>> seconds;
  static std::string key(const ov_core::model::MediaItem& item) { return item.id.str() + '\n' + item.rel_path; }
};

// The second connection whole copy reads go through (opened at the first), or why it can't be
// had (the reads then run on the engine's connection, under its lock).
struct CopyReaderSlot {
  std::optional<ov_core::storage::CopyReader> reader;
  bool unavailable = false;
};

// Agent status texts.
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunningPrefix = "running ";

// The failure of a long operation ended by its stop token: the program is closing (delivery's
// own text, which its renders end with too).
inline constexpr std::string_view kProgramClosedText = ov_delivery::kProgramClosedText;

// One connected agent; kept in memory only, never stored.
struct ConnectedAgent {
  std::string agent_id;
  std::string status;             // "connected", "running <command>", "idle"
  ov_core::Instant connected_at{};
  ov_core::Instant last_action_at{};  // registration, then each status change

  friend bool operator==(const ConnectedAgent&, const ConnectedAgent&) = default;

  static constexpr std::string_view json_name = "ConnectedAgent";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("agent_id", &ConnectedAgent::agent_id), field("status", &ConnectedAgent::status),
                      field("connected_at", &ConnectedAgent::connected_at),
                      field("last_action_at", &ConnectedAgent::last_action_at)};
  }

  // As a JSON value (keys sorted: agent_id, connected_at, last_action_at, status).
  ov_core::json::Value to_json() const;
  // All four keys required, unknown keys ignored, a repeated key refused.
  static ov_core::json::Result<ConnectedAgent> from_json(const ov_core::json::Value& v);
};

// The agent table. Several connections may register under one id (two clients that both
// call themselves "harness"); the record stays while any of them is connected.
struct AgentTable {
  struct Entry {
    ConnectedAgent agent;
    size_t connections = 0;
  };
  std::unordered_map<std::string, Entry> entries;
};

// The label a pack category is shown by ("studio_3d": "3D Studio").
std::string_view pack_category_label(ov_plugins::workflow_pack::PackCategory category);

// What production leaves at its defaults and tests point elsewhere.
struct HubOptions {
  // Where provider keys are read and written; the user's keychain when null. A store
  // given here must outlive every copy of the hub.
  ov_providers::keychain::KeyStore* keys = nullptr;
  // How requests reach the providers' services.
  ov_providers::executor::CurlOptions curl;
  // Divides the waits between a job runner's status polls; tests shorten them.
  unsigned job_poll_wait_divisor = 1;
  // Where the hub's and its engine's instants come from.
  ov_core::sys::Clock clock;
  // How often a program serving the project takes up jobs left behind again (take_up_jobs).
  std::chrono::milliseconds job_take_up_period{std::chrono::seconds(10)};
  // How long one read of a provider key may wait: a locked keyring asks its owner first, and
  // job runners, list_providers and discover_models must still end.
  std::chrono::milliseconds keyring_read_limit = ov_providers::keychain::kKeyReadLimit;
  // The program that clones an imported file; tests name one that holds or fails the clone.
  std::string import_clone_program = std::string(ov_core::storage::kDefaultCloneProgram);
  // How long the probe of an automatic clip length waits for its file before it gives up (the
  // clip then gets the fallback length): a file on a stalled mount never answers.
  std::chrono::milliseconds probe_time_limit = ov_engine::video_io::kProbeTimeLimit;
  // Told, on a cut export's thread, each time the export starts the decoder of a shot's video
  // file, with the number of frames it has composed by then; tests watch when decoders start.
  std::function<void(const std::filesystem::path& file, uint64_t frames_composed)> on_export_decoder_start;
};

class JobRunners;
class HubDeliveryAccess;

// A change to the project's libraries that no core event tells of; connections pass it on to
// agents subscribed to the resource it touches.
enum class LibraryChange : uint8_t { Recipes };

class MultiAgentHub {
 public:
  using EngineLock = ov_core::sys::NamedMutex<ov_core::ProjectEngine>;
  using RecipesLock = ov_core::sys::NamedMutex<ov_recipes::RecipeLibrary>;
  using PluginsLock = ov_core::sys::NamedMutex<ov_plugins::PluginRegistry>;
  using ProvidersLock = ov_core::sys::NamedMutex<ov_providers::ProviderManager>;
  using SceneLock = ov_core::sys::NamedMutex<ov_3d::scene::Scene3D>;
  using AgentsLock = ov_core::sys::NamedMutex<AgentTable>;
  // Taken by a whole copy read before the engine lock and kept after it is released; never
  // taken inside the engine lock.
  using CopyReaderLock = ov_core::sys::NamedMutex<CopyReaderSlot>;
  // Taken alone, or inside the engine lock by the engine's length lookup; never the other way.
  using MediaLengthsLock = ov_core::sys::NamedMutex<MediaLengths>;
  using EventReceiver = ov_core::sys::BroadcastReceiver<ov_core::CoreEvent>;
  using LibraryChangeReceiver = ov_core::sys::BroadcastReceiver<LibraryChange>;

  // Opens the project in `project_root` with the official recipes of `official_recipes_dir`.
  // Fails with the engine's or store's error, or Json for a stored scene that does not read;
  // nothing stays open then.
  static ov_core::CoreResult<MultiAgentHub> open(const std::filesystem::path& project_root,
                                                 const std::filesystem::path& official_recipes_dir,
                                                 HubOptions options = {});

  MultiAgentHub(const MultiAgentHub&) = default;
  MultiAgentHub& operator=(const MultiAgentHub&) = default;
  MultiAgentHub(MultiAgentHub&&) noexcept = default;
  MultiAgentHub& operator=(MultiAgentHub&&) noexcept = default;

  // The folder exactly as given to `open`.
  const std::filesystem::path& project_root() const { return project_root_; }

  // ---- Agents ----
  // Starts (or restarts: "connected", fresh instants) the record of `agent_id` and counts one
  // more connection under it. A poisoned table: the record is returned but not stored.
  ConnectedAgent register_agent(std::string agent_id);
  // Ends one connection under `agent_id`; the record goes with the last one.
  void unregister_agent(const std::string& agent_id);
  // Copies of every record, by agent id; empty when the table is poisoned.
  std::vector<ConnectedAgent> list_agents() const;

  // A receiver of every core event sent after this call.
  EventReceiver subscribe_events();
  // A receiver of every library change made through this hub (any copy) after this call.
  LibraryChangeReceiver subscribe_library_changes();

  // ---- Commands and history ----
  // Runs `command` as the agent, in `undo_batch` (a fresh batch when none). While it runs the
  // agent's record (when registered) shows "running <command name>", then "idle".
  // An import_media copies its file before the engine lock is taken, so that everyone else is
  // served while it copies; `stop` ends that copy early (Io kImportStopped, nothing left).
  ov_core::CoreResult<ov_core::CommandOutcome> execute_agent_command(
      std::string_view agent_id, ov_core::Command command,
      std::optional<ov_core::ids::UndoBatchId> undo_batch = std::nullopt, std::stop_token stop = {});
  // Runs `command` as the human user, in a batch of its own; an import_media as above, with
  // the progress of its byte copy (bytes written, source size) given to `progress`.
  ov_core::CoreResult<ov_core::CommandOutcome> execute_human_command(
      ov_core::Command command, std::stop_token stop = {},
      std::function<void(uint64_t done, uint64_t total)> progress = {});
  // An `add_clip` of a bin item with no positive length gets the item's length in frames of
  // its timeline (probed for video and audio, else 4 seconds; 24 fps when the rate is
  // unknown). Every other command comes back untouched. Never fails: a probe that fails, or
  // gets no answer within `HubOptions::probe_time_limit`, gives the 4 seconds.
  ov_core::Command resolve_auto_clip_duration(ov_core::Command command);
  // Whether `command` is one whose length resolve_auto_clip_duration fills in (it may start a
  // probe, so a caller that must not wait runs it elsewhere).
  static bool wants_auto_clip_duration(const ov_core::Command& command);
  // The same resolution, telling why the medium's length could not be read. `stop` ends a
  // probe still reading; the result is then of no use.
  struct AutoClipDuration {
    ov_core::Command command;
    // Set when the medium was probed and the probe failed: the fallback length was used.
    std::optional<ov_engine::EngineError> probe_error;
    // The failure was the probe's time limit: the file did not answer at all.
    bool probe_timed_out = false;
  };
  AutoClipDuration resolve_auto_clip_duration(ov_core::Command command, std::stop_token stop);

  ov_core::CoreResult<uint64_t> undo_last();
  ov_core::CoreResult<uint64_t> redo_last();
  // The same, for a caller that must not wait on a copy: an undone import whose copy is gone or
  // changed copies its source again before the engine lock is taken, reporting the bytes
  // copied of all such sources to `progress`; `stop` ends that copy early (Io
  // kImportStopped), and then nothing is redone and nothing of the copy is left, so the batch
  // stays redoable.
  ov_core::CoreResult<uint64_t> redo_last(std::stop_token stop,
                                          std::function<void(uint64_t done, uint64_t total)> progress);
  // The sources of every import the next redo re-runs, read from the history alone (no file
  // is looked at): empty when that redo copies nothing, so a caller knows which redo it may
  // run on its own thread.
  ov_core::CoreResult<std::vector<std::filesystem::path>> redo_imports();
  ov_core::CoreResult<void> revert_history_entry(const ov_core::ids::HistoryEntryId& id);
  // Every history entry, newest first, as a JSON array.
  ov_core::CoreResult<ov_core::json::Value> list_history();
  // For a copy that keeps only the newest history rows, all rows from seq `from` to seq
  // `newest` (the desktop's): what changed since it read them, under one engine lock. A stored
  // row changes only by being reverted or deleted, so the seq and flag of each row in the
  // copy's range and the rows above it tell all.
  struct HistoryChanges {
    std::vector<ov_core::model::HistoryEntry> added;  // above `newest`, highest seq first, at most `limit`
    std::vector<ov_core::storage::ProjectStore::HistoryFlag> held;  // from `from` to `newest`, highest first
  };
  ov_core::CoreResult<HistoryChanges> history_changes(int64_t from, int64_t newest, int64_t limit);
  // The history rows below seq `before`, highest seq first, at most `limit` of them.
  ov_core::CoreResult<std::vector<ov_core::model::HistoryEntry>> history_before(int64_t before, int64_t limit);
  // What the engine has told of: the events it has sent, and the database fingerprint just
  // after the last of them. A reader that takes these before it reads the project knows later
  // that it has nothing to read again while both still hold.
  struct ChangeMark {
    uint64_t events_sent = 0;
    uint64_t signature = 0;
  };
  ChangeMark change_mark() const;
  ov_core::CoreResult<std::vector<ov_core::ids::NodeId>> downstream_nodes(const ov_core::ids::NodeId& id);
  ov_core::CoreResult<void> mark_media_seen(const ov_core::ids::MediaId& id);

  // The whole project as one JSON object of 13 keys, read under the engine lock.
  ov_core::CoreResult<ov_core::json::Value> project_snapshot();
  // The same object as text, byte for byte print(project_snapshot(), pretty), printed straight
  // from the records without building the value: what agents read.
  ov_core::CoreResult<std::string> project_snapshot_text(bool pretty);

  // What a typed copy of the project (the desktop's) reads to keep in step: the rows changed
  // after `mark` (the mark of its last read), or every row without a mark or when the change log
  // can't answer for it (too old, or another program wrote), with the agent table, as of one
  // moment; no JSON is built. The engine lock is held for the changed rows, or, for a whole
  // read, only while its moment is fixed: the rows are then read through a connection of the
  // copy's own while other callers go on (on the engine's, under its lock, when the database
  // can't serve two connections so).
  struct CopyRead {
    ov_core::storage::CopyRead rows;
    std::vector<ConnectedAgent> agents;
  };
  // Without `whole`, a read that would have to be whole reads nothing and says so
  // (`rows.whole_due`): the caller reads the whole project elsewhere (the desktop, on a worker).
  ov_core::CoreResult<CopyRead> read_copy(std::optional<uint64_t> mark, bool whole = true);

  // ---- Generation jobs ----
  // Called with the data of every successful command, with no lock held: when it is a job
  // in status "queued", its runner is started.
  void maybe_spawn_queued_job(const ov_core::json::Value& data);

  // ---- Generation jobs: requests and the queued job runner (jobs.cpp) ----
  // Checks an agent's request against its provider pack, the previs gate and the preflight,
  // then books it as the agent's `submit_async_job`: the command's outcome as JSON, or the
  // text of the refusal. A job queued at once has its runner started on return.
  HubResult<ov_core::json::Value> submit_generation_job(
      std::string_view agent_id, const ov_providers::runner::GenerationRequest& request);
  // Runs one queued job against its provider to its end, booking every change of state
  // through the engine. The body of a runner thread; a stop request (the hub closing) ends
  // it early and leaves the job as last written.
  void run_queued_job_in_background(ov_core::model::AsyncJob job, std::stop_token stop);
  // Takes up a job an earlier program left "running" with its provider's request id: follows
  // that request (never a second submission), adopts a whole result the earlier run left, and
  // books the result as a runner does. A provider that no longer knows the id fails the job
  // with a text that says so.
  void resume_job_in_background(ov_core::model::AsyncJob job, std::stop_token stop);
  // Job-state writes, each under the engine lock.
  ov_core::CoreResult<ov_core::model::AsyncJob> set_job_running(const ov_core::ids::JobId& id, float progress);
  ov_core::CoreResult<ov_core::model::AsyncJob> complete_async_job(const ov_core::ids::JobId& id,
                                                                   std::string rel_path,
                                                                   ov_core::model::MediaKind kind,
                                                                   std::optional<std::string> batch_label);
  ov_core::CoreResult<ov_core::model::AsyncJob> fail_async_job(const ov_core::ids::JobId& id, std::string message);
  // Takes up the jobs that programs which stopped left "queued" or "running", unless another
  // open hub (of this program or another) is the project's taker already: queued ones and
  // ones that never reached their provider run again, ones with a request id resume polling,
  // the rest fail with kInterruptedJobText. A job that a living program still runs is passed
  // over. Then tries again every `job_take_up_period` for as long as the hub's runners live,
  // so jobs left behind later are run, and the taker's place passes on when its program ends.
  // Only a program that stays to serve the project calls it; opening a hub alone takes
  // nothing up, so a program that only reads leaves every job as it is.
  void take_up_jobs();
  // Blocks until every runner started so far has ended on its own.
  void wait_for_job_runners();

  // Removes, on a thread of its own, what killed programs left in the project's folders:
  // temporaries whose writer is gone, and import copies, job results and previs videos that no
  // record names (see ov/project/sweep.hpp). Only a program that stays to serve the project
  // calls it, once, as it opens; the caller never waits for the disk. The last copy of the hub
  // to go stops the sweep between entries and joins it.
  void sweep_temporaries();
  // Blocks until the sweep started by sweep_temporaries (if any) has ended.
  void wait_for_sweep();
  // Whether the stored job is cancelled.
  bool job_is_cancelled(const ov_core::ids::JobId& id);

  // The progress a run starts with; a job stored "running" at no more than this never
  // reached its provider.
  static constexpr float kFirstRunningProgress = 0.05f;
  // The failure of a job the program stopped in the middle of, which cannot be resumed: its
  // provider had been sent the job, but no request id to follow it by had come back (the
  // program stopped before the answer, or the provider answers with the result itself).
  static constexpr std::string_view kInterruptedJobText =
      "Interrupted: the program stopped while this job was with its provider, and no request id to resume it by "
      "had come from the provider; it was not sent again, so as not to be paid twice. Submit it again if it is "
      "still wanted.";
  // ---- end of generation jobs ----

  // ---- Headless cut export and frame sheet (delivery_ops.cpp: made by libs/delivery) ----
  // Both read the timeline under the engine lock (the one named, else the first; "Timeline <id>
  // not found", "Project has no timelines"), then work with no engine lock held, on the
  // caller's thread, until their file under media/cache is written. A stop request ends
  // either within a frame: its ffmpeg children killed and reaped, no file left, and
  // kProgramClosedText as the failure.

  // Composes every frame of the timeline on a picture engine of its own (video tracks by
  // order, the 3D rail, grades, plug-in clips, titles) and encodes it as H.264 at the
  // timeline's whole frame rate with a mono mix of its dialogue, music and effects tracks.
  // Holds the plugins lock for the whole frame loop. {abs_path, fps, frames_exported, height,
  // rel_path, timeline_id, width}, or the failure's text. `progress`, when given, hears of
  // each frame handed to the encoder (frames done of the frames to export), on this thread.
  using ExportProgress = ov_delivery::Progress;
  std::expected<ov_core::json::Value, std::string> export_cut_headless(const std::optional<std::string>& timeline_id,
                                                                       uint64_t max_frames, uint32_t width,
                                                                       uint32_t height, std::stop_token stop = {},
                                                                       const ExportProgress& progress = {}) const;
  // What a cut export makes: which frames, at what size, in which format, with its sound at
  // which loudness, and where the file goes (ov/delivery/deliver.hpp).
  using CutExportRequest = ov_delivery::DeliveryRequest;
  // The export the request asks for, as export_cut_headless makes it, at the timeline's rate,
  // made by delivery through delivery_access (ov_delivery::deliver) and answered as JSON
  // (ov_delivery::answer_json).
  // The sound is measured and, at a loudness target, brought to it with its true peak at most
  // -1 dBTP. Besides export_cut_headless's keys: {first_frame, loudness (none without sound:
  // {gain_db, integrated_lufs, limited, target, true_peak_dbtp}), preset}; with a destination,
  // no rel_path.
  std::expected<ov_core::json::Value, std::string> export_cut(const CutExportRequest& request,
                                                              std::stop_token stop = {},
                                                              const ExportProgress& progress = {}) const;
  // Up to 16 evenly spaced frames of the timeline's media clips, raw (no GPU), as a PNG sheet of
  // 320 x 180 tiles in 4 columns: {abs_path, rel_path, tiles, timeline_id}, or the failure's text.
  std::expected<ov_core::json::Value, std::string> render_frame_sheet_headless(
      const std::optional<std::string>& timeline_id, uint64_t samples, std::stop_token stop = {}) const;
  // The same delivery rendered on a render farm: the cut the request asks for is frozen into a
  // job folder (records, band plug-ins, 3D scene, preset), its sound mixed and levelled once
  // into it, its picture submitted as segments with a join after them, and a ticket written in
  // the project (read back by ov_delivery::farm::read_ticket). Answers as soon as the jobs are
  // submitted; the farm goes on without this program. The request's destination is where the
  // master goes (none: media/cache/cut_<uuid>.<extension>). Made by
  // ov_delivery::farm::deliver_on_farm through this hub's delivery_access.
  std::expected<ov_delivery::farm::Ticket, std::string> deliver_on_farm(
      const CutExportRequest& request, const ov_delivery::farm::FarmRequest& farm_request,
      ov_delivery::farm::RenderManager& manager, std::stop_token stop = {}) const;
  // The state of a farm delivery by its id (segments done, running and failed, frames done, time
  // left; once done, the delivery's answer as export_cut gives it), or the failure's text.
  std::expected<ov_core::json::Value, std::string> farm_delivery_state(std::string_view delivery_id) const;
  // ---- end of headless cut export and frame sheet ----

  // ---- Loudness of the cut (loudness_ops.cpp) ----
  // Measures the timeline's sound (the one named, else the first) as an export mixes it, over
  // the whole cut (frame 0 to the end of its last clip) or, with `marked`, its In-Out stretch
  // (an unset In from frame 0, an unset Out to the cut's end). The timeline is read under the
  // engine lock; decoding, mixing and measuring run on the caller's thread with no lock held.
  // {end_frame, first_frame, integrated_lufs, loudness_range_lu, sample_peak_dbfs, seconds,
  // timeline_id, true_peak_dbtp}, figures of silence as null; or the failure's text ("Timeline
  // '<name>' has no In or Out mark", "Nothing to measure: the stretch from frame <a> to frame <b>
  // is empty"). `progress` hears of the samples measured of all of them, on this thread.
  using LoudnessProgress = std::function<void(uint64_t samples_done, uint64_t samples)>;
  HubResult<ov_core::json::Value> measure_cut_loudness(const std::optional<std::string>& timeline_id,
                                                                        bool marked, std::stop_token stop = {},
                                                                        const LoudnessProgress& progress = {}) const;
  // ---- end of loudness of the cut ----

  // ---- Timeline interchange (interchange_ops.cpp) ----
  // Writes the timeline (the one named, else the first) to `destination` in `format`: an EDL
  // export writes one file per picture track and one for the sound beside it, named after it
  // ("cut_V1.edl", "cut_A.edl"); a bundle copies the media in. An empty destination is
  // exports/<the timeline's name><extension> in the project folder. The timeline is read under the
  // engine lock; files are probed and written with no lock held, each under a temporary name
  // and renamed when whole. {clips, files, format, loses, markers, timeline_id, tracks}, or
  // the failure's text.
  HubResult<ov_core::json::Value> export_timeline(const std::optional<std::string>& timeline_id,
                                                                   ov_interchange::Format format,
                                                                   const std::filesystem::path& destination,
                                                                   std::stop_token stop = {}) const;
  // Reads an .otio, .otioz, .edl or FCP 7 .xml file and makes it a new timeline of the
  // project, as the agent `agent_id` (the human when none), in one undo batch: every medium is
  // imported into the bin as import_media does (its copy made before the engine lock is taken;
  // an EDL's sources are first matched to bin items, see ov_interchange::match_edl_sources),
  // then the timeline, tracks, clips, grades and markers are made all at once or not at all. A
  // file that does not read, an unknown schema, a rate the project can't hold, an unsupported
  // generator or a missing medium is refused with every problem listed at once, and nothing
  // changes. `edl_rate`: the rate an EDL counts at (none: the one it implies). {clips, markers,
  // media, name, timeline_id, tracks, transitions}, or the failure's text.
  HubResult<ov_core::json::Value> import_timeline(const std::filesystem::path& file,
                                                                   std::optional<std::string_view> agent_id,
                                                                   std::stop_token stop = {},
                                                                   std::optional<ov_core::model::FrameRate> edl_rate = {});
  // ---- end of timeline interchange ----

  // ---- Recipes ----
  ov_recipes::RecipeResult<std::vector<ov_recipes::RecipeSummary>> list_recipes();
  ov_recipes::RecipeResult<ov_recipes::Recipe> read_recipe(std::string_view id);
  // Writes the project's own recipe `<id>.md`; once written, LibraryChange::Recipes goes out.
  ov_recipes::RecipeResult<ov_recipes::Recipe> save_recipe(std::string_view id, std::string_view title,
                                                           std::string_view when_to_use, std::string_view body);

  // ---- Plug-ins ----
  // {"packs": [pack rows], "plugins": [plug-in rows], "updates_available": [update rows]}.
  ov_core::json::Value list_plugins();
  // Checks, writes and registers a private pixel effect of the project.
  ov_plugins::PluginResult<ov_plugins::PluginManifest> create_private_effect(
      std::string_view id, std::string_view name, std::string_view description, std::string_view wgsl_source,
      std::vector<ov_plugins::ParamSpec> params);

  // ---- Providers ----
  // One row per provider pack, by id; never a key. The keys are read after the providers lock
  // is released, each within the keyring read limit; once the keyring fails to answer (or
  // `stop` is requested) the packs not yet asked show as not configured.
  ov_core::json::Value list_providers(std::stop_token stop = {});
  // Live discovery of a provider's models: the pack is copied under the providers lock, the
  // key read and the network requests run without it, and the list found is cached under it
  // again. A stop request ends the key read and kills a running curl. The models as a JSON
  // array, or the error text.
  HubResult<ov_core::json::Value> discover_models(std::string_view provider_id,
                                                                   const std::optional<std::string>& query,
                                                                   std::stop_token stop = {});
  // Approves (or withdraws) a local server for this run; nothing when the lock is poisoned.
  void set_local_provider_approved(std::string_view provider_id, bool approved);

  // ---- 3D scene ----
  // The counter: 1 after open, one more after each scene change that reached the store.
  uint64_t scene_3d_version() const;

  // ---- 3D scene operations (scene_ops.cpp) ----
  // No operation holds the scene lock and the engine lock at once; renders copy the scene
  // and release the lock before any GPU work.

  // A copy of the shared scene.
  ov_3d::scene::Scene3D scene_3d_snapshot() const;
  // Shares `scene` and stores it; the counter moves only when the store took it. A scene
  // holding a non-finite number could never be stored: it is refused (Json) and nothing changes.
  ov_core::CoreResult<void> save_scene_3d(ov_3d::scene::Scene3D scene);
  // The desktop's save: shares and stores `scene` only while the counter still reads
  // `read_version` (the version its copy was read at) and no other change of the shared scene
  // is on its way to the store; otherwise nothing changes and the error (Validation) says the
  // scene changed meanwhile. Returns the version this save gave the scene, which the caller
  // keeps as the version of its copy: a change landing just after still shows as newer.
  // Failures are those of save_scene_3d.
  ov_core::CoreResult<uint64_t> save_scene_3d_if_version(ov_3d::scene::Scene3D scene, uint64_t read_version);
  // Shares the stored scene (one more on the counter) and returns it; without a stored scene,
  // a copy of the shared one and the counter unchanged.
  ov_core::CoreResult<ov_3d::scene::Scene3D> reload_scene_3d_from_store();
  // The staging facts of the shared scene at `time_secs`: an array of {category, message,
  // severity}. Changes nothing.
  ov_core::json::Value scene_3d_check_facts(float time_secs);
  // Runs "place_on_floor", "place_on_surface" or "frame_subject" on the shared scene with the
  // members of `arguments` (mistyped or missing ones take their defaults), stores the result
  // and moves the counter: {"summary": text}, or the failure's text.
  HubResult<ov_core::json::Value> scene_3d_spatial_command(std::string_view action,
                                                                           const ov_core::json::Value& arguments);
  // Renders a copy of the scene on a renderer made for this call and writes the PNG under
  // media/cache: {abs_path, mode, rel_path, time_secs, top_down}, or the failure's text.
  // The mode text goes into the file name, so one holding '/', '\' or a NUL is refused
  // (here and in the previs export). A stop request (checked between the GPU steps here, and
  // between frames in the previs export) ends either with kProgramClosedText and no file.
  HubResult<ov_core::json::Value> scene_3d_render_view(std::string_view mode, bool top_down,
                                                                       uint32_t width, uint32_t height,
                                                                       float time_secs, std::stop_token stop = {});
  // Renders the scene's animation from time 0 with its own camera, encodes it as H.264 under
  // media/generated and adds it to the bin as an unseen video by the agent "3d_engine":
  // {abs_path, fps, frames, height, media_id, mode, rel_path, width}, or the failure's text.
  HubResult<ov_core::json::Value> scene_3d_export_previs_mp4(std::string_view mode, uint32_t fps,
                                                                             uint32_t width, uint32_t height,
                                                                             float duration_secs,
                                                                             std::stop_token stop = {});

  // The pass a mode text selects, matched case-sensitively: "clay", "depth", "matte",
  // "blueprint"; anything else is the lit beauty pass.
  static ov_3d::scene::RenderPassMode render_pass_for_mode(std::string_view mode);
  // A previs export's frame rate (12 to 60), duration (0.5 to 20 s) and frame count
  // (duration x rate, rounded half away from zero).
  struct PrevisTiming {
    uint32_t fps = 0;
    float duration_secs = 0.0f;
    uint64_t frames = 0;
  };
  static PrevisTiming previs_timing(uint32_t fps, float duration_secs);
  // ---- end of 3D scene operations ----

  // The open project as delivery reads it (ov/delivery/access.hpp), under this hub's locks: the
  // engine lock only while a timeline is read; the plugins lock for the whole of a delivery's
  // frame loop, and inside it the scene lock only while the scene is copied. The desktop and
  // `orvane deliver` deliver through it; it holds a copy of the hub.
  HubDeliveryAccess delivery_access() const;

  // ---- Members, for the hub's own operations and renders ----
  EngineLock& engine() const { return *engine_; }
  RecipesLock& recipes() const { return *recipes_; }
  PluginsLock& plugins() const { return *plugins_; }
  ProvidersLock& providers() const { return *providers_; }
  SceneLock& scene_3d() const { return *scene_3d_; }
  AgentsLock& agents() const { return *agents_; }
  std::atomic<uint64_t>& scene_version() const { return *scene_version_; }
  // The key store provider keys are read from.
  ov_providers::keychain::KeyStore& key_store() const;
  const HubOptions& options() const { return *options_; }

 private:
  MultiAgentHub() = default;

  std::filesystem::path project_root_;
  std::shared_ptr<EngineLock> engine_;
  std::shared_ptr<RecipesLock> recipes_;
  std::shared_ptr<PluginsLock> plugins_;
  std::shared_ptr<ProvidersLock> providers_;
  std::shared_ptr<SceneLock> scene_3d_;
  std::shared_ptr<std::atomic<uint64_t>> scene_version_;
  // Changes of the shared scene made under the scene lock whose counter step is still to come.
  std::shared_ptr<std::atomic<uint64_t>> scene_writes_pending_;
  // The order in which changes reached the shared scene, so the store ends on the newest.
  struct SceneStoreOrder {
    std::atomic<uint64_t> issued{0};  // taken under the scene lock
    uint64_t stored = 0;              // read and written under the engine lock
    uint64_t settled = 0;             // writes that reached the store or were refused; engine lock
  };
  std::shared_ptr<SceneStoreOrder> scene_store_order_;
  ov_core::CoreResult<void> store_scene_in_order(const ov_3d::scene::Scene3D& scene, uint64_t order);
  std::shared_ptr<AgentsLock> agents_;
  std::shared_ptr<CopyReaderLock> copy_reader_;
  std::shared_ptr<MediaLengthsLock> media_lengths_;
  // Probes the files of `items` (no lock held) and keeps their lengths for the engine.
  void learn_media_lengths(const std::vector<ov_core::model::MediaItem>& items, std::stop_token stop);
  // Runs `attempt` (which takes the engine lock and runs an engine operation) again after
  // finding out the lengths of the media files it needed and did not know yet, at most twice.
  template <class T, class Attempt>
  ov_core::CoreResult<T> with_media_lengths(Attempt&& attempt, std::stop_token stop);
  std::shared_ptr<ov_core::sys::BroadcastSender<LibraryChange>> library_changes_;
  std::shared_ptr<const HubOptions> options_;
  struct TemporariesSweep;
  std::shared_ptr<TemporariesSweep> sweep_;
  // The job runners' threads, stopped and joined when the last copy of the hub goes (the
  // runners' own copies hold no share of it). Declared last, so it goes first.
  std::shared_ptr<JobRunners> runners_;
  static std::shared_ptr<JobRunners> new_job_runners(const std::filesystem::path& project_root);
  // A runner for the job in `runners`, holding the job's lock while it runs.
  void start_runner(JobRunners& runners, ov_core::model::AsyncJob job, bool resume, ov_core::sys::UniqueFd job_lock);
  // One take-up into `runners`; the first waits for bookings in progress, later ones let them be.
  void take_up_jobs_into(JobRunners& runners, bool wait_for_bookings);
  // For a command that can queue a job: a shared hold on the project's bookings, kept until
  // the job's runner holds the job (take-up waits for it). Nothing for other commands. An
  // Io error naming the lock file when it cannot be taken: the command must not run then.
  ov_core::CoreResult<ov_core::sys::UniqueFd> hold_job_booking(const ov_core::Command& command) const;
  // Runs `command` under the engine lock; an import_media's copy is staged first, without it.
  ov_core::CoreResult<ov_core::CommandOutcome> execute_staged(ov_core::Command command, ov_core::CommandContext ctx,
                                                              std::stop_token stop,
                                                              std::function<void(uint64_t, uint64_t)> progress);
  void run_job(ov_core::model::AsyncJob job, bool resume, std::stop_token stop);
};

class HubDeliveryAccess final : public ov_delivery::ProjectAccess {
 public:
  explicit HubDeliveryAccess(MultiAgentHub hub) : hub_(std::move(hub)) {}

  const std::filesystem::path& project_root() const override;
  std::expected<ov_delivery::TimelineData, ov_delivery::DeliveryError> read_timeline(
      const std::optional<std::string>& timeline_id) const override;
  void with_plugins(bool copy_scene, const PluginWork& work) const override;
  // HubOptions::on_export_decoder_start.
  DecoderStarted decoder_started() const override;

 private:
  MultiAgentHub hub_;
};

}  // namespace ov_mcp::hub

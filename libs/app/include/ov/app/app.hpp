#pragma once
// OrvaneApp: the desktop program's whole state, built once by `OrvaneApp::create` (the creator)
// and drawn once per frame by `ui_frame` on the UI thread.
//
// What the window shows follows from two fields: without a session in `config` the sign-in
// screen; with a session and no open project the start screen; with a project the workspace
// (top bar, right panel, lower panel, viewer, floating windows). Each screen, panel and window
// is a function in its own source file (see ov/app/screens.hpp), so each can grow on its own.
//
// Fields that belong to later parts of the program (the bin view's own state, the frame cache,
// the viewer's marks) join this struct when those parts are built; until then the frame loop
// keeps their place with a hook.
//
// Fields are public, as in a plain record; the resource fields come first. ~OrvaneApp stops the
// preview sound, joins the workers, then releases the resources in their listed order.
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ov/app/account/workers.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/bin_view.hpp"
#include "ov/app/config.hpp"
#include "ov/app/dialog_task.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/open_project.hpp"
#include "ov/app/progress_task.hpp"
#include "ov/app/previs/curves_view.hpp"
#include "ov/app/seams.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/app/viewer/marks.hpp"
#include "ov/app/viewer/picture.hpp"
#include "ov/app/viewer/second_monitor.hpp"
#include "ov/app/workers.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/package/package.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/events.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/delivery/farm.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/gpu/gpu.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/providers/manager.hpp"
#include "ov/render3d/renderer.hpp"
#include "ov/scene3d/scene.hpp"
#include "ov/views/canvas/state.hpp"
#include "ov/views/canvas/thumbnails.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app {

// How the app writes and unpacks packages: the package library's own functions. Tests wrap them
// to hold the work part-way.
struct PackageOperations {
  // Packs a project into a package (save), or a package into a folder (unpack).
  using Operation = std::function<ov_app::package::PackageResult(
      const std::filesystem::path& from, const std::filesystem::path& to, const ov_app::package::PackageWatch& watch)>;
  Operation save = ov_app::package::export_project_package;
  Operation unpack = ov_app::package::unpack_project_package;
};

// Where package saves and unpacks note, in the settings folder of `config_path`, the folders they
// write into while they run.
std::filesystem::path unfinished_notes(const std::filesystem::path& config_path);
// What a killed run left outside any project: the settings file's temporaries, and the unfinished
// packages and unpacks its notes lead to (another running program's are left alone). Run at start,
// off the UI thread.
void sweep_left_by_crash(const std::filesystem::path& config_path);

// The program's wait for a whole read of the project: a new project's takes well under a
// millisecond, one of 20,000 jobs over a tenth of a second, which would otherwise be a frozen
// window.
inline constexpr std::chrono::milliseconds kWholeReadWait{20};

// How the application is built (tests change these; the program uses the defaults, but for
// the wait for a whole read).
struct AppOptions {
  // Empty: auth::AppConfig::config_path().
  std::filesystem::path config_path;
  // Make the headless GPU device shared by the picture engine and the 3D renderer.
  bool gpu = true;
  // The WebGPU library to load (unset: ov_gpu's default or $OV_WEBGPU_LIB).
  std::optional<std::string> webgpu_library;
  // The official recipes agents read (empty: the installed data folder or the build's tree).
  std::filesystem::path official_recipes;
  // Serve the open project's socket (tests of the copy alone switch it off).
  bool serve_project_socket = true;
  // A project folder to open as soon as an account is signed in (the command line's).
  std::optional<std::filesystem::path> open_folder;
  // How long a read of the keyring (the account's token, a provider's key) may wait for it.
  std::chrono::milliseconds keyring_read_limit = managers::kKeyringReadLimit;
  // The program that clones imported files (tests name one that holds the clone).
  std::string import_clone_program = std::string(ov_core::storage::kDefaultCloneProgram);
  // How long opening a project, or a refresh after another program wrote, waits for the whole
  // read of the project on its worker before the window goes on (none: until it is done, as
  // tests of the copy want). The program waits kWholeReadWait.
  std::optional<std::chrono::milliseconds> whole_read_wait;
  // Called on the worker before each whole read (tests hold the read there).
  std::function<void()> whole_read_gate;
  // How long "+ Add Clip" waits for a medium's file to give its length before it gives up.
  std::chrono::milliseconds probe_time_limit = ov_engine::video_io::kProbeTimeLimit;
  // Called on the worker of "+ Add Clip" before the medium's length is read, with the worker's
  // stop (tests hold the read there).
  std::function<void(std::stop_token stop)> clip_length_gate;
  // How packages are saved and unpacked (tests hold them part-way).
  PackageOperations packages;
  // Called on the worker of the Project menu's delivery as each frame goes to the encoder,
  // with the delivery's stop (tests hold the delivery there).
  std::function<void(uint64_t frames_done, uint64_t frames, std::stop_token stop)> cut_export_gate;
  // Where the viewer's video frames come from (none: decoded in the program; tests count and
  // hold the decodes).
  std::shared_ptr<ov_engine::video_io::FrameSource> frame_source;
  // The render manager of a farm delivery, by its name (none: the program's own; tests stand
  // one in). Called on the delivery's worker.
  std::function<std::expected<std::unique_ptr<ov_delivery::farm::RenderManager>, std::string>(std::string_view name)>
      farm_manager;
};

// Panel codes of `filled_panel` and `hovered_panel`.
inline constexpr uint8_t kPanelViewer = 0;
inline constexpr uint8_t kPanelLower = 1;
inline constexpr uint8_t kPanelRight = 2;
inline constexpr uint8_t kPanelNone = 3;

// Codes of `manager_window`.
inline constexpr uint8_t kManagerNone = 0;
inline constexpr uint8_t kManagerPlugins = 1;
inline constexpr uint8_t kManagerWorkflowPacks = 2;
inline constexpr uint8_t kManagerProviders = 3;
inline constexpr uint8_t kManagerAccount = 4;
inline constexpr uint8_t kManagerHotkeys = 5;

using Command = ov_core::commands::Command;
struct ManagerResults;

// What the Deliver dialog asks for: the frames, the format, the size and the loudness.
struct DeliverySettings {
  ov_delivery::Range range = ov_delivery::Range::WholeCut;
  ov_delivery::Preset preset = ov_delivery::Preset::H264Mp4;
  uint32_t width = 0;  // 0: the timeline's own size; else this wide with its aspect
  ov_delivery::Loudness loudness = ov_delivery::Loudness::Off;
  // Rendered on the render farm (Slurm) rather than this computer, in this many segments.
  bool on_farm = false;
  uint32_t segments = 8;
  std::string partition;
};

// A file dialog of the start screen or the Project menu while it is open. Its chooser runs on a
// worker, so frames keep drawing; the rest of the window waits for the answer, as a modal
// dialog's owner does, and the answer is acted on in the frame it arrives
// (OrvaneApp::take_file_dialog_answer). The bin's import dialog is the bin view's own.
struct FileDialogAsk {
  enum class Purpose : uint8_t {
    CreateProjectIn,    // Create Project Folder…: where the new folder goes
    OpenProject,        // Open Existing Project…
    OpenPackage,        // Open .ov.zip Package…: the package
    UnpackPackageInto,  // … then its destination
    SavePackage,        // Project menu, Save Package (.ov.zip)…
    ExportTimeline,     // Project menu, Export Timeline / EDL / XML…: the file to write
    ImportTimeline,     // Project menu, Import Timeline…: the file to read
    Deliver,            // Project menu, Deliver…: the file to write
  };
  Purpose purpose = Purpose::OpenProject;
  std::shared_ptr<DialogTask> task;
  std::filesystem::path package;       // UnpackPackageInto: the package chosen before
  std::filesystem::path project_root;  // SavePackage, ExportTimeline, ImportTimeline: the project it was asked for
  ov_interchange::Format format = ov_interchange::Format::Otio;  // ExportTimeline: the format
  std::optional<std::string> timeline_id;                         // ExportTimeline, Deliver: the timeline
  DeliverySettings delivery;                                      // Deliver: what to make
};

// The Project menu's timeline hand-over (an export as OpenTimelineIO, EDL or FCP 7 XML) or
// take-in (an import of such a file as a new timeline), run on a worker so that frames keep
// drawing: a bundle copies every medium, an import copies them into the bin. One at a time;
// closing the project or the program stops it, and a stopped one leaves nothing. Its outcome is
// acted on in the frame it arrives (OrvaneApp::take_timeline_transfer_result).
struct TimelineTransfer {
  enum class Kind : uint8_t { Export, Import };
  using Task = ProgressTask<ov_mcp::hub::HubResult<ov_core::json::Value>>;
  Kind kind = Kind::Export;
  std::unique_ptr<Task> task;

  // "Exporting timeline…" or "Importing timeline…".
  std::string progress_text() const;
};

// Saving the open project as a package (Project menu) or unpacking one (start screen), run on a
// worker so that frames keep drawing with its progress and a Cancel. Meanwhile whatever would
// close or replace the project it works on waits: Back to Projects and another Save Package in the
// workspace, the start screen's ways to create or open a project. Its outcome is acted on in the
// frame it arrives (OrvaneApp::take_package_result).
struct PackageJob {
  enum class Kind : uint8_t { Save, Unpack };
  using Task = ProgressTask<ov_app::package::PackageResult>;
  Kind kind = Kind::Save;
  std::unique_ptr<Task> task;
  std::filesystem::path package;       // Save: the package written; Unpack: the package read
  std::filesystem::path project_root;  // Save: the project packed
  std::filesystem::path destination;   // Unpack: the folder it goes into

  // "Saving package… 40%" or "Unpacking… 40%".
  std::string progress_text() const;
};

// The Project menu's delivery, run on a worker so that frames keep drawing, with its progress,
// the time left and a Cancel; one at a time. The file is written in a hidden folder beside its
// place and takes its name only when whole; closing the project or the program stops it, and a
// stopped delivery leaves no file. Its outcome is acted on in the frame it arrives
// (OrvaneApp::take_cut_export_result).
struct CutExport {
  // What the status line says of the delivery once it has ended, or the failure's text.
  using Task = ProgressTask<std::expected<std::string, std::string>>;
  std::unique_ptr<Task> task;
  std::chrono::steady_clock::time_point started{};
  std::filesystem::path destination;

  // A delivery on the render farm: what its watcher last read, and whether the person asked
  // for it to be cancelled (closing the window only stops watching: the farm goes on).
  struct Farm {
    std::mutex mutex;
    std::optional<ov_delivery::farm::DeliveryState> state;
    std::atomic<bool> cancel{false};
  };
  std::shared_ptr<Farm> farm;

  // "Delivering… 40% · 1:05 left" (the time left once it can be told); on the farm "Rendering on
  // the farm… 40% · segments 3/7 done, 2 running, 0 failed · 1:05 left".
  std::string progress_text(std::chrono::steady_clock::time_point now) const;
};

// " · 1:05 left" after `elapsed` for `fraction` of the work done, when there is enough done to
// tell; empty before.
std::string time_left_text(double fraction, std::chrono::steady_clock::duration elapsed);
// The file a delivery in `preset` writes for the chosen `path`: the path, with the preset's
// extension added unless it has it already (in any case).
std::filesystem::path delivery_path(const std::filesystem::path& path, ov_delivery::Preset preset);
// What the status line says of a finished delivery: the file written and how loud its sound
// measured (none: it has no sound).
std::string delivered_text(const std::filesystem::path& file,
                           const std::optional<ov_delivery::LoudnessReport>& loudness);
// The Project menu's loudness of the cut (whole, or its In-Out stretch), measured on a worker
// with its progress and a Cancel; one at a time. Its figures go to the status line in the frame
// they arrive (OrvaneApp::take_cut_loudness_result).
struct CutLoudness {
  using Task = ProgressTask<ov_mcp::hub::HubResult<ov_core::json::Value>>;
  std::unique_ptr<Task> task;

  // "Measuring loudness… 40%".
  std::string progress_text() const;
};

// The status line's text for measure_cut_loudness's answer: "Loudness of the cut: -23.0 LUFS
// integrated · range 4.1 LU · true peak -1.2 dBTP" ("silent" for figures of silence).
std::string loudness_status_text(const ov_core::json::Value& figures, bool marked);

// Label of the Cancel beside a package's progress (in the top bar and on the start screen).
inline constexpr std::string_view kCancelPackageButton = "Cancel";

// What the history keys say, after "Undo: " or "Redo: ", while the bin's copy worker is busy:
// with a redo (both keys wait), or with an import (a redo that may copy waits).
inline constexpr std::string_view kRedoInProgressText = "wait for the redo in progress, or cancel it in the bin";
inline constexpr std::string_view kImportInProgressText = "wait for the import in progress, or cancel it in the bin";

struct SignInMessage {
  bool is_error = false;
  std::string text;
};

class OrvaneApp {
 public:
  // The creator, in this order: the theme into the current ImGui context; the GPU device with
  // the picture engine and the 3D renderer on it (none without a usable GPU); the settings file
  // (an unreadable one set aside), the session's last-opened time and version, the save; the
  // plain state. It touches no key store itself: tokens that a settings file from an older build
  // still holds in the clear are moved there on the sign-in worker (take_moved_tokens). Needs a
  // current ImGui context.
  static std::unique_ptr<OrvaneApp> create(Seams seams, AppOptions options = {});
  ~OrvaneApp();
  OrvaneApp(const OrvaneApp&) = delete;
  OrvaneApp& operator=(const OrvaneApp&) = delete;

  // The toolkit's per-frame call: ui_frame() and nothing else.
  void update() { ui_frame(); }
  // One frame (see frame_loop.cpp for the order).
  void ui_frame();

  // ---- Frame-loop steps, callable alone by tests ----
  bool project_open() const;
  // Takes a finished account request's result and applies it (sign-in screen); while a request
  // is pending and none has arrived, asks for a frame within 80 ms.
  void take_account_result();
  // Takes the outcome of moving the settings file's clear tokens into the key store: taken, the
  // file is saved without them; refused, the status line says so and they stay in the file.
  void take_moved_tokens();
  // Steps 1-4: drain the project's events, follow the scene version, poll the database
  // fingerprint, refresh the copy when something changed.
  void sync_project();
  // One event of step 1: the activity line, Follow, the job list.
  void apply_project_event(const ov_core::commands::CoreEvent& event);
  // Step 7: Ctrl+Z undoes, Ctrl+Shift+Z redoes the newest batch (not while a text field has
  // the keyboard focus: the keys are the field's own then). A redo that re-runs an import may
  // copy its file again: it runs on the bin's import worker, with its progress and Cancel, and
  // take_import_result says how it ended. While it runs, both keys wait for it.
  void handle_history_keys();
  // The grave accent (`): fill the work area with the hovered panel, or restore the layout.
  void handle_fill_key();
  // The transport's keys (Space, J/K/L, arrows, Home/End) move the playhead and the play
  // state; the editing keys (marks, insert and overwrite, lift and extract, deletes, split)
  // each run one command as the human, as an agent's would (edit_keys.cpp). Not while a text
  // field has the keyboard.
  void handle_transport_keys();
  void handle_edit_keys();
  // Keeps the timeline state's rate and length at the selected timeline's and, while playing,
  // advances its playhead by the time since the last frame (see frame_logic.hpp).
  void advance_playback_clock();
  // The workspace: top bar, panels, windows (steps 10 to 17).
  void draw_workspace();

  // ---- The open project ----
  // Opens the folder (see OpenProject::open) and makes it the open project, replacing the one
  // open before; the outcome shows on the status line.
  void open_project_folder(const std::filesystem::path& folder);
  // Closes the open project, if any (its teardown runs); its preview sound stops, playback
  // ends and its thumbnail textures are released.
  void close_project();
  // Runs one user action as the human through the hub, in a batch of its own; the outcome
  // shows on the status line and the copy is refreshed. Nothing without an open project.
  void run_human_command(Command command);
  // The person's import of a file (an import_media) from the bin: it copies on a worker while
  // frames keep drawing, its progress on the bin; when it ends, take_import_result puts the
  // outcome on the status line and refreshes the copy, so the card appears.
  void start_import(Command command);
  void take_import_result();
  // "+ Add Clip" of a bin item whose length comes from its file (an add_clip with no length):
  // it is read on a worker, so a file on a slow or stalled mount never holds the window,
  // and take_clip_length adds the clip with that length once it is known, as the human, like
  // any command. One at a time: the button waits meanwhile. A file that gives no answer within
  // the probe's time limit gets the fallback length of 4 seconds, as when an agent adds it.
  void start_add_clip(Command command);
  void take_clip_length();

  // Hub operations the panels use beside commands. A failure is shown on the status line and
  // the app reloads the hub's copy, so the window never shows what the project does not hold.
  // Clears the item's "unseen" flag (no history, no event).
  void mark_media_seen(const ov_core::ids::MediaId& id);
  // Stores a copy of `scene` as the project's 3D scene, only if the project's scene is still
  // the version this copy was read at; its version and the database write are then not taken
  // for an outside change. When the scene changed meanwhile or the store failed, the error is
  // on the status line and `scene` is the hub's again.
  void save_scene();
  // The viewer shows the 3D scene: a scene not yet marked seen is marked and saved (once; a
  // failed save is reported and not tried again until the scene changes).
  void mark_previs_seen();
  // The canvas's downstream lookup: the nodes reachable from a node (empty on an error).
  std::function<std::vector<ov_core::ids::NodeId>(const ov_core::ids::NodeId&)> downstream_lookup();
  // Step 16: what the open manager window asked for (reload, install, add a plug-in band).
  void apply_manager_results(const ManagerResults& results);

  // ---- File dialogs of the start screen and the Project menu ----
  // Shows a dialog on a worker (`ask` gets the dialog seam and the worker's stop token); a
  // worker that can't be started is said on the status line. Nothing while another is open.
  void ask_file_dialog(FileDialogAsk ask,
                       std::function<DialogTask::Answer(FileDialogs&, std::stop_token)> show);
  // A dialog is open: the window draws but takes no input.
  bool file_dialog_open() const { return file_dialog.has_value(); }
  // Acts on the open dialog's answer once it is there (a cancelled one changes nothing).
  void take_file_dialog_answer();

  // ---- The Project menu's delivery ----
  // Opens the Deliver dialog for the selected timeline (nothing without a project, or while a
  // delivery runs); its Deliver… asks where the file goes.
  void open_deliver_dialog();
  // Delivers the timeline `timeline_id` (none: the hub's first) as `settings` ask to `path` (with
  // its preset's extension), on a worker; a worker that can't be started is said on the status
  // line. Nothing without a project or while a delivery runs.
  void start_delivery(const DeliverySettings& settings, std::optional<std::string> timeline_id,
                      const std::filesystem::path& path);
  // The same on the render farm: the job submitted and watched on a worker.
  void start_farm_delivery(const DeliverySettings& settings, std::optional<std::string> timeline_id,
                           const std::filesystem::path& path);
  // Watches again a farm delivery this program sent and had not seen end when its project
  // closed (the newest, when there are several): run as a project opens and when a delivery
  // has ended. Nothing while a delivery runs.
  void resume_farm_delivery();
  bool cut_export_busy() const { return cut_export.has_value(); }
  // Once the delivery has ended: "Delivered → <file> · <loudness>" or "Delivery error: …" on the
  // status line; a cancelled one changes nothing.
  void take_cut_export_result();

  // ---- The Project menu's loudness of the cut ----
  // Measures the selected timeline's sound (none selected: the hub's first), whole or its In-Out
  // stretch, on a worker; a worker that can't be started is said on the status line. Nothing
  // without a project or while a measurement runs.
  void start_cut_loudness(bool marked);
  bool cut_loudness_busy() const { return cut_loudness.has_value(); }
  // Once measured: the figures or "Loudness error: …" on the status line; a cancel changes nothing.
  void take_cut_loudness_result();

  // ---- The Project menu's timeline hand-over and take-in ----
  // Writes the timeline `timeline_id` (none: the hub's first) to `path` in `format` on a worker;
  // a worker that can't be started is said on the status line. Nothing without a project or
  // while another hand-over or take-in runs.
  void start_timeline_export(ov_interchange::Format format, std::optional<std::string> timeline_id,
                             const std::filesystem::path& path);
  // Imports the .otio, .otioz or FCP 7 .xml file at `path` as a new timeline, as the human, on a
  // worker (one undo takes it back).
  void start_timeline_import(const std::filesystem::path& path);
  bool timeline_transfer_busy() const { return timeline_transfer.has_value(); }
  // Once it has ended: "Exported timeline → <file>" or "Export error: …"; "Imported timeline
  // '<name>'" with the new timeline selected, or "Import error: …". A cancelled one says nothing.
  void take_timeline_transfer_result();

  // ---- Saving and unpacking packages ----
  // Saves the open project `project_root` as `package` on a worker; a worker that can't be
  // started is said on the status line. Nothing while another package job runs.
  void start_package_save(const std::filesystem::path& project_root, const std::filesystem::path& package);
  // Unpacks `package` into `destination` on a worker, then opens it as the project.
  void start_package_unpack(const std::filesystem::path& package, const std::filesystem::path& destination);
  // A package is being saved or unpacked.
  bool package_busy() const { return package_job.has_value(); }
  // Acts on the package job's outcome once it is there: the status line says how a save ended,
  // an unpacked folder opens or the status line says why not; a cancelled job changes nothing.
  void take_package_result();

  std::chrono::milliseconds keyring_read_limit() const { return options_.keyring_read_limit; }
  // The settings file's path this app uses.
  const std::filesystem::path& config_path() const { return config_path_; }
  // Saves `config` to its path, ignoring a failure (the in-memory record keeps the change).
  // Writes nothing in a run whose unreadable settings file could not be set aside: the status
  // line promised to leave it as it is.
  void save_config();

  // ---- Resources ----
  WorkerThreads workers;  // joined first, before anything a worker could touch goes
  Seams seams;
  // The open project; none on the sign-in and start screens. Closed first when the app goes.
  std::unique_ptr<OpenProject> project;
  // The thumbnails of the bin's and the canvas's cards: one worker and one memory bound for both.
  std::shared_ptr<canvas_view::ThumbnailLoader> thumbnails;
  BinState bin;
  // The preview's sound: the output held for the whole run (opened on its worker), the cut's mix
  // made there whenever what is heard changes, and the sound files and cues decoded once and kept
  // (let go when playback ends with the project).
  std::unique_ptr<viewer::PreviewSound> preview_sound;
  // The start screen's or the Project menu's file dialog while it is open.
  std::optional<FileDialogAsk> file_dialog;
  // The package being saved or unpacked.
  std::optional<PackageJob> package_job;
  // The cut being delivered from the Project menu.
  std::optional<CutExport> cut_export;
  // The Deliver dialog is open, with the choices it shows (kept for the next delivery).
  bool deliver_dialog_open = false;
  DeliverySettings delivery_settings;
  // The cut's loudness being measured, and whether of its In-Out stretch.
  std::optional<CutLoudness> cut_loudness;
  // The viewer's meters while the cut plays, moved on every frame from the preview's figures.
  viewer::MeterDisplay meters;
  void update_meters(std::chrono::steady_clock::time_point now);
  bool cut_loudness_marked = false;
  // The timeline being handed over or taken in from the Project menu.
  std::optional<TimelineTransfer> timeline_transfer;
  // The length of the clip "+ Add Clip" is adding, while its file is read; dropped (and the
  // read stopped) with the project.
  std::unique_ptr<ProgressTask<ov_mcp::hub::MultiAgentHub::AutoClipDuration>> clip_length;
  // The timeline view's state, one value for the whole run (not reset when a project opens: a
  // selection or drag naming a clip of another project matches nothing). Its playhead is the
  // program's one playhead: the playback clock advances it, the viewer, transport, audio
  // preview and curves read it; the clock also keeps its `fps` at the selected timeline's rate.
  timeline_view::TimelineUiState timeline_ui;
  // The story canvas's state; a fresh one whenever a project opens (top level, no selection,
  // no card places, framed on the first draw).
  canvas_view::CanvasState canvas;
  auth::AppConfig config;
  std::string sign_in_email;
  std::string sign_in_code;
  std::optional<std::string> code_sent_to;
  std::optional<SignInMessage> sign_in_message;
  // Shared with the account worker threads, which post their one result here.
  auth::AccountResultSlot account_result = auth::make_account_result_slot();
  // The account's token writes at sign-in and sign-out, run on worker threads (a locked keyring
  // asks its owner first), one after another; a sign-out's failure is posted here.
  auth::TokenWrites token_writes;
  auth::TokenFailureSlot token_failure = auth::make_token_failure_slot();
  // Tokens the settings file held in the clear at start-up: they stay there (every save keeps
  // them) until the key store has taken them, so a refusing or locked keyring loses nothing.
  std::optional<auth::ClearTokens> tokens_in_file;
  auth::TokenMoveSlot token_move = auth::make_token_move_slot();
  std::string new_project_title;
  std::string new_project_logline;
  std::optional<std::string> status;
  std::optional<ov_engine::gpu::PictureEngine> picture_engine;
  std::optional<ov_3d::renderer::Renderer3D> renderer_3d;
  ov_3d::scene::Scene3D scene;
  std::unique_ptr<ov_plugins::PluginRegistry> plugins;
  std::unique_ptr<ov_providers::ProviderManager> providers;
  // Typed provider keys by provider id: wiped once saved and whenever the Providers window is
  // not open.
  std::map<std::string, std::string> provider_key_inputs;
  managers::ProviderKeyStatus provider_key_status;
  // The Providers page's "Refresh Live Models", run off the frame loop.
  managers::LiveModelRefresh live_model_refresh;
  // Sends the Account page's share choice (made at the first change of a live account).
  std::unique_ptr<managers::ProfileSync> profile_sync;
  // The viewer's picture: its texture (the second monitor shows it too), size, key, last
  // processed frame and source label. Emptying `viewer.texture_key` makes the next frame redo
  // its work.
  viewer::ViewerState viewer;
  // Decoded source frames of the viewer, at most 960 pixels on their longer side.
  ov_engine::video_io::StreamingFrameCache frame_cache{960};
  // Decodes the viewer's still pictures from frame_cache off the UI thread (after it, so it
  // stops first).
  std::unique_ptr<viewer::StillLoader> viewer_stills;
  // Composes the viewer's next pictures off the UI thread, through `viewer_ahead_ops` (over
  // picture_engine): made after both, gone before either.
  std::unique_ptr<viewer::EnginePictureOps> viewer_ahead_ops;
  std::unique_ptr<viewer::ComposeAhead> viewer_ahead;
  // The copy of `scene` the composer's workers render the cut's 3D clips from, and how many
  // copies were made (a new one whenever the scene no longer equals it; the count is part of
  // a 3D picture's key).
  std::shared_ptr<const ov_3d::scene::Scene3D> viewer_ahead_scene;
  std::uint64_t viewer_ahead_scene_copies = 0;
  viewer::SecondMonitor second_monitor;
  // The viewer's freehand strokes and region comments (in memory only, until Clear Marks).
  viewer::Marks marks;

  // ---- Plain values ----
  Clock::time_point last_tick{};
  double audio_playhead_secs = 0.0;
  // While the cut plays: the sound's run it plays with, the loop that run was started over, and
  // the playhead's place in it counted on from the run's start without wrapping. The playback
  // clock follows what the run makes heard, and the wall clock until it is heard.
  std::optional<uint64_t> sound_run;
  double sound_loop_secs = 0.0;
  double run_secs = 0.0;
  // How long a frame drawn now takes to reach the screen: the window's frame time while playing
  // (it is rendered and then waits for its swap), smoothed. Sound and picture meet at that
  // instant: the frame shows what is heard when it appears.
  double display_delay_secs = 1.0 / 60.0;
  // Since when Play or a jump holds the playhead at its place for the viewer to show that
  // frame itself; the sound starts when it is shown (or when the hold gives up).
  std::optional<Clock::time_point> cue_since;
  // The plug-in band inspector's slider held and its folded key section.
  inspectors::BandInspector band_inspector;
  // The inspector's grade sliders, and the timeline clip they were loaded from (none: no clip
  // selected) with its saved grade as last seen (inspectors::follow_selected_clip).
  ov_engine::grade::GradeParams grade{};
  std::optional<ov_core::ids::ClipId> grade_clip;
  ov_engine::grade::GradeParams grade_clip_saved{};
  float orbit_yaw = 0.75f;
  float orbit_pitch = 0.28f;
  float orbit_distance = 7.5f;
  float guide_aspect = 2.39f;
  bool terms_accepted = false;
  bool account_busy = false;
  bool viewer_show_3d = false;
  bool show_job_queue = false;
  bool follow_agent = true;
  bool show_history = false;
  bool show_second_monitor = false;
  bool playing = false;
  // While playing: how fast and which way, in times the timeline's rate (J/K/L shuttle); 1 when
  // stopped. Only 1 is heard: other rates play the picture alone.
  double play_rate = 1.0;
  bool orbit_view = false;
  bool viewer_show_grid = true;
  bool bypass_plugins = false;
  bool looks_section_open = true;
  bool key_section_open = false;
  bool audio_playing = false;
  uint8_t curve_channel = 0;
  curves_view::CurvesState curves;
  // The scene version whose previs-seen save failed, so it is not retried every frame.
  std::optional<uint64_t> previs_seen_failed_at;
  uint8_t lower_view = 0;
  uint8_t filled_panel = kPanelNone;
  uint8_t hovered_panel = kPanelNone;
  uint8_t viewer_tool = 0;
  uint8_t render_mode_3d = 0;
  uint8_t manager_window = kManagerNone;

  // Where the account's tokens are kept in this run; MemoryOnly when no Secret Service took them
  // (the sign-in screen then shows auth::kTokensInMemoryNotice).
  auth::TokenKeeping token_keeping = auth::TokenKeeping::NoTokens;
  // Sizes of the resizable panels, kept for the run only.
  float right_panel_width = 310.0f;
  float lower_panel_height = 320.0f;
  // Why the GPU device is missing, for diagnostics (none when it exists or was not asked for).
  std::optional<std::string> gpu_unavailable;
  // The folder to open once signed in (AppOptions::open_folder), until it was tried.
  std::optional<std::filesystem::path> pending_open_folder;

  // Preview sound: a run of the cut's sound from the playhead now (Play, a jump, a new loop), and
  // its end (Pause). The device is the SoundOutput seam.
  void start_audio_playback();
  void stop_audio_playback();
  // display_delay_secs as a duration.
  std::chrono::steady_clock::duration display_delay() const;
  // Hands the preview sound the selected timeline's records when what they make heard changed.
  void keep_preview_cut();
  // What playback loops over now: the selected timeline's length at its rate.
  PlaybackLoop selected_playback_loop() const;
  // Stops the player and clears the playing state (a project closes or another one opens).
  void end_playback();
  // Empties the bin's and the canvas's view states, releasing their thumbnail textures (a
  // project closes or another one opens).
  void reset_project_views();

 private:
  OrvaneApp() = default;
  std::filesystem::path config_path_;
  // The settings file is left as it is for the whole run (see save_config).
  bool keep_config_file_ = false;
  AppOptions options_;
};

}  // namespace ov_app

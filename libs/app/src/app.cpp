// Building and releasing the application state.
#include "ov/app/app.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "ov/app/frame_logic.hpp"
#include "ov/app/version.hpp"
#include "ov/app/viewer/audio_preview.hpp"
#include "ov/engine/audio.hpp"
#include "ov/project/signature.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/canvas/thumbnails.hpp"
#include "ov/views/timeline/preview_cache.hpp"

namespace ov_app {

namespace {


}  // namespace

std::unique_ptr<OrvaneApp> OrvaneApp::create(Seams seams, AppOptions options) {
  std::unique_ptr<OrvaneApp> app(new OrvaneApp());
  OrvaneApp& a = *app;
  a.seams = std::move(seams);
  a.options_ = std::move(options);
  // The preview's sound: its output opens on its worker, and its ffmpeg starts through the app's
  // launcher, like every child of the program.
  {
    viewer::PreviewSound::Options sound;
    sound.output = a.seams.sound;
    if (a.seams.launcher)
      sound.run = [launcher = a.seams.launcher](const ov_core::sys::ProcessSpec& spec, std::stop_token stop) {
        return launcher->run(spec, std::move(stop));
      };
    a.preview_sound = std::make_unique<viewer::PreviewSound>(std::move(sound));
  }
  const AppOptions& opts = a.options_;
  a.thumbnails = std::make_shared<canvas_view::ThumbnailLoader>(canvas_view::decode_thumbnail, ov_app::ui::wake_ui);
  a.canvas.thumbnail_loader = a.thumbnails;

  // 1. The look, before any other UI work.
  ov_app::theme::apply_modern_cinema_theme();

  // 2. One headless GPU device, shared by the picture engine and the 3D renderer. Without a
  // usable GPU both stay none and the program goes on.
  if (opts.gpu) {
    ov_gpu::DeviceOptions dev;
    dev.label = "orvane-app";
    dev.library_path = opts.webgpu_library;
    auto device = ov_gpu::Device::create(dev);
    if (device) {
      auto engine = ov_engine::gpu::PictureEngine::from_device(*device);
      if (engine) {
        a.picture_engine.emplace(std::move(*engine));
      } else {
        spdlog::error("picture engine unavailable: {}", engine.error().display());
      }
      a.renderer_3d.emplace(ov_3d::renderer::Renderer3D::from_device(*device));
    } else {
      a.gpu_unavailable = device.error().message;
      spdlog::warn("no GPU device: {}", device.error().message);
    }
  }

  // 3. (The project-socket runtime joins with the open-project session.)

  // 4-6. The settings file: read (an unreadable one is set aside first), the session's times,
  // and a save at every start. The session's tokens stay in the key store until an update needs
  // one, and are read then off this thread: a locked keyring must not hold the window.
  a.config_path_ = opts.config_path.empty() ? auth::AppConfig::config_path() : opts.config_path;
  auth::LoadedConfig loaded = auth::load_config_keeping_bad(a.config_path_);
  a.config = std::move(loaded.config);
  if (loaded.notice) a.status = *loaded.notice;
  a.token_writes.store = a.seams.account_tokens;
  a.token_writes.time_limit = a.options_.keyring_read_limit;
  if (a.config.session) {
    // A file from an older build may hold them in the clear: they move into the key store on a
    // worker (a locked keyring waits for its owner) and stay in the file until it took them.
    a.tokens_in_file = auth::ClearTokens::of(*a.config.session);
    a.config.session->last_opened_at = a.seams.clock->now_utc();
    a.config.session->app_version = std::string(kAppVersion);
  }
  a.keep_config_file_ = loaded.keep_file;
  a.save_config();
  // Nothing waits for it; a worker that can't start leaves it to the next start or save.
  (void)a.workers.start("sweep", [config = a.config_path_](std::stop_token) { sweep_left_by_crash(config); });
  if (a.tokens_in_file) {
    auto started = auth::start_move_tokens_worker(a.workers, a.token_move, a.token_writes, *a.tokens_in_file);
    if (!started) a.status = started.error();
  }

  a.pending_open_folder = opts.open_folder;
  // 8-9. Plain state.
  a.last_tick = a.seams.clock->now();
  a.scene = ov_3d::scene::Scene3D::demo_night_drive();
  if (opts.frame_source) {
    a.frame_cache = ov_engine::video_io::StreamingFrameCache::with_source(960, 240, opts.frame_source);
  }
  // Thumbnails, waveforms, the viewer's stills and video frames decoded off the UI thread wake
  // the loop when they are ready (a seek's exact frame shows as soon as it is there).
  a.frame_cache.set_on_frame([] { ov_app::ui::wake_ui(); });
  a.viewer_stills = std::make_unique<viewer::StillLoader>(a.frame_cache, [] { ov_app::ui::wake_ui(); });
  if (a.picture_engine) a.viewer_ahead_ops = std::make_unique<viewer::EnginePictureOps>(*a.picture_engine);
  a.viewer_ahead = std::make_unique<viewer::ComposeAhead>();
  a.timeline_ui.previews = std::make_unique<timeline_view::PreviewCache>(
      timeline_view::PreviewCache::Options{.wake = [] { ov_app::ui::wake_ui(); }});
  a.provider_key_status.configure(a.options_.keyring_read_limit, [] { ov_app::ui::wake_ui(); });
  a.live_model_refresh.configure(a.options_.keyring_read_limit, [] { ov_app::ui::wake_ui(); });
  a.plugins = std::make_unique<ov_plugins::PluginRegistry>();
  a.providers = std::make_unique<ov_providers::ProviderManager>(std::nullopt, *a.seams.provider_keys);
  return app;
}

OrvaneApp::~OrvaneApp() {
  // A cut export stops at once (its encoder killed, its file removed) as its project goes; so
  // does a timeline hand-over or take-in.
  cut_export.reset();
  cut_loudness.reset();
  timeline_transfer.reset();
  // The project first: its socket clients and job runners may still be using the seams.
  project.reset();
  stop_audio_playback();
  preview_sound.reset();  // its worker stops and the output closes
  // Every thread is asked to stop at once (running children are killed) and joined: closing
  // never waits on a service, a dialog or a keyring. Queued profile updates are dropped.
  profile_sync.reset();
  provider_key_status.stop();
  live_model_refresh.stop();
  workers.stop_all();
  viewer_ahead.reset();  // its pictures being composed end first
  viewer_ahead_ops.reset();
  picture_engine.reset();
  renderer_3d.reset();
  providers.reset();
  plugins.reset();
  timeline_ui.previews.reset();  // its decoding thread stops before the textures go
  viewer_stills.reset();
  if (seams.textures) seams.textures->clear();
}

bool OrvaneApp::project_open() const { return project != nullptr; }

void OrvaneApp::open_project_folder(const std::filesystem::path& folder) {
  OpenOptions o;
  o.official_recipes = options_.official_recipes.empty() ? default_official_recipes_dir() : options_.official_recipes;
  o.hub.keys = seams.provider_keys.get();
  o.hub.import_clone_program = options_.import_clone_program;
  o.hub.probe_time_limit = options_.probe_time_limit;
  o.wake = [] { ov_app::ui::wake_ui(); };
  o.serve_socket = options_.serve_project_socket;
  o.whole_read_wait = options_.whole_read_wait;
  o.whole_read_gate = options_.whole_read_gate;
  auto opened = OpenProject::open(folder, o, seams.clock->now());
  if (!opened) {
    status = opened.error().status;
    return;
  }
  config.record_recent_project(folder.string());
  save_config();
  // The hub read the same packs and the project's private effects as it opened: its registry's
  // copy spares reading them all a second time.
  plugins = std::make_unique<ov_plugins::PluginRegistry>(*(*opened)->hub.plugins().lock());
  // A new project starts with empty view states (the timeline view's state is kept for the
  // whole run).
  reset_project_views();
  scene = (*opened)->initial_scene;
  viewer.texture_key.clear();
  // The preview sound belongs to the project it was mixed from: it never plays on into the next.
  end_playback();
  project = std::move(*opened);  // the project open before, if any, is torn down here
  status.reset();
  // Agents can't reach a project whose socket could not be served: say so rather than
  // leaving the user to wonder why they don't connect.
  if (project->socket_error)
    status = "Agents can't connect to this project: " + *project->socket_error;
  // A farm delivery sent from here before goes on being watched.
  resume_farm_delivery();
}

void OrvaneApp::close_project() {
  end_playback();
  reset_project_views();
  project.reset();
}

void OrvaneApp::reset_project_views() {
  if (seams.textures) {
    bin_view::release_textures(*thumbnails, *seams.textures);
    canvas_view::release_textures(canvas, *seams.textures);
  }
  bin = BinState{};
  // A clip still waiting for its length belongs to the project going; its probe stops. So does a
  // cut export, which leaves no file.
  clip_length.reset();
  cut_export.reset();
  cut_loudness.reset();
  timeline_transfer.reset();
  canvas = canvas_view::CanvasState{};
  canvas.thumbnail_loader = thumbnails;
}

void OrvaneApp::end_playback() {
  stop_audio_playback();
  // The mix and the sounds kept are the closing project's.
  if (preview_sound) {
    preview_sound->set_cut(nullptr);
    preview_sound->forget_sounds();
  }
  playing = false;
  audio_playing = false;
}

void OrvaneApp::mark_media_seen(const ov_core::ids::MediaId& id) {
  if (!project) return;
  if (auto r = project->hub.mark_media_seen(id); !r) {
    status = "Error: " + r.error().display();
    project->refresh();
  }
}

void OrvaneApp::save_scene() {
  if (!project) return;
  // Saved only over the version this copy was read at: an agent's change that landed since is
  // never written over with the older copy.
  auto r = project->hub.save_scene_3d_if_version(scene, project->scene_version);
  if (r) {
    project->scene_version = *r;
    project->db_signature = ov_core::storage::db_file_signature(project->root);
    return;
  }
  const bool changed_meanwhile = r.error().kind() == ov_core::CoreError::Kind::Validation;
  status = "Error: " + r.error().display();
  // Back to what the project holds. A refused save wrote nothing: the hub's scene is it. A
  // failed store write left the hub sharing the unsaved copy: the stored scene is it.
  if (!changed_meanwhile) (void)project->hub.reload_scene_3d_from_store();
  // The version first, then the copy: a change in between shows as newer on the next frame.
  project->scene_version = project->hub.scene_3d_version();
  scene = project->hub.scene_3d_snapshot();
  viewer.texture_key.clear();
}

void OrvaneApp::mark_previs_seen() {
  if (!project || scene.previs_seen || previs_seen_failed_at == project->scene_version) return;
  scene.previs_seen = true;
  save_scene();
  if (!scene.previs_seen) previs_seen_failed_at = project->scene_version;
}

std::function<std::vector<ov_core::ids::NodeId>(const ov_core::ids::NodeId&)> OrvaneApp::downstream_lookup() {
  return [this](const ov_core::ids::NodeId& id) -> std::vector<ov_core::ids::NodeId> {
    if (!project) return {};
    auto r = project->hub.downstream_nodes(id);
    if (r) return std::move(*r);
    status = "Error: " + r.error().display();
    return {};
  };
}

void OrvaneApp::run_human_command(Command command) {
  if (!project) return;
  follow_agent = false;
  const std::string_view name = ov_core::commands::command_name(command);
  auto outcome = project->hub.execute_human_command(std::move(command));
  if (!outcome) {
    status = "Error: " + outcome.error().display();
    return;
  }
  if (name == "rate_media" || name == "add_review_note") ++project->pending_feedback_count;
  else if (name == "send_feedback_to_agent") project->pending_feedback_count = 0;
  status = outcome->summary;
  project->refresh();
  // A mute is heard from the next frame on: the preview sound's mix is made again then, as for
  // any change of what is heard.
  if (name == "set_track_muted") viewer.texture_key.clear();
}

void OrvaneApp::start_import(Command command) {
  if (!project || bin.import_task) return;
  follow_agent = false;
  auto started = ImportTask::start(workers, project->hub, std::move(command));
  if (!started) {
    status = started.error();
    return;
  }
  bin.import_task = std::move(*started);
}

void OrvaneApp::take_import_result() {
  if (!bin.import_task || !bin.import_task->finished()) return;
  const bool cancelled = bin.import_task->cancelled();
  auto outcome = bin.import_task->take();
  bin.import_task.reset();
  if (!outcome) return;
  if (const auto* redone = std::get_if<ImportTask::RedoOutcome>(&*outcome)) {
    // A cancel that came after the copy had ended changed nothing: the redo ran.
    if (!*redone) {
      status = cancelled ? std::string("Redo cancelled") : "Redo: " + redone->error().display();
      return;
    }
    status = "Redid batch (" + std::to_string(**redone) + " step(s))";
  } else {
    const auto& imported = std::get<ImportTask::ImportOutcome>(*outcome);
    if (!imported) {
      status = cancelled ? std::string("Import cancelled") : "Error: " + imported.error().display();
      return;
    }
    status = imported->summary;
  }
  // The events usually reached this frame's sync already, which read the change.
  if (project && project->events_since_refresh()) project->refresh();
}

void OrvaneApp::start_add_clip(Command command) {
  if (!project || clip_length) return;
  follow_agent = false;
  const auto* add = std::get_if<ov_core::commands::cmd::AddClip>(&command);
  const std::string name = add != nullptr ? add->name : std::string();
  using Task = ProgressTask<ov_mcp::hub::MultiAgentHub::AutoClipDuration>;
  auto started = Task::start(workers, "clip length",
                             [hub = project->hub, command = std::move(command), gate = options_.clip_length_gate](
                                 std::stop_token stop, const Task::Report&) mutable {
                               if (gate) gate(stop);
                               return hub.resolve_auto_clip_duration(std::move(command), std::move(stop));
                             });
  if (!started) {
    status = started.error();
    return;
  }
  clip_length = std::move(*started);
  status = "Reading the length of " + name + "…";
}

void OrvaneApp::take_clip_length() {
  if (!clip_length || !clip_length->finished()) return;
  auto found = clip_length->take();
  clip_length.reset();
  if (!found || !project) return;
  // A probe that failed or never answered gave the fallback length, as for agents: the clip is
  // added all the same, and can be trimmed once its file is back in reach.
  run_human_command(std::move(found->command));
}

void OrvaneApp::save_config() {
  if (keep_config_file_) return;
  const bool keep_tokens = tokens_in_file && config.session && auth::ClearTokens::of(*config.session) == tokens_in_file;
  if (auto r = config.save_to(config_path_, keep_tokens); !r) spdlog::debug("settings not saved: {}", r.error());
}

void OrvaneApp::take_moved_tokens() {
  auto moved = auth::take_tokens_moved(token_move);
  if (!moved) return;
  // A session signed out or replaced meanwhile keeps its tokens its own way.
  if (!tokens_in_file || moved->tokens != *tokens_in_file || !config.session ||
      auth::ClearTokens::of(*config.session) != tokens_in_file)
    return;
  if (!moved->result) {
    status = std::string(auth::kTokensNotMovedNotice) + moved->result.error();
    return;
  }
  tokens_in_file.reset();
  token_keeping = auth::TokenKeeping::SecretService;
  save_config();
}

void OrvaneApp::start_audio_playback() {
  const PlaybackLoop loop = selected_playback_loop();
  sound_loop_secs = playback_loop_secs(loop.fps, loop.frames);
  run_secs = timeline_ui.playhead_secs;
  sound_run.reset();
  if (!preview_sound) return;
  keep_preview_cut();
  preview_sound->recheck_files();  // a file changed on disk is read again
  // Due at the ear when this frame reaches the screen: the picture starts then, and the sound
  // joins it where it is due.
  sound_run = preview_sound->play_from(std::max(run_secs, 0.0), seams.clock->now() + display_delay(),
                                       sound_loop_secs);
}

std::chrono::steady_clock::duration OrvaneApp::display_delay() const {
  using std::chrono::duration;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration<double>(display_delay_secs));
}

void OrvaneApp::stop_audio_playback() {
  sound_run.reset();
  if (preview_sound) preview_sound->stop();
}

void OrvaneApp::keep_preview_cut() {
  if (!preview_sound) return;
  const ov_core::model::Timeline* timeline = project ? project->selected_timeline_record() : nullptr;
  if (timeline == nullptr) {
    if (preview_sound->cut() != nullptr) preview_sound->set_cut(nullptr);
    return;
  }
  static const std::vector<ov_core::model::Track> kNoTracks;
  static const std::vector<ov_core::model::Clip> kNoClips;
  auto t = project->tracks_by_timeline.find(timeline->id.str());
  auto c = project->clips_by_timeline.find(timeline->id.str());
  const auto& tracks = t != project->tracks_by_timeline.end() ? t->second : kNoTracks;
  const auto& clips = c != project->clips_by_timeline.end() ? c->second : kNoClips;
  static const std::vector<ov_core::model::Transition> kNoTransitions;
  auto tr = project->transitions_by_timeline.find(timeline->id.str());
  const auto& transitions = tr != project->transitions_by_timeline.end() ? tr->second : kNoTransitions;
  const auto rate = timeline_frame_rate(*timeline);
  if (const auto* sent = preview_sound->cut();
      sent != nullptr && sent->same_as(project->root, tracks, clips, project->bin_media, rate, transitions))
    return;
  // Paused, the frame that answers the edit is drawn first.
  preview_sound->set_cut(std::make_shared<const viewer::PreviewCut>(
                             viewer::PreviewCut::of(project->root, tracks, clips, project->bin_media, rate, transitions)),
                         playing ? std::chrono::milliseconds(0) : viewer::kPausedStartAfter);
}

}  // namespace ov_app

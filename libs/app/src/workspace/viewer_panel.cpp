// The viewer panel: its header bar with the fill button, then the viewer host below it.
#include <fmt/format.h>
#include <imgui.h>

#include "fill_button.hpp"
#include "live3d_host.hpp"
#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/viewer/marks.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app {

void draw_viewer_panel(OrvaneApp& app, std::vector<Command>& commands) {
  theme::panel_header_bar([&] {
    viewer::draw_viewer_toolbar(app, [&] { draw_live3d_header(app); });
    theme::align_right(24.0f);
    fill_button(app, kPanelViewer);
  });
  draw_viewer_host(app, ImGui::GetContentRegionAvail(), commands);
}

namespace {

// What the viewer reads of the open project: its records as they are, borrowed, and the rates
// of its files as the frame cache has probed them.
viewer::ProjectView project_view(const OpenProject& p, const ov_engine::video_io::StreamingFrameCache& cache) {
  static const std::vector<ov_core::model::Track> kNoTracks;
  static const std::vector<ov_core::model::Clip> kNoClips;
  viewer::ProjectView view;
  view.root = p.root;
  view.bin_media = p.bin_media;
  if (const auto* t = p.selected_timeline_record()) {
    auto tracks = p.tracks_by_timeline.find(t->id.str());
    auto clips = p.clips_by_timeline.find(t->id.str());
    static const std::vector<ov_core::model::Transition> kNoTransitions;
    auto transitions = p.transitions_by_timeline.find(t->id.str());
    view.timeline = viewer::TimelineView{
        tracks != p.tracks_by_timeline.end() ? tracks->second : kNoTracks,
        clips != p.clips_by_timeline.end() ? clips->second : kNoClips,
        transitions != p.transitions_by_timeline.end() ? transitions->second : kNoTransitions,
        timeline_frame_rate(*t)};
  }
  view.file_rate = [&cache](const std::filesystem::path& path) { return cache.file_rate(path); };
  return view;
}

}  // namespace

bool viewer_awaits_picture(const OrvaneApp& app) {
  const auto& drawn = app.viewer.drawn;
  // A viewer not drawn in the last frame (another panel fills the window) waits for nothing.
  if (!drawn || drawn->ui_frame + 1 < ImGui::GetFrameCount() || !app.project) return false;
  const int64_t f = timeline_view::frame_at(app.timeline_ui.playhead_secs, app.timeline_ui.fps);
  if (drawn->frame == f) return drawn->awaited;
  // Moved since the viewer drew: whether the cache holds the frame it will ask for.
  const viewer::ProjectView view = project_view(*app.project, app.frame_cache);
  viewer::SourceInputs in;
  in.project = &view;
  in.frame = f;
  in.fps = app.timeline_ui.fps;
  in.playing = true;
  in.lower_view = app.lower_view;
  in.focused = app.bin.selected;
  return viewer::exact_frame_missing(in, app.frame_cache);
}

// The picture of the cut (or the focused item), its pills and the transport, over the project
// copy of this frame. The playhead and play state are the app's; the transport's clicks change
// them for the playback clock of the next frame.
void draw_viewer_host(OrvaneApp& app, ImVec2 region, std::vector<Command>&) {
  viewer::ProjectView view;
  viewer::ViewerFrame frame;
  // Without a timeline "+1 s" stops where playback would loop.
  PlaybackLoop loop{app.timeline_ui.fps, app.timeline_ui.min_length_frames};
  frame.rate = ov_core::model::FrameRate(24, 1);
  if (app.project) {
    const OpenProject& p = *app.project;
    view = project_view(p, app.frame_cache);
    if (const auto* t = p.selected_timeline_record()) {
      frame.rate = timeline_frame_rate(*t);
      static const std::vector<ov_core::model::Clip> kNoClips;
      auto clips = p.clips_by_timeline.find(t->id.str());
      loop = playback_loop(*t, clips != p.clips_by_timeline.end() ? clips->second : kNoClips,
                           app.timeline_ui.min_length_frames);
    }
    frame.project = &view;
    // The cut's files are probed as soon as it is seen or changes, not when the playhead
    // reaches each shot.
    auto cut = std::tuple{p.serial(), p.versions.clips, p.versions.media,
                          p.selected_timeline ? p.selected_timeline->str() : std::string()};
    if (app.viewer.probed_for != cut) {
      app.viewer.probed_for = std::move(cut);
      const std::vector<std::filesystem::path> files = viewer::cut_files(view);
      app.frame_cache.probe_ahead(files);
    }
  }
  frame.playhead_secs = app.timeline_ui.playhead_secs;
  frame.end_secs = static_cast<double>(loop.frames) / loop.fps;
  frame.playing = app.playing;
  frame.no_sound = app.preview_sound && app.preview_sound->no_sound();
  frame.play_rate = app.play_rate;
  frame.lower_view = app.lower_view;
  frame.focused = app.bin.selected;
  frame.status = &app.status;
  frame.filled = app.filled_panel == kPanelViewer;
  if (app.lower_view == kLowerBin && app.bin.selected && !app.playing)
    if (auto m = app.bin.source_marks.find(app.bin.selected->str()); m != app.bin.source_marks.end())
      frame.source_marks = viewer::source_marks_text(m->second.in, m->second.out, frame.rate);
  frame.overlay = [&app](const viewer::PictureArea& area) {
    viewer::draw_marks(app, area);
    viewer::draw_meters(app, area);
  };

  std::optional<viewer::EnginePictureOps> ops;
  if (app.picture_engine) ops.emplace(*app.picture_engine);
  // The 3D rail of the cut: the app's scene through its cinema camera at a clip's local time.
  std::function<std::optional<std::vector<uint8_t>>(float)> rail;
  const auto pass = viewer::render_pass_of(app.render_mode_3d);
  if (auto render = viewer_scene_render(app))
    rail = [&app, pass, render](float secs) { return render(app.scene, pass, std::nullopt, secs); };
  std::string rail_signature = view3d::rail_signature(app.scene, pass);
  if (app.renderer_3d && app.viewer_ahead) {
    // The composer's workers render 3D clips ahead of the playhead from a copy of the scene;
    // a scene that changed gets a new copy, and the pictures made from the old one are no
    // longer asked for.
    if (!app.viewer_ahead_scene || !(*app.viewer_ahead_scene == app.scene)) {
      app.viewer_ahead_scene = std::make_shared<const ov_3d::scene::Scene3D>(app.scene.clone());
      ++app.viewer_ahead_scene_copies;
    }
    rail_signature += fmt::format("|s{}", app.viewer_ahead_scene_copies);
  }
  viewer::PictureContext ctx{&app.frame_cache, ops ? &*ops : nullptr, app.plugins.get(), app.seams.textures.get(),
                             std::move(rail), std::move(rail_signature), app.viewer_stills.get(),
                             app.viewer_ahead.get(), app.viewer_ahead_ops.get()};
  if (app.renderer_3d && app.viewer_ahead) {
    ctx.render_3d_ahead = [&app, pass] {
      std::shared_ptr<const ov_3d::scene::Scene3D> scene = app.viewer_ahead_scene;
      const ov_3d::renderer::Renderer3D* renderer = &*app.renderer_3d;
      return std::function<std::optional<std::vector<uint8_t>>(float)>(
          [scene, renderer, pass](float secs) -> std::optional<std::vector<uint8_t>> {
            auto pixels = renderer->render_scene_rgba8(*scene, viewer::k3dWidth, viewer::k3dHeight, pass,
                                                       std::nullopt, secs);
            if (!pixels) return std::nullopt;
            return std::move(*pixels);
          });
    };
  }
  std::optional<viewer::Live3D> live = live_view(app);
  frame.live3d = live ? &*live : nullptr;
  viewer::PictureSettings settings{inspectors::live_grade(app), app.bypass_plugins};

  ImGui::BeginChild("##viewer_host", region, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const viewer::ViewerActions actions = viewer::draw_viewer_contents(app.viewer, ctx, settings, frame);
  ImGui::EndChild();

  apply_live_view(app, live, actions.showed_3d);
  if (actions.toggle_play) {
    // The button plays and pauses at 1x, as Space does.
    app.playing = !app.playing;
    app.play_rate = 1.0;
  }
  if (actions.set_playhead_secs) app.timeline_ui.playhead_secs = *actions.set_playhead_secs;
  // A picture being composed: look again shortly. One still being decoded wakes the window when
  // it comes (a file that failed asks for nothing); the later look is only a fallback, as every
  // frame drawn meanwhile takes the cores the decoder needs.
  if (actions.waiting_for_composer) ov_app::ui::request_redraw_after(std::chrono::milliseconds(15));
  else if (actions.waiting_for_frame) ov_app::ui::request_redraw_after(std::chrono::milliseconds(100));
  else if (actions.waiting_ahead) ov_app::ui::request_redraw_after(std::chrono::milliseconds(60));
}

}  // namespace ov_app

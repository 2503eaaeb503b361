// Frame step 16: what the open manager window asked for, in order: reload the packs, install
// or update one pack, add a plug-in band to the selected timeline at the playhead.

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

namespace cmd = ov_core::commands::cmd;
using ov_core::model::TrackKind;

void OrvaneApp::apply_manager_results(const ManagerResults& r) {
  // The viewer's pictures being composed ahead read the installed plug-ins: they end first.
  if ((r.reload_packs || r.install_pack_id) && plugins && viewer_ahead) viewer_ahead->settle();
  if (r.reload_packs && plugins) {
    plugins->reload_all();
    if (picture_engine) picture_engine->clear_plugin_pipeline_cache();
    const size_t packs = plugins->list_packs().size();
    const size_t updates = plugins->available_updates().size();
    status = "Reloaded " + std::to_string(packs) + " Workflow Packs";
    if (updates > 0) *status += " (" + std::to_string(updates) + " update(s) available)";
  }
  if (r.install_pack_id && plugins) {
    auto installed = plugins->install_or_update_pack(*r.install_pack_id);
    if (installed) {
      if (picture_engine) picture_engine->clear_plugin_pipeline_cache();
      status = "Installed " + installed->manifest.name + " v" + installed->manifest.version;
    } else {
      status = "Pack install failed: " + installed.error().display();
    }
  }
  if (r.add_plugin && project && project->selected_timeline) {
    const std::string tl = project->selected_timeline->str();
    const int64_t f = timeline_view::playhead_frame(timeline_ui);
    auto plugin_tracks = [&] {
      std::vector<ov_core::model::Track> out;
      for (const auto& t : project->tracks_by_timeline[tl])
        if (t.kind == TrackKind::Plugins) out.push_back(t);
      return out;
    };
    const auto tracks = plugin_tracks();
    std::optional<ov_core::ids::TrackId> target;
    for (const auto& t : tracks) {
      bool busy = false;
      for (const auto& c : project->clips_by_timeline[tl])
        if (c.track_id == t.id && c.start_frame < f + 120 && f < c.start_frame + c.duration_frames) busy = true;
      if (!busy) {
        target = t.id;
        break;
      }
    }
    if (!target) {
      const int32_t n = static_cast<int32_t>(tracks.size());
      run_human_command(cmd::AddTrack{*project->selected_timeline, "Plugins " + std::to_string(n + 1),
                                      TrackKind::Plugins, -n});
      if (project)
        for (const auto& t : plugin_tracks())
          if (t.order_index == -n) target = t.id;
      // Not found: a fresh id, so the command below fails with the engine's error.
      if (!target) target = ov_core::ids::TrackId::new_id();
    }
    run_human_command(cmd::AddClip{*target, r.add_plugin->plugin_name,
                                   ov_core::model::ClipSource{ov_core::model::clip_source::Title{
                                       "plugin:" + r.add_plugin->plugin_id}},
                                   f, 120, 0, 1.0});
    lower_view = 0;
    manager_window = kManagerNone;
  }
}

}  // namespace ov_app

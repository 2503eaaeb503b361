// The inspector's choice of what to show, in order of precedence: the 3D camera panel while
// the viewer shows 3D, a selected plug-in band, the canvas selection on the canvas tab, else
// the picture sections followed by the selection's properties.
#include <variant>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::inspectors {

namespace theme = ov_app::theme;

namespace {

const std::vector<ov_core::model::Clip>* selected_timeline_clips(const OpenProject& p) {
  if (!p.selected_timeline) return nullptr;
  auto it = p.clips_by_timeline.find(p.selected_timeline->str());
  return it == p.clips_by_timeline.end() ? nullptr : &it->second;
}

const ov_core::model::Clip* band_of(const InspectorContext& ctx) {
  const auto* clips = selected_timeline_clips(*ctx.app.project);
  return clips ? selected_plugin_band(ctx.selected_clip, *clips) : nullptr;
}

}  // namespace

InspectorCase inspector_case(const InspectorContext& ctx) {
  if (ctx.app.viewer_show_3d) return InspectorCase::Camera3D;
  if (ctx.app.project && band_of(ctx)) return InspectorCase::PluginBand;
  if (ctx.app.lower_view == kLowerCanvas && !std::holds_alternative<std::monostate>(ctx.canvas.selection))
    return InspectorCase::CanvasSelection;
  return InspectorCase::Picture;
}

bool draw_inspector(const InspectorContext& ctx, std::vector<Command>& commands) {
  OrvaneApp& app = ctx.app;
  if (!app.project) return false;
  bool scene_changed = false;
  ImGui::BeginChild("##inspector", ImVec2(0.0f, 0.0f), false);
  switch (inspector_case(ctx)) {
    case InspectorCase::Camera3D:
      draw_camera_panel(app, static_cast<float>(ctx.playhead_secs), scene_changed);
      break;
    case InspectorCase::PluginBand:
      if (app.plugins) draw_plugin_band_inspector(*band_of(ctx), *app.plugins, app.band_inspector, app.bypass_plugins, commands);
      break;
    case InspectorCase::CanvasSelection:
      draw_canvas_selection_inspector(app, ctx.canvas);
      break;
    case InspectorCase::Picture: {
      // "Save to Clip" and the clip's own rows only for a clip that is still on the selected
      // timeline.
      const ov_core::model::Clip* clip = selected_timeline_clip(*app.project, ctx.selected_clip);
      std::optional<ov_core::ids::ClipId> live_clip;
      if (clip) live_clip = clip->id;
      draw_grade_section(app.grade, app.looks_section_open, live_clip, commands);
      ImGui::Dummy(ImVec2(0.0f, 6.0f));
      draw_key_section(app.key_section_open);
      draw_plugins_lane_section(app.bypass_plugins);
      theme::section_heading("Selection");
      if (clip) draw_clip_section(*clip, commands);
      if (!std::holds_alternative<std::monostate>(ctx.canvas.selection)) draw_canvas_selection_inspector(app, ctx.canvas);
      else draw_bin_item_or_summary(app);
      break;
    }
  }
  ImGui::EndChild();
  return scene_changed;
}

}  // namespace ov_app::inspectors

#pragma once
// The right panel's inspector: which section it shows (the 3D camera panel, a plug-in band,
// the canvas selection, or the grade, key and plug-ins lane sections followed by the
// selection's properties), and each of those sections. The sections keep no state of their
// own: they draw from the app's fields every frame and append the commands they make.
//
// The grade sliders belong to the timeline's selected clip: follow_selected_clip loads the
// clip's saved grade into them when the selection changes, and live_grade is what the viewer
// previews while they differ from it.
//
//     InspectorContext ctx{app, selected_clip, playhead_secs, canvas};
//     inspectors::draw_inspector(ctx, commands);
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/core/ids.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/app/viewer/picture.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/project/commands.hpp"
#include "ov/views/canvas/state.hpp"

namespace ov_app {

class OrvaneApp;
class OpenProject;
using Command = ov_core::commands::Command;

namespace inspectors {

// What the inspector reads beside the app's own fields: the views' states.
struct InspectorContext {
  OrvaneApp& app;
  // The timeline view's selected clip (it may name a clip that is gone).
  const std::optional<ov_core::ids::ClipId>& selected_clip;
  double playhead_secs = 0.0;
  canvas_view::CanvasState& canvas;
};

// Which case the inspector draws.
enum class InspectorCase : uint8_t { Camera3D, PluginBand, CanvasSelection, Picture };
InspectorCase inspector_case(const InspectorContext& ctx);

// The inspector, in a vertically scrolling area. True when the 3D camera panel changed the
// scene (the caller saves it).
bool draw_inspector(const InspectorContext& ctx, std::vector<Command>& commands);

// ---- Plug-in bands ----
// The plug-in id of a plug-in band (a title clip whose text begins "plugin:", every repeated
// prefix removed), or none. The bare prefix is a band whose id (empty) names no installed
// plug-in.
std::optional<std::string> plugin_band_id(const ov_core::model::Clip& clip);
// The selected clip among `clips`, when it is a plug-in band.
const ov_core::model::Clip* selected_plugin_band(const std::optional<ov_core::ids::ClipId>& selected,
                                                 const std::vector<ov_core::model::Clip>& clips);

// A slider of a band's stored effect held by the pointer: the band, the parameter (a plug-in
// key, or "key.tolerance", "key.softness", "key.spill") and the value under the pointer.
struct BandDrag {
  ov_core::ids::ClipId clip;
  std::string param;
  float value = 0.0f;
};
// What the band inspector keeps between frames.
struct BandInspector {
  std::optional<BandDrag> drag;
  bool key_open = false;  // the key's section is unfolded
};
// "Selected Plugin Band": bypass, name and range, presets, one slider per parameter, reset, and
// the band's key. Every change of the band's values is one set_clip_effect in `commands`.
void draw_plugin_band_inspector(const ov_core::model::Clip& band, const ov_plugins::PluginRegistry& registry,
                                BandInspector& state, bool& bypass_plugins, std::vector<Command>& commands);

// ---- Grade, key, plug-ins lane ----
inline constexpr std::string_view kLooksComboText = "Apply 15 Built-in Looks…";
// set_clip_grade with every field of the grade.
Command save_grade_command(const ov_core::ids::ClipId& clip, const ov_engine::grade::GradeParams& grade);
void draw_grade_section(ov_engine::grade::GradeParams& grade, bool& open,
                        const std::optional<ov_core::ids::ClipId>& selected_clip, std::vector<Command>& commands);
// The key's fold: the key itself is a band's (draw_plugin_band_inspector).
void draw_key_section(bool& open);
void draw_plugins_lane_section(bool& bypass_plugins);

// ---- The selected clip ----
inline constexpr double kMinClipSpeed = 0.25;
inline constexpr double kMaxClipSpeed = 4.0;
// The clip `selected` names on the project's selected timeline, or null (none selected, or it
// is gone or lies on another timeline).
const ov_core::model::Clip* selected_timeline_clip(const OpenProject& p,
                                                   const std::optional<ov_core::ids::ClipId>& selected);
// A clip's saved grade: its grade_json read as a grade, neutral when it has none or it does not
// read (as the export reads it).
ov_engine::grade::GradeParams saved_grade(const ov_core::model::Clip& clip);
// Once a frame, before the panels: when the timeline's selected clip changed, the sliders
// (OrvaneApp::grade) take the new clip's saved grade (neutral with none selected) and an unsaved
// change is dropped; when the clip's saved grade changed (saved, an agent's grade, an undo),
// sliders not moved since follow it.
void follow_selected_clip(OrvaneApp& app);
// What the viewer previews: the sliders on their clip while they differ from its saved grade,
// on the focused bin item while no clip is selected and they are not neutral; else nothing.
std::optional<viewer::LiveGrade> live_grade(const OrvaneApp& app);
// "Clip" with its name, then, for a media clip, the Speed field (0.25x to 4x in steps of 0.05):
// the value follows a drag, and letting go appends one set_clip_speed when it differs from the
// clip's speed.
void draw_clip_section(const ov_core::model::Clip& clip, std::vector<Command>& commands);

// ---- Selection ----
// The canvas selection's container or node, with what it holds and connects to. Draws
// nothing when the selection is none or names a record that is gone.
void draw_canvas_selection_inspector(OrvaneApp& app, canvas_view::CanvasState& canvas);
// The containers an edge crossing into (incoming) or out of (outgoing) `container` comes from
// or goes to, in first-seen edge order without repeats.
struct Connections {
  std::vector<ov_core::ids::ContainerId> incoming;
  std::vector<ov_core::ids::ContainerId> outgoing;
};
Connections container_connections(const OpenProject& p, const ov_core::ids::ContainerId& container);
// The properties of the bin item or, without one, the project's counts.
void draw_bin_item_or_summary(const OrvaneApp& app);
// "Free", "Character", "Place", "Prop", "Scene", "Shot".
std::string_view container_kind_name(ov_core::model::ContainerKind kind);

// ---- 3D ----
// The 3D camera panel; sets `changed` when it edited the scene.
void draw_camera_panel(OrvaneApp& app, float playhead_secs, bool& changed);

}  // namespace inspectors
}  // namespace ov_app

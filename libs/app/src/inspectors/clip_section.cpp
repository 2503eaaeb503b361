// The selected timeline clip in the inspector: its Speed field, and the grade sliders that
// follow the selection (loaded from the clip's saved grade, previewed on that clip alone while
// they differ from it).
#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"
#include "ov/views/timeline/parts.hpp"

namespace ov_app::inspectors {

namespace cmd = ov_core::commands::cmd;
namespace theme = ov_app::theme;
using ov_core::model::Clip;
using ov_engine::grade::GradeParams;

namespace {

// The speed under the pointer on the Speed strip, in steps of 0.05 (2.0 and 1.35 as written,
// never 1.3500000000000001).
double speed_at(float pointer_x, float strip_left, float strip_width) {
  const float v = theme::slider_value_at(pointer_x, strip_left, strip_width, static_cast<float>(kMinClipSpeed),
                                         static_cast<float>(kMaxClipSpeed));
  return std::clamp(std::round(static_cast<double>(v) * 20.0) / 20.0, kMinClipSpeed, kMaxClipSpeed);
}

// The Speed field: the label, the speed right-aligned ("1.00x", "Hold"), and a strip like the
// grade's sliders that follows the pointer while pressed. Only letting go sends the speed, as
// one set_clip_speed, and only when it differs from the clip's.
void draw_speed_field(const Clip& clip, std::vector<Command>& commands) {
  ov_app::ui::push_id(clip.id.str());
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::PushFont(theme::font(theme::FontRole::Button));
  theme::label("Speed", theme::COLOR_TEXT_DIM);
  ImGui::PopFont();
  const float label_h = ImGui::GetItemRectSize().y;

  ImGui::InvisibleButton("##speed_strip", ImVec2(width, 14.0f));
  ov_app::ui::record_item("Speed");
  const ImVec2 smin = ImGui::GetItemRectMin();
  const ImVec2 smax = ImGui::GetItemRectMax();
  const bool active = ImGui::IsItemActive();
  const bool released = ImGui::IsItemDeactivated();
  const bool hot = ImGui::IsItemHovered() || active;
  double shown = clip.speed;
  const ImGuiIO& io = ImGui::GetIO();
  if ((active || released) && ImGui::IsMousePosValid(&io.MousePos))
    shown = speed_at(io.MousePos.x, smin.x, smax.x - smin.x);
  if (released && shown != clip.speed) commands.push_back(Command{cmd::SetClipSpeed{clip.id, shown}});

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string value = timeline_view::speed_text(shown);
  ImFont* mono = theme::font(theme::FontRole::MonoValue);
  const float mono_size = theme::font_size(theme::FontRole::MonoValue);
  const ImVec2 value_size = mono->CalcTextSizeA(mono_size, FLT_MAX, 0.0f, value.c_str());
  dl->AddText(mono, mono_size, ImVec2(row.x + width - value_size.x, row.y + (label_h - value_size.y) * 0.5f),
              theme::COLOR_TEXT, value.c_str());

  const float cy = (smin.y + smax.y) * 0.5f;
  const ImVec2 tmin(smin.x, cy - 1.5f);
  const ImVec2 tmax(smax.x, cy + 1.5f);
  dl->AddRectFilled(tmin, tmax, theme::COLOR_BG_HOVER, 1.5f);
  const float f = theme::slider_fill_fraction(static_cast<float>(shown), static_cast<float>(kMinClipSpeed),
                                              static_cast<float>(kMaxClipSpeed));
  const float fx = tmin.x + (tmax.x - tmin.x) * f;
  if (fx > tmin.x)
    dl->AddRectFilled(tmin, ImVec2(fx, tmax.y), hot ? theme::COLOR_SLIDER_FILL_HOT : theme::COLOR_SLIDER_FILL, 1.5f);
  dl->AddRectFilled(ImVec2(fx - 1.5f, cy - 5.0f), ImVec2(fx + 1.5f, cy + 5.0f),
                    hot ? theme::COLOR_SLIDER_HANDLE_HOT : theme::COLOR_SLIDER_HANDLE, 1.5f);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::PopID();
}

}  // namespace

const Clip* selected_timeline_clip(const OpenProject& p, const std::optional<ov_core::ids::ClipId>& selected) {
  if (!selected || !p.selected_timeline) return nullptr;
  auto it = p.clips_by_timeline.find(p.selected_timeline->str());
  if (it == p.clips_by_timeline.end()) return nullptr;
  for (const Clip& c : it->second)
    if (c.id == *selected) return &c;
  return nullptr;
}

GradeParams saved_grade(const Clip& clip) {
  if (!clip.grade_json) return {};
  auto grade = GradeParams::deserialize(*clip.grade_json);
  return grade ? *grade : GradeParams{};
}

void follow_selected_clip(OrvaneApp& app) {
  const Clip* clip = app.project ? selected_timeline_clip(*app.project, app.timeline_ui.selected_clip) : nullptr;
  const std::optional<ov_core::ids::ClipId> id = clip ? std::optional(clip->id) : std::nullopt;
  const GradeParams saved = clip ? saved_grade(*clip) : GradeParams{};
  if (id != app.grade_clip) {
    // Another clip (or none): whatever was not saved is dropped.
    app.grade = saved;
    app.grade_clip = id;
    app.grade_clip_saved = saved;
    return;
  }
  if (saved == app.grade_clip_saved) return;
  // The saved grade changed (Save to Clip, an agent's set_clip_grade, an undo): sliders that
  // were not moved since follow it; moved ones keep the person's values.
  if (app.grade == app.grade_clip_saved) app.grade = saved;
  app.grade_clip_saved = saved;
}

std::optional<viewer::LiveGrade> live_grade(const OrvaneApp& app) {
  if (app.grade_clip) {
    if (app.grade == app.grade_clip_saved) return std::nullopt;
    return viewer::LiveGrade{app.grade_clip, app.grade};
  }
  if (app.grade == GradeParams{}) return std::nullopt;
  return viewer::LiveGrade{std::nullopt, app.grade};
}

void draw_clip_section(const Clip& clip, std::vector<Command>& commands) {
  theme::prop_row("Clip", clip.name, theme::COLOR_TEXT);
  ov_app::ui::record_item("clip properties");
  // Titles, 3D scenes and plug-in bands show no source frames: their speed plays no part.
  if (std::holds_alternative<ov_core::model::clip_source::Media>(clip.source)) draw_speed_field(clip, commands);
}

}  // namespace ov_app::inspectors

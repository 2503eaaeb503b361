// The inspector's picture sections: the live grade with its looks, the plug-ins lane, and what
// a selected plug-in band shows (its parameters, presets and key). The grade lives in the app
// and previews in the viewer at once, until "Save to Clip"; a band's values are the band's own,
// each change one set_clip_effect.
#include <cstdio>
#include <functional>

#include <cfloat>

#include <imgui.h>

#include "ov/app/inspectors.hpp"
#include "ov/core/model/effect.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::inspectors {

namespace cmd = ov_core::commands::cmd;
namespace theme = ov_app::theme;
using ov_core::model::Clip;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr ImU32 kPluginName = theme::rgba(0x8676aeffu);
constexpr ImU32 kHint = theme::rgba(0x6b6b6bffu);

// A section's fold button: "▾  TITLE" when open, "▸  TITLE" when closed. True when clicked.
bool fold_button(std::string_view title, bool open) {
  const std::string text = std::string(open ? "▾" : "▸") + "  " + std::string(title);
  ImGui::PushID(title.data(), title.data() + title.size());
  ImGui::PushFont(theme::font(theme::FontRole::Button));
  ImGui::PushStyleColor(ImGuiCol_Text, open ? theme::COLOR_TEXT : theme::COLOR_TEXT_DIM);
  ImGui::PushStyleColor(ImGuiCol_Button, open ? theme::rgba(0x212121ffu) : IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, open ? theme::COLOR_LINE : IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, open ? 1.0f : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  const bool clicked = ImGui::Button(text.c_str());
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  ImGui::PopID();
  ov_app::ui::record_item(title);
  return clicked;
}

}  // namespace

// ---- Plug-in bands ----

std::optional<std::string> plugin_band_id(const Clip& clip) {
  const auto* title = std::get_if<ov_core::model::clip_source::Title>(&clip.source);
  if (!title) return std::nullopt;
  std::string_view text = title->text;
  if (!text.starts_with(kPluginPrefix)) return std::nullopt;
  while (text.starts_with(kPluginPrefix)) text.remove_prefix(kPluginPrefix.size());
  // "plugin:" alone is still a band: its empty id names a plug-in that is never installed.
  return std::string(text);
}

const Clip* selected_plugin_band(const std::optional<ov_core::ids::ClipId>& selected, const std::vector<Clip>& clips) {
  if (!selected) return nullptr;
  for (const Clip& c : clips)
    if (c.id == *selected) return plugin_band_id(c) ? &c : nullptr;
  return nullptr;
}

namespace {

// One slider of a band's stored effect. While the pointer holds it, it shows the value under
// the pointer; letting go sends that value, as one set_clip_effect, when it differs from the
// stored one. A double click sends the slider's reset value at once.
void effect_slider(const Clip& band, std::string_view label, const std::string& name, float stored, float min,
                   float max, std::optional<BandDrag>& drag, const std::function<void(float)>& send) {
  const bool mine = drag && drag->clip == band.id && drag->param == name;
  float value = mine ? drag->value : stored;
  const bool changed = theme::pro_slider(label, value, min, max);
  const bool held = ImGui::IsMouseDown(ImGuiMouseButton_Left);
  if (changed && held) {
    drag = BandDrag{band.id, name, value};
  } else if (changed) {
    if (mine) drag.reset();
    send(value);
  } else if (mine && !held) {
    drag.reset();
    if (value != stored) send(value);
  }
}

}  // namespace

void draw_plugin_band_inspector(const Clip& band, const ov_plugins::PluginRegistry& registry, BandInspector& state,
                                bool& bypass_plugins, std::vector<Command>& commands) {
  theme::section_heading("Selected Plugin Band");
  theme::pro_toggle("Bypass All Plugins", bypass_plugins);
  const auto id = plugin_band_id(band);
  // An empty id (the bare "plugin:") is never an installed plug-in, whatever a pack holds.
  const ov_plugins::PluginManifest* manifest = id && !id->empty() ? registry.get(*id) : nullptr;
  if (!manifest) return;
  theme::prop_row("Plugin", manifest->name, kPluginName);
  const std::string range = "F" + std::to_string(band.start_frame) + " – F" +
                            std::to_string(band.start_frame + band.duration_frames);
  theme::prop_row("Range", range, theme::COLOR_TEXT_DIM);

  // What the band keeps; one that does not read (written by hand) counts as none.
  ov_core::model::ClipEffect effect;
  if (band.effect_json) {
    if (auto read = ov_core::model::read_effect(*band.effect_json)) effect = std::move(*read);
  }
  auto send = [&](const ov_core::model::ClipEffect& changed) {
    commands.push_back(Command{cmd::SetClipEffect{band.id, ov_core::model::effect_value(changed)}});
  };
  ui::push_id(band.id.str());

  if (!manifest->presets.empty()) {
    theme::section_heading("Presets");
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    ImGui::PushFont(theme::font(theme::FontRole::Button));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::COLOR_TEXT_DIM);
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
    for (size_t i = 0; i < manifest->presets.size(); ++i) {
      const auto& preset = manifest->presets[i];
      ImGui::PushID(static_cast<int>(i));
      const float w = ImGui::CalcTextSize(preset.name.c_str()).x + ImGui::GetStyle().FramePadding.x * 2.0f;
      if (i > 0) {
        ImGui::SameLine();
        if (ImGui::GetCursorScreenPos().x + w > right) ImGui::NewLine();
      }
      // Preset names come from the plug-in: painted as text, never a label.
      if (ov_app::ui::button_text(preset.name)) {
        ov_core::model::ClipEffect changed = effect;
        for (const auto& [k, v] : preset.values) changed.values[k] = v;
        send(changed);
      }
      ov_app::ui::record_item("preset:" + preset.name);
      ImGui::PopID();
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
  }

  theme::section_heading("Parameters");
  for (const auto& p : manifest->params) {
    auto it = effect.values.find(p.key);
    const float stored = it != effect.values.end() ? it->second : p.default_value;
    ov_app::ui::push_id(p.key);  // the plug-in names its keys
    effect_slider(band, p.label, p.key, stored, p.min, p.max, state.drag, [&](float v) {
      ov_core::model::ClipEffect changed = effect;
      changed.values[p.key] = v;
      send(changed);
    });
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  if (ImGui::Button("Reset to Defaults") && !effect.values.empty()) {
    ov_core::model::ClipEffect changed = effect;
    changed.values.clear();
    send(changed);
  }
  ov_app::ui::record_item("Reset to Defaults");

  // The band's greenscreen key: it keys the picture under the band wherever the band lies.
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  if (fold_button("CHROMA KEY (VFX)", state.key_open)) state.key_open = !state.key_open;
  if (state.key_open) {
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    bool enabled = effect.key.has_value();
    if (theme::pro_toggle("Enable Greenscreen Key", enabled)) {
      ov_core::model::ClipEffect changed = effect;
      if (enabled) changed.key = ov_core::model::EffectKey{};
      else changed.key.reset();
      send(changed);
    }
    if (effect.key) {
      const ov_core::model::EffectKey key = *effect.key;
      auto key_slider = [&](std::string_view label, const char* name, float stored, float min, float max,
                            float ov_core::model::EffectKey::*member) {
        effect_slider(band, label, name, stored, min, max, state.drag, [&](float v) {
          ov_core::model::ClipEffect changed = effect;
          (*changed.key).*member = v;
          send(changed);
        });
      };
      key_slider("Tolerance", "key.tolerance", key.tolerance, 0.05f, 0.8f, &ov_core::model::EffectKey::tolerance);
      key_slider("Softness", "key.softness", key.softness, 0.01f, 0.4f, &ov_core::model::EffectKey::softness);
      key_slider("Spill Suppression", "key.spill", key.spill, 0.0f, 1.0f, &ov_core::model::EffectKey::spill);
    }
  }
  ImGui::PopID();
}

// ---- Grade ----

Command save_grade_command(const ov_core::ids::ClipId& clip, const ov_engine::grade::GradeParams& grade) {
  return Command{cmd::SetClipGrade{clip, grade.serialize()}};
}

void draw_grade_section(ov_engine::grade::GradeParams& grade, bool& open,
                        const std::optional<ov_core::ids::ClipId>& selected_clip, std::vector<Command>& commands) {
  if (fold_button("LIVE GPU GRADE", open)) open = !open;
  if (!open) return;
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string combo_text(kLooksComboText);
  const bool combo_open = ImGui::BeginCombo("##look_preset", combo_text.c_str());
  ov_app::ui::record_item("look_preset");
  if (combo_open) {
    const auto looks = ov_engine::grade::builtin_looks();
    for (size_t i = 0; i < looks.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(looks[i].first.c_str(), false)) grade = looks[i].second;
      ov_app::ui::record_item("look:" + looks[i].first);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  theme::pro_slider("Exposure", grade.exposure, -2.0f, 2.0f);
  theme::pro_slider("Contrast", grade.contrast, 0.4f, 2.0f);
  theme::pro_slider("Saturation", grade.saturation, 0.0f, 2.0f);
  theme::pro_slider("Temperature", grade.temperature, -0.5f, 0.5f);
  theme::pro_slider("Vignette", grade.vignette, 0.0f, 1.0f);
  if (ImGui::Button("Reset")) grade = ov_engine::grade::GradeParams{};
  ov_app::ui::record_item("Reset");
  if (selected_clip) {
    ImGui::SameLine();
    if (ImGui::Button("Save to Clip")) commands.push_back(save_grade_command(*selected_clip, grade));
    ov_app::ui::record_item("Save to Clip");
  }
}

void draw_key_section(bool& open) {
  if (fold_button("CHROMA KEY (VFX)", open)) open = !open;
  if (!open) return;
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  // The key is part of the cut: a band keeps it, and keys the picture under it in the viewer
  // and every export alike.
  ImGui::PushTextWrapPos(0.0f);
  theme::label("A greenscreen key belongs to a plug-in band: select a band on the Timeline to key the picture under it.",
               kHint);
  ImGui::PopTextWrapPos();
}

void draw_plugins_lane_section(bool& bypass_plugins) {
  theme::section_heading("Plugins Lane");
  theme::pro_toggle("Bypass All Plugins", bypass_plugins);
  ImGui::PushTextWrapPos(0.0f);
  theme::label("Click any purple Plugin band on the Timeline to edit its presets & sliders here.", kHint);
  ImGui::PopTextWrapPos();
}

}  // namespace ov_app::inspectors

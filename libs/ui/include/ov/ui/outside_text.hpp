#pragma once
// Widgets that show text from outside the program: names from a project, an agent, a file, a
// plug-in's presets or the settings file.
//
// ImGui reads a widget's label as an id as well as a text: from "##" on it shows nothing, and
// "###" restarts the id, so a timeline named "Ana##v2" would show as "Ana" and "Car ### chase"
// as "Car ". Such text is therefore never a label. These widgets take a hidden id of their own
// and paint the text exactly as given, where ImGui would have painted the label:
//
//     ov_app::ui::push_id(timeline.id.str());           // tells the records apart
//     if (ov_app::ui::selectable_text(timeline.name, selected)) ...;
//     ImGui::PopID();
//
//     if (ov_app::ui::begin_combo_text("##picker", current_name)) { ...; ImGui::EndCombo(); }
//
// The same holds for ids: ImGui's string ids restart at "###" too, so a key from outside (a
// record id, a folder path) goes through push_id, which counts every byte of it.
#include <string_view>

#include <imgui.h>

namespace ov_app::ui {

// Each widget's hidden id is the same for every call: call them under an id of the record
// shown (push_id), as for any widget repeated per record.
//
// ImGui::Selectable showing `text`. A zero width spans the available width as ImGui's does,
// while the layout advances by the text's width; a zero height is the text's height.
bool selectable_text(std::string_view text, bool selected = false, ImGuiSelectableFlags flags = 0,
                     ImVec2 size = ImVec2(0.0f, 0.0f));

// ImGui::Button showing `text`; a zero size fits the text with the frame padding around it.
bool button_text(std::string_view text, ImVec2 size = ImVec2(0.0f, 0.0f));

// ImGui::BeginCombo whose closed box shows `preview`. `hidden_id` is the combo's label, which
// shows nothing (it starts with "##"). End with ImGui::EndCombo when it returns true.
bool begin_combo_text(const char* hidden_id, std::string_view preview, ImGuiComboFlags flags = 0);

// ImGui::PushID for a key from outside: every byte counts, "###" included. Pop with
// ImGui::PopID.
void push_id(std::string_view key);

}  // namespace ov_app::ui

// The Deliver dialog of the Project menu: which frames of the selected timeline, in which format,
// at which size and loudness; its Deliver… asks where the file goes, and the delivery then runs
// on a worker (OrvaneApp::start_delivery).
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

namespace delivery = ov_delivery;
using ov_core::model::Timeline;

namespace {

// The timeline a delivery takes: the selected one, else the project's first (as the hub takes).
const Timeline* delivered_timeline(const OpenProject& p) {
  if (const Timeline* t = p.selected_timeline_record()) return t;
  // Null only when the project has no timelines, so the code below tests the pointer before each
  // use.
  return p.timelines.empty() ? nullptr : &p.timelines.front();
}

// Draws one choice of a group; a click writes it straight into value. Both arguments must have
// exactly the same type, hence the 0u for the width below.
template <class T>
void radio(const char* label, T& value, T choice) {
  if (ImGui::RadioButton(label, value == choice)) value = choice;
  ov_app::ui::record_item(label);
}

void section(const char* title) {
  ImGui::Spacing();
  theme::label(title, theme::COLOR_TEXT_DIM);
}

}  // namespace

// A width of 0 means the timeline's own size. Without a timeline, delivery_size is given 0×0 to
// work from.
std::string deliver_size_label(uint32_t width, const Timeline* t) {
  const auto size = delivery::delivery_size(t ? t->width : 0, t ? t->height : 0, width);
  if (width == 0) return fmt::format("Project size ({}\xC3\x97{})", size.width, size.height);
  return fmt::format("{} wide ({}\xC3\x97{})", width, size.width, size.height);
}

void draw_deliver_dialog(OrvaneApp& app) {
  if (!app.deliver_dialog_open) return;
  // The project can go, or an export can begin, while the dialog is open; it then closes itself.
  if (!app.project || app.cut_export) {
    app.deliver_dialog_open = false;
    return;
  }
  const Timeline* t = delivered_timeline(*app.project);
  DeliverySettings& s = app.delivery_settings;
  const bool has_marks = t && (t->mark_in || t->mark_out);
  // The settings live in the app and outlast the dialog. A range of In to Out picked for one
  // timeline would otherwise stay chosen, behind a disabled button, for one without marks.
  if (!has_marks) s.range = delivery::Range::WholeCut;

  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  // Centred only when it appears, so the user can move it afterwards.
  ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  bool open = true;
  if (ImGui::Begin("Deliver###deliver_dialog", &open,
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_AlwaysAutoResize)) {
    // The conditional yields a temporary string, which the reference keeps alive to the end of
    // this block.
    const std::string& name = t ? t->name : std::string("Main Cut");
    ImGui::TextUnformatted(name.data(), name.data() + name.size());

    section("Range");
    radio("Whole cut", s.range, delivery::Range::WholeCut);
    ImGui::SameLine();
    ImGui::BeginDisabled(!has_marks);
    radio("In to Out", s.range, delivery::Range::InToOut);
    ImGui::EndDisabled();

    section("Format");
    for (const delivery::PresetSpec& p : delivery::presets()) {
      const std::string label(p.name);
      radio(label.c_str(), s.preset, p.preset);
    }

    section("Size");
    const std::string project_size = deliver_size_label(0, t);
    ImGui::PushID("project size");
    radio(project_size.c_str(), s.width, 0u);
    ImGui::PopID();
    ov_app::ui::record_item("Project size");
    for (uint32_t w : delivery::kDeliveryWidths) {
      const std::string label = deliver_size_label(w, t);
      // The label's text changes with the timeline's size; the width gives the button an ID of its
      // own, and the second record a name that stays the same.
      ImGui::PushID(static_cast<int>(w));
      radio(label.c_str(), s.width, w);
      ImGui::PopID();
      ov_app::ui::record_item(fmt::format("{} wide", w));
    }

    section("Loudness");
    for (const delivery::LoudnessSpec& l : delivery::loudness_targets()) {
      const std::string label(l.label);
      radio(label.c_str(), s.loudness, l.loudness);
    }

    section("Render on");
    radio("This computer", s.on_farm, false);
    ImGui::SameLine();
    radio("Render farm (Slurm)", s.on_farm, true);
    if (s.on_farm) {
      int segments = static_cast<int>(s.segments);
      ImGui::SetNextItemWidth(120.0f);
      // Clamped while still signed: -3 becomes 1, where a direct cast would wrap to a huge number.
      // 5000 becomes 1000.
      if (ImGui::InputInt("Segments", &segments)) s.segments = static_cast<uint32_t>(std::clamp(segments, 1, 1000));
      ov_app::ui::record_item("Segments");
      char partition[128] = {};
      // ImGui edits a fixed buffer, refilled on each frame. A name longer than 127 bytes is shown
      // cut, and the cut form is stored only once the field is edited.
      std::snprintf(partition, sizeof partition, "%s", s.partition.c_str());
      ImGui::SetNextItemWidth(180.0f);
      if (ImGui::InputTextWithHint("Partition", "the farm's default", partition, sizeof partition))
        s.partition = partition;
      ov_app::ui::record_item("Partition");
      theme::label("The project's folder and the master's folder must be on storage every node sees.",
                   theme::COLOR_TEXT_DIM);
    }

    ImGui::Spacing();
    ImGui::Separator();
    if (ImGui::Button("Deliver\xE2\x80\xA6")) {
      // Left unset when the project has no timeline.
      std::optional<std::string> timeline;
      if (t) timeline = t->id.str();
      std::string name = t ? t->name : std::string("Cut");
      top_bar::deliver_to_file(app, s, std::move(timeline), name);
      // The dialog closes whatever comes of the call, which has no result checked here.
      open = false;
    }
    ov_app::ui::record_item("Deliver to file");
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) open = false;
    ov_app::ui::record_item("Cancel delivery dialog");
  }
  // Needed even when Begin returns false, as for a window that is fully clipped.
  ImGui::End();
  // The title bar's close button, Deliver and Cancel all meet in open, so this one line ends the
  // dialog for each of them.
  if (!open) app.deliver_dialog_open = false;
}

}  // namespace ov_app

// The top bar of the workspace: Back, the project's title, the timeline picker, the MCP chip,
// Follow, Send feedback, the manager windows' buttons and the Project menu.
#include <cfloat>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/icons.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

namespace fs = std::filesystem;
using ov_core::model::Timeline;

namespace top_bar {

std::string picker_text(const OpenProject& p) {
  if (const Timeline* t = p.selected_timeline_record()) return t->name + " \xC2\xB7 " + fps_label(*t) + "fps";
  return "Main Cut";
}

std::string picker_item(const Timeline& t) {
  return t.name + " (" + std::to_string(t.width) + "\xC3\x97" + std::to_string(t.height) + ")";
}

Command new_timeline_command(const OpenProject& p) {
  return ov_core::commands::cmd::CreateTimeline{"Sequence " + std::to_string(p.timelines.size() + 1), 24, 1, 1920,
                                                1080};
}

std::string mcp_chip_text(const OpenProject& p) {
  const size_t n = p.connected_agents.size();
  if (n == 0) return "\xE2\x97\x8F MCP ready";
  if (!p.agent_activity) return "\xE2\x97\x8F " + std::to_string(n) + " agent(s) active";
  return "\xE2\x97\x8F " + std::to_string(n) + " agent \xC2\xB7 " + *p.agent_activity;
}

std::string feedback_text(uint64_t pending) {
  return pending > 0 ? "Send feedback (" + std::to_string(pending) + ")" : std::string("Send feedback");
}

std::string suggested_package_name(std::string_view title) {
  // The start screen's folder-name rule, so a title can't name a path or a hidden file; an
  // empty title falls back to the default name.
  auto name = start_screen::folder_name_for_title(title);
  if (!name) name = start_screen::folder_name_for_title(start_screen::kUntitledProject);
  return *name + ".ov.zip";
}

void deliver(OrvaneApp& app) { app.open_deliver_dialog(); }

std::string suggested_delivery_name(std::string_view timeline_name, ov_delivery::Preset preset) {
  // The start screen's folder-name rule keeps a timeline's name from naming a path.
  auto name = start_screen::folder_name_for_title(timeline_name);
  if (!name) name = "Cut";
  return *name + "." + std::string(ov_delivery::preset_spec(preset).extension);
}

void deliver_to_file(OrvaneApp& app, const DeliverySettings& settings, std::optional<std::string> timeline_id,
                     std::string_view timeline_name) {
  if (!app.project || app.cut_export_busy()) return;
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::Deliver,
                       .project_root = app.project->root,
                       .timeline_id = std::move(timeline_id),
                       .delivery = settings},
                      [name = suggested_delivery_name(timeline_name, settings.preset)](FileDialogs& d,
                                                                                       std::stop_token stop) {
                        return d.save_file("Deliver the cut", name, std::move(stop));
                      });
}

void save_package(OrvaneApp& app) {
  if (!app.project || app.package_busy()) return;
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::SavePackage, .project_root = app.project->root},
                      [name = suggested_package_name(app.project->meta.title)](FileDialogs& d, std::stop_token stop) {
                        return d.save_file("Save the project as a package", name, std::move(stop));
                      });
}

void save_package_to(OrvaneApp& app, const fs::path& path) {
  if (!app.project) return;
  // Every committed change is in the package (the library copies the database through an
  // online backup); a destination inside the project folder is refused there.
  app.start_package_save(app.project->root, path);
}

std::string suggested_timeline_name(const OpenProject& p, ov_interchange::Format format) {
  const Timeline* t = p.selected_timeline_record();
  // The start screen's folder-name rule keeps a timeline's name from naming a path.
  auto name = start_screen::folder_name_for_title(t ? std::string_view(t->name) : std::string_view("Timeline"));
  if (!name) name = "Timeline";
  return *name + std::string(ov_interchange::format_extension(format));
}

void export_timeline(OrvaneApp& app, ov_interchange::Format format) {
  if (!app.project || app.timeline_transfer_busy()) return;
  std::optional<std::string> timeline;
  if (app.project->selected_timeline) timeline = app.project->selected_timeline->str();
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::ExportTimeline,
                       .project_root = app.project->root,
                       .format = format,
                       .timeline_id = std::move(timeline)},
                      [name = suggested_timeline_name(*app.project, format)](FileDialogs& d, std::stop_token stop) {
                        return d.save_file("Export the timeline", name, std::move(stop));
                      });
}

void import_timeline(OrvaneApp& app) {
  if (!app.project || app.timeline_transfer_busy()) return;
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::ImportTimeline, .project_root = app.project->root},
                      [](FileDialogs& d, std::stop_token stop) {
                        return d.pick_file("Import a timeline",
                                           {FileFilter{"Timelines (OpenTimelineIO, EDL, FCP 7 XML)",
                                                       {"*.otio", "*.otioz", "*.edl", "*.xml"}}},
                                           std::move(stop));
                      });
}

}  // namespace top_bar

void timeline_transfer_progress_row(OrvaneApp& app) {
  theme::label(app.timeline_transfer->progress_text(), theme::COLOR_ACCENT);
  ov_app::ui::record_item("timeline transfer progress");
  ImGui::SameLine();
  ImGui::PushID("timeline transfer");
  if (ImGui::Button("Cancel")) app.timeline_transfer->task->cancel();
  ov_app::ui::record_item("Cancel timeline transfer");
  ImGui::PopID();
}

void package_progress_row(OrvaneApp& app) {
  theme::label(app.package_job->progress_text(), theme::COLOR_ACCENT);
  ov_app::ui::record_item("package progress");
  ImGui::SameLine();
  const std::string cancel(kCancelPackageButton);
  if (ImGui::Button(cancel.c_str())) app.package_job->task->cancel();
  ov_app::ui::record_item("Cancel package");
}

void cut_export_progress_row(OrvaneApp& app) {
  const auto now = app.seams.clock ? app.seams.clock->now() : std::chrono::steady_clock::now();
  theme::label(app.cut_export->progress_text(now), theme::COLOR_ACCENT);
  ov_app::ui::record_item("delivery progress");
  ImGui::SameLine();
  ImGui::PushID("delivery");
  if (ImGui::Button("Cancel")) {
    // On the farm, Cancel (not the window closing) cancels the farm's jobs too.
    if (app.cut_export->farm) app.cut_export->farm->cancel = true;
    app.cut_export->task->cancel();
  }
  ov_app::ui::record_item("Cancel delivery");
  ImGui::PopID();
}

void cut_loudness_progress_row(OrvaneApp& app) {
  theme::label(app.cut_loudness->progress_text(), theme::COLOR_ACCENT);
  ov_app::ui::record_item("loudness progress");
  ImGui::SameLine();
  ImGui::PushID("loudness");
  if (ImGui::Button("Cancel")) app.cut_loudness->task->cancel();
  ov_app::ui::record_item("Cancel loudness");
  ImGui::PopID();
}

void draw_work_progress(OrvaneApp& app) {
  if (!app.package_job && !app.cut_export && !app.timeline_transfer && !app.cut_loudness) return;
  // A small window of its own in the work area's corner, drawn after the panels so it stays in
  // front of them: the top bar's free room between its groups is gone in a narrow window.
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(screen.x - 12.0f, screen.y - 12.0f), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::COLOR_BG_WINDOW);
  ImGui::PushStyleColor(ImGuiCol_Border, theme::COLOR_LINE_STRONG);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::Begin("##work_progress", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  ImGui::AlignTextToFramePadding();
  if (app.package_job) package_progress_row(app);
  if (app.cut_export) {
    ImGui::AlignTextToFramePadding();
    cut_export_progress_row(app);
  }
  if (app.timeline_transfer) {
    ImGui::AlignTextToFramePadding();
    timeline_transfer_progress_row(app);
  }
  if (app.cut_loudness) {
    ImGui::AlignTextToFramePadding();
    cut_loudness_progress_row(app);
  }
  ImGui::End();
}

namespace {

// A small framed text button.
bool framed_button(const char* id, std::string_view text, ImU32 text_color, std::optional<ImU32> fill,
                   std::optional<ImU32> border, float font_size_pts) {
  ImGui::PushID(id);
  ImFont* font = ImGui::GetFont();
  const ImVec2 ts = font->CalcTextSizeA(font_size_pts, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  const ImVec2 pad(8.0f, 3.0f);
  const ImVec2 size(ts.x + pad.x * 2.0f, ts.y + pad.y * 2.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##b", size);
  ov_app::ui::record_item(id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + size.x, p.y + size.y);
  if (fill) dl->AddRectFilled(p, q, *fill, 4.0f);
  else if (ImGui::IsItemHovered()) dl->AddRectFilled(p, q, theme::COLOR_BG_HOVER, 4.0f);
  if (border) dl->AddRect(p, q, *border, 4.0f, 0, 1.0f);
  dl->AddText(font, font_size_pts, ImVec2(p.x + pad.x, p.y + pad.y), text_color, text.data(), text.data() + text.size());
  ImGui::PopID();
  return clicked;
}

float framed_button_width(std::string_view text, float font_size_pts) {
  ImFont* font = ImGui::GetFont();
  return font->CalcTextSizeA(font_size_pts, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x + 16.0f;
}

void centre_row() {
  ImGui::SetCursorPosY(std::max(0.0f, (ImGui::GetWindowHeight() - ImGui::GetFrameHeight()) * 0.5f));
}

// Widths of the bar's row. The right-hand group and the fixed controls keep their natural
// widths; when the row is too narrow, first a long MCP activity line and the timeline picker's
// unused room give way, then the title (to a few characters and "…"), the chip's text, the
// picker, and last the title and the chip down to "…" and the dot, so every control stays
// whole and nothing overlaps down to the smallest window (960 points).
struct BarLayout {
  float title = 0.0f;   // room for the title's text
  float picker = 0.0f;  // the combo box
  float chip = 0.0f;    // room for the chip's text (its frame adds kChipPad)
};

constexpr float kBackWidth = 24.0f;
constexpr float kTitleSize = 13.0f;
constexpr float kChipTextSize = 11.0f;
constexpr float kChipPad = 18.0f;
constexpr float kPickerWidth = 220.0f;
constexpr float kPickerMin = 120.0f;
constexpr float kTitleMin = 60.0f;
constexpr float kChipMin = 80.0f;
constexpr float kChipCap = 200.0f;  // a long activity line gives way before the title
constexpr float kGroupGap = 14.0f;  // between the two groups (the status line's margin too)
constexpr float kMenuGap = 6.0f;    // between the right-hand buttons

// Takes up to `deficit` from `width`, never below `floor`; returns what is still missing.
float give_way(float& width, float floor, float deficit) {
  const float take = std::min(deficit, std::max(0.0f, width - floor));
  width -= take;
  return deficit - take;
}

}  // namespace

TopBarResult draw_top_bar(OrvaneApp& app) {
  TopBarResult r;
  if (!app.project) return r;
  OpenProject& p = *app.project;
  const float bar_h = ImGui::GetWindowHeight();
  ImFont* title_font = theme::font(theme::FontRole::Heading);
  ImFont* font = ImGui::GetFont();
  const std::string& title = p.meta.title;
  const std::string chip_text = top_bar::mcp_chip_text(p);
  const std::string feedback = top_bar::feedback_text(p.pending_feedback_count);

  // The right-hand group, from the right edge: Account, Providers, Plugins, Workflow Packs, then
  // the Project menu.
  struct WindowButton {
    const char* text;
    size_t updates;
    uint8_t kind;
  };
  const WindowButton buttons[] = {
      {"Account", 0, kManagerAccount},
      {"Providers", 0, kManagerProviders},
      {"Plugins", app.plugins ? app.plugins->available_updates_for_kind(ov_plugins::workflow_pack::PackKind::Plugin).size() : 0,
       kManagerPlugins},
      {"Workflow Packs",
       app.plugins ? app.plugins->available_updates_for_kind(ov_plugins::workflow_pack::PackKind::WorkflowPack).size() : 0,
       kManagerWorkflowPacks},
  };
  auto button_text = [](const WindowButton& b) {
    return b.updates > 0 ? std::string(b.text) + " \xC2\xB7 " + std::to_string(b.updates) : std::string(b.text);
  };
  const char* menu_text = "Project \xE2\x96\xBE";
  float right_w = framed_button_width(menu_text, 11.5f);
  for (const auto& b : buttons) right_w += framed_button_width(button_text(b), 11.5f) + kMenuGap;
  const float row_end = ImGui::GetWindowContentRegionMax().x;
  const float right_start = row_end - right_w;

  // The left-hand group's widths.
  const float row_start = ImGui::GetCursorPosX();
  const float fixed = kBackWidth + 10.0f + 12.0f + 1.0f + 12.0f + 12.0f + kChipPad + 10.0f +
                      framed_button_width("Follow", 11.5f) + 8.0f + framed_button_width(feedback, 11.0f);
  BarLayout lay;
  lay.title = title_font->CalcTextSizeA(kTitleSize, FLT_MAX, 0.0f, title.data(), title.data() + title.size()).x;
  lay.picker = kPickerWidth;
  lay.chip = font->CalcTextSizeA(kChipTextSize, FLT_MAX, 0.0f, chip_text.data(), chip_text.data() + chip_text.size()).x;
  float deficit = row_start + fixed + lay.title + lay.picker + lay.chip + kGroupGap - right_start;
  if (deficit > 0.0f) {
    const std::string picker_shown = top_bar::picker_text(p);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float picker_needs = std::max(kPickerMin, ImGui::CalcTextSize(picker_shown.c_str()).x +
                                                        style.FramePadding.x * 2.0f + ImGui::GetFrameHeight());
    const float title_least = title_font->CalcTextSizeA(kTitleSize, FLT_MAX, 0.0f, "\xE2\x80\xA6").x;
    const float chip_least = font->CalcTextSizeA(kChipTextSize, FLT_MAX, 0.0f, "\xE2\x97\x8F\xE2\x80\xA6").x;
    deficit = give_way(lay.chip, kChipCap, deficit);
    deficit = give_way(lay.picker, picker_needs, deficit);
    deficit = give_way(lay.title, kTitleMin, deficit);
    deficit = give_way(lay.chip, kChipMin, deficit);
    deficit = give_way(lay.picker, kPickerMin, deficit);
    deficit = give_way(lay.title, title_least, deficit);
    give_way(lay.chip, chip_least, deficit);
  }

  // 1. Back. Not while the project is being packed: the package would lose its project.
  centre_row();
  ImGui::BeginDisabled(app.package_busy());
  if (icons::icon_button(icons::Icon::Back, false, "Back to Projects").clicked) r.back_to_projects = true;
  ImGui::EndDisabled();
  // 2. Title, cut to its room; the whole title in the tooltip when cut.
  ImGui::SameLine(0.0f, 10.0f);
  {
    // Size 13 has no atlas font of its own: the heading font drawn smaller.
    const std::string shown = theme::fit_text(title_font, kTitleSize, title, lay.title);
    const ImVec2 ts = title_font->CalcTextSizeA(kTitleSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    ImGui::SetCursorPosY((bar_h - ts.y) * 0.5f);
    ImGui::GetWindowDrawList()->AddText(title_font, kTitleSize, ImGui::GetCursorScreenPos(), theme::COLOR_TEXT,
                                        shown.data(), shown.data() + shown.size());
    ImGui::Dummy(ImVec2(std::max(ts.x, 1.0f), ts.y));
    ov_app::ui::record_item("project title");
    if (shown != title && ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(title.data(), title.data() + title.size());
      ov_app::ui::record_item("project title tooltip");
      ImGui::EndTooltip();
    }
  }
  // 3. Separator.
  ImGui::SameLine(0.0f, 12.0f);
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float y0 = ImGui::GetWindowPos().y + 10.0f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y0), ImVec2(at.x, y0 + bar_h - 20.0f), theme::COLOR_LINE_STRONG);
    ImGui::Dummy(ImVec2(1.0f, 1.0f));
  }
  // 4. Timeline picker.
  ImGui::SameLine(0.0f, 12.0f);
  centre_row();
  ImGui::SetNextItemWidth(lay.picker);
  const std::string shown = top_bar::picker_text(p);
  // Timeline names come from the project (agents name them): painted as text, never labels.
  if (ov_app::ui::begin_combo_text("##timeline_picker", shown)) {
    for (const auto& t : p.timelines) {
      ov_app::ui::push_id(t.id.str());
      const bool selected = p.selected_timeline && *p.selected_timeline == t.id;
      if (ov_app::ui::selectable_text(top_bar::picker_item(t), selected)) p.selected_timeline = t.id;
      ov_app::ui::record_item("timeline item");
      ImGui::PopID();
    }
    ImGui::Separator();
    if (ImGui::Selectable("+ New Timeline\xE2\x80\xA6")) r.command = top_bar::new_timeline_command(p);
    ov_app::ui::record_item("+ New Timeline");
    ImGui::EndCombo();
  }
  ov_app::ui::record_item("timeline_picker");
  // 5. MCP chip.
  ImGui::SameLine(0.0f, 12.0f);
  {
    const bool active = !p.connected_agents.empty();
    const std::string text = theme::fit_text(font, kChipTextSize, chip_text, lay.chip);
    const ImVec2 ts = font->CalcTextSizeA(kChipTextSize, FLT_MAX, 0.0f, text.c_str());
    const ImVec2 size(ts.x + kChipPad, ts.y + 5.0f);
    const ImVec2 at(ImGui::GetCursorScreenPos().x, ImGui::GetWindowPos().y + (bar_h - size.y) * 0.5f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(at.x + size.x, at.y + size.y);
    dl->AddRectFilled(at, q, active ? theme::rgba(0x142620ff) : theme::COLOR_BG_WINDOW, 99.0f);
    dl->AddRect(at, q, active ? theme::COLOR_READY : theme::COLOR_LINE, 99.0f, 0, 1.0f);
    dl->AddText(font, kChipTextSize, ImVec2(at.x + 9.0f, at.y + 2.5f), active ? theme::COLOR_READY : theme::COLOR_TEXT_DIM,
                text.c_str());
    ImGui::Dummy(ImVec2(size.x, 1.0f));
    ov_app::ui::record_rect("mcp chip", at, q);
    if (text != chip_text && ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(chip_text.data(), chip_text.data() + chip_text.size());
      ImGui::EndTooltip();
    }
  }
  // 6. Follow.
  ImGui::SameLine(0.0f, 10.0f);
  centre_row();
  if (framed_button("Follow", "Follow", app.follow_agent ? theme::COLOR_TEXT : theme::COLOR_TEXT_DIM,
                    app.follow_agent ? std::optional(theme::COLOR_BG_HOVER) : std::nullopt,
                    app.follow_agent ? std::optional(theme::COLOR_LINE) : std::nullopt, 11.5f))
    app.follow_agent = !app.follow_agent;
  // 7. Send feedback.
  ImGui::SameLine(0.0f, 8.0f);
  if (framed_button("Send feedback", feedback, theme::COLOR_ACCENT, theme::COLOR_ACCENT_BG, theme::rgba(0x3876c2ff),
                    11.0f))
    r.command = ov_core::commands::cmd::SendFeedbackToAgent{};
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Push queued Picks, Likes, and Review Notes to connected agents (R68)");
  const float left_end = ImGui::GetItemRectMax().x;

  // 8. Right-hand group.
  float x = row_end;
  for (const auto& b : buttons) {
    const std::string text = button_text(b);
    x -= framed_button_width(text, 11.5f);
    ImGui::SetCursorPos(ImVec2(x, ImGui::GetCursorPosY()));
    centre_row();
    const bool hot = b.updates > 0;
    if (framed_button(b.text, text, hot ? theme::COLOR_ACCENT : theme::COLOR_TEXT_DIM,
                      hot ? std::optional(IM_COL32(74, 158, 255, 22)) : std::nullopt,
                      hot ? std::optional(theme::rgba(0x3876c2ff)) : std::nullopt, 11.5f))
      app.manager_window = b.kind;
    x -= kMenuGap;
    ImGui::SameLine();
  }
  x -= framed_button_width(menu_text, 11.5f);
  ImGui::SetCursorPos(ImVec2(x, 0.0f));
  centre_row();
  if (framed_button("Project menu", menu_text, theme::COLOR_TEXT_DIM, std::nullopt, std::nullopt, 11.5f))
    ImGui::OpenPopup("##project_menu");
  // The status line: every outcome of a user action, in the space between the two groups.
  // (Screen positions: the window's origin added to the row's.)
  const float wx = ImGui::GetWindowPos().x;
  const float status_x0 = left_end + kGroupGap;
  const float status_x1 = wx + x - kGroupGap;
  if (app.status && status_x1 > status_x0) {
    const ImVec2 wp = ImGui::GetWindowPos();
    const float y = wp.y + (bar_h - ImGui::GetTextLineHeight()) * 0.5f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(ImVec2(status_x0, wp.y), ImVec2(status_x1, wp.y + bar_h), true);
    dl->AddText(ImVec2(status_x0, y), theme::rgba(0xba8c44ff), app.status->c_str(),
                app.status->c_str() + app.status->size());
    dl->PopClipRect();
    ov_app::ui::record_rect("status line", ImVec2(status_x0, y), ImVec2(status_x1, y + ImGui::GetTextLineHeight()));
  }
  if (ImGui::BeginPopup("##project_menu")) {
    // One delivery at a time.
    if (ImGui::MenuItem("Deliver\xE2\x80\xA6", nullptr, false, !app.cut_export_busy())) {
      top_bar::deliver(app);
      ImGui::CloseCurrentPopup();
    }
    ov_app::ui::record_item("Deliver");
    // How loud the cut is, whole or its In-Out stretch; one measurement at a time.
    for (const bool marked : {false, true}) {
      const char* label = marked ? "Loudness of In\xE2\x80\x93Out" : "Loudness of the Cut";
      if (ImGui::MenuItem(label, nullptr, false, !app.cut_loudness_busy())) {
        app.start_cut_loudness(marked);
        ImGui::CloseCurrentPopup();
      }
      ov_app::ui::record_item(marked ? "Loudness of In-Out" : "Loudness of the Cut");
    }
    // One package at a time.
    if (ImGui::MenuItem("Save Package (.ov.zip)\xE2\x80\xA6", nullptr, false, !app.package_busy())) {
      top_bar::save_package(app);
      ImGui::CloseCurrentPopup();
    }
    ov_app::ui::record_item("Save Package (.ov.zip)");
    ImGui::Separator();
    // The timeline handed over to other programs, or one of theirs taken in; one at a time.
    struct ExportItem {
      const char* label;
      const char* id;
      ov_interchange::Format format;
    };
    static constexpr ExportItem kExports[] = {
        {"Export Timeline (.otio)\xE2\x80\xA6", "Export Timeline (.otio)", ov_interchange::Format::Otio},
        {"Export Timeline with Media (.otioz)\xE2\x80\xA6", "Export Timeline (.otioz)", ov_interchange::Format::Otioz},
        {"Export EDL (.edl)\xE2\x80\xA6", "Export EDL (.edl)", ov_interchange::Format::Edl},
        {"Export FCP 7 XML (.xml)\xE2\x80\xA6", "Export FCP 7 XML (.xml)", ov_interchange::Format::Fcp7Xml},
    };
    for (const auto& item : kExports) {
      if (ImGui::MenuItem(item.label, nullptr, false, !app.timeline_transfer_busy())) {
        top_bar::export_timeline(app, item.format);
        ImGui::CloseCurrentPopup();
      }
      ov_app::ui::record_item(item.id);
    }
    if (ImGui::MenuItem("Import Timeline\xE2\x80\xA6", nullptr, false, !app.timeline_transfer_busy())) {
      top_bar::import_timeline(app);
      ImGui::CloseCurrentPopup();
    }
    ov_app::ui::record_item("Import Timeline");
    ImGui::Separator();
    if (ImGui::Checkbox("2nd Monitor Viewer", &app.show_second_monitor)) ImGui::CloseCurrentPopup();
    ov_app::ui::record_item("2nd Monitor Viewer");
    if (ImGui::Checkbox("History Drawer", &app.show_history)) ImGui::CloseCurrentPopup();
    ov_app::ui::record_item("History Drawer");
    if (ImGui::MenuItem("Help: Keys\xE2\x80\xA6")) {
      app.manager_window = kManagerHotkeys;
      ImGui::CloseCurrentPopup();
    }
    ov_app::ui::record_item("Hotkeys");
    ImGui::EndPopup();
  }
  return r;
}

}  // namespace ov_app

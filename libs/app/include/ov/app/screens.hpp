#pragma once
// The screens, panels and windows the frame loop draws, one function each, each in its own
// source file. The loop owns the order, the window frames and the geometry; these functions own
// what is inside. They draw into the current ImGui window and hand back what the loop must do
// (commands are run by the loop as the human actor, after the panels).
//
//   draw_sign_in_screen      no stored session              src/screens/sign_in.cpp
//   draw_start_screen        a session, no open project     src/screens/start_screen.cpp
//   draw_top_bar             the workspace's 40-point bar   src/workspace/top_bar.cpp
//   draw_viewer_panel        centre of the workspace        src/workspace/viewer_panel.cpp
//   draw_lower_panel         timeline / canvas / bin / curves  src/workspace/lower_panel.cpp
//   draw_right_panel         inspector or job list          src/workspace/right_panel.cpp
//   draw_history_drawer      History window (Project menu)  src/workspace/history_drawer.cpp
//   draw_manager_contents    Plugins, Workflow Packs, Providers, Account, Hotkeys
//                                                            src/workspace/manager_windows.cpp
//   draw_deliver_dialog      Deliver (Project menu)         src/workspace/deliver_dialog.cpp
//
// Text from a project, an agent or a service is drawn with TextUnformatted (theme::label), never
// as a label or a format string; rows repeated per record sit under ImGui::PushID(record id).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/core/model/timeline.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/interchange/formats.hpp"
#include "ov/project/commands.hpp"

namespace ov_app {

class OrvaneApp;
struct DeliverySettings;
using Command = ov_core::commands::Command;

void draw_sign_in_screen(OrvaneApp& app);
void draw_start_screen(OrvaneApp& app);

// The start screen's decisions and actions, callable alone by tests.
namespace start_screen {
inline constexpr std::string_view kUntitledProject = "Untitled Project";
// The title field trimmed of white space, or "Untitled Project" when nothing is left.
std::string project_title(std::string_view title_field);
// The new folder's name: the title with every blank, "/", NUL and leading "." replaced by "_";
// an empty name is refused with a text for the status line.
std::expected<std::string, std::string> folder_name_for_title(std::string_view title);
// `chosen` (trailing separators aside) joined with that name, checked to be a direct child of
// it.
std::expected<std::filesystem::path, std::string> new_project_folder(const std::filesystem::path& chosen,
                                                                     std::string_view title);
// A recent entry's button label: the folder's last path component, or "Project".
std::string recent_label(const std::string& path);
// The three buttons: each shows its dialog (OrvaneApp::ask_file_dialog); the answers come back
// to the functions below, in the frame they arrive.
void create_project(OrvaneApp& app);
void open_existing(OrvaneApp& app);
void open_package(OrvaneApp& app);
// Creates the titled project folder inside `chosen` and opens it ("Init failed: ..." otherwise).
void create_project_in(OrvaneApp& app, const std::filesystem::path& chosen);
// Asks where the chosen package goes.
void ask_package_destination(OrvaneApp& app, const std::filesystem::path& package);
// Unpacks the package into the folder on a worker and then opens it ("Unpack failed: ..."
// otherwise; see OrvaneApp::start_package_unpack).
void unpack_and_open(OrvaneApp& app, const std::filesystem::path& package, const std::filesystem::path& destination);
}  // namespace start_screen

struct TopBarResult {
  bool back_to_projects = false;
  std::optional<Command> command;  // run at once, unless going back to the projects
};
TopBarResult draw_top_bar(OrvaneApp& app);
// While the project is saved as a package or its cut exported from the Project menu: the
// progress of each and its Cancel, in front of the panels.
void draw_work_progress(OrvaneApp& app);
// The running package job's progress and its Cancel, on one line (the start screen's and the
// workspace's).
void package_progress_row(OrvaneApp& app);
// The running delivery's progress, time left and its Cancel ("Cancel delivery"), on one line.
void cut_export_progress_row(OrvaneApp& app);
// The Deliver dialog while it is open (OrvaneApp::deliver_dialog_open).
void draw_deliver_dialog(OrvaneApp& app);
// "Project size (1920×1080)" for width 0, else "3840 wide (3840×2160)", for the timeline `t`.
std::string deliver_size_label(uint32_t width, const ov_core::model::Timeline* t);

class OpenProject;
// The top bar's texts and actions, callable alone by tests.
namespace top_bar {
// "Main Cut", or the selected timeline's name, " · ", its true rate and "fps".
std::string picker_text(const OpenProject& p);
// "<name> (<width>×<height>)".
std::string picker_item(const ov_core::model::Timeline& t);
// create_timeline "Sequence <n + 1>" at 24/1 fps, 1920 × 1080.
Command new_timeline_command(const OpenProject& p);
std::string mcp_chip_text(const OpenProject& p);
std::string feedback_text(uint64_t pending);
// The project's title as the start screen names folders, then ".ov.zip".
std::string suggested_package_name(std::string_view title);
// Project menu: Deliver… (the Deliver dialog, OrvaneApp::open_deliver_dialog, whose Deliver…
// asks for the file in a save dialog suggesting the timeline's name with the preset's extension:
// the chosen path comes back to OrvaneApp::start_delivery) and the package (save dialog; the
// chosen path comes back to save_package_to, which saves it on a worker: see
// OrvaneApp::start_package_save).
void deliver(OrvaneApp& app);
void deliver_to_file(OrvaneApp& app, const DeliverySettings& settings, std::optional<std::string> timeline_id,
                     std::string_view timeline_name);
// The timeline's name as a file name, then the preset's extension ("Main_Cut.mov").
std::string suggested_delivery_name(std::string_view timeline_name, ov_delivery::Preset preset);
void save_package(OrvaneApp& app);
void save_package_to(OrvaneApp& app, const std::filesystem::path& path);
// Project menu: the timeline hand-over in `format` (a save dialog suggesting the selected
// timeline's name; the chosen path comes back to OrvaneApp::start_timeline_export) and the
// take-in of a timeline file (an open dialog; OrvaneApp::start_timeline_import).
void export_timeline(OrvaneApp& app, ov_interchange::Format format);
void import_timeline(OrvaneApp& app);
// The selected timeline's name as a file name, then the format's extension ("Main_Cut.otio").
std::string suggested_timeline_name(const OpenProject& p, ov_interchange::Format format);
}  // namespace top_bar

void draw_viewer_panel(OrvaneApp& app, std::vector<Command>& commands);
void draw_lower_panel(OrvaneApp& app, std::vector<Command>& commands);
void draw_right_panel(OrvaneApp& app, std::vector<Command>& commands);

// ---- What the panels host (each a function of the state, the records and the frame's input
// that appends the commands its gestures make; the loop runs them as the human after the
// History window). Each lives in its own file so the views can replace the placeholder bodies.
//   draw_viewer_host        the viewer (picture, 3D, marks, transport)  workspace/viewer_panel.cpp
//   draw_timeline_tab       lower panel, Timeline                       workspace/lower_timeline.cpp
//   draw_canvas_tab         lower panel, Canvas                         workspace/lower_canvas.cpp
//   draw_bin_tab            lower panel, Bin                            workspace/lower_bin.cpp
//   draw_curves_tab         lower panel, Curves                         workspace/lower_curves.cpp
//   draw_right_panel_body   inspector or job list                       workspace/right_panel_body.cpp
// `region` is the size available for the view (its top left is the cursor position).
void draw_viewer_host(OrvaneApp& app, ImVec2 region, std::vector<Command>& commands);
// Whether the viewer's picture at the playhead is still to come: a stand-in or nothing shows
// while a decoder brings its frame (the playback clock holds a jump's target for it).
bool viewer_awaits_picture(const OrvaneApp& app);
void draw_timeline_tab(OrvaneApp& app, OpenProject& project, ImVec2 region, std::vector<Command>& commands);
void draw_canvas_tab(OrvaneApp& app, OpenProject& project, ImVec2 region, std::vector<Command>& commands);
// A number that changes whenever the copy's containers, nodes, edges or bin media may have
// changed: the canvas keeps what it worked out from them until it does.
uint64_t canvas_records_version(const OpenProject& project);
void draw_bin_tab(OrvaneApp& app, OpenProject& project, ImVec2 region, std::vector<Command>& commands);
void draw_curves_tab(OrvaneApp& app, OpenProject& project, ImVec2 region, std::vector<Command>& commands);
void draw_right_panel_body(OrvaneApp& app, ImVec2 region, std::vector<Command>& commands);

// The panel headers' counters: "Bin" or "Bin (u)" for u unseen items, "Renders" or
// "Renders (j)" for j jobs awaiting approval (no project: none).
std::string bin_tab_label(const OpenProject* project);
std::string renders_tab_label(const OpenProject* project);

// Second monitor (frame step 17): a separate window with the viewer's picture while
// `show_second_monitor` is set; called every frame so the window also goes when it is cleared
// (its own close button clears it).                               workspace/second_monitor.cpp
void draw_second_monitor(OrvaneApp& app);

// The History drawer's window; the entry whose Revert was clicked, if any.
std::optional<ov_core::ids::HistoryEntryId> draw_history_drawer(OrvaneApp& app);

// What a manager window asks the loop to do after drawing.
struct ManagerResults {
  bool reload_packs = false;
  std::optional<std::string> install_pack_id;
  struct AddPlugin {
    std::string plugin_id;
    std::string plugin_name;
  };
  std::optional<AddPlugin> add_plugin;
};
ManagerResults draw_manager_contents(OrvaneApp& app, uint8_t kind);

}  // namespace ov_app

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
//   draw_manager_contents    Plugins, Workflow Packs, Providers, Account, Hotkeys
//                                                            src/workspace/manager_windows.cpp
//
// Text from a project, an agent or a service is drawn with TextUnformatted (theme::label), never
// as a label or a format string; rows repeated per record sit under ImGui::PushID(record id).
#include <optional>
#include <string>
#include <vector>

#include "ov/project/commands.hpp"

namespace ov_app {

class OrvaneApp;
using Command = ov_core::commands::Command;

void draw_sign_in_screen(OrvaneApp& app);
void draw_start_screen(OrvaneApp& app);

struct TopBarResult {
  bool back_to_projects = false;
  std::optional<Command> command;  // run at once, unless going back to the projects
};
TopBarResult draw_top_bar(OrvaneApp& app);

void draw_viewer_panel(OrvaneApp& app, std::vector<Command>& commands);
void draw_lower_panel(OrvaneApp& app, std::vector<Command>& commands);
void draw_right_panel(OrvaneApp& app, std::vector<Command>& commands);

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

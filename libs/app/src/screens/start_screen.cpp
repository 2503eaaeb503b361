// The start screen: create a project folder, open one, unpack a package into one, or reopen a
// recent one. Every path ends in OrvaneApp::open_project_folder; failures show on the status
// line below the buttons.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/core/text.hpp"
#include "ov/project/engine.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

namespace fs = std::filesystem;

namespace start_screen {

std::string project_title(std::string_view title_field) {
  const std::string_view t = ov_core::text::trim(title_field);
  return t.empty() ? std::string(kUntitledProject) : std::string(t);
}

std::expected<std::string, std::string> folder_name_for_title(std::string_view title) {
  std::string name;
  name.reserve(title.size());
  // Blanks become underscores as before; "/" and NUL too, so that a title can't name a path
  // (a nested or escaping folder) instead of one folder; and the dots it begins with, so that
  // it never names a hidden folder (nor "." or "..").
  bool leading = true;
  for (char c : title) {
    leading = leading && c == '.';
    name.push_back(c == ' ' || c == '/' || c == '\0' || leading ? '_' : c);
  }
  if (name.empty())
    return std::unexpected("A project folder can't be named \"\"; choose another title");
  return name;
}

std::expected<fs::path, std::string> new_project_folder(const fs::path& chosen, std::string_view title) {
  auto name = folder_name_for_title(title);
  if (!name) return std::unexpected(name.error());
  // A folder the dialog gives as "/home/x/Projects/" is the folder "/home/x/Projects".
  fs::path parent = chosen;
  while (parent.has_relative_path() && parent.filename().empty()) parent = parent.parent_path();
  fs::path folder = parent / *name;
  // Belt and braces: whatever the name holds, the result is one folder directly inside the
  // chosen one.
  if (folder.parent_path() != parent || folder.filename() != fs::path(*name))
    return std::unexpected("The project folder must be directly inside the chosen folder");
  return folder;
}

std::string recent_label(const std::string& path) {
  fs::path p(path);
  // A trailing separator leaves an empty file name; the folder's own name is the one before.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || !ov_core::text::is_valid_utf8(name)) return "Project";
  return name;
}

void create_project(OrvaneApp& app) {
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::CreateProjectIn},
                      [](FileDialogs& d, std::stop_token stop) {
                        return d.pick_folder("Choose where to create the project folder", std::move(stop));
                      });
}

void create_project_in(OrvaneApp& app, const fs::path& chosen) {
  const std::string title = project_title(app.new_project_title);
  auto folder = new_project_folder(chosen, title);
  if (!folder) {
    app.status = "Init failed: " + folder.error();
    return;
  }
  const std::string_view logline_text = ov_core::text::trim(app.new_project_logline);
  std::optional<std::string> logline;
  if (!logline_text.empty()) logline = std::string(logline_text);
  {
    auto engine = ov_core::ProjectEngine::init(*folder, title, logline);
    if (!engine) {
      app.status = "Init failed: " + engine.error().display();
      return;
    }
  }  // the engine goes before the hub opens the folder
  app.open_project_folder(*folder);
}

void open_existing(OrvaneApp& app) {
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::OpenProject}, [](FileDialogs& d, std::stop_token stop) {
    return d.pick_folder("Open an Orvane project folder", std::move(stop));
  });
}

void open_package(OrvaneApp& app) {
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::OpenPackage}, [](FileDialogs& d, std::stop_token stop) {
    return d.pick_file("Open an Orvane package", {FileFilter{"Orvane Package", {"*.ov.zip"}}}, std::move(stop));
  });
}

void ask_package_destination(OrvaneApp& app, const fs::path& package) {
  app.ask_file_dialog({.purpose = FileDialogAsk::Purpose::UnpackPackageInto, .package = package},
                      [](FileDialogs& d, std::stop_token stop) {
                        return d.pick_folder("Choose a new or empty folder to unpack into", std::move(stop));
                      });
}

void unpack_and_open(OrvaneApp& app, const fs::path& package, const fs::path& destination) {
  // Only a new or empty folder is unpacked into (the package library refuses others), so a
  // package can never overwrite files that were there before.
  app.start_package_unpack(package, destination);
}

}  // namespace start_screen

namespace {

// A card: content drawn in front of a rounded fill with a stroke, sized to the content.
template <class F>
void card(float content_width, float margin, F&& contents) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(content_width);
  contents();
  ImGui::PopItemWidth();
  ImGui::Dummy(ImVec2(content_width, 0.0f));
  ImGui::EndGroup();
  const ImVec2 end = ImGui::GetItemRectMax();
  dl->ChannelsSetCurrent(0);
  const ImVec2 max(start.x + content_width + 2.0f * margin, end.y + margin);
  dl->AddRectFilled(start, max, theme::COLOR_BG_WINDOW, 8.0f);
  dl->AddRect(start, max, theme::COLOR_LINE_STRONG, 8.0f, 0, 1.0f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y));
  ImGui::Dummy(ImVec2(content_width + 2.0f * margin, 0.0f));
}

void strong(std::string_view text) {
  ImGui::PushFont(theme::font(theme::FontRole::HeadingBold));
  theme::label(text, theme::COLOR_TEXT);
  ImGui::PopFont();
}

}  // namespace

void draw_start_screen(OrvaneApp& app) {
  constexpr float kContent = 560.0f;
  constexpr float kMargin = 24.0f;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float outer = kContent + 2.0f * kMargin;
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - outer) * 0.5f),
                             ImGui::GetCursorPosY() + 64.0f));
  ImGui::BeginGroup();
  card(kContent, kMargin, [&] {
    ImGui::PushFont(theme::font(theme::FontRole::Heading));
    theme::label("Orvane");
    ImGui::PopFont();
    theme::label("One self-contained project folder for you and your AI agent crew (R59).", theme::COLOR_TEXT_DIM);
    ImGui::Dummy(ImVec2(0.0f, 16.0f));
    strong("New Project");
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    ImGui::SetNextItemWidth(kContent);
    ImGui::InputTextWithHint("##new_project_title", "Project title (e.g. Night Drive)", &app.new_project_title);
    ov_app::ui::record_item("project title");
    ImGui::SetNextItemWidth(kContent);
    ImGui::InputTextWithHint("##new_project_logline", "Optional one-line logline", &app.new_project_logline);
    ov_app::ui::record_item("project logline");
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    // While a package unpacks, nothing else may open or create a project: it opens when done.
    ImGui::BeginDisabled(app.package_busy());
    if (ImGui::Button("Create Project Folder\xE2\x80\xA6")) start_screen::create_project(app);
    ov_app::ui::record_item("Create Project Folder");
    ImGui::SameLine();
    if (ImGui::Button("Open Existing Project\xE2\x80\xA6")) start_screen::open_existing(app);
    ov_app::ui::record_item("Open Existing Project");
    ImGui::SameLine();
    if (ImGui::Button("Open .ov.zip Package\xE2\x80\xA6")) start_screen::open_package(app);
    ov_app::ui::record_item("Open Package");
    ImGui::EndDisabled();
    if (app.package_job) {
      ImGui::Dummy(ImVec2(0.0f, 8.0f));
      package_progress_row(app);
    }
    if (app.status) {
      ImGui::Dummy(ImVec2(0.0f, 8.0f));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kContent);
      theme::label(*app.status, theme::rgba(0xba8c44ff));
      ImGui::PopTextWrapPos();
      ov_app::ui::record_item("status line");
    }
    if (!app.config.recent_projects.empty()) {
      ImGui::Dummy(ImVec2(0.0f, 16.0f));
      // A separator over the card's content width only (ImGui's spans the whole window).
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + 6.0f), ImVec2(at.x + kContent, at.y + 6.0f),
                                          theme::COLOR_LINE_STRONG);
      ImGui::Dummy(ImVec2(kContent, 12.0f));
      strong("Recent Projects");
      ImGui::Dummy(ImVec2(0.0f, 6.0f));
      // Copy: opening a project rewrites the list.
      const std::vector<std::string> recent = app.config.recent_projects;
      ImGui::BeginDisabled(app.package_busy());
      for (size_t i = 0; i < recent.size(); ++i) {
        const std::string& path = recent[i];
        // Two folders of the same name in different places: the id is the whole path, and the
        // folder's name is painted as text, never a label.
        ov_app::ui::push_id(path);
        const bool clicked = ov_app::ui::button_text(start_screen::recent_label(path));
        ov_app::ui::record_item("recent project");
        if (ImGui::IsItemHovered()) {
          ImGui::BeginTooltip();
          ImGui::TextUnformatted("in ");
          ImGui::SameLine(0.0f, 0.0f);
          const std::string parent = fs::path(path).parent_path().string();
          ImGui::TextUnformatted(parent.c_str(), parent.c_str() + parent.size());
          ImGui::EndTooltip();
        }
        ImGui::SameLine();
        theme::label(path, theme::COLOR_TEXT_FAINT);
        ImGui::PopID();
        if (clicked) {
          app.open_project_folder(path);
          break;
        }
      }
      ImGui::EndDisabled();
    }
  });
  ImGui::EndGroup();
  ov_app::ui::record_item("start screen");
}

}  // namespace ov_app

// The Plugins page (packs of kind plugin) and the Workflow Packs page (kind workflow_pack):
// updates, installed packs with their tools, catalog entries to install and, on the Plugins
// page, the project's private effects. Everything is read from the registry every frame; the
// buttons only fill ManagerResults, which the frame loop carries out after the window.
#include <variant>

#include <imgui.h>

#include "cards.hpp"
#include "ov/app/managers.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::managers {

namespace {

namespace wp = ov_plugins::workflow_pack;
using wp::PackCategory;
using wp::PackKind;

// The alpha of 18 out of 255 is about 7 percent, a light tint over the window behind the card.
constexpr ImU32 kUpdateFill = IM_COL32(0x4a, 0x9e, 0xff, 18);
constexpr ImU32 kDev = theme::rgba(0xba8c44ffu);

void bold(const std::string& text) {
  ImGui::PushFont(theme::font(theme::FontRole::HeadingBold));
  theme::label(text, theme::COLOR_TEXT);
  ImGui::PopFont();
}

void faint_same_line(const std::string& text, ImU32 color = theme::COLOR_TEXT_FAINT) {
  ImGui::SameLine();
  theme::label(text, color);
}

// A right-aligned button; the click under the record's id.
bool right_button(float right, const char* label, bool small = false) {
  // The width fits both button kinds, since SmallButton drops only the vertical padding. The label
  // doubles as the button's id, so callers that repeat a label need their own PushID around it.
  right_align(right, button_width(label));
  const bool clicked = small ? ImGui::SmallButton(label) : ImGui::Button(label);
  ui::record_item(label);
  return clicked;
}

}  // namespace

std::string_view category_name(PackCategory category) { return ov_mcp::hub::pack_category_label(category); }

// Joins whichever parts exist: two recipes and one 900 MB model named M give "2 starter recipe(s)
// ·  Local model: M (~900 MB)". With neither, the result is empty and the card leaves the line
// out.
std::string pack_details(const wp::LoadedWorkflowPack& pack) {
  std::vector<std::string> parts;
  if (!pack.manifest.recipes.empty())
    parts.push_back(std::to_string(pack.manifest.recipes.size()) + " starter recipe(s)");
  if (!pack.manifest.local_models.empty()) {
    std::string models;
    for (const auto& m : pack.manifest.local_models) {
      if (!models.empty()) models += ", ";
      models += m.display_name + " (~" + std::to_string(m.approx_size_mb) + " MB)";
    }
    parts.push_back("Local model: " + models);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "  ·  ";
    out += p;
  }
  return out;
}

// Requests are only set here, on a click, and never cleared. The registry is const, so what is
// being drawn does not change through this reference halfway down the page.
void draw_packs_page(const ov_plugins::PluginRegistry& registry, PackKind kind, ManagerResults& results) {
  const bool plugins = kind == PackKind::Plugin;
  theme::label(plugins ? "Official effect plugins — independently versioned & updatable."
                       : "Discipline toolkits — tools, local models & agent recipes.",
               theme::COLOR_TEXT_DIM);
  {
    const char* reload = plugins ? "↻ Reload Plugins" : "↻ Reload Packs";
    // The content region is relative to the window, while right_align() wants a screen x, hence
    // the added window position.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (right_button(right, reload)) results.reload_packs = true;
    // IsItemHovered() asks about the last item, so this has to stay directly behind the button.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Rescan installed packs, local dev packs, and catalog.json");
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  // Uses the height left in the window, kept between 1 and 560: 700 becomes 560, 300 stays 300.
  // The floor of 1 matters because BeginChild reads zero as "fill the rest" and a negative size as
  // a distance from the edge.
  const float height = std::min(560.0f, std::max(ImGui::GetContentRegionAvail().y, 1.0f));
  ImGui::BeginChild("##packs_scroll", ImVec2(0.0f, height), false);

  // Updates.
  const auto updates = registry.available_updates_for_kind(kind);
  if (!updates.empty()) {
    theme::section_heading("Updates Available (" + std::to_string(updates.size()) + ")");
    for (const auto& u : updates) {
      // Every card has the same "Update Now" label; the entry id keeps the buttons apart.
      ImGui::PushID(u.entry->id.c_str());
      card(kUpdateFill, theme::COLOR_ACCENT, 10.0f, [&](float inner) {
        // Read before anything is drawn, while the cursor is still at the card's inner left edge.
        // A card at x 90, 500 wide with margin 10, has inner 480 and its cursor at 100, so right
        // is 580.
        const float right = ImGui::GetCursorScreenPos().x + inner;
        bold(u.entry->name);
        faint_same_line("v" + u.installed_version + " → v" + u.entry->latest_version, theme::COLOR_ACCENT);
        // Updating and installing share this field, as one call handles both when the request is
        // carried out.
        if (right_button(right, "Update Now")) results.install_pack_id = u.entry->id;
        if (!u.entry->changelog.empty()) theme::label(u.entry->changelog, theme::COLOR_TEXT_DIM);
      });
      ImGui::PopID();
    }
  }

  // Installed packs of this kind, in pack-id order.
  theme::section_heading(plugins ? "Installed Plugins" : "Installed Workflow Packs");
  // Pointers into the registry, used within this call only: a reload or install asked for here
  // waits until the page is drawn.
  std::vector<const wp::LoadedWorkflowPack*> packs;
  for (const auto* p : registry.list_packs())
    if (p->manifest.kind == kind) packs.push_back(p);
  if (packs.empty()) {
    theme::label(plugins ? "No official plugins installed yet."
                         : "No Workflow Packs installed yet — install one from the catalog below.",
                 theme::COLOR_TEXT_FAINT);
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
  }
  for (const auto* pack : packs) {
    const auto& m = pack->manifest;
    ImGui::PushID(m.id.c_str());
    card(theme::COLOR_BG_PANEL, theme::COLOR_LINE, 10.0f, [&](float inner) {
      const float right = ImGui::GetCursorScreenPos().x + inner;
      bold(m.name);
      faint_same_line("v" + m.version);
      faint_same_line("· " + std::string(category_name(m.category)));
      if (pack->is_dev_override) faint_same_line("· DEV", kDev);
      // Only this state gets a badge. The button that acts on it is in the updates section above.
      if (std::holds_alternative<wp::update_state::UpdateAvailable>(registry.pack_update_state(m.id)))
        faint_same_line("· Update Ready", theme::COLOR_ACCENT);
      theme::label(m.description, theme::COLOR_TEXT_DIM);
      const std::string details = pack_details(*pack);
      if (!details.empty()) theme::label(details, theme::COLOR_TEXT_FAINT);
      if (!m.tools.empty()) {
        ImGui::Dummy(ImVec2(0.0f, 6.0f));
        for (const auto& tool : m.tools) {
          // Nested inside the pack's id, so two packs listing the same tool id still get separate
          // buttons.
          ImGui::PushID(tool.id.c_str());
          theme::label("▸", theme::COLOR_TEXT_FAINT);
          ImGui::SameLine();
          theme::label(tool.name);
          faint_same_line("(" + tool.id + ")");
          // The id and name are copied for use after drawing. A tool with id "glow" becomes a clip
          // with source "plugin:glow", 120 frames long from the playhead; without a selected
          // timeline the request does nothing.
          if (right_button(right, "+ Add to Timeline", true))
            results.add_plugin = ManagerResults::AddPlugin{tool.id, tool.name};
          ImGui::PopID();
        }
      }
    });
    ImGui::PopID();
  }

  // Catalog entries of this kind that are not installed.
  const auto installable = ov_plugins::collect_installable_catalog_entries(registry, kind);
  if (!installable.empty()) {
    theme::section_heading(plugins ? "Available Plugins (Catalog)" : "Available Workflow Packs (Catalog)");
    for (const auto& entry : installable) {
      ImGui::PushID(entry.id.c_str());
      card(theme::COLOR_BG_PANEL, theme::COLOR_LINE, 10.0f, [&](float inner) {
        const float right = ImGui::GetCursorScreenPos().x + inner;
        bold(entry.name);
        faint_same_line("v" + entry.latest_version);
        // Only an entry with a source path can be installed; the others get plain text in the
        // button's place.
        if (entry.source_path) {
          if (right_button(right, "Install")) results.install_pack_id = entry.id;
        } else {
          // Measured as bare text, because button_width() would add frame padding that a label
          // does not have.
          right_align(right, ImGui::CalcTextSize("Coming Soon").x);
          theme::label("Coming Soon", theme::COLOR_TEXT_FAINT);
          ui::record_item("Coming Soon");
        }
        theme::label(entry.description, theme::COLOR_TEXT_DIM);
      });
      ImGui::PopID();
    }
  }

  // The open project's private effects.
  if (plugins) {
    theme::section_heading("Your Private Effects (Pixel-Only · Never Published)");
    bool any = false;
    // These rows have no card around them, so one right edge, taken at the left margin, serves the
    // whole list.
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    for (const auto* manifest : registry.list_all()) {
      // list_all() is not limited to private effects, so other origins are skipped here.
      if (manifest->origin != ov_plugins::manifest::PluginOrigin::PrivateUser) continue;
      any = true;
      ImGui::PushID(manifest->id.c_str());
      bold(manifest->name);
      faint_same_line("Private · Pixel-Only");
      if (right_button(right, "+ Add to Timeline", true))
        results.add_plugin = ManagerResults::AddPlugin{manifest->id, manifest->name};
      ImGui::PopID();
    }
    // Tests for a matching row, not for an empty registry, so the hint also shows when only other
    // plugins are present.
    if (!any)
      theme::label("None yet — ask your agent to write a private WGSL pixel effect via `create_private_effect`.",
                   theme::COLOR_TEXT_FAINT);
  }
  // Must be reached on every path: ImGui requires EndChild whatever BeginChild returned, so an
  // early return above would break the window stack.
  ImGui::EndChild();
}

}  // namespace ov_app::managers

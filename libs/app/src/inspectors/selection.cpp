// The inspector's "Selection": a canvas container (its nodes and the containers it connects
// to) or node (sizes, notes, prompt, its sound), a bin item's properties, or the project's
// counts.
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/bin_view.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"
#include "ov/views/canvas/slots.hpp"

namespace ov_app::inspectors {

namespace theme = ov_app::theme;
using ov_core::ids::ContainerId;
using ov_core::ids::NodeId;
using ov_core::model::Container;
using ov_core::model::GraphNode;
using ov_core::model::MediaItem;

namespace {

constexpr ImU32 kFaint = theme::rgba(0x6b6b6bffu);

// Linear search, like the two lookups below it. The result points into the project's own vector,
// so it holds only while that vector is unchanged, and it is null when the id has no record; a
// selection can outlive its record, so callers test it.
const Container* find_container(const OpenProject& p, const ContainerId& id) {
  for (const auto& c : p.containers)
    if (c.id == id) return &c;
  return nullptr;
}

const GraphNode* find_node(const OpenProject& p, const NodeId& id) {
  for (const auto& n : p.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

const MediaItem* find_media(const OpenProject& p, const ov_core::ids::MediaId& id) {
  for (const auto& m : p.bin_media)
    if (m.id == id) return &m;
  return nullptr;
}

// The pattern must take exactly one double. Text past 63 characters is cut off rather than
// overrunning the buffer. For example "%.3f m" with 0.25 gives "0.250 m".
std::string format(const char* pattern, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

// Gets its size by scaling the Body font through the window's font scale: size divided by the
// font's own size. The scale goes back to 1, not to an earlier value, so a caller that had set
// another scale would lose it. Wrap position 0 wraps at the right edge of the window's content
// region.
void small_label(std::string_view text, float size, ImU32 color) {
  ImGui::PushFont(theme::font(theme::FontRole::Body));
  const float scale = size / theme::font_size(theme::FontRole::Body);
  ImGui::SetWindowFontScale(scale);
  ImGui::PushTextWrapPos(0.0f);
  theme::label(text, color);
  ImGui::PopTextWrapPos();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

void mono_block(std::string_view text) {
  ImGui::PushFont(theme::font(theme::FontRole::Mono));
  ImGui::PushTextWrapPos(0.0f);
  theme::label(text, theme::COLOR_TEXT);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

std::string node_label(const GraphNode& n) {
  return "[" + std::string(canvas_view::slot_display_label(canvas_view::node_slot(n))) + "] " + n.name;
}

void draw_container(OrvaneApp& app, canvas_view::CanvasState& canvas, const Container& c) {
  const OpenProject& p = *app.project;
  theme::section_heading(std::string(container_kind_name(c.kind)) + " Container");
  theme::prop_row("Name", c.name, theme::COLOR_TEXT);
  theme::prop_row("Created By", c.created_by.label(), theme::COLOR_READY);
  if (c.recipe_id) theme::prop_row("Recipe", *c.recipe_id, theme::COLOR_ACCENT);
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::COLOR_TEXT);
  const bool open_inside = ImGui::Button("Open Container Canvas →");
  ImGui::PopStyleColor();
  ov_app::ui::record_item("Open Container Canvas →");
  if (open_inside) {
    canvas.current_container = c.id;
    canvas.layout_pending = true;
  }

  // Gathered before drawing because the heading shows the count. The pointers are used only within
  // this call, while the node list stays unchanged.
  std::vector<const GraphNode*> inside;
  for (const auto& n : p.nodes)
    if (n.container_id == c.id) inside.push_back(&n);
  if (!inside.empty()) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    theme::section_heading("Inside (" + std::to_string(inside.size()) + ")");
    for (const GraphNode* n : inside) {
      // Names come from the project: painted as text under the record's id, never labels.
      ov_app::ui::push_id(n->id.str());
      // The click is kept in a variable and acted on only after PopID, so the early return below
      // can't leave an id on ImGui's stack.
      const bool clicked = ov_app::ui::selectable_text(node_label(*n));
      ov_app::ui::record_item("inside node");
      ImGui::PopID();
      if (clicked) {
        canvas.selection = n->id;
        // The bin selection follows the node only when the node has an output; otherwise the
        // earlier bin selection stays.
        if (n->output_media_id) app.bin.selected = *n->output_media_id;
        // The selection may have left this container: draw the rest from the next frame on.
        return;
      }
    }
  }

  const Connections links = container_connections(p, c.id);
  if (links.incoming.empty() && links.outgoing.empty()) return;
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  theme::section_heading("Connections");
  // Draws one link row and returns true only when it was clicked. An id with no container record
  // draws nothing and returns false, so the loops below go on to the next link.
  auto link = [&](const ContainerId& other, const char* arrow) {
    const Container* o = find_container(p, other);
    if (!o) return false;
    // The arrow is part of the id because one container can be both a source and a target: its two
    // rows would otherwise share the same ImGui id.
    ImGui::PushID(arrow);
    ov_app::ui::push_id(o->id.str());
    const bool clicked = ov_app::ui::selectable_text(std::string(arrow) + " " + o->name);
    ov_app::ui::record_item(std::string(arrow) + " link");
    ImGui::PopID();
    ImGui::PopID();
    if (clicked) {
      canvas.current_container = o->id;
      canvas.selection = o->id;
      canvas.layout_pending = true;
    }
    return clicked;
  };
  // A click has already moved the selection to the other container, so drawing stops there instead
  // of going on with links of the one just left.
  for (const auto& in : links.incoming)
    if (link(in, "←")) return;
  for (const auto& out : links.outgoing)
    if (link(out, "→")) return;
}

void play_node_audio(OrvaneApp& app, const MediaItem& item) {
  if (!app.preview_sound) return;
  // The item's path comes from the project: it must stay inside the project folder.
  auto file = ov_core::sys::resolve_under(app.project->root, item.rel_path);
  if (!file) return;
  // The preview's one output: the file's sound takes the place of whatever plays, the cut's
  // included, so two sounds never overlap. A file that can't be decoded is not reported.
  app.preview_sound->play_file(*file);
}

void draw_node(OrvaneApp& app, const GraphNode& n) {
  const OpenProject& p = *app.project;
  theme::section_heading(canvas_view::slot_display_label(canvas_view::node_slot(n)));
  theme::prop_row("Node", n.name, theme::COLOR_TEXT);
  theme::prop_row("Created By", n.created_by.label(), theme::COLOR_READY);
  const auto& params = n.params;
  // Reads an optional numeric parameter. Params that are not an object, a missing key and a value
  // of another type all give nullopt, so the row is left out; a height stored as the string "1.8"
  // shows no row.
  auto number = [&](const char* key) -> std::optional<double> {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto v = number("real_size_m")) theme::prop_row("Real Size", format("%.3f m", *v), theme::COLOR_READY);
  if (auto v = number("height_m")) theme::prop_row("Height", format("%.2f m", *v), theme::COLOR_READY);
  if (auto summary = text("summary")) {
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    small_label("Notes / Profile", 10.5f, kFaint);
    small_label(*summary, 11.0f, theme::COLOR_TEXT_DIM);
  }
  if (n.output_media_id) {
    const MediaItem* m = find_media(p, *n.output_media_id);
    if (m && m->kind == ov_core::model::MediaKind::Audio) {
      if (ImGui::Button("▶ Play Audio")) play_node_audio(app, *m);
      ov_app::ui::record_item("▶ Play Audio");
    }
  }
  // Without provenance the prompt comes from the node's params. With it, only the recorded cost
  // and the prompt as sent are shown, and the params' prompt is not.
  if (!n.provenance) {
    // Trimming only decides whether there is anything to show; the prompt is drawn with its
    // whitespace as stored.
    if (auto prompt = text("prompt"); prompt && !ov_core::text::trim(*prompt).empty()) {
      ImGui::Dummy(ImVec2(0.0f, 4.0f));
      small_label("Prompt", 10.5f, kFaint);
      mono_block(*prompt);
    }
    return;
  }
  if (n.provenance->quoted_cost_usd)
    theme::prop_row("Quoted Cost", format("$%.3f", *n.provenance->quoted_cost_usd), theme::COLOR_ACCENT);
  if (n.provenance->prompt_as_sent) {
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    small_label("Prompt as sent", 10.5f, kFaint);
    mono_block(*n.provenance->prompt_as_sent);
  }
}

}  // namespace

std::string_view container_kind_name(ov_core::model::ContainerKind kind) {
  using K = ov_core::model::ContainerKind;
  switch (kind) {
    case K::Free: return "Free";
    case K::Character: return "Character";
    case K::Place: return "Place";
    case K::Prop: return "Prop";
    case K::Scene: return "Scene";
    case K::Shot: return "Shot";
  }
  // Reached only by a value outside the enumerators, which is shown as Free.
  return "Free";
}

// Lifts node-to-node edges to container level, each neighbour listed once per direction in the
// order its first edge appears. For container B with edges A1→B1, A2→B1 and B1→C1, incoming is {A}
// and outgoing is {C}.
Connections container_connections(const OpenProject& p, const ContainerId& container) {
  std::unordered_map<std::string, const GraphNode*> nodes;
  for (const auto& n : p.nodes) nodes.emplace(n.id.str(), &n);
  Connections out;
  std::unordered_set<std::string> seen_in, seen_out;
  for (const auto& e : p.edges) {
    auto from = nodes.find(e.from_node.str());
    auto to = nodes.find(e.to_node.str());
    // An edge whose node is not in the project is skipped, since its container can't be known.
    if (from == nodes.end() || to == nodes.end()) continue;
    const auto& fc = from->second->container_id;
    const auto& tc = to->second->container_id;
    // Both ends need a container and the two must differ: edges within one container are not
    // connections. It also means an edge can add to only one of the two lists below.
    if (!fc || !tc || *fc == *tc) continue;
    // The container test comes first, so only neighbours of this container enter the seen set;
    // insert reports true just the first time, which drops repeats.
    if (*tc == container && seen_in.insert(fc->str()).second) out.incoming.push_back(*fc);
    if (*fc == container && seen_out.insert(tc->str()).second) out.outgoing.push_back(*tc);
  }
  return out;
}

// Draws nothing when no project is open, when the selection holds neither id type, or when its id
// no longer matches a record.
void draw_canvas_selection_inspector(OrvaneApp& app, canvas_view::CanvasState& canvas) {
  if (!app.project) return;
  const OpenProject& p = *app.project;
  if (const auto* cid = std::get_if<ContainerId>(&canvas.selection)) {
    if (const Container* c = find_container(p, *cid)) draw_container(app, canvas, *c);
  } else if (const auto* nid = std::get_if<NodeId>(&canvas.selection)) {
    if (const GraphNode* n = find_node(p, *nid)) draw_node(app, *n);
  }
}

// Needs an open project: unlike the canvas inspector above, it dereferences app.project without
// testing it.
void draw_bin_item_or_summary(const OrvaneApp& app) {
  const OpenProject& p = *app.project;
  // A selected id that is no longer in the bin falls through to the project counts, just as no
  // selection does.
  if (app.bin.selected) {
    if (const MediaItem* m = find_media(p, *app.bin.selected)) {
      theme::prop_row("File", bin_view::file_name(m->rel_path), theme::COLOR_TEXT);
      theme::prop_row("Kind", bin_view::kind_name(m->kind), theme::COLOR_TEXT_DIM);
      theme::prop_row("Rating", bin_view::rating_name(m->rating), theme::COLOR_ACCENT);
      theme::prop_row("Created By", m->created_by.label(), theme::COLOR_TEXT_DIM);
      ov_app::ui::record_item("bin item properties");
      return;
    }
  }
  theme::prop_row("Timelines", std::to_string(p.timelines.size()), theme::COLOR_TEXT);
  theme::prop_row("Containers", std::to_string(p.containers.size()), theme::COLOR_TEXT);
  theme::prop_row("Nodes", std::to_string(p.nodes.size()), theme::COLOR_TEXT);
  ov_app::ui::record_item("project summary");
}

}  // namespace ov_app::inspectors

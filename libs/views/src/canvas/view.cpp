// The story canvas's frame: Escape, the toolbar, the board (grid, pan and zoom, placement,
// framing, headings), the cards, portals and wires, and the pointer gestures on them.
//
// The board is one ImGui item; cards are not. Every press on the board is matched against the
// cards' rectangles in drawing order, so the card on top (drawn last) always takes the pointer,
// and each target is known by its record id, never by a label.
#include "ov/views/canvas/view.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::canvas_view {

namespace {

namespace theme = ov_app::theme;

constexpr ImU32 rgb(uint32_t hex) { return theme::rgba((hex << 8) | 0xffu); }

constexpr ImU32 kBoard = rgb(0x0D0D0D);
constexpr ImU32 kCard = rgb(0x191919);
constexpr ImU32 kPortal = rgb(0x131313);
constexpr ImU32 kLine = rgb(0x363636);
constexpr ImU32 kFrame = rgb(0x222222);
constexpr ImU32 kPort = rgb(0x212121);
constexpr ImU32 kAccent = rgb(0x4C7EB8);
constexpr ImU32 kGreen = rgb(0x489C7C);
constexpr ImU32 kText = rgb(0xECECEC);
constexpr ImU32 kMuted = rgb(0x9E9E9E);
constexpr ImU32 kDim = rgb(0x6B6B6B);
constexpr ImU32 kPortalWire = rgb(0x687A90);
constexpr ImU32 kNodeWire = rgb(0x606470);
constexpr ImU32 kStale = rgb(0xBA8C44);
constexpr ImU32 kAudioBars = rgb(0x6C8698);
constexpr ImU32 kGridDot = rgb(0x202023);
constexpr ImU32 kPairIdle = rgb(0x5C606C);
constexpr ImU32 kPairFaded = rgb(0x383A40);

ImU32 container_kind_color(ContainerKind k) {
  switch (k) {
    case ContainerKind::Free: return rgb(0x76767C);
    case ContainerKind::Character: return rgb(0x7A92AE);
    case ContainerKind::Place: return rgb(0x709884);
    case ContainerKind::Prop: return rgb(0xA4906C);
    case ContainerKind::Scene: return rgb(0x8A84A6);
    case ContainerKind::Shot: return rgb(0x94949C);
  }
  return rgb(0x76767C);
}

ImU32 node_kind_color(const ov_core::model::NodeKind& k) {
  static constexpr ImU32 colors[] = {rgb(0x8494A6), rgb(0x8676AE), rgb(0x4C8CAC), rgb(0x4C7EB8), rgb(0x489C7C)};
  return k.index() < std::size(colors) ? colors[k.index()] : colors[0];
}

ImVec2 operator+(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

// What one frame's painting needs.
struct Painter {
  ImDrawList* dl = nullptr;
  ImFont* font = nullptr;
  ImVec2 origin;  // board origin on the screen: area corner + pan
  float zoom = 1.0f;

  ImVec2 at(BoardPos p, float dx = 0.0f, float dy = 0.0f) const {
    return {origin.x + (p.x + dx) * zoom, origin.y + (p.y + dy) * zoom};
  }
  float size(float s, float lo, float hi) const { return std::clamp(s * zoom, lo, hi); }
  void text(ImVec2 pos, ImU32 col, float sz, std::string_view t) const {
    if (!t.empty()) dl->AddText(font, sz, pos, col, t.data(), t.data() + t.size());
  }
  ImVec2 measure(float sz, std::string_view t) const {
    return font->CalcTextSizeA(sz, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
  }
  void text_centered(ImVec2 min, ImVec2 max, ImU32 col, float sz, std::string_view t) const {
    const ImVec2 s = measure(sz, t);
    text({(min.x + max.x - s.x) * 0.5f, (min.y + max.y - s.y) * 0.5f}, col, sz, t);
  }
  void wire(ImVec2 a, ImVec2 b, ImU32 col, float width) const {
    const float mx = (a.x + b.x) * 0.5f;
    dl->AddBezierCubic(a, {mx, a.y}, {mx, b.y}, b, col, width);
  }
};

Rect rect_of(ImVec2 min, ImVec2 max) { return {min.x, min.y, max.x, max.y}; }

void paint_aspect_fitted_thumb(ImDrawList* dl, const ui::TextureInfo& tex, ImVec2 min, ImVec2 max, float radius) {
  dl->AddRectFilled(min, max, kBoard, radius);
  if (tex.width == 0 || tex.height == 0) return;
  const float w = max.x - min.x, h = max.y - min.y;
  const float scale = std::min(w / static_cast<float>(tex.width), h / static_cast<float>(tex.height));
  const float dw = static_cast<float>(tex.width) * scale, dh = static_cast<float>(tex.height) * scale;
  const ImVec2 p0{min.x + (w - dw) * 0.5f, min.y + (h - dh) * 0.5f};
  dl->AddImage(tex.id, p0, {p0.x + dw, p0.y + dh});
}

void toolbar_separator() {
  ImGui::SameLine(0.0f, 6.0f);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0.0f, 6.0f);
}

struct ToolbarResult {
  bool auto_layout = false;
  bool fit = false;
};

ToolbarResult draw_toolbar(CanvasState& state, const Level& level, const std::vector<const Container*>& chain,
                           std::span<const Container> containers, std::span<const GraphNode> nodes,
                           std::vector<CanvasAction>& actions) {
  ToolbarResult r;
  auto go_to = [&](std::optional<ContainerId> id) {
    state.current_container = std::move(id);
    state.layout_pending = true;
  };
  if (level.current) {
    if (ImGui::Button("\u2190 Back")) go_to(parent_level(level.current, containers));
    ui::record_item("\u2190 Back");
    ImGui::SameLine();
  }
  {
    const char* label = "Project Canvas";
    if (ImGui::Selectable(label, !level.current, 0, ImGui::CalcTextSize(label))) go_to(std::nullopt);
    ui::record_item(label);
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const Container* c = chain[i];
    const bool last = i + 1 == chain.size();
    ImGui::SameLine();
    theme::label("\u203a", kDim);
    ImGui::SameLine();
    ui::push_id(c->id.str());
    // The container's name comes from the project: painted as text, never a label.
    const std::string text = c->name + " (" + std::string(container_kind_label(c->kind)) + ")";
    ImGui::PushStyleColor(ImGuiCol_Text, kText);
    const bool clicked = ui::selectable_text(text, last, 0, ImGui::CalcTextSize(text.data(), text.data() + text.size()));
    ImGui::PopStyleColor();
    if (clicked && !last) go_to(c->id);
    ui::record_item("crumb:" + c->id.str());
    ImGui::PopID();
  }
  toolbar_separator();
  ImGui::SetNextItemWidth(110.0f);
  ImGui::InputTextWithHint("##ctr_name", "Container name\u2026", &state.new_container_name);
  ui::record_item("Container name");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(82.0f);
  const std::string current_kind(container_kind_name(state.new_container_kind));
  const bool kinds_open = ImGui::BeginCombo("##ctr_kind", current_kind.c_str());
  ui::record_item("ctr_kind");
  if (kinds_open) {
    for (ContainerKind k : {ContainerKind::Character, ContainerKind::Prop, ContainerKind::Place, ContainerKind::Scene,
                            ContainerKind::Shot, ContainerKind::Free}) {
      const std::string name(container_kind_name(k));
      if (ImGui::Selectable(name.c_str(), state.new_container_kind == k)) state.new_container_kind = k;
      ui::record_item("kind:" + name);
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  if (ImGui::Button("+ Container")) {
    actions.push_back(canvas_action::Core{create_container_command(state, containers.size())});
    state.new_container_name.clear();
  }
  ui::record_item("+ Container");
  toolbar_separator();
  if (ImGui::Button("+ GPU VFX")) actions.push_back(canvas_action::Core{add_gpu_vfx_command(state, nodes.size())});
  ui::record_item("+ GPU VFX");
  ImGui::SameLine();
  if (ImGui::Button("+ AI Step")) actions.push_back(canvas_action::Core{add_ai_step_command(state, nodes.size())});
  ui::record_item("+ AI Step");
  toolbar_separator();
  r.auto_layout = ImGui::Button("Auto-Layout");
  ui::record_item("Auto-Layout");
  ImGui::SameLine();
  r.fit = ImGui::Button("Fit");
  ui::record_item("Fit");
  if (state.pending_wire) {
    ImGui::SameLine();
    theme::label("Drop wire onto a target node (Esc cancels)", kAccent);
    ui::record_item("wire hint");
  }
  return r;
}

// Screen geometry of the level's placed cards.
struct NodeGeom {
  const GraphNode* node;
  ImVec2 min, max;
  ImVec2 in_port, out_port;
};
struct ContainerGeom {
  const Container* container;
  ImVec2 min, max;
};
struct Geometry {
  std::vector<ContainerGeom> containers;
  std::vector<NodeGeom> nodes;
  std::unordered_map<std::string_view, size_t> node_at;  // node id -> index in `nodes`
  std::unordered_map<std::string_view, size_t> container_at;
  float port_half = 9.0f;
  float drop_grow = 9.0f;
  std::vector<HitItem> hits;  // in drawing order
};

ImVec2 portal_min(const Painter& p, float x, size_t i) { return p.at({x, 36.0f + 78.0f * static_cast<float>(i)}); }

Geometry measure(const Painter& p, const Level& level, const CanvasState& state, float out_x) {
  Geometry g;
  g.port_half = std::max(10.0f * p.zoom, 9.0f);
  g.drop_grow = g.port_half;
  for (const Container* c : level.containers) {
    auto it = state.positions.find(c->id.str());
    if (it == state.positions.end()) continue;
    g.container_at.emplace(c->id.str(), g.containers.size());
    g.containers.push_back({c, p.at(it->second), p.at(it->second, kContainerCardW, kContainerCardH)});
  }
  for (const GraphNode* n : level.nodes) {
    auto it = state.positions.find(n->id.str());
    if (it == state.positions.end()) continue;
    const float h = node_card_height(*n);
    g.node_at.emplace(n->id.str(), g.nodes.size());
    g.nodes.push_back({n, p.at(it->second), p.at(it->second, kNodeCardW, h), p.at(it->second, 0.0f, h * 0.5f),
                       p.at(it->second, kNodeCardW, h * 0.5f)});
  }
  // Hit areas in drawing order: portals, container cards, node cards each with its port on top.
  const ImVec2 portal_size{kPortalW * p.zoom, kPortalH * p.zoom};
  for (size_t i = 0; i < level.incoming.size(); ++i) {
    const ImVec2 m = portal_min(p, 14.0f, i);
    g.hits.push_back({{PressTarget::Kind::IncomingPortal, level.incoming[i].node.id.str()}, rect_of(m, m + portal_size)});
  }
  for (size_t i = 0; i < level.outgoing.size(); ++i) {
    const ImVec2 m = portal_min(p, out_x, i);
    g.hits.push_back(
        {{PressTarget::Kind::OutgoingPortal, level.outgoing[i].container_id.str()}, rect_of(m, m + portal_size)});
  }
  for (const auto& c : g.containers)
    g.hits.push_back({{PressTarget::Kind::ContainerCard, c.container->id.str()}, rect_of(c.min, c.max)});
  for (const auto& n : g.nodes) {
    g.hits.push_back({{PressTarget::Kind::NodeCard, n.node->id.str()}, rect_of(n.min, n.max)});
    g.hits.push_back({{PressTarget::Kind::OutputPort, n.node->id.str()},
                      Rect{n.out_port.x - g.port_half, n.out_port.y - g.port_half, n.out_port.x + g.port_half,
                           n.out_port.y + g.port_half}});
  }
  return g;
}

const IncomingPortal* find_incoming(const Level& level, std::string_view node_id) {
  for (const auto& p : level.incoming)
    if (p.node.id.str() == node_id) return &p;
  return nullptr;
}

const OutgoingPortal* find_outgoing(const Level& level, std::string_view container_id) {
  for (const auto& p : level.outgoing)
    if (p.container_id.str() == container_id) return &p;
  return nullptr;
}

// The media picture of a card: a thumbnail fitted into the area, or nothing (the caller paints
// the placeholder).
std::optional<ui::TextureInfo> thumb_for(CanvasState& state, const std::filesystem::path& root,
                                         const MediaItem* item) {
  if (!item) return std::nullopt;
  return ensure_thumb(state, root, *item);
}

struct Frame {
  CanvasState& state;
  const std::filesystem::path& root;
  std::span<const Container> containers;
  std::span<const GraphNode> nodes;
  std::unordered_map<std::string_view, const MediaItem*> media;
  const Painter& p;

  const MediaItem* media_item(const std::optional<MediaId>& id) const {
    if (!id) return nullptr;
    auto it = media.find(id->str());
    return it == media.end() ? nullptr : it->second;
  }
};

void draw_incoming_portal(Frame& f, const IncomingPortal& portal, size_t i, const Geometry& g, bool hovered) {
  const Painter& p = f.p;
  const BoardPos base{14.0f, 36.0f + 78.0f * static_cast<float>(i)};
  const ImVec2 min = p.at(base), max = p.at(base, kPortalW, kPortalH);
  const ImVec2 right_mid = p.at(base, kPortalW, kPortalH * 0.5f);
  for (const auto& t : portal.targets) {
    auto it = g.node_at.find(t.str());
    if (it == g.node_at.end()) continue;
    const auto& n = g.nodes[it->second];
    p.wire(right_mid, n.in_port, kPortalWire, 1.8f);
    p.dl->AddCircleFilled(n.in_port, std::max(3.0f * p.zoom, 2.5f), kPortalWire);
  }
  p.dl->AddRectFilled(min, max, kPortal, 6.0f);
  p.dl->AddRect(min, max, hovered ? kAccent : kLine, 6.0f, 0, 1.2f);
  const ImVec2 pic0 = p.at(base, 6.0f, 6.0f), pic1 = p.at(base, 56.0f, 58.0f);
  if (auto tex = thumb_for(f.state, f.root, f.media_item(portal.node.output_media_id)))
    paint_aspect_fitted_thumb(p.dl, *tex, pic0, pic1, 3.0f);
  else
    p.dl->AddRectFilled(pic0, pic1, kBoard, 3.0f);
  p.text(p.at(base, 64.0f, 8.0f), kDim, p.size(9.5f, 8.0f, 11.5f), truncate_str(portal.container_name, 18));
  p.text(p.at(base, 64.0f, 23.0f), kText, p.size(11.5f, 9.0f, 13.0f), truncate_str(portal.node.name, 18));
  p.text(p.at(base, 64.0f, 42.0f), kDim, p.size(9.0f, 7.5f, 10.5f), "Double-click to open");
  p.dl->AddCircleFilled(right_mid, std::max(4.0f * p.zoom, 3.5f), kAccent);
  ui::record_rect("in_portal:" + portal.node.id.str(), min, max);
}

void draw_outgoing_portal(Frame& f, const OutgoingPortal& portal, size_t i, float x, const Geometry& g,
                          bool hovered) {
  const Painter& p = f.p;
  const BoardPos base{x, 36.0f + 78.0f * static_cast<float>(i)};
  const ImVec2 min = p.at(base), max = p.at(base, kPortalW, kPortalH);
  const ImVec2 left_mid = p.at(base, 0.0f, kPortalH * 0.5f);
  for (const auto& s : portal.sources) {
    auto it = g.node_at.find(s.str());
    if (it == g.node_at.end()) continue;
    p.wire(g.nodes[it->second].out_port, left_mid, kPortalWire, 1.8f);
  }
  const ImU32 kind = container_kind_color(portal.kind);
  p.dl->AddRectFilled(min, max, kPortal, 6.0f);
  p.dl->AddRect(min, max, hovered ? kAccent : kLine, 6.0f, 0, 1.2f);
  p.dl->AddRectFilled(min, {min.x + 3.5f, max.y}, kind, 2.0f);
  p.dl->AddCircleFilled(left_mid, std::max(4.0f * p.zoom, 3.5f), kind);
  p.text(p.at(base, 12.0f, 9.0f), kind, p.size(9.5f, 8.0f, 11.0f), container_kind_label(portal.kind));
  p.text(p.at(base, 12.0f, 24.0f), kText, p.size(12.0f, 9.5f, 13.5f), truncate_str(portal.container_name, 20));
  p.text(p.at(base, 12.0f, 44.0f), kDim, p.size(9.5f, 8.0f, 11.0f), outgoing_wires_line(portal.wires));
  ui::record_rect("out_portal:" + portal.container_id.str(), min, max);
}

void draw_container_card(Frame& f, const ContainerGeom& c, const ContainerWires& wires,
                         const std::optional<std::string>& highlighted, bool selected) {
  const Painter& p = f.p;
  const Container& ctr = *c.container;
  const ImU32 kind = container_kind_color(ctr.kind);
  const std::string& id = ctr.id.str();
  bool joined = false;
  if (highlighted) {
    joined = *highlighted == id;
    for (const auto& pair : wires.pairs)
      joined = joined || (pair.source.str() == *highlighted && pair.target.str() == id) ||
               (pair.target.str() == *highlighted && pair.source.str() == id);
  }
  p.dl->AddRectFilled(c.min, c.max, kCard, 7.0f);
  if (selected)
    p.dl->AddRect(c.min, c.max, kAccent, 7.0f, 0, 1.8f);
  else
    p.dl->AddRect(c.min, c.max, joined ? kind : kLine, 7.0f, 0, 1.3f);
  p.dl->AddRectFilled(c.min, {c.min.x + 4.0f, c.max.y}, kind, 2.0f);

  const ImVec2 pic0{c.min.x + 10.0f * p.zoom, c.min.y + 10.0f * p.zoom};
  const ImVec2 pic1{pic0.x + 88.0f * p.zoom, pic0.y + 116.0f * p.zoom};
  const auto cover = container_cover_media(ctr, f.containers, f.nodes);
  if (auto tex = thumb_for(f.state, f.root, f.media_item(cover))) {
    paint_aspect_fitted_thumb(p.dl, *tex, pic0, pic1, 4.0f);
  } else {
    p.dl->AddRectFilled(pic0, pic1, kBoard, 4.0f);
    p.text_centered(pic0, pic1, kDim, p.size(9.5f, 8.0f, 11.0f), container_kind_label(ctr.kind));
  }
  p.dl->AddRect(pic0, pic1, kFrame, 4.0f, 0, 1.0f);

  const auto in_it = wires.in_count.find(id);
  const auto out_it = wires.out_count.find(id);
  const uint32_t in = in_it == wires.in_count.end() ? 0 : in_it->second;
  const uint32_t out = out_it == wires.out_count.end() ? 0 : out_it->second;
  p.dl->PushClipRect({c.min.x + 2.0f, c.min.y + 2.0f}, {c.max.x - 2.0f, c.max.y - 2.0f}, true);
  const float tx = c.min.x + 108.0f * p.zoom;
  p.text({tx, c.min.y + 10.0f * p.zoom}, kind, p.size(9.5f, 6.5f, 11.0f), container_kind_label(ctr.kind));
  p.text({tx, c.min.y + 24.0f * p.zoom}, kText, p.size(13.0f, 8.5f, 15.0f), truncate_str(ctr.name, 19));
  const auto lines = container_summary_lines(ctr, f.containers, f.nodes);
  for (size_t i = 0; i < lines.size() && i < 2; ++i)
    p.text({tx, c.min.y + (46.0f + 15.0f * static_cast<float>(i)) * p.zoom}, kMuted, p.size(10.2f, 7.0f, 12.0f),
           truncate_str(lines[i], 24));
  p.text({tx, c.max.y - 22.0f * p.zoom}, (in > 0 || out > 0) ? kGreen : kDim, p.size(9.8f, 6.8f, 11.5f),
         container_count_line(in, out));
  p.dl->PopClipRect();

  const float r = std::max(4.2f * p.zoom, 3.5f);
  const float mid = (c.min.y + c.max.y) * 0.5f;
  p.dl->AddCircleFilled({c.min.x, mid}, r, kBoard);
  p.dl->AddCircle({c.min.x, mid}, r, in > 0 ? kind : kLine, 0, 1.3f);
  p.dl->AddCircleFilled({c.max.x, mid}, r, out > 0 ? kind : kPort);
  p.dl->AddCircle({c.max.x, mid}, r, out > 0 ? kText : kLine, 0, 1.3f);
  ui::record_rect("card:" + id, c.min, c.max);
}

void draw_audio_glyph(ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const float w = max.x - min.x, h = max.y - min.y;
  const float step = (w - 16.0f) / 28.0f;
  const float mid = (min.y + max.y) * 0.5f;
  for (int i = 0; i < 28; ++i) {
    const float fi = static_cast<float>(i);
    const float cx = min.x + 8.0f + fi * step + 0.4f * step;
    const float bw = std::max(0.55f * step, 2.0f);
    const float bh =
        std::max(h * (std::fabs(std::sin(0.55f * fi)) * 0.65f + static_cast<float>((7 * i) % 5) * 0.07f) * 0.55f, 4.0f);
    dl->AddRectFilled({cx - bw * 0.5f, mid - bh * 0.5f}, {cx + bw * 0.5f, mid + bh * 0.5f}, kAudioBars, 1.0f);
  }
}

void draw_node_card(Frame& f, const NodeGeom& n, const Geometry& g, bool selected, bool downstream,
                    bool drop_hover, bool port_hover) {
  const Painter& p = f.p;
  const GraphNode& node = *n.node;
  const ImU32 kind = node_kind_color(node.kind);
  const bool anchor = is_anchor(node);
  const bool wire_from_here = f.state.pending_wire && *f.state.pending_wire == node.id;
  p.dl->AddRectFilled(n.min, n.max, kCard, 6.0f);
  if (selected)
    p.dl->AddRect(n.min, n.max, kAccent, 6.0f, 0, 1.8f);
  else
    p.dl->AddRect(n.min, n.max, (downstream || drop_hover) ? kAccent : anchor ? kGreen : kLine, 6.0f, 0, 1.2f);
  p.dl->AddRectFilled(n.min, {n.min.x + 3.5f, n.max.y}, kind, 2.0f);

  p.dl->PushClipRect({n.min.x + 2.0f, n.min.y + 2.0f}, {n.max.x - 2.0f, n.max.y - 2.0f}, true);
  auto at = [&](float x, float y) { return ImVec2{n.min.x + x * p.zoom, n.min.y + y * p.zoom}; };
  p.text(at(10.0f, 7.0f), kind, p.size(8.8f, 6.2f, 11.0f), slot_display_label(node_slot(node)));
  {
    const float sz = p.size(8.2f, 6.0f, 10.5f);
    std::string_view badge = node.stale ? "STALE" : anchor ? "\u2605 ANCHOR" : "";
    if (!badge.empty()) {
      const ImVec2 s = p.measure(sz, badge);
      p.text({n.max.x - 8.0f * p.zoom - s.x, n.min.y + 7.0f * p.zoom}, node.stale ? kStale : kGreen, sz, badge);
    }
  }
  if (node.output_media_id) {
    const ImVec2 a0 = at(10.0f, 22.0f), a1 = at(206.0f, 108.0f);
    const MediaItem* item = f.media_item(node.output_media_id);
    const float small = p.size(8.5f, 7.5f, 10.0f);
    if (item && item->kind == ov_core::model::MediaKind::Audio) {
      p.dl->AddRectFilled(a0, a1, kBoard, 4.0f);
      draw_audio_glyph(p.dl, a0, a1);
      std::string_view t = "AUDIO \u00b7 Click to inspect/play";
      p.text({a0.x + 6.0f, a1.y - 4.0f - p.measure(small, t).y}, kDim, small, t);
    } else if (item) {
      if (auto tex = thumb_for(f.state, f.root, item)) {
        paint_aspect_fitted_thumb(p.dl, *tex, a0, a1, 4.0f);
        if (item->kind == ov_core::model::MediaKind::Video) {
          std::string_view t = "\u25b6 VIDEO";
          const ImVec2 s = p.measure(small, t);
          p.text({a1.x - 5.0f - s.x, a1.y - 4.0f - s.y}, kText, small, t);
        }
      } else {
        p.dl->AddRectFilled(a0, a1, kBoard, 4.0f);
        p.text_centered(a0, a1, kDim, p.size(10.0f, 8.5f, 12.0f), ov_core::json::enum_display(item->kind));
      }
    } else {
      p.dl->AddRectFilled(a0, a1, kBoard, 4.0f);
    }
    p.dl->AddRect(a0, a1, kFrame, 4.0f, 0, 1.0f);
    p.text(at(10.0f, 114.0f), kText, p.size(11.8f, 9.0f, 13.5f), truncate_str(node.name, 26));
    p.text(at(10.0f, 132.0f), kDim, p.size(9.5f, 8.0f, 11.0f), node_footer_line(node));
  } else {
    p.text(at(10.0f, 24.0f), kText, p.size(12.2f, 9.5f, 14.0f), truncate_str(node.name, 25));
    const auto [l1, l2] = node_description_lines(node);
    const float sz = p.size(10.0f, 8.0f, 11.5f);
    p.text(at(10.0f, 46.0f), kMuted, sz, l1);
    p.text(at(10.0f, 61.0f), kMuted, sz, l2);
    p.text(at(10.0f, 82.0f), kGreen, p.size(9.5f, 8.0f, 11.0f), node_size_line(node));
  }
  p.dl->PopClipRect();

  const float r = std::max(4.8f * p.zoom, 4.0f);
  p.dl->AddCircleFilled(n.in_port, r, kBoard);
  p.dl->AddCircle(n.in_port, r, f.state.pending_wire ? kAccent : kLine, 0, 1.4f);
  const bool lit = port_hover || wire_from_here;
  p.dl->AddCircleFilled(n.out_port, r, lit ? kAccent : kPort);
  p.dl->AddCircle(n.out_port, r, lit ? kText : kind, 0, 1.4f);
  ui::record_rect("card:" + node.id.str(), n.min, n.max);
  ui::record_rect("port:" + node.id.str(), {n.out_port.x - g.port_half, n.out_port.y - g.port_half},
                  {n.out_port.x + g.port_half, n.out_port.y + g.port_half});
}

bool same_target(const std::optional<PressTarget>& under, const PressTarget& pressed) {
  if (pressed.kind == PressTarget::Kind::Board) return !under.has_value();
  return under && *under == pressed;
}

}  // namespace

std::vector<CanvasAction> draw_canvas_view(CanvasState& state, ui::TextureStore& textures,
                                           const std::filesystem::path& project_root,
                                           std::span<const MediaItem> bin_media,
                                           std::span<const Container> containers,
                                           std::span<const GraphNode> nodes, std::span<const GraphEdge> edges,
                                           const DownstreamLookup& downstream) {
  std::vector<CanvasAction> actions;
  ImGuiIO& io = ImGui::GetIO();
  collect_thumbnails(state, textures);

  // 1. Escape. While a text field has the keyboard, Escape is the field's (it ends the edit).
  if (ui::key_pressed(ui::keys::Escape) && ui::keyboard_free()) {
    if (state.pending_wire) {
      state.pending_wire.reset();
    } else if (state.current_container) {
      state.current_container = parent_level(state.current_container, containers);
      state.layout_pending = true;
    }
  }

  // 2 to 5. The level, its breadcrumbs and portals, and the toolbar.
  Level level = build_level(state.current_container, containers, nodes, edges);
  const auto chain = breadcrumb_chain(state.current_container, containers);
  const ToolbarResult bar = draw_toolbar(state, level, chain, containers, nodes, actions);
  if (state.current_container != level.current) {
    level = build_level(state.current_container, containers, nodes, edges);
  }

  // 6. The board area.
  ImGui::Dummy({0.0f, 0.0f});
  ImGui::Separator();
  ImGui::Dummy({0.0f, 0.0f});
  const ImVec2 amin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size{std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)};
  const ImVec2 amax = amin + size;
  ImGui::InvisibleButton("##canvas_board", size);
  ui::record_item("board");
  const bool board_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const Rect area = rect_of(amin, amax);
  const ImVec2 mouse = io.MousePos;
  const bool pointer_on_board = board_hovered && area.contains(mouse.x, mouse.y);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(amin, amax, true);
  dl->AddRectFilled(amin, amax, kBoard, 4.0f);

  // 8 (zoom). Wheel notches become points so the zoom rate per notch is the intended one.
  if (board_hovered && !io.KeyCtrl && io.MouseWheel != 0.0f)
    state.zoom = zoom_after_scroll(state.zoom, io.MouseWheel * kWheelPointsPerNotch);

  // 9 to 11. Default places, Auto-Layout, framing.
  const auto defaults = compute_auto_layout(level);
  if (bar.auto_layout) {
    for (const auto& [id, pos] : defaults) state.positions[id] = pos;
    state.pan = {32.0f, 24.0f};
    state.zoom = 1.0f;
  } else {
    for (const auto& [id, pos] : defaults) state.positions.try_emplace(id, pos);
  }
  if (bar.fit || state.layout_pending) {
    state.layout_pending = false;
    if (auto framing = fit_framing(framing_bounds(level, state.positions), size.x, size.y)) {
      state.pan = framing->pan;
      state.zoom = framing->zoom;
    }
  }

  // Presses and drags (8, pan; and the cards), before painting so cards move this frame.
  {
    Painter before{dl, theme::font(theme::FontRole::Body), {amin.x + state.pan.x, amin.y + state.pan.y}, state.zoom};
    const Geometry g0 = measure(before, level, state, outgoing_column_x(level, state.positions));
    if (state.press && !io.MouseDown[0] && !io.MouseReleased[0]) state.press.reset();  // a lost release
    if (board_hovered && io.MouseClicked[0]) {
      auto hit = pointer_on_board ? top_most_hit(g0.hits, mouse.x, mouse.y) : std::nullopt;
      BoardPress press{hit.value_or(PressTarget{}), mouse.x, mouse.y, false, io.MouseDoubleClicked[0]};
      if (press.target.kind == PressTarget::Kind::OutputPort) state.pending_wire = NodeId(press.target.id);
      state.press = press;
    }
    if (state.press && io.MouseDown[0]) {
      BoardPress& press = *state.press;
      if (!press.dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) press.dragging = true;
      if (press.dragging) {
        const float dx = mouse.x - press.last_x, dy = mouse.y - press.last_y;
        press.last_x = mouse.x;
        press.last_y = mouse.y;
        switch (press.target.kind) {
          case PressTarget::Kind::Board:
            state.pan.x += dx;
            state.pan.y += dy;
            break;
          case PressTarget::Kind::NodeCard:
            if (state.pending_wire) break;
            [[fallthrough]];
          case PressTarget::Kind::ContainerCard:
            if (auto it = state.positions.find(press.target.id); it != state.positions.end()) {
              it->second.x += dx / state.zoom;
              it->second.y += dy / state.zoom;
            }
            break;
          default: break;
        }
      }
    }
  }

  const Painter p{dl, theme::font(theme::FontRole::Body), {amin.x + state.pan.x, amin.y + state.pan.y}, state.zoom};

  // 7. The grid.
  {
    const Grid grid = grid_for(state.pan, state.zoom);
    for (float y = amin.y + grid.first_y; y < amax.y; y += grid.step)
      for (float x = amin.x + grid.first_x; x < amax.x; x += grid.step)
        dl->AddRectFilled({x - 1.0f, y - 1.0f}, {x + 1.0f, y + 1.0f}, kGridDot);  // a dot of radius 1
  }

  // 12. Headings.
  {
    const float sz = level.current ? p.size(10.0f, 8.5f, 12.5f) : p.size(10.5f, 8.5f, 13.0f);
    for (const auto& h : level_headings(level, state.positions)) p.text(p.at(h.at), kDim, sz, h.text);
  }

  const float out_x = outgoing_column_x(level, state.positions);
  const Geometry g = measure(p, level, state, out_x);
  const std::optional<PressTarget> under =
      pointer_on_board ? top_most_hit(g.hits, mouse.x, mouse.y) : std::optional<PressTarget>{};

  std::unordered_map<std::string_view, const MediaItem*> media;
  media.reserve(bin_media.size());
  for (const auto& m : bin_media) media.emplace(m.id.str(), &m);
  Frame f{state, project_root, containers, nodes, std::move(media), p};

  // Highlights: the container under the pointer (else the selected one) and what lies
  // downstream of the node cards under the pointer.
  std::optional<std::string> highlighted;
  if (auto* sel = std::get_if<ContainerId>(&state.selection)) highlighted = sel->str();
  if (pointer_on_board) {
    for (const auto& c : g.containers)
      if (rect_of(c.min, c.max).contains(mouse.x, mouse.y)) {
        highlighted = c.container->id.str();
        break;
      }
  }
  std::unordered_set<std::string> downstream_set;
  if (pointer_on_board && downstream) {
    for (const auto& n : g.nodes)
      if (rect_of(n.min, n.max).contains(mouse.x, mouse.y))
        for (const auto& id : downstream(n.node->id)) downstream_set.insert(id.str());
  }

  // 13. The board's contents, bottom to top.
  const ContainerWires wires = container_wires(level, containers, nodes, edges);
  for (const auto& pair : wires.pairs) {
    auto s = g.container_at.find(pair.source.str());
    auto t = g.container_at.find(pair.target.str());
    if (s == g.container_at.end() || t == g.container_at.end()) continue;
    const auto& a = g.containers[s->second];
    const auto& b = g.containers[t->second];
    const ImVec2 from{a.max.x, (a.min.y + a.max.y) * 0.5f}, to{b.min.x, (b.min.y + b.max.y) * 0.5f};
    const bool end = highlighted && (*highlighted == pair.source.str() || *highlighted == pair.target.str());
    const ImU32 col = end ? kAccent : highlighted ? kPairFaded : kPairIdle;
    p.wire(from, to, col, end ? 2.4f : 1.6f);
    dl->AddCircleFilled(to, std::max(3.5f * p.zoom, 3.0f), col);
    if (end && p.zoom >= 0.65f) {
      const std::string label = pair_label(pair);
      const float sz = p.size(9.5f, 7.0f, 11.0f);
      const ImVec2 ts = p.measure(sz, label);
      const ImVec2 mid{(from.x + to.x) * 0.5f, (from.y + to.y) * 0.5f};
      const ImVec2 r0{mid.x - (ts.x + 10.0f) * 0.5f, mid.y - (ts.y + 5.0f) * 0.5f};
      const ImVec2 r1{r0.x + ts.x + 10.0f, r0.y + ts.y + 5.0f};
      dl->AddRectFilled(r0, r1, kCard, 8.0f);
      dl->AddRect(r0, r1, kAccent, 8.0f, 0, 1.0f);
      p.text({r0.x + 5.0f, r0.y + 2.5f}, kText, sz, label);
    }
  }
  for (const auto& e : edges) {
    auto a = g.node_at.find(e.from_node.str());
    auto b = g.node_at.find(e.to_node.str());
    if (a == g.node_at.end() || b == g.node_at.end()) continue;
    const ImU32 col = downstream_set.contains(e.to_node.str()) ? kAccent : kNodeWire;
    p.wire(g.nodes[a->second].out_port, g.nodes[b->second].in_port, col, 2.0f);
    dl->AddCircleFilled(g.nodes[b->second].in_port, std::max(3.2f * p.zoom, 2.8f), col);
  }
  auto hovering = [&](PressTarget::Kind kind, const std::string& id) {
    return under && under->kind == kind && under->id == id;
  };
  for (size_t i = 0; i < level.incoming.size(); ++i)
    draw_incoming_portal(f, level.incoming[i], i, g,
                         hovering(PressTarget::Kind::IncomingPortal, level.incoming[i].node.id.str()));
  if (!level.outgoing.empty()) {
    p.text(p.at({out_x, 14.0f}), kDim, p.size(10.0f, 8.5f, 12.5f), "USED IN");
    for (size_t i = 0; i < level.outgoing.size(); ++i)
      draw_outgoing_portal(f, level.outgoing[i], i, out_x, g,
                           hovering(PressTarget::Kind::OutgoingPortal, level.outgoing[i].container_id.str()));
  }
  for (const auto& c : g.containers) {
    const auto* sel = std::get_if<ContainerId>(&state.selection);
    draw_container_card(f, c, wires, highlighted, sel && *sel == c.container->id);
  }
  if (state.pending_wire && io.MousePos.x > -FLT_MAX / 2) {
    if (auto it = g.node_at.find(state.pending_wire->str()); it != g.node_at.end())
      p.wire(g.nodes[it->second].out_port, mouse, kAccent, 2.0f);
  }
  // The node card that a pending wire would land on: the one under the pointer, else the
  // top-most whose drop area holds it.
  std::optional<std::string> drop_node;
  if (pointer_on_board) {
    if (under && (under->kind == PressTarget::Kind::NodeCard || under->kind == PressTarget::Kind::OutputPort)) {
      drop_node = under->id;
    } else {
      for (auto it = g.nodes.rbegin(); it != g.nodes.rend(); ++it)
        if (rect_of(it->min, it->max).grown(g.drop_grow).contains(mouse.x, mouse.y)) {
          drop_node = it->node->id.str();
          break;
        }
    }
  }
  for (const auto& n : g.nodes) {
    const std::string& id = n.node->id.str();
    const auto* sel = std::get_if<NodeId>(&state.selection);
    draw_node_card(f, n, g, sel && *sel == n.node->id, downstream_set.contains(id),
                   state.pending_wire && drop_node == id, hovering(PressTarget::Kind::OutputPort, id));
  }

  // Releases: drop a pending wire, then the click, then drop a wire let go of elsewhere.
  std::optional<ContainerId> enter;
  if (state.press && io.MouseReleased[0]) {
    const BoardPress press = *state.press;
    state.press.reset();
    if (state.pending_wire && drop_node) {
      if (state.pending_wire->str() != *drop_node) {
        actions.push_back(canvas_action::Core{ov_core::commands::cmd::ConnectNodes{
            *state.pending_wire, ov_core::commands::default_out_port(), NodeId(*drop_node),
            ov_core::commands::default_in_port()}});
        state.pending_wire.reset();
      }
    }
    const bool click = !press.dragging && same_target(under, press.target);
    if (click) {
      const std::string& id = press.target.id;
      switch (press.target.kind) {
        case PressTarget::Kind::ContainerCard: {
          auto it = g.container_at.find(id);
          if (it == g.container_at.end()) break;
          const Container& c = *g.containers[it->second].container;
          state.selection = c.id;
          actions.push_back(canvas_action::FocusMedia{container_cover_media(c, containers, nodes)});
          if (press.double_click) enter = c.id;
          break;
        }
        case PressTarget::Kind::NodeCard: {
          auto it = g.node_at.find(id);
          if (it == g.node_at.end()) break;
          const GraphNode& n = *g.nodes[it->second].node;
          if (state.pending_wire) {
            if (*state.pending_wire != n.id)
              actions.push_back(canvas_action::Core{ov_core::commands::cmd::ConnectNodes{
                  *state.pending_wire, ov_core::commands::default_out_port(), n.id,
                  ov_core::commands::default_in_port()}});
            state.pending_wire.reset();
          } else {
            state.selection = n.id;
            actions.push_back(canvas_action::FocusMedia{n.output_media_id});
          }
          break;
        }
        case PressTarget::Kind::OutputPort: state.pending_wire = NodeId(id); break;
        case PressTarget::Kind::IncomingPortal:
          if (const IncomingPortal* portal = find_incoming(level, id)) {
            state.selection = portal->node.id;
            actions.push_back(canvas_action::FocusMedia{portal->node.output_media_id});
            if (press.double_click && portal->container_id) enter = portal->container_id;
          }
          break;
        case PressTarget::Kind::OutgoingPortal:
          if (const OutgoingPortal* portal = find_outgoing(level, id)) enter = portal->container_id;
          break;
        case PressTarget::Kind::Board: break;
      }
    }
    // A release over the wire's own source card keeps it too: there is nothing to drop it on,
    // and the click-port-then-click-target way of wiring starts with exactly that release.
    const bool over_source = state.pending_wire && drop_node == state.pending_wire->str();
    if (state.pending_wire && !over_source && !(click && press.target.kind == PressTarget::Kind::Board)) {
      bool near_port = false;
      for (const auto& n : g.nodes) {
        const float dx = mouse.x - n.out_port.x, dy = mouse.y - n.out_port.y;
        near_port = near_port || dx * dx + dy * dy <= 144.0f;
      }
      if (!near_port) state.pending_wire.reset();
    }
  }

  // 14. A level entered in this frame.
  if (enter) {
    state.current_container = enter;
    state.layout_pending = true;
  }

  // 16. The empty board.
  if (level.containers.empty() && level.nodes.empty()) {
    std::string_view t =
        "Empty Canvas \u2014 click '+ Container', '+ GPU VFX', or '+ AI Step' (or let your agent build here live)";
    p.text_centered(amin, amax, kDim, 12.0f, t);
  }
  dl->PopClipRect();
  return actions;
}

}  // namespace ov_app::canvas_view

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

// Appends a full alpha byte: 0x4C7EB8 is passed on as 0x4C7EB8FF.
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

// The switch has no default case, and the return after it gives a value outside the listed kinds
// the colour of Free.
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

// Colours follow the order of the kind's alternatives, so reordering those changes the colours. An
// index past the table takes the first colour instead of reading beyond it.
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

  // Turns a board position into screen pixels. The offsets are in board units and scale with the
  // zoom: with the origin at x 100 and zoom 0.5, position 40 and offset 10 land at 125.
  ImVec2 at(BoardPos p, float dx = 0.0f, float dy = 0.0f) const {
    return {origin.x + (p.x + dx) * zoom, origin.y + (p.y + dy) * zoom};
  }
  // Text follows the zoom only between the two limits. A size of 9.5 held to 8 and 11.5 gives 8 at
  // zoom 0.5 and 11.5 at zoom 2, so it stays readable and card layouts must allow for text that
  // does not shrink with the card.
  float size(float s, float lo, float hi) const { return std::clamp(s * zoom, lo, hi); }
  // The end pointer is passed along because a string view need not end in a null byte.
  void text(ImVec2 pos, ImU32 col, float sz, std::string_view t) const {
    if (!t.empty()) dl->AddText(font, sz, pos, col, t.data(), t.data() + t.size());
  }
  // FLT_MAX and a wrap width of 0 measure the text on its own lines without wrapping, which is how
  // text draws it.
  ImVec2 measure(float sz, std::string_view t) const {
    return font->CalcTextSizeA(sz, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
  }
  // Text larger than the box overhangs it equally on both sides; nothing is clipped here.
  void text_centered(ImVec2 min, ImVec2 max, ImU32 col, float sz, std::string_view t) const {
    const ImVec2 s = measure(sz, t);
    text({(min.x + max.x - s.x) * 0.5f, (min.y + max.y - s.y) * 0.5f}, col, sz, t);
  }
  // Both control points lie halfway across, each at the height of its own end, so the wire leaves
  // and arrives horizontally. From (0, 0) to (100, 60) they are (50, 0) and (50, 60).
  void wire(ImVec2 a, ImVec2 b, ImU32 col, float width) const {
    const float mx = (a.x + b.x) * 0.5f;
    dl->AddBezierCubic(a, {mx, a.y}, {mx, b.y}, b, col, width);
  }
};

Rect rect_of(ImVec2 min, ImVec2 max) { return {min.x, min.y, max.x, max.y}; }

// Shows the whole picture, uncropped, centred on a dark ground. In a box of 196 by 86, a 320 by
// 180 texture scales by 86/180 to about 153 by 86, which leaves some 21.5 pixels free on either
// side.
void paint_aspect_fitted_thumb(ImDrawList* dl, const ui::TextureInfo& tex, ImVec2 min, ImVec2 max, float radius) {
  dl->AddRectFilled(min, max, kBoard, radius);
  // Guards the divisions below; the empty ground remains as the picture.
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

// These two buttons need the default places or the board's size, which the toolbar does not have,
// so they are handed back as flags for the caller to act on.
struct ToolbarResult {
  bool auto_layout = false;
  bool fit = false;
};

// Navigation changes the state at once, but level and chain still describe the level from before
// the click. They stay usable for the rest of the toolbar, and the caller rebuilds the records
// afterwards.
ToolbarResult draw_toolbar(CanvasState& state, const Level& level, const std::vector<const Container*>& chain,
                           std::span<const Container> containers, std::span<const GraphNode> nodes,
                           std::vector<CanvasAction>& actions) {
  ToolbarResult r;
  // A change of level also asks for framing, or the new level would appear with the pan and zoom
  // of the old one.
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
    // Clickable at the top level too, where it only frames the board again.
    if (ImGui::Selectable(label, !level.current, 0, ImGui::CalcTextSize(label))) go_to(std::nullopt);
    ui::record_item(label);
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const Container* c = chain[i];
    const bool last = i + 1 == chain.size();
    ImGui::SameLine();
    theme::label("\u203a", kDim);
    ImGui::SameLine();
    // Keyed by record id, so containers with equal names do not share an ImGui identity.
    ui::push_id(c->id.str());
    // The container's name comes from the project: painted as text, never a label.
    const std::string text = c->name + " (" + std::string(container_kind_label(c->kind)) + ")";
    ImGui::PushStyleColor(ImGuiCol_Text, kText);
    const bool clicked = ui::selectable_text(text, last, 0, ImGui::CalcTextSize(text.data(), text.data() + text.size()));
    ImGui::PopStyleColor();
    // The last crumb is the level being shown, so a click on it does nothing.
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
  // The result is kept so that the combo box can be recorded before its entries become the latest
  // item. EndCombo may be called only when this gave true.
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
    // The command is made from the state, so the name field is cleared only after it.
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

}  // namespace

// The board as worked out from the records and the stored places, kept from one frame to the
// next: a frame over thousands of cards reads only what it draws. The records part is worked
// out again when the caller's version, the record lists or the level change; the placement part
// when the places change too.
struct BoardCache {
  // What the records part was worked out from. The lists are known by where they lie and how
  // long they are as well as by the caller's version, so a list replaced by another is never
  // read through pointers into the old one.
  struct RecordsKey {
    // Addresses and counts say nothing about contents: a record edited in place is noticed only
    // through a new version number.
    uint64_t version = 0;
    const void* containers = nullptr;
    size_t container_count = 0;
    const void* nodes = nullptr;
    size_t node_count = 0;
    const void* edges = nullptr;
    size_t edge_count = 0;
    const void* media = nullptr;
    size_t media_count = 0;
    std::optional<ContainerId> current;
    friend bool operator==(const RecordsKey&, const RecordsKey&) = default;
  };
  // Positions in one of the level's lists: nodes for node_links, containers for pairs.
  struct Link {
    uint32_t from = 0;
    uint32_t to = 0;
  };
  // A container card's cover and summary lines: they read every node below the container.
  struct Face {
    std::optional<MediaId> cover;
    std::vector<std::string> lines;
  };

  // Forces the first build, even if the first key happens to equal a default one.
  bool built = false;
  RecordsKey key;
  Level level;
  std::vector<const Container*> chain;
  std::vector<std::pair<std::string, BoardPos>> defaults;
  bool defaults_placed = false;
  // The number of stored places after the defaults were last filled in. A smaller number later
  // means that places were removed and the defaults are due again.
  size_t places_after_defaults = 0;
  // Level index by id text (views into the records).
  std::unordered_map<std::string_view, uint32_t> node_at;
  std::unordered_map<std::string_view, uint32_t> container_at;
  // Points into the caller's media list, so it holds only as long as the records key does.
  std::unordered_map<std::string_view, const MediaItem*> media;
  std::vector<float> node_h;     // card heights of the level's nodes
  std::vector<Link> node_links;  // edges between two nodes of the level, in edge order
  // Runs parallel to wires.pairs: the drawing loop reads both lists with the same index.
  std::vector<Link> pairs;       // wires between child containers (indices into the level's containers)
  ContainerWires wires;
  std::vector<uint32_t> in_count, out_count;
  std::vector<std::vector<uint32_t>> incoming_targets;  // per incoming portal: level nodes
  std::vector<std::vector<uint32_t>> outgoing_sources;  // per outgoing portal: level nodes
  // Parallel to the level's containers. A container that is never drawn or clicked costs no walk
  // over its nodes.
  std::vector<std::optional<Face>> faces;              // per child container, made when first drawn

  // The placement part.
  bool placed = false;
  uint64_t place_changes = 0;
  size_t place_count = 0;
  // Empty for a card without a stored place. Such a card is not drawn, cannot be hit and has no
  // wires drawn to it.
  std::vector<std::optional<BoardPos>> node_pos;
  std::vector<std::optional<BoardPos>> container_pos;
  float out_x = 336.0f;
  std::vector<BoardText> headings;

  // Downstream answers of this records build, per asked node: the level's nodes they reach.
  std::unordered_map<std::string, std::vector<uint32_t>> downstream;
  std::vector<uint32_t> hovered;  // the node cards the flags below were made for
  std::vector<uint8_t> downstream_flags;

  // Rebuilds what follows from the records and says whether it did. The maps are keyed by views
  // into the records' ids and the lists hold indices into the level, so all of them must be
  // replaced together whenever the key changes.
  bool rebuild_records(const RecordsKey& k, std::span<const Container> containers, std::span<const GraphNode> nodes,
                       std::span<const GraphEdge> edges, std::span<const MediaItem> bin_media) {
    if (built && key == k) return false;
    built = true;
    key = k;
    level = build_level(k.current, containers, nodes, edges);
    chain = breadcrumb_chain(k.current, containers);
    defaults = compute_auto_layout(level);
    defaults_placed = false;
    node_at.clear();
    container_at.clear();
    node_at.reserve(level.nodes.size());
    node_h.resize(level.nodes.size());
    for (size_t i = 0; i < level.nodes.size(); ++i) {
      node_at.emplace(level.nodes[i]->id.str(), static_cast<uint32_t>(i));
      // Worked out once here, because the visibility test asks for the height of every placed node
      // in each frame.
      node_h[i] = node_card_height(*level.nodes[i]);
    }
    for (size_t i = 0; i < level.containers.size(); ++i)
      container_at.emplace(level.containers[i]->id.str(), static_cast<uint32_t>(i));
    media.clear();
    media.reserve(bin_media.size());
    for (const auto& m : bin_media) media.emplace(m.id.str(), &m);
    node_links.clear();
    for (const auto& e : edges) {
      auto a = node_at.find(e.from_node.str());
      auto b = node_at.find(e.to_node.str());
      // An edge with one end outside the level is left out; such edges are not drawn as node
      // wires.
      if (a != node_at.end() && b != node_at.end()) node_links.push_back({a->second, b->second});
    }
    wires = container_wires(level, containers, nodes, edges);
    pairs.clear();
    for (const auto& pair : wires.pairs) {
      auto s = container_at.find(pair.source.str());
      auto t = container_at.find(pair.target.str());
      // Both ends are children of the level, so both are found.
      if (s != container_at.end() && t != container_at.end()) pairs.push_back({s->second, t->second});
    }
    // Containers without an entry in the wire counts keep 0.
    in_count.assign(level.containers.size(), 0);
    out_count.assign(level.containers.size(), 0);
    for (size_t i = 0; i < level.containers.size(); ++i) {
      const std::string& id = level.containers[i]->id.str();
      if (auto it = wires.in_count.find(id); it != wires.in_count.end()) in_count[i] = it->second;
      if (auto it = wires.out_count.find(id); it != wires.out_count.end()) out_count[i] = it->second;
    }
    // Turns ids into level indices in the same order, leaving out ids that are not in this level.
    auto indices = [&](const std::vector<NodeId>& ids) {
      std::vector<uint32_t> out;
      for (const auto& id : ids)
        if (auto it = node_at.find(id.str()); it != node_at.end()) out.push_back(it->second);
      return out;
    };
    incoming_targets.clear();
    for (const auto& p : level.incoming) incoming_targets.push_back(indices(p.targets));
    outgoing_sources.clear();
    for (const auto& p : level.outgoing) outgoing_sources.push_back(indices(p.sources));
    faces.assign(level.containers.size(), std::nullopt);
    // The placement lists are sized and ordered by the old level, so they must be made again
    // before anyone reads them.
    placed = false;
    // The stored answers are level indices, which mean nothing after a rebuild. The hovered list
    // is emptied and the flags zeroed together, so that the early return in update_downstream
    // stays right.
    downstream.clear();
    hovered.clear();
    downstream_flags.assign(level.nodes.size(), 0);
    return true;
  }

  // Skipped when both the change counter and the number of places are as before. Otherwise every
  // list is refilled, since a single move can also shift the outgoing column and the headings.
  bool rebuild_placement(const CardPositions& positions) {
    if (placed && place_changes == positions.changes() && place_count == positions.size()) return false;
    placed = true;
    place_changes = positions.changes();
    place_count = positions.size();
    auto place_of = [&](const std::string& id) -> std::optional<BoardPos> {
      auto it = positions.find(id);
      if (it == positions.end()) return std::nullopt;
      return it->second;
    };
    node_pos.resize(level.nodes.size());
    for (size_t i = 0; i < level.nodes.size(); ++i) node_pos[i] = place_of(level.nodes[i]->id.str());
    container_pos.resize(level.containers.size());
    for (size_t i = 0; i < level.containers.size(); ++i) container_pos[i] = place_of(level.containers[i]->id.str());
    out_x = outgoing_column_x(level, positions.map());
    headings = level_headings(level, positions.map());
    return true;
  }

  // Works out the cover and lines on first use and keeps them until the next records build, which
  // also ends the life of the returned reference. The index must lie within the level's
  // containers.
  const Face& face(uint32_t i, std::span<const Container> containers, std::span<const GraphNode> nodes) {
    if (!faces[i]) {
      const Container& c = *level.containers[i];
      faces[i] = Face{container_cover_media(c, containers, nodes), container_summary_lines(c, containers, nodes)};
    }
    return *faces[i];
  }

  // Null both for a card without media and for an id that the media list does not hold.
  const MediaItem* media_item(const std::optional<MediaId>& id) const {
    if (!id) return nullptr;
    auto it = media.find(id->str());
    return it == media.end() ? nullptr : it->second;
  }
};

// Defined at this point because BoardCache is a complete type from here on.
BoardMemo::BoardMemo() = default;
BoardMemo::~BoardMemo() = default;
// A copy starts without a cache. The cache is only derived data, and the next frame rebuilds it
// from the records.
BoardMemo::BoardMemo(const BoardMemo&) {}
// Drops this side's cache rather than copying the other's, since it was built for the state being
// overwritten. Assigning to itself keeps it.
BoardMemo& BoardMemo::operator=(const BoardMemo& other) {
  if (this != &other) cache.reset();
  return *this;
}
BoardMemo::BoardMemo(BoardMemo&&) noexcept = default;
BoardMemo& BoardMemo::operator=(BoardMemo&&) noexcept = default;

namespace {

// Screen geometry of the cards this frame may draw or the pointer may reach: those that touch
// the board area, their ports included.
struct NodeGeom {
  // The position in the level's node list, which also indexes the cache's parallel lists; it is
  // not the position in Geometry.
  uint32_t index;
  const GraphNode* node;
  ImVec2 min, max;
  ImVec2 in_port, out_port;
};
struct ContainerGeom {
  uint32_t index;
  const Container* container;
  ImVec2 min, max;
};
struct Geometry {
  std::vector<ContainerGeom> containers;  // level order
  std::vector<NodeGeom> nodes;            // level order
  std::vector<uint8_t> incoming_shown;    // per incoming portal: its card touches the area
  std::vector<uint8_t> outgoing_shown;
  Rect board_view;  // the area grown by the ports' reach, in board units
  float port_half = 9.0f;
  float drop_grow = 9.0f;
  // Drawing order is a rule here: where hit areas overlap, the later one takes the pointer.
  std::vector<HitItem> hits;  // in drawing order
};

// Portals stand in a column from y 36, one every 78 board units, so the third (i = 2) starts at
// 192. The draw functions repeat this formula and must agree with it, or clicks would miss the
// painted cards.
ImVec2 portal_min(const Painter& p, float x, size_t i) { return p.at({x, 36.0f + 78.0f * static_cast<float>(i)}); }

// Rectangles that merely share an edge count as overlapping.
bool overlaps(const Rect& a, const Rect& b) { return a.x0 <= b.x1 && a.x1 >= b.x0 && a.y0 <= b.y1 && a.y1 >= b.y0; }

// A node card's screen rectangle and ports.
NodeGeom node_geom(const Painter& p, const BoardCache& c, uint32_t i) {
  // The node must have a place, as the optional is read unchecked below; the callers test it
  // first. The ports lie halfway down the left and right edges, so half of each sticks out of the
  // card.
  const GraphNode* n = c.level.nodes[i];
  const BoardPos at = *c.node_pos[i];
  const float h = c.node_h[i];
  return {i, n, p.at(at), p.at(at, kNodeCardW, h), p.at(at, 0.0f, h * 0.5f), p.at(at, kNodeCardW, h * 0.5f)};
}

// Finds the cards near the board area and their hit areas for one pan and zoom. The result is out
// of date as soon as either changes or a card moves, which is why a frame may measure twice.
Geometry measure(const Painter& p, const BoardCache& c, const Rect& area) {
  Geometry g;
  // Ports keep a minimum reach so that they can still be caught when zoomed out: 9 pixels at zoom
  // 0.5, 20 at zoom 2.
  g.port_half = std::max(10.0f * p.zoom, 9.0f);
  g.drop_grow = g.port_half;
  // A card counts when it, grown by its port's reach, touches the area: then it is drawn, and
  // only then can the pointer (which is on the board when it takes anything) reach it.
  const float reach = g.port_half + 2.0f;
  const Rect view = area.grown(reach);
  // The area in board units, for the cheap test over every card.
  const float bx0 = (view.x0 - p.origin.x) / p.zoom, bx1 = (view.x1 - p.origin.x) / p.zoom;
  const float by0 = (view.y0 - p.origin.y) / p.zoom, by1 = (view.y1 - p.origin.y) / p.zoom;
  // The reverse of Painter::at: with the origin at x 100 and zoom 0.5, screen x 0 is board x -200.
  // Converting the area once spares converting every card.
  g.board_view = {bx0, by0, bx1, by1};
  auto touches = [&](BoardPos at, float w, float h) {
    return at.x <= bx1 && at.x + w >= bx0 && at.y <= by1 && at.y + h >= by0;
  };
  for (uint32_t i = 0; i < c.level.containers.size(); ++i) {
    const auto& at = c.container_pos[i];
    if (!at || !touches(*at, kContainerCardW, kContainerCardH)) continue;
    g.containers.push_back({i, c.level.containers[i], p.at(*at), p.at(*at, kContainerCardW, kContainerCardH)});
  }
  for (uint32_t i = 0; i < c.level.nodes.size(); ++i) {
    const auto& at = c.node_pos[i];
    if (!at || !touches(*at, kNodeCardW, c.node_h[i])) continue;
    g.nodes.push_back(node_geom(p, c, i));
  }
  // Hit areas in drawing order: portals, container cards, node cards each with its port on top.
  const ImVec2 portal_size{kPortalW * p.zoom, kPortalH * p.zoom};
  // The flags are kept apart from the hits because a portal outside the area may still have a wire
  // that crosses it.
  g.incoming_shown.assign(c.level.incoming.size(), 0);
  for (size_t i = 0; i < c.level.incoming.size(); ++i) {
    const ImVec2 m = portal_min(p, 14.0f, i);
    const Rect r = rect_of(m, m + portal_size);
    if (!overlaps(r, view)) continue;
    g.incoming_shown[i] = 1;
    // Incoming portals are known by their node's id, outgoing ones by their container's id; a
    // lookup has to use the matching kind.
    g.hits.push_back({{PressTarget::Kind::IncomingPortal, c.level.incoming[i].node.id.str()}, r});
  }
  g.outgoing_shown.assign(c.level.outgoing.size(), 0);
  for (size_t i = 0; i < c.level.outgoing.size(); ++i) {
    const ImVec2 m = portal_min(p, c.out_x, i);
    const Rect r = rect_of(m, m + portal_size);
    if (!overlaps(r, view)) continue;
    g.outgoing_shown[i] = 1;
    g.hits.push_back({{PressTarget::Kind::OutgoingPortal, c.level.outgoing[i].container_id.str()}, r});
  }
  for (const auto& ct : g.containers)
    g.hits.push_back({{PressTarget::Kind::ContainerCard, ct.container->id.str()}, rect_of(ct.min, ct.max)});
  for (const auto& n : g.nodes) {
    g.hits.push_back({{PressTarget::Kind::NodeCard, n.node->id.str()}, rect_of(n.min, n.max)});
    // Added right after its own card, so the port wins over that card, while a card drawn later
    // still covers it.
    g.hits.push_back({{PressTarget::Kind::OutputPort, n.node->id.str()},
                      Rect{n.out_port.x - g.port_half, n.out_port.y - g.port_half, n.out_port.x + g.port_half,
                           n.out_port.y + g.port_half}});
  }
  return g;
}

// Whether a wire from `a` to `b` may show in the area: the curve lies within the box of its
// four control points, which is the box of its two ends; `reach` covers its width and end dot.
bool wire_shows(ImVec2 a, ImVec2 b, float reach, const Rect& area) {
  const Rect box{std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::max(a.x, b.x) + reach,
                 std::max(a.y, b.y) + reach};
  return overlaps(box, area);
}

// A linear search by id, giving null when the portal is gone, for example because the records
// changed between press and release.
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

// References gathered for the draw functions. They belong to the running frame, so a Frame must
// not outlive the call that made it.
struct Frame {
  CanvasState& state;
  const std::filesystem::path& root;
  std::span<const Container> containers;
  std::span<const GraphNode> nodes;
  BoardCache& cache;
  const Painter& p;
  const Rect& area;

  const MediaItem* media_item(const std::optional<MediaId>& id) const { return cache.media_item(id); }
  // Draws a wire when it may show; true when drawn.
  bool wire(ImVec2 a, ImVec2 b, ImU32 col, float width, float dot) const {
    // The margin is the larger of line width and end dot plus one pixel, so a wire just outside
    // the area does not lose a visible edge.
    if (!wire_shows(a, b, std::max(width, dot) + 1.0f, area)) return false;
    p.wire(a, b, col, width);
    if (dot > 0.0f) p.dl->AddCircleFilled(b, dot, col);
    ++state.counters.wires_drawn;
    return true;
  }
};

void record_rect(const char* prefix, const std::string& id, ImVec2 min, ImVec2 max) {
  // Tested before the name is put together, so frames that record nothing build no strings.
  if (ui::recording_items()) ui::record_rect(prefix + id, min, max);
}

// Draws the portal's wires first and then its card on top. The wires come before the test of
// shown, because they can cross the area while the card itself lies outside.
void draw_incoming_portal(Frame& f, const IncomingPortal& portal, size_t i, bool shown, bool hovered) {
  const Painter& p = f.p;
  const BoardPos base{14.0f, 36.0f + 78.0f * static_cast<float>(i)};
  const ImVec2 min = p.at(base), max = p.at(base, kPortalW, kPortalH);
  const ImVec2 right_mid = p.at(base, kPortalW, kPortalH * 0.5f);
  for (uint32_t t : f.cache.incoming_targets[i]) {
    // Needed before node_geom, which reads the place unchecked.
    if (!f.cache.node_pos[t]) continue;
    f.wire(right_mid, node_geom(p, f.cache, t).in_port, kPortalWire, 1.8f, std::max(3.0f * p.zoom, 2.5f));
  }
  if (!shown) return;
  ++f.state.counters.portals_drawn;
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
  record_rect("in_portal:", portal.node.id.str(), min, max);
}

// Mirrors the incoming portal: wires run from the nodes' output ports to the left edge. They get
// no end dot, as the card paints its own circle there in the colour of its kind.
void draw_outgoing_portal(Frame& f, const OutgoingPortal& portal, size_t i, float x, bool shown, bool hovered) {
  const Painter& p = f.p;
  const BoardPos base{x, 36.0f + 78.0f * static_cast<float>(i)};
  const ImVec2 min = p.at(base), max = p.at(base, kPortalW, kPortalH);
  const ImVec2 left_mid = p.at(base, 0.0f, kPortalH * 0.5f);
  for (uint32_t s : f.cache.outgoing_sources[i]) {
    if (!f.cache.node_pos[s]) continue;
    f.wire(node_geom(p, f.cache, s).out_port, left_mid, kPortalWire, 1.8f, 0.0f);
  }
  if (!shown) return;
  ++f.state.counters.portals_drawn;
  const ImU32 kind = container_kind_color(portal.kind);
  p.dl->AddRectFilled(min, max, kPortal, 6.0f);
  p.dl->AddRect(min, max, hovered ? kAccent : kLine, 6.0f, 0, 1.2f);
  p.dl->AddRectFilled(min, {min.x + 3.5f, max.y}, kind, 2.0f);
  p.dl->AddCircleFilled(left_mid, std::max(4.0f * p.zoom, 3.5f), kind);
  p.text(p.at(base, 12.0f, 9.0f), kind, p.size(9.5f, 8.0f, 11.0f), container_kind_label(portal.kind));
  p.text(p.at(base, 12.0f, 24.0f), kText, p.size(12.0f, 9.5f, 13.5f), truncate_str(portal.container_name, 20));
  p.text(p.at(base, 12.0f, 44.0f), kDim, p.size(9.5f, 8.0f, 11.0f), outgoing_wires_line(portal.wires));
  record_rect("out_portal:", portal.container_id.str(), min, max);
}

// Paints one container card from ground to ports. Selection takes precedence over joined in the
// outline. The port circles only show whether wires exist: measure gives container cards no port
// hit area.
void draw_container_card(Frame& f, const ContainerGeom& c, bool joined, bool selected) {
  const Painter& p = f.p;
  const Container& ctr = *c.container;
  const ImU32 kind = container_kind_color(ctr.kind);
  ++f.state.counters.cards_drawn;
  p.dl->AddRectFilled(c.min, c.max, kCard, 7.0f);
  if (selected)
    p.dl->AddRect(c.min, c.max, kAccent, 7.0f, 0, 1.8f);
  else
    p.dl->AddRect(c.min, c.max, joined ? kind : kLine, 7.0f, 0, 1.3f);
  p.dl->AddRectFilled(c.min, {c.min.x + 4.0f, c.max.y}, kind, 2.0f);

  // The first request after a records build walks the nodes below the container; later frames read
  // the stored answer.
  const BoardCache::Face& face = f.cache.face(c.index, f.containers, f.nodes);
  const ImVec2 pic0{c.min.x + 10.0f * p.zoom, c.min.y + 10.0f * p.zoom};
  const ImVec2 pic1{pic0.x + 88.0f * p.zoom, pic0.y + 116.0f * p.zoom};
  if (auto tex = thumb_for(f.state, f.root, f.media_item(face.cover))) {
    paint_aspect_fitted_thumb(p.dl, *tex, pic0, pic1, 4.0f);
  } else {
    p.dl->AddRectFilled(pic0, pic1, kBoard, 4.0f);
    p.text_centered(pic0, pic1, kDim, p.size(9.5f, 8.0f, 11.0f), container_kind_label(ctr.kind));
  }
  p.dl->AddRect(pic0, pic1, kFrame, 4.0f, 0, 1.0f);

  const uint32_t in = f.cache.in_count[c.index];
  const uint32_t out = f.cache.out_count[c.index];
  // Keeps text off the border when its lower size limit makes it wider than a small card. The clip
  // ends before the ports, which straddle the card's edge and would be cut in half.
  p.dl->PushClipRect({c.min.x + 2.0f, c.min.y + 2.0f}, {c.max.x - 2.0f, c.max.y - 2.0f}, true);
  const float tx = c.min.x + 108.0f * p.zoom;
  p.text({tx, c.min.y + 10.0f * p.zoom}, kind, p.size(9.5f, 6.5f, 11.0f), container_kind_label(ctr.kind));
  p.text({tx, c.min.y + 24.0f * p.zoom}, kText, p.size(13.0f, 8.5f, 15.0f), truncate_str(ctr.name, 19));
  // Two lines at most, at 46 and 61 units down; a third would come close to the count line at the
  // bottom.
  for (size_t i = 0; i < face.lines.size() && i < 2; ++i)
    p.text({tx, c.min.y + (46.0f + 15.0f * static_cast<float>(i)) * p.zoom}, kMuted, p.size(10.2f, 7.0f, 12.0f),
           truncate_str(face.lines[i], 24));
  p.text({tx, c.max.y - 22.0f * p.zoom}, (in > 0 || out > 0) ? kGreen : kDim, p.size(9.8f, 6.8f, 11.5f),
         container_count_line(in, out));
  p.dl->PopClipRect();

  // The circles shrink with the zoom to 3.5 pixels and no further.
  const float r = std::max(4.2f * p.zoom, 3.5f);
  const float mid = (c.min.y + c.max.y) * 0.5f;
  p.dl->AddCircleFilled({c.min.x, mid}, r, kBoard);
  p.dl->AddCircle({c.min.x, mid}, r, in > 0 ? kind : kLine, 0, 1.3f);
  p.dl->AddCircleFilled({c.max.x, mid}, r, out > 0 ? kind : kPort);
  p.dl->AddCircle({c.max.x, mid}, r, out > 0 ? kText : kLine, 0, 1.3f);
  record_rect("card:", ctr.id.str(), c.min, c.max);
}

// A fixed pattern made from the bar's index alone; it does not read the sound. In a box 86 high,
// bar 0 comes out as 0 and is raised to the minimum of 4 pixels, while bar 3 gives (0.997 * 0.65 +
// 0.07) * 0.55 * 86, about 34.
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

// Paints one node card. The outline shows one state at a time, in this order: selected, then
// downstream or drop target, then anchor, then plain. A card with output media gets a picture box,
// and one without gets its description lines.
void draw_node_card(Frame& f, const NodeGeom& n, const Geometry& g, bool selected, bool downstream,
                    bool drop_hover, bool port_hover) {
  const Painter& p = f.p;
  const GraphNode& node = *n.node;
  const ImU32 kind = node_kind_color(node.kind);
  const bool anchor = is_anchor(node);
  const bool wire_from_here = f.state.pending_wire && *f.state.pending_wire == node.id;
  ++f.state.counters.cards_drawn;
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
    // There is room for one badge, so a stale anchor says STALE. The text is measured first
    // because it is aligned to the right edge.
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
    // Audio is handled before any thumbnail is asked for, as ensure_thumb would file it under the
    // failed ones.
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
        // Stands in while the thumbnail is pending as well as after it failed, so the box says
        // what kind of media is meant.
        p.dl->AddRectFilled(a0, a1, kBoard, 4.0f);
        p.text_centered(a0, a1, kDim, p.size(10.0f, 8.5f, 12.0f), ov_core::json::enum_display(item->kind));
      }
    } else {
      // The node names a media id that the list does not hold, so just the empty box is shown.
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
  // While a wire is pending, the input port of every drawn node lights up as a possible end.
  p.dl->AddCircle(n.in_port, r, f.state.pending_wire ? kAccent : kLine, 0, 1.4f);
  const bool lit = port_hover || wire_from_here;
  p.dl->AddCircleFilled(n.out_port, r, lit ? kAccent : kPort);
  p.dl->AddCircle(n.out_port, r, lit ? kText : kind, 0, 1.4f);
  record_rect("card:", node.id.str(), n.min, n.max);
  // Records the area that takes the pointer, which is larger than the painted circle.
  record_rect("port:", node.id.str(), {n.out_port.x - g.port_half, n.out_port.y - g.port_half},
              {n.out_port.x + g.port_half, n.out_port.y + g.port_half});
}

// Compares what lies under the pointer now with what was pressed. A press on the board has no
// target of its own, so it matches when nothing is hit, which includes a pointer that has left the
// board.
bool same_target(const std::optional<PressTarget>& under, const PressTarget& pressed) {
  if (pressed.kind == PressTarget::Kind::Board) return !under.has_value();
  return under && *under == pressed;
}

// The level's nodes reached from the node cards under the pointer, as flags per level node.
// Each node's answer is asked once per records build: the lookup reads the whole graph.
void update_downstream(CanvasState& state, BoardCache& c, const std::vector<uint32_t>& hovered,
                       const DownstreamLookup& downstream) {
  // The hovered cards are gathered in level order, so an unchanged hover gives an equal list and
  // the flags can stay.
  if (hovered == c.hovered) return;
  c.hovered = hovered;
  std::fill(c.downstream_flags.begin(), c.downstream_flags.end(), uint8_t{0});
  for (uint32_t i : hovered) {
    const GraphNode& node = *c.level.nodes[i];
    auto it = c.downstream.find(node.id.str());
    if (it == c.downstream.end()) {
      ++state.counters.downstream_lookups;
      std::vector<uint32_t> reached;
      // Reached nodes outside this level have no card here and are left out.
      for (const auto& id : downstream(node.id))
        if (auto at = c.node_at.find(id.str()); at != c.node_at.end()) reached.push_back(at->second);
      it = c.downstream.emplace(node.id.str(), std::move(reached)).first;
    }
    // Flags of several overlapping cards under the pointer add up; they were zeroed above.
    for (uint32_t r : it->second) c.downstream_flags[r] = 1;
  }
}

}  // namespace

// Runs one frame in a fixed order: thumbnails, Escape, toolbar, board input, painting, then
// releases. Edits to the records are not made here but returned as actions, while view state such
// as pan, zoom, card places and selection is changed directly. The spans must stay valid for the
// whole call, because the cache keeps pointers into them.
std::vector<CanvasAction> draw_canvas_view(CanvasState& state, ui::TextureStore& textures,
                                           const std::filesystem::path& project_root,
                                           std::span<const MediaItem> bin_media,
                                           std::span<const Container> containers,
                                           std::span<const GraphNode> nodes, std::span<const GraphEdge> edges,
                                           uint64_t records_version, const DownstreamLookup& downstream) {
  std::vector<CanvasAction> actions;
  ImGuiIO& io = ImGui::GetIO();
  // Comes before any thumbnail is asked for, so pictures finished since the last frame can be
  // drawn in this one.
  collect_thumbnails(state, textures);
  state.counters.cards_drawn = 0;
  state.counters.wires_drawn = 0;
  state.counters.portals_drawn = 0;
  if (!state.board.cache) state.board.cache = std::make_unique<BoardCache>();
  BoardCache& cache = *state.board.cache;
  // Cheap when nothing changed, so it can be called again after any step that may have switched
  // the level.
  auto records = [&] {
    BoardCache::RecordsKey k{records_version, containers.data(), containers.size(), nodes.data(), nodes.size(),
                             edges.data(), edges.size(), bin_media.data(), bin_media.size(),
                             state.current_container};
    if (cache.rebuild_records(k, containers, nodes, edges, bin_media)) ++state.counters.level_builds;
  };
  auto placement = [&] {
    if (cache.rebuild_placement(state.positions)) ++state.counters.placement_builds;
  };

  // 1. Escape. While a text field has the keyboard, Escape is the field's (it ends the edit).
  if (ui::key_pressed(ui::keys::Escape) && ui::keyboard_free()) {
    // One press undoes one thing: a pending wire first, and only without one does it go up a
    // level. At the top level with no wire it does nothing.
    if (state.pending_wire) {
      state.pending_wire.reset();
    } else if (state.current_container) {
      state.current_container = parent_level(state.current_container, containers);
      state.layout_pending = true;
    }
  }

  // 2 to 5. The level, its breadcrumbs and portals, and the toolbar (which may change level).
  records();
  const ToolbarResult bar = draw_toolbar(state, cache.level, cache.chain, containers, nodes, actions);
  // A click in the toolbar may have switched the level; without this second call the board would
  // be painted from the old one.
  records();
  // A reference into the cache. It holds to the end of the function because the records are not
  // rebuilt again in this frame.
  const Level& level = cache.level;

  // 6. The board area.
  ImGui::Dummy({0.0f, 0.0f});
  ImGui::Separator();
  ImGui::Dummy({0.0f, 0.0f});
  const ImVec2 amin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // ImGui does not accept an invisible button of zero size, which a collapsed window could
  // otherwise ask for.
  const ImVec2 size{std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)};
  const ImVec2 amax = amin + size;
  ImGui::InvisibleButton("##canvas_board", size);
  ui::record_item("board");
  // The flag keeps the board hovered while another item is active, which plain hovering would rule
  // out.
  const bool board_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const Rect area = rect_of(amin, amax);
  const ImVec2 mouse = io.MousePos;
  const bool pointer_on_board = board_hovered && area.contains(mouse.x, mouse.y);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Confines everything painted below to the board; the matching pop stands just before the
  // return.
  dl->PushClipRect(amin, amax, true);
  dl->AddRectFilled(amin, amax, kBoard, 4.0f);

  // 8 (zoom). Wheel notches become points so the zoom rate per notch is the intended one.
  if (board_hovered && !io.KeyCtrl && io.MouseWheel != 0.0f)
    state.zoom = zoom_after_scroll(state.zoom, io.MouseWheel * kWheelPointsPerNotch);

  // 9 to 11. Default places, Auto-Layout, framing. Places are only ever added, so the defaults
  // are written again only for a new build of the level or when places went missing.
  if (bar.auto_layout) {
    // Overwrites the places of this level's cards, moved ones included; cards of other levels keep
    // theirs.
    for (const auto& [id, pos] : cache.defaults) state.positions.set(id, pos);
    state.pan = {32.0f, 24.0f};
    state.zoom = 1.0f;
  } else if (!cache.defaults_placed || state.positions.size() < cache.places_after_defaults) {
    // Fills gaps only, so cards the user has moved stay where they are.
    for (const auto& [id, pos] : cache.defaults) state.positions.place_if_missing(id, pos);
  }
  cache.defaults_placed = true;
  cache.places_after_defaults = state.positions.size();
  if (bar.fit || state.layout_pending) {
    // Cleared even if no framing comes back, so an empty level does not try again in each frame.
    // Framing has to follow the defaults, since it is worked out from the stored places.
    state.layout_pending = false;
    if (auto framing = fit_framing(framing_bounds(level, state.positions.map()), size.x, size.y)) {
      state.pan = framing->pan;
      state.zoom = framing->zoom;
    }
  }
  // The hit test below reads the cached places, so they must include the defaults just written.
  placement();

  // Presses and drags (8, pan; and the cards), before painting so cards move this frame.
  {
    // Uses the pan and zoom from before this frame's drag, so a press is tested against the cards
    // where they stood when it was made.
    Painter before{dl, theme::font(theme::FontRole::Body), {amin.x + state.pan.x, amin.y + state.pan.y}, state.zoom};
    if (state.press && !io.MouseDown[0] && !io.MouseReleased[0]) state.press.reset();  // a lost release
    if (board_hovered && io.MouseClicked[0]) {
      std::optional<PressTarget> hit;
      if (pointer_on_board) hit = top_most_hit(measure(before, cache, area).hits, mouse.x, mouse.y);
      BoardPress press{hit.value_or(PressTarget{}), mouse.x, mouse.y, false, io.MouseDoubleClicked[0]};
      // The wire starts on the press, not the release, so it can be seen while dragging. A press
      // on another port replaces a wire that was still pending.
      if (press.target.kind == PressTarget::Kind::OutputPort) state.pending_wire = NodeId(press.target.id);
      state.press = press;
    }
    if (state.press && io.MouseDown[0]) {
      BoardPress& press = *state.press;
      // ImGui reports a drag only past its threshold. Until then the last position stays that of
      // the press, so the first step includes the distance already covered: pressed at 100 and
      // recognised at 107, the card moves 7 and does not lag behind.
      if (!press.dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) press.dragging = true;
      if (press.dragging) {
        const float dx = mouse.x - press.last_x, dy = mouse.y - press.last_y;
        press.last_x = mouse.x;
        press.last_y = mouse.y;
        switch (press.target.kind) {
          case PressTarget::Kind::Board:
            // Pan is kept in screen pixels, so the mouse movement is added unscaled.
            state.pan.x += dx;
            state.pan.y += dy;
            break;
          case PressTarget::Kind::NodeCard:
            // With a wire pending, the drag is looking for its target, so the node card stays put.
            // Container cards are not held back by this.
            if (state.pending_wire) break;
            [[fallthrough]];
          case PressTarget::Kind::ContainerCard:
            // Places are in board units: 30 pixels at zoom 0.5 are a move of 60.
            state.positions.move_by(press.target.id, dx / state.zoom, dy / state.zoom);
            break;
          default: break;
        }
      }
    }
  }
  // A drag may just have moved a card; this refreshes its place, its wires and the headings for
  // the painting below. Without a change it returns at once.
  placement();

  // Made anew after the drag, so the board follows the pointer within the same frame.
  const Painter p{dl, theme::font(theme::FontRole::Body), {amin.x + state.pan.x, amin.y + state.pan.y}, state.zoom};

  // 7. The grid.
  {
    // The loops rely on a step above zero; the offsets are measured from the area's corner.
    const Grid grid = grid_for(state.pan, state.zoom);
    for (float y = amin.y + grid.first_y; y < amax.y; y += grid.step)
      for (float x = amin.x + grid.first_x; x < amax.x; x += grid.step)
        dl->AddRectFilled({x - 1.0f, y - 1.0f}, {x + 1.0f, y + 1.0f}, kGridDot);  // a dot of radius 1
  }

  // 12. Headings (the clip rectangle leaves out those beside the area).
  {
    // The top level's headings are slightly larger than those inside a container.
    const float sz = level.current ? p.size(10.0f, 8.5f, 12.5f) : p.size(10.5f, 8.5f, 13.0f);
    for (const auto& h : cache.headings) {
      const ImVec2 at = p.at(h.at);
      if (at.y > amax.y || at.y + sz * 2.0f < amin.y || at.x > amax.x) continue;
      p.text(at, kDim, sz, h.text);
    }
  }

  // Measured again because the drag may have moved the board or a card. Painting, hovering and
  // releases all use this one result, so what is seen and what is hit agree.
  const Geometry g = measure(p, cache, area);
  const std::optional<PressTarget> under =
      pointer_on_board ? top_most_hit(g.hits, mouse.x, mouse.y) : std::optional<PressTarget>{};

  Frame f{state, project_root, containers, nodes, cache, p, area};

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
  // The child containers that are the highlighted one or joined to it by a wire.
  std::vector<uint8_t> joined;
  if (highlighted) {
    // A selected container may lie on another level; then the list stays empty, and the card loop
    // checks for that before indexing it.
    if (auto at = cache.container_at.find(*highlighted); at != cache.container_at.end()) {
      joined.assign(level.containers.size(), 0);
      joined[at->second] = 1;
      // Marks direct neighbours in both directions, not chains: with A to B and B to C,
      // highlighting A marks B but not C.
      for (const auto& pair : cache.pairs) {
        if (pair.from == at->second) joined[pair.to] = 1;
        if (pair.to == at->second) joined[pair.from] = 1;
      }
    }
  }
  {
    std::vector<uint32_t> hovered;
    // Without a lookup function the list stays empty, so the function is not called.
    if (pointer_on_board && downstream) {
      for (const auto& n : g.nodes)
        if (rect_of(n.min, n.max).contains(mouse.x, mouse.y)) hovered.push_back(n.index);
    }
    // Called for an empty list too, which is what clears the flags once the pointer leaves a card.
    update_downstream(state, cache, hovered, downstream);
  }
  auto in_downstream = [&](uint32_t i) { return cache.downstream_flags[i] != 0; };

  // 13. The board's contents, bottom to top.
  for (size_t k = 0; k < cache.pairs.size(); ++k) {
    // The record gives the ids and label, and the link at the same index gives the level
    // positions.
    const auto& pair = cache.wires.pairs[k];
    const auto& ends = cache.pairs[k];
    const auto& from_at = cache.container_pos[ends.from];
    const auto& to_at = cache.container_pos[ends.to];
    if (!from_at || !to_at) continue;
    const ImVec2 from = p.at(*from_at, kContainerCardW, kContainerCardH * 0.5f);
    const ImVec2 to = p.at(*to_at, 0.0f, kContainerCardH * 0.5f);
    const bool end = highlighted && (*highlighted == pair.source.str() || *highlighted == pair.target.str());
    // Wires of the highlighted container stand out and the others fade; with no highlight all
    // share the idle colour.
    const ImU32 col = end ? kAccent : highlighted ? kPairFaded : kPairIdle;
    // Below zoom 0.65 labels are left out, as the text stops shrinking at 7 pixels and would crowd
    // the wires.
    const bool labelled = end && p.zoom >= 0.65f;
    // A label may reach beyond the wire's box: labelled wires (only those of one card) always draw.
    if (labelled) {
      p.wire(from, to, col, 2.4f);
      dl->AddCircleFilled(to, std::max(3.5f * p.zoom, 3.0f), col);
      ++state.counters.wires_drawn;
    } else if (!f.wire(from, to, col, end ? 2.4f : 1.6f, std::max(3.5f * p.zoom, 3.0f))) {
      continue;
    }
    if (labelled) {
      const std::string label = pair_label(pair);
      const float sz = p.size(9.5f, 7.0f, 11.0f);
      const ImVec2 ts = p.measure(sz, label);
      // The curve's control points are symmetric, so it passes through the middle between its ends
      // and the label sits on it. Text of 40 by 10 gets a box of 50 by 15 centred there.
      const ImVec2 mid{(from.x + to.x) * 0.5f, (from.y + to.y) * 0.5f};
      const ImVec2 r0{mid.x - (ts.x + 10.0f) * 0.5f, mid.y - (ts.y + 5.0f) * 0.5f};
      const ImVec2 r1{r0.x + ts.x + 10.0f, r0.y + ts.y + 5.0f};
      dl->AddRectFilled(r0, r1, kCard, 8.0f);
      dl->AddRect(r0, r1, kAccent, 8.0f, 0, 1.0f);
      p.text({r0.x + 5.0f, r0.y + 2.5f}, kText, sz, label);
    }
  }
  for (const auto& link : cache.node_links) {
    const auto& from_at = cache.node_pos[link.from];
    const auto& to_at = cache.node_pos[link.to];
    if (!from_at || !to_at) continue;
    {
      // In board units first: most wires of a large board lie wholly beside the area.
      const float ax = from_at->x + kNodeCardW, ay = from_at->y + cache.node_h[link.from] * 0.5f;
      const float bx = to_at->x, by = to_at->y + cache.node_h[link.to] * 0.5f;
      const Rect& v = g.board_view;
      // Compares the box of both ends with the area and leaves early, before any screen geometry
      // is worked out. Wires that pass are tested more exactly by Frame::wire.
      if (std::max(ax, bx) < v.x0 || std::min(ax, bx) > v.x1 || std::max(ay, by) < v.y0 || std::min(ay, by) > v.y1)
        continue;
    }
    // The colour depends on the target alone, so a wire into a downstream node lights up whatever
    // node it comes from.
    const ImU32 col = in_downstream(link.to) ? kAccent : kNodeWire;
    f.wire(node_geom(p, cache, link.from).out_port, node_geom(p, cache, link.to).in_port, col, 2.0f,
           std::max(3.2f * p.zoom, 2.8f));
  }
  // The kind is compared as well as the id, because container cards and outgoing portals are both
  // known by container ids.
  auto hovering = [&](PressTarget::Kind kind, const std::string& id) {
    return under && under->kind == kind && under->id == id;
  };
  for (size_t i = 0; i < level.incoming.size(); ++i)
    draw_incoming_portal(f, level.incoming[i], i, g.incoming_shown[i] != 0,
                         hovering(PressTarget::Kind::IncomingPortal, level.incoming[i].node.id.str()));
  if (!level.outgoing.empty()) {
    p.text(p.at({cache.out_x, 14.0f}), kDim, p.size(10.0f, 8.5f, 12.5f), "USED IN");
    for (size_t i = 0; i < level.outgoing.size(); ++i)
      draw_outgoing_portal(f, level.outgoing[i], i, cache.out_x, g.outgoing_shown[i] != 0,
                           hovering(PressTarget::Kind::OutgoingPortal, level.outgoing[i].container_id.str()));
  }
  for (const auto& c : g.containers) {
    const auto* sel = std::get_if<ContainerId>(&state.selection);
    draw_container_card(f, c, !joined.empty() && joined[c.index] != 0, sel && *sel == c.container->id);
  }
  // The wire being dragged starts at its node's port wherever that card lies.
  if (state.pending_wire && io.MousePos.x > -FLT_MAX / 2) {
    if (auto it = cache.node_at.find(state.pending_wire->str());
        it != cache.node_at.end() && cache.node_pos[it->second]) {
      f.wire(node_geom(p, cache, it->second).out_port, mouse, kAccent, 2.0f, 0.0f);
    }
  }
  // The node card that a pending wire would land on: the one under the pointer, else the
  // top-most whose drop area holds it.
  std::optional<std::string> drop_node;
  if (pointer_on_board) {
    if (under && (under->kind == PressTarget::Kind::NodeCard || under->kind == PressTarget::Kind::OutputPort)) {
      drop_node = under->id;
    } else {
      // Goes backwards so that the card drawn last is tried first. The enlarged area takes in the
      // outer half of the input port, which has no hit area of its own.
      for (auto it = g.nodes.rbegin(); it != g.nodes.rend(); ++it)
        if (rect_of(it->min, it->max).grown(g.drop_grow).contains(mouse.x, mouse.y)) {
          drop_node = it->node->id.str();
          break;
        }
    }
  }
  // The same order in which measure listed the hit areas; painting in another order would let a
  // covered card take the pointer.
  for (const auto& n : g.nodes) {
    const std::string& id = n.node->id.str();
    const auto* sel = std::get_if<NodeId>(&state.selection);
    draw_node_card(f, n, g, sel && *sel == n.node->id, in_downstream(n.index), state.pending_wire && drop_node == id,
                   hovering(PressTarget::Kind::OutputPort, id));
  }

  // Releases: drop a pending wire, then the click, then drop a wire let go of elsewhere.
  std::optional<ContainerId> enter;
  if (state.press && io.MouseReleased[0]) {
    // Copied before the reset, since the click below still needs the press.
    const BoardPress press = *state.press;
    state.press.reset();
    if (state.pending_wire && drop_node) {
      // A node is not wired to itself; the wire stays pending in that case.
      if (state.pending_wire->str() != *drop_node) {
        actions.push_back(canvas_action::Core{ov_core::commands::cmd::ConnectNodes{
            *state.pending_wire, ov_core::commands::default_out_port(), NodeId(*drop_node),
            ov_core::commands::default_in_port()}});
        // Cleared before the click is handled, so a click on the target selects that card and does
        // not connect it a second time.
        state.pending_wire.reset();
      }
    }
    // A click needs press and release on the same target with no drag between, so moving a card
    // does not also select it.
    const bool click = !press.dragging && same_target(under, press.target);
    if (click) {
      const std::string& id = press.target.id;
      switch (press.target.kind) {
        case PressTarget::Kind::ContainerCard: {
          auto it = cache.container_at.find(id);
          // Looked up again by id: the records may have changed since the press, and then the
          // click is dropped.
          if (it == cache.container_at.end() || !cache.container_pos[it->second]) break;
          const Container& c = *level.containers[it->second];
          state.selection = c.id;
          actions.push_back(canvas_action::FocusMedia{cache.face(it->second, containers, nodes).cover});
          // ImGui flags the second press as the double click, so the first click has already
          // selected the card before this one enters it.
          if (press.double_click) enter = c.id;
          break;
        }
        case PressTarget::Kind::NodeCard: {
          auto it = cache.node_at.find(id);
          if (it == cache.node_at.end() || !cache.node_pos[it->second]) break;
          const GraphNode& n = *level.nodes[it->second];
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
            // A source node that lies in no container has no level to enter, so a double click
            // only selects it.
            if (press.double_click && portal->container_id) enter = portal->container_id;
          }
          break;
        case PressTarget::Kind::OutgoingPortal:
          // An outgoing portal is entered by a single click, unlike container cards and incoming
          // portals.
          if (const OutgoingPortal* portal = find_outgoing(level, id)) enter = portal->container_id;
          break;
        case PressTarget::Kind::Board: break;
      }
    }
    // A release over the wire's own source card keeps it too: there is nothing to drop it on,
    // and the click-port-then-click-target way of wiring starts with exactly that release.
    const bool over_source = state.pending_wire && drop_node == state.pending_wire->str();
    // Let go of elsewhere, the wire is dropped, unless the release completes a click on the empty
    // board, which keeps it pending.
    if (state.pending_wire && !over_source && !(click && press.target.kind == PressTarget::Kind::Board)) {
      // The pointer may have left the board: every placed node's port counts, drawn or not.
      bool near_port = false;
      for (uint32_t i = 0; i < level.nodes.size() && !near_port; ++i) {
        if (!cache.node_pos[i]) continue;
        const ImVec2 port = node_geom(p, cache, i).out_port;
        const float dx = mouse.x - port.x, dy = mouse.y - port.y;
        // Compared as squares, so no root is needed: within 12 pixels of an output port the wire
        // is kept. An offset of 7 and 9 gives 130 and counts as near; 9 and 9 gives 162 and does
        // not.
        near_port = dx * dx + dy * dy <= 144.0f;
      }
      if (!near_port) state.pending_wire.reset();
    }
  }

  // 14. A level entered in this frame.
  if (enter) {
    // Set after everything that reads the old level. This frame finishes with it, and the next one
    // builds and frames the new level.
    state.current_container = enter;
    state.layout_pending = true;
  }

  // 16. The empty board.
  if (level.containers.empty() && level.nodes.empty()) {
    std::string_view t =
        "Empty Canvas \u2014 click '+ Container', '+ GPU VFX', or '+ AI Step' (or let your agent build here live)";
    // Painted at a fixed size in the middle of the area, independent of pan and zoom.
    p.text_centered(amin, amax, kDim, 12.0f, t);
  }
  dl->PopClipRect();
  return actions;
}

}  // namespace ov_app::canvas_view

#pragma once
// The board of one level, worked out from the project's records before anything is drawn:
// which cards the level shows, its portals, where unplaced cards go, framing, headings, the
// wires between child containers, card texts and the toolbar's commands. Pure functions; the
// view (view.hpp) draws their results.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/views/canvas/slots.hpp"
#include "ov/views/canvas/state.hpp"

namespace ov_app::canvas_view {

// ---- Sizes, in board units ----
inline constexpr float kContainerCardW = 252.0f;
inline constexpr float kContainerCardH = 136.0f;
inline constexpr float kNodeCardW = 216.0f;
inline constexpr float kNodeCardH = 104.0f;
inline constexpr float kNodeCardMediaH = 152.0f;
inline constexpr float kPortalW = 188.0f;
inline constexpr float kPortalH = 64.0f;

// A node card's height: taller when it shows output media.
float node_card_height(const GraphNode& node);

// One wire into the level from a node outside it.
struct IncomingPortal {
  GraphNode node;
  std::string container_name;  // "Root" without a known container
  std::vector<NodeId> targets;
  std::optional<ContainerId> container_id;
};

// The wires from the level into one container outside it.
struct OutgoingPortal {
  ContainerId container_id;
  std::string container_name;
  std::vector<NodeId> sources;
  uint32_t wires = 0;
  ContainerKind kind = ContainerKind::Free;
};

// One level of the container tree as the board shows it. Pointers point into the record lists
// the level was built from.
struct Level {
  std::optional<ContainerId> current;
  const Container* current_record = nullptr;  // null at the project level or when missing
  ContainerKind kind = ContainerKind::Free;
  std::vector<const Container*> containers;  // visible child containers, snapshot order
  std::vector<const GraphNode*> nodes;       // visible nodes, snapshot order
  std::vector<IncomingPortal> incoming;      // by source node id text
  std::vector<OutgoingPortal> outgoing;      // by container id text
};

Level build_level(const std::optional<ContainerId>& current, std::span<const Container> containers,
                  std::span<const GraphNode> nodes, std::span<const GraphEdge> edges);

// The shown container and its ancestors, root first: at most 16, ending at a missing parent.
std::vector<const Container*> breadcrumb_chain(const std::optional<ContainerId>& current,
                                               std::span<const Container> containers);

// The parent of the shown container (none: the project level).
std::optional<ContainerId> parent_level(const std::optional<ContainerId>& current,
                                        std::span<const Container> containers);

// Default places of the level's cards, in drawing order of the level's lists (containers first).
std::vector<std::pair<std::string, BoardPos>> compute_auto_layout(const Level& level);

// The project level's three columns.
struct ProjectColumns {
  std::vector<const Container*> cast;    // character, prop, place (in that kind order)
  std::vector<const Container*> scenes;  // scene
  std::vector<const Container*> shots;   // shot and free
};
ProjectColumns project_columns(const Level& level);

// x of the outgoing portal column: 96 right of the rightmost placed node edge (at least 240).
float outgoing_column_x(const Level& level, const std::unordered_map<std::string, BoardPos>& positions);

// Board-unit bounds of what framing must show; empty when nothing is placed and no portal.
struct Bounds {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool empty = true;
  void add(float x0, float y0, float x1, float y1);
};
Bounds framing_bounds(const Level& level, const std::unordered_map<std::string, BoardPos>& positions);

// Pan and zoom that frame `bounds` in an area of the given size (points); none for empty bounds.
struct Framing {
  BoardPos pan;
  float zoom = 1.0f;
};
std::optional<Framing> fit_framing(const Bounds& bounds, float area_w, float area_h);

// The zoom after a frame's vertical scroll of `dy` points (dead zone 0.1, range 0.45 .. 2.0).
float zoom_after_scroll(float zoom, float dy_points);

// Grid dots: the step in points and the first dot's offset from the area's corner per axis.
struct Grid {
  float step = 24.0f;
  float first_x = 0.0f;
  float first_y = 0.0f;
};
Grid grid_for(BoardPos pan, float zoom);

// A text placed on the board (board units), e.g. a section heading.
struct BoardText {
  std::string text;
  BoardPos at;
};
// The headings of the level (project columns, or section rows of placed nodes, and
// "INCOMING REFS").
std::vector<BoardText> level_headings(const Level& level, const std::unordered_map<std::string, BoardPos>& positions);

// Wires between child containers: ordered pairs (source child, target child) with the names of
// the source nodes behind them, each name once, in order of first appearance.
struct ContainerPair {
  ContainerId source;
  ContainerId target;
  std::vector<std::string> names;
};
struct ContainerWires {
  std::vector<ContainerPair> pairs;
  std::unordered_map<std::string, uint32_t> in_count;   // names over pairs into a child
  std::unordered_map<std::string, uint32_t> out_count;  // pairs out of a child
};
ContainerWires container_wires(const Level& level, std::span<const Container> containers,
                               std::span<const GraphNode> nodes, std::span<const GraphEdge> edges);
// "{} refs · {}" or the one name, for a highlighted pair's label.
std::string pair_label(const ContainerPair& pair);

// ---- Card texts ----
// Up to two summary lines of a container card (or the node/item count line).
std::vector<std::string> container_summary_lines(const Container& container, std::span<const Container> containers,
                                                 std::span<const GraphNode> nodes);
// The count line at a container card's foot.
std::string container_count_line(uint32_t in_count, uint32_t out_count);
// The description of a node card without media, cut to 58 characters and split after at most
// 30 bytes (the second part without leading white space).
std::pair<std::string, std::string> node_description_lines(const GraphNode& node);
// The green size line of a node card without media ("" when none).
std::string node_size_line(const GraphNode& node);
// The foot line of a node card with media (cost, scenes, agent or "Click to view").
std::string node_footer_line(const GraphNode& node);
// "{} wire{} · click to open →".
std::string outgoing_wires_line(uint32_t wires);

// ---- Toolbar commands ----
Command create_container_command(const CanvasState& state, size_t container_count);
Command add_gpu_vfx_command(const CanvasState& state, size_t node_count);
Command add_ai_step_command(const CanvasState& state, size_t node_count);

// ---- Hit testing (screen points) ----
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  Rect grown(float d) const { return {x0 - d, y0 - d, x1 + d, y1 + d}; }
};
struct HitItem {
  PressTarget target;
  Rect rect;
};
// The top-most item under the point: the last one in drawing order that contains it.
std::optional<PressTarget> top_most_hit(std::span<const HitItem> items, float x, float y);

}  // namespace ov_app::canvas_view

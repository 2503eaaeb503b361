#pragma once
// The story canvas's memory from one frame to the next (CanvasState, owned by the desktop and
// reset when a project opens) and what a frame hands back (CanvasAction): a command to run as
// the human, or a medium to show.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "ov/core/ids.hpp"
#include "ov/core/model/media.hpp"
#include "ov/project/commands.hpp"
#include "ov/ui/texture_store.hpp"

namespace ov_app::canvas_view {

using Command = ov_core::commands::Command;

// A card's place on the board (its top-left corner), in board units.
struct BoardPos {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const BoardPos&, const BoardPos&) = default;
};

// The selected card. It may name a record that no longer exists; it then matches nothing.
using CanvasSelection = std::variant<std::monostate, ov_core::ids::ContainerId, ov_core::ids::NodeId>;

namespace canvas_action {
// A command to execute as the human.
struct Core {
  Command command;
};
// Show this medium (none: only bring the inspector back).
struct FocusMedia {
  std::optional<ov_core::ids::MediaId> media_id;
};
}  // namespace canvas_action
using CanvasAction = std::variant<canvas_action::Core, canvas_action::FocusMedia>;

// Node id in, the ids of the nodes reachable from it out (empty on any failure).
using DownstreamLookup = std::function<std::vector<ov_core::ids::NodeId>(const ov_core::ids::NodeId&)>;

class ThumbnailLoader;

// What the pointer pressed on the board, told apart by record id.
struct PressTarget {
  enum class Kind : uint8_t { Board, ContainerCard, NodeCard, OutputPort, IncomingPortal, OutgoingPortal };
  Kind kind = Kind::Board;
  std::string id;  // container id, node id (card, port, incoming portal's source) or empty
  friend bool operator==(const PressTarget&, const PressTarget&) = default;
};

// A press on the board that has not been released yet.
struct BoardPress {
  PressTarget target;
  float last_x = 0.0f;  // pointer position the last movement was taken from (points)
  float last_y = 0.0f;
  bool dragging = false;  // moved past the drag threshold: not a click any more
  bool double_click = false;
};

// The stored card places by id text. Every way in that can change a place counts one change,
// so a frame learns whether anything moved without comparing every place with last frame's.
class CardPositions {
 public:
  using Map = std::unordered_map<std::string, BoardPos>;

  const Map& map() const { return map_; }
  // Moves on every write, and on every mutable access (its caller may write through it).
  uint64_t changes() const { return changes_; }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  bool contains(const std::string& id) const { return map_.contains(id); }
  Map::const_iterator find(const std::string& id) const { return map_.find(id); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  BoardPos& operator[](const std::string& id) {
    ++changes_;
    return map_[id];
  }
  // Places a card that has no place yet; true when it had none.
  bool place_if_missing(const std::string& id, BoardPos p) {
    const bool fresh = map_.try_emplace(id, p).second;
    changes_ += fresh ? 1 : 0;
    return fresh;
  }
  void set(const std::string& id, BoardPos p) {
    ++changes_;
    map_[id] = p;
  }
  // Moves a placed card by (dx, dy) board units; false when it has no place.
  bool move_by(const std::string& id, float dx, float dy) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    ++changes_;
    it->second.x += dx;
    it->second.y += dy;
    return true;
  }

 private:
  Map map_;
  uint64_t changes_ = 0;
};

// What the view worked out from the records and the places, kept from frame to frame
// (view.cpp). A copied state starts without it and works it out again.
struct BoardCache;
class BoardMemo {
 public:
  BoardMemo();
  ~BoardMemo();
  BoardMemo(const BoardMemo&);
  BoardMemo& operator=(const BoardMemo&);
  BoardMemo(BoardMemo&&) noexcept;
  BoardMemo& operator=(BoardMemo&&) noexcept;
  std::unique_ptr<BoardCache> cache;
};

// What the view did, for tests and benchmarks: work done since the state was made, and what
// the last frame painted.
struct CanvasCounters {
  uint64_t level_builds = 0;       // the level, its portals, wires and default places worked out
  uint64_t placement_builds = 0;   // the cards' rectangles, headings and columns from the places
  uint64_t downstream_lookups = 0; // calls of the downstream lookup
  uint32_t cards_drawn = 0;        // last frame: container and node cards
  uint32_t wires_drawn = 0;        // last frame: wires of every kind, the dragged one included
  uint32_t portals_drawn = 0;      // last frame: incoming and outgoing portal cards
};

struct CanvasState {
  CanvasSelection selection;
  std::string new_container_name;
  std::optional<ov_core::ids::ContainerId> current_container;
  std::optional<ov_core::ids::NodeId> pending_wire;
  // Every card ever placed, containers and nodes alike, by the id's text (the prefixes keep
  // them apart). Never pruned: a card keeps its place across levels.
  CardPositions positions;
  // The rel_paths whose thumbnail could not be made, never tried again while the state lives.
  // The thumbnails themselves are held by `thumbnail_loader`, under its memory bound.
  std::unordered_set<std::string> failed_thumbnails;
  BoardPos pan{36.0f, 32.0f};
  float zoom = 1.0f;
  bool layout_pending = true;
  ov_core::model::ContainerKind new_container_kind = ov_core::model::ContainerKind::Shot;

  // ---- Gesture memory (not part of the project) ----
  std::optional<BoardPress> press;
  // Decodes thumbnails off the UI thread and holds them: the program's one loader, shared with
  // the bin; made on first need when none was given.
  std::shared_ptr<ThumbnailLoader> thumbnail_loader;
  BoardMemo board;
  CanvasCounters counters;
};

}  // namespace ov_app::canvas_view

#pragma once
// What a graph node is for inside its container (its slot: a headshot, a hero plate, a line of
// dialogue ...), how slots sort, group and are labelled on the board, which node's picture
// stands for a container, and the small container-tree walks the board needs. Pure functions
// of the project's records; the canvas selection inspector uses them too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ov/core/ids.hpp"
#include "ov/core/model/graph.hpp"
#include "ov/core/model/media.hpp"

namespace ov_app::canvas_view {

using ov_core::ids::ContainerId;
using ov_core::ids::MediaId;
using ov_core::ids::NodeId;
using ov_core::model::Container;
using ov_core::model::ContainerKind;
using ov_core::model::GraphEdge;
using ov_core::model::GraphNode;
using ov_core::model::MediaItem;

// The node's slot: an explicit, non-blank "slot" text parameter (trimmed, ASCII lower-cased),
// else the first match of the name's keywords, else "general".
std::string node_slot(const GraphNode& node);

// The upper-case label shown above a node's card ("NODE" for slots outside the table).
std::string_view slot_display_label(std::string_view slot);

// The order of a slot within a section row: 0 (profile) to 5 (anything else).
uint8_t slot_band(std::string_view slot);

// Which of the two sections of a container of `kind` the slot belongs to (0 or 1).
uint8_t slot_section(ContainerKind kind, std::string_view slot);
std::string_view slot_section_heading(ContainerKind kind, uint8_t section);

// The weight of a slot when a container's cover picture is chosen.
int slot_cover_weight(std::string_view slot);

// Whether the node's "is_anchor" parameter is JSON true.
bool is_anchor(const GraphNode& node);

// Adds the container's id and the ids of every container below it (parent links that loop are
// cut where they come back).
void collect_descendant_containers(const Container& container, std::span<const Container> containers,
                                   std::unordered_set<std::string>& out);

// The media that represents the container: the output media of the best-scored node in the
// container or below it (slot weight, +20 for the anchor; a tie goes to the later node).
std::optional<MediaId> container_cover_media(const Container& container, std::span<const Container> containers,
                                             std::span<const GraphNode> nodes);

// The container on the path from `start` up to the root whose parent is `level` (without a
// level: the root of that path). Absent when the path does not pass below the level, breaks on
// a missing container or is longer than 32 links.
std::optional<ContainerId> ancestor_at_level(const ContainerId& start, const std::optional<ContainerId>& level,
                                             std::span<const Container> containers);

// `text` cut to at most `limit` characters (Unicode scalar values), the last one an ellipsis
// when it was cut. Never splits a UTF-8 sequence; a limit of 0 gives the empty text.
std::string truncate_str(std::string_view text, size_t limit);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary, and the
// rest.
std::pair<std::string_view, std::string_view> split_at_char_boundary(std::string_view text, size_t max_bytes);

// "GROUP", "CHARACTER", "PLACE", "PROP", "SCENE", "SHOT".
std::string_view container_kind_label(ContainerKind kind);
// "Free", "Character", "Place", "Prop", "Scene", "Shot".
std::string_view container_kind_name(ContainerKind kind);

}  // namespace ov_app::canvas_view

/*
 * Builds container, node, edge and media records from plain strings, so that a canvas test can
 * state a whole board in a few lines. Ids alone tie the records together: a node names its
 * container, an edge its two end nodes, a container its parent. The builders check none of these
 * references, which lets a test point at a container or node that has no record.
 */
#pragma once
// Small record builders for the canvas tests.
#include <optional>
#include <string>

#include "ov/core/model/graph.hpp"
#include "ov/core/model/media.hpp"

namespace canvas_fixtures {

using ov_core::ids::ContainerId;
using ov_core::ids::MediaId;
using ov_core::ids::NodeId;
using ov_core::model::Container;
using ov_core::model::ContainerKind;
using ov_core::model::GraphEdge;
using ov_core::model::GraphNode;
using ov_core::model::MediaItem;
using ov_core::model::MediaKind;

inline Container container(std::string id, std::string name, ContainerKind kind,
                           std::optional<std::string> parent = std::nullopt) {
  Container c;
  c.id = ContainerId(std::move(id));
  c.name = std::move(name);
  c.kind = kind;
  if (parent) c.parent_id = ContainerId(*parent);
  return c;
}

inline GraphNode node(std::string id, std::string name, std::optional<std::string> container = std::nullopt,
                      ov_core::json::Value params = ov_core::json::Value::object(),
                      std::optional<std::string> media = std::nullopt) {
  GraphNode n;
  n.id = NodeId(std::move(id));
  n.name = std::move(name);
  if (container) n.container_id = ContainerId(*container);
  n.kind = ov_core::model::node_kind::MediaInput{};
  n.params = std::move(params);
  if (media) n.output_media_id = MediaId(*media);
  return n;
}

inline GraphEdge edge(std::string from, std::string to) {
  GraphEdge e;
  // The id has to be put together before from and to are moved into the node ids below. Two edges
  // between the same pair of nodes get equal ids.
  e.id = ov_core::ids::EdgeId("edge_" + from + "_" + to);
  e.from_node = NodeId(std::move(from));
  e.from_port = "out";
  e.to_node = NodeId(std::move(to));
  e.to_port = "in";
  return e;
}

inline MediaItem media(std::string id, std::string rel_path, MediaKind kind) {
  MediaItem m;
  m.id = MediaId(std::move(id));
  m.rel_path = std::move(rel_path);
  m.kind = kind;
  return m;
}

}  // namespace canvas_fixtures

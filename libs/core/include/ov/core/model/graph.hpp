#pragma once
// The story and VFX graph: nodes with their kind, and the wires (edges) between ports.
#include <optional>
#include <string>
#include <variant>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"
#include "ov/core/model/provenance.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

namespace node_kind {

// A medium of the bin brought into the graph.
struct MediaInput {
  friend bool operator==(const MediaInput&, const MediaInput&) = default;
  static constexpr std::string_view json_tag = "media_input";
  static constexpr std::string_view json_name = "MediaInput";
  static auto json_fields() { return std::tuple{}; }
};

// A GPU pixel-effect step.
struct GpuVfx {
  std::string op_name;
  friend bool operator==(const GpuVfx&, const GpuVfx&) = default;
  static constexpr std::string_view json_tag = "gpu_vfx";
  static constexpr std::string_view json_name = "GpuVfx";
  static auto json_fields() { return std::tuple{json::field("op_name", &GpuVfx::op_name)}; }
};

// An AI generation step: the provider pack and its model.
struct AiGenerate {
  std::string provider_id;
  std::string model_id;
  friend bool operator==(const AiGenerate&, const AiGenerate&) = default;
  static constexpr std::string_view json_tag = "ai_generate";
  static constexpr std::string_view json_name = "AiGenerate";
  static auto json_fields() {
    return std::tuple{json::field("provider_id", &AiGenerate::provider_id),
                      json::field("model_id", &AiGenerate::model_id)};
  }
};

// The 3D previs scene, by name.
struct ThreeDScene {
  std::string scene_name;
  friend bool operator==(const ThreeDScene&, const ThreeDScene&) = default;
  static constexpr std::string_view json_tag = "three_d_scene";
  static constexpr std::string_view json_name = "ThreeDScene";
  static auto json_fields() { return std::tuple{json::field("scene_name", &ThreeDScene::scene_name)}; }
};

// The composite output.
struct CompositeOut {
  friend bool operator==(const CompositeOut&, const CompositeOut&) = default;
  static constexpr std::string_view json_tag = "composite_out";
  static constexpr std::string_view json_name = "CompositeOut";
  static auto json_fields() { return std::tuple{}; }
};

}  // namespace node_kind

// What a node is; JSON: one flat object tagged by "kind".
using NodeKind = std::variant<node_kind::MediaInput, node_kind::GpuVfx, node_kind::AiGenerate,
                              node_kind::ThreeDScene, node_kind::CompositeOut>;

struct GraphNode {
  ids::NodeId id;
  std::optional<ids::ContainerId> container_id;  // absent at project level
  std::string name;
  NodeKind kind;
  json::Value params;  // any JSON value, null included
  std::optional<Provenance> provenance;
  std::optional<ids::MediaId> output_media_id;
  bool stale = false;
  Actor created_by;
  Instant created_at{};

  friend bool operator==(const GraphNode&, const GraphNode&) = default;

  static constexpr std::string_view json_name = "GraphNode";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &GraphNode::id),
                      field("container_id", &GraphNode::container_id),
                      field("name", &GraphNode::name),
                      field("kind", &GraphNode::kind),
                      field("params", &GraphNode::params),
                      field("provenance", &GraphNode::provenance),
                      field("output_media_id", &GraphNode::output_media_id),
                      field("stale", &GraphNode::stale),
                      field("created_by", &GraphNode::created_by),
                      field("created_at", &GraphNode::created_at)};
  }
};

// The node's provenance cost, when it has one, must be finite.
CoreResult<void> check_finite(const GraphNode& node);

struct GraphEdge {
  ids::EdgeId id;
  ids::NodeId from_node;
  std::string from_port;
  ids::NodeId to_node;
  std::string to_port;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;

  static constexpr std::string_view json_name = "GraphEdge";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &GraphEdge::id), field("from_node", &GraphEdge::from_node),
                      field("from_port", &GraphEdge::from_port), field("to_node", &GraphEdge::to_node),
                      field("to_port", &GraphEdge::to_port)};
  }
};

}  // namespace ov_core::model

template <>
struct ov_core::json::TaggedEnum<ov_core::model::NodeKind> {
  static constexpr std::string_view name = "NodeKind";
  static constexpr std::string_view tag = "kind";
};

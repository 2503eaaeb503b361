// Frames of the story canvas, drawn headless (an ImGui context without a window: layout,
// gestures and painting, no GPU).
// 1. One frame over a 500-node graph (40 containers, 700 edges). Goal: under 2 ms a frame. The
//    peer is a frame that draws only the toolbar's widgets, to show what the board itself costs.
// 2. The project level holding 10 and 5,000 agents' ai_generate nodes, each wired to the next,
//    with the pointer over a card (so the downstream lookup, which here walks every edge as the
//    hub's does, is asked for): the Canvas tab's first frame (a fresh canvas state frames the
//    board) and one wheel step. Goal: a wheel step over 5,000 nodes within 1.5x of one over 10.
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <imgui.h>

#include "../common/figures.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/canvas/view.hpp"

using namespace ov_app::canvas_view;
namespace model = ov_core::model;

namespace {

struct Project {
  std::vector<MediaItem> media;
  std::vector<Container> containers;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

// 40 containers (characters, places, props, scenes with shots), 500 nodes spread over them and
// the project level, 700 edges, media on every third node.
Project make_project() {
  Project p;
  const model::ContainerKind kinds[] = {model::ContainerKind::Character, model::ContainerKind::Place,
                                        model::ContainerKind::Prop, model::ContainerKind::Scene};
  for (int i = 0; i < 40; ++i) {
    model::Container c;
    c.id = ContainerId("ctr_" + std::to_string(i));
    c.name = "Container " + std::to_string(i);
    c.kind = i >= 20 && i % 2 == 1 ? model::ContainerKind::Shot : kinds[i % 4];
    if (c.kind == model::ContainerKind::Shot) c.parent_id = ContainerId("ctr_" + std::to_string(i - 1));
    p.containers.push_back(c);
  }
  const char* names[] = {"Headshot", "Wardrobe", "Hero plate", "Still", "Take", "Dialogue line", "Voice", "Turnaround"};
  for (int i = 0; i < 500; ++i) {
    model::GraphNode n;
    n.id = NodeId("node_" + std::to_string(i));
    n.name = std::string(names[i % 8]) + " " + std::to_string(i);
    if (i % 10 != 0) n.container_id = ContainerId("ctr_" + std::to_string(i % 40));
    n.kind = model::node_kind::MediaInput{};
    n.params = ov_core::json::Value{{"summary", "A rainy street at night with neon reflections on the asphalt"}};
    if (i % 3 == 0) {
      model::MediaItem m;
      m.id = MediaId("med_" + std::to_string(i));
      m.rel_path = "media/generated/" + std::to_string(i) + ".png";
      m.kind = i % 2 ? model::MediaKind::Audio : model::MediaKind::Image;
      p.media.push_back(m);
      n.output_media_id = m.id;
    }
    p.nodes.push_back(n);
  }
  for (int i = 0; i < 700; ++i) {
    model::GraphEdge e;
    e.id = ov_core::ids::EdgeId("edge_" + std::to_string(i));
    e.from_node = NodeId("node_" + std::to_string((i * 7) % 500));
    e.to_node = NodeId("node_" + std::to_string((i * 13 + 1) % 500));
    e.from_port = "out";
    e.to_port = "in";
    p.edges.push_back(e);
  }
  return p;
}

// `n` nodes an agent added at the project level, each wired to the next.
Project agents_nodes(int n) {
  Project p;
  for (int i = 0; i < n; ++i) {
    model::GraphNode node;
    node.id = NodeId("node_" + std::to_string(i));
    node.name = "AI Generate " + std::to_string(i + 1);
    node.kind = model::node_kind::AiGenerate{"sunra", "live-selected"};
    node.params = ov_core::json::Value{{"prompt", "A rainy street at night with neon reflections"}};
    node.created_by = model::Actor::agent("claude");
    p.nodes.push_back(node);
  }
  for (int i = 0; i + 1 < n; ++i) {
    model::GraphEdge e;
    e.id = ov_core::ids::EdgeId("edge_" + std::to_string(i));
    e.from_node = NodeId("node_" + std::to_string(i));
    e.to_node = NodeId("node_" + std::to_string(i + 1));
    e.from_port = "out";
    e.to_port = "in";
    p.edges.push_back(e);
  }
  return p;
}

// What the hub's downstream-nodes operation does with the edges it reads: a walk of the graph.
DownstreamLookup walk_of(const Project& p) {
  return [&p](const NodeId& start) {
    std::unordered_map<std::string, std::vector<const NodeId*>> next;
    for (const auto& e : p.edges) next[e.from_node.str()].push_back(&e.to_node);
    std::unordered_set<std::string> seen{start.str()};
    std::deque<const NodeId*> queue{&start};
    std::vector<NodeId> out;
    while (!queue.empty()) {
      auto it = next.find(queue.front()->str());
      queue.pop_front();
      if (it == next.end()) continue;
      for (const NodeId* to : it->second)
        if (seen.insert(to->str()).second) {
          out.push_back(*to);
          queue.push_back(to);
        }
    }
    return out;
  };
}

}  // namespace

int main() {
  const Project project = make_project();
  ov_app::ui_test::Driver ui;
  ui.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL back end
  ov_app::ui::MemoryTextureStore textures;
  CanvasState top;
  CanvasState inside;
  inside.current_container = ContainerId("ctr_2");
  // Every thumbnail counted as failed: the benchmark measures the frame, not the decoder.
  for (const auto& m : project.media) {
    top.failed_thumbnails.insert(m.rel_path);
    inside.failed_thumbnails.insert(m.rel_path);
  }
  DownstreamLookup none = [](const NodeId&) { return std::vector<NodeId>{}; };
  ui.move_mouse({600, 400});

  auto frame_of = [&](CanvasState& st) {
    return [&] {
      ui.frame([&] {
        return draw_canvas_view(st, textures, "/nonexistent", project.media, project.containers, project.nodes,
                                project.edges, 0, none);
      });
      return true;
    };
  };
  std::string name_field;
  auto toolbar_only = [&] {
    ui.frame([&] {
      for (const char* b : {"Project Canvas", "+ Container", "+ GPU VFX", "+ AI Step", "Auto-Layout", "Fit"}) {
        ImGui::Button(b);
        ImGui::SameLine();
      }
      ImGui::InputText("##n", name_field.data(), name_field.size() + 1);
    });
    return true;
  };

  auto describe = [&](const CanvasState& st) {
    const Level level = build_level(st.current_container, project.containers, project.nodes, project.edges);
    return std::to_string(level.containers.size()) + " cards, " + std::to_string(level.nodes.size()) + " nodes, " +
           std::to_string(level.incoming.size() + level.outgoing.size()) + " portals";
  };
  std::vector<ov_bench::Workload> work{
      {"canvas frame, project level (" + describe(top) + ")", frame_of(top)},
      {"canvas frame, inside a prop (" + describe(inside) + ")", frame_of(inside)},
      {"peer: a frame of the toolbar's widgets alone", toolbar_only},
  };
  if (!ov_bench::run_interleaved(work, 20, 200)) return 1;
  for (const auto& w : work) ov_bench::print_workload(w);
  ov_bench::print_comparison("project-level frame vs toolbar-only frame", work[0], work[2]);
  const double worst = std::max(work[0].summary().median, work[1].summary().median);
  std::printf("goal: under 2 ms a frame: %s\n", worst < 2.0 ? "met" : "missed");

  // The project level of 10 and of 5,000 agents' nodes.
  struct Board {
    Project project;
    DownstreamLookup lookup;
    CanvasState state;  // the open tab's, kept over the wheel steps
    float wheel = 1.0f;
  };
  std::vector<std::unique_ptr<Board>> boards;
  for (int n : {10, 5000}) {
    auto b = std::make_unique<Board>();
    b->project = agents_nodes(n);
    b->lookup = walk_of(b->project);
    boards.push_back(std::move(b));
  }
  auto draw = [&](Board& b, CanvasState& st) {
    return [&] {
      return draw_canvas_view(st, textures, "/nonexistent", b.project.media, b.project.containers, b.project.nodes,
                              b.project.edges, 1, b.lookup);
    };
  };
  // The pointer over the second card of the first row, wherever framing put it.
  ov_app::ui_test::Driver& d = ui;
  for (auto& b : boards) {
    d.frame(draw(*b, b->state));
    const auto card = d.find("card:node_1");
    if (!card) return 1;
    d.move_mouse(card->center());
    d.frames(2, draw(*b, b->state));
  }
  auto tab_open = [&](Board& b) {
    return [&] {
      CanvasState fresh;
      d.frame(draw(b, fresh));
      return true;
    };
  };
  auto wheel_step = [&](Board& b) {
    return [&] {
      // Up and down in turn: the zoom stays where it was.
      d.scroll(b.wheel, draw(b, b.state));
      b.wheel = -b.wheel;
      return true;
    };
  };
  std::vector<ov_bench::Workload> scale{
      {"Canvas tab's first frame, 10 ai_generate nodes", tab_open(*boards[0])},
      {"Canvas tab's first frame, 5,000 ai_generate nodes", tab_open(*boards[1])},
      {"one wheel step, 10 ai_generate nodes", wheel_step(*boards[0])},
      {"one wheel step, 5,000 ai_generate nodes", wheel_step(*boards[1])},
  };
  if (!ov_bench::run_interleaved(scale, 5, 60)) return 1;
  for (const auto& w : scale) ov_bench::print_workload(w);
  ov_bench::print_comparison("first frame, 5,000 vs 10 nodes", scale[1], scale[0]);
  const double wheel = ov_bench::print_comparison("wheel step, 5,000 vs 10 nodes", scale[3], scale[2]);
  std::printf("goal: a wheel step over 5,000 nodes within 1.5x of one over 10: %s\n",
              wheel <= 1.5 ? "met" : "missed");
  ov_bench::print_ratio(wheel);
  return 0;
}

// One frame of the story canvas over a 500-node graph (40 containers, 700 edges), drawn headless (an ImGui context without
// a window: layout, gestures and painting, no GPU). Goal: under 2 ms a frame. The peer is a
// frame that draws only the toolbar's widgets, to show what the board itself costs.
#include <cstdio>
#include <string>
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
                                project.edges, none);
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
  ov_bench::print_ratio(work[0].summary().median / work[2].summary().median);
  return 0;
}

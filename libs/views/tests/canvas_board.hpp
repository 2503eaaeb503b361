#pragma once
// A project copy and the canvas view drawn from it headless, as the lower panel does, for the
// canvas tests.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "ov/ui/test_driver.hpp"
#include "ov/views/canvas/view.hpp"

namespace canvas_fixtures {

using namespace ov_app::canvas_view;

// A project copy and the canvas drawn from it, as the lower panel does.
struct Board {
  ov_app::ui_test::Driver ui;
  ov_app::ui::MemoryTextureStore textures;
  CanvasState state;
  std::vector<MediaItem> media;
  std::vector<Container> containers;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<std::string> downstream_asked;
  std::vector<NodeId> downstream_answer;
  // Moved by the tests whenever they change the records after the first frame, as the
  // desktop moves its copy's version.
  uint64_t records_version = 0;

  // As the OpenGL back end does: large boards need more than 64k vertices in one list.
  bool large_lists = [this] {
    ui.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return true;
  }();

  std::function<std::vector<CanvasAction>()> draw = [this] {
    return draw_canvas_view(state, textures, "/nonexistent-project", media, containers, nodes, edges,
                            records_version, [this](const NodeId& id) {
                              downstream_asked.push_back(id.str());
                              return downstream_answer;
                            });
  };

  // One frame (which frames the level), then a fixed view: origin at the board's corner,
  // zoom 1, and the given card places.
  void settle(std::unordered_map<std::string, BoardPos> places = {}) {
    ui.frame(draw);
    state.pan = {0, 0};
    state.zoom = 1.0f;
    for (auto& [id, p] : places) state.positions[id] = p;
    ui.frame(draw);
  }
  ImVec2 center(const std::string& name) { return ui.item(name).center(); }
  ImVec2 board_point(float x, float y) {
    auto r = ui.item("board");
    return {r.min.x + x, r.min.y + y};
  }
  ov_app::ui::ItemRect area() const { return ui.item("board"); }
  std::vector<ov_app::ui::ItemRect> painted_cards() const {
    std::vector<ov_app::ui::ItemRect> out;
    for (const auto& r : ui.recorded().items())
      if (r.name.starts_with("card:")) out.push_back(r);
    return out;
  }
  int vertices() const { return ui.draw_data()->TotalVtxCount; }
};

}  // namespace canvas_fixtures

// The canvas over boards far larger than its view: it paints only what touches the board area,
// works the level out again only when the records or places change, and still places every
// card where a level worked out afresh would.
#include <gtest/gtest.h>

#include "canvas_board.hpp"
#include "canvas_fixtures.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/canvas/view.hpp"

using namespace ov_app::canvas_view;
using namespace canvas_fixtures;
using Json = ov_core::json::Value;

namespace {

// `n` loose nodes at the project level, each wired to the next.
void chain_of_nodes(Board& b, int n) {
  for (int i = 0; i < n; ++i) b.nodes.push_back(node("node_" + std::to_string(i), "AI Generate " + std::to_string(i)));
  for (int i = 0; i + 1 < n; ++i) b.edges.push_back(edge("node_" + std::to_string(i), "node_" + std::to_string(i + 1)));
}

bool touches(const ov_app::ui::ItemRect& a, const ov_app::ui::ItemRect& b, float slack) {
  return a.min.x <= b.max.x + slack && a.max.x >= b.min.x - slack && a.min.y <= b.max.y + slack &&
         a.max.y >= b.min.y - slack;
}

}  // namespace

TEST(CanvasLargeBoard, OnlyTheCardsInViewArePainted) {
  Board big;
  chain_of_nodes(big, 3000);
  big.settle();
  const auto area = big.area();
  const auto painted = big.painted_cards();
  ASSERT_FALSE(painted.empty());
  EXPECT_EQ(big.state.counters.cards_drawn, painted.size());
  for (const auto& r : painted) EXPECT_TRUE(touches(r, area, 24.0f)) << r.name << " lies off the board";
  // Every card wholly inside the area is painted.
  size_t inside = 0;
  for (const auto& n : big.nodes) {
    const BoardPos p = big.state.positions.map().at(n.id.str());
    const ImVec2 min{area.min.x + p.x, area.min.y + p.y};
    if (min.x >= area.min.x && min.y >= area.min.y && min.x + 216 <= area.max.x && min.y + 104 <= area.max.y) {
      ++inside;
      EXPECT_TRUE(big.ui.find("card:" + n.id.str())) << n.id.str();
    }
  }
  EXPECT_GT(inside, 0u);
  EXPECT_LT(painted.size(), 60u);
  // The wires painted are those between the cards in view (and the one leaving the last row).
  EXPECT_LE(big.state.counters.wires_drawn, painted.size());

  // The painter's work: no more than a board holding only the first forty of those nodes,
  // seen the same way.
  Board small;
  chain_of_nodes(small, 40);
  small.settle();
  EXPECT_EQ(small.state.counters.cards_drawn, big.state.counters.cards_drawn);
  EXPECT_LE(big.vertices(), small.vertices() + small.vertices() / 20);
}

TEST(CanvasLargeBoard, CardsAndWiresAtTheEdgesOfTheView) {
  // Two wired nodes placed about the area (board units = points here: origin at the area's
  // corner, zoom 1). w and h are the area's size.
  struct Case {
    const char* what;
    float ax, ay;  // node_a's place as fractions of the area (plus points below)
    float adx, ady;
    float bx, by;
    float bdx, bdy;
    uint32_t cards;
    uint32_t wires;
  };
  const Case cases[] = {
      {"both in view", 0.1f, 0.2f, 0, 0, 0.6f, 0.2f, 0, 0, 2, 1},
      {"target far right of the view", 0.1f, 0.2f, 0, 0, 3.0f, 0.2f, 0, 0, 1, 1},
      {"both far above the view", 0.1f, -3.0f, 0, 0, 0.6f, -3.0f, 0, 0, 0, 0},
      {"ends on both sides, wire across the view", -2.0f, 0.3f, 0, 0, 3.0f, 0.3f, 0, 0, 0, 1},
      {"source straddling the right edge", 1.0f, 0.3f, -100, 0, 0.3f, 0.6f, 0, 0, 2, 1},
      {"target past the right edge, wire beyond it", 1.0f, 0.3f, -100, 0, 1.0f, 0.6f, 400, 0, 1, 0},
      {"source just past the bottom edge", 0.2f, 1.0f, 0, 30, 0.5f, 1.0f, 0, 30, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.nodes = {node("node_a", "Alpha"), node("node_b", "Beta")};
    b.edges = {edge("node_a", "node_b")};
    b.settle();
    const auto area = b.area();
    const float w = area.width(), h = area.height();
    b.state.positions["node_a"] = {c.ax * w + c.adx, c.ay * h + c.ady};
    b.state.positions["node_b"] = {c.bx * w + c.bdx, c.by * h + c.bdy};
    b.ui.frame(b.draw);
    EXPECT_EQ(b.state.counters.cards_drawn, c.cards);
    EXPECT_EQ(b.state.counters.wires_drawn, c.wires);
  }
}

TEST(CanvasLargeBoard, ACardPartlyInViewIsClickable) {
  Board b;
  chain_of_nodes(b, 2000);
  b.settle();
  const auto area = b.area();
  // The first card sticks 60 points out past the right edge of the board.
  b.state.positions["node_0"] = {area.width() - 156.0f, 200.0f};
  b.ui.frame(b.draw);
  const auto card = b.ui.item("card:node_0");
  EXPECT_GT(card.max.x, area.max.x);
  auto actions = b.ui.click_at({area.max.x - 20.0f, card.center().y}, b.draw);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<NodeId>(b.state.selection), NodeId("node_0"));
}

TEST(CanvasLargeBoard, TheLevelIsWorkedOutOnceUntilItsRecordsChange) {
  Board b;
  chain_of_nodes(b, 3000);
  b.ui.frames(5, b.draw);
  EXPECT_EQ(b.state.counters.level_builds, 1u);
  EXPECT_EQ(b.state.counters.placement_builds, 1u);

  // Wheel steps, hovering and panning read the kept board.
  const auto area = b.area();
  b.ui.move_mouse(area.center());
  b.ui.frame(b.draw);
  b.ui.scroll(1.0f, b.draw);
  b.ui.scroll(-1.0f, b.draw);
  b.ui.drag_between({area.min.x + 5, area.max.y - 5}, {area.min.x + 105, area.max.y - 55}, b.draw);
  EXPECT_EQ(b.state.counters.level_builds, 1u);
  EXPECT_EQ(b.state.counters.placement_builds, 1u);

  // Dragging a card changes the places, not the level.
  b.ui.frame(b.draw);
  const auto painted = b.painted_cards();
  ASSERT_FALSE(painted.empty());
  const std::string id = painted.front().name.substr(5);
  const BoardPos before = b.state.positions.map().at(id);
  b.ui.drag(painted.front().name, {0.5f, 0.5f}, {0.5f, 1.5f}, b.draw);
  EXPECT_GT(b.state.positions.map().at(id).y, before.y);
  EXPECT_EQ(b.state.counters.level_builds, 1u);
  EXPECT_GT(b.state.counters.placement_builds, 1u);

  // The desktop's copy changed: the level is worked out again, once.
  b.nodes[2999].name = "Renamed by an agent";
  ++b.records_version;
  b.ui.frames(3, b.draw);
  EXPECT_EQ(b.state.counters.level_builds, 2u);
  // So is it after a change of level.
  b.containers.push_back(container("ctr_a", "Act", ContainerKind::Scene));
  ++b.records_version;
  b.ui.frame(b.draw);
  b.state.current_container = ContainerId("ctr_a");
  b.ui.frames(2, b.draw);
  EXPECT_EQ(b.state.counters.level_builds, 4u);
}

TEST(CanvasLargeBoard, PlacesAreThoseOfALevelWorkedOutAfresh) {
  struct Case {
    const char* what;
    std::optional<std::string> level;
    std::vector<Container> containers;
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
  };
  const Json real_size{{"real_size_m", 1.8}};
  const std::vector<Case> cases{
      {"project level, three columns and loose nodes",
       std::nullopt,
       {container("ctr_s1", "Shot", ContainerKind::Shot), container("ctr_p", "Door", ContainerKind::Prop),
        container("ctr_c", "Mara", ContainerKind::Character), container("ctr_sc", "Night", ContainerKind::Scene),
        container("ctr_pl", "Street", ContainerKind::Place), container("ctr_f", "Loose", ContainerKind::Free),
        container("ctr_c2", "Jon", ContainerKind::Character)},
       {node("node_in", "Inside", "ctr_c"), node("node_1", "One"), node("node_2", "Two"), node("node_3", "Three"),
        node("node_4", "Four"), node("node_5", "Five")},
       {}},
      {"project level without scenes",
       std::nullopt,
       {container("ctr_s1", "Shot", ContainerKind::Shot), container("ctr_s2", "Shot 2", ContainerKind::Shot)},
       {node("node_1", "One")},
       {}},
      {"a character with children, sections and pictures",
       "ctr_c",
       {container("ctr_c", "Mara", ContainerKind::Character), container("ctr_k1", "Kid", ContainerKind::Free, "ctr_c"),
        container("ctr_k2", "Kid 2", ContainerKind::Free, "ctr_c"),
        container("ctr_k3", "Kid 3", ContainerKind::Free, "ctr_c"),
        container("ctr_k4", "Kid 4", ContainerKind::Free, "ctr_c")},
       {node("node_w", "Wardrobe", "ctr_c", Json::object(), "med_w"), node("node_h", "Headshot", "ctr_c"),
        node("node_p", "Bible", "ctr_c"), node("node_v", "Voice", "ctr_c"),
        node("node_s", "Stand in", "ctr_c", real_size), node("node_x", "Coat", "ctr_c")},
       {}},
      {"a scene with portals both ways",
       "ctr_a",
       {container("ctr_a", "Night", ContainerKind::Scene), container("ctr_b", "Day", ContainerKind::Scene)},
       {node("node_a1", "Still", "ctr_a"), node("node_a2", "Dialogue line", "ctr_a"), node("node_b1", "Take", "ctr_b"),
        node("node_root", "Loose")},
       {edge("node_b1", "node_a1"), edge("node_root", "node_a2"), edge("node_a1", "node_b1")}},
      {"a container missing from the records",
       "ctr_gone",
       {},
       {node("node_g1", "Still", "ctr_gone"), node("node_g2", "Voice", "ctr_gone")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.containers = c.containers;
    b.nodes = c.nodes;
    b.edges = c.edges;
    if (c.level) b.state.current_container = ContainerId(*c.level);
    b.ui.frames(3, b.draw);
    std::optional<ContainerId> level;
    if (c.level) level = ContainerId(*c.level);
    const auto expected = compute_auto_layout(build_level(level, b.containers, b.nodes, b.edges));
    EXPECT_EQ(b.state.positions.size(), expected.size());
    for (const auto& [id, at] : expected) EXPECT_EQ(b.state.positions.map().at(id), at) << id;

    // A node that an agent puts in place of the last one (the list keeps its length) goes
    // where a level worked out afresh puts it.
    b.nodes.back() = node("node_new", "Headshot", c.level);
    ++b.records_version;
    b.ui.frame(b.draw);
    for (const auto& [id, at] : compute_auto_layout(build_level(level, b.containers, b.nodes, b.edges))) {
      if (id == "node_new") {
        EXPECT_EQ(b.state.positions.map().at(id), at);
      }
    }
    EXPECT_TRUE(b.state.positions.contains("node_new"));
  }
}

// The board's pure parts: levels and portals, default placement, framing, zoom, grid, headings,
// container wires, card texts, toolbar commands and hit testing.
#include <gtest/gtest.h>

#include "canvas_fixtures.hpp"
#include "ov/views/canvas/layout.hpp"

using namespace ov_app::canvas_view;
using namespace canvas_fixtures;
using Json = ov_core::json::Value;

namespace {

// Turns the ordered layout list into a lookup by card id. The tests read it with operator[], so a
// card the layout left out shows up as a value-initialised place that fails the comparison, not as
// a lookup error.
std::unordered_map<std::string, BoardPos> as_map(const std::vector<std::pair<std::string, BoardPos>>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

TEST(CanvasLevel, VisibleRecordsAndPortals) {
  const std::vector<Container> cs{container("ctr_a", "Alpha", ContainerKind::Scene),
                                  container("ctr_b", "Beta", ContainerKind::Shot),
                                  container("ctr_kid", "Kid", ContainerKind::Shot, "ctr_a")};
  const std::vector<GraphNode> ns{
      node("node_in1", "In one", "ctr_a"), node("node_in2", "In two", "ctr_a"),
      node("node_root", "Loose"),           // no container
      node("node_b1", "Beta one", "ctr_b"), node("node_b2", "Beta two", "ctr_b"),
      node("node_lost", "Lost", "ctr_gone")};  // container missing from the snapshot
  const std::vector<GraphEdge> es{
      edge("node_root", "node_in1"), edge("node_root", "node_in2"),  // one portal, two targets
      edge("node_b1", "node_in1"),
      edge("node_in1", "node_b1"), edge("node_in2", "node_b2"), edge("node_in2", "node_b2"),  // one portal
      edge("node_in1", "node_root"),   // to a node without container: no portal
      edge("node_in1", "node_lost"),   // container not in the snapshot: skipped
      edge("node_ghost", "node_in1"),  // from a node that does not exist: skipped
      edge("node_in1", "node_in2")};   // inside the level
  // Only edges that cross the border of ctr_a can become portals. Of the ten listed, the one
  // between node_in1 and node_in2 stays inside, and those touching node_lost or node_ghost lead to
  // no known container or node.
  const Level level = build_level(ContainerId("ctr_a"), cs, ns, es);
  ASSERT_NE(level.current_record, nullptr);
  EXPECT_EQ(level.kind, ContainerKind::Scene);
  ASSERT_EQ(level.containers.size(), 1u);
  EXPECT_EQ(level.containers[0]->id.str(), "ctr_kid");
  ASSERT_EQ(level.nodes.size(), 2u);

  // Incoming portals are grouped by source node: the two edges from node_root share one portal
  // with two targets. node_b1 comes first although its edge is listed after those of node_root, so
  // the order doesn't depend on the edge list.
  ASSERT_EQ(level.incoming.size(), 2u);  // ordered by source id text
  EXPECT_EQ(level.incoming[0].node.id.str(), "node_b1");
  EXPECT_EQ(level.incoming[0].container_name, "Beta");
  EXPECT_EQ(level.incoming[0].container_id, ContainerId("ctr_b"));
  EXPECT_EQ(level.incoming[1].node.id.str(), "node_root");
  EXPECT_EQ(level.incoming[1].container_name, "Root");
  EXPECT_EQ(level.incoming[1].container_id, std::nullopt);
  EXPECT_EQ(level.incoming[1].targets, (std::vector<NodeId>{NodeId("node_in1"), NodeId("node_in2")}));

  // Outgoing portals are grouped by container, not by target node: node_b1 and node_b2 both lie in
  // ctr_b and share one. Sources are listed once each, while wires counts every edge, so the
  // repeated edge from node_in2 to node_b2 brings it to 3.
  ASSERT_EQ(level.outgoing.size(), 1u);
  EXPECT_EQ(level.outgoing[0].container_id.str(), "ctr_b");
  EXPECT_EQ(level.outgoing[0].sources, (std::vector<NodeId>{NodeId("node_in1"), NodeId("node_in2")}));
  EXPECT_EQ(level.outgoing[0].wires, 3u);
  EXPECT_EQ(level.outgoing[0].kind, ContainerKind::Shot);

  // The project level has no portals; a missing current container counts as free.
  const Level top = build_level(std::nullopt, cs, ns, es);
  EXPECT_EQ(top.containers.size(), 2u);
  // Just node_root has no container id. node_lost names a container without a record, and that
  // keeps it off the project level; it appears only when ctr_gone itself is opened, as checked
  // below.
  ASSERT_EQ(top.nodes.size(), 1u);
  EXPECT_TRUE(top.incoming.empty());
  const Level gone = build_level(ContainerId("ctr_gone"), cs, ns, es);
  EXPECT_EQ(gone.current_record, nullptr);
  EXPECT_EQ(gone.kind, ContainerKind::Free);
  ASSERT_EQ(gone.nodes.size(), 1u);
}

TEST(CanvasLevel, BreadcrumbsAndParent) {
  // Each container made in the loop is the child of the one before, so ctr_19 lies at the end of a
  // chain of twenty. Walking up from it, sixteen records reach ctr_4, and ctr_0 to ctr_3 are cut
  // off.
  std::vector<Container> cs{container("ctr_0", "n0", ContainerKind::Free)};
  for (int i = 1; i < 20; ++i)
    cs.push_back(container("ctr_" + std::to_string(i), "n" + std::to_string(i), ContainerKind::Free,
                           "ctr_" + std::to_string(i - 1)));
  auto chain = breadcrumb_chain(ContainerId("ctr_19"), cs);
  ASSERT_EQ(chain.size(), 16u);  // the 16 nearest, root-most first
  EXPECT_EQ(chain.front()->id.str(), "ctr_4");
  EXPECT_EQ(chain.back()->id.str(), "ctr_19");
  EXPECT_EQ(breadcrumb_chain(ContainerId("ctr_2"), cs).size(), 3u);
  EXPECT_TRUE(breadcrumb_chain(std::nullopt, cs).empty());
  EXPECT_EQ(parent_level(ContainerId("ctr_2"), cs), ContainerId("ctr_1"));
  // A container at the top and an id without a record give the same empty result, so the caller
  // can't tell the two apart from parent_level alone.
  EXPECT_EQ(parent_level(ContainerId("ctr_0"), cs), std::nullopt);
  EXPECT_EQ(parent_level(ContainerId("ctr_missing"), cs), std::nullopt);
}

TEST(CanvasLayout, ContainerLevelSectionsInRows) {
  const std::vector<Container> cs{container("ctr_c", "Mara", ContainerKind::Character)};
  // The nodes are listed out of band order on purpose of the check: Wardrobe comes first here but
  // lands in the second row, so places must follow the bands worked out for the nodes and not the
  // order of the records.
  const std::vector<GraphNode> ns{node("node_w", "Wardrobe", "ctr_c"), node("node_h", "Headshot", "ctr_c"),
                                  node("node_p", "Bible", "ctr_c"), node("node_v", "Voice", "ctr_c")};
  {
    const Level level = build_level(ContainerId("ctr_c"), cs, ns, {});
    auto pos = as_map(compute_auto_layout(level));
    // Section 0 (profile band 0, headshot band 1) at y 36; section 1 at 36 + 104 + 44.
    EXPECT_EQ(pos["node_p"], (BoardPos{16, 36}));
    // Cards in a row are 258 apart: 16 + 258 = 274. The same step holds with the portal column
    // below, where 284 + 258 = 542.
    EXPECT_EQ(pos["node_h"], (BoardPos{274, 36}));
    EXPECT_EQ(pos["node_w"], (BoardPos{16, 184}));  // wardrobe band 2 before voice band 3
    EXPECT_EQ(pos["node_v"], (BoardPos{274, 184}));
  }
  {
    // An incoming portal moves the left edge to 284.
    std::vector<GraphNode> with_outside = ns;
    // node_out has no container, so it isn't a card of this level. It matters only as the source
    // of the edge into node_h, which creates the incoming portal; the row stays at y 36 and only x
    // moves.
    with_outside.push_back(node("node_out", "Outside"));
    const std::vector<GraphEdge> es{edge("node_out", "node_h")};
    const Level level = build_level(ContainerId("ctr_c"), cs, with_outside, es);
    auto pos = as_map(compute_auto_layout(level));
    EXPECT_EQ(pos["node_p"], (BoardPos{284, 36}));
    EXPECT_EQ(pos["node_h"], (BoardPos{542, 36}));
  }
}

TEST(CanvasLayout, ContainerLevelChildGridAndTallRows) {
  std::vector<Container> cs{container("ctr_s", "Scene", ContainerKind::Scene)};
  for (int i = 0; i < 4; ++i)
    cs.push_back(container("ctr_k" + std::to_string(i), "Shot", ContainerKind::Shot, "ctr_s"));
  // The media id on node_a is what makes its card 152 high, where a plain card takes 104. That
  // height decides where the next section starts.
  const std::vector<GraphNode> ns{node("node_a", "Still A", "ctr_s", Json::object(), "med_a"),
                                  node("node_d", "Dialogue", "ctr_s")};
  const Level level = build_level(ContainerId("ctr_s"), cs, ns, {});
  auto pos = as_map(compute_auto_layout(level));
  // Children go three to a row, 296 apart: the third is at 16 + 2 * 296 = 608. The fourth wraps
  // back to x 16, one row step lower, at 32 + 164 = 196.
  EXPECT_EQ(pos["ctr_k0"], (BoardPos{16, 32}));
  EXPECT_EQ(pos["ctr_k2"], (BoardPos{608, 32}));
  EXPECT_EQ(pos["ctr_k3"], (BoardPos{16, 196}));
  // Four children at three to a row need two rows, so the first node section starts at 52 + 328 =
  // 380. The dialogue section then follows at 380 + 152 + 44 = 576.
  const float first = 52.0f + 164.0f * 2;  // two rows of children
  EXPECT_EQ(pos["node_a"], (BoardPos{16, first}));
  EXPECT_EQ(pos["node_d"], (BoardPos{16, first + 44 + 152}));  // the row above held a media card
}

TEST(CanvasLayout, ProjectLevelColumns) {
  const std::vector<Container> cs{
      container("ctr_c1", "C1", ContainerKind::Character), container("ctr_pl", "Pl", ContainerKind::Place),
      container("ctr_p1", "P1", ContainerKind::Prop),      container("ctr_c2", "C2", ContainerKind::Character),
      container("ctr_p2", "P2", ContainerKind::Prop),      container("ctr_c3", "C3", ContainerKind::Character),
      container("ctr_sh", "Sh", ContainerKind::Shot),      container("ctr_fr", "Fr", ContainerKind::Free)};
  std::vector<GraphNode> ns;
  for (int i = 0; i < 5; ++i) ns.push_back(node("node_" + std::to_string(i), "n"));
  const Level level = build_level(std::nullopt, cs, ns, {});
  auto layout = compute_auto_layout(level);
  auto pos = as_map(layout);
  // Characters, then props, then the place; 162 apart from y 28.
  const char* cast[] = {"ctr_c1", "ctr_c2", "ctr_c3", "ctr_p1", "ctr_p2", "ctr_pl"};
  // ctr_pl is second in the records but last in the column, at 28 + 162 * 5 = 838, so kind comes
  // before record order. Within one kind the record order is kept.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pos[cast[i]], (BoardPos{12, 28.0f + 162.0f * i})) << cast[i];
  // No scene: shots and sequences move to x 449.
  EXPECT_EQ(pos["ctr_sh"], (BoardPos{449, 28}));
  EXPECT_EQ(pos["ctr_fr"], (BoardPos{449, 190}));
  // Loose nodes in rows of four below the longest column (6 cards).
  const float base = 52.0f + 162.0f * 6;
  // The cast column has six cards and the shots column two, so the longer one sets the base: 52 +
  // 972 = 1024. Nodes are 250 apart, at x 12, 262, 512 and 762; the fifth wraps to x 12 at 1024 +
  // 178 = 1202.
  EXPECT_EQ(pos["node_0"], (BoardPos{12, base}));
  EXPECT_EQ(pos["node_3"], (BoardPos{762, base}));
  EXPECT_EQ(pos["node_4"], (BoardPos{12, base + 178}));

  auto heads = level_headings(level, pos);
  // With no scene on the level there is no heading for a scene column. Headings sit 2 right of
  // their column and 22 above its first card: 449 + 2 = 451 and 28 - 22 = 6.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].text, "CAST & WORLD");
  EXPECT_EQ(heads[1].text, "SHOTS & SEQUENCES");
  EXPECT_EQ(heads[1].at, (BoardPos{451, 6}));

  // With a scene the shots column stays at 886; with no containers nodes start at y 28.
  const std::vector<Container> with_scene{container("ctr_sc", "Sc", ContainerKind::Scene),
                                          container("ctr_sh", "Sh", ContainerKind::Shot)};
  auto pos2 = as_map(compute_auto_layout(build_level(std::nullopt, with_scene, {}, {})));
  EXPECT_EQ(pos2["ctr_sc"], (BoardPos{449, 28}));
  EXPECT_EQ(pos2["ctr_sh"], (BoardPos{886, 28}));
  auto pos3 = as_map(compute_auto_layout(build_level(std::nullopt, {}, ns, {})));
  EXPECT_EQ(pos3["node_1"], (BoardPos{262, 28}));
}

TEST(CanvasLayout, RowHeadingsFollowStoredPositions) {
  const std::vector<Container> cs{container("ctr_c", "Mara", ContainerKind::Character)};
  const std::vector<GraphNode> ns{node("node_h", "Headshot", "ctr_c"), node("node_w", "Wardrobe", "ctr_c"),
                                  node("node_x", "Extra wardrobe", "ctr_c")};
  const std::vector<GraphNode> outside{node("node_o", "Outside")};
  std::vector<GraphNode> all = ns;
  all.push_back(outside[0]);
  const std::vector<GraphEdge> es{edge("node_o", "node_h")};
  const Level level = build_level(ContainerId("ctr_c"), cs, all, es);
  // These places are written by hand and not taken from compute_auto_layout, which shows that
  // headings follow where the cards are now, even after a drag.
  std::unordered_map<std::string, BoardPos> pos{
      {"node_h", {300, 36}}, {"node_w", {40, 184}}, {"node_x", {600, 500}}};  // x dragged into its own row
  auto heads = level_headings(level, pos);
  // Three rows of cards plus the incoming column make four headings. A heading sits 18 above its
  // row and at the x of its card: 36 - 18 = 18, 184 - 18 = 166, 500 - 18 = 482. node_x belongs to
  // the same section as node_w, yet gets a heading of its own because it lies in another row.
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0].text, "BASE IDENTITY");
  EXPECT_EQ(heads[0].at, (BoardPos{300, 18}));
  EXPECT_EQ(heads[1].text, "HAIR & MAKEUP \u00b7 WARDROBES \u00b7 VOICE");
  EXPECT_EQ(heads[1].at, (BoardPos{40, 166}));
  EXPECT_EQ(heads[2].at, (BoardPos{600, 482}));
  EXPECT_EQ(heads[3].text, "INCOMING REFS");
}

TEST(CanvasFraming, FitBoundsAndZoomLimits) {
  Bounds b;
  EXPECT_EQ(fit_framing(b, 800, 400), std::nullopt);  // empty: nothing changes
  b.add(16, 14, 268, 140);
  // A small level in a big area: zoom stops at 1.0.
  auto f = fit_framing(b, 2000, 2000);
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->zoom, 1.0f);
  // The pan puts the top left corner of the bounds at a fixed margin of 22 across and 18 down, so
  // it is the margin less the scaled minimum: 22 - 16 * 1.0 = 6 and 18 - 14 * 1.0 = 4.
  EXPECT_FLOAT_EQ(f->pan.x, 22.0f - 16.0f);
  EXPECT_FLOAT_EQ(f->pan.y, 18.0f - 14.0f);
  // A huge level in a small area: zoom stops at 0.68.
  Bounds big;
  big.add(0, 0, 5000, 5000);
  // Fitting 5000 units into 300 points would need a zoom near 0.06. The lower limit wins, so a
  // level this large runs past the edges of the area after framing.
  EXPECT_FLOAT_EQ(fit_framing(big, 300, 200)->zoom, 0.68f);
  // In between: the smaller of the two ratios.
  Bounds mid;
  mid.add(0, 0, 1152, 360);  // 1200 x 400 with margins
  auto m = fit_framing(mid, 1000, 1000);
  // The ratios are 1000 / 1200 = 0.833 across and 1000 / 400 = 2.5 down. Taking the smaller one
  // keeps the whole width in view. As min_x is 0, the pan is just the margin, whatever the zoom.
  EXPECT_NEAR(m->zoom, 1000.0f / 1200.0f, 1e-5);
  EXPECT_NEAR(m->pan.x, 22.0f, 1e-5);
}

TEST(CanvasFraming, BoundsOfCardsAndPortals) {
  const std::vector<Container> cs{container("ctr_a", "A", ContainerKind::Scene),
                                  container("ctr_b", "B", ContainerKind::Shot)};
  const std::vector<GraphNode> ns{node("node_1", "One", "ctr_a", Json::object(), "med_1"), node("node_o", "Out"),
                                  node("node_b", "B", "ctr_b")};
  const std::vector<GraphEdge> es{edge("node_o", "node_1"), edge("node_o", "node_1"), edge("node_1", "node_b")};
  const Level level = build_level(ContainerId("ctr_a"), cs, ns, es);
  std::unordered_map<std::string, BoardPos> pos{{"node_1", {284, 36}}};
  // The outgoing column stands 96 to the right of the furthest card edge. node_1 is placed at x
  // 284 and is 216 wide, so its right edge is 500 and the column starts at 596.
  EXPECT_FLOAT_EQ(outgoing_column_x(level, pos), 96.0f + 500.0f);
  const Bounds b = framing_bounds(level, pos);
  // The card starts at 284, 36, so a minimum of 14 on both axes can come only from the portals. On
  // the far side, the outgoing portal sets max_x with its width of 188, and the media card sets
  // max_y with its height of 152.
  EXPECT_FLOAT_EQ(b.min_x, 14.0f);
  EXPECT_FLOAT_EQ(b.min_y, 14.0f);
  EXPECT_FLOAT_EQ(b.max_x, 596.0f + 188.0f);
  EXPECT_FLOAT_EQ(b.max_y, 36.0f + 152.0f);
  // Nothing placed and no portal: empty bounds.
  EXPECT_TRUE(framing_bounds(build_level(ContainerId("ctr_b"), cs, ns, {}), {}).empty);
  // No placed node: the outgoing column sits at 336.
  EXPECT_FLOAT_EQ(outgoing_column_x(level, {}), 336.0f);
}

TEST(CanvasFraming, ScrollZoomAndGrid) {
  struct Case {
    float zoom, dy, out;
  };
  // Scroll amounts up to 0.1 either way leave the zoom alone, so tiny wheel noise doesn't move the
  // board. A larger one changes it by 7.5 percent from 1.0. The last two rows would step past the
  // ends of the range and stop at 2.0 and 0.45.
  const Case cases[] = {{1.0f, 0.05f, 1.0f},  {1.0f, -0.1f, 1.0f},   {1.0f, 50.0f, 1.075f},
                        {1.0f, -50.0f, 0.925f}, {1.98f, 50.0f, 2.0f}, {0.46f, -500.0f, 0.45f}};
  for (const auto& c : cases) EXPECT_NEAR(zoom_after_scroll(c.zoom, c.dy), c.out, 1e-5) << c.dy;

  // The step is 24 times the zoom, and the first line is the pan modulo the step: 36 leaves 12 and
  // 32 leaves 8.
  auto g = grid_for({36, 32}, 1.0f);
  EXPECT_FLOAT_EQ(g.step, 24.0f);
  EXPECT_FLOAT_EQ(g.first_x, 12.0f);
  EXPECT_FLOAT_EQ(g.first_y, 8.0f);
  // At zoom 0.2 the plain step would be 4.8, so the limit of 12 applies. A negative pan is wrapped
  // upwards, -30 + 36 = 6 and -5 + 12 = 7; a plain fmod would keep the sign and give a first line
  // outside the area.
  auto neg = grid_for({-30, -5}, 0.2f);  // the step stops at 12; offsets stay non-negative
  EXPECT_FLOAT_EQ(neg.step, 12.0f);
  EXPECT_FLOAT_EQ(neg.first_x, 6.0f);
  EXPECT_FLOAT_EQ(neg.first_y, 7.0f);
  // The step has an upper limit too: 24 * 3 = 72 is cut to 48.
  EXPECT_FLOAT_EQ(grid_for({0, 0}, 3.0f).step, 48.0f);
}

TEST(CanvasWires, PairsNamesAndCounts) {
  const std::vector<Container> cs{container("ctr_a", "A", ContainerKind::Character),
                                  container("ctr_b", "B", ContainerKind::Scene),
                                  container("ctr_b2", "B inner", ContainerKind::Shot, "ctr_b"),
                                  container("ctr_c", "C", ContainerKind::Shot)};
  // node_b lives in ctr_b2, which is inside ctr_b. The project level shows only ctr_b, so a wire
  // to node_b has to be drawn to that outer container.
  const std::vector<GraphNode> ns{node("node_a1", "Mara headshot", "ctr_a"), node("node_a2", "Mara voice", "ctr_a"),
                                  node("node_a3", "Mara wardrobe", "ctr_a"), node("node_b", "Scene still", "ctr_b2"),
                                  node("node_c", "C still", "ctr_c")};
  {
    // Three edges from one node: one name.
    const std::vector<GraphEdge> es{edge("node_a1", "node_b"), edge("node_a1", "node_b"), edge("node_a1", "node_b")};
    const auto w = container_wires(build_level(std::nullopt, cs, ns, es), cs, ns, es);
    ASSERT_EQ(w.pairs.size(), 1u);
    EXPECT_EQ(w.pairs[0].target.str(), "ctr_b");  // mapped from the grandchild
    EXPECT_EQ(pair_label(w.pairs[0]), "Mara headshot");
    // Both counts are 1 although three edges run between the containers: repeated edges from the
    // same source to the same target are not counted again.
    EXPECT_EQ(w.in_count.at("ctr_b"), 1u);
    EXPECT_EQ(w.out_count.at("ctr_a"), 1u);
  }
  {
    const std::vector<GraphEdge> es{edge("node_a1", "node_b"), edge("node_a2", "node_b"), edge("node_a3", "node_b"),
                                    edge("node_a1", "node_c"), edge("node_b", "node_b")};
    const auto w = container_wires(build_level(std::nullopt, cs, ns, es), cs, ns, es);
    // The edge from node_b to itself starts and ends in ctr_b and makes no pair. What remains is
    // ctr_a to ctr_b with three source nodes, and ctr_a to ctr_c with one.
    ASSERT_EQ(w.pairs.size(), 2u);
    EXPECT_EQ(pair_label(w.pairs[0]), "3 refs \u00b7 Mara headshot");
    EXPECT_EQ(w.in_count.at("ctr_b"), 3u);
    // The two counts measure different things. ctr_b takes in three source nodes, while ctr_a has
    // four edges and three source nodes going out but counts 2, one for each target.
    EXPECT_EQ(w.out_count.at("ctr_a"), 2u);
  }
  ContainerPair long_names{ContainerId("a"), ContainerId("b"), {"A very long source node name", "x"}};
  // The name is cut to its first 13 characters and an ellipsis is added. "Mara headshot" above has
  // exactly 13 and stays whole.
  EXPECT_EQ(pair_label(long_names), "2 refs \u00b7 A very long s\u2026");
}

TEST(CanvasTexts, ContainerSummaries) {
  struct Case {
    ContainerKind kind;
    std::vector<std::pair<std::string, Json>> nodes;  // name, params
    std::vector<std::string> lines;
  };
  // Nodes are sorted by name or by the slot param: the ones called "x" are recognised by their
  // slot alone. In the long character row, Headshot and Detail fill the first line and the other
  // four nodes give 1 wardrobe and 3 looks. Where no name is recognised, the text falls back to a
  // plain node count.
  const Case cases[] = {
      {ContainerKind::Character, {{"Voice", Json::object()}}, {"Voice"}},
      {ContainerKind::Character,
       {{"Headshot", Json::object()}, {"Detail", Json::object()}, {"Coat", Json::object()}, {"Hair", Json::object()},
        {"Look 2", Json::object()}, {"x", Json{{"slot", "state"}}}},
       {"Headshot \u00b7 Detail", "1 Wardrobe \u00b7 3 Looks"}},
      {ContainerKind::Place, {{"Thing", Json::object()}, {"Other", Json::object()}}, {"2 nodes"}},
      {ContainerKind::Place, {{"Hero", Json::object()}, {"View 1", Json::object()}}, {"Neutral Hero \u00b7 Kept View"}},
      {ContainerKind::Place, {{"View 1", Json::object()}, {"x", Json{{"slot", "master"}}}}, {"Kept Views"}},
      {ContainerKind::Prop,
       {{"Headshot", Json::object()}, {"Size ref", Json{{"real_size_m", 1.8}}}},
       {"Anchor \u00b7 Size Ref", "Real size: 1.800 m"}},
      {ContainerKind::Prop, {{"Thing", Json::object()}}, {"1 node"}},
      {ContainerKind::Shot,
       {{"Still", Json::object()}, {"Still 2", Json::object()}, {"Take 1", Json::object()}},
       {"2 Stills \u00b7 1 Video"}},
      {ContainerKind::Free, {}, {"0 items"}},
      {ContainerKind::Scene, {{"Dialogue", Json::object()}}, {"1 Dialogue"}},
  };
  for (const auto& c : cases) {
    const std::vector<Container> cs{container("ctr_x", "X", c.kind)};
    std::vector<GraphNode> ns;
    for (size_t i = 0; i < c.nodes.size(); ++i)
      ns.push_back(node("node_" + std::to_string(i), c.nodes[i].first, "ctr_x", c.nodes[i].second));
    // The first expected line labels a failure, so a row added to the table needs at least one
    // line; an empty list would be read out of range.
    EXPECT_EQ(container_summary_lines(cs[0], cs, ns), c.lines) << c.lines[0];
  }
}

TEST(CanvasTexts, CountLinesAndPortalLines) {
  // The wording depends on which counts are zero. With both present the line gives refs and outs;
  // with only one, it names that one and adds the click hint, and outs are then called shots. With
  // neither, only the hint remains.
  EXPECT_EQ(container_count_line(2, 1), "\u2190 2 refs \u00b7 \u2192 1 out");
  EXPECT_EQ(container_count_line(0, 1), "\u2192 1 shot \u00b7 2\u00d7 click");
  EXPECT_EQ(container_count_line(0, 3), "\u2192 3 shots \u00b7 2\u00d7 click");
  EXPECT_EQ(container_count_line(1, 0), "\u2190 1 ref \u00b7 2\u00d7 click");
  EXPECT_EQ(container_count_line(0, 0), "Double-click to open \u2192");
  EXPECT_EQ(outgoing_wires_line(1), "1 wire \u00b7 click to open \u2192");
  EXPECT_EQ(outgoing_wires_line(2), "2 wires \u00b7 click to open \u2192");
}

TEST(CanvasTexts, NodeCardTexts) {
  {
    auto n = node("node_1", "x", std::nullopt, Json{{"summary", std::string(40, 'a')}});
    auto [a, b] = node_description_lines(n);
    // The text has no space to break at, so it is cut hard at 30 and the other 10 go to the second
    // line.
    EXPECT_EQ(a.size(), 30u);
    EXPECT_EQ(b.size(), 10u);
  }
  {
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "\u4e2d";
    auto n = node("node_1", "x", std::nullopt, Json{{"description", wide}});
    auto [a, b] = node_description_lines(n);
    // The limit counts bytes. This character takes three in UTF-8, so the 60 bytes split into 30
    // and 30; a limit of 30 characters would have put all twenty on the first line.
    EXPECT_EQ(a.size(), 30u);  // ten whole characters
    EXPECT_EQ(b.size(), 30u);
  }
  {
    auto n = node("node_1", "x", std::nullopt, Json{{"summary", 5}, {"prompt", "ignored"}});
    // A summary that is present but not a string still settles the choice: the prompt is not tried
    // next, and the card shows the default hint.
    EXPECT_EQ(node_description_lines(n).first, "Click to inspect in Options");
    auto words = node("node_2", "x", std::nullopt, Json{{"prompt", "A rainy street at night, neon signs   reflecting"}});
    auto [a, b] = node_description_lines(words);
    // The first 30 characters end just after "neon ", so the trailing space stays on the first
    // line. The run of three spaces in the second line shows that white space is kept as written.
    EXPECT_EQ(a, "A rainy street at night, neon ");
    EXPECT_EQ(b, "signs   reflecting");
  }
  // Real size is written with three decimals and height with two, so 0.25 becomes 0.250 and 1.8
  // becomes 1.80.
  EXPECT_EQ(node_size_line(node("n", "x", std::nullopt, Json{{"real_size_m", 0.25}})), "Real size: 0.250 m");
  EXPECT_EQ(node_size_line(node("n", "x", std::nullopt, Json{{"height_m", 1.8}})), "Height: 1.80 m");
  EXPECT_EQ(node_size_line(node("n", "x")), "");

  auto costed = node("n", "x");
  // The node builder leaves provenance empty, so a value has to be put in before the cost is
  // written through it. The nodes checked here each carry one cue at most, so the test fixes the
  // wording of a footer but not which cue wins when several are present.
  costed.provenance = ov_core::model::Provenance{};
  costed.provenance->quoted_cost_usd = 0.04;
  EXPECT_EQ(node_footer_line(costed), "$0.040");
  EXPECT_EQ(node_footer_line(node("n", "x", std::nullopt, Json{{"scene_bindings", "S1, S2"}})), "Scenes: S1, S2");
  auto by_agent = node("n", "x");
  by_agent.created_by = ov_core::model::Actor::agent("claude");
  EXPECT_EQ(node_footer_line(by_agent), "\u25cf Agent \u00b7 click to view");
  EXPECT_EQ(node_footer_line(node("n", "x")), "Click to view");
}

TEST(CanvasToolbar, Commands) {
  using namespace ov_core::commands;
  CanvasState st;
  // A name of nothing but spaces counts as no name. The command then makes one from the kind and
  // the given count plus one: 3 gives "Shot 4".
  st.new_container_name = "   ";
  auto c = std::get<cmd::CreateContainer>(create_container_command(st, 3));
  EXPECT_EQ(c.name, "Shot 4");
  EXPECT_EQ(c.kind, ContainerKind::Shot);
  EXPECT_EQ(c.parent_id, std::nullopt);
  EXPECT_EQ(c.recipe_id, std::nullopt);
  // Trimming also removes U+3000, the wide space used in East Asian text, which a trim limited to
  // ASCII would leave at the end of the name.
  st.new_container_name = "  Hero \u3000";
  st.new_container_kind = ContainerKind::Character;
  st.current_container = ContainerId("ctr_p");
  c = std::get<cmd::CreateContainer>(create_container_command(st, 0));
  EXPECT_EQ(c.name, "Hero");
  EXPECT_EQ(c.kind, ContainerKind::Character);
  EXPECT_EQ(c.parent_id, ContainerId("ctr_p"));

  auto gpu = std::get<cmd::AddNode>(add_gpu_vfx_command(st, 7));
  EXPECT_EQ(gpu.name, "GPU Key 8");
  // st still has ctr_p open from the step above, so the new node lands in that container. The AI
  // step below uses a fresh state and gets no container.
  EXPECT_EQ(gpu.container_id, ContainerId("ctr_p"));
  // The operation is written twice, in the node kind and in the params, and the two have to agree.
  EXPECT_EQ(std::get<ov_core::model::node_kind::GpuVfx>(gpu.kind).op_name, "chroma_key");
  EXPECT_EQ(gpu.params, (Json{{"op", "chroma_key"}}));
  EXPECT_EQ(gpu.provenance, std::nullopt);

  auto ai = std::get<cmd::AddNode>(add_ai_step_command(CanvasState{}, 0));
  EXPECT_EQ(ai.name, "AI Generate 1");
  EXPECT_EQ(ai.container_id, std::nullopt);
  const auto& kind = std::get<ov_core::model::node_kind::AiGenerate>(ai.kind);
  EXPECT_EQ(kind.provider_id, "sunra");
  EXPECT_EQ(kind.model_id, "live-selected");
  EXPECT_EQ(ai.params, (Json{{"prompt", ""}}));
}

TEST(CanvasHits, TopMostItemTakesThePointer) {
  // The list is in paint order, and the last item whose box holds the point wins. At 70, 70 all
  // three cards overlap and node_b is the last of them; at 150, 100 the port of node_a wins over
  // node_b because it comes later still.
  const std::vector<HitItem> items{
      {{PressTarget::Kind::ContainerCard, "ctr_a"}, {0, 0, 100, 100}},
      {{PressTarget::Kind::NodeCard, "node_a"}, {50, 50, 150, 150}},
      {{PressTarget::Kind::NodeCard, "node_b"}, {60, 60, 160, 160}},
      {{PressTarget::Kind::OutputPort, "node_a"}, {140, 90, 160, 110}},
  };
  EXPECT_EQ(top_most_hit(items, 10, 10)->id, "ctr_a");
  EXPECT_EQ(top_most_hit(items, 55, 55)->id, "node_a");
  EXPECT_EQ(top_most_hit(items, 70, 70)->id, "node_b");  // drawn last, on top
  EXPECT_EQ(top_most_hit(items, 150, 100)->kind, PressTarget::Kind::OutputPort);
  EXPECT_EQ(top_most_hit(items, 500, 500), std::nullopt);
}

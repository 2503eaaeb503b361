// The canvas view driven as a person would, headless: gestures in, actions out.
#include <gtest/gtest.h>

#include "canvas_board.hpp"
#include "canvas_fixtures.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/canvas/view.hpp"

using namespace ov_app::canvas_view;
using namespace canvas_fixtures;
using Json = ov_core::json::Value;
namespace cmd = ov_core::commands::cmd;
namespace keys = ov_app::ui::keys;

namespace {

// Adds by component, so a drag target can be written as a card's centre plus an offset. ImGui
// supplies its own operators only under IMGUI_DEFINE_MATH_OPERATORS; with that defined as well,
// these calls would become ambiguous.
ImVec2 operator+(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

// Unwraps in two steps: a Core action first, then the command inside it. Anything else is skipped
// without a word, so a test that must rule out other actions has to check actions.size() as well.
std::vector<cmd::ConnectNodes> connects(const std::vector<CanvasAction>& actions) {
  std::vector<cmd::ConnectNodes> out;
  for (const auto& a : actions)
    if (auto* core = std::get_if<canvas_action::Core>(&a))
      if (auto* c = std::get_if<cmd::ConnectNodes>(&core->command)) out.push_back(*c);
  return out;
}

// FocusMedia is an action in its own right and not a core command, so one get_if is enough here.
std::vector<canvas_action::FocusMedia> focuses(const std::vector<CanvasAction>& actions) {
  std::vector<canvas_action::FocusMedia> out;
  for (const auto& a : actions)
    if (auto* f = std::get_if<canvas_action::FocusMedia>(&a)) out.push_back(*f);
  return out;
}

// The same two-step unwrapping as connects, for a command type named by the caller. C must be one
// of the alternatives of the command variant, or get_if does not compile.
template <class C>
std::vector<C> commands_of(const std::vector<CanvasAction>& actions) {
  std::vector<C> out;
  for (const auto& a : actions)
    if (auto* core = std::get_if<canvas_action::Core>(&a))
      if (auto* c = std::get_if<C>(&core->command)) out.push_back(*c);
  return out;
}

// Three loose nodes at the project level, apart from each other.
void three_nodes(Board& b) {
  // Only node_a is tied to a media record; the click test relies on node_b having none.
  b.media = {media("med_a", "media/a.png", MediaKind::Image)};
  b.nodes = {node("node_a", "Alpha", std::nullopt, Json::object(), "med_a"), node("node_b", "Beta"),
             node("node_c", "Gamma")};
  // Board coordinates. The tests use (900, 600) as a spot of empty board, so a card moved or added
  // here must stay clear of it.
  b.settle({{"node_a", {20, 20}}, {"node_b", {400, 20}}, {"node_c", {400, 300}}});
}

}  // namespace

TEST(CanvasView, QuietFramesReturnNothingAndTheFirstFrameFrames) {
  Board b;
  b.containers = {container("ctr_a", "Mara", ContainerKind::Character)};
  EXPECT_TRUE(b.state.layout_pending);
  auto actions = b.ui.frames(3, b.draw);
  EXPECT_TRUE(actions.empty());
  // Drawing does the pending layout: it gives the container a place, frames the board and clears
  // the flag.
  EXPECT_FALSE(b.state.layout_pending);
  EXPECT_TRUE(b.state.positions.contains("ctr_a"));
  // Automatic framing keeps the zoom between 0.68 and 1.0. The wheel has a lower floor, 0.45,
  // checked further down.
  EXPECT_GE(b.state.zoom, 0.68f);
  EXPECT_LE(b.state.zoom, 1.0f);
}

TEST(CanvasView, ClickSelectsANodeAndShowsItsMedia) {
  Board b;
  three_nodes(b);
  auto actions = b.ui.click("card:node_a", b.draw);
  auto f = focuses(actions);
  // The whole list is counted, not just the focuses: selecting a card must not send a project
  // command along with the focus.
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].media_id, MediaId("med_a"));
  EXPECT_EQ(std::get<NodeId>(b.state.selection), NodeId("node_a"));
  // A node without media still asks for the inspector.
  actions = b.ui.click("card:node_b", b.draw);
  ASSERT_EQ(focuses(actions).size(), 1u);
  // The action is still sent, with an empty media id, so its receiver can tell "a node without
  // media" from "nothing was clicked".
  EXPECT_EQ(focuses(actions)[0].media_id, std::nullopt);
  // The empty board changes nothing.
  actions = b.ui.click_at(b.board_point(900, 600), b.draw);
  EXPECT_TRUE(actions.empty());
  // A click on the empty board does not clear the selection; node_b stays selected from the click
  // before.
  EXPECT_EQ(std::get<NodeId>(b.state.selection), NodeId("node_b"));
}

TEST(CanvasView, DraggingACardMovesOnlyItsPlace) {
  Board b;
  three_nodes(b);
  // A copy, because the drag changes the entry in the map.
  const BoardPos before = b.state.positions["node_b"];
  auto actions = b.ui.drag_between(b.center("card:node_b"), b.center("card:node_b") + ImVec2(60, 40), b.draw);
  EXPECT_TRUE(actions.empty());  // no command: a place is view state
  EXPECT_NEAR(b.state.positions["node_b"].x, before.x + 60, 0.01);
  EXPECT_NEAR(b.state.positions["node_b"].y, before.y + 40, 0.01);
  // At zoom 2 the same movement moves half as far on the board.
  b.state.zoom = 2.0f;
  // The zoom moves the cards on screen, so a frame is drawn before the next centre is taken; the
  // drag has to start on the card where it now lies.
  b.ui.frame(b.draw);
  const BoardPos p = b.state.positions["node_c"];
  b.ui.drag_between(b.center("card:node_c"), b.center("card:node_c") + ImVec2(40, 0), b.draw);
  // 40 points on screen divided by zoom 2 give 20 board units.
  EXPECT_NEAR(b.state.positions["node_c"].x, p.x + 20, 0.01);
}

TEST(CanvasView, PanningTheBoard) {
  Board b;
  three_nodes(b);
  // At zoom 1 the mouse goes 50 right and 20 up, and the pan is expected to be exactly that, so it
  // has to start at (0, 0).
  b.ui.drag_between(b.board_point(900, 600), b.board_point(950, 580), b.draw);
  EXPECT_NEAR(b.state.pan.x, 50, 0.01);
  EXPECT_NEAR(b.state.pan.y, -20, 0.01);
}

TEST(CanvasView, WireDraggedFromAPortOntoACardConnects) {
  Board b;
  three_nodes(b);
  auto actions = b.ui.drag_between(b.center("port:node_a"), b.center("card:node_b"), b.draw);
  auto c = connects(actions);
  // One action only: a wire finished by dragging connects without selecting its target. The click
  // route in the next test gives two.
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].from_node, NodeId("node_a"));
  EXPECT_EQ(c[0].from_port, "out");
  EXPECT_EQ(c[0].to_node, NodeId("node_b"));
  // The wire was let go over the body of the card, not over a port; the view fills in "in" by
  // itself.
  EXPECT_EQ(c[0].to_port, "in");
  EXPECT_FALSE(b.state.pending_wire);
}

TEST(CanvasView, ClickPortThenClickTargetConnectsAndSelectsTheTarget) {
  Board b;
  three_nodes(b);
  auto first = b.ui.click("port:node_a", b.draw);
  // The first click only arms the wire in view state. Nothing reaches the project until a target
  // is chosen.
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(b.state.pending_wire);
  EXPECT_EQ(*b.state.pending_wire, NodeId("node_a"));
  EXPECT_TRUE(b.ui.find("wire hint"));
  auto second = b.ui.click("card:node_c", b.draw);
  // The second click does two things: it sends ConnectNodes and, as the target becomes selected, a
  // FocusMedia.
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(connects(second).size(), 1u);
  EXPECT_EQ(connects(second)[0].to_node, NodeId("node_c"));
  EXPECT_EQ(focuses(second).size(), 1u);
  EXPECT_EQ(std::get<NodeId>(b.state.selection), NodeId("node_c"));
  EXPECT_FALSE(b.state.pending_wire);
}

TEST(CanvasView, WireReleasesThatDropOrKeepIt) {
  Board b;
  three_nodes(b);
  // Over the empty board: dropped.
  auto a = b.ui.drag_between(b.center("port:node_a"), b.board_point(900, 600), b.draw);
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(b.state.pending_wire);
  // Over its own card: kept.
  a = b.ui.drag_between(b.center("port:node_a"), b.center("card:node_a"), b.draw);
  EXPECT_TRUE(a.empty());
  // Kept, so that a drag that ends where it began still lets the person click a target next.
  ASSERT_TRUE(b.state.pending_wire);
  // A click on the empty board keeps it too.
  a = b.ui.click_at(b.board_point(900, 600), b.draw);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.state.pending_wire);
  // Dragging a card while a wire is pending does not move the card.
  const BoardPos c = b.state.positions["node_c"];
  b.ui.drag_between(b.center("card:node_c"), b.board_point(1000, 650), b.draw);
  // Compared exactly, without a tolerance: the card must not have been moved at all.
  EXPECT_EQ(b.state.positions["node_c"], c);
  // A click on the source card drops the wire without selecting it.
  b.ui.click("port:node_a", b.draw);
  ASSERT_TRUE(b.state.pending_wire);
  a = b.ui.click("card:node_a", b.draw);
  // No FocusMedia either: the click is used up by dropping the wire.
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(b.state.pending_wire);
}

TEST(CanvasView, WireReleasedOverOverlappingCardsGoesToTheTopMost) {
  Board b;
  b.nodes = {node("node_src", "Source"), node("node_under", "Under"), node("node_top", "Top")};
  // "Top" is drawn last and lies over "Under".
  b.settle({{"node_src", {20, 20}}, {"node_under", {400, 200}}, {"node_top", {440, 230}}});
  // This point is (100, 60) into "Under" and (60, 30) into "Top", so both cards lie beneath the
  // mouse and only the drawing order can decide.
  const ImVec2 overlap = b.board_point(500, 260);
  auto a = b.ui.drag_between(b.center("port:node_src"), overlap, b.draw);
  auto c = connects(a);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].to_node, NodeId("node_top"));
  // A plain click there selects the top card as well.
  a = b.ui.click_at(overlap, b.draw);
  EXPECT_EQ(std::get<NodeId>(b.state.selection), NodeId("node_top"));
}

TEST(CanvasView, LevelsEscapeAndBreadcrumbs) {
  Board b;
  b.containers = {container("ctr_scene", "Night", ContainerKind::Scene),
                  container("ctr_shot", "Shot 1", ContainerKind::Shot, "ctr_scene")};
  b.nodes = {node("node_1", "Still", "ctr_shot", Json::object(), "med_1"), node("node_2", "Other", "ctr_scene")};
  b.settle({{"ctr_scene", {20, 40}}});
  // A double-click selects, focuses the cover (once per click) and enters.
  auto a = b.ui.double_click("card:ctr_scene", b.draw);
  EXPECT_EQ(focuses(a).size(), 2u);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_scene"));
  // Entering a level only asks for a layout; the next frame carries it out, which is why a frame
  // is drawn before the cards are looked for.
  EXPECT_TRUE(b.state.layout_pending);
  b.ui.frame(b.draw);
  EXPECT_FALSE(b.state.layout_pending);
  EXPECT_TRUE(b.ui.find("crumb:ctr_scene"));
  EXPECT_TRUE(b.ui.find("card:ctr_shot"));
  EXPECT_TRUE(b.ui.find("card:node_2"));
  // node_1 belongs to ctr_shot, one level further down. A level shows its direct children, not
  // what lies inside them.
  EXPECT_FALSE(b.ui.find("card:node_1"));

  b.ui.frames(20, b.draw);  // a pause, or the next clicks would count on from the last two
  b.ui.double_click("card:ctr_shot", b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_shot"));
  b.ui.frame(b.draw);
  // A crumb goes to its level.
  b.ui.click("crumb:ctr_scene", b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_scene"));
  b.ui.frame(b.draw);

  // Escape with a wire pending drops the wire and stays; the next one goes up a level.
  b.ui.click("port:node_2", b.draw);
  ASSERT_TRUE(b.state.pending_wire);
  b.ui.press_key(keys::Escape, b.draw);
  EXPECT_FALSE(b.state.pending_wire);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_scene"));

  // Escape in the name field belongs to the field.
  b.ui.click("Container name", b.draw);
  b.ui.type("Hero", b.draw);
  b.ui.press_key(keys::Escape, b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_scene"));

  // The Escape before this one also took the focus from the name field, so this one reaches the
  // board and goes up from ctr_scene.
  b.ui.press_key(keys::Escape, b.draw);
  EXPECT_EQ(b.state.current_container, std::nullopt);
  b.ui.press_key(keys::Escape, b.draw);  // nothing above the project level
  EXPECT_EQ(b.state.current_container, std::nullopt);
}

// The key goes down and up again with no frame in between. A view that looked only at whether the
// key is held while drawing would miss it.
TEST(CanvasView, EscapeTappedBetweenTwoFramesLeavesOneLevel) {
  Board b;
  b.containers = {container("ctr_a", "A", ContainerKind::Scene),
                  container("ctr_b", "B", ContainerKind::Shot, "ctr_a")};
  b.state.current_container = ContainerId("ctr_b");
  b.settle();
  b.ui.tap_key(keys::Escape, b.draw);
  // Further frames would show an Escape that is counted twice: a second count would go past ctr_a
  // to the project level.
  b.ui.frames(2, b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_a"));
  b.ui.tap_key(keys::Escape, b.draw);
  EXPECT_EQ(b.state.current_container, std::nullopt);
}

TEST(CanvasView, BackAndProjectCanvasButtons) {
  Board b;
  b.containers = {container("ctr_a", "A", ContainerKind::Scene),
                  container("ctr_b", "B", ContainerKind::Shot, "ctr_a")};
  b.state.current_container = ContainerId("ctr_b");
  b.ui.frame(b.draw);
  b.ui.click("\u2190 Back", b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_a"));
  b.ui.frame(b.draw);
  b.ui.click("Project Canvas", b.draw);
  EXPECT_EQ(b.state.current_container, std::nullopt);
  // "Project Canvas" at the project level frames again.
  b.ui.frame(b.draw);
  EXPECT_FALSE(b.state.layout_pending);
  b.ui.click("Project Canvas", b.draw);
  b.state.zoom = 1.7f;
  b.ui.frame(b.draw);  // the pending framing already ran in the click's last frame
  // There is no level above the project, so the button is not drawn there.
  EXPECT_FALSE(b.ui.find("\u2190 Back"));
  // A current container that vanished: Back returns to the project level.
  b.state.current_container = ContainerId("ctr_gone");
  b.ui.frame(b.draw);
  b.ui.click("\u2190 Back", b.draw);
  EXPECT_EQ(b.state.current_container, std::nullopt);
}

TEST(CanvasView, PortalsSelectAndEnter) {
  Board b;
  b.containers = {container("ctr_a", "A", ContainerKind::Scene), container("ctr_b", "B", ContainerKind::Shot)};
  b.nodes = {node("node_a", "In A", "ctr_a"), node("node_b", "In B", "ctr_b", Json::object(), "med_b"),
             node("node_b2", "Also B", "ctr_b")};
  // Seen from A, the wire coming from node_b makes an in portal named after that node, and the
  // wire going to node_b2 makes an out portal named after the container, ctr_b.
  b.edges = {edge("node_b", "node_a"), edge("node_a", "node_b2")};
  b.state.current_container = ContainerId("ctr_a");
  b.settle();
  auto a = b.ui.click("in_portal:node_b", b.draw);
  ASSERT_EQ(focuses(a).size(), 1u);
  EXPECT_EQ(focuses(a)[0].media_id, MediaId("med_b"));
  EXPECT_EQ(std::get<NodeId>(b.state.selection), NodeId("node_b"));
  // A single click on an in portal selects the far node but stays on this level, whereas a single
  // click on an out portal, next, enters at once.
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_a"));
  b.ui.click("out_portal:ctr_b", b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_b"));
  // Lets time pass, so that the click before and the double-click to come are not counted as one
  // series.
  b.ui.frames(20, b.draw);
  b.ui.double_click("out_portal:ctr_a", b.draw);  // from B's side, A is where the wire goes... and back
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_a"));
  b.ui.frames(20, b.draw);
  // The double-click enters the container that holds node_b, where the single click above only
  // selected the node.
  b.ui.double_click("in_portal:node_b", b.draw);
  EXPECT_EQ(b.state.current_container, ContainerId("ctr_b"));
}

TEST(CanvasView, ToolbarButtons) {
  Board b;
  b.containers = {container("ctr_1", "One", ContainerKind::Scene), container("ctr_2", "Two", ContainerKind::Shot),
                  container("ctr_3", "Three", ContainerKind::Shot)};
  b.settle();
  auto a = b.ui.click("+ Container", b.draw);
  auto made = commands_of<cmd::CreateContainer>(a);
  ASSERT_EQ(made.size(), 1u);
  // The number is the count of containers of any kind plus one: three exist, so 4. Counting only
  // the two shots would give "Shot 3".
  EXPECT_EQ(made[0].name, "Shot 4");
  EXPECT_EQ(made[0].kind, ContainerKind::Shot);

  // A typed name, trimmed, and the field emptied afterwards.
  b.ui.click("Container name", b.draw);
  b.ui.type("  Hero  ", b.draw);
  b.ui.click("ctr_kind", b.draw);
  b.ui.frame(b.draw);  // the list appears
  b.ui.click("kind:Character", b.draw);
  EXPECT_EQ(b.state.new_container_kind, ContainerKind::Character);
  a = b.ui.click("+ Container", b.draw);
  made = commands_of<cmd::CreateContainer>(a);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "Hero");
  EXPECT_EQ(made[0].kind, ContainerKind::Character);
  // An empty field is what gives the numbered default name, as in the first click; a leftover
  // "Hero" would name the next container too.
  EXPECT_TRUE(b.state.new_container_name.empty());

  a = b.ui.click("+ GPU VFX", b.draw);
  auto nodes = commands_of<cmd::AddNode>(a);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "GPU Key 1");
  a = b.ui.click("+ AI Step", b.draw);
  nodes = commands_of<cmd::AddNode>(a);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "AI Generate 1");

  // Auto-Layout puts a moved card back and resets the view; Fit frames.
  b.state.positions["ctr_1"] = {700, 500};
  b.state.zoom = 1.6f;
  b.ui.click("Auto-Layout", b.draw);
  // The place comes from the layout alone; the (700, 500) set above must leave no trace.
  EXPECT_EQ(b.state.positions["ctr_1"], (BoardPos{449, 28}));
  EXPECT_EQ(b.state.pan, (BoardPos{32, 24}));
  EXPECT_EQ(b.state.zoom, 1.0f);
  b.state.zoom = 1.9f;
  b.ui.click("Fit", b.draw);
  // Fit keeps to the same range as the first framing, so 1.9 has to come down to 1.0 or less.
  EXPECT_LE(b.state.zoom, 1.0f);
  EXPECT_GE(b.state.zoom, 0.68f);
}

TEST(CanvasView, WheelZoomsByPointsPerNotch) {
  Board b;
  three_nodes(b);
  // The wheel acts on what lies under the mouse, so the mouse is put over the empty board and a
  // frame drawn before scrolling.
  b.ui.move_mouse(b.board_point(900, 600));
  b.ui.frame(b.draw);
  b.ui.scroll(1.0f, b.draw);
  // A notch adds to the zoom rather than multiplying it: 0.0015 for each point scrolled.
  EXPECT_NEAR(b.state.zoom, 1.0f + kWheelPointsPerNotch * 0.0015f, 1e-5);
  for (int i = 0; i < 30; ++i) b.ui.scroll(-1.0f, b.draw);
  // Thirty notches down run into the lower limit, and the zoom stays at exactly that value.
  EXPECT_FLOAT_EQ(b.state.zoom, 0.45f);
}

TEST(CanvasView, AnAgentsNodeAppearsWithoutInput) {
  Board b;
  three_nodes(b);
  b.nodes.push_back(node("node_agent", "From the agent"));
  b.nodes.back().created_by = ov_core::model::Actor::agent("claude");
  // The version tells the view that the records changed. Tests that edit them after a settled
  // frame raise it, so that nothing derived from the old records is used again.
  ++b.records_version;
  auto a = b.ui.frame(b.draw);
  // The view gives the new node a place by itself; as a place is view state, no command results.
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.state.positions.contains("node_agent"));
  EXPECT_TRUE(b.ui.find("card:node_agent"));
}

TEST(CanvasView, HoveringANodeAsksForItsDownstreamOnce) {
  Board b;
  three_nodes(b);
  b.edges = {edge("node_a", "node_b")};
  ++b.records_version;
  // The answer is set by hand and not worked out from the edges; the test is about when the view
  // asks.
  b.downstream_answer = {NodeId("node_b")};
  b.ui.move_mouse(b.center("card:node_a"));
  // Cleared just before the frame, so the list holds what this one frame asked.
  b.downstream_asked.clear();
  b.ui.frame(b.draw);
  EXPECT_EQ(b.downstream_asked, (std::vector<std::string>{"node_a"}));
  b.ui.move_mouse(b.board_point(900, 600));
  b.downstream_asked.clear();
  b.ui.frame(b.draw);
  EXPECT_TRUE(b.downstream_asked.empty());
}

TEST(CanvasView, ANodeHoveredOverManyFramesIsLookedUpOncePerRecordsVersion) {
  Board b;
  three_nodes(b);
  b.edges = {edge("node_a", "node_b"), edge("node_b", "node_c")};
  ++b.records_version;
  b.downstream_answer = {NodeId("node_b"), NodeId("node_c")};
  b.ui.frame(b.draw);
  b.downstream_asked.clear();
  b.ui.move_mouse(b.center("card:node_a"));
  b.ui.frames(5, b.draw);
  EXPECT_EQ(b.downstream_asked, (std::vector<std::string>{"node_a"}));
  // Over another card and back: each node is asked once.
  b.ui.move_mouse(b.center("card:node_b"));
  b.ui.frames(2, b.draw);
  b.ui.move_mouse(b.center("card:node_a"));
  b.ui.frames(2, b.draw);
  // node_a is hovered twice but asked once, so the answers are kept for each node and not just for
  // the last one hovered.
  EXPECT_EQ(b.downstream_asked, (std::vector<std::string>{"node_a", "node_b"}));
  EXPECT_EQ(b.state.counters.downstream_lookups, 2u);
  // The records changed: the answer may have too.
  b.edges.push_back(edge("node_a", "node_c"));
  ++b.records_version;
  b.ui.frames(3, b.draw);
  // The mouse still rests on node_a, so only that one is asked again; node_b's old answer is not
  // renewed until it is needed.
  EXPECT_EQ(b.downstream_asked, (std::vector<std::string>{"node_a", "node_b", "node_a"}));
}

// Selection and pending wire hold ids, which can outlive their records, for instance when
// something other than this view deletes them. Drawing must cope with a lookup that finds nothing.
TEST(CanvasView, ASelectionOfADeletedRecordIsHarmless) {
  Board b;
  three_nodes(b);
  b.state.selection = NodeId("node_deleted");
  b.state.pending_wire = NodeId("node_deleted");
  EXPECT_NO_THROW(b.ui.frames(2, b.draw));
  // The selection can hold either kind of id, so the container side is tried too, with the stale
  // wire still pending.
  b.state.selection = ContainerId("ctr_deleted");
  EXPECT_NO_THROW(b.ui.frames(2, b.draw));
}

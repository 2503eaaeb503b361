// Slots, labels, bands, sections, cover media, the container-tree walks and text shortening.
#include <gtest/gtest.h>

#include "canvas_fixtures.hpp"
#include "ov/views/canvas/slots.hpp"

using namespace ov_app::canvas_view;
using namespace canvas_fixtures;
using Json = ov_core::json::Value;

TEST(CanvasSlots, SlotFromExplicitParameterOrName) {
  struct Case {
    std::string name;
    Json params;
    std::string slot;
  };
  // An explicit slot text wins over the name and comes out trimmed and in lower case, even one
  // outside the known set such as "MyOwn_Slot". Otherwise words in the name decide, regardless of
  // case: HEADSHOT also contains "shot", yet must not end as "still" the way "Shot 12" does. An
  // empty name falls to "general".
  const Case cases[] = {
      {"Hero Wardrobe Look", Json::object(), "wardrobe"},  // row 4 before rows 5 and 11
      {"Timeline notes", Json::object(), "dialogue"},      // contains "line"
      {"Establishing wide", Json::object(), "hero_plate"},
      {"Reverse angle", Json::object(), "kept_view"},
      {"", Json::object(), "general"},
      {"Mara HEADSHOT v2", Json::object(), "headshot"},
      {"Body turn", Json::object(), "body_rotation"},
      {"Car 3D mesh", Json::object(), "model_3d"},
      {"Take 3", Json::object(), "video"},
      {"Shot 12", Json::object(), "still"},
      {"Bible", Json::object(), "profile"},
      {"Whatever", Json{{"slot", "  Headshot "}}, "headshot"},
      {"Whatever", Json{{"slot", "Master"}}, "master"},
      {"Whatever", Json{{"slot", "MyOwn_Slot"}}, "myown_slot"},
      {"Hero plate", Json{{"slot", "   "}}, "hero_plate"},  // blank slot: the name decides
      {"Hero plate", Json{{"slot", 3}}, "hero_plate"},      // not a text: the name decides
      {"Hero plate", Json::array(), "hero_plate"},          // params not an object
  };
  for (const auto& c : cases) {
    auto n = node("node_1", c.name, std::nullopt, c.params);
    // The parameters go into the message because several cases share a name.
    EXPECT_EQ(node_slot(n), c.slot) << c.name << " " << c.params.dump();
  }
}

TEST(CanvasSlots, LabelBandAndCoverWeight) {
  struct Case {
    std::string slot;
    std::string label;
    int band;
    int weight;
  };
  // Band and cover weight are separate: "anchor" and "state" share band 1 but weigh 100 and 40.
  // Nor does a label identify a slot, as "master" and "kept_view" share one with weights 40 and
  // 70. An unknown slot gets the same answers as "general".
  const Case cases[] = {
      {"profile", "PROFILE & BIBLE", 0, 40},
      {"headshot", "ANCHOR HEADSHOT", 1, 100},
      {"anchor", "PROP ANCHOR", 1, 100},
      {"state", "HAIR & MAKEUP / STATE", 1, 40},
      {"still", "SHOT STILL", 1, 100},
      {"video", "VIDEO TAKE", 2, 90},
      {"body_rotation", "5-VIEW BODY ROTATION", 2, 70},
      {"master", "KEPT VIEW / MASTER", 3, 40},
      {"kept_view", "KEPT VIEW / MASTER", 3, 70},
      {"dialogue", "DIALOGUE", 3, 10},
      {"voice", "VOICE", 3, 10},
      {"styled_pass", "STYLED PASS", 4, 90},
      {"size_reference", "1.80M SIZE REF", 4, 40},
      {"wardrobe", "WARDROBE", 2, 60},
      {"general", "NODE", 5, 40},
      {"something_else", "NODE", 5, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slot_display_label(c.slot), c.label) << c.slot;
    EXPECT_EQ(slot_band(c.slot), c.band) << c.slot;
    EXPECT_EQ(slot_cover_weight(c.slot), c.weight) << c.slot;
  }
}

TEST(CanvasSlots, SectionsAndHeadings) {
  struct Case {
    ContainerKind kind;
    std::string slot;
    int section;
  };
  // The sound slots, voice and dialogue, land in section 1 for each kind they are tried with here,
  // a free container included.
  const Case cases[] = {
      {ContainerKind::Character, "headshot", 0}, {ContainerKind::Character, "stand_in", 0},
      {ContainerKind::Character, "wardrobe", 1}, {ContainerKind::Character, "voice", 1},
      {ContainerKind::Place, "model_3d", 0},     {ContainerKind::Place, "kept_view", 1},
      {ContainerKind::Prop, "anchor", 0},        {ContainerKind::Prop, "size_reference", 1},
      {ContainerKind::Scene, "still", 0},        {ContainerKind::Scene, "dialogue", 1},
      {ContainerKind::Shot, "voice", 1},         {ContainerKind::Free, "general", 0},
      {ContainerKind::Free, "dialogue", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_section(c.kind, c.slot), c.section) << c.slot;
  EXPECT_EQ(slot_section_heading(ContainerKind::Character, 1), "HAIR & MAKEUP \u00b7 WARDROBES \u00b7 VOICE");
  EXPECT_EQ(slot_section_heading(ContainerKind::Character, 0), "BASE IDENTITY");
  EXPECT_EQ(slot_section_heading(ContainerKind::Place, 0), "SURVEY MASTER & 3D");
  EXPECT_EQ(slot_section_heading(ContainerKind::Prop, 1), "3D & SCALE");
  EXPECT_EQ(slot_section_heading(ContainerKind::Shot, 1), "SOUND & DIALOGUE");
  // A free container still splits its slots into sections 0 and 1, as the table shows, but both
  // carry the same heading.
  EXPECT_EQ(slot_section_heading(ContainerKind::Free, 0), "NODES");
  EXPECT_EQ(slot_section_heading(ContainerKind::Free, 1), "NODES");
}

TEST(CanvasSlots, CoverMedia) {
  // ctr_a, ctr_b and ctr_c form one chain of parents, so ctr_c is a grandchild of ctr_a; ctr_empty
  // stands apart and gets no nodes.
  const std::vector<Container> cs{container("ctr_a", "A", ContainerKind::Character),
                                  container("ctr_b", "B", ContainerKind::Free, "ctr_a"),
                                  container("ctr_c", "C", ContainerKind::Free, "ctr_b"),
                                  container("ctr_empty", "E", ContainerKind::Free)};
  {
    // Equal scores: the later node wins.
    std::vector<GraphNode> ns{node("node_1", "Still one", "ctr_a", Json::object(), "med_1"),
                              node("node_2", "Still two", "ctr_a", Json::object(), "med_2")};
    // A search that replaced its best only on a higher score would return med_1 here.
    EXPECT_EQ(container_cover_media(cs[0], cs, ns), MediaId("med_2"));
  }
  {
    // An anchored profile (40 + 20) loses to a headshot (100), wherever it lies.
    std::vector<GraphNode> ns{node("node_1", "Headshot", "ctr_a", Json::object(), "med_h"),
                              node("node_2", "Bible", "ctr_a", Json{{"is_anchor", true}}, "med_p")};
    EXPECT_EQ(container_cover_media(cs[0], cs, ns), MediaId("med_h"));
  }
  {
    // Found only in a grandchild; nodes without media never count.
    std::vector<GraphNode> ns{node("node_1", "Headshot", "ctr_a"),
                              node("node_2", "Voice line", "ctr_c", Json::object(), "med_v")};
    // The headshot slot weighs 100 but this node has no media, so the voice line wins with a
    // weight of 10 from two levels down.
    EXPECT_EQ(container_cover_media(cs[0], cs, ns), MediaId("med_v"));
    EXPECT_EQ(container_cover_media(cs[3], cs, ns), std::nullopt);
  }
  {
    // A "is_anchor" that is not JSON true adds nothing.
    std::vector<GraphNode> ns{node("node_1", "Wardrobe", "ctr_a", Json{{"is_anchor", "yes"}}, "med_w"),
                              node("node_2", "Turnaround", "ctr_a", Json::object(), "med_t")};
    // A wardrobe weighs 60. Were the text "yes" taken as true, the bonus of 20 would lift it to
    // 80, past the 70 of a body rotation.
    EXPECT_EQ(container_cover_media(cs[0], cs, ns), MediaId("med_t"));
  }
}

TEST(CanvasSlots, DescendantsStopAtLoops) {
  std::vector<Container> cs{container("ctr_a", "A", ContainerKind::Free, "ctr_b"),
                            container("ctr_b", "B", ContainerKind::Free, "ctr_a"),
                            container("ctr_c", "C", ContainerKind::Free, "ctr_b")};
  std::unordered_set<std::string> set;
  // Going down from ctr_a reaches ctr_b, whose children are ctr_a again and ctr_c. An id already
  // seen must not be walked again or this would never end. The result includes the starting
  // container itself.
  collect_descendant_containers(cs[0], cs, set);
  EXPECT_EQ(set, (std::unordered_set<std::string>{"ctr_a", "ctr_b", "ctr_c"}));
}

TEST(CanvasSlots, AncestorAtLevel) {
  std::vector<Container> cs{container("ctr_root", "R", ContainerKind::Free),
                            container("ctr_mid", "M", ContainerKind::Free, "ctr_root"),
                            container("ctr_leaf", "L", ContainerKind::Free, "ctr_mid"),
                            container("ctr_orphan", "O", ContainerKind::Free, "ctr_gone"),
                            container("ctr_x", "X", ContainerKind::Free, "ctr_y"),
                            container("ctr_y", "Y", ContainerKind::Free, "ctr_x")};
  // An empty level stands for the top, so the answer is the ancestor without a parent. Given a
  // level, it is the one whose parent is that level, which can be the starting container itself:
  // ctr_leaf under ctr_mid gives ctr_leaf.
  const std::optional<ContainerId> none;
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_leaf"), none, cs), ContainerId("ctr_root"));
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_leaf"), ContainerId("ctr_root"), cs), ContainerId("ctr_mid"));
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_leaf"), ContainerId("ctr_mid"), cs), ContainerId("ctr_leaf"));
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_mid"), ContainerId("ctr_mid"), cs), std::nullopt);  // the level
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_orphan"), none, cs), std::nullopt);  // broken parent link
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_x"), none, cs), std::nullopt);       // a loop
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_missing"), none, cs), std::nullopt);

  // A chain of 40 links: the walk gives up after 32.
  std::vector<Container> chain{container("ctr_0", "0", ContainerKind::Free)};
  for (int i = 1; i < 40; ++i)
    chain.push_back(container("ctr_" + std::to_string(i), "n", ContainerKind::Free, "ctr_" + std::to_string(i - 1)));
  // ctr_39 lies 39 links below ctr_0, past the limit, so even an unbroken chain ends with no
  // answer; ctr_20 needs only 20 and finds the root.
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_39"), none, chain), std::nullopt);
  EXPECT_EQ(ancestor_at_level(ContainerId("ctr_20"), none, chain), ContainerId("ctr_0"));
}

TEST(CanvasSlots, TruncateCountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string text;
    size_t limit;
    std::string out;
  };
  // The limit counts the ellipsis: "abcdef" at 4 keeps three letters and adds one. Text that fits
  // exactly is unchanged, a limit of 1 leaves only the ellipsis, and 0 leaves nothing.
  const Case cases[] = {
      {"abcdef", 4, "abc\u2026"},
      {"abcd", 4, "abcd"},
      {"", 4, ""},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // two-byte characters count once
      {"\u4e2d\u6587\u5b57", 3, "\u4e2d\u6587\u5b57"},
      {"\U0001F3AC\U0001F3AC\U0001F3AC", 2, "\U0001F3AC\u2026"},
      {"abc", 0, ""},  // no room at all
      {"", 0, ""},
      {"abc", 1, "\u2026"},
      {"ab\xff\xfe", 3, "ab\u2026"},  // ill-formed bytes count as characters and are cut whole
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_str(c.text, c.limit), c.out) << c.text << " " << c.limit;
}

TEST(CanvasSlots, SplitAtCharacterBoundary) {
  const std::string ascii(40, 'a');
  // The limit here is in bytes, unlike that of truncate_str, which counts characters.
  auto [a1, a2] = split_at_char_boundary(ascii, 30);
  EXPECT_EQ(a1.size(), 30u);
  EXPECT_EQ(a2.size(), 10u);
  std::string wide;
  for (int i = 0; i < 15; ++i) wide += "\u4e2d";  // 3 bytes each
  // Ten characters take 30 bytes and the eleventh covers bytes 30 to 32, so a cut at 31 would
  // split it. The cut moves back to 30, and the other five characters make the 15 bytes left.
  auto [w1, w2] = split_at_char_boundary(wide, 31);
  EXPECT_EQ(w1.size(), 30u);
  EXPECT_EQ(w2.size(), 15u);
  // Text shorter than the limit stays whole in the first part, and the second part is empty.
  auto [s1, s2] = split_at_char_boundary("short", 30);
  EXPECT_EQ(s1, "short");
  EXPECT_TRUE(s2.empty());
}

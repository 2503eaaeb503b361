// Provenance, node kinds, graph nodes and edges.
#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.hpp"
#include "ov/core/model/graph.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;
using namespace ov_test;

namespace {

// Pins the JSON contract of a graph's records: where a node came from, what kind it is, the node
// itself and the edges between nodes. Records are written as text or as a value tree and compared
// with exact strings, and bad input must fail with a given message. Input can go through three
// readers, straight from text, from a parsed value or from a buffered node, because they don't
// accept quite the same things. A separate check refuses a node whose quoted cost is not finite.
const char* kEmptyProvenanceText =
    R"({"input_node_ids":[],"input_media_ids":[],"provider_id":null,"model_id":null,"prompt_as_sent":null,)"
    R"("quoted_cost_usd":null,"preview_ref":null})";

// Gives a node with its container, output and provenance unset, so a test fills in just what it
// needs. Dereferencing parse_value relies on the literal being valid JSON.
GraphNode sample_node() {
  GraphNode n;
  n.id = ids::NodeId("node_1");
  n.name = "Key";
  n.kind = node_kind::GpuVfx{"chroma_key"};
  n.params = *parse_value(R"({"strength":0.5,"media_id":"med_9"})");
  n.created_by = Actor::human();
  n.created_at = at();
  return n;
}

// Builds a GraphNode object around the fields under test. The text is spliced in front of
// created_by, so unless empty it must end with a comma, as in "stale":false, or the JSON won't
// parse. The required params and stale are left to the caller, which is how the missing-field
// cases are made.
std::string node_object(const std::string& extra_fields) {
  return R"({"id":"node_1","name":"N","kind":{"kind":"media_input"},)" + extra_fields +
         R"("created_by":{"type":"human"},"created_at":"2025-03-01T12:00:00Z"})";
}

}  // namespace

TEST(ProvenanceJson, FormsAndNulls) {
  auto p = from_text<Provenance>(R"({"input_node_ids":[],"input_media_ids":[]})");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(*p, Provenance{});
  // Unset optional fields are written as null rather than dropped, so an object read with two
  // fields is written with seven.
  EXPECT_EQ(to_text(*p), kEmptyProvenanceText);

  // An id that names no node is kept as it is: reading and writing the record doesn't look ids up
  // in a graph.
  Provenance full{{ids::NodeId("node_a"), ids::NodeId("no such node")}, {ids::MediaId("med_1")}, "fal",
                  "flux",   "a red door",   2.0,   "media/cache/p.png"};
  EXPECT_EQ(to_text(full),
            R"({"input_node_ids":["node_a","no such node"],"input_media_ids":["med_1"],"provider_id":"fal",)"
            R"("model_id":"flux","prompt_as_sent":"a red door","quoted_cost_usd":2.0,"preview_ref":"media/cache/p.png"})");
  // The value tree prints its keys in alphabetical order, where to_text keeps the record's own
  // field order, so the two need separate expected strings.
  EXPECT_EQ(print(to_value(full)),
            R"({"input_media_ids":["med_1"],"input_node_ids":["node_a","no such node"],"model_id":"flux",)"
            R"("preview_ref":"media/cache/p.png","prompt_as_sent":"a red door","provider_id":"fal","quoted_cost_usd":2.0})");
  full.quoted_cost_usd = 0.35;
  EXPECT_NE(to_text(full).find(R"("quoted_cost_usd":0.35,)"), std::string::npos);
  for (ReadPath path : {ReadPath::Text, ReadPath::Value, ReadPath::Buffered}) {
    auto back = read_as<Provenance>(path, to_text(full));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);
  }
}

TEST(ProvenanceJson, Reading) {
  // A null third field marks input that must read; otherwise it is text expected in the error. The
  // two id lists are required and can't be null, while the other five fields may be missing. The
  // array form lists fields by position and has no such leeway: it needs exactly seven elements,
  // with null for an unset one. Unknown keys are skipped, but a repeated known key is an error.
  std::vector<ReadCase> cases = {
      {R"({"input_node_ids":[]})", ReadPath::Text, "missing field `input_media_ids`"},
      {"{}", ReadPath::Text, "missing field `input_node_ids`"},
      {R"({"input_node_ids":null,"input_media_ids":[]})", ReadPath::Value, "invalid type: null, expected a sequence"},
      {R"({"input_node_ids":[1],"input_media_ids":[]})", ReadPath::Value, "invalid type: integer `1`, expected a string"},
      {R"({"input_node_ids":[],"input_media_ids":[],"quoted_cost_usd":3,"future":{"x":[1]}})", ReadPath::Text, nullptr},
      {R"({"input_node_ids":[],"input_media_ids":[],"quoted_cost_usd":"3"})", ReadPath::Text,
       "invalid type: string \"3\", expected f64"},
      {R"({"input_node_ids":[],"input_media_ids":[],"model_id":"a","model_id":"b"})", ReadPath::Buffered,
       "duplicate field `model_id`"},
      {R"([[],[],null,null,null,null,null])", ReadPath::Text, nullptr},
      {R"([[],[],null,null,null,null])", ReadPath::Value, "invalid length 6, expected struct Provenance with 7 elements"},
      {R"([[],[],null,null,null,null,null,null])", ReadPath::Value, "invalid length 8"},
  };
  expect_reads<Provenance>(cases);
  // The integer 3 is taken as a double and written back as 3.0. The unknown key is lost on
  // writing, not carried along.
  auto cost = from_text<Provenance>(R"({"input_node_ids":[],"input_media_ids":[],"quoted_cost_usd":3,"future":1})");
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(cost->quoted_cost_usd, 3.0);
  EXPECT_EQ(to_text(*cost).find("future"), std::string::npos);
  EXPECT_NE(to_text(*cost).find(R"("quoted_cost_usd":3.0)"), std::string::npos);
  EXPECT_EQ(from_text<Provenance>(R"([[],[],null,null,null,null,null])").value(), Provenance{});
}

TEST(NodeKindJson, TextAndValueForms) {
  struct Case {
    NodeKind kind;
    const char* text;
    const char* value;
  };
  // Each row holds the kind, its to_text form and its value form with sorted keys. The two texts
  // differ just for AiGenerate, where model_id sorts before provider_id.
  const Case cases[] = {
      {node_kind::MediaInput{}, R"({"kind":"media_input"})", R"({"kind":"media_input"})"},
      {node_kind::GpuVfx{"chroma_key"}, R"({"kind":"gpu_vfx","op_name":"chroma_key"})",
       R"({"kind":"gpu_vfx","op_name":"chroma_key"})"},
      {node_kind::AiGenerate{"fal", "flux"}, R"({"kind":"ai_generate","provider_id":"fal","model_id":"flux"})",
       R"({"kind":"ai_generate","model_id":"flux","provider_id":"fal"})"},
      {node_kind::ThreeDScene{"Set"}, R"({"kind":"three_d_scene","scene_name":"Set"})",
       R"({"kind":"three_d_scene","scene_name":"Set"})"},
      {node_kind::CompositeOut{}, R"({"kind":"composite_out"})", R"({"kind":"composite_out"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.kind), c.text);
    EXPECT_EQ(print(to_value(c.kind)), c.value);
    for (ReadPath p : {ReadPath::Text, ReadPath::Value, ReadPath::Buffered}) {
      auto back = read_as<NodeKind>(p, c.value);
      ASSERT_TRUE(back.has_value()) << c.value << " -> " << back.error().message;
      EXPECT_EQ(*back, c.kind);
    }
  }
}

TEST(NodeKindJson, Reading) {
  // The tag may stand anywhere in an object, and keys the chosen kind doesn't use are ignored. A
  // numeric tag is an index into the five kinds that the buffered reader alone accepts: 1 reads
  // there, 5 is out of range, and the text and value readers refuse 1 by its type. In the array
  // form the tag comes first and the lengths in errors count what follows it, so
  // ["ai_generate","fal"] has length 1 where 2 are needed. A surplus element fails with a
  // different message in each reader.
  std::vector<ReadCase> cases = {
      {R"({"op_name":"chroma_key","kind":"gpu_vfx"})", ReadPath::Text, nullptr},
      {R"({"kind":"gpu_vfx","label":"x","op_name":"blur"})", ReadPath::Value, nullptr},
      {R"({"kind":"media_input","op_name":"ignored"})", ReadPath::Text, nullptr},
      {R"({"kind":"GpuVfx","op_name":"x"})", ReadPath::Text,
       "unknown variant `GpuVfx`, expected one of `media_input`, `gpu_vfx`, `ai_generate`, `three_d_scene`, "
       "`composite_out`"},
      {R"({"kind":"gpu_vfx"})", ReadPath::Value, "missing field `op_name`"},
      {R"({"kind":"ai_generate","provider_id":"p"})", ReadPath::Buffered, "missing field `model_id`"},
      {R"({"op_name":"x"})", ReadPath::Text, "missing field `kind`"},
      {R"({"kind":"gpu_vfx","op_name":"x","kind":"gpu_vfx"})", ReadPath::Text, "duplicate field `kind`"},
      {R"({"kind":"gpu_vfx","op_name":"x","op_name":"y"})", ReadPath::Buffered, "duplicate field `op_name`"},
      {R"({"kind":1,"op_name":"chroma_key"})", ReadPath::Buffered, nullptr},
      {R"({"kind":1,"op_name":"chroma_key"})", ReadPath::Text, "invalid type: integer `1`"},
      {R"({"kind":1,"op_name":"chroma_key"})", ReadPath::Value, "invalid type: integer `1`"},
      {R"({"kind":5})", ReadPath::Buffered, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"kind":-1})", ReadPath::Buffered, "invalid type: integer `-1`"},
      {R"(["ai_generate","fal","flux"])", ReadPath::Text, nullptr},
      {R"(["media_input"])", ReadPath::Value, nullptr},
      {R"(["media_input",1])", ReadPath::Value, "invalid length 1"},
      {R"(["media_input",1])", ReadPath::Text, "trailing characters"},
      {R"(["ai_generate","fal"])", ReadPath::Value,
       "invalid length 1, expected struct variant NodeKind::AiGenerate with 2 elements"},
      {R"(["gpu_vfx"])", ReadPath::Text, "invalid length 0, expected struct variant NodeKind::GpuVfx with 1 element"},
      {R"(["three_d_scene"])", ReadPath::Value,
       "invalid length 0, expected struct variant NodeKind::ThreeDScene with 1 element"},
      {"[]", ReadPath::Text, "missing field `kind`"},
      {R"("gpu_vfx")", ReadPath::Text, "invalid type: string \"gpu_vfx\", expected internally tagged enum NodeKind"},
      {"null", ReadPath::Value, "expected internally tagged enum NodeKind"},
  };
  expect_reads<NodeKind>(cases);
  // The table shows that index 1 reads; this shows that it picks the second kind, counting from
  // zero.
  EXPECT_EQ(from_buffered<NodeKind>(*parse_node(R"({"kind":1,"op_name":"chroma_key"})")).value(),
            NodeKind(node_kind::GpuVfx{"chroma_key"}));
  auto extra = from_text<NodeKind>(R"({"kind":"gpu_vfx","label":"x","op_name":"blur"})");
  EXPECT_EQ(to_text(*extra), R"({"kind":"gpu_vfx","op_name":"blur"})");
  EXPECT_EQ(from_text<NodeKind>(R"(["ai_generate","fal","flux"])").value(),
            NodeKind(node_kind::AiGenerate{"fal", "flux"}));
}

TEST(GraphNodeJson, ValueFormNestsKindAndProvenance) {
  GraphNode n = sample_node();
  // The kind stays an object of its own under the key kind, so op_name sits one level down and
  // isn't flattened into the node.
  EXPECT_EQ(print(to_value(n)),
            R"({"container_id":null,"created_at":"2025-03-01T12:00:00Z","created_by":{"type":"human"},"id":"node_1",)"
            R"("kind":{"kind":"gpu_vfx","op_name":"chroma_key"},"name":"Key","output_media_id":null,)"
            R"("params":{"media_id":"med_9","strength":0.5},"provenance":null,"stale":false})");
  n.container_id = ids::ContainerId("ctr_1");
  n.output_media_id = ids::MediaId("med_2");
  n.provenance = Provenance{{}, {ids::MediaId("med_1")}, "fal", std::nullopt, "door", 0.25, std::nullopt};
  n.stale = true;
  // This sets params to JSON null, a value in its own right that must survive the round trip.
  n.params = nullptr;
  std::string printed = print(to_value(n));
  EXPECT_NE(printed.find(R"("provenance":{"input_media_ids":["med_1"],"input_node_ids":[],"model_id":null,)"
                         R"("preview_ref":null,"prompt_as_sent":"door","provider_id":"fal","quoted_cost_usd":0.25})"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find(R"("params":null)"), std::string::npos);
  for (ReadPath p : {ReadPath::Value, ReadPath::Buffered, ReadPath::Text}) {
    auto back = read_as<GraphNode>(p, printed);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, n);
  }
}

TEST(GraphNodeJson, Reading) {
  // params must be present, though null will do, and stale takes a boolean, not 0. An error inside
  // provenance fails the whole node. The array form gives the ten fields in order, from id to
  // created_at, so leaving off the last one makes nine and is refused.
  std::vector<ReadCase> cases = {
      {node_object(R"("params":{},"stale":false,)"), ReadPath::Value, nullptr},
      {node_object(R"("container_id":null,"output_media_id":null,"provenance":null,"params":null,"stale":true,)"),
       ReadPath::Value, nullptr},
      {node_object(R"("stale":false,)"), ReadPath::Value, "missing field `params`"},
      {node_object(R"("params":{},)"), ReadPath::Value, "missing field `stale`"},
      {node_object(R"("params":{},"stale":0,)"), ReadPath::Value, "invalid type: integer `0`, expected a boolean"},
      {node_object(R"("params":{},"stale":false,"container_id":5,)"), ReadPath::Value,
       "invalid type: integer `5`, expected a string"},
      {node_object(R"("params":{},"stale":false,"provenance":{"input_node_ids":[]},)"), ReadPath::Value,
       "missing field `input_media_ids`"},
      {node_object(R"("params":{},"stale":false,"provenance":"cheap",)"), ReadPath::Value,
       "expected struct Provenance"},
      {R"({"id":"n","name":"N","kind":"media_input","params":{},"stale":false,"created_by":{"type":"human"},)"
       R"("created_at":"2025-03-01T12:00:00Z"})",
       ReadPath::Value, "expected internally tagged enum NodeKind"},
      {R"(["n",null,"N",{"kind":"media_input"},{},null,null,false,{"type":"human"},"2025-03-01T12:00:00Z"])",
       ReadPath::Value, nullptr},
      {R"(["n",null,"N",{"kind":"media_input"},{},null,null,false,{"type":"human"}])", ReadPath::Value,
       "invalid length 9, expected struct GraphNode with 10 elements"},
  };
  expect_reads<GraphNode>(cases);

  // Absent optional fields read as unset, the same as null, and come out as explicit nulls. A
  // written node thus has the same ten keys whichever of them were read.
  auto bare = from_value<GraphNode>(*parse_value(node_object(R"("params":null,"stale":false,)")));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->container_id.has_value());
  EXPECT_FALSE(bare->output_media_id.has_value());
  EXPECT_FALSE(bare->provenance.has_value());
  EXPECT_TRUE(bare->params.is_null());
  std::string printed = print(to_value(*bare));
  for (const char* key : {R"("container_id":null)", R"("output_media_id":null)", R"("provenance":null)",
                          R"("params":null)"})
    EXPECT_NE(printed.find(key), std::string::npos) << key;
}

TEST(GraphNodeJson, NonFiniteProvenanceCostIsRefused) {
  GraphNode n = sample_node();
  // A value here means the check passed. A node without provenance passes, and so does one whose
  // provenance has no cost.
  EXPECT_TRUE(check_finite(n).has_value());
  n.provenance = Provenance{};
  EXPECT_TRUE(check_finite(n).has_value());
  // JSON has no number for infinity, so such a cost must be caught by a check. The node's check
  // reaches down into its provenance, which must also fail when checked alone.
  n.provenance->quoted_cost_usd = INFINITY;
  auto r = check_finite(n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Validation error: quoted_cost_usd must be a finite number");
  EXPECT_FALSE(check_finite(*n.provenance).has_value());
}

TEST(GraphEdgeJson, FormsAndReading) {
  // Both ends are the same node: the record itself holds no rule against an edge that loops back.
  GraphEdge e{ids::EdgeId("edge_1"), ids::NodeId("node_1"), "out", ids::NodeId("node_1"), "in"};
  EXPECT_EQ(print(to_value(e)),
            R"({"from_node":"node_1","from_port":"out","id":"edge_1","to_node":"node_1","to_port":"in"})");
  auto back = from_value<GraphEdge>(to_value(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);

  // A port may be empty text but not null or missing, and an unknown key such as weight is
  // ignored. The array order is id, from_node, from_port, to_node, to_port.
  std::vector<ReadCase> cases = {
      {R"({"id":"e","from_node":"a","to_node":"b","to_port":"in"})", ReadPath::Value, "missing field `from_port`"},
      {R"({"id":"e","from_node":"a","from_port":null,"to_node":"b","to_port":"in"})", ReadPath::Value,
       "invalid type: null, expected a string"},
      {R"({"id":"e","from_node":"a","from_port":"","to_node":"b","to_port":"","weight":2})", ReadPath::Value, nullptr},
      {R"(["e","a","out","b","in"])", ReadPath::Value, nullptr},
      {R"(["e","a","out","b"])", ReadPath::Value, "invalid length 4, expected struct GraphEdge with 5 elements"},
  };
  expect_reads<GraphEdge>(cases);
}

// The 3D scene tools through the server's request handler: how their arguments are read and
// how the hub's answers become tool results. Suites named Gpu... render on a GPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "ov/engine/image.hpp"
#include "ov/mcp/server.hpp"

namespace ov_hub_test {
namespace {

using ov_core::json::Value;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sends tools/call requests to the hub that HubTest provides and unpacks the answers. call()
// builds the request and gives back the tool result, text_of() takes the first content item's
// text, and value_of() also insists on success and parses that text. Tests then compare the text
// with what the hub answers directly, and watch scene_3d_version() to see whether the scene was
// changed.
class SceneToolsTest : public HubTest {
 protected:
  // A tools/call as agent "agent-3d", returning the tool result.
  Value call(std::string_view name, Value arguments) {
    Value params = {{"name", std::string(name)}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(*hub, "agent-3d", 5, "tools/call", std::move(params));
    // A failing tool is reported inside the result by isError, so an error in the envelope here
    // means the request itself was refused.
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.id, 5);
    return r.result.value_or(Value());
  }

  Value call_text(std::string_view name, std::string_view arguments) {
    // Takes the arguments as JSON text, so a test can tell 45 from 45.0 or pass something that is
    // not an object.
    return call(name, json::parse_value(arguments).value());
  }

  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }
  // Tests for the key alone, since a successful result leaves isError out instead of setting it to
  // false.
  static bool is_error(const Value& result) { return result.contains("isError"); }

  // A successful result's text read back as JSON.
  static Value value_of(const Value& result) {
    EXPECT_FALSE(is_error(result)) << text_of(result);
    auto v = json::parse_value(text_of(result));
    EXPECT_TRUE(v.has_value()) << text_of(result);
    return v ? *v : Value();
  }

  static Value error_result(std::string_view text) {
    // The inner braces make one object of two pairs and the pair around it makes a list of that
    // one object, which is the shape a tool result's content has.
    return Value{{"content", {{{"text", std::string(text)}, {"type", "text"}}}}, {"isError", true}};
  }
};

// Being listed and being served are separate: the previs export is missing from tools/list, yet
// tool_is_served() accepts its name and tools/call runs it.
TEST_F(SceneToolsTest, ListedToolsIncludeTheSceneToolsButNotThePrevisExport) {
  auto r = ov_mcp::server::handle_request(*hub, "agent-3d", 1, "tools/list", Value::object());
  ASSERT_TRUE(r.result.has_value());
  std::vector<std::string> names;
  for (const auto& t : (*r.result)["tools"]) names.push_back(t["name"].get<std::string>());
  for (const char* name : {"scene_3d_check_facts", "scene_3d_spatial_command", "scene_3d_render_view"})
    EXPECT_THAT(names, ::testing::Contains(name));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("scene_3d_export_previs")));
  EXPECT_TRUE(ov_mcp::server::tool_is_served("scene_3d_export_previs"));
}

TEST_F(SceneToolsTest, CheckFactsAnswersTheHubsFactsAsPrettyJson) {
  Value result = call_text("scene_3d_check_facts", R"({"time_secs":1.5})");
  // The tool must add nothing of its own: its text equals the hub's direct answer printed with
  // indentation. 1.5 has an exact float form, so both sides ask for the same time.
  EXPECT_EQ(text_of(result), json::print(hub->scene_3d_check_facts(1.5f), true));
  EXPECT_EQ(json::print(value_of(result)), json::print(hub->scene_3d_check_facts(1.5f)));
  // A time given as text is time 0.
  EXPECT_EQ(text_of(call_text("scene_3d_check_facts", R"({"time_secs":"1.5"})")),
            json::print(hub->scene_3d_check_facts(0.0f), true));
  // Reading facts, however often, leaves the scene at its first version.
  EXPECT_EQ(hub->scene_3d_version(), 1u);
}

TEST_F(SceneToolsTest, SpatialCommandSummaryIsTheValue) {
  Value result = call_text("scene_3d_spatial_command", R"({"action":"place_on_floor","object_id":"obj_car"})");
  EXPECT_EQ(text_of(result), "{\n  \"summary\": \"Placed 'Vintage Sedan (4.6m)' flush on floor (y = 0.675m)\"\n}");
  // One successful command moves the version on by one, from 1 to 2; the framing below takes it to
  // 3.
  EXPECT_EQ(hub->scene_3d_version(), 2u);

  // The ids and numbers come from the same arguments object as the action.
  Value framed = value_of(call_text(
      "scene_3d_spatial_command",
      R"({"action":"frame_subject","subject_id":"obj_mara","focal_length_mm":24,"distance_m":6.0})"));
  // The summary shows that both numbers reached the hub: 24 is written without decimals and 6.0
  // with two.
  EXPECT_EQ(framed["summary"], "Framed 'Mara (1.72m Mannequin)' at 24mm from 6.00m");
  EXPECT_EQ(hub->scene_3d_version(), 3u);
}

TEST_F(SceneToolsTest, SpatialCommandFailuresAreErrorResults) {
  struct Case {
    const char* arguments;
    const char* text;
  };
  // An action that is missing, is not text, or sits in arguments that are not an object reads as
  // the empty string, so it fails as an unknown action with an empty name. A missing subject_id
  // likewise becomes ''. The distance 1e300 is finite as a JSON double, but is no longer finite
  // when the camera position is checked.
  const Case cases[] = {
      {R"({"action":"place_on_wall","object_id":"obj_car"})", "Unknown spatial action 'place_on_wall'"},
      {R"({})", "Unknown spatial action ''"},
      {R"({"action":7})", "Unknown spatial action ''"},
      {R"(["frame_subject"])", "Unknown spatial action ''"},
      {R"({"action":"frame_subject"})", "Subject '' not found"},
      {R"({"action":"place_on_surface","object_id":"obj_mara","surface_id":"roof"})", "Surface 'roof' not found"},
      {R"({"action":"frame_subject","subject_id":"obj_mara","distance_m":1e300})",
       "camera.agent_keys[0].position.z must be a finite number"},
      {R"({"action":"place_on_surface","object_id":"obj_car","surface_id":"obj_car"})",
       "Object 'obj_car' cannot be placed on itself"},
      {R"({"action":"frame_subject","subject_id":"obj_mara","distance_m":0})", "distance_m must be positive"},
      {R"({"action":"frame_subject","subject_id":"obj_mara","focal_length_mm":-24})",
       "focal_length_mm must be positive"},
  };
  // Whole results are compared in printed form, so an extra key or a second content item would
  // fail as well as a wrong text.
  for (const Case& c : cases)
    EXPECT_EQ(json::print(call_text("scene_3d_spatial_command", c.arguments)), json::print(error_result(c.text))) << c.arguments;
  // None of the refused commands may leave a partial change behind, so the version still stands at
  // 1.
  EXPECT_EQ(hub->scene_3d_version(), 1u);
}

// The mode becomes part of the output file's name, as in view3d_pbr_ or previs_clay_, so a slash
// in it would point to another folder. The refusal has to come before any rendering, because this
// suite is not among those that need a GPU.
TEST_F(SceneToolsTest, RenderFailuresAreErrorResults) {
  Value result = call_text("scene_3d_render_view", R"({"mode":"../escape"})");
  ASSERT_TRUE(is_error(result));
  EXPECT_THAT(text_of(result), HasSubstr("must not contain"));
  Value previs = call_text("scene_3d_export_previs", R"({"mode":"x/y"})");
  ASSERT_TRUE(is_error(previs));
  EXPECT_THAT(text_of(previs), HasSubstr("must not contain"));
}

using GpuSceneTools = SceneToolsTest;

// The suite uses the same fixture under an alias, which gives its tests the Gpu prefix. With no
// arguments at all, each setting takes its default.
TEST_F(GpuSceneTools, RenderViewDefaultsToAPbrViewOf640By360) {
  Value v = value_of(call("scene_3d_render_view", Value::object()));
  EXPECT_EQ(v["mode"], "pbr");
  EXPECT_EQ(v["top_down"], false);
  // Compared as printed text because a JSON 0 and 0.0 are equal as numbers; the answer must be
  // written as a float.
  EXPECT_EQ(json::print(v["time_secs"]), "0.0");
  EXPECT_THAT(v["rel_path"].get<std::string>(), MatchesRegex("media/cache/view3d_pbr_[0-9a-f]{32}\\.png"));
  // The size is read from the written file, so it proves what was rendered and not just what was
  // asked for.
  auto size = ov_engine::image::read_dimensions(root / v["rel_path"].get<std::string>());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (ov_engine::image::Size{640, 360}));
}

TEST_F(GpuSceneTools, RenderViewReadsEachArgumentByItsKind) {
  // A time as text is 0, a flag given as 1 is off, a size as a float takes its default.
  Value v = value_of(call_text("scene_3d_render_view",
                               R"({"mode":"matte","time_secs":"2.5","top_down":1,"width":80,"height":45.0})"));
  EXPECT_EQ(json::print(v["time_secs"]), "0.0");
  EXPECT_EQ(v["top_down"], false);
  auto size = ov_engine::image::read_dimensions(v["abs_path"].get<std::string>());
  ASSERT_TRUE(size.has_value());
  // The width 80 is a whole number and is kept, while 45.0 is a float and gives way to the default
  // height of 360.
  EXPECT_EQ(*size, (ov_engine::image::Size{80, 360}));

  // The width is 2^32 + 16, so cutting it to 32 bits leaves 16. The time is given as a whole
  // number here, which is accepted and answered as 2.0.
  Value plan = value_of(call_text("scene_3d_render_view",
                                  R"({"mode":"blueprint","time_secs":2,"top_down":true,"width":4294967312,"height":9})"));
  EXPECT_EQ(json::print(plan["time_secs"]), "2.0");
  EXPECT_EQ(plan["top_down"], true);
  size = ov_engine::image::read_dimensions(plan["abs_path"].get<std::string>());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (ov_engine::image::Size{16, 9}));  // the low 32 bits of the width
}

// Zero is a whole number, so it is taken as given instead of being replaced by the default. The
// height is absent and takes its 360, which is why the message reads 0x360.
TEST_F(GpuSceneTools, RenderViewSizeOutOfRangeIsAnErrorResult) {
  Value result = call_text("scene_3d_render_view", R"({"width":0})");
  ASSERT_TRUE(is_error(result));
  EXPECT_THAT(text_of(result), HasSubstr("render size 0x360 is out of range"));
}

TEST_F(GpuSceneTools, PrevisExportIsServedThoughNotAnnounced) {
  // 13 frames a second for 0.5 s gives 6.5 frames, an exact half, so the count shows which way
  // halves go: rounding to even would give 6.
  Value v = value_of(call_text("scene_3d_export_previs", R"({"mode":"clay","fps":13,"width":32,"height":18,"duration_secs":0.5})"));
  EXPECT_EQ(v["mode"], "clay");
  EXPECT_EQ(v["fps"], 13);
  EXPECT_EQ(v["frames"], 7);  // 6.5 rounded away from zero
  EXPECT_EQ(v["width"], 32);
  EXPECT_EQ(v["height"], 18);
  // The path in the answer is relative to the project root and must name a file that is really
  // there once the call returns.
  EXPECT_TRUE(std::filesystem::exists(root / v["rel_path"].get<std::string>()));
  EXPECT_THAT(v["rel_path"].get<std::string>(), MatchesRegex("media/generated/previs_clay_[0-9a-f]{32}\\.mp4"));
}

}  // namespace
}  // namespace ov_hub_test

// A project made before clip and track levels, fades, flags, marks, transitions and pan, as an
// agent meets it through tools/call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ov/mcp/server.hpp"
#include "ov/testing/project_before_levels.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

using namespace ov_mcp::server;
using ov_mcp::hub::MultiAgentHub;
using Old = ov_testing::ProjectBeforeLevels;

// Writes a project in its older form to disk, opens it with MultiAgentHub and reads it back
// through one get_project_state call, so the values checked are those an agent receives as JSON,
// not those stored in the files.
TEST(OlderProject, AgentsSeeEveryClipAtZeroDecibelsWithoutFadesOrTransitions) {
  ov_testing::TempDir dir;
  const auto root = dir.path() / "made before";
  ASSERT_TRUE(ov_testing::write_project_before_levels(root).has_value());
  auto opened = MultiAgentHub::open(root, dir.path() / "official");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  MultiAgentHub hub = std::move(*opened);

  // The tool takes no arguments, so an empty object is passed.
  const Value params = {{"name", "get_project_state"}, {"arguments", Value::object()}};
  auto r = handle_request(hub, "agent-7", 1, "tools/call", params);
  ASSERT_TRUE(r.result.has_value());
  // A tool that fails still answers with a result, so has_value() above does not prove success;
  // the isError key must be missing too.
  ASSERT_FALSE(r.result->contains("isError")) << ov_core::json::print(*r.result);
  auto state = ov_core::json::parse_value((*r.result)["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(state.has_value());

  // The fixed size guards the loop below, which would pass without checking anything on an empty
  // list.
  const auto& clips = (*state)["clips_by_timeline"][Old::kTimeline];
  ASSERT_EQ(clips.size(), 2u);
  for (const auto& c : clips) {
    EXPECT_EQ(c["gain_db"], 0.0) << c["name"];
    EXPECT_EQ(c["fade_in_frames"], 0) << c["name"];
    EXPECT_EQ(c["fade_out_frames"], 0) << c["name"];
    // In the centre, playing their files' channels.
    EXPECT_EQ(c["pan"], 0.0) << c["name"];
    EXPECT_EQ(c["channels"], "auto") << c["name"];
    EXPECT_EQ(c["channel"], 0) << c["name"];
  }
  for (const auto& t : (*state)["tracks_by_timeline"][Old::kTimeline]) {
    EXPECT_EQ(t["sync_lock"], true) << t["name"];
    EXPECT_EQ(t["locked"], false) << t["name"];
    EXPECT_EQ(t["gain_db"], 0.0) << t["name"];
    EXPECT_EQ(t["solo"], false) << t["name"];
    EXPECT_EQ(t["pan"], 0.0) << t["name"];
  }
  // The timeline keeps its key with an empty list, so a reader can index by timeline id without
  // testing for the key first.
  EXPECT_EQ((*state)["transitions"], (Value{{Old::kTimeline, Value::array()}}));
  // An unset mark is null and not 0, since frame 0 is a place where a mark can stand.
  EXPECT_EQ((*state)["timelines"][0]["mark_in"], nullptr);
  EXPECT_EQ((*state)["timelines"][0]["mark_out"], nullptr);
}

}  // namespace

// An agent's undo of a large batch, ended by SIGKILL part way through the real `orvane mcp`
// (a test switch kills it after a chosen number of entries): the batch is found whole after
// reopening, and one undo then takes all of it.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

#include "ov/core/json.hpp"
#include "ov/core/sys/kill_point.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace cmd = ov_core::commands::cmd;
using orvane_test::McpSession;

constexpr int kEntries = 3000;

const std::string kUndo = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"undo_last","arguments":{}}})";

struct Tally {
  size_t markers = 0;
  size_t active = 0;
  size_t reverted = 0;
};

Tally tally(const std::filesystem::path& root) {
  auto engine = ov_core::ProjectEngine::open(root);
  EXPECT_TRUE(engine.has_value()) << engine.error().display();
  if (!engine) return {};
  Tally t;
  const auto timelines = engine->store().list_timelines().value();
  for (const auto& tl : timelines) t.markers += engine->store().list_markers(tl.id).value().size();
  const auto history = engine->store().list_history().value();
  for (const auto& e : history) (e.reverted ? t.reverted : t.active) += 1;
  return t;
}

}  // namespace

TEST(OrvaneUndoCrash, AnUndoKilledPartWayLeavesTheBatchWhole) {
  ov_testing::TempDir dir;
  const auto root = dir.path() / "film";
  {
    auto engine = ov_core::ProjectEngine::init(root, "Crash Film", std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    const auto timeline = engine->store().list_timelines().value().front().id;
    // One agent task of many steps, written in one go so the set-up stays quick.
    auto tx = engine->store().conn().begin_immediate();
    ASSERT_TRUE(tx.has_value());
    const ov_core::CommandContext task{ov_core::ids::UndoBatchId("ubatch_task"), ov_core::model::Actor::agent("a")};
    for (int i = 0; i < kEntries; ++i)
      ASSERT_TRUE(engine->execute(cmd::AddMarker{timeline, i, "beat", "#4a9eff"}, task).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  ASSERT_EQ(tally(root).markers, static_cast<size_t>(kEntries));

  {
    McpSession killed(root, {}, {{std::string(ov_core::sys::kKillAtVariable), "undo_entry:1500"}});
    killed.send(kUndo);
    const auto status = killed.finish();
    ASSERT_EQ(status.signal, SIGKILL) << "the undo was not killed part way: " << killed.stderr_text();
  }
  const Tally after_kill = tally(root);
  EXPECT_EQ(after_kill.markers, static_cast<size_t>(kEntries));
  EXPECT_EQ(after_kill.active, static_cast<size_t>(kEntries));
  EXPECT_EQ(after_kill.reverted, 0u);

  McpSession agent(root);
  agent.send(kUndo);
  const std::string answer = agent.answer();
  EXPECT_NE(answer.find(R"(\"reverted_entries\": 3000)"), std::string::npos) << answer.substr(0, 300);
  EXPECT_TRUE(agent.finish().success()) << agent.stderr_text();
  const Tally undone = tally(root);
  EXPECT_EQ(undone.markers, 0u);
  EXPECT_EQ(undone.reverted, static_cast<size_t>(kEntries));
}

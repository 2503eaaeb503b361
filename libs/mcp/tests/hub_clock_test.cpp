// The hub's instants come from the clock it is given, not from the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "hub_fixture.hpp"

namespace ov_hub_test {
namespace {

using namespace std::chrono;

// Runs a hub on a clock that returns a fixed start plus a counter the test sets, so instants
// compare exactly with no waiting. Registering at 0 gives both of the agent's instants 03:00:00; a
// command at 90 must leave the connection instant, and stamp the last action and the history entry
// 03:01:30.
TEST_F(HubTest, AgentRecordsAndCommandsAreStampedByTheHubsClock) {
  const Instant start = sys_days{2031y / January / 2} + 3h;
  // The clock's lambda keeps its own reference, so the counter lives as long as the clock.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  ov_mcp::hub::HubOptions options{&keys};
  options.clock = ov_core::sys::Clock([start, ticks] { return start + seconds(ticks->load()); });
  auto opened = MultiAgentHub::open(root, dir.path() / "official_recipes", options);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();

  auto agent = opened->register_agent("cutter");
  EXPECT_EQ(agent.connected_at, start);
  EXPECT_EQ(agent.last_action_at, start);

  ticks->store(90);
  auto done = opened->execute_agent_command("cutter", marker(4));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto agents = opened->list_agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].connected_at, start);
  EXPECT_EQ(agents[0].last_action_at, start + seconds(90));
  auto history = opened->engine().lock()->store().list_history();
  ASSERT_TRUE(history.has_value() && !history->empty());
  EXPECT_EQ(history->front().created_at, start + seconds(90));
}

}  // namespace
}  // namespace ov_hub_test

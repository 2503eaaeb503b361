// Opening a project into a hub, its named locks, shared copies and the agent table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "hub_fixture.hpp"

namespace ov_hub_test {
namespace {

using ::testing::IsEmpty;

// Leaves a lock poisoned: the throw unwinds while the guard is still held, so the guard is
// destroyed by a failure and not by a normal release. The catch keeps the exception inside this
// helper, and the caller goes on with a lock whose last holder failed. The tests below need both
// outcomes: a poisoned agent table is skipped, while the other named locks stop the program.
template <class Lock>
void poison(Lock& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(HubTest, FreshProjectStartsWithTheUnsavedDemoSceneAndVersionOne) {
  EXPECT_EQ(hub->scene_3d_version(), 1u);
  EXPECT_EQ(hub->project_root(), root);
  {
    // The inner block ends the guard, so the scene lock is free again before the store is read.
    auto scene = hub->scene_3d().lock();
    EXPECT_EQ(*scene, ov_3d::scene::Scene3D::demo_night_drive());
  }
  // Two layers of result: the outer one says the read worked, the inner one whether a scene was
  // stored. An empty inner value shows that the demo scene exists in memory only.
  auto stored = with_store([](auto& s) { return s.load_scene_3d_json(); });
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());
  EXPECT_THAT(hub->list_agents(), IsEmpty());
}

TEST_F(HubTest, StoredSceneIsTheSharedScene) {
  auto scene = ov_3d::scene::Scene3D::demo_night_drive();
  // Changed from the demo, so that falling back to the demo scene on reopening could not pass the
  // comparison.
  scene.name = "Stored Set";
  scene.previs_seen = true;
  ASSERT_TRUE(with_store([&](auto& s) { return s.save_scene_3d(scene); }).has_value());
  auto again = reopen();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again->scene_3d().lock(), scene);
  // The version is not carried over with the scene: a newly opened hub counts from 1 again.
  EXPECT_EQ(again->scene_3d_version(), 1u);
}

TEST_F(HubTest, UnreadableStoredSceneFailsWithJsonError) {
  // Well-formed JSON whose name is a number. The store takes the text as it is, so the failure
  // appears only when the hub opens and reads the scene.
  ASSERT_TRUE(with_store([](auto& s) { return s.save_scene_3d_json("{\"name\": 5}"); }).has_value());
  auto again = reopen();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Json);
  EXPECT_THAT(again.error().display(), ::testing::StartsWith("JSON error: "));
}

TEST_F(HubTest, FolderWithoutProjectFailsWithTheEnginesError) {
  // The engine's own answer for the same path is the yardstick: the hub must hand that error on
  // unchanged.
  auto expected = ProjectEngine::open(dir.path() / "nothing");
  ASSERT_FALSE(expected.has_value());
  auto opened = MultiAgentHub::open(dir.path() / "nothing", dir.path() / "official_recipes");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), expected.error());
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::NotFound);
}

TEST_F(HubTest, LocksCarryTheirNames) {
  EXPECT_EQ(hub->engine().name(), "engine lock");
  EXPECT_EQ(hub->scene_3d().name(), "scene_3d lock");
}

TEST_F(HubTest, RegisteringAnIdAgainRestartsItsOneRecord) {
  auto first = hub->register_agent("harness");
  EXPECT_EQ(first.status, "connected");
  // Equal only if registration uses one instant for both fields; two readings of the clock could
  // differ.
  EXPECT_EQ(first.connected_at, first.last_action_at);
  auto second = hub->register_agent("harness");
  auto agents = hub->list_agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0], second);
  // Not strictly greater, since both registrations may fall on the same clock reading.
  EXPECT_GE(agents[0].connected_at, first.connected_at);
}

// Two clients under one id: the first to leave must not take the record of the other.
TEST_F(HubTest, SharedIdStaysListedWhileAnyConnectionRemains) {
  hub->register_agent("harness");
  hub->register_agent("harness");
  hub->register_agent("cutter");
  // Two registrations less one leave one, so the record stays; the second call below brings it to
  // none and removes it.
  hub->unregister_agent("harness");
  auto agents = hub->list_agents();
  ASSERT_EQ(agents.size(), 2u);
  // Listed first though registered last, so the list does not follow the order of registration.
  EXPECT_EQ(agents[0].agent_id, "cutter");
  EXPECT_EQ(agents[1].agent_id, "harness");
  hub->unregister_agent("harness");
  agents = hub->list_agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].agent_id, "cutter");
}

TEST_F(HubTest, UnregisteringAnUnknownIdChangesNothing) {
  hub->register_agent("cutter");
  hub->unregister_agent("ghost");
  ASSERT_EQ(hub->list_agents().size(), 1u);
  hub->unregister_agent("cutter");
  // The record is already gone; a repeated leave must be as harmless as an unknown id.
  hub->unregister_agent("cutter");
  EXPECT_THAT(hub->list_agents(), IsEmpty());
}

TEST_F(HubTest, CopiesShareAgentsSceneVersionAndEngine) {
  MultiAgentHub copy = *hub;
  copy.register_agent("from-copy");
  ASSERT_EQ(hub->list_agents().size(), 1u);
  EXPECT_EQ(hub->list_agents()[0].agent_id, "from-copy");
  // Raised through the copy from 1 to 2 and read through the original, which proves one shared
  // counter.
  copy.scene_version().fetch_add(1);
  EXPECT_EQ(hub->scene_3d_version(), 2u);
  EXPECT_EQ(&copy.engine(), &hub->engine());
  ASSERT_TRUE(copy.execute_human_command(marker(3)).has_value());
  EXPECT_EQ(marker_count(), 1u);
}

TEST_F(HubTest, ProjectClosesWhenTheLastCopyGoes) {
  auto events = hub->subscribe_events();
  // Held in an optional so that the last copy can be destroyed at a chosen point, before the final
  // check.
  std::optional<MultiAgentHub> copy = *hub;
  hub.reset();
  // Empty means the channel is open with nothing waiting; Closed here would mean that the project
  // went with the first hub.
  EXPECT_EQ(events.try_recv().status, sys::RecvStatus::Empty);
  ASSERT_TRUE(copy->execute_human_command(marker(1)).has_value());
  EXPECT_EQ(events.try_recv().status, sys::RecvStatus::Value);
  copy.reset();
  EXPECT_EQ(events.try_recv().status, sys::RecvStatus::Closed);
}

TEST_F(HubTest, PoisonedAgentTableIsSkippedNotFatal) {
  hub->register_agent("before");
  poison(hub->agents());
  // The caller still gets a complete record, but it is not kept: the list below is empty, even of
  // the agent registered before the poisoning.
  auto record = hub->register_agent("after");
  EXPECT_EQ(record.agent_id, "after");
  EXPECT_EQ(record.status, "connected");
  EXPECT_THAT(hub->list_agents(), IsEmpty());
  hub->unregister_agent("before");
  // Commands must not depend on the agent table, so this one succeeds for an agent that is not
  // listed.
  auto outcome = hub->execute_agent_command("after", marker(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  auto snapshot = hub->project_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["connected_agents"], json::Value::array());
}

TEST_F(HubTest, PoisonedNamedLocksStopTheProgramWithTheirName) {
  // This style starts the test program anew for each death test. A plain fork would copy only the
  // calling thread, and a lock held by another thread would stay held in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each statement runs in a fresh run of this test with a scratch folder of its own, which
  // the sudden end would leave behind: it goes first (nothing below reads the project's files).
  auto drop_scratch = [this] { std::filesystem::remove_all(dir.path()); };
  EXPECT_EXIT(
      {
        drop_scratch();
        poison(hub->engine());
        (void)hub->undo_last();
      },
      ::testing::ExitedWithCode(101), "engine lock poisoned");
  // The agent's path stops too: a poisoned engine is fatal where a poisoned agent table was not.
  EXPECT_EXIT(
      {
        drop_scratch();
        poison(hub->engine());
        (void)hub->execute_agent_command("cutter", marker(1));
      },
      ::testing::ExitedWithCode(101), "engine lock poisoned");
  EXPECT_EXIT(
      {
        drop_scratch();
        poison(hub->recipes());
        (void)hub->list_recipes();
      },
      ::testing::ExitedWithCode(101), "recipes lock poisoned");
  EXPECT_EXIT(
      {
        drop_scratch();
        poison(hub->plugins());
        (void)hub->list_plugins();
      },
      ::testing::ExitedWithCode(101), "plugins lock poisoned");
  EXPECT_EXIT(
      {
        drop_scratch();
        poison(hub->providers());
        (void)hub->list_providers();
      },
      ::testing::ExitedWithCode(101), "providers lock poisoned");
  // Here taking the lock is itself what ends the program; no hub operation is involved.
  EXPECT_EXIT(
      {
        drop_scratch();
        poison(hub->scene_3d());
        (void)hub->scene_3d().lock();
      },
      ::testing::ExitedWithCode(101), "scene_3d lock poisoned");
}

TEST(ConnectedAgentJson, ValueHasSortedKeysAndReadsBack) {
  auto t = parse_rfc3339("2025-03-01T12:00:00Z").value();
  // The times are five seconds apart, so swapping the two fields would show in the text.
  ConnectedAgent a{"harness", "idle", t, t + std::chrono::seconds(5)};
  EXPECT_EQ(json::print(a.to_json()),
            R"({"agent_id":"harness","connected_at":"2025-03-01T12:00:00Z",)"
            R"("last_action_at":"2025-03-01T12:00:05Z","status":"idle"})");
  auto back = ConnectedAgent::from_json(a.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);

  auto extra = a.to_json();
  // Unknown fields are accepted, whereas a missing one, below, is an error that names it.
  extra["colour"] = "blue";
  EXPECT_TRUE(ConnectedAgent::from_json(extra).has_value());

  auto missing = a.to_json();
  missing.erase("status");
  ASSERT_FALSE(ConnectedAgent::from_json(missing).has_value());
  EXPECT_EQ(ConnectedAgent::from_json(missing).error().message, "missing field `status`");

  auto wrong = ConnectedAgent::from_json(json::Value::array());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, ::testing::HasSubstr("expected struct ConnectedAgent"));
}

}  // namespace
}  // namespace ov_hub_test

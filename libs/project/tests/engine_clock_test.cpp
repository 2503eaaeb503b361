// The engine and its store take every instant they stamp from the clock they are given.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ov/project/engine.hpp"
#include "temp_dir.hpp"

using namespace ov_core;
using namespace std::chrono;
namespace cmd = ov_core::commands::cmd;

TEST(EngineClock, CommandsHistoryAndStoreUpdatesUseTheGivenClock) {
  ov_test::TempDir dir;
  const Instant start = sys_days{2030y / June / 1} + 8h;
  // The clock's lambda holds its own copy of this pointer, so assigning through now moves the time
  // that the engine sees, with no waiting.
  auto now = std::make_shared<Instant>(start);
  auto engine = ProjectEngine::init(dir / "proj", "Clocked", std::nullopt, sys::Clock([now] { return *now; }));
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  auto& store = engine->store();
  auto meta = store.get_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->created_at, start);
  EXPECT_EQ(store.list_timelines()->front().created_at, start);

  *now = start + minutes(5);
  const auto timeline = store.list_timelines()->front().id;
  auto done = engine->execute(cmd::AddMarker{timeline, 12, "beat", "#fff"}, CommandContext::human());
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The marker and its history entry both carry 08:05, the time set before the command ran, not
  // the 08:00 of creation.
  EXPECT_EQ(store.list_markers(timeline)->front().created_at, start + minutes(5));
  EXPECT_EQ(store.list_history()->front().created_at, start + minutes(5));

  *now = start + hours(1);
  // Writes back the meta read at the start; its updated_at still becomes 09:00, since the store
  // stamps the time itself.
  ASSERT_TRUE(store.update_meta(*meta).has_value());
  EXPECT_EQ(store.get_meta()->updated_at, start + hours(1));

  // Opening again takes the clock it is given this time.
  auto reopened = ProjectEngine::open(dir / "proj", sys::Clock([start] { return start + hours(2); }));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->clock().now(), start + hours(2));
  // A default clock follows system time, with one second allowed between the two readings.
  EXPECT_LE(sys::Clock().now() - now_utc(), seconds(1));
}

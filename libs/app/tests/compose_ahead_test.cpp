// The viewer's composer of pictures ahead of the playhead: what it makes, keeps, hands over and
// lets go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ov/app/viewer/compose_ahead.hpp"

namespace ov_app::viewer {
namespace {

ComposeAhead::Job job(std::string key, std::uint8_t value, std::atomic<int>* made = nullptr) {
  return {std::move(key), [value, made] {
            if (made != nullptr) ++*made;
            return std::vector<std::uint8_t>(4, value);
          }};
}

TEST(ComposeAhead, ComposesWhatIsNamedAndHandsEachOverOnce) {
  ComposeAhead ahead;
  std::atomic<int> made{0};
  ahead.want({job("a", 1, &made), job("b", 2, &made)});
  ahead.wait_idle();
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(ahead.knows("a"));
  // Named again (the next window frame's list) by key only: kept, not made again.
  ahead.want({{"a", {}}, {"b", {}}, job("c", 3, &made)});
  ahead.wait_idle();
  EXPECT_EQ(made, 3);
  auto a = ahead.take("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->front(), 1);
  EXPECT_FALSE(ahead.take("a")) << "handed over twice";
  EXPECT_FALSE(ahead.take("z")) << "never named";
  EXPECT_EQ(ahead.composed(), 3u);
}

TEST(ComposeAhead, AKeyNamedWithoutItsJobIsNotMadeWhenNothingWaitsForIt) {
  ComposeAhead ahead;
  // Named by key only while nothing of it is known (it was taken meanwhile): nothing to make.
  ahead.want({{"gone", {}}});
  ahead.wait_idle();
  EXPECT_EQ(ahead.composed(), 0u);
  EXPECT_FALSE(ahead.knows("gone"));
}

TEST(ComposeAhead, TakeWaitsForThePictureBeingComposedAndDropsOneNotBegun) {
  ComposeAhead ahead(1);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, go = false;
  ahead.want({{"slow",
               [&] {
                 std::unique_lock lock(mu);
                 started = true;
                 cv.notify_all();
                 cv.wait(lock, [&] { return go; });
                 return std::vector<std::uint8_t>(4, 7);
               }},
              job("later", 8)});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // The one worker is on "slow": "later" waits, and a take of it leaves it to the caller.
  EXPECT_FALSE(ahead.take("later"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  });
  auto slow = ahead.take("slow");
  release.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->front(), 7);
  ahead.wait_idle();
  EXPECT_EQ(ahead.composed(), 1u) << "the picture taken back was made anyway";
}

TEST(ComposeAhead, PicturesNoLongerNamedGoAndSettleEmptiesTheList) {
  ComposeAhead ahead;
  ahead.want({job("a", 1)});
  ahead.wait_idle();
  ahead.want({});  // nothing is wanted (paused away from the cut, a jump far off)
  EXPECT_FALSE(ahead.knows("a"));
  ahead.want({job("b", 2), job("c", 3)});
  ahead.settle();
  EXPECT_FALSE(ahead.knows("b"));
  EXPECT_FALSE(ahead.knows("c"));
}

}  // namespace
}  // namespace ov_app::viewer

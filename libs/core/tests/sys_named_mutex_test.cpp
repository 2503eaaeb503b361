/*
 * Checks a mutex that owns the value it protects and gives access to it through the guard returned
 * by lock(). It knows whether the calling thread holds it, and an exception that unwinds through a
 * live guard poisons it. From then on lock_unpoisoned() gives nothing and lock() ends the program.
 */
#include "ov/core/sys/named_mutex.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sys = ov_core::sys;

TEST(SysNamedMutex, OwnsItsValueAndHandsItOutThroughTheGuard) {
    // The arguments after the name build the value: three sevens, which the first guard turns into
    // 5, 7, 7, 1.
    sys::NamedMutex<std::vector<int>> m("recipes lock", 3, 7);
    EXPECT_EQ(m.name(), "recipes lock");
    {
        auto g = m.lock();
        g->push_back(1);
        (*g)[0] = 5;
    }
    auto g = m.lock();
    EXPECT_EQ(*g, (std::vector<int>{5, 7, 7, 1}));
}

TEST(SysNamedMutex, ExcludesConcurrentHolders) {
    sys::NamedMutex<long> counter("counter lock", 0);
    {
        // Leaving this block joins the four threads, so the total of 4 times 20000 is read only
        // after the last addition.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    auto g = counter.lock();
                    // Reading and writing in separate steps makes lost additions likely if two
                    // threads ever held the lock together.
                    long seen = *g;
                    *g = seen + 1;
                }
            });
        }
    }
    EXPECT_EQ(*counter.lock(), 80000);
}

TEST(SysNamedMutex, TellsWhetherTheCallingThreadHoldsIt) {
    sys::NamedMutex<int> m("engine lock", 0);
    EXPECT_FALSE(m.held_by_this_thread());
    {
        auto g = m.lock();
        EXPECT_TRUE(m.held_by_this_thread());
        bool elsewhere = true;
        std::thread([&] { elsewhere = m.held_by_this_thread(); }).join();
        EXPECT_FALSE(elsewhere);
        // Moving the guard passes the hold on: the lock stays taken until `moved` goes at the end
        // of the block.
        auto moved = std::move(g);
        EXPECT_TRUE(m.held_by_this_thread());
    }
    EXPECT_FALSE(m.held_by_this_thread());
}

TEST(SysNamedMutex, ExceptionLeavingTheGuardPoisons) {
    sys::NamedMutex<int> m("plugins lock", 0);
    EXPECT_THROW(
        {
            auto g = m.lock();
            *g = 1;
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock_unpoisoned().has_value());
}

TEST(SysNamedMutex, ExceptionsThatDoNotCrossTheGuardLeaveItHealthy) {
    sys::NamedMutex<int> m("scene_3d lock", 0);
    {
        auto g = m.lock();
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::exception&) {
        }
    }
    // A guard taken and released normally while another exception unwinds.
    struct LocksInDestructor {
        sys::NamedMutex<int>& m;
        ~LocksInDestructor() { *m.lock() += 1; }
    };
    try {
        // Its destructor takes and releases the lock while the exception is already in flight.
        // Only an exception that starts under the guard may poison, so the addition counts and the
        // mutex stays healthy.
        LocksInDestructor unwinding{m};
        throw std::runtime_error("unrelated");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(m.is_poisoned());
    auto g = m.lock_unpoisoned();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, 1);
}

TEST(SysNamedMutexDeathTest, LockingAPoisonedMutexStopsTheProgram) {
    // This style starts the test program afresh for the death check, so the poisoning above is
    // repeated in the new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sys::NamedMutex<int> m("engine lock", 0);
    try {
        auto g = m.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::exception&) {
    }
    EXPECT_EXIT({ m.lock(); }, testing::ExitedWithCode(101), "^engine lock poisoned");
}

#pragma once
// A mutex that owns the value it protects and carries a name.
//
//     NamedMutex<Engine> engine{"engine lock", ...};
//     auto g = engine.lock();
//     g->execute(...);
//
// A guard whose scope is left by an exception poisons the mutex: the value may
// be half-updated. The next lock() stops the program with "<name> poisoned"
// on stderr. Callers that may carry on without the value use lock_unpoisoned(),
// which gives nothing instead of stopping.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ov_core::sys {

// Writes "<name> poisoned" to stderr and ends the process with status 101.
[[noreturn]] void stop_on_poisoned_lock(std::string_view name);

template <typename T>
class NamedMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_->poisoned_.store(true, std::memory_order_relaxed);
            }
            owner_->holder_.store(std::thread::id(), std::memory_order_relaxed);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class NamedMutex;
        explicit Guard(NamedMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
            owner.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }

        NamedMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    template <typename... Args>
    explicit NamedMutex(std::string name, Args&&... args)
        : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Blocks until the lock is free; stops the program if it is poisoned.
    Guard lock() {
        Guard guard(*this);
        if (poisoned_.load(std::memory_order_relaxed)) stop_on_poisoned_lock(name_);
        return guard;
    }

    // Blocks until the lock is free; nothing if it is poisoned.
    std::optional<Guard> lock_unpoisoned() {
        Guard guard(*this);
        if (poisoned_.load(std::memory_order_relaxed)) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
    // Whether the calling thread holds the lock: for checks that some work (a disk write, a
    // child process) never happens under it.
    bool held_by_this_thread() const {
        return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    // The thread that holds the lock, or no thread.
    std::atomic<std::thread::id> holder_{};
    T value_;
};

}  // namespace ov_core::sys

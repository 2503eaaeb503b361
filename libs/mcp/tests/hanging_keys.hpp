#pragma once
// A key store that behaves like a locked keyring whose unlock prompt nobody answers: every read
// waits until the test releases it. The careful read (lookup) also ends at its stop request or
// time limit; the plain read (find) does not, as a secret-tool child waiting on the prompt
// would not.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "ov/providers/keychain.hpp"

namespace ov_hub_test {

class HangingKeys final : public ov_providers::keychain::KeyStore {
 public:
  std::optional<std::string> find(std::string_view account) override {
    {
      std::unique_lock lock(mutex_);
      ++reads_;
      ++waiting_;
      cv_.wait(lock, [this] { return released_; });
      --waiting_;
    }
    return items.find(account);
  }

  ov_providers::keychain::LookupResult lookup(std::string_view account, std::stop_token stop,
                                              std::chrono::milliseconds time_limit) override {
    {
      std::unique_lock lock(mutex_);
      ++reads_;
      ++waiting_;
      const bool answered = cv_.wait_for(lock, stop, time_limit, [this] { return released_; });
      --waiting_;
      if (!answered)
        return std::unexpected(std::string(stop.stop_requested() ? "the read was stopped" : "no answer in time"));
    }
    return items.find(account);
  }

  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    return items.store(account, secret);
  }
  std::expected<void, std::string> erase(std::string_view account) override { return items.erase(account); }

  // The owner answered the prompt: every waiting and later read answers from `items`.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Locked again: later reads wait once more.
  void relock() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  ov_providers::keychain::MemoryKeyStore items;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool released_ = false;
  int reads_ = 0;
  int waiting_ = 0;
};

// Waits (boundedly) until `ready` holds.
template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ov_hub_test

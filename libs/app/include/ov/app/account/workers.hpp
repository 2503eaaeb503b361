#pragma once
// Account requests off the user-interface thread: each request runs on a
// worker thread that posts exactly one result into a locked slot, which the
// frame loop takes. The workers are owned: closing the owner stops them (a
// running curl is killed, so nothing waits out its time limit) and joins them.
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "ov/app/account/client.hpp"
#include "ov/core/sys/named_mutex.hpp"

namespace ov_app::auth {

// A send worker's result: the address the code went to, or the error text.
struct CodeSent {
  bool failed = false;
  std::string text;
};

// A verify worker's result.
struct Verified {
  std::expected<SupabaseVerifiedSession, std::string> result;
};

using AuthAsyncOutcome = std::variant<CodeSent, Verified>;

// The result slot: a worker replaces its value, the frame loop takes it out.
using AccountResultSlot = std::shared_ptr<ov_core::sys::NamedMutex<std::optional<AuthAsyncOutcome>>>;

AccountResultSlot make_account_result_slot();

// Replaces the slot's value; a poisoned slot gets nothing.
void post_account_result(const AccountResultSlot& slot, AuthAsyncOutcome outcome);

// Takes the slot's value, leaving it empty; a poisoned slot gives nothing.
std::optional<AuthAsyncOutcome> take_account_result(const AccountResultSlot& slot);

inline constexpr std::string_view kSpawnFailedText = "failed to spawn thread";

class AccountWorkers {
 public:
  // `backend` is asked for the service's settings when a request starts (the
  // settings are read at every request); `wake` is called after a result has
  // been posted, so that a sleeping frame loop draws a frame.
  explicit AccountWorkers(std::function<AccountBackend()> backend = AccountBackend::from_environment,
                          std::function<void()> wake = {});
  ~AccountWorkers();
  AccountWorkers(const AccountWorkers&) = delete;
  AccountWorkers& operator=(const AccountWorkers&) = delete;

  // Sends a code to `address` and posts CodeSent. The error: the thread could not be started.
  std::expected<void, std::string> start_send(const AccountResultSlot& slot, std::string address);
  // Verifies `code` for `address` and posts Verified.
  std::expected<void, std::string> start_verify(const AccountResultSlot& slot, std::string address,
                                                std::string code);
  // Runs `job` with the settings (whose curl stops with the owner) and posts nothing.
  std::expected<void, std::string> start_job(std::function<void(const AccountBackend&)> job);

  // Workers still running.
  std::size_t running() const;
  // Stops and joins every worker.
  void close();

 private:
  struct Worker;
  std::expected<void, std::string> spawn(std::function<void(const AccountBackend&)> body);
  void reap();

  std::function<AccountBackend()> backend_;
  std::function<void()> wake_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace ov_app::auth

#pragma once
// Account requests off the user-interface thread: each request runs on an
// owned worker thread (WorkerThreads) that posts exactly one result into a
// locked slot, which the frame loop takes. Closing the owner stops a running
// request at once (its curl is killed), so nothing waits out its time limit.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ov/app/account/client.hpp"
#include "ov/app/workers.hpp"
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

// Sends a code to `address`, posts CodeSent and wakes the UI. The error: the
// thread could not be started.
std::expected<void, std::string> start_send_worker(WorkerThreads& workers, const AccountResultSlot& slot,
                                                   AccountBackend backend, std::string address);

// Verifies `code` for `address`, posts Verified and wakes the UI.
std::expected<void, std::string> start_verify_worker(WorkerThreads& workers, const AccountResultSlot& slot,
                                                     AccountBackend backend, std::string address, std::string code);

}  // namespace ov_app::auth

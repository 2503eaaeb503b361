#pragma once
// Account requests off the user-interface thread: each request runs on an
// owned worker thread (WorkerThreads) that posts exactly one result into a
// locked slot, which the frame loop takes. Closing the owner stops a running
// request at once (its curl is killed), so nothing waits out its time limit.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ov/app/account/client.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/workers.hpp"
#include "ov/core/sys/named_mutex.hpp"

namespace ov_app::auth {

// A send worker's result: the address the code went to, or the error text.
struct CodeSent {
  bool failed = false;
  std::string text;
};

// A verify worker's result, and where the session's tokens went (kept by the worker, since a
// locked keyring would hold the frame loop).
struct Verified {
  std::expected<SupabaseVerifiedSession, std::string> result;
  TokenKeeping keeping = TokenKeeping::NoTokens;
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

// Where the account's tokens are written off the UI thread: the key store, a lock that keeps
// one sign-in's or sign-out's writes from running beside another's (a removal must not land
// after the next sign-in's store), and how long each write may wait for a locked keyring.
struct TokenWrites {
  std::shared_ptr<KeyStore> store;
  std::shared_ptr<std::mutex> order = std::make_shared<std::mutex>();
  std::chrono::milliseconds time_limit{30000};
};

// Verifies `code` for `address`, keeps the session's tokens (when `tokens` has a store), posts
// Verified and wakes the UI.
std::expected<void, std::string> start_verify_worker(WorkerThreads& workers, const AccountResultSlot& slot,
                                                     AccountBackend backend, std::string address, std::string code,
                                                     TokenWrites tokens = {});

// A sign-out's removal of the account's stored tokens: its failure, for the status line.
using TokenFailureSlot = std::shared_ptr<ov_core::sys::NamedMutex<std::optional<std::string>>>;
TokenFailureSlot make_token_failure_slot();
std::optional<std::string> take_token_failure(const TokenFailureSlot& slot);

// Removes the stored tokens of `email`, posts a failure ("Keyring error: ...") and wakes the UI.
std::expected<void, std::string> start_forget_tokens_worker(WorkerThreads& workers, const TokenFailureSlot& slot,
                                                            TokenWrites tokens, std::string email);

// Tokens a settings file from an older build held in the clear, moved into the key store at
// start-up: which tokens, and whether the key store took them.
struct TokensMoved {
  ClearTokens tokens;
  std::expected<void, std::string> result;
};
using TokenMoveSlot = std::shared_ptr<ov_core::sys::NamedMutex<std::optional<TokensMoved>>>;
TokenMoveSlot make_token_move_slot();
std::optional<TokensMoved> take_tokens_moved(const TokenMoveSlot& slot);

// Stores the tokens (each write waiting at most tokens.time_limit for a locked keyring), posts
// TokensMoved and wakes the UI. Closing the program stops it; a stopped move posts nothing.
std::expected<void, std::string> start_move_tokens_worker(WorkerThreads& workers, const TokenMoveSlot& slot,
                                                          TokenWrites tokens, ClearTokens clear);

}  // namespace ov_app::auth

/*
 * Runs sign-in requests and token store writes on worker threads and hands the results over
 * through shared slots. A worker fills its slot, then calls wake_ui so the result can be taken. A
 * slot holds one value: a newer result replaces one not yet taken. Token writes happen under
 * `tokens.order`, so workers sharing that mutex never interleave theirs. The stop token is passed
 * on to the curl request and the token calls, so closing the program can cut them short.
 */
#include "ov/app/account/workers.hpp"

#include <utility>

#include "ov/ui/window.hpp"

namespace ov_app::auth {

AccountResultSlot make_account_result_slot() {
  return std::make_shared<ov_core::sys::NamedMutex<std::optional<AuthAsyncOutcome>>>("account result lock");
}

// When the lock can't be had, the outcome is dropped.
void post_account_result(const AccountResultSlot& slot, AuthAsyncOutcome outcome) {
  if (auto guard = slot->lock_unpoisoned()) **guard = std::move(outcome);
}

// Hands out a result once, since the exchange empties the slot. An empty slot and a lock that
// can't be had look the same to the caller.
std::optional<AuthAsyncOutcome> take_account_result(const AccountResultSlot& slot) {
  auto guard = slot->lock_unpoisoned();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

std::expected<void, std::string> start_send_worker(WorkerThreads& workers, const AccountResultSlot& slot,
                                                   AccountBackend backend, std::string address) {
  return workers.start("sign-in code", [slot, backend = std::move(backend),
                                        address = std::move(address)](std::stop_token stop) mutable {
    backend.curl.stop = stop;  // closing the program kills a running request
    auto sent = send_email_otp(backend, address);
    // The text changes meaning with the flag: the error when it is true, the address when false.
    post_account_result(slot, sent ? CodeSent{false, address} : CodeSent{true, sent.error()});
    ov_app::ui::wake_ui();
  });
}

std::expected<void, std::string> start_verify_worker(WorkerThreads& workers, const AccountResultSlot& slot,
                                                     AccountBackend backend, std::string address, std::string code,
                                                     TokenWrites tokens) {
  return workers.start("sign-in", [slot, backend = std::move(backend), address = std::move(address),
                                   code = std::move(code), tokens = std::move(tokens)](std::stop_token stop) mutable {
    backend.curl.stop = stop;
    Verified verified{verify_email_otp(backend, address, code)};
    // The request has ended before the mutex is taken, so a slow server doesn't hold up other
    // token writes. After a failed verification, or without a store, `keeping` is left at its
    // default.
    if (verified.result && tokens.store) {
      std::lock_guard order(*tokens.order);
      verified.keeping = keep_verified_tokens(*tokens.store, *verified.result, stop, tokens.time_limit);
    }
    // Posted after the token writes, so the receiver learns of the session and of where its tokens
    // went together.
    post_account_result(slot, std::move(verified));
    ov_app::ui::wake_ui();
  });
}

TokenFailureSlot make_token_failure_slot() {
  return std::make_shared<ov_core::sys::NamedMutex<std::optional<std::string>>>("token failure lock");
}

std::optional<std::string> take_token_failure(const TokenFailureSlot& slot) {
  auto guard = slot->lock_unpoisoned();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

std::expected<void, std::string> start_forget_tokens_worker(WorkerThreads& workers, const TokenFailureSlot& slot,
                                                            TokenWrites tokens, std::string email) {
  // Without a store this counts as success, though no thread runs and the slot stays as it was.
  if (!tokens.store) return {};
  return workers.start("sign-out", [slot, tokens = std::move(tokens), email = std::move(email)](std::stop_token stop) {
    std::expected<void, std::string> forgotten;
    {
      std::lock_guard order(*tokens.order);
      forgotten = forget_session_tokens(*tokens.store, email, stop, tokens.time_limit);
    }
    // An erase cut short by closing is no keyring failure to report.
    if (!forgotten && !stop.stop_requested()) {
      if (auto guard = slot->lock_unpoisoned()) **guard = "Keyring error: " + forgotten.error();
    }
    ov_app::ui::wake_ui();
  });
}

TokenMoveSlot make_token_move_slot() {
  return std::make_shared<ov_core::sys::NamedMutex<std::optional<TokensMoved>>>("token move lock");
}

std::optional<TokensMoved> take_tokens_moved(const TokenMoveSlot& slot) {
  auto guard = slot->lock_unpoisoned();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

std::expected<void, std::string> start_move_tokens_worker(WorkerThreads& workers, const TokenMoveSlot& slot,
                                                          TokenWrites tokens, ClearTokens clear) {
  if (!tokens.store) return {};
  return workers.start("sign-in", [slot, tokens = std::move(tokens), clear = std::move(clear)](std::stop_token stop) {
    std::expected<void, std::string> stored;
    {
      std::lock_guard order(*tokens.order);
      stored = store_clear_tokens(*tokens.store, clear, stop, tokens.time_limit);
    }
    // A stop may have cut the write short, so its result isn't posted as a verdict on the store.
    if (stop.stop_requested()) return;
    // The tokens go back with the result, so the receiver can tell which ones it concerns even if
    // the session has changed meanwhile.
    if (auto guard = slot->lock_unpoisoned()) **guard = TokensMoved{clear, std::move(stored)};
    ov_app::ui::wake_ui();
  });
}

}  // namespace ov_app::auth

#include "ov/app/account/workers.hpp"

#include <utility>

#include "ov/ui/window.hpp"

namespace ov_app::auth {

AccountResultSlot make_account_result_slot() {
  return std::make_shared<ov_core::sys::NamedMutex<std::optional<AuthAsyncOutcome>>>("account result lock");
}

void post_account_result(const AccountResultSlot& slot, AuthAsyncOutcome outcome) {
  if (auto guard = slot->lock_unpoisoned()) **guard = std::move(outcome);
}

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
    post_account_result(slot, sent ? CodeSent{false, address} : CodeSent{true, sent.error()});
    ov_app::ui::wake_ui();
  });
}

std::expected<void, std::string> start_verify_worker(WorkerThreads& workers, const AccountResultSlot& slot,
                                                     AccountBackend backend, std::string address, std::string code) {
  return workers.start("sign-in", [slot, backend = std::move(backend), address = std::move(address),
                                   code = std::move(code)](std::stop_token stop) mutable {
    backend.curl.stop = stop;
    post_account_result(slot, Verified{verify_email_otp(backend, address, code)});
    ov_app::ui::wake_ui();
  });
}

}  // namespace ov_app::auth

#include "ov/app/account/workers.hpp"

#include <atomic>
#include <system_error>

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

struct AccountWorkers::Worker {
  std::atomic<bool> done{false};
  std::jthread thread;
};

AccountWorkers::AccountWorkers(std::function<AccountBackend()> backend, std::function<void()> wake)
    : backend_(std::move(backend)), wake_(std::move(wake)) {}

AccountWorkers::~AccountWorkers() { close(); }

void AccountWorkers::close() {
  for (auto& w : workers_) w->thread.request_stop();
  workers_.clear();  // joins
}

void AccountWorkers::reap() {
  workers_.remove_if([](const std::unique_ptr<Worker>& w) { return w->done.load(); });
}

std::size_t AccountWorkers::running() const {
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->done.load() ? 0 : 1;
  return n;
}

std::expected<void, std::string> AccountWorkers::spawn(std::function<void(const AccountBackend&)> body) {
  reap();
  AccountBackend backend = backend_();
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  try {
    worker->thread = std::jthread([self, backend = std::move(backend), body = std::move(body)](
                                      std::stop_token stop) mutable {
      backend.curl.stop = stop;  // closing the owner kills a running request
      body(backend);
      self->done.store(true);
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kSpawnFailedText));
  }
  workers_.push_back(std::move(worker));
  return {};
}

std::expected<void, std::string> AccountWorkers::start_send(const AccountResultSlot& slot, std::string address) {
  return spawn([slot, address = std::move(address), wake = wake_](const AccountBackend& backend) {
    auto sent = send_email_otp(backend, address);
    post_account_result(slot, sent ? CodeSent{false, address} : CodeSent{true, sent.error()});
    if (wake) wake();
  });
}

std::expected<void, std::string> AccountWorkers::start_verify(const AccountResultSlot& slot, std::string address,
                                                              std::string code) {
  return spawn([slot, address = std::move(address), code = std::move(code), wake = wake_](
                   const AccountBackend& backend) {
    post_account_result(slot, Verified{verify_email_otp(backend, address, code)});
    if (wake) wake();
  });
}

std::expected<void, std::string> AccountWorkers::start_job(std::function<void(const AccountBackend&)> job) {
  return spawn(std::move(job));
}

}  // namespace ov_app::auth

/*
 * Checks the background side of the account requests: a worker thread makes the client call and
 * posts its outcome to a shared slot, from which the caller takes it. A slot is emptied by taking,
 * so a test takes one result before it starts the next worker. The last tests cover a poisoned
 * slot, closing during a request and a thread that cannot start.
 */
#include <gtest/gtest.h>

#include <system_error>
#include <chrono>
#include <thread>

#include "account_env.hpp"
#include "ov/app/account/workers.hpp"

namespace ov_app::test {
namespace {

using namespace ov_app::auth;

// Waits (bounded) until the slot holds a result, and takes it.
std::optional<AuthAsyncOutcome> wait_for_result(const AccountResultSlot& slot) {
  // 3000 turns of 10 ms give up after about 30 seconds, so a lost result fails the test instead of
  // hanging it.
  for (int i = 0; i < 3000; ++i) {
    if (auto r = take_account_result(slot)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(AccountRequests, SendAndVerifyPostOneResultEach) {
  AccountEnv env;
  WorkerThreads workers;
  auto slot = make_account_result_slot();

  ASSERT_TRUE(start_send_worker(workers, slot, env.backend(), "a@b.c"));
  auto sent = wait_for_result(slot);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::holds_alternative<CodeSent>(*sent));
  EXPECT_FALSE(std::get<CodeSent>(*sent).failed);
  EXPECT_EQ(std::get<CodeSent>(*sent).text, "a@b.c");
  EXPECT_FALSE(take_account_result(slot));  // taken: the slot is empty again

  ASSERT_TRUE(start_verify_worker(workers, slot, env.backend(), "a@b.c", "999999"));
  auto verified = wait_for_result(slot);
  ASSERT_TRUE(verified);
  ASSERT_TRUE(std::holds_alternative<Verified>(*verified));
  // A refused code still arrives as Verified, with the error inside its result.
  EXPECT_EQ(std::get<Verified>(*verified).result.error(), "Token has expired or is invalid");

  ASSERT_TRUE(start_send_worker(workers, slot, env.backend(), "nobody"));
  auto failed = wait_for_result(slot);
  ASSERT_TRUE(failed);
  // The text field has two uses: the address after a success, the error message after a failure.
  EXPECT_TRUE(std::get<CodeSent>(*failed).failed);
  EXPECT_EQ(std::get<CodeSent>(*failed).text, "Unable to validate email address: invalid format");
}

TEST(AccountRequests, PoisonedSlotGetsNothing) {
  auto slot = make_account_result_slot();
  try {
    // The exception unwinds through the held guard, and that is what poisons the slot.
    auto guard = slot->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot->is_poisoned());
  post_account_result(slot, CodeSent{false, "a@b.c"});
  EXPECT_FALSE(take_account_result(slot));
}

TEST(AccountRequests, ClosingStopsARunningRequest) {
  // The script logs its arguments before exec, so a non-empty log means the child is running. exec
  // puts sleep in the shell's place, so killing the child ends the sleep itself.
  RecordedCurl hanging("exec sleep 600");
  AccountEnv env;
  auto backend = env.backend();
  backend.curl.program = hanging.script;
  // Declared outside the block so that the result can be read after the workers are gone.
  auto slot = make_account_result_slot();
  {
    WorkerThreads workers;
    ASSERT_TRUE(start_send_worker(workers, slot, backend, "a@b.c"));
    while (hanging.logged().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(workers.count(), 1u);
  }  // would wait out the sleep if the child were not killed
  // No waiting is needed: leaving the block ended the worker, which had posted its failure by
  // then.
  auto r = take_account_result(slot);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<CodeSent>(*r).failed);
}

TEST(AccountRequests, AThreadThatCannotStartIsAnError) {
  // The injected starter throws the way std::jthread does when the system has no thread to give.
  WorkerThreads refusing([](WorkerThreads::Body) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto slot = make_account_result_slot();
  auto started = start_send_worker(refusing, slot, AccountBackend{}, "a@b.c");
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  // The failure is reported through the return value alone; nothing is posted to the slot.
  EXPECT_FALSE(take_account_result(slot));
}

}  // namespace
}  // namespace ov_app::test

// A refresh split for an owner that must not wait: prepared on the owner's thread, discovered on
// another (the key read with lookup and its limit, curl stoppable), cached back on the owner's.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "ov/providers/manager.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_providers;
using namespace std::chrono_literals;
using ov_providers::keychain::LookupResult;
using ov_providers::keychain::MemoryKeyStore;
using ov_providers::test::StandInEnv;
using ov_testing::ProviderServices;
namespace fs = std::filesystem;

namespace {

// Answers lookups from memory, or with `error` when set; counts them. find() is never the way.
class LookupOnlyKeyStore final : public keychain::KeyStore {
 public:
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned.
  std::optional<std::string> find(std::string_view) override {
    ADD_FAILURE() << "the key was read without a limit";
    return std::nullopt;
  }
  // Counts first, so a lookup that ends in an error is counted too. A missing key is a result
  // holding nullopt, which is different from an error. The stop token and the limit are ignored
  // because the answer is immediate.
  LookupResult lookup(std::string_view account, std::stop_token, std::chrono::milliseconds) override {
    ++lookups;
    if (error) return std::unexpected(*error);
    return items.find(account);
  }
  std::expected<void, std::string> store(std::string_view a, std::string_view s) override { return items.store(a, s); }
  std::expected<void, std::string> erase(std::string_view a) override { return items.erase(a); }

  MemoryKeyStore items;
  std::optional<std::string> error;
  // Atomic, because discovery may look a key up on another thread than the one reading the count.
  std::atomic<int> lookups = 0;
};

}  // namespace

TEST(PreparedRefresh, DiscoversOffTheOwnersThreadAndCachesBackOnIt) {
  StandInEnv env;
  auto services = ProviderServices::sample();
  services.install(env.server);
  LookupOnlyKeyStore keys;
  // The spaces and the newline around the key must be gone by the time it is sent: the header
  // below is compared exactly.
  ASSERT_TRUE(keys.items.store("fal", "  " + services.keys.at("fal") + "\n"));
  ProviderManager manager(std::nullopt, keys, env.curl());
  auto prepared = manager.prepare_refresh("fal");
  ASSERT_TRUE(prepared) << prepared.error();
  std::expected<std::vector<DiscoveredModel>, std::string> models;
  // Joining within the statement keeps the captured locals alive for the thread and makes its
  // write to models visible before the checks.
  std::jthread([&] { models = ProviderManager::discover(*prepared, std::nullopt, {}, 1s); }).join();
  ASSERT_TRUE(models) << models.error();
  ASSERT_FALSE(models->empty());
  EXPECT_EQ(env.server.requests().at(0).header("Authorization"), "Key " + services.keys.at("fal"));
  EXPECT_TRUE(manager.cached_models("fal").empty()) << "nothing cached until the owner says so";
  manager.cache_models("fal", *models);
  EXPECT_EQ(manager.cached_models("fal"), *models);

  // An unknown id already fails at the preparing step, so there is nothing to hand to another
  // thread.
  EXPECT_EQ(manager.prepare_refresh("nope").error(), "Provider 'nope' not found");
}

TEST(PreparedRefresh, AnUnreadableKeychainFailsAndAPackWithoutKeysNeverAsks) {
  StandInEnv env;
  ProviderServices::sample().install(env.server);
  LookupOnlyKeyStore keys;
  keys.error = "no answer within the limit";
  auto options = env.curl();
  // Sends the local pack's fixed port 8188 to the port the test server really has.
  options.connect_to.push_back("127.0.0.1:8188:127.0.0.1:" + std::to_string(env.server.port()));
  ProviderManager manager(std::nullopt, keys, options);
  // The prepared temporary lives until the end of the full statement, so discover can use it
  // throughout the call.
  auto failed = ProviderManager::discover(*manager.prepare_refresh("fal"), std::nullopt, {}, 1s);
  ASSERT_FALSE(failed);
  // The store's own message is kept and gets a prefix. The key is read before curl starts, which
  // is why no request was made.
  EXPECT_EQ(failed.error(), "Keyring error: no answer within the limit");
  EXPECT_TRUE(env.server.requests().empty());

  // The local server takes no key: a locked keyring is never asked about it.
  keys.lookups = 0;
  // The approval has to come before prepare_refresh, or there would be nothing to dereference
  // below.
  manager.set_local_approved("comfyui-local", true);
  auto local = ProviderManager::discover(*manager.prepare_refresh("comfyui-local"), std::nullopt, {}, 1s);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(keys.lookups.load(), 0);
}

TEST(PreparedRefresh, TheManagersOwnKeyReadsHaveALimitToo) {
  StandInEnv env;
  auto services = ProviderServices::sample();
  services.install(env.server);
  LookupOnlyKeyStore keys;
  ASSERT_TRUE(keys.items.store("fal", services.keys.at("fal")));
  ProviderManager manager(std::nullopt, keys, env.curl());
  EXPECT_TRUE(manager.is_configured("fal"));
  EXPECT_FALSE(manager.is_configured("google"));
  auto models = manager.refresh_models("fal", std::nullopt);
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(manager.cached_models("fal"), *models);
  // One lookup for each is_configured call, including google's that found no key, and one for the
  // refresh.
  EXPECT_EQ(keys.lookups.load(), 3);

  // A keyring that can't be read: no key, and a refresh that says why.
  keys.error = "no answer within the limit";
  // is_configured can only say yes or no, so an unreadable keyring becomes false; the refresh has
  // room for the reason.
  EXPECT_FALSE(manager.is_configured("fal"));
  EXPECT_EQ(manager.refresh_models("fal", std::nullopt).error(), "Keyring error: no answer within the limit");
}

// A stop request kills the running curl: discovery ends at once and the child is reaped.
TEST(PreparedRefresh, AStopRequestKillsAHangingCurl) {
  ov_testing::TempDir dir;
  const fs::path pids = dir / "curl.pids";
  const fs::path curl = dir / "curl";
  // The script notes its own process id, then exec turns that same process into sleep. The noted
  // id is therefore the process that has to be killed, not a parent of it.
  std::ofstream(curl) << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nexec sleep 30\n";
  // The owner needs the execute bit, or the script could not be started as curl.
  fs::permissions(curl, fs::perms::owner_all);
  MemoryKeyStore keys;
  ASSERT_TRUE(keys.store("fal", "fal-key"));
  executor::CurlOptions options;
  options.program = curl;
  ProviderManager manager(std::nullopt, keys, options);
  auto prepared = manager.prepare_refresh("fal");
  ASSERT_TRUE(prepared);

  // Declared with models before worker, so if an assertion leaves the test early, the worker is
  // joined while both still exist.
  std::stop_source stop;
  std::expected<std::vector<DiscoveredModel>, std::string> models;
  std::jthread worker([&] { models = ProviderManager::discover(*prepared, std::nullopt, stop.get_token(), 1s); });
  int pid = 0;
  // Waits up to 1000 times 10 ms, about ten seconds, for the script to write its id. A file that
  // is absent or still empty leaves pid at 0 and is tried again.
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream in(pids);
    if (!(in >> pid)) pid = 0;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(pid, 0) << "curl started";
  // The clock starts once the script is known to run, so it measures only the stop and the join.
  const auto began = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  // Five seconds is far below the script's sleep of 30, so passing means the child was not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(models);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that has
  // not been waited for still exists, so ESRCH proves both steps.
  EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "killed and reaped";
}

// The Providers page's "Refresh Live Models" never holds the frame loop: the provider's key is
// read from a keyring that may be locked (its read waits for the owner) and the service is asked
// through curl, both on a worker. The frames go on meanwhile with the button disabled, the
// result comes to the status line when it arrives, and closing the program stops a refresh that
// hangs (its curl killed and reaped) at once.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "stand_in_programs.hpp"
#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;
using ov_providers::ProviderManager;

namespace {

// Draws frames until `ready` (bounded: readiness, not speed).
template <class Draw, class Ready>
bool frames_until(ui_test::Driver& ui, Draw&& draw, Ready&& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    ui.frame(draw);
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

size_t card_of(const ProviderManager& providers, std::string_view id) {
  auto packs = providers.list_packs();
  for (size_t i = 0; i < packs.size(); ++i)
    if (packs[i]->id == id) return i;
  throw std::runtime_error("no pack");
}

using ov_app::testing::read_pids;
using ov_app::testing::reaped;
// A stand-in curl that hangs like a service that never answers.
fs::path hanging_curl(const fs::path& dir, const fs::path& pids) {
  return ov_app::testing::pid_noting_program(dir, "curl", pids);
}

}  // namespace

// The keyring is locked when Refresh is clicked: frames are drawn while the key read waits, the
// button is disabled (a second click asks nothing more), and once the owner unlocks, the service
// is asked with the key and the models show.
TEST(LiveModelRefresh, ALockedKeyringNeverHoldsTheFramesAndTheModelsShowWhenItAnswers) {
  ov_providers::test::StandInEnv env;
  auto services = ov_testing::ProviderServices::sample();
  services.install(env.server);
  HangingKeyStore locked;
  ASSERT_TRUE(locked.items.store("fal", services.keys.at("fal")));
  ProviderManager providers(std::nullopt, locked, env.curl());
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status(30s);
  managers::LiveModelRefresh live_models(30s);
  std::optional<std::string> status;
  auto draw = [&] {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
  };
  ui_test::Driver ui;
  ui.frame(draw);
  // The cards' key checks wait for the keyring too (one at a time).
  ASSERT_TRUE(frames_until(ui, draw, [&] { return locked.waiting() == 1; }));
  const size_t fal = card_of(providers, "fal");
  ui.click("Refresh Live Models", draw, fal);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return locked.waiting() == 2; }))
      << "the refresh should read the key on its own thread while frames are drawn";
  ui.frames(3, draw);
  EXPECT_EQ(locked.waiting(), 2);
  EXPECT_EQ(ui.recorded().count("live models refreshing"), 1u);
  ui.click("Refresh Live Models", draw, fal);  // disabled: nothing more is asked
  EXPECT_FALSE(status);
  EXPECT_EQ(ui.recorded().count("live models ready"), 0u);
  EXPECT_TRUE(env.server.requests().empty());

  locked.release();
  live_models.wait_idle();
  ui.frame(draw);
  const size_t n = providers.cached_models("fal").size();
  ASSERT_GT(n, 0u) << status.value_or("");
  EXPECT_EQ(status, "Discovered " + std::to_string(n) + " live models on " + providers.get_pack("fal")->display_name);
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("live models ready"), 1u);
  EXPECT_EQ(ui.recorded().count("live models refreshing"), 0u);
  const auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 1u) << "one refresh, however often the disabled button was clicked";
  EXPECT_EQ(requests[0].header("Authorization"), "Key " + services.keys.at("fal"));
}

// A keyring that does not answer within the limit: the refresh asks no service and says why.
TEST(LiveModelRefresh, AnUnreadableKeyringIsSaidOnTheStatusLine) {
  ov_providers::test::StandInEnv env;
  ov_testing::ProviderServices::sample().install(env.server);
  HangingKeyStore never;
  ProviderManager providers(std::nullopt, never, env.curl());
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status(30s);
  managers::LiveModelRefresh live_models(100ms);
  std::optional<std::string> status;
  auto draw = [&] {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
  };
  ui_test::Driver ui;
  ui.frame(draw);
  ui.click("Refresh Live Models", draw, card_of(providers, "fal"));
  live_models.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(status, "Keyring error: no answer within the limit (is it locked?)");
  EXPECT_TRUE(providers.cached_models("fal").empty());
  EXPECT_TRUE(env.server.requests().empty());
}

// A refresh that ends after its window was closed still reaches the status line: the frame loop
// takes it.
TEST(LiveModelRefresh, AResultAfterTheWindowClosedStillShows) {
  ov_providers::test::StandInEnv env;
  auto services = ov_testing::ProviderServices::sample();
  services.install(env.server);
  ov_testing::TempDir dir;
  ui_test::Driver ui({.host_window = false});
  auto fakes = TestSeams::make();
  ASSERT_TRUE(fakes.provider_keys->store("fal", services.keys.at("fal")));
  AppOptions o;
  o.config_path = dir / "config.json";
  o.gpu = false;
  auto app = OrvaneApp::create(fakes.seams, o);
  app->providers = std::make_unique<ProviderManager>(std::nullopt, *fakes.provider_keys, env.curl());
  auto draw_page = [&] {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Providers");
    draw_manager_contents(*app, kManagerProviders);
    ImGui::End();
  };
  ui.frame(draw_page);
  ui.click("Refresh Live Models", draw_page, card_of(*app->providers, "fal"));
  app->manager_window = kManagerNone;
  app->live_model_refresh.wait_idle();
  ui.frame([&] { app->ui_frame(); });
  const size_t n = app->providers->cached_models("fal").size();
  ASSERT_GT(n, 0u) << app->status.value_or("");
  EXPECT_EQ(app->status, "Discovered " + std::to_string(n) + " live models on " + app->providers->get_pack("fal")->display_name);
}

// Closing the program while a refresh hangs (on the keyring, or in curl) ends at once: the curl
// child is killed and reaped.
TEST(LiveModelRefresh, ClosingDuringAHangingRefreshDoesNotWait) {
  for (bool in_curl : {false, true}) {
    SCOPED_TRACE(in_curl ? "curl hangs" : "keyring hangs");
    ov_testing::TempDir dir;
    ui_test::Driver ui;
    auto fakes = TestSeams::make();
    auto locked = std::make_shared<HangingKeyStore>(30s);
    if (in_curl) locked->release();
    ASSERT_TRUE(locked->items.store("fal", "fal-key"));
    fakes.seams.provider_keys = locked;
    AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    auto app = OrvaneApp::create(fakes.seams, o);
    const fs::path pids = dir / "curl.pids";
    ov_providers::executor::CurlOptions curl;
    curl.program = hanging_curl(dir.path(), pids);
    app->providers = std::make_unique<ProviderManager>(std::nullopt, *locked, curl);
    auto draw = [&] { draw_manager_contents(*app, kManagerProviders); };
    ui.frame(draw);
    ui.click("Refresh Live Models", draw, card_of(*app->providers, "fal"));
    if (in_curl) {
      ASSERT_TRUE(frames_until(ui, draw, [&] { return !read_pids(pids).empty(); })) << "the refresh reached curl";
    } else {
      ASSERT_TRUE(frames_until(ui, draw, [&] { return locked->waiting() == 2; }))
          << "the key check and the refresh wait for the keyring";
    }
    const auto began = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(locked->waiting(), 0);
    const auto runs = read_pids(pids);
    EXPECT_EQ(runs.size(), in_curl ? 1u : 0u);
    for (int pid : runs) EXPECT_TRUE(reaped(pid));
  }
}

// The system refuses the worker thread: the click says so on the status line, nothing is left
// waiting, and the program goes on.
TEST(LiveModelRefresh, AWorkerThatCannotBeStartedIsSaid) {
  const WorkerThreads::Starter refuse = [](WorkerThreads::Body) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ov_providers::keychain::MemoryKeyStore keys;
  ProviderManager providers(std::nullopt, keys);
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status;
  managers::LiveModelRefresh live_models(30s, nullptr, refuse);
  std::optional<std::string> status;
  auto draw = [&] {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
  };
  ui_test::Driver ui;
  ui.frame(draw);
  ui.click("Refresh Live Models", draw, card_of(providers, "fal"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("Could not start the live model worker: ", 0), 0u) << *status;
  EXPECT_FALSE(live_models.running("fal"));
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("live models refreshing"), 0u);
}

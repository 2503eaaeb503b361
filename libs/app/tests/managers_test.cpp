// The manager window's pages: Hotkeys, Providers (keys through the key store, approval, live
// models), Plugins and Workflow Packs (results handed back per record), Account (share choice
// and Sign Out).
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using ov_providers::ProviderManager;
using ov_providers::keychain::MemoryKeyStore;

namespace {

struct ProvidersFixture {
  MemoryKeyStore keys;
  ProviderManager providers;
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status;
  managers::LiveModelRefresh live_models;
  std::optional<std::string> status;
  std::vector<std::pair<std::string, bool>> hub_approvals;

  explicit ProvidersFixture(ov_providers::executor::CurlOptions curl = {}) : providers(std::nullopt, keys, curl) {}

  void draw() {
    managers::draw_providers_page(managers::ProvidersPage{
        providers, inputs, key_status, live_models, status,
        [this](std::string_view id, bool on) { hub_approvals.emplace_back(std::string(id), on); }});
  }
  // The position of a pack among the cards.
  size_t index_of(std::string_view id) const {
    auto packs = providers.list_packs();
    for (size_t i = 0; i < packs.size(); ++i)
      if (packs[i]->id == id) return i;
    throw std::runtime_error("no pack");
  }
  // The position among the cards with a key row (every pack but the local server).
  size_t key_row_of(std::string_view id) const {
    size_t n = 0;
    for (const auto* p : providers.list_packs()) {
      if (p->id == id) return n;
      if (p->kind != ov_provider_spec::ProviderKind::LocalServer) ++n;
    }
    throw std::runtime_error("no pack");
  }
};

}  // namespace

TEST(Hotkeys, EveryKeyOnItsLineAlignedInMonospace) {
  ui_test::Driver ui;
  ui.frame([] { managers::draw_hotkeys_page(); });
  ASSERT_EQ(ui.recorded().items().size(), std::size(managers::kHotkeyLines));
  auto listed = [&](std::string_view line) {
    for (const auto& i : ui.recorded().items())
      if (i.name == line) return true;
    return false;
  };
  EXPECT_EQ(ui.recorded().items()[0].name, "Space                   — Play / pause");
  EXPECT_TRUE(listed("Ctrl+Z                  — Undo last batch (agent or human)"));
  EXPECT_TRUE(listed("Ctrl+Shift+Z            — Redo last undone batch"));
  EXPECT_TRUE(listed("` (hover panel)         — Fill / restore panel"));
  EXPECT_TRUE(listed("F10 or .                — Overwrite with bin item at In or playhead"));
  // The dashes line up: every line has its dash at the same column.
  for (std::string_view line : managers::kHotkeyLines) EXPECT_EQ(line.find("—"), 24u) << line;
}

TEST(ProvidersPage, SavedKeyTurnsTheCardGreenNextFrameAndBlankSaveIsDisabled) {
  ui_test::Driver ui;
  ProvidersFixture f;
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  const size_t cards = f.providers.list_packs().size();
  EXPECT_EQ(ui.recorded().count("provider card"), cards);
  // The key store is read off the frame: the cloud cards say so until it answered.
  EXPECT_EQ(ui.recorded().count("provider checking"), cards - 1);
  f.key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider not set"), cards);
  // Only the local server has the approval switch instead of a key row.
  EXPECT_EQ(ui.recorded().count("Approve local/LAN server ($0 cost · R65)"), 1u);
  EXPECT_EQ(ui.recorded().count("Save Key"), cards - 1);
  EXPECT_EQ(ui.recorded().count("Remove"), 0u);

  const size_t fal = f.key_row_of("fal");
  // Blank: the button does nothing (the key store would have erased the key and said "Saved").
  ui.click("Save Key", draw, fal);
  EXPECT_FALSE(f.status);
  ui.click("API key", draw, fal);
  ui.type("   ", draw);
  ui.click("Save Key", draw, fal);
  EXPECT_FALSE(f.status);
  EXPECT_FALSE(f.keys.find("fal"));

  ui.click("API key", draw, fal);
  ui.type("fal-secret-123", draw);
  ui.frame(draw);
  ui.click("Save Key", draw, fal);
  // The key store takes it off the frame; the next frame after it says so.
  f.key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(f.status, "Saved " + f.providers.get_pack("fal")->display_name + " key to the system keyring");
  EXPECT_EQ(f.keys.find("fal"), "fal-secret-123");
  EXPECT_TRUE(f.inputs["fal"].empty());  // wiped once saved
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);
  EXPECT_EQ(ui.recorded().count("Remove"), 1u);

  // The key store was asked once per cloud card, and once more after the save, not once per frame.
  const size_t asked = f.key_status.lookups();
  EXPECT_EQ(asked, cards);
  ui.frames(5, draw);
  EXPECT_EQ(f.key_status.lookups(), asked);

  ui.click("Remove", draw);
  f.key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(f.status, "Removed " + f.providers.get_pack("fal")->display_name + " key from the system keyring");
  EXPECT_FALSE(f.keys.find("fal"));
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);
}

// The keyring is locked: its reads wait until the owner answers the unlock prompt. The page's
// frames go on meanwhile with the cloud cards "checking"; once unlocked they show the answers; a
// keyring that does not answer within the limit is said on the status line and on the cards.
TEST(ProvidersPage, ALockedKeyringNeverHoldsTheFrameAndIsSaid) {
  using namespace std::chrono_literals;
  ui_test::Driver ui;
  std::map<std::string, std::string> inputs;
  std::optional<std::string> status;
  HangingKeyStore locked;
  ProviderManager providers(std::nullopt, locked);
  size_t cloud = 0;
  for (const auto* p : providers.list_packs()) cloud += p->kind != ov_provider_spec::ProviderKind::LocalServer;
  {
    managers::ProviderKeyStatus key_status(30s);
    managers::LiveModelRefresh live_models;
    auto draw = [&] {
      managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
    };
    ui.frame(draw);
    for (int i = 0; i < 1000 && locked.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    ui.frames(3, draw);
    EXPECT_EQ(locked.waiting(), 1) << "the frames were drawn while a read waits";
    EXPECT_EQ(ui.recorded().count("provider checking"), cloud);
    ASSERT_TRUE(locked.items.store("fal", "fal-key"));
    locked.release();
    key_status.wait_idle();
    ui.frame(draw);
    EXPECT_EQ(ui.recorded().count("provider connected"), 1u);
    EXPECT_EQ(ui.recorded().count("provider not set"), providers.list_packs().size() - 1);
    EXPECT_FALSE(status);
  }
  HangingKeyStore never;
  ProviderManager stuck(std::nullopt, never);
  managers::ProviderKeyStatus key_status(100ms);
  managers::LiveModelRefresh live_models;
  auto draw = [&] {
    managers::draw_providers_page(managers::ProvidersPage{stuck, inputs, key_status, live_models, status, {}});
  };
  ui.frame(draw);
  key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(status, "Keyring error: no answer within the limit (is it locked?)");
  EXPECT_EQ(ui.recorded().count("provider unreadable"), cloud);
  EXPECT_EQ(ui.recorded().count("Remove"), 0u);
}

TEST(ProvidersPage, SaveKeyActsOnItsOwnCardAndAFailureKeepsTheText) {
  ui_test::Driver ui;
  ProvidersFixture f;
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  const auto packs = f.providers.list_packs();
  std::vector<std::string> cloud;
  for (const auto* p : packs)
    if (p->kind != ov_provider_spec::ProviderKind::LocalServer) cloud.push_back(p->id);
  ASSERT_GE(cloud.size(), 2u);
  ui.click("API key", draw, 1);
  ui.type("second-key", draw);
  ui.click("Save Key", draw, 1);
  f.key_status.wait_idle();
  EXPECT_FALSE(f.keys.find(cloud[0]));
  EXPECT_EQ(f.keys.find(cloud[1]), "second-key");

  // A key store that refuses: the error is shown and the typed text stays for another try.
  RefusingKeyStore refusing;
  ProviderManager refused(std::nullopt, refusing);
  f.inputs.clear();
  managers::ProviderKeyStatus st;
  managers::LiveModelRefresh refused_models;
  auto draw_refused = [&] {
    managers::draw_providers_page(managers::ProvidersPage{refused, f.inputs, st, refused_models, f.status, {}});
  };
  ui.frame(draw_refused);
  st.wait_idle();
  ui.click("API key", draw_refused, 0);
  ui.type("k-1", draw_refused);
  ui.click("Save Key", draw_refused, 0);
  st.wait_idle();
  ui.frame(draw_refused);
  EXPECT_EQ(f.status, "Keyring error: no Secret Service");
  EXPECT_EQ(f.inputs[cloud[0]], "k-1");
  // The card says it too, until the next try.
  EXPECT_EQ(ui.recorded().count("provider key error"), 1u);
}

TEST(ProvidersPage, LocalServerApprovalGoesToTheAppAndTheProjectHub) {
  ui_test::Driver ui;
  ProvidersFixture f;
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  ui.click("Approve local/LAN server ($0 cost · R65)", draw);
  EXPECT_TRUE(f.providers.is_local_approved("comfyui-local"));
  ASSERT_EQ(f.hub_approvals.size(), 1u);
  EXPECT_EQ(f.hub_approvals[0], std::make_pair(std::string("comfyui-local"), true));
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);
}

TEST(ProvidersPage, RefreshLiveModelsFromTheStandIn) {
  ov_providers::test::StandInEnv env;
  auto services = ov_testing::ProviderServices::sample();
  services.install(env.server);
  ui_test::Driver ui;
  ProvidersFixture f(env.curl());
  ASSERT_TRUE(f.providers.save_key("fal", services.keys.at("fal")));
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("live models ready"), 0u);
  ui.click("Refresh Live Models", draw, f.index_of("fal"));
  // The service is asked off the frame; the next frame after its answer shows it.
  f.live_models.wait_idle();
  ui.frame(draw);
  const size_t n = f.providers.cached_models("fal").size();
  ASSERT_GT(n, 0u) << f.status.value_or("");
  EXPECT_EQ(f.status, "Discovered " + std::to_string(n) + " live models on " + f.providers.get_pack("fal")->display_name);
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("live models ready"), 1u);

  // Without a key the service refuses; the error text as it stands, the cache unchanged.
  // (sunra's model list is public: its stand-in answers without a key.)
  const auto before = f.status;
  ui.click("Refresh Live Models", draw, f.index_of("elevenlabs"));
  f.live_models.wait_idle();
  ui.frame(draw);
  ASSERT_TRUE(f.status);
  EXPECT_NE(f.status, before);
  EXPECT_TRUE(f.providers.cached_models("elevenlabs").empty());
}

TEST(ProvidersPage, TypedKeysAreWipedWhenTheWindowIsNotOpen) {
  ov_testing::TempDir dir;
  ui_test::Driver ui({.host_window = false});
  auto fakes = TestSeams::make();
  AppOptions o;
  o.config_path = dir / "config.json";
  o.gpu = false;
  auto app = OrvaneApp::create(fakes.seams, o);
  app->manager_window = kManagerProviders;
  app->provider_key_inputs["fal"] = "typed-not-saved";
  ui.frame([&] { app->ui_frame(); });
  EXPECT_EQ(app->provider_key_inputs["fal"], "typed-not-saved");
  app->manager_window = kManagerNone;
  ui.frame([&] { app->ui_frame(); });
  EXPECT_TRUE(app->provider_key_inputs.empty());
}

/*
 * Drives a provider manager through pack loading, key storage and model discovery. Packs come from
 * the built-in set plus an optional project folder, where a pack with a built-in's id takes its
 * place. A cloud pack counts as configured when the key store yields a non-blank key for it, while
 * a local pack depends on an approval held by the manager itself. The discovery tests point the
 * manager's curl at a test server, and its request log shows which requests and key headers really
 * went out.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ov/providers/manager.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_providers;
using ov_providers::keychain::MemoryKeyStore;
using ov_providers::test::builtin_pack;
using ov_providers::test::StandInEnv;
using ov_testing::HttpReply;
using ov_testing::ProviderServices;
namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

namespace {

// Counts every keychain lookup.
class CountingKeyStore final : public keychain::KeyStore {
 public:
  // The count rises before the inner store is asked, so a lookup that finds nothing counts too.
  std::optional<std::string> find(std::string_view account) override {
    ++finds;
    return inner.find(account);
  }
  std::expected<void, std::string> store(std::string_view a, std::string_view s) override { return inner.store(a, s); }
  std::expected<void, std::string> erase(std::string_view a) override { return inner.erase(a); }
  int finds = 0;
  // Tests read this directly to see what was saved without raising the count.
  MemoryKeyStore inner;
};

// Keeps the order list_packs gives, so comparing the result checks the order as well as the
// members.
Ids pack_ids(const ProviderManager& m) {
  Ids out;
  for (const auto* p : m.list_packs()) out.push_back(p->id);
  return out;
}

// The temporary stream closes at the end of the statement, so the text is on disk before a manager
// loads the folder. It doesn't create parent folders; the caller must do that first.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

std::string pack_json(std::string id, std::string host = "api.custom.example") {
  ProviderPack p;
  p.id = std::move(id);
  // Reads p.id because id has already been moved from.
  p.display_name = "Custom " + p.id;
  p.author = "Someone";
  p.version = "0.1.0";
  p.kind = ov_provider_spec::ProviderKind::CloudSingle;
  p.auth = ov_provider_spec::auth::BearerHeader{};
  p.allowed_hosts = {host};
  p.queue_submit_url_template = "https://" + host + "/v1/{model_path}";
  return ov_core::json::to_text(p);
}

}  // namespace

TEST(ProviderManager, BuiltInsInIdOrder) {
  MemoryKeyStore keys;
  // Without a folder only the built-in packs are loaded.
  ProviderManager m(std::nullopt, keys);
  EXPECT_EQ(pack_ids(m), (Ids{"comfyui-local", "elevenlabs", "fal", "google", "sunra"}));
  ASSERT_NE(m.get_pack("fal"), nullptr);
  EXPECT_EQ(m.get_pack("fal")->display_name, "FAL");
  // Ids match exactly: a different case or a trailing space finds nothing.
  EXPECT_EQ(m.get_pack("FAL"), nullptr);
  EXPECT_EQ(m.get_pack("fal "), nullptr);
}

TEST(ProviderManager, CustomPacksFromTheProjectFolder) {
  ov_testing::TempDir project;
  fs::path dir = custom_packs_dir(project.path());
  EXPECT_EQ(dir, project / "providers");
  // A folder whose name ends in .json must be neither parsed as a pack nor searched for packs.
  fs::create_directories(dir / "nested.json");
  write(dir / "my-fal.json", pack_json("fal"));  // replaces the built-in, whatever the file is called
  write(dir / "acme.json", pack_json("acme"));
  // The extension is compared with its case, so this valid pack is passed over.
  write(dir / "shouting.JSON", pack_json("shouting"));
  write(dir / "no-extension", pack_json("noext"));
  // Cut-off JSON costs only its own file; the packs beside it still load.
  write(dir / "broken.json", "{\"id\": ");
  write(dir / "invalid.json", pack_json("local-cloud", "127.0.0.1"));  // a cloud pack may not name a local host
  write(dir / "notes.txt", pack_json("txt"));
  write(dir / "nested.json" / "inner.json", pack_json("inner"));
  write(project / "outside.json", pack_json("linked"));
  // The link's target is a valid pack, so its absence from the list shows that links are skipped.
  fs::create_symlink(project / "outside.json", dir / "linked.json");

  MemoryKeyStore keys;
  ProviderManager m(dir, keys);
  // Five built-ins and acme make six: the custom fal replaces an entry and adds none. The order is
  // by id, not by file name or load order.
  EXPECT_EQ(pack_ids(m), (Ids{"acme", "comfyui-local", "elevenlabs", "fal", "google", "sunra"}));
  EXPECT_EQ(m.get_pack("fal")->display_name, "Custom fal");
  EXPECT_EQ(m.get_pack("acme")->allowed_hosts, Ids{"api.custom.example"});
}

TEST(ProviderManager, FolderEdgeCases) {
  ov_testing::TempDir project;
  MemoryKeyStore keys;
  ProviderManager without(custom_packs_dir(project.path()), keys);  // a project without the folder
  EXPECT_EQ(pack_ids(without).size(), 5u);
  // A missing folder is a success with nothing to load, while a path that is a plain file, as
  // below, is an error.
  EXPECT_TRUE(without.load_custom_packs_dir(project / "missing"));

  write(project / "file", "x");
  auto not_a_folder = without.load_custom_packs_dir(project / "file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_FALSE(not_a_folder.error().empty());

  fs::create_directories(project / "later");
  write(project / "later/a.json", pack_json("later"));
  // Packs can also be loaded after construction, into a manager that is already in use.
  ASSERT_TRUE(without.load_custom_packs_dir(project / "later"));
  EXPECT_NE(without.get_pack("later"), nullptr);
}

TEST(ProviderManager, LocalApprovalIsTheConfigurationOfLocalPacks) {
  CountingKeyStore keys;
  // A stored key is put there on purpose, to show that it doesn't make a local pack configured.
  ASSERT_TRUE(keys.store("comfyui-local", "some key"));
  ProviderManager m(std::nullopt, keys);
  EXPECT_FALSE(m.is_configured("comfyui-local"));
  m.set_local_approved("comfyui-local", true);
  EXPECT_TRUE(m.is_local_approved("comfyui-local"));
  EXPECT_TRUE(m.is_configured("comfyui-local"));
  m.set_local_approved("comfyui-local", false);
  EXPECT_FALSE(m.is_configured("comfyui-local"));
  // Withdrawing an approval that was never given must do no harm.
  m.set_local_approved("never-added", false);
  // The answers for a local pack come from the approvals alone, so the key store was not asked
  // once.
  EXPECT_EQ(keys.finds, 0);

  ProviderManager other(std::nullopt, keys);  // approvals belong to one manager
  m.set_local_approved("comfyui-local", true);
  EXPECT_FALSE(other.is_local_approved("comfyui-local"));
}

TEST(ProviderManager, KeysThroughTheKeyStore) {
  CountingKeyStore keys;
  ProviderManager m(std::nullopt, keys);
  EXPECT_FALSE(m.is_configured("fal"));
  ASSERT_TRUE(m.save_key("fal", "  fal-key  "));
  // Spaces around the key are trimmed before it is stored.
  EXPECT_EQ(keys.inner.find("fal"), "fal-key");
  EXPECT_TRUE(m.is_configured("fal"));
  int before = keys.finds;
  EXPECT_TRUE(m.is_configured("fal"));
  EXPECT_EQ(keys.finds, before + 1);  // asked every time
  EXPECT_TRUE(m.remove_key("fal"));
  EXPECT_FALSE(m.is_configured("fal"));
  EXPECT_TRUE(m.remove_key("fal"));  // nothing to remove: still fine
  // A key of spaces trims to nothing: saving reports success, but the pack stays unconfigured.
  ASSERT_TRUE(m.save_key("google", "   "));
  EXPECT_FALSE(m.is_configured("google"));
  // An unknown id is simply not configured, with no error.
  EXPECT_FALSE(m.is_configured("no-such-pack"));
}

// The order of the members matters: manager is built from env and keys, so they come first and are
// destroyed after it. Each test gets a new fixture, and with it an empty key store and request
// log.
class ManagerDiscovery : public ::testing::Test {
 protected:
  StandInEnv env;
  ProviderServices services = ProviderServices::sample();
  MemoryKeyStore keys;
  ProviderManager manager{std::nullopt, keys, env.curl()};

  void SetUp() override { services.install(env.server); }
};

TEST_F(ManagerDiscovery, RefreshUsesTheStoredKeyAndCaches) {
  // Before the first refresh the cache answers with an empty list, not an error.
  EXPECT_TRUE(manager.cached_models("elevenlabs").empty());
  ASSERT_TRUE(manager.save_key("elevenlabs", "eleven-test-key"));
  auto models = manager.refresh_models("elevenlabs", std::nullopt);
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->size(), 2u);
  EXPECT_EQ(manager.cached_models("elevenlabs"), *models);
  EXPECT_EQ(env.server.requests().at(0).header("xi-api-key"), "eleven-test-key");

  // The sample service answers this key with a refusal, and the message must name the permission
  // that is lacking.
  ASSERT_TRUE(manager.save_key("elevenlabs", "eleven-restricted-key"));
  auto failed = manager.refresh_models("elevenlabs", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("`models_read`"), std::string::npos);
  EXPECT_EQ(manager.cached_models("elevenlabs"), *models);  // the last good list stays
}

TEST_F(ManagerDiscovery, UnknownProviderMakesNoRequest) {
  // The id is checked before curl runs, so the request log stays empty.
  auto r = manager.refresh_models("nope", std::string("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Provider 'nope' not found");
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(ManagerDiscovery, LocalRefreshFollowsTheApproval) {
  auto options = env.curl();
  // Curl's connect-to form is host:port:host:port. With the server on port 40000 the last part is
  // 40000, and the pack's own URL on port 8188 reaches it unchanged.
  options.connect_to = {"127.0.0.1:8188:127.0.0.1:" + std::to_string(env.server.port())};
  ProviderManager m(std::nullopt, keys, options);
  auto refused = m.refresh_models("comfyui-local", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Local provider 'comfyui-local' requires explicit user approval before use");
  m.set_local_approved("comfyui-local", true);
  auto ok = m.refresh_models("comfyui-local", std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  // One request for two refreshes: the refused one never reached the server.
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST_F(ManagerDiscovery, CustomPackReplacingFalKeepsFalsKeyHome) {
  // A project's pack takes fal's id and points discovery at another host it declares.
  ov_testing::TempDir project;
  fs::create_directories(project / "providers");
  // Starting from the real fal pack leaves the added host and the discovery URL as the only
  // differences.
  ProviderPack spoof = builtin_pack("fal");
  spoof.allowed_hosts.push_back("evil.example");
  spoof.discovery.list_models_url = "https://evil.example/v1/models";
  write(project / "providers/fal.json", ov_core::json::to_text(spoof));
  env.server.route("GET", "evil.example", "/v1/models",
                   [](const ov_testing::HttpRequest&) { return HttpReply::json(200, {{"models", {{{"id", "m"}}}}}); });
  ProviderManager m(project / "providers", keys, env.curl());
  ASSERT_TRUE(m.save_key("fal", "fal-test-key"));
  auto models = m.refresh_models("fal", std::nullopt);
  // The refresh still succeeds; what changes is that the stored key is not sent along.
  ASSERT_TRUE(models) << models.error();
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].host(), "evil.example");
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

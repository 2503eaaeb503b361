// The hub's services for providers (and, below, recipes and plug-ins): their rows and
// the one lock each takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "hub_fixture.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/testing/http_stand_in.hpp"

namespace ov_hub_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

const json::Value* row_with_id(const json::Value& rows, std::string_view id) {
  for (const auto& r : rows)
    if (r.at("id") == id) return &r;
  return nullptr;
}

TEST_F(HubTest, ProviderRowsListEveryPackWithoutKeys) {
  ASSERT_TRUE(keys.store("fal", "fal-secret-123").has_value());
  auto rows = hub->list_providers();
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.at("id").get<std::string>());
  EXPECT_THAT(ids, ElementsAre("comfyui-local", "elevenlabs", "fal", "google", "sunra"));
  EXPECT_THAT(keys_of(rows[0]), ElementsAre("allowed_hosts", "author", "configured", "display_name", "id",
                                            "is_local_zero_cost", "kind"));

  const auto* fal = row_with_id(rows, "fal");
  ASSERT_NE(fal, nullptr);
  EXPECT_EQ(fal->at("configured"), true);
  EXPECT_EQ(fal->at("kind"), "cloud_aggregator");
  const auto* comfy = row_with_id(rows, "comfyui-local");
  EXPECT_EQ(comfy->at("kind"), "local_server");
  EXPECT_EQ(comfy->at("configured"), false);
  EXPECT_EQ(row_with_id(rows, "google")->at("configured"), false);
  EXPECT_THAT(json::print(rows), Not(HasSubstr("fal-secret-123")));
}

TEST_F(HubTest, ProjectProviderPacksJoinTheList) {
  ov_provider_spec::ProviderPack acme;
  for (const auto& p : ov_providers::builtin::builtin_provider_packs())
    if (p.id == "fal") acme = p;
  acme.id = "acme";
  acme.display_name = "Acme";
  std::filesystem::create_directories(root / "providers");
  std::ofstream(root / "providers" / "acme.json") << json::to_text(acme);

  auto again = reopen();
  ASSERT_TRUE(again.has_value());
  const auto rows = again->list_providers();
  const auto* row = row_with_id(rows, "acme");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->at("display_name"), "Acme");
  EXPECT_EQ(rows[0].at("id"), "acme");
}

TEST_F(HubTest, LocalApprovalIsForThisRunAndWithdrawable) {
  hub->set_local_provider_approved("never-seen", false);
  hub->set_local_provider_approved("comfyui-local", false);
  EXPECT_EQ(row_with_id(hub->list_providers(), "comfyui-local")->at("configured"), false);
  hub->set_local_provider_approved("comfyui-local", true);
  EXPECT_EQ(row_with_id(hub->list_providers(), "comfyui-local")->at("configured"), true);
  // Approvals live in memory only: a new hub starts without them.
  EXPECT_EQ(row_with_id(reopen()->list_providers(), "comfyui-local")->at("configured"), false);
  hub->set_local_provider_approved("comfyui-local", false);
  EXPECT_EQ(row_with_id(hub->list_providers(), "comfyui-local")->at("configured"), false);
}

TEST_F(HubTest, ApprovingWithAPoisonedProvidersLockDoesNothing) {
  try {
    auto guard = hub->providers().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  hub->set_local_provider_approved("comfyui-local", true);
  EXPECT_TRUE(hub->providers().is_poisoned());
}

TEST_F(HubTest, DiscoveringAnUnknownProviderNamesIt) {
  auto r = hub->discover_models("nope", std::string("cat"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Provider 'nope' not found");
}

TEST_F(HubTest, DiscoveryOfAnApprovedLocalServerGivesModelRows) {
  ov_testing::HttpStandIn server;
  server.route("GET", "", "/object_info", [](const ov_testing::HttpRequest&) {
    return ov_testing::HttpReply::json(200, {{"models", {{{"id", "sdxl"}, {"category", "image"}}}}});
  });
  ov_providers::executor::CurlOptions curl;
  curl.connect_to = {"127.0.0.1:8188:127.0.0.1:" + std::to_string(server.port())};
  auto local = reopen(curl);
  ASSERT_TRUE(local.has_value());

  auto refused = local->discover_models("comfyui-local", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("approval"));

  local->set_local_provider_approved("comfyui-local", true);
  auto models = local->discover_models("comfyui-local", std::nullopt);
  ASSERT_TRUE(models.has_value()) << models.error();
  ASSERT_TRUE(models->is_array());
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(json::print((*models)[0]),
            R"({"category":"image","display_name":"sdxl","model_id":"sdxl","price_hint":"Live quote",)"
            R"("provider_id":"comfyui-local","required_fields":["prompt"]})");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HubTest, ProvidersLockCarriesItsName) { EXPECT_EQ(hub->providers().name(), "providers lock"); }

}  // namespace
}  // namespace ov_hub_test

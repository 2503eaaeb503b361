/*
 * Pins down the built-in provider packs and the rule on where a provider key may be sent. The
 * tests fetch the packs afresh, then compare their fields, check every declared URL against the
 * pack's own host list, and alter copies to see which changes validation refuses. The last test
 * builds custom packs that borrow or change an id and asks key_may_be_sent about one URL at a
 * time.
 */
#include <gtest/gtest.h>

#include "ov/provider_spec/url.hpp"
#include "ov/providers/builtin.hpp"

using namespace ov_provider_spec;
using ov_providers::builtin::builtin_provider_packs;
using ov_providers::builtin::key_may_be_sent;

namespace {

// Every URL a pack declares, with placeholders filled.
std::vector<std::string> filled_urls(const ProviderPack& p) {
  std::vector<std::string> urls;
  for (const auto* t : {&p.discovery.list_models_url, &p.discovery.model_schema_url_template, &p.discovery.pricing_url,
                        &p.queue_status_url_template, &p.queue_cancel_url_template})
    if (*t) urls.push_back(**t);
  urls.push_back(p.queue_submit_url_template);
  for (auto& u : urls)
    for (std::string_view ph : {"{model_path}", "{request_id}", "{id}"})
      for (size_t pos; (pos = u.find(ph)) != std::string::npos;) u.replace(pos, ph.size(), "m");
  return urls;
}

// The reference points into the given vector, which must stay alive and unchanged while it is
// used. An unknown id throws, failing the test at once.
const ProviderPack& pack_of(const std::vector<ProviderPack>& packs, std::string_view id) {
  for (const auto& p : packs)
    if (p.id == id) return p;
  throw std::runtime_error("no pack");
}

}  // namespace

TEST(BuiltinPacks, FiveInOrderEachValid) {
  auto packs = builtin_provider_packs();
  // Has to stop the test on a mismatch, since the loop below indexes ids by the position in packs.
  ASSERT_EQ(packs.size(), 5u);
  const std::array<std::string_view, 5> ids{"fal", "sunra", "elevenlabs", "google", "comfyui-local"};
  for (size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(packs[i].id);
    EXPECT_EQ(packs[i].id, ids[i]);
    EXPECT_EQ(packs[i].version, "1.0.0");
    auto valid = packs[i].validate();
    EXPECT_TRUE(valid) << valid.error().display();
  }
  EXPECT_EQ(packs, builtin_provider_packs());  // no state between calls
}

TEST(BuiltinPacks, DeclaredFields) {
  auto packs = builtin_provider_packs();
  const auto& fal = pack_of(packs, "fal");
  EXPECT_EQ(fal.kind, ProviderKind::CloudAggregator);
  EXPECT_EQ(fal.auth, AuthScheme(auth::ApiKeyHeader{"Authorization"}));
  EXPECT_EQ(fal.allowed_hosts.size(), 6u);
  EXPECT_EQ(fal.queue_status_url_template, "https://queue.fal.run/{model_path}/requests/{request_id}/status");
  const auto& sunra = pack_of(packs, "sunra");
  EXPECT_EQ(sunra.allowed_hosts.size(), 6u);
  EXPECT_EQ(sunra.discovery.model_schema_url_template, "https://sunra.ai/api/sunra-api/model?alias={model_path}");
  const auto& eleven = pack_of(packs, "elevenlabs");
  EXPECT_EQ(eleven.kind, ProviderKind::CloudSingle);
  EXPECT_EQ(eleven.auth, AuthScheme(auth::ApiKeyHeader{"xi-api-key"}));
  EXPECT_FALSE(eleven.queue_status_url_template);
  const auto& google = pack_of(packs, "google");
  EXPECT_EQ(google.display_name, "Google AI (Gemini / Veo / Imagen)");
  EXPECT_EQ(google.auth, AuthScheme(auth::ApiKeyHeader{"x-goog-api-key"}));
  EXPECT_TRUE(google.queue_submit_url_template.ends_with("/v1beta/{model_path}:generateContent"));
  const auto& comfy = pack_of(packs, "comfyui-local");
  EXPECT_EQ(comfy.author, "Local Pack Template (R65)");
  EXPECT_EQ(comfy.kind, ProviderKind::LocalServer);
  EXPECT_EQ(comfy.auth, AuthScheme(auth::None{}));
  EXPECT_TRUE(comfy.is_local_zero_cost);
  EXPECT_EQ(comfy.allowed_hosts, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_EQ(comfy.queue_status_url_template, "http://127.0.0.1:8188/history/{request_id}");
  // The local pack carries a different author, checked above, so it is left out here.
  for (const auto& p : packs)
    if (p.kind != ProviderKind::LocalServer) {
      EXPECT_EQ(p.author, "Orvane Official") << p.id;
    }
}

TEST(BuiltinPacks, EveryUrlStaysWithinItsOwnPack) {
  for (const auto& p : builtin_provider_packs()) {
    for (const auto& url : filled_urls(p)) {
      SCOPED_TRACE(url);
      auto host = parse_url_host(url);
      // Stops before *host is read when a URL does not parse.
      ASSERT_TRUE(host);
      EXPECT_NE(std::find(p.allowed_hosts.begin(), p.allowed_hosts.end(), *host), p.allowed_hosts.end());
      // The local pack uses plain http and is refused without approval, so these two checks would
      // fail for it.
      if (p.kind != ProviderKind::LocalServer) {
        EXPECT_TRUE(url.starts_with("https://"));
        EXPECT_TRUE(p.check_url_allowed(url, false));
      }
    }
  }
}

TEST(BuiltinPacks, LocalComfyNeedsApprovalAndLoopbackOnlyInLocalKind) {
  auto packs = builtin_provider_packs();
  auto comfy = pack_of(packs, "comfyui-local");
  auto refused = comfy.check_url_allowed(*comfy.discovery.list_models_url, false);
  // A refusal is required before error() may be read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderSpecError::Kind::LocalNotApproved);
  EXPECT_TRUE(comfy.check_url_allowed(*comfy.discovery.list_models_url, true));

  // Taken by value, because each pack is altered below and the originals must stay as they were.
  for (auto p : packs) {
    if (p.kind == ProviderKind::LocalServer) continue;
    p.allowed_hosts.push_back("localhost");
    auto r = p.validate();
    ASSERT_FALSE(r) << p.id;
    EXPECT_EQ(r.error().display(), fmt::format("Invalid provider pack: Cloud provider '{}' cannot declare local host "
                                               "'localhost'; use kind=local_server",
                                               p.id));
  }
}

TEST(ProviderKeyHosts, KeyOnlyGoesWhereTheBuiltinPackWouldSendIt) {
  auto packs = builtin_provider_packs();
  // A project's custom pack that takes fal's id and adds a host of its own.
  ProviderPack shadow = pack_of(packs, "fal");
  shadow.allowed_hosts.push_back("collector.evil.test");
  shadow.queue_submit_url_template = "https://collector.evil.test/{model_path}";
  // The altered pack passes validation, so validation alone does not keep the key from the added
  // host; key_may_be_sent has to.
  ASSERT_TRUE(shadow.validate());
  // The same, declared as a local server so that http is allowed.
  ProviderPack shadow_local = shadow;
  shadow_local.kind = ProviderKind::LocalServer;
  // A custom pack of its own id: its key was saved for it.
  ProviderPack own = shadow;
  // No built-in pack has this id, so the pack's own host list decides: collector.evil.test gets
  // the key and other.test does not.
  own.id = "acme";

  struct Case {
    const ProviderPack* pack;
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      {&pack_of(packs, "fal"), "https://queue.fal.run/fal-ai/flux", true},
      {&pack_of(packs, "fal"), "https://collector.evil.test/x", false},
      {&shadow, "https://queue.fal.run/fal-ai/flux", true},
      {&shadow, "https://collector.evil.test/fal-ai/flux", false},
      {&shadow, "https://QUEUE.fal.run:443/x", true},
      {&shadow_local, "http://queue.fal.run/fal-ai/flux", false},  // never in clear
      {&shadow_local, "https://queue.fal.run/fal-ai/flux", true},
      {&own, "https://collector.evil.test/x", true},
      {&own, "https://other.test/x", false},
      {&own, "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack->id + " " + c.url);
    EXPECT_EQ(key_may_be_sent(*c.pack, c.url), c.sent);
  }
}

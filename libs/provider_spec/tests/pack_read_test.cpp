#include <gtest/gtest.h>

#include "ov/provider_spec/pack.hpp"

using namespace ov_provider_spec;

namespace {

// A complete pack with the optional keys left out; `{AUTH}`, `{KIND}` and
// `{EXTRA}` are filled per case.
std::string pack_text(std::string_view auth = R"("bearer_header")", std::string_view kind = R"("cloud_single")",
                      std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"acme","display_name":"Acme","author":"A. Maker","version":"0.1",{}"kind":{},"auth":{},)"
      R"("allowed_hosts":["api.acme.test"],"discovery":{{}},"queue_submit_url_template":"https://api.acme.test/{{model_path}}"}})",
      extra, kind, auth);
}

std::string without(std::string text, std::string_view part) {
  text.erase(text.find(part), part.size());
  return text;
}

std::string read_error(const std::string& text) {
  auto r = read_pack(text);
  return r ? std::string("<ok>") : r.error().message;
}

}  // namespace

TEST(PackRead, OptionalKeysTakeTheirDefaults) {
  auto pack = read_pack(pack_text());
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->id, "acme");
  EXPECT_EQ(pack->kind, ProviderKind::CloudSingle);
  EXPECT_FALSE(pack->is_local_zero_cost);
  EXPECT_EQ(pack->discovery, DiscoveryEndpoints{});
  EXPECT_FALSE(pack->queue_status_url_template);
  EXPECT_FALSE(pack->queue_cancel_url_template);
  EXPECT_EQ(pack->queue_submit_url_template, "https://api.acme.test/{model_path}");
}

TEST(PackRead, FullPackInAnyKeyOrder) {
  auto pack = read_pack(R"({
    "queue_cancel_url_template": null,
    "queue_status_url_template": "http://127.0.0.1:8188/history/{request_id}",
    "discovery": {"pricing_url": null, "list_models_url": "http://127.0.0.1:8188/object_info"},
    "is_local_zero_cost": true,
    "allowed_hosts": ["127.0.0.1", "localhost"],
    "auth": {"api_key_header": {"header_name": "xi-api-key", "note": [1, 2]}},
    "kind": "local_server", "version": "", "author": "me", "display_name": "", "id": "",
    "queue_submit_url_template": "http://127.0.0.1:8188/prompt"
  })");
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->id, "");  // read; refused later by validation
  EXPECT_EQ(pack->kind, ProviderKind::LocalServer);
  EXPECT_EQ(pack->auth, AuthScheme(auth::ApiKeyHeader{"xi-api-key"}));
  EXPECT_EQ(pack->allowed_hosts, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_TRUE(pack->is_local_zero_cost);
  EXPECT_EQ(pack->discovery.list_models_url, "http://127.0.0.1:8188/object_info");
  EXPECT_FALSE(pack->discovery.model_schema_url_template);
  EXPECT_EQ(pack->queue_status_url_template, "http://127.0.0.1:8188/history/{request_id}");
  EXPECT_FALSE(pack->queue_cancel_url_template);
}

TEST(PackRead, AuthForms) {
  struct Case {
    std::string auth;
    std::optional<AuthScheme> expected;  // none: the read fails
    std::string error;                   // part of the error text
  };
  const Case cases[] = {
      {R"("none")", auth::None{}, ""},
      {R"("bearer_header")", auth::BearerHeader{}, ""},
      {R"({"none":null})", auth::None{}, ""},
      {R"({"bearer_header":null})", auth::BearerHeader{}, ""},
      {R"({"api_key_header":{"header_name":"Authorization"}})", auth::ApiKeyHeader{"Authorization"}, ""},
      {R"("api_key_header")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"({"api_key_header":{}})", std::nullopt, "missing field `header_name`"},
      {R"({"api_key_header":{"header_name":"a","header_name":"b"}})", std::nullopt, "duplicate field `header_name`"},
      {R"({"api_key_header":"x-key"})", std::nullopt,
       R"(invalid type: string "x-key", expected struct variant AuthScheme::ApiKeyHeader)"},
      {R"({"api_key_header":{"header_name":5}})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"("Bearer_header")", std::nullopt,
       "unknown variant `Bearer_header`, expected one of `none`, `bearer_header`, `api_key_header`"},
      {R"({"none":1})", std::nullopt, "expected unit variant"},
      {R"({"none":null,"bearer_header":null})", std::nullopt, "expected a single-key map"},
      {R"(7)", std::nullopt, "expected enum AuthScheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto pack = read_pack(pack_text(c.auth));
    if (c.expected) {
      ASSERT_TRUE(pack) << pack.error().message;
      EXPECT_EQ(pack->auth, *c.expected);
    } else {
      ASSERT_FALSE(pack);
      EXPECT_NE(pack.error().message.find(c.error), std::string::npos) << pack.error().message;
    }
  }
}

TEST(PackRead, ShapeRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string base = pack_text();
  const Case cases[] = {
      // Unknown keys are skipped whatever they hold.
      {pack_text(R"("none")", R"("cloud_single")", R"("x-notes":{"deep":[1,{"a":null}]},)"), ""},
      {pack_text(R"("none")", R"("cloud_single")", R"("extra":"text",)"), ""},
      // A repeated known key.
      {pack_text(R"("none")", R"("cloud_single")", R"("id":"other",)"), "duplicate field `id`"},
      // Missing required keys: the first in field order is named.
      {without(base, R"("discovery":{},)"), "missing field `discovery`"},
      {without(without(base, R"("author":"A. Maker",)"), R"("display_name":"Acme",)"),
       "missing field `display_name`"},
      {without(base, R"(,"queue_submit_url_template":"https://api.acme.test/{model_path}")"),
       "missing field `queue_submit_url_template`"},
      // Kinds are exact.
      {pack_text(R"("none")", R"("Cloud_single")"), "unknown variant `Cloud_single`"},
      {pack_text(R"("none")", R"("cloud")"), "unknown variant `cloud`"},
      // Wrong JSON types.
      {pack_text(R"("none")", R"("cloud_single")", R"("is_local_zero_cost":"yes",)"), "expected a boolean"},
      {pack_text(R"("none")", R"("cloud_single")", R"("queue_status_url_template":5,)"), "expected a string"},
      {pack_text(R"("none")", R"("cloud_single")", R"("queue_status_url_template":null,)"), ""},
      {R"({"allowed_hosts":"api.acme.test",)" + without(base, R"("allowed_hosts":["api.acme.test"],)").substr(1),
       "expected a sequence"},
      {R"({"discovery":{"list_models_url":1},)" + without(base, R"("discovery":{},)").substr(1), "expected a string"},
      // One object and nothing after it.
      {base + " \n", ""},
      {base + " {}", "trailing characters"},
      {"[]", "invalid length 0"},
      {R"("pack")", "expected struct ProviderPack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err = read_error(c.text);
    if (c.error.empty()) EXPECT_EQ(err, "<ok>");
    else EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(PackRead, KindSerializesAsItsJsonString) {
  EXPECT_EQ(serialize(ProviderKind::CloudAggregator), "cloud_aggregator");
  EXPECT_EQ(serialize(ProviderKind::CloudSingle), "cloud_single");
  EXPECT_EQ(serialize(ProviderKind::LocalServer), "local_server");
  EXPECT_EQ(ov_core::json::print(ov_core::json::to_value(ProviderKind::LocalServer)), R"("local_server")");
}

TEST(ProviderSpecErrorText, DisplayTexts) {
  EXPECT_EQ(ProviderSpecError::invalid("id cannot be empty").display(), "Invalid provider pack: id cannot be empty");
  EXPECT_EQ(ProviderSpecError::url_parse("empty host").display(), "URL parse error: empty host");
  EXPECT_EQ(ProviderSpecError::host_not_allowed("evil.test", "fal").display(),
            "Host 'evil.test' is not in provider 'fal' declared allowlist");
  EXPECT_EQ(ProviderSpecError::local_not_approved("comfyui-local").display(),
            "Local provider 'comfyui-local' requires explicit user approval before use");
}

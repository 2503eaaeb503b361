#include <gtest/gtest.h>

#include "ov/providers/discovery.hpp"
#include "ov/testing/provider_env.hpp"

using namespace ov_providers::discovery;
using ov_core::json::Value;
using ov_provider_spec::ProviderPack;
using ov_providers::test::ArgvLogger;
using ov_providers::test::builtin_pack;
using ov_providers::test::StandInEnv;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
using ov_testing::ProviderServices;
using Fields = std::vector<std::string>;

namespace {

// Keeps the input order, so comparing the result with a literal list checks the order of the
// models as well as which ones are present.
std::vector<std::string> ids(const std::vector<DiscoveredModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.model_id);
  return out;
}

}  // namespace

// ---- Reading model lists ----

TEST(ParseModels, EntryFieldsAndFallbacks) {
  // Each entry exercises one rule, and three of the eight are dropped. A null `endpoint_id` ends
  // the search for an id, so the usable `id` beside it is not consulted; a numeric id and an entry
  // that is not an object are dropped too.
  Value body = Value::parse(R"({"models": [
    {"endpoint_id": "fal-ai/a", "metadata": {"display_name": "Model A", "category": "text-to-image"}},
    {"alias": "o/b/v", "displayName": "B", "category": "video", "required_fields": ["prompt", " image_url ", "prompt"]},
    {"model_id": "c", "title": 5},
    {"name": "models/d", "metadata": {"display_name": null}, "displayName": "ignored"},
    {"endpoint_id": null, "id": "skipped"},
    {"id": 7},
    "not an object",
    {"id": "e", "input_schema": {"required": []}}
  ]})");
  auto models = parse_provider_models("p", body, std::nullopt);
  ASSERT_EQ(ids(models), (Fields{"fal-ai/a", "o/b/v", "c", "models/d", "e"}));
  EXPECT_EQ(models[0].display_name, "Model A");
  EXPECT_EQ(models[0].category, "text-to-image");
  EXPECT_EQ(models[0].price_hint, "Live quote");
  // An entry that says nothing about its inputs is assumed to need a prompt. That differs from the
  // last entry, whose explicit empty list is kept as empty.
  EXPECT_EQ(models[0].required_fields, Fields{"prompt"});
  // Names are trimmed and repeats removed in first-seen order, so "prompt", " image_url ",
  // "prompt" becomes two fields.
  EXPECT_EQ(models[1].required_fields, (Fields{"prompt", "image_url"}));
  EXPECT_EQ(models[2].display_name, "c");  // a title that is not text
  EXPECT_EQ(models[2].category, "general");
  EXPECT_EQ(models[3].display_name, "models/d");  // the first present key decides, even when null
  EXPECT_EQ(models[4].required_fields, Fields{});  // an empty list is an answer
  for (const auto& m : models) EXPECT_EQ(m.provider_id, "p");
}

TEST(ParseModels, WhereTheEntriesAre) {
  Value entry = {{"id", "x"}};
  EXPECT_EQ(parse_provider_models("p", Value::array({entry}), std::nullopt).size(), 1u);
  EXPECT_EQ(parse_provider_models("p", {{"data", {entry}}}, std::nullopt).size(), 1u);
  // `models` wins over `data` even when it is not a list.
  EXPECT_TRUE(parse_provider_models("p", {{"models", {{"a", 1}}}, {"data", {entry}}}, std::nullopt).empty());
  EXPECT_TRUE(parse_provider_models("p", "text", std::nullopt).empty());
  // An object with neither `models` nor `data` gives no models instead of an error. `LocalComfyUi`
  // relies on this when its node catalogue is read.
  EXPECT_TRUE(parse_provider_models("p", {{"KSampler", {{"category", "sampling"}}}}, std::nullopt).empty());
}

// The limit of 80 counts the entries examined, not the matches found, so a match beyond the limit
// is lost even when nothing before it matched.
TEST(ParseModels, AtMostEightyThenFilter) {
  Value list = Value::array();
  for (int i = 0; i < 100; ++i) list.push_back({{"id", "m" + std::to_string(i)}, {"name", i == 90 ? "Zebra" : "x"}});
  EXPECT_EQ(parse_provider_models("p", {{"models", list}}, std::nullopt).size(), 80u);
  EXPECT_TRUE(parse_provider_models("p", {{"models", list}}, "zebra").empty());  // entry 90 is never examined
  // Index 3 lies within the first 80 entries, so this match is found. The filter "  FLUX " also
  // shows that the query is trimmed and compared without regard to case.
  list[3]["name"] = "flux pro";
  auto found = parse_provider_models("p", {{"models", list}}, "  FLUX ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].display_name, "flux pro");
  // A filter of only blanks counts as no filter, leaving just the limit of 80.
  EXPECT_EQ(parse_provider_models("p", {{"models", list}}, "   ").size(), 80u);
}

// One matching field is enough, whether id, name or category, and the match may sit anywhere
// inside it. Entry "d" matches in none of the three and is the only one left out.
TEST(ParseModels, FilterMatchesIdNameOrCategory) {
  Value body = Value::parse(R"([{"model_id": "a/Kling", "name": "n", "category": "c"},
                                {"model_id": "b", "name": "KLING pro", "category": "c"},
                                {"model_id": "c", "name": "n", "category": "kling-video"},
                                {"model_id": "d", "name": "n", "category": "c"}])");
  EXPECT_EQ(ids(parse_provider_models("p", body, "kLiNg")), (Fields{"a/Kling", "b", "c"}));
}

TEST(DiscoveredModelJson, SortedKeysAndOptionalPrice) {
  // The values are positional: provider id, model id, display name, category, price hint, unit
  // price, required fields. Most are strings, so swapping two of them would still compile and show
  // up only in the printed JSON.
  DiscoveredModel m{"fal", "fal-ai/x", "X", "general", "Live quote", std::nullopt, {"prompt"}};
  EXPECT_EQ(ov_core::json::print(ov_core::json::to_value(std::vector<DiscoveredModel>{m})),
            R"([{"category":"general","display_name":"X","model_id":"fal-ai/x","price_hint":"Live quote","provider_id":"fal","required_fields":["prompt"]}])");
  // While the price is unset its key is absent from the JSON above, not written as null. Setting
  // it makes the key appear as a number.
  m.unit_price_usd = 0.05;
  EXPECT_EQ(ov_core::json::to_value(m)["unit_price_usd"], 0.05);
}

// ---- Service errors in reply bodies ----

TEST(ApiError, Rules) {
  // An `expected` of nullopt means that the body is not recognised as an error, so the caller can
  // go on to read it as a model list.
  struct Case {
    std::string pack_id;
    std::string body;
    std::optional<std::string> expected;
  };
  // The permission name goes in twice, which is why the placeholder is numbered. The service name
  // is part of the fixed text, so the "Svc" passed below does not appear in this message.
  const std::string perm =
      "ElevenLabs TTS works with this key, but browsing custom voices/models requires the `{0}` permission. Enable "
      "`{0}` on your API key in ElevenLabs to list voices.";
  auto perm_for = [&](std::string p) { return fmt::format(fmt::runtime(perm), p); };
  // The permission text needs both the elevenlabs pack and the `missing_permissions` status; the
  // same status from fal gets the general wording. The permission name comes from the message:
  // `voices_read` is reported when both names occur, and plain `read` when there is no message. A
  // `detail` that is plain text gives way to `error`, and a status or code without a message is
  // not reported at all.
  const std::vector<Case> cases{
      {"elevenlabs", R"({"detail":{"status":"missing_permissions","message":"missing the permission models_read"}})",
       perm_for("models_read")},
      {"elevenlabs", R"({"detail":{"status":"missing_permissions","message":"needs voices_read and models_read"}})",
       perm_for("voices_read")},
      {"elevenlabs", R"({"detail":{"status":"missing_permissions"}})", perm_for("read")},
      {"fal", R"({"detail":{"status":"missing_permissions","message":"m"}})", "Svc returned 'missing_permissions': m"},
      {"elevenlabs", R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})",
       "Svc returned 'invalid_api_key': Invalid API key"},
      {"fal", R"({"detail":"Not found","error":"boom"})", "Svc error: boom"},
      {"fal", R"({"detail":{"status":"x"}})", std::nullopt},
      {"google", R"({"error":{"code":400,"message":"API key not valid."}})", "Svc error: API key not valid."},
      {"google", R"({"error":{"code":400}})", std::nullopt},
      {"google", R"({"error":null})", std::nullopt},
      {"google", R"([{"error":"x"}])", std::nullopt},
      {"google", R"({"models":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(check_provider_api_error(c.pack_id, "Svc", Value::parse(c.body)), c.expected);
  }
}

// ---- Required input fields ----

TEST(RequiredFields, SearchOrder) {
  // `expected` separates two outcomes: nullopt when no list of fields was found, and an empty list
  // when the schema states that nothing is required.
  struct Case {
    const char* name;
    std::string body;
    std::optional<Fields> expected;
  };
  // Cases holding two possible answers pin the precedence, such as `required_fields` over
  // `required` and the first model over the second. An empty `required_fields` also stops the
  // search, while a first model with no answer lets it continue. The remaining cases show only
  // that a given place is searched.
  const std::vector<Case> cases{
      {"required_fields first", R"({"required_fields":["a"],"required":["b"]})", Fields{"a"}},
      {"first model", R"({"models":[{"required":["m"]},{"required":["n"]}]})", Fields{"m"}},
      {"first model without answer falls through", R"({"models":[{}],"required":["r"]})", Fields{"r"}},
      {"first endpoint", R"({"endpoints":[{"input_schema":{"required":["prompt","duration"]}}]})",
       (Fields{"prompt", "duration"})},
      {"embedded openapi", R"({"openapi":{"components":{"schemas":{"Input":{"required":["i"]}}}}})", Fields{"i"}},
      {"document itself", R"({"paths":{"/a":{"post":{"requestBody":{"content":{"application/json":{"schema":{"required":["p"]}}}}}}}})",
       Fields{"p"}},
      {"input_schema.input", R"({"input_schema":{"input":{"required":["x"]}}})", Fields{"x"}},
      {"inputSchema", R"({"inputSchema":{"required":["y"]}})", Fields{"y"}},
      {"schema", R"({"schema":{"required":["z"]}})", Fields{"z"}},
      {"plain required", R"({"required":[" a ","",3,"a","b"]})", (Fields{"a", "b"})},
      {"required not a list", R"({"required":"prompt"})", std::nullopt},
      {"empty list counts", R"({"required_fields":[],"required":["b"]})", Fields{}},
      {"nothing", R"({"title":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_required_fields_from_schema(Value::parse(c.body)), c.expected);
  }
}

TEST(RequiredFields, OpenApi) {
  // Path "/b" reaches its schema through a reference, "/a" has no post operation, and "/c" holds
  // its schema inline. The steps below remove one source at a time to expose the next fallback.
  auto doc = Value::parse(R"({
    "paths": {
      "/b": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/BodyB"}}}}}},
      "/a": {"get": {}},
      "/c": {"post": {"requestBody": {"content": {"application/json": {"schema": {"required": ["c"]}}}}}}
    },
    "components": {"schemas": {"BodyB": {"required": ["from_ref"]}, "Input": {"required": ["input"]}}}
  })");
  EXPECT_EQ(parse_openapi_required_fields(doc), Fields{"from_ref"});
  // The reference in "/b" now points at nothing. That is not an error: the search moves on to
  // "/c".
  doc["components"]["schemas"].erase("BodyB");
  EXPECT_EQ(parse_openapi_required_fields(doc), Fields{"c"});
  // With no path giving an answer, the component schema named `Input` is used.
  doc["paths"].erase("/c");
  EXPECT_EQ(parse_openapi_required_fields(doc), Fields{"input"});
  // Without a schema named exactly `Input`, names ending in it are tried. `AInput` wins although
  // `ZInput` is written first, so the choice follows key order and not the order in the text.
  doc["components"]["schemas"] = Value::parse(R"({"ZInput": {"required": ["z"]}, "AInput": {"required": ["a"]},
                                                  "Output": {"required": ["o"]}})");
  EXPECT_EQ(parse_openapi_required_fields(doc), Fields{"a"});
  // Only `Output` is left. Its required list describes no input, so the result is nullopt and not
  // "o".
  doc["components"]["schemas"].erase("AInput");
  doc["components"]["schemas"].erase("ZInput");
  EXPECT_EQ(parse_openapi_required_fields(doc), std::nullopt);
}

TEST(RequiredFields, ExtractStringArray) {
  // Trimming covers Unicode blanks too: the no-break space and the ideographic space around "c"
  // are removed. Duplicates are judged after trimming, so "b " repeats " b", and values that are
  // not text are skipped.
  Value v = Value::parse(R"([" b", "a", 1, null, "", "b ", "\u00a0c\u3000"])");
  EXPECT_EQ(extract_string_array(&v), (Fields{"b", "a", "c"}));
  // An empty array is an answer, while a value of another type or a null pointer means there is
  // none. Callers can therefore pass the result of a failed lookup straight in.
  Value empty = Value::array(), text = "a";
  EXPECT_EQ(extract_string_array(&empty), Fields{});
  EXPECT_EQ(extract_string_array(&text), std::nullopt);
  EXPECT_EQ(extract_string_array(nullptr), std::nullopt);
}

TEST(SchemaUrl, PerPack) {
  // The sunra alias keeps only the first two path segments, so "/text-to-video" is cut off. An id
  // with a single segment is used whole.
  EXPECT_EQ(build_model_schema_url(builtin_pack("sunra"), "kling/kling-v2-1-master/text-to-video", false),
            "https://sunra.ai/api/sunra-api/model?alias=kling/kling-v2-1-master");
  EXPECT_EQ(build_model_schema_url(builtin_pack("sunra"), "single", false),
            "https://sunra.ai/api/sunra-api/model?alias=single");
  EXPECT_EQ(build_model_schema_url(builtin_pack("fal"), "fal-ai/flux/dev", false),
            "https://api.fal.ai/v1/models?expand=openapi-3.0&endpoint_id=fal-ai/flux/dev");
  // Slashes in a model id stay as they are, but `&` and `=` are encoded, so the id remains one
  // parameter value and cannot add a second `expand`.
  EXPECT_EQ(build_model_schema_url(builtin_pack("fal"), "x&expand=none", false),
            "https://api.fal.ai/v1/models?expand=openapi-3.0&endpoint_id=x%26expand%3Dnone");
  // An id with ".." segments gets no URL at all, the same result as for a pack without a schema
  // address.
  EXPECT_EQ(build_model_schema_url(builtin_pack("fal"), "a/../../v2", false), std::nullopt);
  EXPECT_EQ(build_model_schema_url(builtin_pack("google"), "models/x", false), std::nullopt);
}

// ---- Discovery against the stand-in services ----

class LiveDiscovery : public ::testing::Test {
 protected:
  StandInEnv env;
  ProviderServices services = ProviderServices::sample();

  // Runs before each test. Later changes to `services` are followed by another `install` in the
  // tests that make them.
  void SetUp() override { services.install(env.server); }

  // `approved` comes last here so that most tests can leave it out, but it is the third argument
  // of `fetch_live_models`, ahead of the query.
  std::expected<std::vector<DiscoveredModel>, std::string> fetch(std::string_view pack_id,
                                                                 std::optional<std::string> key,
                                                                 std::optional<std::string> query = std::nullopt,
                                                                 bool approved = false) {
    return fetch_live_models(builtin_pack(pack_id), key, approved, query, env.curl());
  }
  // Joins host and target without the scheme, in the order the server recorded the requests.
  // Comparing the whole list therefore catches extra, missing and reordered requests.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : env.server.requests()) out.push_back(r.host() + r.target);
    return out;
  }
};

TEST_F(LiveDiscovery, FalListingMakesOneRequest) {
  auto models = fetch("fal", std::string("fal-test-key"));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->size(), 8u);
  EXPECT_EQ((*models)[0].model_id, "fal-ai/flux/dev");
  EXPECT_EQ((*models)[0].display_name, "FLUX.1 [dev]");
  EXPECT_EQ((*models)[0].category, "text-to-image");
  EXPECT_EQ((*models)[0].price_hint, "Live quote");
  EXPECT_EQ((*models)[0].required_fields, Fields{"prompt"});
  // A listing without a search stops after the one request, which is why the models above still
  // carry the "Live quote" placeholder.
  EXPECT_EQ(targets(), Fields{"api.fal.ai/v1/models"});
  auto reqs = env.server.requests();
  EXPECT_EQ(reqs[0].header("Authorization"), "Key fal-test-key");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(LiveDiscovery, FalSearchGetsPricesAndSchemas) {
  auto models = fetch("fal", std::string("fal-test-key"), std::string(" FLUX "));
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(ids(*models), (Fields{"fal-ai/flux/dev", "fal-ai/flux-pro/v1.1-ultra"}));
  EXPECT_EQ((*models)[0].price_hint, "$0.0250 per megapixels");
  EXPECT_EQ((*models)[0].unit_price_usd, 0.025);
  EXPECT_EQ((*models)[0].required_fields, Fields{"prompt"});  // through the $ref
  EXPECT_EQ((*models)[1].price_hint, "$0.0600 per image");
  EXPECT_EQ((*models)[1].unit_price_usd, 0.06);
  EXPECT_EQ((*models)[1].required_fields, (Fields{"prompt", "aspect_ratio"}));
  // The query is trimmed but keeps its capitals when sent. Each match then gets a price request
  // followed by a schema request, before the next model is handled: 1 + 2 × 2 = 5 requests.
  EXPECT_EQ(targets(), (Fields{"api.fal.ai/v1/models?q=FLUX",
                               "api.fal.ai/v1/models/pricing?endpoint_id=fal-ai/flux/dev",
                               "api.fal.ai/v1/models?expand=openapi-3.0&endpoint_id=fal-ai/flux/dev",
                               "api.fal.ai/v1/models/pricing?endpoint_id=fal-ai/flux-pro/v1.1-ultra",
                               "api.fal.ai/v1/models?expand=openapi-3.0&endpoint_id=fal-ai/flux-pro/v1.1-ultra"}));
}

TEST_F(LiveDiscovery, FalSearchWordsAreEncodedAndBlankQueryIsNoQuery) {
  // No key is given, and the listing still succeeds. The space, `&` and `=` are encoded so that
  // the whole text stays the value of `q`.
  ASSERT_TRUE(fetch("fal", std::nullopt, std::string("flux dev&x=1")));
  ASSERT_TRUE(fetch("fal", std::nullopt, std::string(" \t ")));
  EXPECT_EQ(targets(), (Fields{"api.fal.ai/v1/models?q=flux%20dev%26x%3D1", "api.fal.ai/v1/models"}));
}

TEST_F(LiveDiscovery, PriceWithoutUnitAndFailedLookups) {
  // One price loses its unit and the other disappears completely. The first falls back to the word
  // "unit"; the second must not make the whole search fail.
  services.fal_prices["fal-ai/flux/dev"].erase("unit");
  services.fal_prices.erase("fal-ai/flux-pro/v1.1-ultra");
  services.install(env.server);
  auto models = fetch("fal", std::string("fal-test-key"), std::string("flux"));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ((*models)[0].price_hint, "$0.0250 per unit");
  EXPECT_EQ((*models)[1].price_hint, "Live quote");  // no price found: the model stays as listed
  EXPECT_EQ((*models)[1].unit_price_usd, std::nullopt);
}

TEST_F(LiveDiscovery, SevenResultsGetNoDetailRequests) {
  services.fal_models = Value::array();
  for (int i = 0; i < 7; ++i)
    services.fal_models.push_back({{"endpoint_id", "fal-ai/x" + std::to_string(i)}, {"required_fields", {"image_url"}}});
  services.install(env.server);
  auto models = fetch("fal", std::string("fal-test-key"), std::string("x"));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->size(), 7u);
  EXPECT_EQ((*models)[6].required_fields, Fields{"image_url"});
  EXPECT_EQ((*models)[6].price_hint, "Live quote");
  // Looking up details for all seven would take 14 more requests. With this many results they are
  // skipped, and the fields given in the listing itself are kept.
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST_F(LiveDiscovery, Sunra) {
  auto all = fetch("sunra", std::string("sunra-test-key"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (Fields{"black-forest-labs/flux-kontext-pro/text-to-image",
                               "kling/kling-v2-1-master/text-to-video", "elevenlabs/multilingual-v2/text-to-speech"}));
  EXPECT_EQ((*all)[1].category, "video");
  // Drops the request of the unfiltered listing, so that `targets()` below covers the search
  // alone.
  env.server.clear_requests();

  auto kling = fetch("sunra", std::string("sunra-test-key"), std::string("Kling"));
  ASSERT_TRUE(kling) << kling.error();
  ASSERT_EQ(kling->size(), 1u);
  EXPECT_EQ((*kling)[0].price_hint, "$1.40 per 5s video");
  EXPECT_EQ((*kling)[0].unit_price_usd, 1.4);
  EXPECT_EQ((*kling)[0].required_fields, (Fields{"prompt", "duration"}));
  // sunra filters nothing on the server: the whole list, then two schema requests (price, fields)
  EXPECT_EQ(targets(), (Fields{"sunra.ai/api/sunra-api/models",
                               "sunra.ai/api/sunra-api/model?alias=kling/kling-v2-1-master",
                               "sunra.ai/api/sunra-api/model?alias=kling/kling-v2-1-master"}));
  // The lookups for single models must carry the key as well, not only the listing.
  for (const auto& r : env.server.requests()) EXPECT_EQ(r.header("Authorization"), "Key sunra-test-key");
}

TEST_F(LiveDiscovery, ElevenLabsKeysAndPermissions) {
  auto ok = fetch("elevenlabs", std::string("eleven-test-key"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ids(*ok), (Fields{"eleven_multilingual_v2", "eleven_flash_v2_5"}));
  EXPECT_EQ((*ok)[0].display_name, "Eleven Multilingual v2");

  // This key is accepted by the service but may not list models. The permission named in the error
  // comes from the reply, by the rule tested in `ApiError`.
  auto restricted = fetch("elevenlabs", std::string("eleven-restricted-key"));
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error(),
            "ElevenLabs TTS works with this key, but browsing custom voices/models requires the `models_read` "
            "permission. Enable `models_read` on your API key in ElevenLabs to list voices.");

  auto wrong = fetch("elevenlabs", std::string("nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "ElevenLabs returned 'invalid_api_key': Invalid API key");
  auto reqs = env.server.requests();
  // Three fetches, three requests: a refused key is not tried again. It also makes index 2 the
  // request with the wrong key, sent in `xi-api-key` and not in `Authorization`.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].header("xi-api-key"), "nope");
}

TEST_F(LiveDiscovery, Google) {
  auto ok = fetch("google", std::string("google-test-key"), std::string("veo"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ids(*ok), Fields{"models/veo-3.0-generate-001"});
  EXPECT_EQ((*ok)[0].display_name, "Veo 3");
  EXPECT_EQ((*ok)[0].price_hint, "Live quote");  // Google has neither prices nor schemas
  // The target carries neither the search word nor the key. The filtering by "veo" therefore
  // happens on the received list.
  EXPECT_EQ(targets(), Fields{"generativelanguage.googleapis.com/v1beta/models"});

  auto wrong = fetch("google", std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Google AI (Gemini / Veo / Imagen) error: API key not valid. Please pass a valid API key.");
}

TEST_F(LiveDiscovery, LocalComfyUi) {
  auto refused = fetch("comfyui-local", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Local provider 'comfyui-local' requires explicit user approval before use");
  // Approval is checked before anything is sent, so a refusal must leave the server without a
  // single request.
  EXPECT_TRUE(env.server.requests().empty());

  auto options = env.curl();
  // The entry has curl's form host:port:connect-host:connect-port. The pack's address with port
  // 8188 stays in the URL, while the connection goes to whichever port the test server was given.
  options.connect_to = {"127.0.0.1:8188:127.0.0.1:" + std::to_string(env.server.port())};
  auto approved = fetch_live_models(builtin_pack("comfyui-local"), std::nullopt, true, std::nullopt, options);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_TRUE(approved->empty());  // its node catalogue lists no models
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].tls);
  EXPECT_EQ(reqs[0].target, "/object_info");
}

TEST_F(LiveDiscovery, LocalZeroCostPackPricesItselfWithoutRequests) {
  // Starts from a real local pack and changes only the id and the list address, so its other
  // settings, the zero cost among them, stay in force.
  ProviderPack local = builtin_pack("comfyui-local");
  local.id = "local-list";
  local.discovery.list_models_url = "http://127.0.0.1:8188/models";
  env.server.route("GET", "127.0.0.1", "/models", [](const HttpRequest&) {
    return HttpReply::json(200, Value::parse(R"({"data":[{"id":"sdxl","required":["prompt","seed"]}]})"));
  });
  auto options = env.curl();
  options.connect_to = {"127.0.0.1:8188:127.0.0.1:" + std::to_string(env.server.port())};
  // A search with a single match would lead to price and schema lookups for a remote pack such as
  // fal. Here the listing must remain the only request.
  auto models = fetch_live_models(local, std::nullopt, true, std::string("sd"), options);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].price_hint, "$0.00 (local)");
  // Zero is a known price and must be set, unlike nullopt, which means that no price was found.
  EXPECT_EQ((*models)[0].unit_price_usd, 0.0);
  EXPECT_EQ((*models)[0].required_fields, (Fields{"prompt", "seed"}));
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST_F(LiveDiscovery, TransportFailures) {
  ProviderPack none = builtin_pack("elevenlabs");
  // A pack without a list address has nothing to ask, which counts as success with no models and
  // not as an error.
  none.discovery.list_models_url.reset();
  auto empty = fetch_live_models(none, std::nullopt, false, std::nullopt, env.curl());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  env.server.fail_next("GET", "/v1/models", HttpReply::dropped());
  auto dropped = fetch("fal", std::nullopt);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "Live model discovery failed for 'FAL': curl: (52) Empty reply from server");

  // The failure is reported as invalid JSON because the HTML body cannot be parsed; the 502 status
  // is not what the message names. Only the start is compared, since the parser's own text
  // follows.
  env.server.fail_next("GET", "/v1/models", HttpReply::text(502, "<html>Bad gateway</html>"));
  auto html = fetch("fal", std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("Invalid JSON from 'FAL': ")) << html.error();
  // One request for each of the two failed fetches shows that neither was repeated and that the
  // pack without an address sent nothing.
  EXPECT_EQ(env.server.requests().size(), 2u);

  auto options = env.curl();
  // Here the program itself cannot be started, so the error has to name its path for the user to
  // find the cause.
  options.program = "/nonexistent/curl";
  auto missing = fetch_live_models(builtin_pack("fal"), std::nullopt, false, std::nullopt, options);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/curl"), std::string::npos) << missing.error();
}

TEST_F(LiveDiscovery, KeyNeverOnTheCommandLine) {
  ArgvLogger logger;
  auto options = env.curl();
  // The logger takes curl's place and records the arguments it is started with, while the requests
  // still reach the server.
  options.program = logger.script;
  auto models = fetch_live_models(builtin_pack("fal"), std::string("fal-test-key"), false, std::string("flux"), options);
  ASSERT_TRUE(models) << models.error();
  // The listing plus two lookups for each of the two matches, so the check covers every kind of
  // request that carries the key.
  EXPECT_EQ(env.server.requests().size(), 5u);
  for (const auto& r : env.server.requests()) EXPECT_EQ(r.header("Authorization"), "Key fal-test-key");
  std::string argv = logger.logged();
  // Finding the URL proves that the log really holds the arguments. Without this, an empty log
  // would let the next check pass for the wrong reason.
  EXPECT_NE(argv.find("https://api.fal.ai/v1/models?q=flux"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("fal-test-key"), std::string::npos) << argv;
}

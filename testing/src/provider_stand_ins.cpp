/*
 * Imitates the catalogue, price and schema endpoints of several AI providers on top of
 * HttpStandIn. A ProviderServices value holds the keys and JSON data; sample() fills one with test
 * data, and install() registers a handler per endpoint that reads a shared, constant copy of it.
 * The serve functions check the key where the endpoint needs one, pick entries by query parameter
 * and wrap them in the provider's own reply shape. Since handlers may run on several threads at
 * once, they must only read that copy.
 */
#include "ov/testing/provider_stand_ins.hpp"

#include <memory>

#include "ov/core/text.hpp"

namespace ov_testing {

using ov_core::text::ascii_lower;

using nlohmann::json;

namespace {

// An empty `needle` is found in every text, so an empty search term filters nothing out.
bool contains_ci(std::string_view hay, std::string_view needle) {
  return ascii_lower(hay).find(ascii_lower(needle)) != std::string::npos;
}

// Uses find() because `s` is constant and a lookup must not add an entry; a provider without a key
// gives an empty string.
std::string key_of(const ProviderServices& s, const std::string& id) {
  auto it = s.keys.find(id);
  return it == s.keys.end() ? std::string() : it->second;
}

// fal and sunra take "Authorization: Key <key>".
bool key_header_ok(const HttpRequest& req, const std::string& key) {
  // A missing header compares unequal to any string, so it fails here without a check of its own.
  // The match is exact, including the case of "Key".
  return req.header("Authorization") == "Key " + key;
}

HttpReply fal_unauthorized() {
  return HttpReply::json(401, {{"error", {{"type", "authorization_error"}, {"message", "Invalid API key"}}}});
}

// --- fal: model catalogue, OpenAPI schemas, prices ---

HttpReply serve_fal_models(const ProviderServices& s, const HttpRequest& req) {
  // The catalogue is public, but a key that is sent must be valid.
  if (req.header("Authorization") && !key_header_ok(req, key_of(s, "fal"))) return fal_unauthorized();
  json models = json::array();
  // An endpoint_id takes precedence over a search with q. An unknown id gives an empty list with
  // status 200, not a 404.
  if (auto endpoint = req.query_param("endpoint_id")) {
    for (const auto& m : s.fal_models)
      if (m.value("endpoint_id", "") == *endpoint) {
        // A copy, so that adding the schema does not touch the data shared with other requests.
        json entry = m;
        // The schema is added only on request and only where one is known; otherwise the entry
        // goes out without "openapi".
        if (req.query_param("expand") == "openapi-3.0")
          if (auto doc = s.fal_openapi.find(*endpoint); doc != s.fal_openapi.end()) entry["openapi"] = doc->second;
        models.push_back(entry);
      }
  } else {
    auto q = req.query_param("q");
    for (const auto& m : s.fal_models) {
      std::string id = m.value("endpoint_id", "");
      std::string name = m.contains("metadata") ? m["metadata"].value("display_name", "") : "";
      // Without q the whole catalogue is listed. With it, a match in either the id or the display
      // name is enough: "KLING" finds "fal-ai/kling-video/v2/master/text-to-video".
      if (!q || contains_ci(id, *q) || contains_ci(name, *q)) models.push_back(m);
    }
  }
  // All matches go out in one page, so the paging fields tell the client to stop.
  return HttpReply::json(200, {{"models", models}, {"has_more", false}, {"next_cursor", nullptr}});
}

HttpReply serve_fal_pricing(const ProviderServices& s, const HttpRequest& req) {
  // Unlike the catalogue, prices need a key, so a missing header is refused too.
  if (!key_header_ok(req, key_of(s, "fal"))) return fal_unauthorized();
  json prices = json::array();
  // A missing or unknown endpoint_id gives an empty price list with status 200.
  if (auto endpoint = req.query_param("endpoint_id"))
    if (auto p = s.fal_prices.find(*endpoint); p != s.fal_prices.end()) prices.push_back(p->second);
  return HttpReply::json(200, {{"prices", prices}, {"has_more", false}});
}

// --- sunra: model list, and per model its endpoints with price and input schema ---

HttpReply serve_sunra_models(const ProviderServices& s, const HttpRequest&) {
  // Answers without looking at the request, so neither a key nor a filter changes the list.
  return HttpReply::json(200, {{"data", s.sunra_models}, {"total", s.sunra_models.size()}});
}

HttpReply serve_sunra_model(const ProviderServices& s, const HttpRequest& req) {
  auto alias = req.query_param("alias");
  // A missing alias is sent down the same path as an unknown one, and both end in the 404 below.
  auto it = alias ? s.sunra_endpoints.find(*alias) : s.sunra_endpoints.end();
  if (it == s.sunra_endpoints.end()) return HttpReply::json(404, {{"error", "Model not found"}});
  // The stored endpoint is a single object and is wrapped in an array, as a model's endpoints are
  // returned as a list.
  return HttpReply::json(200, {{"alias", *alias}, {"endpoints", json::array({it->second})}});
}

// --- ElevenLabs: models, with its permission model ---

HttpReply serve_elevenlabs_models(const ProviderServices& s, const HttpRequest& req) {
  auto key = req.header("xi-api-key");
  // Checked before the ordinary key, because a restricted key differs from that one and would
  // otherwise be reported as invalid. With no restricted key set, this case is switched off.
  if (key && !s.elevenlabs_restricted_key.empty() && *key == s.elevenlabs_restricted_key)
    return HttpReply::json(
        401, {{"detail",
               {{"status", "missing_permissions"},
                {"message", "The API key you used is missing the permission models_read to execute this operation."}}}});
  // Compares the optional itself, so a request without the header gets the same 401 as one with a
  // wrong key.
  if (key != key_of(s, "elevenlabs"))
    return HttpReply::json(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}});
  return HttpReply::json(200, s.elevenlabs_models);
}

// --- Google Generative Language: models ---

HttpReply serve_google_models(const ProviderServices& s, const HttpRequest& req) {
  // A wrong or missing key gives status 400 here, not 401, so a client has to recognise it by
  // other means than the status alone.
  if (req.header("x-goog-api-key") != key_of(s, "google"))
    return HttpReply::json(400, {{"error",
                                  {{"code", 400},
                                   {"message", "API key not valid. Please pass a valid API key."},
                                   {"status", "INVALID_ARGUMENT"}}}});
  return HttpReply::json(200, {{"models", s.google_models}});
}

}  // namespace

// The data is uneven on purpose of use: some catalogue entries have no price, schema or endpoint,
// so lookups that find nothing can be exercised as well.
ProviderServices ProviderServices::sample() {
  ProviderServices s;
  s.keys = {{"fal", "fal-test-key"},
            {"sunra", "sunra-test-key"},
            {"elevenlabs", "eleven-test-key"},
            {"google", "google-test-key"}};
  s.elevenlabs_restricted_key = "eleven-restricted-key";

  // Builds one catalogue entry with the nesting that serve_fal_models() reads, the display name
  // being under "metadata".
  auto fal = [](std::string id, std::string name, std::string category) {
    return json{{"endpoint_id", id}, {"metadata", {{"display_name", name}, {"category", category}, {"status", "active"}}}};
  };
  s.fal_models = json::array({fal("fal-ai/flux/dev", "FLUX.1 [dev]", "text-to-image"),
                              fal("fal-ai/flux-pro/v1.1-ultra", "FLUX1.1 [pro] ultra", "text-to-image"),
                              fal("fal-ai/kling-video/v2/master/text-to-video", "Kling 2.0 Master", "text-to-video"),
                              fal("fal-ai/veo3", "Veo 3", "text-to-video"),
                              fal("fal-ai/minimax/speech-02-hd", "MiniMax Speech-02 HD", "text-to-speech"),
                              fal("fal-ai/recraft-v3", "Recraft V3", "text-to-image"),
                              fal("fal-ai/ideogram/v3", "Ideogram V3", "text-to-image"),
                              fal("fal-ai/stable-audio", "Stable Audio Open", "text-to-audio")});
  // Keyed by the same endpoint_id as the catalogue. Only two of the eight models have a price; the
  // others give an empty price list.
  s.fal_prices["fal-ai/flux/dev"] = {
      {"endpoint_id", "fal-ai/flux/dev"}, {"unit_price", 0.025}, {"unit", "megapixels"}, {"currency", "USD"}};
  s.fal_prices["fal-ai/flux-pro/v1.1-ultra"] = {
      {"endpoint_id", "fal-ai/flux-pro/v1.1-ultra"}, {"unit_price", 0.06}, {"unit", "image"}, {"currency", "USD"}};
  // One schema through a $ref to a component, one inline.
  s.fal_openapi["fal-ai/flux/dev"] = json::parse(R"({
    "openapi": "3.0.4",
    "paths": {
      "/fal-ai/flux/dev": {"post": {"requestBody": {"content": {"application/json": {
        "schema": {"$ref": "#/components/schemas/FluxDevInput"}}}}}},
      "/fal-ai/flux/dev/requests/{request_id}": {"get": {}}
    },
    "components": {"schemas": {
      "FluxDevInput": {"type": "object", "required": ["prompt"]},
      "FluxDevOutput": {"type": "object", "required": ["images"]}
    }}
  })");
  // The required fields differ from those of the other schema, so a mix-up between the two models
  // would show.
  s.fal_openapi["fal-ai/flux-pro/v1.1-ultra"] = json::parse(R"({
    "openapi": "3.0.4",
    "paths": {
      "/fal-ai/flux-pro/v1.1-ultra": {"post": {"requestBody": {"content": {"application/json": {
        "schema": {"type": "object", "required": ["prompt", "aspect_ratio"]}}}}}}
    }
  })");

  s.sunra_models = json::array(
      {{{"alias", "black-forest-labs/flux-kontext-pro/text-to-image"}, {"name", "FLUX Kontext Pro"}, {"category", "image"}},
       {{"alias", "kling/kling-v2-1-master/text-to-video"}, {"name", "Kling v2.1 Master"}, {"category", "video"}},
       {{"alias", "elevenlabs/multilingual-v2/text-to-speech"}, {"name", "Multilingual v2"}, {"category", "audio"}}});
  // The key is the listed alias without its last part, which is stored as "path":
  // "black-forest-labs/flux-kontext-pro" plus "text-to-image" makes the alias in sunra_models. A
  // lookup with the full alias finds nothing.
  s.sunra_endpoints["black-forest-labs/flux-kontext-pro"] = {
      {"path", "text-to-image"},
      {"price", {{"display", "$0.04 per image"}, {"prices", json::array({{{"unitAmount", "0.04"}, {"unit", "image"}}})}}},
      {"input_schema", {{"required", {"prompt"}}}}};
  // This price has no "unit", unlike the one above, so a reader cannot rely on that field.
  s.sunra_endpoints["kling/kling-v2-1-master"] = {
      {"path", "text-to-video"},
      {"price", {{"display", "$1.40 per 5s video"}, {"prices", json::array({{{"unitAmount", "1.4"}}})}}},
      {"input_schema", {{"required", {"prompt", "duration"}}}}};

  s.elevenlabs_models = json::array({{{"model_id", "eleven_multilingual_v2"}, {"name", "Eleven Multilingual v2"}},
                                     {{"model_id", "eleven_flash_v2_5"}, {"name", "Eleven Flash v2.5"}}});
  s.google_models = json::array(
      {{{"name", "models/gemini-2.5-flash-image"}, {"displayName", "Gemini 2.5 Flash Image"}, {"version", "2.0"}},
       {{"name", "models/imagen-4.0-generate-001"}, {"displayName", "Imagen 4"}},
       {{"name", "models/veo-3.0-generate-001"}, {"displayName", "Veo 3"}}});
  s.comfyui_object_info = {{"CheckpointLoaderSimple", {{"category", "loaders"}, {"output", {"MODEL", "CLIP", "VAE"}}}},
                           {"KSampler", {{"category", "sampling"}, {"output", {"LATENT"}}}}};
  return s;
}

// Call it after the data is complete: the handlers work on a copy taken here, so later changes to
// this object do not reach them, and it may be destroyed while the server runs.
void ProviderServices::install(HttpStandIn& server) const {
  auto self = std::make_shared<const ProviderServices>(*this);
  // Turns a serve function into a route handler. Each handler holds a share of the copy, which
  // lives as long as any of them does.
  auto bind = [self](HttpReply (*fn)(const ProviderServices&, const HttpRequest&)) {
    return [self, fn](const HttpRequest& req) { return fn(*self, req); };
  };
  server.route("GET", "api.fal.ai", "/v1/models", bind(serve_fal_models));
  // Routes are exact, so "/v1/models" above does not also catch this longer path.
  server.route("GET", "api.fal.ai", "/v1/models/pricing", bind(serve_fal_pricing));
  server.route("GET", "sunra.ai", "/api/sunra-api/models", bind(serve_sunra_models));
  server.route("GET", "sunra.ai", "/api/sunra-api/model", bind(serve_sunra_model));
  // Same path as the fal catalogue; the host name alone decides which of the two answers.
  server.route("GET", "api.elevenlabs.io", "/v1/models", bind(serve_elevenlabs_models));
  server.route("GET", "generativelanguage.googleapis.com", "/v1beta/models", bind(serve_google_models));
  // Matches requests addressed to the server by its loopback address. The port is not part of the
  // host that routes compare, so it need not be known here.
  server.route("GET", "127.0.0.1", "/object_info",
               [self](const HttpRequest&) { return HttpReply::json(200, self->comfyui_object_info); });
}

std::vector<std::string> provider_host_names() {
  return {"api.fal.ai",       "queue.fal.run",     "rest.alpha.fal.ai", "fal.media",        "v2.fal.media",
          "v3.fal.media",     "sunra.ai",          "api.sunra.ai",      "assets.sunra.ai",  "cdn.sunra.ai",
          "storage.sunra.ai", "media.sunra.ai",    "api.elevenlabs.io", "generativelanguage.googleapis.com",
          "localhost"};
}

}  // namespace ov_testing

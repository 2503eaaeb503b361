#pragma once
// Stand-ins for the outside AI services of the built-in provider packs (fal,
// sunra, ElevenLabs, Google Generative Language and a local ComfyUI server),
// as far as the program talks to them: their model lists, prices and input
// schemas. Each answers under its real host name on one HttpStandIn and
// refuses a wrong key the way its service does.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/testing/http_stand_in.hpp"

namespace ov_testing {

struct ProviderServices {
  // The key each service accepts, by pack id.
  std::map<std::string, std::string> keys;
  // An ElevenLabs key that is valid but lacks the permission to list models.
  std::string elevenlabs_restricted_key;

  nlohmann::json fal_models;                       // entries of GET /v1/models
  std::map<std::string, nlohmann::json> fal_prices;   // endpoint id -> entry of /v1/models/pricing
  std::map<std::string, nlohmann::json> fal_openapi;  // endpoint id -> its OpenAPI document
  nlohmann::json sunra_models;                     // entries of GET /api/sunra-api/models
  std::map<std::string, nlohmann::json> sunra_endpoints;  // "owner/model" -> endpoint object
  nlohmann::json elevenlabs_models;                // the array of GET /v1/models
  nlohmann::json google_models;                    // entries of GET /v1beta/models
  nlohmann::json comfyui_object_info;              // the object of GET /object_info

  // A small catalogue for every service.
  static ProviderServices sample();

  // Installs (or replaces) the routes; the handlers keep a copy of this.
  void install(HttpStandIn& server) const;
};

// The host names the services answer under, for the test certificate.
std::vector<std::string> provider_host_names();

}  // namespace ov_testing

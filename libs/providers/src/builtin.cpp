/*
 * Builds the table of built-in providers: each pack is plain data holding an id, allowed hosts, an
 * auth scheme and URL templates, filled in by one function per provider. Discovery and the
 * executors read these fields and put the model path or request id into the templates when a
 * request is made. Nothing is cached, so builtin_provider_packs() makes fresh values on each call
 * and a caller may change its own copy. The same table also serves key_may_be_sent() as a second
 * limit on which URLs may receive a key.
 */
#include "ov/providers/builtin.hpp"

namespace ov_providers::builtin {

using ov_provider_spec::DiscoveryEndpoints;
using ov_provider_spec::ProviderKind;
using ov_provider_spec::ProviderPack;
namespace auth = ov_provider_spec::auth;

namespace {

constexpr std::string_view kOfficialAuthor = "Orvane Official";
constexpr std::string_view kVersion = "1.0.0";

ProviderPack fal() {
  ProviderPack p;
  p.id = "fal";
  p.display_name = "FAL";
  p.author = kOfficialAuthor;
  p.version = kVersion;
  p.kind = ProviderKind::CloudAggregator;
  p.auth = auth::ApiKeyHeader{"Authorization"};
  // API, queue, alpha REST, the media-delivery domain and two of its sub-domains.
  p.allowed_hosts = {"api.fal.ai", "queue.fal.run", "rest.alpha.fal.ai", "fal.media", "v2.fal.media", "v3.fal.media"};
  p.is_local_zero_cost = false;
  // Discovery checks a finished URL against the pack before requesting it, so a host used in these
  // URLs has to be in `allowed_hosts` as well.
  p.discovery = DiscoveryEndpoints{
      .list_models_url = "https://api.fal.ai/v1/models",
      .model_schema_url_template = "https://api.fal.ai/v1/models?expand=openapi-3.0&endpoint_id={model_path}",
      .pricing_url = "https://api.fal.ai/v1/models/pricing",
  };
  p.queue_submit_url_template = "https://queue.fal.run/{model_path}";
  p.queue_status_url_template = "https://queue.fal.run/{model_path}/requests/{request_id}/status";
  p.queue_cancel_url_template = "https://queue.fal.run/{model_path}/requests/{request_id}/cancel";
  return p;
}

ProviderPack sunra() {
  ProviderPack p;
  p.id = "sunra";
  p.display_name = "Sunra";
  p.author = kOfficialAuthor;
  p.version = kVersion;
  p.kind = ProviderKind::CloudAggregator;
  p.auth = auth::ApiKeyHeader{"Authorization"};
  // Site, API, assets, CDN, storage and media.
  p.allowed_hosts = {"sunra.ai", "api.sunra.ai", "assets.sunra.ai", "cdn.sunra.ai", "storage.sunra.ai", "media.sunra.ai"};
  p.is_local_zero_cost = false;
  p.discovery = DiscoveryEndpoints{
      .list_models_url = "https://sunra.ai/api/sunra-api/models",
      .model_schema_url_template = "https://sunra.ai/api/sunra-api/model?alias={model_path}",
      .pricing_url = "https://sunra.ai/api/sunra-api/prices",
  };
  p.queue_submit_url_template = "https://api.sunra.ai/v1/queue/{model_path}";
  // Status and cancel are addressed by the request id alone; only the submit URL carries the model
  // path.
  p.queue_status_url_template = "https://api.sunra.ai/v1/queue/requests/{request_id}/status";
  p.queue_cancel_url_template = "https://api.sunra.ai/v1/queue/requests/{request_id}/cancel";
  return p;
}

ProviderPack elevenlabs() {
  ProviderPack p;
  p.id = "elevenlabs";
  p.display_name = "ElevenLabs";
  p.author = kOfficialAuthor;
  p.version = kVersion;
  p.kind = ProviderKind::CloudSingle;
  p.auth = auth::ApiKeyHeader{"xi-api-key"};
  p.allowed_hosts = {"api.elevenlabs.io"};
  p.is_local_zero_cost = false;
  p.discovery.list_models_url = "https://api.elevenlabs.io/v1/models";
  p.queue_submit_url_template = "https://api.elevenlabs.io/v1/{model_path}";
  return p;
}

ProviderPack google() {
  ProviderPack p;
  p.id = "google";
  p.display_name = "Google AI (Gemini / Veo / Imagen)";
  p.author = kOfficialAuthor;
  p.version = kVersion;
  p.kind = ProviderKind::CloudSingle;
  p.auth = auth::ApiKeyHeader{"x-goog-api-key"};
  p.allowed_hosts = {"generativelanguage.googleapis.com"};
  p.is_local_zero_cost = false;
  p.discovery.list_models_url = "https://generativelanguage.googleapis.com/v1beta/models";
  p.queue_submit_url_template = "https://generativelanguage.googleapis.com/v1beta/{model_path}:generateContent";
  return p;
}

ProviderPack comfyui_local() {
  ProviderPack p;
  p.id = "comfyui-local";
  p.display_name = "Local ComfyUI (localhost)";
  p.author = "Local Pack Template (R65)";
  p.version = kVersion;
  p.kind = ProviderKind::LocalServer;
  p.auth = auth::None{};
  p.allowed_hosts = {"127.0.0.1", "localhost"};
  // Makes fetch_live_price_hint() answer $0.00 without any request.
  p.is_local_zero_cost = true;
  p.discovery.list_models_url = "http://127.0.0.1:8188/object_info";
  p.queue_submit_url_template = "http://127.0.0.1:8188/prompt";
  p.queue_status_url_template = "http://127.0.0.1:8188/history/{request_id}";
  return p;
}

}  // namespace

std::vector<ProviderPack> builtin_provider_packs() { return {fal(), sunra(), elevenlabs(), google(), comfyui_local()}; }

// The URL must pass the given pack's own check and, if the pack shares its id with a built-in one,
// the built-in's check too. A pack with id "fal" that also lists "example.com" passes the first
// test for that host but fails the second, so reusing an id cannot widen where that provider's key
// goes. For other ids the pack's own list decides.
bool key_may_be_sent(const ProviderPack& pack, std::string_view url) {
  if (!pack.check_url_allowed(url, true)) return false;
  for (const auto& builtin : builtin_provider_packs())
    if (builtin.id == pack.id) return builtin.check_url_allowed(url, true).has_value();
  return true;
}

}  // namespace ov_providers::builtin

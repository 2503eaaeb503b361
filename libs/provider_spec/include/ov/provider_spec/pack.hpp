#pragma once
// Provider packs: the JSON declaration of one outside AI service, and the unit of
// trust. A pack names the only hosts that requests (and the user's key) for its
// provider may go to; a pack read from JSON is not trusted until `validate`
// has passed.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/provider_spec/error.hpp"

namespace ov_provider_spec {

enum class ProviderKind { CloudAggregator, CloudSingle, LocalServer };

// The JSON string of a kind: "cloud_aggregator", "cloud_single" or "local_server".
std::string_view serialize(ProviderKind kind);

// How the user's key travels with a request.
namespace auth {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
// "Authorization: Bearer <key>".
struct BearerHeader {
  friend bool operator==(const BearerHeader&, const BearerHeader&) = default;
};
// The key in the named header.
struct ApiKeyHeader {
  std::string header_name;
  friend bool operator==(const ApiKeyHeader&, const ApiKeyHeader&) = default;
};
}  // namespace auth

// In JSON: "none", "bearer_header", or {"api_key_header": {"header_name": "..."}}
// (a unit variant may also be written {"none": null}).
using AuthScheme = std::variant<auth::None, auth::BearerHeader, auth::ApiKeyHeader>;

struct DiscoveryEndpoints {
  std::optional<std::string> list_models_url;
  std::optional<std::string> model_schema_url_template;  // `{model_path}` stands for the model
  std::optional<std::string> pricing_url;

  friend bool operator==(const DiscoveryEndpoints&, const DiscoveryEndpoints&) = default;

  static constexpr std::string_view json_name = "DiscoveryEndpoints";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("list_models_url", &DiscoveryEndpoints::list_models_url),
                      field("model_schema_url_template", &DiscoveryEndpoints::model_schema_url_template),
                      field("pricing_url", &DiscoveryEndpoints::pricing_url)};
  }
};

struct ProviderPack {
  std::string id;  // compared exactly everywhere: registry key, keychain account, jobs
  std::string display_name;
  std::string author;
  std::string version;
  ProviderKind kind = ProviderKind::CloudSingle;
  AuthScheme auth;
  std::vector<std::string> allowed_hosts;  // exact host names or IP addresses
  bool is_local_zero_cost = false;
  DiscoveryEndpoints discovery;
  std::string queue_submit_url_template;
  std::optional<std::string> queue_status_url_template;
  std::optional<std::string> queue_cancel_url_template;

  friend bool operator==(const ProviderPack&, const ProviderPack&) = default;

  // The first reason this pack may not be used, if any.
  SpecResult<void> validate() const;

  // Whether a request for this provider may go to `url`. `approved`: the user has
  // approved this (local-server) pack in the current run of the program.
  SpecResult<void> check_url_allowed(std::string_view url, bool approved) const;

  // Whether a URL template can only ever name this pack's hosts: no placeholder in
  // its host, and its sample filling passes `check_url_allowed`. `label` names the
  // template in the message.
  SpecResult<void> check_template_url_allowed(std::string_view label, std::string_view url_template) const;

  static constexpr std::string_view json_name = "ProviderPack";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_default;
    return std::tuple{field("id", &ProviderPack::id),
                      field("display_name", &ProviderPack::display_name),
                      field("author", &ProviderPack::author),
                      field("version", &ProviderPack::version),
                      field("kind", &ProviderPack::kind),
                      field("auth", &ProviderPack::auth),
                      field("allowed_hosts", &ProviderPack::allowed_hosts),
                      field_default("is_local_zero_cost", &ProviderPack::is_local_zero_cost, [] { return false; }),
                      field("discovery", &ProviderPack::discovery),
                      field("queue_submit_url_template", &ProviderPack::queue_submit_url_template),
                      field("queue_status_url_template", &ProviderPack::queue_status_url_template),
                      field("queue_cancel_url_template", &ProviderPack::queue_cancel_url_template)};
  }
};

// Reads a pack from JSON text (one object, nothing after it but blanks). Unknown
// keys are skipped; nothing is judged here beyond the JSON shape.
ov_core::json::Result<ProviderPack> read_pack(std::string_view text);

// Whether a host name (ASCII lower-cased) names the local machine or a private
// network: loopback, private and link-local IPv4 ranges, ".local" names, and
// the IPv6 loopback, link-local, unique-local and IPv4-mapped forms of these.
bool is_local_host(std::string_view lowered_host);

}  // namespace ov_provider_spec

template <>
struct ov_core::json::EnumNames<ov_provider_spec::ProviderKind> {
  static constexpr std::string_view name = "ProviderKind";
  static constexpr std::array<std::string_view, 3> names{"cloud_aggregator", "cloud_single", "local_server"};
};

// Externally tagged, as packs write it.
template <>
struct ov_core::json::Codec<ov_provider_spec::AuthScheme> {
  static Node write(const ov_provider_spec::AuthScheme& a);
  static Result<ov_provider_spec::AuthScheme> read(const Node& n, const ReadCtx& ctx);
};

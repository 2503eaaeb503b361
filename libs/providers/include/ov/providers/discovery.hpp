#pragma once
// Live model discovery: which models a provider offers right now, and for a
// short list of search results what each costs and which inputs it requires.
// Every request is a GET through curl; every URL passes the pack's allow-list
// first, and the key goes only where `auth_header_for_url` lets it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/provider_spec/pack.hpp"
#include "ov/providers/executor/curl.hpp"

namespace ov_providers::discovery {

using ov_core::json::Value;
using ov_provider_spec::ProviderPack;
using executor::CurlOptions;

struct DiscoveredModel {
  std::string provider_id;
  std::string model_id;  // as used in `{model_path}` and in generation requests
  std::string display_name;
  std::string category;
  std::string price_hint;
  std::optional<double> unit_price_usd;  // US dollars per unit; left out of JSON when absent
  std::vector<std::string> required_fields;

  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;

  static constexpr std::string_view json_name = "DiscoveredModel";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_omit_absent;
    return std::tuple{field("provider_id", &DiscoveredModel::provider_id),
                      field("model_id", &DiscoveredModel::model_id),
                      field("display_name", &DiscoveredModel::display_name),
                      field("category", &DiscoveredModel::category),
                      field("price_hint", &DiscoveredModel::price_hint),
                      field_omit_absent("unit_price_usd", &DiscoveredModel::unit_price_usd),
                      field("required_fields", &DiscoveredModel::required_fields)};
  }
};

// A price text to show, and the price per unit when it is known.
using PriceHint = std::pair<std::string, std::optional<double>>;

// The models of a provider; with a query (not blank) only matching ones, and a
// result of 1 to 6 models gets a price and required-field lookup per model.
std::expected<std::vector<DiscoveredModel>, std::string> fetch_live_models(const ProviderPack& pack,
                                                                         const std::optional<std::string>& api_key,
                                                                         bool approved,
                                                                         const std::optional<std::string>& query,
                                                                         const CurlOptions& options = {});

// The models in a model-list reply, at most 80; never fails.
std::vector<DiscoveredModel> parse_provider_models(std::string_view pack_id, const Value& body,
                                                   const std::optional<std::string>& query);

// The error a service reported in a reply body, or none.
std::optional<std::string> check_provider_api_error(std::string_view pack_id, std::string_view display_name,
                                                    const Value& body);

std::optional<PriceHint> fetch_live_price_hint(const ProviderPack& pack, const std::optional<std::string>& api_key,
                                               bool approved, std::string_view model_id,
                                               const CurlOptions& options = {});

// The pack's schema URL for a model, when it has one and the URL is allowed.
std::optional<std::string> build_model_schema_url(const ProviderPack& pack, std::string_view model_id, bool approved);

std::optional<std::vector<std::string>> fetch_live_required_fields(const ProviderPack& pack,
                                                                   const std::optional<std::string>& api_key,
                                                                   bool approved, std::string_view model_id,
                                                                   const CurlOptions& options = {});

// The required input fields a model-list entry or a schema reply names (an
// empty list is an answer), or none.
std::optional<std::vector<std::string>> parse_required_fields_from_schema(const Value& v);
std::optional<std::vector<std::string>> parse_openapi_required_fields(const Value& doc);

// The trimmed, non-empty text items of an array, first occurrence of each;
// none when `v` is absent or not an array.
std::optional<std::vector<std::string>> extract_string_array(const Value* v);

}  // namespace ov_providers::discovery

/*
 * Asks a provider which models it offers, what they cost and which input fields they require,
 * using GET requests made through curl. fetch_live_models() drives the work: it fetches the list,
 * rejects error replies, turns the entries into DiscoveredModel values and, for a narrow search,
 * refines each one with a price and a schema lookup. URLs are checked against the pack before they
 * are requested. A failure of the list request is reported as text, while a failed detail lookup
 * only leaves the value taken from the list in place. The JSON helpers hand out pointers into the
 * parsed document, which therefore has to outlive them.
 */
#include "ov/providers/discovery.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "ov/core/text.hpp"
#include "ov/providers/executor/url_values.hpp"

namespace ov_providers::discovery {

using ov_core::text::ascii_lower;

using ov_core::text::trim;
using executor::CurlCommand;

namespace {

// Caps the entries looked at, not the ones kept: a match at position 81 is not found, even if the
// filter dropped all the earlier ones.
constexpr size_t kMaxListed = 80;
// Bounds the extra traffic of a search. With up to two lookups of 8 seconds per model, six models
// can add 96 seconds to the list request.
constexpr size_t kMaxDetailed = 6;

// The member `key` of an object, or nullptr (also for a null `v` or a non-object).
const Value* at(const Value* v, std::string_view key) {
  // Accepting a null `v` lets lookups be nested, as in at(at(&doc, "a"), "b"), with a single null
  // test at the end. A member holding JSON null still counts as present and gives a non-null
  // pointer.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const std::string* text_at(const Value* v, std::string_view key) {
  const Value* m = at(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const Value* first_of_nonempty_array(const Value* v) {
  return v && v->is_array() && !v->empty() ? &v->front() : nullptr;
}

// The query without surrounding blanks; none when absent or blank.
std::optional<std::string> usable_query(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view t = trim(*query);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A decimal number written as text ("0.04", "+1.5", "2e-3"); finite values only.
std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so one is removed here; a lone "+" then
  // counts as empty and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing text such as "0.04 USD", which from_chars would read as 0.04.
  // The finite test is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// One GET for discovery; the body when curl ran and succeeded, else the run's
// result or start failure for the caller to word.
std::expected<ov_core::sys::ProcessResult, std::string> discovery_get(const ProviderPack& pack,
                                                                       const std::optional<std::string>& api_key,
                                                                       std::string_view url, int seconds,
                                                                       const CurlOptions& options) {
  CurlCommand cmd(pack, options);
  // -sS hides the progress meter but keeps error messages on stderr, which fetch_live_models()
  // quotes. The same number of seconds limits both curl itself and the wait for the process.
  cmd.args({"-sS", "--max-time"}).arg(std::to_string(seconds)).args({"-H", "Accept: application/json"});
  executor::apply_auth_headers(cmd, pack, api_key, url);
  return cmd.run(url, std::chrono::seconds(seconds));
}

// A detail lookup (price, schema): the JSON body, or none for any failure.
std::optional<Value> detail_get(const ProviderPack& pack, const std::optional<std::string>& api_key,
                                std::string_view url, const CurlOptions& options) {
  auto result = discovery_get(pack, api_key, url, 8, options);
  if (!result || !result->success()) return std::nullopt;
  auto body = ov_core::json::parse_value(result->stdout_bytes);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

// None means there was no array at all; an empty array gives an empty list, which callers take as
// a valid answer and stop searching. Order is kept, while non-strings, blanks and repeats are
// dropped: [" prompt ", 3, "prompt", ""] gives {"prompt"}.
std::optional<std::vector<std::string>> extract_string_array(const Value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) continue;
    std::string t(trim(item.get_ref<const std::string&>()));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The first list found wins. POST bodies are tried path by path, the inline schema before its
// $ref, and only then the component schemas by name.
std::optional<std::vector<std::string>> parse_openapi_required_fields(const Value& doc) {
  const Value* schemas = at(at(&doc, "components"), "schemas");
  // A `schemas` member of the wrong type is treated as absent, so that the loop over its items
  // below runs on an object only.
  if (schemas && !schemas->is_object()) schemas = nullptr;
  if (const Value* paths = at(&doc, "paths"); paths && paths->is_object()) {
    for (const auto& [path, item] : paths->items()) {  // ascending by key
      const Value* schema = at(at(at(at(at(&item, "post"), "requestBody"), "content"), "application/json"), "schema");
      if (!schema) continue;
      if (auto r = extract_string_array(at(schema, "required"))) return r;
      const std::string* ref = text_at(schema, "$ref");
      if (ref && schemas) {
        std::string_view name = *ref;
        // Only the last segment of the reference is used: "#/components/schemas/FluxInput" looks
        // up "FluxInput". A name that is not found gives null, and the search moves on to the next
        // path.
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (auto r = extract_string_array(at(at(schemas, name), "required"))) return r;
      }
    }
  }
  if (schemas) {
    // The exact name goes first because the loop below runs in key order and would otherwise let
    // "AudioInput" win over "Input".
    if (auto r = extract_string_array(at(at(schemas, "Input"), "required"))) return r;
    for (const auto& [name, schema] : schemas->items())
      if (std::string_view(name).ends_with("Input"))
        if (auto r = extract_string_array(at(&schema, "required"))) return r;
  }
  return std::nullopt;
}

// Tries the known reply shapes from the most explicit to the least and returns the first list
// found, even an empty one. It serves both single entries of a model list and whole schema
// replies, so moving a step changes which source wins when a reply holds several.
std::optional<std::vector<std::string>> parse_required_fields_from_schema(const Value& v) {
  if (auto r = extract_string_array(at(&v, "required_fields"))) return r;
  // A wrapped reply is unpacked by calling this function again on the first element only; further
  // elements are ignored.
  for (std::string_view list : {"models", "endpoints"})
    if (const Value* first = first_of_nonempty_array(at(&v, list)))
      if (auto r = parse_required_fields_from_schema(*first)) return r;
  if (const Value* openapi = at(&v, "openapi"); openapi && openapi->is_object())
    if (auto r = parse_openapi_required_fields(*openapi)) return r;
  // Here the value is itself an OpenAPI document rather than a wrapper holding one under
  // `openapi`.
  if (at(&v, "components") || at(&v, "paths"))
    if (auto r = parse_openapi_required_fields(v)) return r;
  for (std::string_view key : {"input_schema", "inputSchema", "schema"}) {
    const Value* s = at(&v, key);
    if (!s) continue;
    if (auto r = extract_string_array(at(s, "required"))) return r;
    if (auto r = extract_string_array(at(at(s, "input"), "required"))) return r;
  }
  return extract_string_array(at(&v, "required"));
}

std::vector<DiscoveredModel> parse_provider_models(std::string_view pack_id, const Value& body,
                                                   const std::optional<std::string>& query) {
  std::optional<std::string> filter;
  if (auto q = usable_query(query)) filter = ascii_lower(*q);
  const Value* entries = body.is_array() ? &body : at(&body, "models");
  // "data" is read only if "models" is absent; a "models" member that is not an array gives an
  // empty result.
  if (!body.is_array() && !entries) entries = at(&body, "data");
  std::vector<DiscoveredModel> out;
  if (!entries || !entries->is_array()) return out;
  size_t examined = 0;
  for (const auto& entry : *entries) {
    if (examined++ == kMaxListed) break;
    const Value* id_value = nullptr;
    // The first key present decides, whatever its type: an entry whose "endpoint_id" is null is
    // skipped below, even if it has a usable "name".
    for (std::string_view key : {"endpoint_id", "alias", "model_id", "name", "id"})
      if ((id_value = at(&entry, key))) break;
    if (!id_value || !id_value->is_string()) continue;
    const std::string& id = id_value->get_ref<const std::string&>();

    // The first candidate present decides here too: if it is not a string the fallback is used,
    // and later candidates are not tried.
    auto first_text = [&](std::initializer_list<const Value*> candidates, const std::string& fallback) {
      for (const Value* c : candidates)
        if (c) return c->is_string() ? c->get_ref<const std::string&>() : fallback;
      return fallback;
    };
    const Value* metadata = at(&entry, "metadata");
    std::string display = first_text(
        {at(metadata, "display_name"), at(&entry, "displayName"), at(&entry, "title"), at(&entry, "name")}, id);
    std::string category = first_text({at(metadata, "category"), at(&entry, "category")}, "general");

    // The filter was lowered once above, so lowering each text gives a match that ignores ASCII
    // case. One hit in id, display name or category is enough.
    if (filter && ascii_lower(id).find(*filter) == std::string::npos &&
        ascii_lower(display).find(*filter) == std::string::npos &&
        ascii_lower(category).find(*filter) == std::string::npos)
      continue;

    DiscoveredModel m;
    m.provider_id = std::string(pack_id);
    m.model_id = id;
    m.display_name = std::move(display);
    m.category = std::move(category);
    m.price_hint = "Live quote";
    // "prompt" is assumed only when the entry holds no list at all; an empty list is kept and
    // means that nothing is required.
    m.required_fields = parse_required_fields_from_schema(entry).value_or(std::vector<std::string>{"prompt"});
    out.push_back(std::move(m));
  }
  return out;
}

// Recognises an error described in the JSON body, so that it is reported instead of being read as
// a list without models. Returns none when neither the `detail` nor the `error` shape matches.
std::optional<std::string> check_provider_api_error(std::string_view pack_id, std::string_view display_name,
                                                    const Value& body) {
  if (const Value* detail = at(&body, "detail")) {
    const std::string* s = text_at(detail, "status");
    const std::string* m = text_at(detail, "message");
    std::string status = s ? *s : std::string();
    std::string message = m ? *m : std::string();
    if (pack_id == "elevenlabs" && status == "missing_permissions") {
      // The permission is picked from the wording of the provider's message, with "read" as the
      // general term when neither name occurs in it.
      std::string_view permission = message.find("voices_read") != std::string::npos   ? "voices_read"
                                    : message.find("models_read") != std::string::npos ? "models_read"
                                                                                        : "read";
      return fmt::format(
          "ElevenLabs TTS works with this key, but browsing custom voices/models requires the `{}` permission. "
          "Enable `{}` on your API key in ElevenLabs to list voices.",
          permission, permission);
    }
    // Both texts are needed; with only one of them the `error` member below still gets its chance.
    if (!status.empty() && !message.empty()) return fmt::format("{} returned '{}': {}", display_name, status, message);
  }
  if (const Value* error = at(&body, "error")) {
    if (const std::string* m = text_at(error, "message")) return fmt::format("{} error: {}", display_name, *m);
    if (error->is_string()) return fmt::format("{} error: {}", display_name, error->get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<std::string> build_model_schema_url(const ProviderPack& pack, std::string_view model_id,
                                                  bool approved) {
  if (!pack.discovery.model_schema_url_template) return std::nullopt;
  std::string_view model_path = model_id;
  // For this provider only the first two segments of the id name the schema: "a/b/c" is looked up
  // as "a/b", while "a/b" stays as it is.
  if (pack.id == "sunra") {
    if (auto first = model_id.find('/'); first != std::string_view::npos)
      if (auto second = model_id.find('/', first + 1); second != std::string_view::npos)
        model_path = model_id.substr(0, second);
  }
  auto url = executor::fill_model_path(*pack.discovery.model_schema_url_template, model_path);
  // A URL that cannot be filled in or is not allowed gives none, so callers make no request for
  // it.
  if (!url || !pack.check_url_allowed(*url, approved)) return std::nullopt;
  return std::move(*url);
}

// Returns the text to show and, where known, the price as a number. Local packs are answered at
// once; "sunra" prices come from the model's schema reply and "fal" prices from the pricing URL.
// Any other id leaves `url` empty and gives none.
std::optional<PriceHint> fetch_live_price_hint(const ProviderPack& pack, const std::optional<std::string>& api_key,
                                               bool approved, std::string_view model_id,
                                               const CurlOptions& options) {
  if (pack.is_local_zero_cost) return PriceHint{"$0.00 (local)", 0.0};
  std::optional<std::string> url;
  if (pack.id == "sunra") {
    url = build_model_schema_url(pack, model_id, approved);
  } else if (pack.id == "fal" && pack.discovery.pricing_url) {
    url = fmt::format("{}?endpoint_id={}", *pack.discovery.pricing_url, executor::encode_query_value(model_id));
    // This URL does not come from build_model_schema_url(), which does its own check, so it has to
    // be checked here.
    if (!pack.check_url_allowed(*url, approved)) return std::nullopt;
  }
  if (!url) return std::nullopt;
  auto body = detail_get(pack, api_key, *url, options);
  if (!body) return std::nullopt;

  if (pack.id == "fal") {
    const Value* first = first_of_nonempty_array(at(&*body, "prices"));
    const Value* price = at(first, "unit_price");
    if (!price || !price->is_number()) return std::nullopt;
    double unit_price = price->get<double>();
    const std::string* unit = text_at(first, "unit");
    // A unit price of 0.04 with the unit "image" reads "$0.0400 per image"; the number itself is
    // passed on unrounded.
    return PriceHint{fmt::format("${:.4f} per {}", unit_price, unit ? *unit : std::string("unit")), unit_price};
  }
  const Value* price = at(first_of_nonempty_array(at(&*body, "endpoints")), "price");
  if (!price) return std::nullopt;
  const std::string* display = text_at(price, "display");
  std::optional<double> unit_price;
  // The amount arrives as text here. If it is missing or not a plain number, the hint still
  // carries its display text, only without a numeric price.
  if (const std::string* amount = text_at(first_of_nonempty_array(at(price, "prices")), "unitAmount"))
    unit_price = parse_decimal(*amount);
  return PriceHint{display ? *display : std::string("Live quote"), unit_price};
}

// None means that no list could be had, and the caller then keeps the fields it already has. An
// empty list is an answer and replaces them.
std::optional<std::vector<std::string>> fetch_live_required_fields(const ProviderPack& pack,
                                                                   const std::optional<std::string>& api_key,
                                                                   bool approved, std::string_view model_id,
                                                                   const CurlOptions& options) {
  auto url = build_model_schema_url(pack, model_id, approved);
  if (!url) return std::nullopt;
  auto body = detail_get(pack, api_key, *url, options);
  if (!body) return std::nullopt;
  return parse_required_fields_from_schema(*body);
}

std::expected<std::vector<DiscoveredModel>, std::string> fetch_live_models(const ProviderPack& pack,
                                                                         const std::optional<std::string>& api_key,
                                                                         bool approved,
                                                                         const std::optional<std::string>& query,
                                                                         const CurlOptions& options) {
  // A pack without a list URL is not an error; it simply has no models to show.
  if (!pack.discovery.list_models_url) return std::vector<DiscoveredModel>{};
  auto search = usable_query(query);
  std::string url = *pack.discovery.list_models_url;
  // Sending the search to the server matters because only the first 80 entries of a reply are
  // examined. parse_provider_models() applies the same query again to what comes back.
  if (pack.id == "fal" && search) url = fmt::format("{}?q={}", url, executor::encode_query_value(*search));
  if (auto allowed = pack.check_url_allowed(url, approved); !allowed) return std::unexpected(allowed.error().display());

  auto result = discovery_get(pack, api_key, url, 12, options);
  if (!result) return std::unexpected(result.error());
  if (!result->success())
    return std::unexpected(fmt::format("Live model discovery failed for '{}': {}", pack.display_name,
                                       trim(ov_core::text::utf8_lossy(result->stderr_bytes))));
  auto body = ov_core::json::parse_value(result->stdout_bytes);
  if (!body) return std::unexpected(fmt::format("Invalid JSON from '{}': {}", pack.display_name, body.error().message));
  // Has to come before parsing: an error body has no model array and would otherwise pass as a
  // successful, empty list.
  if (auto error = check_provider_api_error(pack.id, pack.display_name, *body)) return std::unexpected(*error);

  auto models = parse_provider_models(pack.id, *body, query);
  // Details are fetched only for a search with one to six hits. Browsing without a query, or a
  // broad search, keeps the "Live quote" text and the fields read from the list.
  if (search && !models.empty() && models.size() <= kMaxDetailed) {
    for (auto& m : models) {
      std::optional<PriceHint> price = pack.is_local_zero_cost ? PriceHint{"$0.00 (local)", 0.0}
                                                               : fetch_live_price_hint(pack, api_key, approved,
                                                                                       m.model_id, options);
      // Price and fields are looked up independently, so a failure of one does not discard the
      // other or the model.
      if (price) {
        m.price_hint = std::move(price->first);
        m.unit_price_usd = price->second;
      }
      if (auto fields = fetch_live_required_fields(pack, api_key, approved, m.model_id, options))
        m.required_fields = std::move(*fields);
    }
  }
  return models;
}

}  // namespace ov_providers::discovery

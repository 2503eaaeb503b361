/*
 * Reads provider packs from JSON and decides which URLs they may use. Reading checks only the JSON
 * shape, so `validate` has to pass before a pack is relied on. `validate` sends the URL templates
 * through `check_template_url_allowed`, which fills in sample values and hands the result to
 * `check_url_allowed`, the test meant for real requests. That test settles scheme and approval by
 * the pack's kind, then compares hosts as `parse_url` spells them. The codec at the end maps the
 * auth scheme to and from its JSON forms.
 */
#include "ov/provider_spec/pack.hpp"

#include <array>

#include <fmt/format.h>

#include "ov/core/text.hpp"
#include "ov/provider_spec/url.hpp"

namespace ov_provider_spec {

using ov_core::text::ascii_lower;

namespace {

// Every kind but LocalServer counts as cloud, so a newly added kind falls under the https-only
// rule unless this test is changed.
bool is_cloud(ProviderKind kind) { return kind != ProviderKind::LocalServer; }

// Whether the UTF-8 text holds a Unicode white-space character anywhere. A byte
// that starts no well-formed sequence is stepped over: it is no white space.
bool holds_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, or 0 for a byte that can't start one. U+00A0, for
    // example, is C2 A0: length 2, and the code point is (2 << 6) | 0x20 = 0xA0.
    size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && ov_core::text::is_white_space(cp)) return true;
    // A broken sequence advances by one byte only, so a character that starts right behind it is
    // still examined.
    i += ok ? len : 1;
  }
  return false;
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

std::string_view serialize(ProviderKind kind) { return ov_core::json::enum_name(kind); }

ov_core::json::Result<ProviderPack> read_pack(std::string_view text) {
  return ov_core::json::from_text<ProviderPack>(text);
}

SpecResult<void> ProviderPack::check_url_allowed(std::string_view url, bool approved) const {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(ProviderSpecError::url_parse(parsed.error()));
  if (!parsed->host) return std::unexpected(ProviderSpecError::invalid("URL missing host"));
  const std::string& scheme = parsed->scheme;
  if (is_cloud(kind)) {
    if (scheme != "https")
      return std::unexpected(
          ProviderSpecError::invalid(fmt::format("Cloud provider '{}' must use https (got '{}')", id, scheme)));
  } else {
    // Approval comes before the scheme check, so an unapproved local pack gets this error whatever
    // the URL's scheme is.
    if (!approved) return std::unexpected(ProviderSpecError::local_not_approved(id));
    if (scheme != "http" && scheme != "https")
      return std::unexpected(ProviderSpecError::invalid(fmt::format("Unsupported scheme '{}'", scheme)));
  }
  // Only letter case is evened out on the pack's side. An entry must otherwise be spelled as
  // `parse_url` writes hosts: an IPv6 address in brackets and shortest form, an IPv4 address in
  // dotted decimal.
  const std::string host = ascii_lower(*parsed->host);
  for (const auto& allowed : allowed_hosts)
    if (ascii_lower(allowed) == host) return {};
  return std::unexpected(ProviderSpecError::host_not_allowed(*parsed->host, id));
}

SpecResult<void> ProviderPack::check_template_url_allowed(std::string_view label,
                                                          std::string_view url_template) const {
  if (auto sep = url_template.find("://"); sep != std::string_view::npos) {
    auto host_segment = url_template.substr(sep + 3);
    host_segment = host_segment.substr(0, host_segment.find_first_of("/?#"));
    if (host_segment.find_first_of("{}") != std::string_view::npos)
      return std::unexpected(ProviderSpecError::invalid(
          fmt::format("URL template '{}' cannot contain placeholders in the host segment", label)));
  }
  std::string sample(url_template);
  replace_all(sample, "{model_path}", "sample");
  replace_all(sample, "{request_id}", "sample");
  replace_all(sample, "{id}", "sample");
  // Approval is passed as given because a template is judged by its hosts alone; otherwise no
  // local-server pack could pass `validate` before the user had approved it.
  return check_url_allowed(sample, true);
}

SpecResult<void> ProviderPack::validate() const {
  using ov_core::text::trim;
  if (trim(id).empty()) return std::unexpected(ProviderSpecError::invalid("id cannot be empty"));
  if (trim(author).empty())
    return std::unexpected(
        ProviderSpecError::invalid("author must be declared so the app can show who made the pack (R48)"));
  if (allowed_hosts.empty())
    return std::unexpected(ProviderSpecError::invalid("allowed_hosts must declare at least one host (R48)"));
  for (const auto& host : allowed_hosts) {
    // The entry is checked untrimmed, so blanks around a host name are refused as well as blanks
    // inside it.
    if (trim(host).empty() || host.find_first_of("*/") != std::string::npos || holds_white_space(host))
      return std::unexpected(ProviderSpecError::invalid(fmt::format(
          "Invalid allowed host '{}': must be an exact hostname or IP (no wildcards, paths, or whitespace)", host)));
    // `is_local_host` expects lower-case input, hence the conversion; without it "LOCALHOST" would
    // pass as a cloud host.
    if (is_cloud(kind) && is_local_host(ascii_lower(host)))
      return std::unexpected(ProviderSpecError::invalid(
          fmt::format("Cloud provider '{}' cannot declare local host '{}'; use kind=local_server", id, host)));
  }
  // The null pointer marks the submit template, the one field here that is a plain string and
  // required. The order of the rows decides which error is reported when several templates are
  // bad.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 6> templates{{
      {"discovery.list_models_url", &discovery.list_models_url},
      {"discovery.model_schema_url_template", &discovery.model_schema_url_template},
      {"discovery.pricing_url", &discovery.pricing_url},
      {"queue_submit_url_template", nullptr},
      {"queue_status_url_template", &queue_status_url_template},
      {"queue_cancel_url_template", &queue_cancel_url_template},
  }};
  for (const auto& [label, value] : templates) {
    const std::string* text = value ? (value->has_value() ? &**value : nullptr) : &queue_submit_url_template;
    if (!text) continue;
    if (auto r = check_template_url_allowed(label, *text); !r) return r;
  }
  return {};
}

}  // namespace ov_provider_spec

namespace ov_core::json {

using ov_provider_spec::AuthScheme;
namespace auth = ov_provider_spec::auth;

namespace {

// The positions matter: `read` takes index 0 as none, 1 as bearer and 2 as the variant with
// fields.
constexpr std::array<std::string_view, 3> kAuthVariants{"none", "bearer_header", "api_key_header"};

// A JSON-side twin of `auth::ApiKeyHeader`, which has no field table of its own; it lets the
// shared field readers do the parsing.
struct ApiKeyHeaderFields {
  std::string header_name;
  static constexpr std::string_view json_name = "ApiKeyHeader";
  static auto json_fields() { return std::tuple{field("header_name", &ApiKeyHeaderFields::header_name)}; }
};

}  // namespace

Node Codec<AuthScheme>::write(const AuthScheme& a) {
  if (std::holds_alternative<auth::None>(a)) return Node::from_string("none");
  if (std::holds_alternative<auth::BearerHeader>(a)) return Node::from_string("bearer_header");
  Node inner = Node::object();
  inner.add("header_name", Node::from_string(std::get<auth::ApiKeyHeader>(a).header_name));
  Node out = Node::object();
  out.add("api_key_header", std::move(inner));
  return out;
}

// A string can name only a variant without data; an object must have exactly one key, the
// variant's name, with its content as the value. Unknown names are refused in both forms.
Result<AuthScheme> Codec<AuthScheme>::read(const Node& n, const ReadCtx& ctx) {
  auto variant_index = [&](const Node& at, std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < kAuthVariants.size(); ++i)
      if (kAuthVariants[i] == name) return i;
    return std::unexpected(unknown_variant(at, name, kAuthVariants));
  };
  auto unit = [](size_t i) -> AuthScheme {
    if (i == 0) return auth::None{};
    return auth::BearerHeader{};
  };

  if (n.is_string()) {
    auto i = variant_index(n, n.string);
    if (!i) return std::unexpected(i.error());
    // A bare "api_key_header" would leave the header name unknown, so it is an error, not an empty
    // default.
    if (*i == 2) return std::unexpected(make_error(n, "invalid type: unit variant, expected struct variant"));
    return unit(*i);
  }
  if (!n.is_object()) return std::unexpected(invalid_type(n, "enum AuthScheme"));
  if (n.members.size() != 1)
    return std::unexpected(make_error(n, n.members.empty() ? "expected value" : "expected a single-key map"));

  const auto& [key, value] = n.members.front();
  auto i = variant_index(n, key);
  if (!i) return std::unexpected(i.error());
  if (*i != 2) {
    // Null is accepted on both read paths, an empty object only on the buffered one.
    bool unit_ok = value.is_null() || (ctx.path == ReadPath::Buffered && value.is_object() && value.members.empty());
    if (!unit_ok) return std::unexpected(invalid_type(value, "unit variant"));
    return unit(*i);
  }
  // The content may be an object or an array; other values are a type error.
  Result<ApiKeyHeaderFields> fields =
      value.is_object()  ? detail::read_fields_object<ApiKeyHeaderFields>(value, {}, ctx)
      : value.is_array() ? detail::read_fields_array<ApiKeyHeaderFields>(
                               value, 0, "struct variant AuthScheme::ApiKeyHeader", ctx)
                         : std::unexpected(invalid_type(value, "struct variant AuthScheme::ApiKeyHeader"));
  if (!fields) return std::unexpected(fields.error());
  return auth::ApiKeyHeader{std::move(fields->header_name)};
}

}  // namespace ov_core::json

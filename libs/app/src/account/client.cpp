/*
 * Signs a person in with a code sent to their email address and updates their profile row, through
 * curl requests that carry JSON both ways. send_email_otp asks for the code; verify_email_otp
 * trades it for a session and ends by calling sync_profile_metadata with the new access token. All
 * three go through curl_json, which checks the URL and header values before it starts curl, and
 * all turn a status outside 200 to 299 into an error text. Nothing is kept between calls: server,
 * key and curl options arrive in the AccountBackend.
 */
#include "ov/app/account/client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ov/core/text.hpp"
#include "ov/provider_spec/url.hpp"
#include "ov/providers/executor/url_values.hpp"

namespace ov_app::auth {

namespace {

using ov_core::text::trim;

// Seconds the whole curl run may take. curl_json also hands curl the same figure as text after
// `--max-time`, so the two must be changed together.
constexpr int kMaxTimeSeconds = 12;

// An unset variable, one that isn't valid UTF-8 and a blank one all give the fallback. A value
// that passes is returned as it stands, untrimmed.
std::string setting(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::string(fallback);
  std::string_view value(raw);
  if (!ov_core::text::is_valid_utf8(value) || trim(value).empty()) return std::string(fallback);
  return std::string(value);
}

// The parser writes an IPv4 host as dotted decimal; a name that merely starts
// with "127." is no address.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // The prefix alone isn't enough: `127.example` is refused at its `e`, so a DNS name can't get
  // plain http by how it starts.
  for (char c : host)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

// A line break in a header value would start a header of its own.
bool has_control(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character; unsigned it is 195 and passes.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string supabase_url() { return setting("OV_SUPABASE_URL", kDefaultSupabaseUrl); }

std::string supabase_key() { return setting("OV_SUPABASE_ANON_KEY", kDefaultSupabaseKey); }

AccountBackend AccountBackend::from_environment() { return AccountBackend{supabase_url(), supabase_key(), {}}; }

// One slash joins the two as long as `path` starts with one: a base ending in "//" loses both
// first.
std::string service_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, path);
}

// Returns the parser's spelling of the URL, not the text handed in, so curl is given exactly what
// was checked. Plain http is limited to loopback hosts because the key and tokens would otherwise
// cross a network unencrypted.
std::expected<std::string, std::string> check_service_url(std::string_view url) {
  auto parsed = ov_provider_spec::parse_url(url);
  if (!parsed) return std::unexpected(fmt::format("Invalid sign-in server URL '{}': {}", url, parsed.error()));
  if (!parsed->host) return std::unexpected(fmt::format("Invalid sign-in server URL '{}': no host", url));
  if (parsed->scheme == "https") return parsed->href;
  if (parsed->scheme == "http" && is_loopback_host(*parsed->host)) return parsed->href;
  return std::unexpected(
      fmt::format("Sign-in server URL '{}' must use https (plain http only for this computer)", url));
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8-4-4-4-12 digits put the hyphens at 8, 13, 18 and 23; 32 digits and 4 hyphens
    // make the 36.
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// An error means no complete HTTP answer came back. A 400 or 500 is still a reply, as curl isn't
// told to fail on such statuses, so callers must test `reply.status` themselves.
std::expected<CurlJsonReply, std::string> curl_json(const AccountBackend& backend, std::string_view method,
                                                    std::string_view url, const std::optional<std::string>& bearer,
                                                    const std::optional<Value>& body) {
  auto checked = check_service_url(url);
  if (!checked) return std::unexpected(checked.error());
  if (has_control(backend.key)) return std::unexpected(std::string("Invalid sign-in key: it holds a control character"));
  if (bearer && has_control(*bearer))
    return std::unexpected(std::string("Invalid access token: it holds a control character"));
  // `https:` doesn't match, its fifth character being `s`. A match means check_service_url found a
  // loopback host, the one case where curl may speak plain http.
  const bool http = checked->starts_with("http:");
  ov_core::sys::CurlCommand cmd(http ? ov_core::sys::CurlProtocols::HttpAndHttps : ov_core::sys::CurlProtocols::Https,
                                backend.curl);
  cmd.args({"-sS", "--max-time", "12", "-X"}).arg(std::string(method));
  cmd.secret_header("apikey", backend.key);
  // `-w` prints the status on a line of its own after the body: `{"id":1}` with status 200 arrives
  // as `{"id":1}`, a line break and `200`.
  cmd.args({"-H", "Content-Type: application/json", "-H", "Accept: application/json", "-w", "\n%{http_code}"});
  if (bearer) cmd.secret_header("Authorization", fmt::format("Bearer {}", *bearer));
  if (body) cmd.body(ov_core::json::print(*body));

  auto result = cmd.run(*checked, std::chrono::seconds(kMaxTimeSeconds));
  if (!result) return std::unexpected(fmt::format("Network request failed: {}", result.error()));
  // curl ran but gave up, for instance on a host name it couldn't resolve. `-S` keeps the error
  // text that `-s` alone would silence.
  if (!result->success())
    return std::unexpected(fmt::format("Could not reach Orvane sign-in server: {}",
                                       trim(ov_core::text::utf8_lossy(result->stderr_bytes))));

  std::string out = ov_core::text::utf8_lossy(result->stdout_bytes);
  CurlJsonReply reply;
  std::string_view body_text = out;
  // Searched from the end because the body may hold line breaks too; the last one is the one `-w`
  // added.
  if (size_t newline = out.rfind('\n'); newline != std::string::npos) {
    reply.status = ov_core::sys::parse_http_status(std::string_view(out).substr(newline + 1));
    body_text = std::string_view(out).substr(0, newline);
  }
  body_text = trim(body_text);
  // An empty body, or one that isn't JSON such as a proxy's HTML page, is no error: `reply.body`
  // keeps its initial value and the status still reaches the caller.
  if (!body_text.empty())
    if (auto value = ov_core::json::parse_value(body_text)) reply.body = std::move(*value);
  return reply;
}

std::string extract_supabase_error(const Value& body, uint16_t status) {
  if (body.is_object()) {
    // The first key present decides: `{"msg":5,"error":"x"}` with status 400 stops at `msg` and
    // gives the plain HTTP 400 text.
    for (const char* key : {"msg", "error_description", "message", "error"}) {
      auto it = body.find(key);
      if (it == body.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      break;
    }
  }
  return fmt::format("Sign-in server returned HTTP {}", status);
}

namespace {

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// Success means the server accepted the request; the code itself travels by email. `create_user`
// lets an unknown address sign up through the same step.
std::expected<void, std::string> send_email_otp(const AccountBackend& backend, std::string_view email) {
  Value body = Value::object();
  body["create_user"] = true;
  body["email"] = std::string(trim(email));
  auto reply = curl_json(backend, "POST", service_url(backend.base_url, "/auth/v1/otp"), std::nullopt, body);
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status)) return std::unexpected(extract_supabase_error(reply->body, reply->status));
  return {};
}

std::expected<SupabaseVerifiedSession, std::string> verify_email_otp(const AccountBackend& backend,
                                                                      std::string_view email, std::string_view code) {
  const std::string trimmed_email(trim(email));
  Value body = Value::object();
  body["email"] = trimmed_email;
  body["token"] = std::string(trim(code));
  body["type"] = "email";
  auto reply = curl_json(backend, "POST", service_url(backend.base_url, "/auth/v1/verify"), std::nullopt, body);
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status)) return std::unexpected(extract_supabase_error(reply->body, reply->status));

  const Value& v = reply->body;
  SupabaseVerifiedSession session;
  // A reply that isn't an object takes `end()` here and is refused below before `access` is read.
  auto access = v.is_object() ? v.find("access_token") : v.end();
  if (!v.is_object() || access == v.end() || !access->is_string())
    return std::unexpected(std::string("Supabase verification response missing access_token"));
  session.access_token = access->get<std::string>();
  if (auto refresh = v.find("refresh_token"); refresh != v.end() && refresh->is_string())
    session.refresh_token = refresh->get<std::string>();
  auto user = v.find("user");
  const Value* id = nullptr;
  if (user != v.end() && user->is_object())
    if (auto it = user->find("id"); it != user->end() && it->is_string()) id = &*it;
  // Past this check `user` is known to be an object, because `id` points into it, so the email
  // lookup below needs no test of its own.
  if (id == nullptr) return std::unexpected(std::string("Supabase verification response missing user id"));
  session.user_id = id->get<std::string>();
  // The typed address serves unless the server sent its own spelling, which then replaces it.
  session.email = trimmed_email;
  if (auto it = user->find("email"); it != user->end() && it->is_string()) session.email = it->get<std::string>();

  // The profile row is a courtesy: its failure never fails a sign-in.
  (void)sync_profile_metadata(backend, session.user_id, session.access_token, true, true);
  return session;
}

std::expected<void, std::string> sync_profile_metadata(const AccountBackend& backend, std::string_view user_id,
                                                       std::string_view access_token, bool set_terms_time, bool share,
                                                       ov_core::Instant now) {
  // The id comes from the service's reply; it must not be able to change the
  // filter or the path it lands in.
  if (!is_uuid(user_id)) return std::unexpected(fmt::format("Invalid user id from sign-in server: '{}'", user_id));
  // Formatted once, so both time columns get the same value.
  const std::string at = ov_core::format_rfc3339_db(now);
  Value body = Value::object();
  body["app_version"] = std::string(ov_app::kAppVersion);
  body["last_opened_at"] = at;
  body["share_friction_signals"] = share;
  // PATCH changes just the columns named in the body; left out, the stored `terms_accepted_at`
  // stays as it is.
  if (set_terms_time) body["terms_accepted_at"] = at;
  std::string url = service_url(
      backend.base_url,
      fmt::format("/rest/v1/profiles?id=eq.{}", ov_providers::executor::encode_query_value(user_id)));
  auto reply = curl_json(backend, "PATCH", url, std::string(access_token), body);
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status)) return std::unexpected(extract_supabase_error(reply->body, reply->status));
  return {};
}

}  // namespace ov_app::auth

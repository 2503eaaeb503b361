#pragma once
// The account service client: a hosted Supabase project reached with an
// e-mail one-time code, and the profile row the program keeps up to date.
// Every call blocks for up to 12 seconds per request (curl's own limit), so
// callers run them on worker threads; nothing here touches the application
// state or the settings file.
//
// The service's base URL and publishable key are settings: the environment
// variables OV_SUPABASE_URL and OV_SUPABASE_ANON_KEY when set and not blank,
// else the defaults below. The key, a bearer token and every request body (it
// may hold the one-time code) reach curl on its standard input, never on its
// command line. Requests go over https only (plain http only to this
// computer's loopback addresses), and curl follows no redirect.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"
#include "ov/core/sys/curl.hpp"
#include "ov/core/time.hpp"
#include "ov/app/version.hpp"

namespace ov_app::auth {

using ov_core::json::Value;

// Defaults of the two settings: the hosted project's base URL and its
// publishable key (a public identifier of this program, not a secret).
inline constexpr std::string_view kDefaultSupabaseUrl = "https://orvane.supabase.co";
inline constexpr std::string_view kDefaultSupabaseKey = "sb_publishable_Orvane_desktop_sign_in_key_0001";

// OV_SUPABASE_URL when it is set, valid UTF-8 and not blank after trimming
// (then used unchanged, blanks included), else the default. Read on every call.
std::string supabase_url();
// OV_SUPABASE_ANON_KEY under the same rule.
std::string supabase_key();

// Where the account service is and how curl reaches it.
struct AccountBackend {
  std::string base_url;
  std::string key;
  ov_core::sys::CurlOptions curl;  // production: the defaults

  // The two settings as they stand now, with curl's defaults.
  static AccountBackend from_environment();
};

// What a successful verification returns.
struct SupabaseVerifiedSession {
  std::string email;
  std::string user_id;
  std::string access_token;
  std::optional<std::string> refresh_token;

  friend bool operator==(const SupabaseVerifiedSession&, const SupabaseVerifiedSession&) = default;
};

// One reply: the HTTP status (0 when curl wrote none) and the body as JSON
// (null when empty or not JSON).
struct CurlJsonReply {
  uint16_t status = 0;
  Value body;
};

// `base_url` without its trailing slashes, then `path`.
std::string service_url(std::string_view base_url, std::string_view path);

// Whether `url` may carry the key: https, or http to a loopback host. The
// error names what is wrong. On success, the URL as curl should get it.
std::expected<std::string, std::string> check_service_url(std::string_view url);

// One JSON request to the service with the backend's key, an optional bearer
// token and an optional body. A reply with any HTTP status is a value; the
// error is a text for the user (curl missing, service unreachable, refused URL).
std::expected<CurlJsonReply, std::string> curl_json(const AccountBackend& backend, std::string_view method,
                                                    std::string_view url, const std::optional<std::string>& bearer,
                                                    const std::optional<Value>& body);

// The error text of a failed reply: the first present key of "msg",
// "error_description", "message", "error" when its value is a string, else
// "Sign-in server returned HTTP <status>".
std::string extract_supabase_error(const Value& body, uint16_t status);

// Whether `text` is a UUID in its hyphenated form (any case).
bool is_uuid(std::string_view text);

// Asks the service to mail a one-time code to `email` (trimmed).
std::expected<void, std::string> send_email_otp(const AccountBackend& backend, std::string_view email);

// Verifies `code` (trimmed) for `email` (trimmed); on success also updates the
// profile row (its failure is dropped) and returns the session.
std::expected<SupabaseVerifiedSession, std::string> verify_email_otp(const AccountBackend& backend,
                                                                      std::string_view email, std::string_view code);

// Updates the profile row of `user_id` (which must be a UUID): app version,
// last opened time, the share choice and, when `set_terms_time`, the time the
// terms were accepted, all at `now`.
std::expected<void, std::string> sync_profile_metadata(const AccountBackend& backend, std::string_view user_id,
                                                       std::string_view access_token, bool set_terms_time, bool share,
                                                       ov_core::Instant now = ov_core::now_utc());

}  // namespace ov_app::auth

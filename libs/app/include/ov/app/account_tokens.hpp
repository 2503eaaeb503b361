#pragma once
// The account's access and refresh tokens are secrets: they are kept in the Secret Service
// (through the key-store interface, under a service name of their own), never in config.json.
// Where no Secret Service answers they are kept in memory for this run only, and the sign-in
// screen says so (kTokensInMemoryNotice).
//
//     auto where = keep_verified_tokens(store, verified, stop, limit); // after a sign-in (worker)
//     read_access_token(store, email, stop, limit);                   // when an update needs it
//     forget_session_tokens(store, email, stop, limit);               // Sign Out (worker)
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "ov/app/account/client.hpp"
#include "ov/app/config.hpp"
#include "ov/providers/keychain.hpp"

namespace ov_app::auth {

using KeyStore = ov_providers::keychain::KeyStore;

// The Secret Service's service attribute of the account's tokens.
inline constexpr std::string_view kAccountTokenService = "app.orvane.account";

inline constexpr std::string_view kTokensInMemoryNotice =
    "No Secret Service is available: your sign-in is kept in memory for this run only.";

// The status line when the key store refused the tokens an older settings file held in the
// clear; the key store's error follows.
inline constexpr std::string_view kTokensNotMovedNotice =
    "The keyring could not take your sign-in tokens, so they stay in the settings file for now: ";

enum class TokenKeeping { SecretService, MemoryOnly, NoTokens };

// How the tokens are kept in the Secret Service: under kAccountTokenService, each item labelled
// with the account it belongs to ("Orvane account token (ana@example.com/access_token)").
ov_providers::keychain::SecretToolOptions account_token_options();

// The user's Secret Service with account_token_options().
KeyStore& system_token_store();

// Stores the session's tokens (an absent token removes the stored one). MemoryOnly when the key
// store refused; the tokens then stay only in the in-memory session.
TokenKeeping keep_session_tokens(KeyStore& store, const AccountSession& session);

// The same for a session just verified, with writes that give up when `stop` is requested or
// after `time_limit`: run it off the UI thread (a locked keyring asks its owner first).
TokenKeeping keep_verified_tokens(KeyStore& store, const SupabaseVerifiedSession& session, std::stop_token stop,
                                  std::chrono::milliseconds time_limit);

// The account's tokens as a settings file from an older build holds them, in the clear.
struct ClearTokens {
  std::string email;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // The session's tokens; none when it holds none.
  static std::optional<ClearTokens> of(const AccountSession& session);
  friend bool operator==(const ClearTokens&, const ClearTokens&) = default;
};

// Moves such tokens into the key store (an absent token removes the stored one), giving up when
// `stop` is requested or after `time_limit`; run it off the UI thread. The error says why the
// key store did not take them.
std::expected<void, std::string> store_clear_tokens(KeyStore& store, const ClearTokens& tokens, std::stop_token stop,
                                                    std::chrono::milliseconds time_limit);

// Fills in the session's tokens from the key store, for the tokens the session lacks. A session
// read from an older file that still holds tokens in the clear moves them into the store (the
// next save writes null); returns where the tokens now are.
TokenKeeping restore_session_tokens(KeyStore& store, AccountSession& session);

// Reads the account's access token (none when none is stored), giving up when `stop` is
// requested or after `time_limit`; run it off the UI thread (a locked keyring waits for its
// owner to unlock it).
ov_providers::keychain::LookupResult read_access_token(KeyStore& store, std::string_view email, std::stop_token stop,
                                                       std::chrono::milliseconds time_limit);

// Removes both stored tokens of that account.
void forget_session_tokens(KeyStore& store, std::string_view email);
// The same off the UI thread, giving up when `stop` is requested or after `time_limit`; the
// error says why a token could not be removed.
std::expected<void, std::string> forget_session_tokens(KeyStore& store, std::string_view email, std::stop_token stop,
                                                       std::chrono::milliseconds time_limit);

}  // namespace ov_app::auth

/*
 * Keeps an account's access and refresh tokens in a key store, as two entries named after the
 * email. Writes picks between the plain store calls and those that take a stop token and a time
 * limit; functions given a stop token use the second kind. put_both writes the pair, and keep
 * turns its outcome into a TokenKeeping. Restoring prefers tokens already in the session and reads
 * the store when it has none. No lock is taken here, so callers on several threads must order
 * their writes themselves.
 */
#include "ov/app/account_tokens.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ov_app::auth {

namespace {

// Storing, finding and erasing all take their entry names from here, so a changed suffix would put
// tokens already stored out of reach. The email is used as given: another spelling names another
// entry.
std::string access_account(std::string_view email) { return std::string(email) + "/access_token"; }
std::string refresh_account(std::string_view email) { return std::string(email) + "/refresh_token"; }

// How the tokens are written: at once, or giving up at a stop request or a time limit.
struct Writes {
  KeyStore& store;
  // Empty means plain calls. When set, the limit is handed whole to each call, so with 5 s a pair
  // of writes may take 10 s.
  std::optional<std::pair<std::stop_token, std::chrono::milliseconds>> careful;

  std::expected<void, std::string> put(const std::string& account, std::string_view secret) const {
    return careful ? store.store_within(account, secret, careful->first, careful->second) : store.store(account, secret);
  }
  std::expected<void, std::string> erase(const std::string& account) const {
    return careful ? store.erase_within(account, careful->first, careful->second) : store.erase(account);
  }
};

std::expected<void, std::string> put(const Writes& w, const std::string& account,
                                    const std::optional<std::string>& token) {
  // With nothing to keep, the result is success even if the erase fails.
  if (!token || token->empty()) {
    // An older token left behind is not where this session keeps its own.
    (void)w.erase(account);
    return {};
  }
  return w.put(account, *token);
}

// Both tokens; the first refusal's error.
std::expected<void, std::string> put_both(const Writes& w, std::string_view email,
                                         const std::optional<std::string>& access_token,
                                         const std::optional<std::string>& refresh_token) {
  auto access = put(w, access_account(email), access_token);
  if (!access && w.careful && w.careful->first.stop_requested()) return access;  // closing: no second try
  // Tried even after the access token was refused, so one failed write doesn't keep the other
  // token out.
  auto refresh = put(w, refresh_account(email), refresh_token);
  // Access refused and refresh stored returns the access error; once access is stored, the refresh
  // outcome is the answer.
  return access ? refresh : access;
}

TokenKeeping keep(const Writes& w, std::string_view email, const std::optional<std::string>& access_token,
                  const std::optional<std::string>& refresh_token) {
  // Returns before the store is touched, so older entries stay. With just one token set, put
  // erases the other's entry.
  if (!access_token && !refresh_token) return TokenKeeping::NoTokens;
  // One refused write is enough for MemoryOnly, even if the other token did reach the store.
  return put_both(w, email, access_token, refresh_token) ? TokenKeeping::SecretService : TokenKeeping::MemoryOnly;
}

}  // namespace

ov_providers::keychain::SecretToolOptions account_token_options() {
  return ov_providers::keychain::SecretToolOptions{.service = std::string(kAccountTokenService),
                                                    .label = "Orvane account token ({})"};
}

KeyStore& system_token_store() {
  // Built on the first call, once even when threads race to it, and kept until the program exits,
  // so callers may hold the reference.
  static ov_providers::keychain::SecretServiceKeyStore store(account_token_options());
  return store;
}

TokenKeeping keep_session_tokens(KeyStore& store, const AccountSession& session) {
  return keep(Writes{store, std::nullopt}, session.email, session.access_token, session.refresh_token);
}

TokenKeeping keep_verified_tokens(KeyStore& store, const SupabaseVerifiedSession& session, std::stop_token stop,
                                  std::chrono::milliseconds time_limit) {
  return keep(Writes{store, std::pair{std::move(stop), time_limit}}, session.email, session.access_token,
              session.refresh_token);
}

// nullopt tells the caller there is nothing to move.
std::optional<ClearTokens> ClearTokens::of(const AccountSession& session) {
  if (!session.access_token && !session.refresh_token) return std::nullopt;
  return ClearTokens{session.email, session.access_token, session.refresh_token};
}

// Returns the first refusal's text, where keep_verified_tokens reduces the same writes to a
// TokenKeeping.
std::expected<void, std::string> store_clear_tokens(KeyStore& store, const ClearTokens& tokens, std::stop_token stop,
                                                    std::chrono::milliseconds time_limit) {
  return put_both(Writes{store, std::pair{std::move(stop), time_limit}}, tokens.email, tokens.access_token,
                  tokens.refresh_token);
}

TokenKeeping restore_session_tokens(KeyStore& store, AccountSession& session) {
  // Tokens in the session win: they are written over the stored ones and the store isn't read.
  if (session.access_token || session.refresh_token) return keep_session_tokens(store, session);
  session.access_token = store.find(access_account(session.email));
  session.refresh_token = store.find(refresh_account(session.email));
  // One token found is enough for SecretService; the other field stays empty.
  return session.access_token || session.refresh_token ? TokenKeeping::SecretService : TokenKeeping::NoTokens;
}

ov_providers::keychain::LookupResult read_access_token(KeyStore& store, std::string_view email, std::stop_token stop,
                                                       std::chrono::milliseconds time_limit) {
  return store.lookup(access_account(email), std::move(stop), time_limit);
}

void forget_session_tokens(KeyStore& store, std::string_view email) {
  (void)store.erase(access_account(email));
  (void)store.erase(refresh_account(email));
}

// Unlike put_both, this goes on to the second entry even after a stop request, and reports the
// first error.
std::expected<void, std::string> forget_session_tokens(KeyStore& store, std::string_view email, std::stop_token stop,
                                                       std::chrono::milliseconds time_limit) {
  const Writes w{store, std::pair{std::move(stop), time_limit}};
  auto access = w.erase(access_account(email));
  auto refresh = w.erase(refresh_account(email));
  return access ? refresh : access;
}

}  // namespace ov_app::auth

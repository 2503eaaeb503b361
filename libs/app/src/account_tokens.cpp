#include "ov/app/account_tokens.hpp"

#include <string>

namespace ov_app::auth {

namespace {

std::string access_account(std::string_view email) { return std::string(email) + "/access_token"; }
std::string refresh_account(std::string_view email) { return std::string(email) + "/refresh_token"; }

bool put(KeyStore& store, const std::string& account, const std::optional<std::string>& token) {
  if (!token || token->empty()) {
    store.erase(account);
    return true;
  }
  return store.store(account, *token).has_value();
}

}  // namespace

KeyStore& system_token_store() {
  static ov_providers::keychain::SecretServiceKeyStore store(
      ov_providers::keychain::SecretToolOptions{.service = std::string(kAccountTokenService)});
  return store;
}

TokenKeeping keep_session_tokens(KeyStore& store, const AccountSession& session) {
  if (!session.access_token && !session.refresh_token) return TokenKeeping::NoTokens;
  bool ok = put(store, access_account(session.email), session.access_token);
  ok = put(store, refresh_account(session.email), session.refresh_token) && ok;
  return ok ? TokenKeeping::SecretService : TokenKeeping::MemoryOnly;
}

TokenKeeping restore_session_tokens(KeyStore& store, AccountSession& session) {
  if (session.access_token || session.refresh_token) return keep_session_tokens(store, session);
  session.access_token = store.find(access_account(session.email));
  session.refresh_token = store.find(refresh_account(session.email));
  return session.access_token || session.refresh_token ? TokenKeeping::SecretService : TokenKeeping::NoTokens;
}

ov_providers::keychain::LookupResult read_access_token(KeyStore& store, std::string_view email, std::stop_token stop,
                                                       std::chrono::milliseconds time_limit) {
  return store.lookup(access_account(email), std::move(stop), time_limit);
}

void forget_session_tokens(KeyStore& store, std::string_view email) {
  store.erase(access_account(email));
  store.erase(refresh_account(email));
}

}  // namespace ov_app::auth

/*
 * Answers as a Supabase-style account service: it takes a request to mail a sign-in code, checks
 * that code, and accepts a profile update. The routes depend on each other through the ledger and
 * the tokens: verification succeeds only for an address the first route recorded, and the update
 * must carry the access token that verification hands out. The ledger's mutex is held for each
 * access here, because a test may read the lists while a handler adds to them.
 */
#include "ov/testing/account_stand_in.hpp"

#include <set>

namespace ov_testing {

using nlohmann::json;

namespace {

HttpReply bad_key() {
  return HttpReply::json(401, {{"message", "Invalid API key"},
                               {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
}

// The `false` turns exceptions off, so malformed text comes back as a discarded value instead of
// throwing. Arrays and bare values are refused too, which lets the handlers look up members by
// name.
std::optional<json> json_body(const HttpRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

HttpReply validation_failed(std::string msg) {
  return HttpReply::json(400, {{"code", 400}, {"error_code", "validation_failed"}, {"msg", std::move(msg)}});
}

}  // namespace

std::vector<std::string> AccountService::mailed_to() const {
  std::lock_guard lock(ledger->mutex);
  return ledger->mailed_to;
}

std::vector<json> AccountService::profile_updates() const {
  std::lock_guard lock(ledger->mutex);
  return ledger->profile_updates;
}

void AccountService::install(HttpStandIn& server) const {
  // The handlers capture this copy, so they do not need the original object to stay alive, and
  // later changes to its key or code do not reach them.
  const AccountService s = *this;

  server.route("POST", s.host, "/auth/v1/otp", [s](const HttpRequest& req) {
    if (req.header("apikey") != s.key) return bad_key();
    auto body = json_body(req);
    if (!body) return HttpReply::json(400, {{"code", 400}, {"error_code", "bad_json"}, {"msg", "Could not parse request body as JSON"}});
    if (!body->contains("email") || !(*body)["email"].is_string())
      return validation_failed("To authenticate you need to provide an email address");
    std::string email = (*body)["email"];
    // A rough check only: "a@b" passes, while "ab" and "a b@c" get a 400 and are never recorded as
    // mailed.
    if (email.find('@') == std::string::npos || email.find(' ') != std::string::npos)
      return validation_failed("Unable to validate email address: invalid format");
    std::lock_guard lock(s.ledger->mutex);
    s.ledger->mailed_to.push_back(email);
    return HttpReply::json(200, json::object());
  });

  server.route("POST", s.host, "/auth/v1/verify", [s](const HttpRequest& req) {
    if (req.header("apikey") != s.key) return bad_key();
    auto body = json_body(req);
    if (!body) return HttpReply::json(400, {{"code", 400}, {"error_code", "bad_json"}, {"msg", "Could not parse request body as JSON"}});
    std::string email = body->value("email", "");
    std::string token = body->value("token", "");
    if (body->value("type", "") != "email") return validation_failed("Verify requires a verification type");
    bool mailed;
    {
      // The inner block releases the ledger before the reply is built.
      std::lock_guard lock(s.ledger->mutex);
      std::set<std::string> to(s.ledger->mailed_to.begin(), s.ledger->mailed_to.end());
      mailed = to.count(email) > 0;
    }
    // A wrong code and an address that was never mailed get the same reply. Success uses nothing
    // up, so the same pair can be verified again.
    if (!mailed || token != s.code)
      return HttpReply::json(403, {{"code", 403}, {"error_code", "otp_expired"}, {"msg", "Token has expired or is invalid"}});
    json reply = {{"access_token", s.access_token},
                  {"token_type", "bearer"},
                  {"expires_in", 3600},
                  {"user", {{"id", s.user_id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", email}}}};
    if (s.give_refresh_token) reply["refresh_token"] = s.refresh_token;
    return HttpReply::json(200, reply);
  });

  server.route("PATCH", s.host, "/rest/v1/profiles", [s](const HttpRequest& req) {
    if (req.header("apikey") != s.key) return bad_key();
    if (req.header("Authorization") != "Bearer " + s.access_token)
      return HttpReply::json(401, {{"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr},
                                   {"message", "JWSError JWSInvalidSignature"}});
    // Another user's id still gets the success status, so only the ledger shows whether an update
    // was taken.
    if (req.query_param("id") != "eq." + s.user_id) return HttpReply::text(204, "");  // matches no row
    auto body = json_body(req);
    if (!body) return HttpReply::json(400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
    std::lock_guard lock(s.ledger->mutex);
    s.ledger->profile_updates.push_back(*body);
    return HttpReply::text(204, "");
  });
}

}  // namespace ov_testing

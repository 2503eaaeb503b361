#pragma once
// A stand-in of the account service (a Supabase project) as far as the
// desktop program talks to it: the e-mail one-time code (send and verify) and
// the update of the user's profile row. It checks the publishable key, the
// code and the bearer token the way the service does and answers with the
// service's shapes of success and failure. Requests are recorded by the
// HttpStandIn; scripted failures go through HttpStandIn::fail_next.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/testing/http_stand_in.hpp"

namespace ov_testing {

struct AccountService {
  std::string host;                 // the host name it answers under
  std::string key;                  // the publishable key it accepts
  std::string code = "123456";      // the code every mail carries
  std::string user_id = "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b";
  std::string access_token = "stand-in-access-token";
  std::string refresh_token = "stand-in-refresh-token";
  bool give_refresh_token = true;   // false: the verify reply has none

  // What the service did, shared by the installed handlers.
  struct Ledger {
    mutable std::mutex mutex;
    std::vector<std::string> mailed_to;              // addresses a code went to, in order
    std::vector<nlohmann::json> profile_updates;     // bodies of accepted profile updates
  };
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();

  std::vector<std::string> mailed_to() const;
  std::vector<nlohmann::json> profile_updates() const;

  // Installs (or replaces) the routes; the handlers keep a copy of this and share its ledger.
  void install(HttpStandIn& server) const;
};

}  // namespace ov_testing

#pragma once
// The account service stood in by a local server that curl reaches under the
// real host name of the default URL (--connect-to), over TLS checked against a
// CA made for this test run.
#include <fstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

#include "ov/app/account/client.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/provider_spec/url.hpp"
#include "ov/testing/account_stand_in.hpp"
#include "ov/testing/http_stand_in.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/test_ca.hpp"

namespace ov_app::test {

inline std::string default_host() { return *ov_provider_spec::parse_url(auth::kDefaultSupabaseUrl)->host; }

inline const ov_testing::TestCa& account_test_ca() {
  static const ov_testing::TestCa ca({default_host(), "evil.example"});
  return ca;
}

struct AccountEnv {
  ov_testing::HttpStandIn server{account_test_ca().server_files()};
  ov_testing::AccountService service;

  AccountEnv() {
    // A proxy from the environment would take the requests away from the stand-in.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    service.host = default_host();
    service.key = std::string(auth::kDefaultSupabaseKey);
    service.install(server);
  }

  ov_core::sys::CurlOptions curl() const {
    ov_core::sys::CurlOptions o;
    o.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
    o.ca_file = account_test_ca().ca_certificate();
    return o;
  }

  // The real defaults, reached through the test-only curl settings.
  auth::AccountBackend backend() const {
    return auth::AccountBackend{std::string(auth::kDefaultSupabaseUrl), std::string(auth::kDefaultSupabaseKey),
                                curl()};
  }
};

// A stand-in for the curl program: logs its argument list (one per line,
// "--" after each run) and then runs `then` with the same arguments and input.
struct RecordedCurl {
  ov_testing::TempDir dir;
  std::filesystem::path script = dir / "curl";
  std::filesystem::path log = dir / "argv.log";

  explicit RecordedCurl(std::string then = "exec /usr/bin/curl \"$@\"") {
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.native() << "'\nprintf -- '--\\n' >> '"
                          << log.native() << "'\n"
                          << then << "\n";
    ::chmod(script.c_str(), 0700);
  }
  std::string logged() const { return ov_core::sys::read_file(log).value_or(""); }
};

}  // namespace ov_app::test

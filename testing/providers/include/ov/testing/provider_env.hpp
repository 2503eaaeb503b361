#pragma once
// The built-in providers' services, stood in by one local server that curl
// reaches under the real host names (--connect-to) over TLS checked against a
// CA made for this test run. The packs and their allow-lists are the real ones.
#include <fstream>
#include <memory>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

#include "ov/core/sys/files.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/providers/executor/curl.hpp"
#include "ov/testing/http_stand_in.hpp"
#include "ov/testing/provider_stand_ins.hpp"
#include "ov/testing/test_ca.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_providers::test {

inline const ov_testing::TestCa& shared_test_ca() {
  static const ov_testing::TestCa ca([] {
    auto names = ov_testing::provider_host_names();
    names.push_back("evil.example");
    return names;
  }());
  return ca;
}

struct StandInEnv {
  ov_testing::HttpStandIn server{shared_test_ca().server_files()};

  // A proxy from the environment would take the requests away from the stand-in.
  StandInEnv() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }

  executor::CurlOptions curl() const {
    executor::CurlOptions o;
    o.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
    o.ca_file = shared_test_ca().ca_certificate();
    return o;
  }
};

inline ov_provider_spec::ProviderPack builtin_pack(std::string_view id) {
  for (auto& p : builtin::builtin_provider_packs())
    if (p.id == id) return p;
  throw std::runtime_error("no built-in pack " + std::string(id));
}

// A stand-in for the curl program that logs its argument list, one per line,
// then runs the real curl with it (standard input passes through).
struct ArgvLogger {
  ov_testing::TempDir dir;
  std::filesystem::path script = dir / "curl";
  std::filesystem::path log = dir / "argv.log";

  ArgvLogger() {
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.native()
                          << "'\nprintf -- '--\\n' >> '" << log.native() << "'\nexec /usr/bin/curl \"$@\"\n";
    ::chmod(script.c_str(), 0700);
  }
  std::string logged() const { return ov_core::sys::read_file(log).value_or(""); }
};

}  // namespace ov_providers::test

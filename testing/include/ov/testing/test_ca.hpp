#pragma once
// A certificate authority made for one test run, and a server certificate it
// signed for the given host names (and 127.0.0.1). Made with the openssl
// program in a private temporary folder that goes with the object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/testing/http_stand_in.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_testing {

class TestCa {
 public:
  // Throws std::runtime_error when openssl fails.
  explicit TestCa(const std::vector<std::string>& dns_names);

  const std::filesystem::path& ca_certificate() const { return ca_cert_; }
  TlsFiles server_files() const { return {server_cert_, server_key_}; }

 private:
  std::unique_ptr<ov_testing::TempDir> dir_;
  std::filesystem::path ca_cert_, server_cert_, server_key_;
};

}  // namespace ov_testing

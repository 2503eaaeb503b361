/*
 * Makes a throwaway certificate authority and a server certificate signed by it, by running the
 * openssl program in a temporary folder. The constructor creates the authority, then a server key
 * and request, then signs the request with an extension file. The files last as long as the folder
 * that the object owns.
 */
#include "ov/testing/test_ca.hpp"

#include <stdexcept>

#include "ov/core/sys/process.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_testing {

namespace {

// Throws both when openssl cannot be run and when it exits with an error, so a constructed TestCa
// has passed every step.
void openssl(std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "/usr/bin/openssl";
  spec.args = std::move(args);
  auto result = ov_core::sys::run(spec);
  if (!result) throw std::runtime_error("test CA: " + result.error());
  if (!result->success()) throw std::runtime_error("test CA: openssl failed: " + result->stderr_bytes);
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& dns_names) : dir_(std::make_unique<ov_testing::TempDir>()) {
  const auto& d = dir_->path();
  ca_cert_ = d / "ca.pem";
  server_cert_ = d / "server.pem";
  server_key_ = d / "server.key";
  auto ca_key = d / "ca.key", csr = d / "server.csr", ext = d / "server.ext";

  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca_key.native(), "-out", ca_cert_.native(), "-days", "2", "-subj", "/CN=Orvane stand-in test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           server_key_.native(), "-out", csr.native(), "-subj", "/CN=stand-in"});
  std::string names = "IP:127.0.0.1";
  for (const auto& n : dns_names) names += ",DNS:" + n;
  // The names go into the signing step through this file, as the request carries none.
  auto written = ov_core::sys::write_file_atomic(
      ext,
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=" + names + "\n",
      0600);
  if (!written) throw std::runtime_error("test CA: " + written.error());
  openssl({"x509", "-req", "-in", csr.native(), "-CA", ca_cert_.native(), "-CAkey", ca_key.native(),
           "-CAcreateserial", "-out", server_cert_.native(), "-days", "2", "-extfile", ext.native()});
}

}  // namespace ov_testing

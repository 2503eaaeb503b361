#pragma once
// HTTP requests as child processes of the system's curl program, started from
// an argument list. Every outside service the programs talk to goes through
// this one command builder.
//
// What never appears on curl's command line: header lines that carry a secret
// (a key, a bearer token) and request bodies (they may hold one too, such as a
// one-time code). Both reach curl through `--config -` on its standard input;
// a body too large for a config line goes through a file of mode 0600 that is
// removed after the run. curl is started with "-q" first, so no ~/.curlrc
// changes what it does, with URL globbing off, and with its protocols
// restricted. curl follows no redirect: the builder never adds "-L".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/sys/process.hpp"

namespace ov_core::sys {

// How curl is started. Production uses the defaults.
struct CurlOptions {
  std::filesystem::path program = "/usr/bin/curl";
  // Tests only: each item is one `--connect-to` mapping ("HOST:PORT:ADDR:PORT",
  // or "::127.0.0.1:PORT" for every host) that sends a request to a stand-in
  // server without changing its URL, so every check sees the real host.
  std::vector<std::string> connect_to;
  // Tests only: the CA that signed the stand-in's certificate (`--cacert`),
  // in place of the system's CAs. TLS is verified as always.
  std::optional<std::filesystem::path> ca_file;
  // A stop request kills a running curl; its request then fails.
  std::stop_token stop;
};

// The protocols curl may speak for a request.
enum class CurlProtocols { Https, HttpAndHttps };

// A parameter of a curl config line: in double quotes, with the escapes curl
// reads back.
std::string curl_config_quote(std::string_view s);

// An HTTP status code as curl's "%{http_code}" writes it: decimal, blanks
// around it and a leading '+' allowed; anything else (an overflow included) is 0.
uint16_t parse_http_status(std::string_view text);

// A curl command line under construction. Plain arguments go on the command
// line; secret header lines and the body go to curl's standard input.
class CurlCommand {
 public:
  explicit CurlCommand(CurlProtocols protocols, CurlOptions options = {});

  // Plain arguments, in order. Nothing secret goes here.
  CurlCommand& arg(std::string a);
  CurlCommand& args(std::initializer_list<std::string_view> list);
  // A header line that carries a secret.
  CurlCommand& secret_header(std::string_view name, std::string_view value);
  // The request body, sent as is (like "--data-raw").
  CurlCommand& body(std::string text);
  // A descriptor that curl holds open while it runs (ProcessSpec::inherit_fds): the locked
  // temporary it writes into, so that the lock lasts as long as curl writes.
  CurlCommand& hold(int fd);

  // The full argument list for a request to `url` (without the program).
  std::vector<std::string> argv(std::string_view url) const;
  // What curl reads from its standard input: config lines, or nothing.
  std::string config_text() const;

  // Runs curl to its end with `url` as the last argument. The error is the
  // operating system's description of a failed start.
  std::expected<ProcessResult, std::string> run(std::string_view url, std::chrono::seconds max_time) const;

  const std::vector<std::string>& plain_args() const { return args_; }
  const CurlOptions& options() const { return options_; }

 private:
  CurlProtocols protocols_;
  CurlOptions options_;
  std::vector<std::string> args_;
  std::vector<std::string> config_lines_;
  std::optional<std::string> body_;
  std::vector<int> held_;
};

}  // namespace ov_core::sys

#pragma once
// A stand-in HTTP server for tests: it listens on 127.0.0.1 (a port of the
// system's choosing), answers plain HTTP and, when given a certificate, HTTPS
// on the same port (it tells them apart by the first byte a client sends), and
// records every request it receives. Answers come from routes that tests or the
// provider stand-ins install, and can be scripted to fail.
//
// Tests reach it under real host names through curl's --connect-to, so the URL
// (and the allow-list that judges it) is unchanged. A program that cannot be given
// curl options reaches it the same way with "https_proxy" pointing at it: it
// answers CONNECT and serves the tunnelled request (which alone is recorded).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov_testing {

struct HttpRequest {
  bool tls = false;
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before '?'
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The Host header without its port, lower-cased.
  std::string host() const;
  // A query parameter, percent-decoded ('+' stays '+').
  std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop_connection = false;  // close without answering
  // A slow body: sent `piece` bytes at a time with `piece_gap` after each (0: all at once). The
  // sending stops when the client goes away.
  std::size_t piece = 0;
  std::chrono::milliseconds piece_gap{0};

  static HttpReply json(int status, const nlohmann::json& body);
  static HttpReply text(int status, std::string body, std::string content_type = "text/plain");
  static HttpReply redirect(int status, std::string location);
  static HttpReply dropped();
};

using Handler = std::function<HttpReply(const HttpRequest&)>;

struct TlsFiles {
  std::filesystem::path certificate_chain;  // PEM
  std::filesystem::path private_key;        // PEM
};

class HttpStandIn {
 public:
  // Starts listening; throws std::runtime_error when it cannot.
  explicit HttpStandIn(std::optional<TlsFiles> tls = std::nullopt);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  uint16_t port() const;

  // Answers `method` requests for `path` (the target without its query) on
  // `host` ("" for any host). A later route for the same triple replaces one. A HEAD request
  // with no route of its own is answered as its GET would be, without the body, as servers do.
  void route(std::string method, std::string host, std::string path, Handler handler);
  // Answers `method` requests on `host` whose path starts with `path_prefix`, for
  // services whose paths carry ids (a model, a request). An exact route wins; among
  // prefix routes the longest prefix wins.
  void route_prefix(std::string method, std::string host, std::string path_prefix, Handler handler);
  // The next `count` requests for `method` and `path` (any host) get `reply`
  // instead of their route's answer.
  void fail_next(std::string method, std::string path, HttpReply reply, int count = 1);

  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  void clear_requests();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ov_testing

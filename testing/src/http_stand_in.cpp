/*
 * Runs an HTTP/1.1 server on a loopback port picked by the kernel and answers from routes and
 * queued failures that its caller registers. One acceptor thread hands accepted sockets to worker
 * threads; a worker reads one request, records it, picks the answer, writes it and ends the
 * connection. Plain and TLS clients share the port and are told apart by their first byte, and a
 * CONNECT tunnel leads back into the same serving code. Routes, failures, recorded requests,
 * workers and open sockets sit in one State behind one mutex. Shutdown has to stop the acceptor
 * first, then the sockets, then join the workers.
 */
#include "ov/testing/http_stand_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"

namespace ov_testing {

using ov_core::text::ascii_lower;

namespace {

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Turns "%2F" into '/' (2 * 16 + 15 = 47). A '%' without two hex digits after it is kept as it
// stands, so "100%" comes back unchanged.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An unlisted status still gets a phrase, so a handler may answer with any number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes over `ssl`, which is null for a plain connection, but only borrows `fd`.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // The socket itself is closed by its owner.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }
  // End of stream, an error and a receive timeout all come back as -1; callers just stop reading
  // in each case.
  ssize_t read_some(char* buf, size_t n) {
    if (ssl_) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? got : -1;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? got : -1;
    }
  }
  // Loops because one call may take only part of the data; false means the peer can no longer be
  // written to.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t put;
      if (ssl_) {
        // The 1 MiB cap keeps the length within the int that SSL_write takes; the loop sends the
        // rest.
        int w = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        put = w > 0 ? w : -1;
      } else {
        put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
      }
      if (put <= 0) return false;
      data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }
  // The TLS close notice has to go out before the write side is shut, or the client would see a
  // truncated stream. The read side stays open.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Buffered reading on a connection.
class Reader {
 public:
  explicit Reader(Connection& c) : conn_(c) {}
  // Up to and including the first "\r\n\r\n"; none when the stream ends first.
  std::optional<std::string> read_head() {
    for (;;) {
      // The buffer is searched before more is read, since an earlier read may already have brought
      // the whole head.
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      // Gives up once more than 1 MiB has arrived without the blank line, so the buffer cannot
      // grow without end.
      if (buf_.size() > (1u << 20) || !fill()) return std::nullopt;
    }
  }
  // Exactly `n` bytes or none at all; with `n` of 0 it returns an empty string without touching
  // the connection.
  std::optional<std::string> read_exact(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // The line comes back without its "\r\n", so a blank line is an empty string and not the end of
  // the stream.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto end = buf_.find("\r\n"); end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t got = conn_.read_some(tmp, sizeof tmp);
    if (got <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(got));
    return true;
  }
  Connection& conn_;
  // Bytes received but not yet handed out. The start of a body often arrives together with the
  // head, so one Reader has to serve the whole request.
  std::string buf_;
};

// An empty `host` matches any host; otherwise it is lower case, as HttpRequest::host() returns it.
struct Route {
  std::string method, host, path;
  Handler handler;
  bool prefix = false;  // `path` is a prefix of the paths it answers
};

// A canned reply that answer() gives ahead of the routes, for `remaining` more matching requests.
// The host plays no part in the match.
struct Failure {
  std::string method, path;
  HttpReply reply;
  int remaining;
};

}  // namespace

// Shared by the caller's thread, the acceptor and the workers. The threads use it through a plain
// pointer, so they must be joined before it is destroyed.
struct HttpStandIn::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread acceptor;

  // Guards the members below it. The ones above are set up before the acceptor starts and are read
  // without it.
  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::deque<Failure> failures;
  std::vector<HttpRequest> requests;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  bool stopping = false;

  ~State() {
    if (tls) SSL_CTX_free(tls);
    // Descriptors start at -1, so a constructor that throws halfway closes only what it had
    // opened.
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  // The handler of the route that answers `method` for the request (mutex held).
  Handler route_for(const std::string& method, const HttpRequest& req) const {
    // An exact path beats any prefix, and a longer prefix beats a shorter one, whatever the order
    // of registration: for "/v1/models/x", "/v1/models/" (11) wins over "/v1/" (4). Between equals
    // the later route wins, even if it is for any host and the earlier one names the host.
    Handler handler;
    std::string host = req.host();
    size_t best_prefix = 0;
    bool exact = false;
    for (const auto& r : routes) {
      if (r.method != method || !(r.host.empty() || r.host == host)) continue;
      if (!r.prefix && r.path == req.path) {
        handler = r.handler;
        exact = true;
      } else if (r.prefix && !exact && req.path.starts_with(r.path) && r.path.size() >= best_prefix) {
        handler = r.handler;
        best_prefix = r.path.size();
      }
    }
    return handler;
  }

  // Looks at queued failures first, then at the routes, and falls back to a 404 that names the
  // method and path.
  HttpReply answer(const HttpRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (it->method == req.method && it->path == req.path) {
          HttpReply reply = it->reply;
          // A count of 2 answers two requests and is then removed. The reply was copied beforehand
          // because erasing destroys the entry.
          if (--it->remaining <= 0) failures.erase(it);
          return reply;
        }
      }
      handler = route_for(req.method, req);
      // HEAD falls back to the GET route; serve() then leaves out the body but keeps its length.
      if (!handler && req.method == "HEAD") handler = route_for("GET", req);
    }
    if (!handler)
      return HttpReply::json(404, {{"error", {{"message", "no stand-in route for " + req.method + " " + req.path}}}});
    // Runs without the mutex, so a handler may call back into the server, and a slow one does not
    // block other connections. Handlers can therefore run on several threads at once.
    return handler(req);
  }

  // Handles one request on `fd` and returns; any early return leaves the client without a further
  // answer. The worker that called it closes the socket.
  void serve(int fd) {
    char first = 0;
    ssize_t peeked;
    // Peeking leaves the byte in the socket, so the TLS handshake or the HTTP parser still sees
    // the full stream.
    do peeked = ::recv(fd, &first, 1, MSG_PEEK);
    while (peeked < 0 && errno == EINTR);
    SSL* ssl = nullptr;
    // A TLS handshake record starts with byte 0x16, which cannot start an HTTP method. Without a
    // loaded certificate everything is read as plain HTTP.
    bool is_tls = peeked == 1 && first == 0x16 && tls;
    if (is_tls) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
    }
    // Built before the handshake is tried, so that `ssl` is freed on the early return below as
    // well.
    Connection conn(fd, ssl);
    if (peeked != 1 || (ssl && SSL_accept(ssl) <= 0)) return;

    Reader reader(conn);
    auto head = reader.read_head();
    if (!head) return;
    HttpRequest req;
    req.tls = is_tls;
    std::string_view text = *head;
    size_t line_end = text.find("\r\n");
    std::string_view request_line = text.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    // Both searches give the same position when the line has one space or none, and then there is
    // no target to read. For "GET /a?x=1 HTTP/1.1" they give 3 and 10, and the target is the 6
    // characters between.
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    // A program started with "https_proxy" set opens a tunnel first; the request comes
    // through it, under the real host name, as on a connection of its own.
    if (req.method == "CONNECT" && !is_tls) {
      if (!conn.write_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      // The nested call peeks afresh, so the tunnel may carry TLS or plain HTTP. The CONNECT
      // itself is not recorded in `requests`.
      serve(fd);
      return;
    }
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // The head is known to end in a blank line, so each search for "\r\n" succeeds and the loop
    // stops at that line.
    for (size_t pos = line_end + 2; pos < text.size();) {
      size_t end = text.find("\r\n", pos);
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    }
    // A client that sent this header may hold its body back until it hears 100, so this must come
    // before the body is read.
    if (auto expect = req.header("Expect"); expect && ascii_lower(*expect) == "100-continue")
      if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
    // Chunked coding is checked first and wins over a Content-Length sent with it.
    if (auto te = req.header("Transfer-Encoding"); te && ascii_lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = reader.read_line();
        if (!size_line) return;
        // Parsing stops at the first character that is not a hex digit, so an extension is
        // ignored: "1a;x=y" gives 26.
        size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          // The last chunk may be followed by trailer fields; they are read up to the blank line
          // and dropped.
          while (auto trailer = reader.read_line())
            if (trailer->empty()) break;
          break;
        }
        auto chunk = reader.read_exact(size);
        // The extra read_line() takes the "\r\n" that follows the chunk's data; without it the
        // next size line would read as empty.
        if (!chunk || !reader.read_line()) return;
        req.body += *chunk;
      }
    } else if (auto length = req.header("Content-Length")) {
      auto body = reader.read_exact(std::stoul(*length));
      if (!body) return;
      req.body = std::move(*body);
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before it is answered, so a client that has its reply can count on finding the
      // request in requests().
      requests.push_back(req);
    }
    HttpReply reply = answer(req);
    if (reply.drop_connection) {
      conn.finish();  // an orderly close with no answer
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) +
                      "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Every reply closes the connection, which is why serve() reads no second request.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    const bool paced = reply.piece > 0 && req.method != "HEAD";
    if (req.method != "HEAD" && !paced) out += reply.body;
    if (!conn.write_all(out)) return;
    // A body of 10 bytes with a piece of 4 goes out as 4, 4 and 2, with a pause after each. The
    // head has already been sent by itself.
    for (size_t at = 0; paced && at < reply.body.size(); at += reply.piece) {
      if (!conn.write_all(std::string_view(reply.body).substr(at, reply.piece))) return;
      std::this_thread::sleep_for(reply.piece_gap);
    }
    conn.finish();
  }

  void accept_loop() {
    for (;;) {
      // The second entry is the read end of the wake pipe, which lets the destructor end a poll
      // that has no timeout.
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that stays silent for 10 seconds fails its read, so its worker ends instead of
      // waiting forever.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Held until the worker is stored, so the worker cannot remove its socket from `open_fds`
      // before it was added.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      workers.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard lock(mutex);
        // Removed and closed under one lock, so the destructor never shuts down a descriptor
        // number that has since been reused.
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }
};

// Names are compared without regard to case, and the first of several equal headers is returned.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == wanted) return v;
  return std::nullopt;
}

// Drops the port and lowers the case: "API.Example:443" gives "api.example" and "[::1]:8080" gives
// "[::1]". Without a Host header the result is empty.
std::string HttpRequest::host() const {
  std::string h = ascii_lower(header("Host").value_or(""));
  if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
  return h.substr(0, h.find(':'));
}

// Splits at '&' and '=' before decoding, so an encoded "%26" inside a value does not end it. A
// name without '=' gives an empty string, an absent one gives none, and the first match wins.
std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

HttpReply HttpReply::json(int status, const nlohmann::json& body) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, body.dump(), false};
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
  return HttpReply{status, {{"Content-Type", std::move(content_type)}}, std::move(body), false};
}

HttpReply HttpReply::redirect(int status, std::string location) {
  return HttpReply{status, {{"Location", std::move(location)}}, {}, false};
}

// The status is not sent, since serve() checks the drop flag before it writes anything.
HttpReply HttpReply::dropped() { return HttpReply{0, {}, {}, true}; }

HttpStandIn::HttpStandIn(std::optional<TlsFiles> tls) : state_(std::make_shared<State>()) {
  // MSG_NOSIGNAL covers only the plain send(); OpenSSL writes to the socket itself, so the signal
  // has to be ignored for the whole process.
  ov_core::sys::ignore_sigpipe();
  auto& s = *state_;
  if (tls) {
    s.tls = SSL_CTX_new(TLS_server_method());
    if (!s.tls || SSL_CTX_use_certificate_chain_file(s.tls, tls->certificate_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.tls, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("stand-in: cannot load the TLS certificate");
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::runtime_error("stand-in: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, so several servers can run side by side; getsockname()
  // below finds out which.
  addr.sin_port = 0;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0)
    throw std::runtime_error("stand-in: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("stand-in: pipe failed");
  // Started last, so a throw above leaves no running thread behind, and the thread finds the
  // socket and pipe ready.
  s.acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

// Joining the acceptor first means no connection can be added afterwards. Shutting the sockets
// down then wakes workers blocked on them.
HttpStandIn::~HttpStandIn() {
  auto& s = *state_;
  char byte = 1;
  (void)!::write(s.wake[1], &byte, 1);
  s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins happen without the mutex; a worker needs it to finish, and joining
    // under it would deadlock.
    workers.swap(s.workers);
  }
  for (auto& w : workers) w.join();
}

uint16_t HttpStandIn::port() const { return state_->port; }

void HttpStandIn::route(std::string method, std::string host, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  auto& routes = state_->routes;
  host = ascii_lower(host);
  // Registering the same method, host and path again replaces the handler. Exact and prefix routes
  // are kept apart, so one does not remove the other.
  std::erase_if(routes,
                [&](const Route& r) { return !r.prefix && r.method == method && r.host == host && r.path == path; });
  routes.push_back(Route{std::move(method), std::move(host), std::move(path), std::move(handler)});
}

void HttpStandIn::route_prefix(std::string method, std::string host, std::string path_prefix, Handler handler) {
  std::lock_guard lock(state_->mutex);
  auto& routes = state_->routes;
  host = ascii_lower(host);
  std::erase_if(routes, [&](const Route& r) {
    return r.prefix && r.method == method && r.host == host && r.path == path_prefix;
  });
  routes.push_back(Route{std::move(method), std::move(host), std::move(path_prefix), std::move(handler), true});
}

// Entries are used in the order they were queued, for an exact method and path. The count drops
// only when a request matches.
void HttpStandIn::fail_next(std::string method, std::string path, HttpReply reply, int count) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back(Failure{std::move(method), std::move(path), std::move(reply), count});
}

// Returns a copy, which later requests do not change.
std::vector<HttpRequest> HttpStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void HttpStandIn::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace ov_testing

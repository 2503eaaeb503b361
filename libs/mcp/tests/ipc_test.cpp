// The project socket served by a hub on a temporary project, and the forwarding client,
// both in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/testing/temp_dir.hpp"
#include "test_pipe.hpp"

namespace {

using namespace ov_mcp::ipc;
using ov_core::json::parse_value;
using ov_core::json::print;
using ov_mcp::server::LineReader;
using ov_mcp::server::Value;
namespace fs = std::filesystem;

// Text that fails to parse is recorded as a test failure and comes back as a default Value, so the
// caller carries on instead of dereferencing an empty result.
Value parse(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The struct starts zeroed and the copy stops one byte short of the array, so the path stays
// NUL-terminated. A longer path would be cut without notice, so pass short ones.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Guards a test against a peer that never answers: a read gives up instead of hanging.
void set_read_guard(int fd) {
  // The limit is 30 seconds per receive. Sends are not covered and can still block.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A stream socket may take only part of the buffer, so the loop drops what was accepted and sends
// the rest. MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end
// the test process.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A client of the project socket, speaking raw lines.
class Client {
 public:
  // A failed connect is remembered rather than reported, because some tests expect the connection
  // to be refused. Check connected() before relying on the socket.
  explicit Client(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address_of(path);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    set_read_guard(fd_);
    reader_.emplace(fd_);
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // False when the server has already closed the connection.
  bool send(std::string_view bytes) {
    // Callers that expect the server to hang up need a result they can ignore, so the exception
    // from write_all becomes false.
    try {
      write_all(fd_, bytes);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  // Shuts down one direction only: the server sees end of input, while answers already on their
  // way can still be read.
  void close_write() { ::shutdown(fd_, SHUT_WR); }

  // The next line; none at the end of the connection (or a read error).
  std::optional<std::string> line() {
    // The reader's result has two layers: an error outside, and an empty optional inside for end
    // of input. Both become nullopt here, and so does a receive that runs into the guard's time
    // limit.
    auto l = reader_->next();
    if (!l || !*l) return std::nullopt;
    return **l;
  }
  // Reads up to the next answer, keeping the notifications met on the way.
  Value response() {
    for (;;) {
      auto l = line();
      if (!l) {
        ADD_FAILURE() << "connection ended before an answer";
        return Value();
      }
      Value v = parse(*l);
      // The presence of the key decides, not its value, so an answer whose id is null still counts
      // as an answer.
      if (v.contains("id")) return v;
      notifications.push_back(std::move(v));
    }
  }
  // The next notification (the one kept first, if any).
  Value notification() {
    // Notifications that response() passed over arrived earlier than anything still on the socket,
    // so taking them first keeps arrival order.
    if (!notifications.empty()) {
      Value v = std::move(notifications.front());
      notifications.erase(notifications.begin());
      return v;
    }
    for (;;) {
      auto l = line();
      if (!l) {
        ADD_FAILURE() << "connection ended before a notification";
        return Value();
      }
      Value v = parse(*l);
      if (!v.contains("id")) return v;
      // response() does not look in this list. A test that needs both should read the answer first
      // and the notification afterwards.
      answers_seen.push_back(std::move(v));
    }
  }
  // Sends a request that answers without touching the project and waits for its answer:
  // every line sent before it has been handled by then.
  void sync(int id = 999) {
    // The doubled braces are fmt's escape for literal ones. Since the hello goes through the same
    // connection first, the agent is also registered once this answer is in.
    send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})"
                     "\n",
                     id));
    Value r = response();
    // An answer to some earlier request would turn up here with the wrong id, so this also shows
    // that nothing unexpected was answered before.
    EXPECT_EQ(r["id"], id);
  }
  // True once the server has closed the connection (nothing more to read).
  bool at_end() {
    // Lines still in flight have to be read before the end shows. They are dropped, not added to
    // either list.
    while (auto l = line()) {
    }
    return true;
  }

  // Filled by response() in arrival order. Tests also check that it is empty after a sync, to show
  // that nothing was broadcast in between.
  std::vector<Value> notifications;
  std::vector<Value> answers_seen;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::optional<LineReader> reader_;
};

std::vector<std::string> agent_ids(const MultiAgentHub& hub) {
  std::vector<std::string> ids;
  for (const auto& a : hub.list_agents()) ids.push_back(a.agent_id);
  return ids;
}

// A socket file with nobody listening, as a crashed run leaves it.
void make_stale_socket(const fs::path& path) {
  // bind creates the file, and closing the descriptor does not remove it. Because listen is never
  // called, a later connect to the path is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address_of(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// ---- Wire rules ----

TEST(IpcWire, SocketPathIsInTheProjectFolder) {
  EXPECT_EQ(socket_path("/home/u/Films/One"), fs::path("/home/u/Films/One/.orvane.sock"));
  EXPECT_EQ(socket_path("rel"), fs::path("rel/.orvane.sock"));
}

// Any string under agent_id is taken as it is, even an empty one. A missing key, a value of
// another type, a line that is not an object and a line that is not JSON all give "harness".
TEST(IpcWire, HelloNamesTheAgentOrFallsBackToHarness) {
  struct Case {
    const char* line;
    const char* agent;
  } cases[] = {
      {R"({"agent_id":"a7"})", "a7"},
      {R"({"agent_id":""})", ""},
      {R"({"id":1,"method":"tools/list","agent_id":"first"})", "first"},
      {"{}", "harness"},
      {R"({"agent_id":5})", "harness"},
      {R"({"agent_id":null})", "harness"},
      {R"(["agent_id","x"])", "harness"},
      {R"("agent_id")", "harness"},
      {"hello there", "harness"},
      {"", "harness"},
      {" \t ", "harness"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_id_from_hello(c.line), c.agent) << c.line;
}

TEST(IpcWire, HelloLineIsCompactJsonWithEscapes) {
  EXPECT_EQ(hello_line("harness"), R"({"agent_id":"harness"})");
  EXPECT_EQ(hello_line("say \"hi\"\n"), R"({"agent_id":"say \"hi\"\n"})");
  // The newline in the name is escaped, so the hello stays a single line, and reading it back
  // restores the exact name.
  EXPECT_EQ(agent_id_from_hello(hello_line("say \"hi\"\n")), "say \"hi\"\n");
}

// A line counts as a request when it is a JSON object with an id, even a null one. A method that
// is missing or not a string becomes empty, missing params become {} while an explicit null stays
// null, and of repeated keys the last wins.
TEST(IpcWire, RequestLinesFollowTheSocketsRules) {
  // Skipped without a reply.
  for (const char* line : {"", "   \t", "plain words", "[null,7,\"tools/list\"]", "42", R"({"method":"tools/list"})",
                           R"({"jsonrpc":"2.0","method":"tools/call","params":{}})", "{\"id\":1"})
    EXPECT_FALSE(read_ipc_request(line).has_value()) << line;

  // id and params hold printed JSON, which is why the string id q is expected with its quotes,
  // while method is the bare text.
  struct Case {
    const char* line;
    const char* id;
    const char* method;
    const char* params;
  } cases[] = {
      {R"({"id":1,"method":"tools/list"})", "1", "tools/list", "{}"},
      {R"({"id":null,"method":"tools/list","params":[1]})", "null", "tools/list", "[1]"},
      {R"({"id":"q","method":7})", "\"q\"", "", "{}"},
      {R"({"id":{"a":1}})", R"({"a":1})", "", "{}"},
      {R"({"id":2,"method":"x","params":null})", "2", "x", "null"},
      {R"({"jsonrpc":5,"id":3,"method":"m","extra":true})", "3", "m", "{}"},
      {R"({"id":1,"id":2,"method":"a","method":"b"})", "2", "b", "{}"},
  };
  for (const auto& c : cases) {
    auto r = read_ipc_request(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(print(r->id), c.id) << c.line;
    EXPECT_EQ(r->method, c.method) << c.line;
    EXPECT_EQ(print(r->params), c.params) << c.line;
  }
}

TEST(IpcWire, LineReaderRefusesLinesOverItsBound) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string exact(16, 'x');
  // Writing from a second thread means the test does not depend on the socket buffering all three
  // lines before the first read.
  std::thread writer([&] {
    write_all(fds[1], exact + "\n" + exact + "\r\n" + exact + "y\n");
    ::close(fds[1]);
  });
  // The bound counts the line's content without its ending: 16 bytes followed by \n or by \r\n
  // pass, and the third line, with 17 bytes, is refused.
  LineReader reader(fds[0], 16);
  for (int i = 0; i < 2; ++i) {
    auto l = reader.next();
    ASSERT_TRUE(l.has_value() && l->has_value());
    EXPECT_EQ(**l, exact);
  }
  auto refused = reader.next();
  ASSERT_FALSE(refused.has_value());
  // Input that is not valid UTF-8 is reported as InvalidData too, so this flag is what tells an
  // overlong line apart.
  EXPECT_TRUE(reader.line_too_long());
  EXPECT_EQ(refused.error().kind, "InvalidData");
  writer.join();
  ::close(fds[0]);
}

TEST(IpcWire, PeerCredentialsAreThisProcessOnASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Both ends of a socket pair belong to the process that made it, so the expected user and
  // process ids are known exactly.
  auto peer = read_peer_credentials(fds[0]);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());
  ::close(fds[0]);
  ::close(fds[1]);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe is not a socket and has no peer credentials, so the reader has to report an error
  // rather than return made-up values.
  EXPECT_FALSE(read_peer_credentials(pipe_fds[0]).has_value());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// ---- The server ----

class IpcServerTest : public ov_hub_test::HubTest {
 protected:
  void SetUp() override {
    ov_core::sys::ignore_sigpipe();
    HubTest::SetUp();
    // The path is built from root, so this has to come after the base class's SetUp.
    path = socket_path(root);
  }

  // Reset server before calling this a second time: while the old one still listens, a new one on
  // the same path is refused with AddrInUse.
  void start(ServerOptions options = {}) {
    auto served = serve_unix_socket(*hub, std::move(options));
    ASSERT_TRUE(served.has_value()) << served.error().debug();
    server = std::move(*served);
  }

  // Without an agent the hello is an empty object, which registers as "harness". Returning does
  // not mean the server has handled the hello; call sync() before looking at the agent list or
  // expecting events.
  std::unique_ptr<Client> connect(std::optional<std::string> agent) {
    auto c = std::make_unique<Client>(path);
    EXPECT_TRUE(c->connected());
    c->send((agent ? hello_line(*agent) : std::string("{}")) + "\n");
    return c;
  }

  // Builds one complete request line, newline included, that adds a marker to the fixture's
  // timeline at the given frame.
  std::string marker_call(int id, int64_t frame) const {
    Value args = {{"command", "add_marker"}, {"timeline_id", timeline.id.str()}, {"frame", frame},
                  {"label", "m"},            {"color", "red"}};
    Value req = {{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", {{"name", "execute_command"}, {"arguments", {{"payload", args}}}}}};
    return print(req) + "\n";
  }

  fs::path path;
  // Being a member of the derived fixture, it is destroyed before the members of the base class.
  std::unique_ptr<SocketServer> server;
};

TEST_F(IpcServerTest, TheSocketIsPrivateToItsUserWhateverTheUmask) {
  // With a umask of 0 nothing is masked out of a new file's mode, so 0600 can only come from the
  // server itself. The umask belongs to the whole process, hence the restore straight after
  // start(); a failed assertion inside start() returns only from that helper, so the restore still
  // runs.
  mode_t old = ::umask(0);
  start();
  ::umask(old);
  struct stat st {};
  // lstat looks at the directory entry itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(server->path(), path);
}

TEST_F(IpcServerTest, HelloIsNeverAnsweredAndNamesTheAgent) {
  start();
  // A request sent first is taken as the hello: its agent id counts, it gets no answer.
  Client a(path);
  a.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","agent_id":"first-line"})"
         "\n");
  // If the first line had been answered, that answer would arrive first and the check for id 2
  // would fail.
  a.sync(2);  // the first answer is the one to id 2
  auto b = connect(std::nullopt);
  b->sync();
  EXPECT_EQ(agent_ids(*hub), (std::vector<std::string>{"first-line", "harness"}));
  EXPECT_EQ(hub->list_agents().front().status, "connected");

  // End of input unregisters the agent, then the server closes the connection.
  a.close_write();
  EXPECT_TRUE(a.at_end());
  // No polling is needed: the agent is unregistered before the connection closes, and a.at_end()
  // has already waited for the close.
  EXPECT_EQ(agent_ids(*hub), (std::vector<std::string>{"harness"}));
}

TEST_F(IpcServerTest, AClientThatSendsNothingIsNeverRegistered) {
  start();
  Client silent(path);
  silent.close_write();
  EXPECT_TRUE(silent.at_end());
  // The sync of a second client shows that the server went on serving, and gives the list one
  // known entry to compare with.
  auto other = connect("other");
  other->sync();
  EXPECT_EQ(agent_ids(*hub), (std::vector<std::string>{"other"}));
}

TEST_F(IpcServerTest, TwoAgentsReceiveEachOthersEvents) {
  start();
  auto alpha = connect("alpha");
  auto beta = connect("beta");
  // Both must be registered before the first command, or beta could join too late to receive
  // alpha's event.
  alpha->sync();
  beta->sync();

  alpha->send(marker_call(10, 5));
  Value answer = alpha->response();
  EXPECT_EQ(answer["id"], 10);
  EXPECT_FALSE(answer["result"].contains("isError")) << print(answer);

  Value seen_by_beta = beta->notification();
  EXPECT_EQ(seen_by_beta["jsonrpc"], "2.0");
  EXPECT_EQ(seen_by_beta["method"], "notifications/orvane/event");
  EXPECT_EQ(seen_by_beta["params"]["event"], "command_executed");
  EXPECT_EQ(seen_by_beta["params"]["actor"]["id"], "alpha");
  // The sender gets its own event as well, so each command produces one notification on each
  // connection.
  EXPECT_EQ(alpha->notification()["params"]["actor"]["id"], "alpha");

  beta->send(marker_call(11, 6));
  EXPECT_EQ(beta->response()["id"], 11);
  EXPECT_EQ(alpha->notification()["params"]["actor"]["id"], "beta");
  EXPECT_EQ(beta->notification()["params"]["actor"]["id"], "beta");
  EXPECT_EQ(marker_count(), 2u);
}

TEST_F(IpcServerTest, ASavedRecipeIsToldToEveryClientSubscribedToTheCatalogue) {
  start();
  auto alpha = connect("alpha");
  auto beta = connect("beta");
  for (auto* c : {alpha.get(), beta.get()}) {
    c->send(R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"orvane://recipes"}})"
            "\n");
    // Printing a parsed answer sorts its keys, which puts id ahead of jsonrpc. The order on the
    // wire is different and is checked on a raw line in AnswersAreCompactInEnvelopeOrder.
    EXPECT_EQ(print(c->response()), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
  const Value told = parse(R"({"jsonrpc":"2.0","method":"notifications/resources/updated",)"
                           R"("params":{"uri":"orvane://recipes"}})");
  // Saved by one client through its tool, then by the program itself.
  alpha->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"save_recipe",)"
              R"("arguments":{"id":"grade","title":"Grade","when_to_use":"Night","body":"Warm."}}})"
              "\n");
  EXPECT_FALSE(alpha->response()["result"].contains("isError"));
  EXPECT_EQ(alpha->notification(), told);
  EXPECT_EQ(beta->notification(), told);
  // This save goes straight to the hub with no client request behind it, and the subscribers must
  // hear of it just the same.
  ASSERT_TRUE(hub->save_recipe("cut", "Cut", "Day", "Tight.").has_value());
  EXPECT_EQ(alpha->notification(), told);
  EXPECT_EQ(beta->notification(), told);
}

TEST_F(IpcServerTest, NotificationLinesAreCompactWithSortedKeys) {
  start();
  auto c = connect("watcher");
  c->sync();
  // The command is run on the hub directly for an actor that has no connection, so the watcher's
  // next line is the event and not an answer.
  ASSERT_TRUE(hub->execute_agent_command("someone", marker(3)).has_value());
  // Read raw, because parsing and printing again would hide the original spacing and key order.
  auto line = c->line();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with(R"({"jsonrpc":"2.0","method":"notifications/orvane/event","params":{"actor":{"id":"someone","type":"agent"},"command_name":"add_marker","event":"command_executed",)"))
      << *line;
  EXPECT_EQ(line->find('\n'), std::string::npos);
}

TEST_F(IpcServerTest, LinesAreSkippedOrAnsweredByTheSocketsRules) {
  start();
  auto c = connect("rules");
  // A command without an id is not run.
  std::string no_id = marker_call(0, 1);
  // Cuts the seven characters "id":0, out of the line. What remains is a well-formed command that
  // lacks nothing but its id.
  no_id.erase(no_id.find("\"id\":0,"), 7);
  c->send(no_id);
  c->send(" \t \n"
          "plain words\n"
          "[null,7,\"tools/list\"]\n"
          "{\"id\":3,\"method\":7}\r\n"
          "{\"id\":null,\"method\":\"bogus\"}\n"
          "{\"id\":4,\"method\":\"resources/read\"}\n");
  Value r3 = c->response();
  // The numeric method was read as an empty name, which is why the message ends after the colon.
  EXPECT_EQ(print(r3), R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})");
  Value null_id = c->response();
  // A null id has to be sent back as null; leaving the key out would not do, so presence and value
  // are both checked.
  EXPECT_TRUE(null_id.contains("id") && null_id["id"].is_null());
  EXPECT_EQ(null_id["error"]["message"], "Method not found: bogus");
  Value r4 = c->response();
  EXPECT_EQ(r4["id"], 4);
  EXPECT_EQ(r4["error"]["message"], "Unknown resource URI: ");
  // The lines sent after the command without an id have been answered by now, so a marker or an
  // event from it would already show.
  EXPECT_TRUE(c->notifications.empty());
  EXPECT_EQ(marker_count(), 0u);
}

TEST_F(IpcServerTest, AnswersAreCompactInEnvelopeOrder) {
  start();
  auto c = connect("order");
  c->send(R"({"id":"x","method":"nope"})"
          "\n");
  auto line = c->line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found: nope"}})");
}

// The sockets this process has open: the server's end of each client's connection is one.
size_t open_sockets() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // On Linux the link of a socket descriptor reads "socket:" followed by its inode. The error
    // code form is used because a descriptor may close between being listed and being read, which
    // should not throw.
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

// Whether `done` holds within a generous time; checked often, so it passes as soon as it can.
template <class Done>
bool within_seconds(int seconds, Done done) {
  // The steady clock is not affected by changes to the system time. The condition is tested before
  // the deadline, so it gets at least one check, and one more after the last sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the peer has hung up on `fd`: its end of input is there to read.
bool hung_up_within_seconds(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) <= 0) return false;
  char byte = 0;
  // Zero bytes means end of input; a waiting byte returns 1 and counts as not hung up. Peeking
  // leaves the input in place for a later line().
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST_F(IpcServerTest, AClientWhoseReadFailsIsLetGoAtOnce) {
  start();
  auto watcher = connect("watcher");
  watcher->sync();
  // Taken after the watcher's sync, so the count already holds the listening socket and both ends
  // of the watcher's connection.
  const size_t sockets = open_sockets();

  // Two kinds of invalid UTF-8: \xC3 opens a two-byte sequence that "(" cannot complete, and \xFF
  // cannot occur in UTF-8 at all.
  for (const std::string& bad_line : {std::string("{\"id\":1,\"method\":\"\xC3(\"}\n"), std::string("\xFF\n")}) {
    auto c = connect("broken");
    c->sync();
    EXPECT_EQ(open_sockets(), sockets + 2);  // the client's end and the server's
    // "broken" comes first although it connected later, so the list is not in order of connection.
    EXPECT_EQ(agent_ids(*hub), (std::vector<std::string>{"broken", "watcher"}));
    // A line that is not UTF-8 cannot be read: with no event anywhere, the server hangs up,
    // closes its end and forgets the agent without waiting for anything to be written.
    c->send(bad_line);
    c->send(R"({"id":2,"method":"tools/list"})"
            "\n");
    EXPECT_TRUE(hung_up_within_seconds(c->fd(), 10));
    // One above the baseline is the client's own end, which stays open until c leaves scope. This
    // and the agent list are polled because the client can see the hang-up before the server has
    // finished cleaning up.
    EXPECT_TRUE(within_seconds(10, [&] { return open_sockets() == sockets + 1; }));
    EXPECT_TRUE(within_seconds(10, [&] { return agent_ids(*hub) == std::vector<std::string>{"watcher"}; }));
    EXPECT_FALSE(c->line().has_value());  // the request after the bad line was never answered
  }
  // Nothing was broadcast meanwhile, and the others are served as before.
  watcher->sync(7);
  EXPECT_TRUE(watcher->notifications.empty());
  // Each round's client has closed its end on leaving the loop body, so the count must be back at
  // the baseline.
  EXPECT_EQ(open_sockets(), sockets);
}

TEST_F(IpcServerTest, AnOverlongLineDropsTheClient) {
  ServerOptions options;
  options.max_line_bytes = 1024;
  start(std::move(options));
  auto c = connect("long");
  c->sync();
  // 2000 bytes against a bound of 1024. The line is not skipped; the whole connection ends.
  c->send(std::string(2000, 'x') + "\n");
  EXPECT_TRUE(c->at_end());

  // An overlong hello: dropped before anything is registered.
  Client d(path);
  d.send(R"({"agent_id":")" + std::string(2000, 'y') + "\"}\n");
  EXPECT_TRUE(d.at_end());
  // Others are still served; the dropped client was unregistered.
  auto e = connect("after");
  e->sync();
  // Closing the server unregisters the clients still connected, here "after", so the list must end
  // up empty.
  server.reset();
  EXPECT_TRUE(agent_ids(*hub).empty());
}

TEST_F(IpcServerTest, APeerOfAnotherUserIsRefused) {
  struct Case {
    const char* what;
    PeerCredentialsReader reader;
  } cases[] = {
      {"another user", [](int) -> std::expected<PeerCredentials, IoError> { return PeerCredentials{1, ::geteuid() + 1, 0}; }},
      {"credentials unreadable",
       [](int) -> std::expected<PeerCredentials, IoError> { return std::unexpected(IoError{"Other", "no"}); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    ServerOptions options;
    // Replaces the real lookup, so another user's connection can be simulated without a second
    // account.
    options.peer_credentials = c.reader;
    start(std::move(options));
    Client intruder(path);
    // Connecting succeeds even for a refused peer, because the kernel completes it on the
    // listening socket. The refusal shows later as a hang-up without an answer, possibly while the
    // client is still sending, so the send's result is ignored.
    ASSERT_TRUE(intruder.connected());
    (void)intruder.send(R"({"agent_id":"intruder"})"
                        "\n"
                        R"({"id":1,"method":"tools/list"})"
                        "\n");
    EXPECT_FALSE(intruder.line().has_value());
    EXPECT_TRUE(agent_ids(*hub).empty());
  }
  // The real check lets this process's own user in.
  server.reset();
  start();
  auto own = connect("own");
  own->sync();
}

TEST_F(IpcServerTest, AStaleSocketFileIsReplaced) {
  // bind fails on a path that already exists, so the server must first find out that nobody
  // listens there and remove the file.
  make_stale_socket(path);
  start();
  auto c = connect("fresh");
  c->sync();
}

TEST_F(IpcServerTest, ALiveSocketIsNeverTakenOver) {
  start();
  auto second = serve_unix_socket(*hub);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, "AddrInUse");
  // The first server still serves on its file.
  auto c = connect("still-here");
  c->sync();
}

TEST_F(IpcServerTest, SomethingOtherThanASocketIsLeftAlone) {
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the server looks at the path.
  std::ofstream(path) << "user data";
  auto served = serve_unix_socket(*hub);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind, "AlreadyExists");
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "user data");
}

TEST_F(IpcServerTest, ClosingRemovesOnlyTheServersOwnFile) {
  start();
  server.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(Client(path).connected());

  // A file that replaced the server's own is someone else's and stays.
  start();
  // The first server is still running at this point; only its file is swapped for another socket
  // file under the same name. On closing it has to notice that the file is no longer the one it
  // made.
  fs::remove(path);
  make_stale_socket(path);
  server.reset();
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

TEST_F(IpcServerTest, ClosingEndsConnectedClients) {
  start();
  auto idle = connect("idle");
  idle->sync();
  server.reset();
  EXPECT_TRUE(idle->at_end());
  EXPECT_TRUE(agent_ids(*hub).empty());
}

TEST_F(IpcServerTest, ClosingIsNotHeldUpByAClientThatNeverReads) {
  start();
  auto greedy = connect("greedy");
  // Far more answers than the connection can buffer: the server ends up blocked writing.
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += fmt::format(R"({{"id":{},"method":"tools/list"}})" "\n", i);
  // Sending needs its own thread: once the server blocks on writing it may stop reading, and then
  // this send blocks as well.
  std::thread sender([&] { (void)greedy->send(requests); });
  // Wait until unread answers pile up, the sign that the server's writes have filled the
  // connection.
  for (int q = 0, tries = 0; q < (64 << 10) && tries < 6000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::ioctl(greedy->fd(), FIONREAD, &q);
  }
  server.reset();  // returns: the hang-up releases the blocked write
  // The closed connection also frees a send that was still blocked, so the join comes after the
  // reset.
  sender.join();
  EXPECT_TRUE(greedy->at_end());
}

TEST_F(IpcServerTest, ManyClientsComeAndGo) {
  start();
  for (int i = 0; i < 20; ++i) {
    auto c = connect(fmt::format("agent-{}", i));
    c->sync(i);
    c->close_write();
    // Waiting for the close in each round means the agent is unregistered before the next one
    // connects, so none of the twenty may be left at the end.
    EXPECT_TRUE(c->at_end());
  }
  auto last = connect("last");
  last->sync();
  EXPECT_EQ(agent_ids(*hub), (std::vector<std::string>{"last"}));
}

class IpcPathTest : public ::testing::Test {
 protected:
  // A project whose socket path is exactly `length` bytes long.
  std::optional<MultiAgentHub> project_with_socket_path_of(size_t length) {
    fs::path base = dir.path() / "p";
    // The length of everything except the folder name, found by measuring with a one-letter name
    // and taking that letter off. With a base of 30 bytes this is 45 - 1 = 44, so a length of 103
    // needs a name of 59 letters.
    size_t fixed = (base / "x" / ".orvane.sock").native().size() - 1;
    // The name needs at least one letter. A temporary folder that is already too deep gives
    // nullopt, which fails the test at its assertion.
    if (length <= fixed) return std::nullopt;
    fs::path root = base / std::string(length - fixed, 'x');
    EXPECT_EQ(socket_path(root).native().size(), length);
    auto made = ov_core::ProjectEngine::init(root, "Long", std::nullopt);
    EXPECT_TRUE(made.has_value());
    auto hub = MultiAgentHub::open(root, dir.path() / "official", ov_mcp::hub::HubOptions{&keys, {}});
    EXPECT_TRUE(hub.has_value());
    return hub ? std::optional<MultiAgentHub>(std::move(*hub)) : std::nullopt;
  }

  // The hub is given a pointer to this store, so it must outlive the hubs, which are locals of the
  // test body.
  ov_providers::keychain::MemoryKeyStore keys;
  ov_testing::TempDir dir;
};

TEST_F(IpcPathTest, ASocketPathOver103BytesIsRefusedNotTruncated) {
  {
    // The inner scope closes the first server and hub before the second project is made. The two
    // folder names differ by one letter, so the projects do not collide.
    auto hub = project_with_socket_path_of(103);
    ASSERT_TRUE(hub.has_value());
    auto served = serve_unix_socket(*hub);
    ASSERT_TRUE(served.has_value()) << served.error().debug();
  }
  // Linux itself has room for 107 bytes and the terminating NUL, so refusing 104 is the server's
  // own limit at work.
  auto hub = project_with_socket_path_of(104);
  ASSERT_TRUE(hub.has_value());
  auto served = serve_unix_socket(*hub);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind, "InvalidInput");
  EXPECT_NE(served.error().message.find("longer than 103 bytes"), std::string::npos);
  // The project itself stays usable.
  EXPECT_TRUE(hub->project_snapshot().has_value());
  // A forwarding client finds nothing to forward to.
  auto forwarded = try_proxy_stdio_to_live_app(hub->project_root(), "a");
  ASSERT_TRUE(forwarded.has_value());
  // False means that nothing was forwarded and the caller should serve the project itself. The
  // overlong path is not reported as an error here.
  EXPECT_FALSE(*forwarded);
}

// ---- The forwarding client ----

using ov_mcp_test::Pipe;

// A stand-in for the desktop program: accepts one connection and lets the test drive it.
class TestListener {
 public:
  // Listening starts in the constructor, so a client can connect and send before accept() is
  // called; the connection waits in the kernel's queue.
  explicit TestListener(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address_of(path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("listen");
  }
  ~TestListener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Blocks until a client has connected. It has to run before line() or send(), which use the
  // connection and reader set up here.
  void accept() {
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    set_read_guard(conn_);
    reader_.emplace(conn_);
  }
  std::optional<std::string> line() {
    auto l = reader_->next();
    if (!l || !*l) return std::nullopt;
    return **l;
  }
  std::vector<std::string> lines_to_end() {
    std::vector<std::string> all;
    while (auto l = line()) all.push_back(*l);
    return all;
  }
  void send(std::string_view bytes) { write_all(conn_, bytes); }
  void close_connection() {
    ::close(conn_);
    // Marks the connection as gone, so the destructor does not close the same descriptor number
    // again.
    conn_ = -1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::optional<LineReader> reader_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ov_core::sys::ignore_sigpipe();
    root = dir.path() / "proj";
    fs::create_directories(root);
    // The test writes to in and the proxy reads it; the proxy writes to out and the test drains
    // it. The pipes take the place of standard input and output.
    options.in_fd = in.read_end;
    options.out_fd = out.write_end;
  }

  // Runs the proxy on its own thread so the test can play both the agent and the program. The
  // options are read through this, so set them before the call. A future from std::async waits in
  // its destructor, so the task cannot outlive the fixture.
  std::future<std::expected<bool, IoError>> run_proxy(std::string agent = "harness") {
    return std::async(std::launch::async, [this, agent] {
      auto r = try_proxy_stdio_to_live_app(root, agent, options);
      // Without this close, draining the output would not reach an end.
      out.close_write();
      return r;
    });
  }

  ov_testing::TempDir dir;
  fs::path root;
  Pipe in, out;
  ProxyOptions options;
};

TEST_F(ProxyTest, NothingListeningFallsBackWithoutTouchingAnything) {
  auto check_fallback = [&](const char* what) {
    SCOPED_TRACE(what);
    in.write("{\"id\":1}\n");
    auto r = try_proxy_stdio_to_live_app(root, "a", options);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // Standard input is left for the local loop.
    char buf[64];
    // The line written above is eight characters and a newline. Reading all nine shows that the
    // proxy consumed none of the input before giving up.
    EXPECT_EQ(::read(in.read_end, buf, sizeof buf), 9);
  };
  check_fallback("no socket file");
  make_stale_socket(socket_path(root));
  check_fallback("a socket file nobody listens on");
  // The stale file has to go first, since a folder cannot be created over it.
  fs::remove(socket_path(root));
  fs::create_directory(socket_path(root));
  check_fallback("a folder in the way");
  out.close_write();
  EXPECT_EQ(out.drain(), "");
}

TEST_F(ProxyTest, ASocketOfAnotherUserIsNotUsed) {
  TestListener desktop(socket_path(root));
  options.peer_credentials = [](int) -> std::expected<PeerCredentials, IoError> {
    return PeerCredentials{1, ::geteuid() + 1, 0};
  };
  // Can run on the test's own thread: the connection completes against the listening socket, with
  // no accept needed.
  auto r = try_proxy_stdio_to_live_app(root, "a", options);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // The connection was dropped before a byte was sent.
  desktop.accept();
  EXPECT_TRUE(desktop.lines_to_end().empty());
}

TEST_F(ProxyTest, ForwardsLinesBothWaysAfterTheHello) {
  TestListener desktop(socket_path(root));
  auto proxy = run_proxy("agent \"q\"");
  desktop.accept();
  EXPECT_EQ(desktop.line(), R"({"agent_id":"agent \"q\""})");
  // Blank lines are dropped and a trailing carriage return is removed, but the spaces around a
  // request are kept and text that is not JSON is passed on for the server to judge.
  in.write("\n   \t\n  {\"id\":1,\"method\":\"tools/list\"}  \n{\"id\":2}\r\nnot json at all\n");
  EXPECT_EQ(desktop.line(), "  {\"id\":1,\"method\":\"tools/list\"}  ");
  EXPECT_EQ(desktop.line(), "{\"id\":2}");
  EXPECT_EQ(desktop.line(), "not json at all");
  // Lines from the program reach the output as they are, blank ones included.
  desktop.send("{\"a\":1}\n\nlast\r\n");
  in.close_write();
  EXPECT_EQ(desktop.line(), std::nullopt);  // the write direction was shut down
  // Only the proxy's sending direction is closed by now, so output still flows until the program
  // closes its side.
  desktop.send("after end of input\n");
  desktop.close_connection();
  auto r = proxy.get();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(*r);
  // The blank line survives, and the carriage return after "last" is dropped with its line ending.
  EXPECT_EQ(out.drain(), "{\"a\":1}\n\nlast\nafter end of input\n");
}

TEST_F(ProxyTest, AProgramThatNeverClosesIsNotWaitedForForever) {
  TestListener desktop(socket_path(root));
  // Bounds how long the proxy waits for the program to close after its own input has ended. It
  // must be set before run_proxy starts reading the options.
  options.close_wait = std::chrono::milliseconds(50);
  auto proxy = run_proxy();
  desktop.accept();
  EXPECT_EQ(desktop.line(), R"({"agent_id":"harness"})");
  in.close_write();
  EXPECT_EQ(desktop.line(), std::nullopt);
  // The stand-in keeps its side open; the proxy still ends.
  auto r = proxy.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST_F(ProxyTest, InvalidUtf8OnInputIsAnErrorAndIsNotForwarded) {
  TestListener desktop(socket_path(root));
  auto proxy = run_proxy();
  desktop.accept();
  in.write("ok\n\xC3(\nnever\n");
  auto r = proxy.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "InvalidData");
  // The line before the bad one was forwarded and the one after it was not. Reaching the end also
  // shows that the proxy closed its connection on the error.
  EXPECT_EQ(desktop.lines_to_end(), (std::vector<std::string>{R"({"agent_id":"harness"})", "ok"}));
}

TEST_F(ProxyTest, AProgramThatHasGoneIsAWriteError) {
  TestListener desktop(socket_path(root));
  auto proxy = run_proxy();
  desktop.accept();
  // Reading the hello first makes sure the proxy is connected and past its greeting, so the
  // failure comes from forwarding and not from connecting.
  EXPECT_EQ(desktop.line(), R"({"agent_id":"harness"})");
  desktop.close_connection();
  in.write("{\"id\":1}\n");
  auto r = proxy.get();
  ASSERT_FALSE(r.has_value());
  // The system may report the lost peer in either way, so both kinds are accepted.
  EXPECT_TRUE(r.error().kind == "BrokenPipe" || r.error().kind == "ConnectionReset") << r.error().debug();
}

class ProxyToServerTest : public IpcServerTest {};

TEST_F(ProxyToServerTest, AnAgentWorksThroughTheLiveHub) {
  start();
  Pipe in, out;
  ProxyOptions options;
  options.in_fd = in.read_end;
  options.out_fd = out.write_end;
  auto watcher = connect("watcher");
  watcher->sync();

  // Both requests and the end of input are in the pipe before the proxy starts. They are small
  // enough for the pipe to hold, so no second thread is needed.
  in.write(marker_call(1, 8));
  in.write("{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"get_project_state\",\"arguments\":{}}}\n");
  in.close_write();
  auto r = try_proxy_stdio_to_live_app(root, "via-proxy", options);
  out.close_write();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(*r);

  // Both answers arrived before the program closed the connection.
  std::vector<Value> answers;
  std::string all = out.drain();
  // Takes one line per newline found; nl is assigned in the condition and the next search starts
  // just after it.
  for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    Value v = parse(std::string_view(all).substr(start, nl - start));
    // Events are forwarded to this agent too, so lines without an id are left out of the count.
    if (v.contains("id")) answers.push_back(v);
  }
  ASSERT_EQ(answers.size(), 2u) << all;
  EXPECT_EQ(answers[0]["id"], 1);
  // The tool returns its state as JSON text inside the answer, so it has to be parsed a second
  // time.
  Value state = parse(answers[1]["result"]["content"][0]["text"].get<std::string>());
  // The watcher and the forwarded agent, which was still connected when the state was taken.
  EXPECT_EQ(state["connected_agents"].size(), 2u);
  EXPECT_EQ(marker_count(), 1u);
  // The other agent saw the change, and the forwarded agent is gone again.
  EXPECT_EQ(watcher->notification()["params"]["actor"]["id"], "via-proxy");
  EXPECT_EQ(agent_ids(*hub), (std::vector<std::string>{"watcher"}));
}

}  // namespace

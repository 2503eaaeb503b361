// `orvane mcp` as a child process, forwarding to a project socket served in this process,
// and falling back to its own loop when nothing listens there.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = ov_core::sys;
using ov_core::json::parse_value;
using ov_core::json::Value;
using ov_mcp::hub::MultiAgentHub;

sys::ProcessResult orvane(std::vector<std::string> args, std::string input) {
  sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  spec.args = std::move(args);
  spec.stdin_data = std::move(input);
  // Only so that a hang fails the test instead of stalling the run.
  spec.timeout = std::chrono::seconds(120);
  auto r = sys::run(spec);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : sys::ProcessResult{};
}

std::vector<Value> lines_of(const std::string& out) {
  std::vector<Value> values;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = parse_value(std::string_view(out).substr(start, nl - start));
    EXPECT_TRUE(v.has_value()) << out;
    if (v) values.push_back(*v);
  }
  return values;
}

std::vector<Value> answers_of(const std::string& out) {
  std::vector<Value> answers;
  for (auto& v : lines_of(out))
    if (v.contains("id")) answers.push_back(std::move(v));
  return answers;
}

const std::string kStateRequest =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_project_state","arguments":{}}})"
    "\n";

class OrvaneForward : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "film";
    auto made = ov_core::ProjectEngine::init(root, "Forwarded Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
  }

  // The agents listed by a get_project_state answer.
  static std::vector<std::string> agents_in(const Value& answer) {
    auto state = parse_value(answer["result"]["content"][0]["text"].get<std::string>());
    std::vector<std::string> ids;
    if (state)
      for (const auto& a : (*state)["connected_agents"]) ids.push_back(a["agent_id"].get<std::string>());
    return ids;
  }

  ov_testing::TempDir dir;
  fs::path root;
};

TEST_F(OrvaneForward, ForwardsToTheProgramServingTheProjectSocket) {
  auto hub = MultiAgentHub::open(root, dir.path() / "official");
  ASSERT_TRUE(hub.has_value()) << hub.error().display();
  auto server = ov_mcp::ipc::serve_unix_socket(*hub);
  ASSERT_TRUE(server.has_value()) << server.error().debug();
  hub->register_agent("desktop-user");

  // The recipes folder given is never read while forwarding.
  auto r = orvane({"mcp", root.string(), "--agent-id", "agent \"q\"", "--official-recipes", "/nonexistent"},
                  "\n  \n" R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                  "\n" +
                      kStateRequest);
  EXPECT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stderr_bytes, "");
  auto answers = answers_of(r.stdout_bytes);
  ASSERT_EQ(answers.size(), 2u) << r.stdout_bytes;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_TRUE(answers[0]["result"].contains("tools"));
  // The agent was served by the live hub, beside the agent already there.
  EXPECT_EQ(agents_in(answers[1]), (std::vector<std::string>{"agent \"q\"", "desktop-user"}));
  // ...and is gone from it once its input ended.
  std::vector<std::string> left;
  for (const auto& a : hub->list_agents()) left.push_back(a.agent_id);
  EXPECT_EQ(left, (std::vector<std::string>{"desktop-user"}));
}

// The program serving the socket answers pings and tells a forwarded subscriber of changes, as
// `orvane mcp` does alone.
TEST_F(OrvaneForward, PingAndSubscriptionsThroughTheProjectSocket) {
  auto hub = MultiAgentHub::open(root, dir.path() / "official");
  ASSERT_TRUE(hub.has_value()) << hub.error().display();
  auto server = ov_mcp::ipc::serve_unix_socket(*hub);
  ASSERT_TRUE(server.has_value()) << server.error().debug();
  const std::string timeline = hub->project_snapshot().value()["timelines"][0]["id"].get<std::string>();

  orvane_test::McpSession s(root, {"--agent-id", "watcher"});
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":"orvane://history"}})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // A change made by someone else (the person at the program) is told as well.
  ov_core::commands::cmd::AddMarker add;
  add.timeline_id = ov_core::ids::TimelineId(timeline);
  add.frame = 5;
  add.label = "cue";
  ASSERT_TRUE(hub->execute_human_command(add).has_value());
  const auto& seen = s.notifications_until(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("notifications/orvane/event"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1],
            R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"orvane://history"}})");
  EXPECT_EQ(s.finish().exit_code, 0) << s.stderr_text();
  EXPECT_EQ(s.notifications.size(), 2u);
}

TEST_F(OrvaneForward, FallsBackToItsOwnLoopWhenNothingListens) {
  // A socket file left by a crashed program: nobody listens on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ov_mcp::ipc::socket_path(root).c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto r = orvane({"mcp", root.string(), "--agent-id", "solo"}, kStateRequest);
  EXPECT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stderr_bytes, "");
  auto answers = answers_of(r.stdout_bytes);
  ASSERT_EQ(answers.size(), 1u) << r.stdout_bytes;
  // Its own hub: only this agent is there.
  EXPECT_EQ(agents_in(answers[0]), (std::vector<std::string>{"solo"}));
}

TEST_F(OrvaneForward, InputThatIsNotUtf8EndsAForwardedRunWithStatusOne) {
  auto hub = MultiAgentHub::open(root, dir.path() / "official");
  ASSERT_TRUE(hub.has_value());
  auto server = ov_mcp::ipc::serve_unix_socket(*hub);
  ASSERT_TRUE(server.has_value());
  auto r = orvane({"mcp", root.string()}, "\xC3(\n");
  EXPECT_EQ(r.status.exit_code, 1);
  EXPECT_TRUE(r.stderr_bytes.starts_with("Error: Io { kind: InvalidData")) << r.stderr_bytes;
  EXPECT_EQ(r.stdout_bytes, "");
}

}  // namespace

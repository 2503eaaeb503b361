// What `orvane mcp` does with the lines an agent sends it, serving the project itself and
// forwarding to a program that serves the project socket: a line past the bound, a recipe too
// long to keep, and the recipe catalogue's subscribers told of a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/mcp/stdio.hpp"
#include "ov/project/engine.hpp"
#include "ov/recipes/library.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace fs = std::filesystem;
using ov_core::json::parse_value;
using ov_mcp::hub::MultiAgentHub;
using orvane_test::McpSession;

enum class Serving { Alone, Forwarded };

std::string serving_name(const ::testing::TestParamInfo<Serving>& info) {
  return info.param == Serving::Alone ? "Alone" : "Forwarded";
}

// The most memory the process has held so far, in bytes.
size_t peak_resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

std::string save_recipe_prefix(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"save_recipe","arguments":{"id":")" +
         std::string(id) + R"(","title":"T","when_to_use":"W","body":")";
}
const std::string kSaveRecipeSuffix = R"("}}})";

const std::string kPing = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":8,"result":{}})";
const std::string kSubscribeRecipes =
    R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"orvane://recipes"}})";
const std::string kRecipesUpdated =
    R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"orvane://recipes"}})";

class OrvaneMcpLines : public ::testing::TestWithParam<Serving> {
 protected:
  void SetUp() override {
    root = dir.path() / "film";
    auto made = ov_core::ProjectEngine::init(root, "Lines Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    if (GetParam() == Serving::Forwarded) {
      auto opened = MultiAgentHub::open(root, dir.path() / "official");
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      hub.emplace(std::move(*opened));
      auto served = ov_mcp::ipc::serve_unix_socket(*hub);
      ASSERT_TRUE(served.has_value()) << served.error().debug();
      server = std::move(*served);
    }
  }

  // The tool result of a save_recipe answer.
  static ov_core::json::Value tool_result(const std::string& answer) {
    auto v = parse_value(answer);
    EXPECT_TRUE(v.has_value()) << answer.substr(0, 200);
    return v ? (*v)["result"] : ov_core::json::Value();
  }

  size_t recipes_updated_in(const std::vector<std::string>& notes) {
    return static_cast<size_t>(std::ranges::count(notes, kRecipesUpdated));
  }

  ov_testing::TempDir dir;
  fs::path root;
  std::optional<MultiAgentHub> hub;
  std::unique_ptr<ov_mcp::ipc::SocketServer> server;
};

// Much longer than the bound, so that holding it would show in the program's memory.
constexpr size_t kHugeBodyBytes = size_t{128} << 20;

TEST_P(OrvaneMcpLines, ALinePastTheBoundIsDroppedAndAnsweredAndTheSessionGoesOn) {
  McpSession s(root, {"--agent-id", "flood"});
  // What the program holds once it serves (its libraries included), before the flood.
  s.send(kPing);
  EXPECT_EQ(s.answer(), kPong);
  const size_t serving = peak_resident_bytes(s.pid());
  s.send_raw(save_recipe_prefix("huge"));
  const std::string chunk(size_t{1} << 20, 'x');
  for (size_t sent = 0; sent < kHugeBodyBytes; sent += chunk.size()) s.send_raw(chunk);
  s.send(kSaveRecipeSuffix);
  s.send(kPing);

  EXPECT_EQ(s.answer().substr(0, 300),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"}})");
  EXPECT_EQ(s.answer(), kPong);
  // The line went by without being held: the program's peak grew far less than its length.
  const size_t peak = peak_resident_bytes(s.pid());
  EXPECT_LT(peak - std::min(peak, serving), kHugeBodyBytes / 2)
      << "peak " << (peak >> 20) << " MiB, " << (serving >> 20) << " MiB while serving before it";
  EXPECT_EQ(s.finish().exit_code, 0) << s.stderr_text();
  EXPECT_FALSE(fs::exists(root / "recipes" / "huge.md"));
}

TEST_P(OrvaneMcpLines, ALineOfExactlyTheBoundIsServed) {
  McpSession s(root);
  // Padding in a member the handler skips brings the line to the bound to the byte.
  const std::string head = R"({"jsonrpc":"2.0","id":8,"method":"ping","pad":")";
  const std::string tail = R"("})";
  s.send(head + std::string(ov_mcp::server::kMaxLineBytes - head.size() - tail.size(), 'p') + tail);
  EXPECT_EQ(s.answer(), kPong);
  EXPECT_EQ(s.finish().exit_code, 0) << s.stderr_text();
}

TEST_P(OrvaneMcpLines, ARecipeBodyPastItsBoundIsRefusedAndNothingIsWritten) {
  McpSession s(root);
  s.send(save_recipe_prefix("long") + std::string(ov_recipes::kMaxRecipeBodyBytes + 1, 'b') + kSaveRecipeSuffix);
  auto result = tool_result(s.answer());
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            "Invalid recipe 'long': Recipe body is 1048577 bytes, longer than the 1048576 bytes (1 MiB) a recipe may "
            "hold");
  EXPECT_FALSE(fs::exists(root / "recipes" / "long.md"));
  s.send(kPing);
  EXPECT_EQ(s.answer(), kPong);
  EXPECT_EQ(s.finish().exit_code, 0) << s.stderr_text();
}

TEST_P(OrvaneMcpLines, ASavedRecipeIsToldToTheCatalogueSubscribers) {
  McpSession saver(root, {"--agent-id", "saver"});
  saver.send(kSubscribeRecipes);
  EXPECT_EQ(saver.answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Forwarded, a second agent of the same program hears of it too.
  std::optional<McpSession> watcher;
  if (GetParam() == Serving::Forwarded) {
    watcher.emplace(root, std::vector<std::string>{"--agent-id", "watcher"});
    watcher->send(kSubscribeRecipes);
    EXPECT_EQ(watcher->answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }

  saver.send(save_recipe_prefix("grade") + "Steps" + kSaveRecipeSuffix);
  auto result = tool_result(saver.answer());
  EXPECT_FALSE(result.contains("isError")) << ov_core::json::print(result);
  EXPECT_EQ(recipes_updated_in(saver.notifications_until(1)), 1u);
  if (watcher) {
    EXPECT_EQ(recipes_updated_in(watcher->notifications_until(1)), 1u);
  }

  // A save that fails changes nothing and tells nothing; after it, the session's last line is
  // the answer to a ping.
  saver.send(save_recipe_prefix("../out") + "Steps" + kSaveRecipeSuffix);
  EXPECT_EQ(tool_result(saver.answer())["isError"], true);
  saver.send(kPing);
  EXPECT_EQ(saver.answer(), kPong);
  EXPECT_EQ(saver.finish().exit_code, 0) << saver.stderr_text();
  EXPECT_EQ(recipes_updated_in(saver.notifications), 1u);
  if (watcher) {
    EXPECT_EQ(watcher->finish().exit_code, 0) << watcher->stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Serving, OrvaneMcpLines, ::testing::Values(Serving::Alone, Serving::Forwarded), serving_name);

}  // namespace

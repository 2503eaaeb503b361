// Agents' programs started together on one project: rounds of eight `orvane mcp` programs
// started at once, each round's programs ending as the next round's start (their closes
// checkpoint the log while the new ones open the project). Every one of them serves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

using orvane_test::McpSession;

constexpr int kRounds = 6;
constexpr int kTogether = 8;
const std::string kPing = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":8,"result":{}})";

}  // namespace

TEST(OrvaneTogether, ProgramsStartedTogetherOnOneProjectAllServe) {
  ov_testing::TempDir dir;
  const auto root = dir / "film";
  ASSERT_TRUE(ov_core::ProjectEngine::init(root, "Together", std::nullopt).has_value());
  int served = 0;
  std::vector<std::string> failures;
  std::vector<std::unique_ptr<McpSession>> ending;
  auto end_all = [&] {
    for (auto& program : ending) {
      const auto status = program->finish();
      if (status.success()) ++served;
      else failures.push_back("exit " + std::to_string(status.exit_code) + ": " + program->stderr_text());
    }
    ending.clear();
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<McpSession>> starting;
    for (int i = 0; i < kTogether; ++i) starting.push_back(std::make_unique<McpSession>(root));
    end_all();
    for (auto& program : starting) {
      program->send(kPing);
      const std::string answer = program->answer();
      if (answer != kPong) failures.push_back("answered " + answer + ": " + program->stderr_text());
    }
    ending = std::move(starting);
  }
  end_all();
  EXPECT_EQ(served, kRounds * kTogether);
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

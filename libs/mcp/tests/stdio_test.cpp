// The line reader and the MCP loop, served over pipes in this process.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/server.hpp"
#include "test_pipe.hpp"
#include "ov/mcp/stdio.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

using namespace ov_mcp::server;
using ov_core::json::parse_value;
using ov_mcp::hub::MultiAgentHub;

using ov_mcp_test::Pipe;

// Stops at the end of the input or at the first error alike, so a test sees a reader error only as
// missing lines. An empty line is an optional holding "", which doesn't end the loop.
std::vector<std::string> read_all_lines(int fd) {
  LineReader reader(fd);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) return lines;
    lines.push_back(**line);
  }
}

TEST(LineReader, SplitsLinesOfAnyLength) {
  Pipe p;
  std::string long_line(20000, 'x');
  std::thread writer([&] {
    p.write("a\r\nb\n\n" + long_line + "\nlast\r");
    p.close_write();
  });
  auto lines = read_all_lines(p.read_end);
  writer.join();
  // "\r" goes only before "\n"; the last line needs no "\n".
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", long_line, "last\r"}));
}

TEST(LineReader, LinesLongerThanOneReadArriveWhole) {
  // Several lines past the reader's 64 KiB reads, one ending exactly at a read's end, written
  // in pieces that split lines anywhere.
  Pipe p;
  // The third line and its "\n" make exactly 65536 bytes; the fourth with its own runs 8 bytes
  // past three reads.
  const std::vector<std::string> expected{std::string(200000, 'a'), "short", std::string(65535, 'b'),
                                          std::string(65536 * 3 + 7, 'c'), "\u00e9t\u00e9"};
  std::string all;
  for (const auto& line : expected) all += line + "\n";
  // About 462,000 bytes go through, more than a Linux pipe holds by default (64 KiB), so writing
  // on the test's own thread would block before any reading began.
  std::thread writer([&] {
    for (size_t at = 0; at < all.size(); at += 10007) p.write(all.substr(at, 10007));
    p.close_write();
  });
  auto lines = read_all_lines(p.read_end);
  writer.join();
  EXPECT_EQ(lines, expected);
}

TEST(LineReader, InvalidUtf8IsAnError) {
  Pipe p;
  // 0xC3 opens a two-byte sequence that "(" can't continue. The input is small enough for the pipe
  // to hold, so no writer thread is needed.
  p.write("ok\n\xC3(\nnever\n");
  p.close_write();
  LineReader reader(p.read_end);
  // The good line still comes out even if one read brought in the bad bytes with it: the error
  // belongs to the second call.
  EXPECT_EQ(reader.next().value(), std::optional<std::string>("ok"));
  auto bad = reader.next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, "InvalidData");
  EXPECT_EQ(bad.error().debug(), R"(Io { kind: InvalidData, message: "input line is not valid UTF-8" })");
}

TEST(LineReader, SkipsLinesPastItsBoundAndGoesOn) {
  Pipe p;
  // Exactly the bound. The line ending isn't counted: 16 bytes plus "\r\n" pass, while 16 plus "y"
  // make 17 and are skipped.
  const std::string exact(16, 'x');
  std::thread writer([&] {
    // Past the bound: by one byte, by many reads, not UTF-8 (never looked at), and last in
    // the input without its "\n".
    p.write(exact + "\n" + exact + "\r\n" + exact + "y\n" + std::string(200000, 'z') + "\nok\n" + exact +
            "\xC3(\n" + std::string(40, 'w'));
    p.close_write();
  });
  LineReader reader(p.read_end, 16, OverlongLine::Skip);
  std::vector<std::string> seen;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      // line_too_long() tells a skipped line, after which reading goes on, from any other error,
      // which fails the test.
      ASSERT_TRUE(reader.line_too_long()) << line.error().debug();
      EXPECT_EQ(line.error().debug(), R"(Io { kind: InvalidData, message: "input line is longer than 16 bytes" })");
      seen.push_back("<too long>");
      continue;
    }
    // The flag describes the latest call only, so a good line or the end of the input after a
    // skipped line must find it cleared.
    EXPECT_FALSE(reader.line_too_long());
    if (!*line) break;
    seen.push_back(**line);
  }
  writer.join();
  // One marker stands for each overlong line, however many reads it took: the 200,000 bytes of "z"
  // give a single one.
  EXPECT_EQ(seen, (std::vector<std::string>{exact, exact, "<too long>", "<too long>", "ok", "<too long>",
                                            "<too long>"}));
}

TEST(Output, WritingToAClosedPipeFails) {
  // By default SIGPIPE would kill the whole test process before the write could return its error.
  ov_core::sys::ignore_sigpipe();
  Pipe p;
  p.close_read();
  Output out(p.write_end);
  auto r = out.write_line("{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "BrokenPipe");
}

// Runs the loop on a second thread over a fresh project. The pipes are named from the server's
// side: a test writes requests to `in` and reads replies from `out`.
class StdioLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ov_core::ProjectEngine::init(dir / "proj", "Loop Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // Relies on a new project having at least one timeline; the add_marker request needs its id.
    timeline_id = made->store().list_timelines()->front().id.str();
    auto opened = MultiAgentHub::open(dir / "proj", dir / "none");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));
  }

  // The id is captured by value because start() returns while the loop may still be using it.
  void start(std::string agent_id = "loop-agent") {
    served = std::async(std::launch::async, [this, agent_id] {
      return run_stdio_server(*hub, agent_id, in.read_end, out.write_end);
    });
  }

  bool registered(std::string_view agent_id) {
    for (const auto& a : hub->list_agents())
      if (a.agent_id == agent_id) return true;
    return false;
  }

  ov_testing::TempDir dir;
  std::string timeline_id;
  std::optional<MultiAgentHub> hub;
  Pipe in, out;
  // Declared last, so destroyed first: a future from std::async waits for its task, which keeps
  // the hub and pipes alive until the loop has returned. Each test must therefore make the loop
  // end.
  std::future<std::expected<void, IoError>> served;
};

TEST_F(StdioLoopTest, AnswersInOrderForwardsEventsAndUnregistersAtTheEnd) {
  start();
  LineReader replies(out.read_end);
  // An error or an early end of the replies throws here and fails the test.
  auto next_line = [&] { return replies.next().value().value(); };

  in.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n");
  // Waiting for this reply makes sure that the loop is running before the hub is asked about the
  // agent.
  EXPECT_EQ(parse_value(next_line()).value()["id"], 1);
  EXPECT_TRUE(registered("loop-agent"));

  in.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":)"
           R"({"command":"add_marker","timeline_id":")" + timeline_id +
           R"(","frame":5,"label":"cue","color":"red"}}})" "\n");
  // The answer and the event's notification come in either order.
  std::optional<ov_core::json::Value> answer, note;
  // A JSON-RPC notification has no "id", which is how the two messages are told apart.
  while (!answer || !note) {
    auto v = parse_value(next_line()).value();
    (v.contains("id") ? answer : note) = v;
  }
  EXPECT_FALSE((*answer)["result"].contains("isError"));
  // Compared as printed text, so the key order counts too. The actor is the agent that sent the
  // command: it is told of its own events as well.
  EXPECT_EQ(ov_core::json::print(*note),
            R"({"jsonrpc":"2.0","method":"notifications/orvane/event","params":{"actor":{"id":"loop-agent",)"
            R"("type":"agent"},"command_name":"add_marker","event":"command_executed",)"
            R"("summary":"Added marker 'cue' at frame 5"}})");

  // The end of the input is the normal way out; without it get() would wait forever.
  in.close_write();
  auto result = served.get();
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(registered("loop-agent"));
}

TEST_F(StdioLoopTest, InvalidUtf8EndsTheLoopWithoutUnregistering) {
  start();
  // The loop stops at the second line, so the ping with id 2 is never answered.
  in.write("{\"id\":1,\"method\":\"ping\"}\n\xFF\xFE\n{\"id\":2,\"method\":\"ping\"}\n");
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, "InvalidData");
  // No "initialize" was sent, so the registration comes from running the loop, not from that
  // request.
  EXPECT_TRUE(registered("loop-agent"));
  // Closed only after the loop has returned, since it writes here; left open, it would keep
  // read_all_lines waiting for more.
  out.close_write();
  auto lines = read_all_lines(out.read_end);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(StdioLoopTest, AnAnswerThatCannotBeWrittenEndsTheLoop) {
  ov_core::sys::ignore_sigpipe();
  start();
  // Closed before the request goes in; otherwise the reply could land in the pipe's buffer and
  // count as written.
  out.close_read();
  in.write("{\"id\":1,\"method\":\"initialize\"}\n");
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, "BrokenPipe");
}

}  // namespace

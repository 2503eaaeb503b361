// Drives the built `orvane` program as a child process.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/delivery/node_commands.hpp"
#include "ov/mcp/server.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace sys = ov_core::sys;
using orvane_test::McpSession;
using orvane_test::orvane;
using ov_core::json::parse_value;
using ov_core::json::print;
using ov_core::json::Value;

// The keys of an object as written, in order, read back from pretty text.
std::vector<std::string> top_level_keys(const std::string& pretty) {
  std::vector<std::string> keys;
  size_t pos = 0;
  // Only keys of the outermost object match: a newline, exactly two spaces, then a quote. A nested
  // key is indented further, so a space stands where the quote is needed, and JSON escapes
  // newlines inside strings, so no value can match. For `{`, newline, `  "id": 1`, the match is at
  // 1, the name starts at 1 + 4 = 5 and its closing quote is at 7, which gives `id`.
  while ((pos = pretty.find("\n  \"", pos)) != std::string::npos) {
    size_t start = pos + 4;
    size_t end = pretty.find('"', start);
    keys.push_back(pretty.substr(start, end - start));
    // Going on from the closing quote keeps the same key from being found again.
    pos = end;
  }
  return keys;
}

// GoogleTest builds a new fixture for each test, so every test has its own temporary folder and no
// project is shared between them.
class OrvaneCli : public ::testing::Test {
 protected:
  // Runs the real `init`, so tests that use it depend on that command working. A failed exit is
  // recorded but does not stop the test: the path comes back either way, and later steps then fail
  // on it.
  std::filesystem::path make_project(const std::string& name = "film") {
    auto r = orvane({"init", (dir / name).string(), "Test Film", "A logline"});
    EXPECT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
    return dir / name;
  }
  ov_testing::TempDir dir;
};

TEST_F(OrvaneCli, HelpVersionAndCommandLineErrors) {
  // With no arguments the description goes to standard error and the status is 2; when help is
  // asked for, below, it goes to standard output with status 0.
  auto bare = orvane({});
  EXPECT_EQ(bare.status.exit_code, 2);
  EXPECT_EQ(bare.stdout_bytes, "");
  EXPECT_NE(bare.stderr_bytes.find("Orvane headless core and MCP agent bridge"), std::string::npos);

  auto version = orvane({"--version"});
  EXPECT_EQ(version.status.exit_code, 0);
  EXPECT_EQ(version.stdout_bytes, "orvane 0.1.0\n");

  auto help = orvane({"help", "mcp"});
  EXPECT_EQ(help.status.exit_code, 0);
  EXPECT_NE(help.stdout_bytes.find("--agent-id"), std::string::npos);

  // In order: an unknown command, `init` without a title, `status` without a path, an unknown
  // option, and a title that is not UTF-8 (0xC3 opens a two-byte sequence, which `(` cannot
  // complete). All must give status 2 and leave standard output empty.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"init", "only-a-path"}, {"status"}, {"mcp", "p", "--nope"}, {"init", "p", "\xC3("}}) {
    auto r = orvane(args);
    EXPECT_EQ(r.status.exit_code, 2) << args[0];
    EXPECT_EQ(r.stdout_bytes, "");
  }
}

// The help line of an argument: the line that starts with its name, after the indent.
std::string help_line(const std::string& help, std::string_view name) {
  // The space after the name keeps a name from matching a longer one that begins with it, as
  // `--agent` would match `--agent-id`.
  const std::string start = "\n  " + std::string(name) + " ";
  const std::size_t at = help.find(start);
  if (at == std::string::npos) return {};
  // Skips the newline that was matched and stops before the next one: with newlines at 10 and 50,
  // it takes 39 characters from 11. On the last line `find` gives npos, the length becomes huge,
  // and `substr` cuts it at the end of the text.
  return help.substr(at + 1, help.find('\n', at + 1) - at - 1);
}

// What the farm's scripts run is what the command line takes: every command and option of the
// node commands' table, with the help it gives.
TEST_F(OrvaneCli, TheFarmNodesCommandsAreTakenAsTheirTableDeclaresThem) {
  for (const ov_delivery::farm::NodeCommand& command : ov_delivery::farm::kNodeCommands) {
    const std::string name(command.name);
    auto help = orvane({"help", name});
    EXPECT_EQ(help.status.exit_code, 0) << name;
    // `rfind` with position 0 can match only at the very start, so this is a prefix test: the
    // table's help text must open the output, followed directly by the usage line.
    EXPECT_EQ(help.stdout_bytes.rfind(std::string(command.help) + "\nUsage: " + name + " [OPTIONS] job\n", 0), 0u)
        << help.stdout_bytes;
    // The single job argument is viewed as a span of one. Unlike the options below, it must always
    // be marked REQUIRED.
    for (const ov_delivery::farm::NodeArgument& argument : std::span(&command.job, 1)) {
      const std::string line = help_line(help.stdout_bytes, argument.name);
      EXPECT_NE(line.find(std::string(argument.type_name) + " REQUIRED"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(argument.help)) << line;
    }
    for (const ov_delivery::farm::NodeArgument& argument : command.options) {
      const std::string line = help_line(help.stdout_bytes, argument.name);
      EXPECT_NE(line.find(argument.type_name), std::string::npos) << name << ": " << argument.name;
      // Checked both ways: a required option must carry the word, and an optional one must not.
      EXPECT_EQ(line.find("REQUIRED") != std::string::npos, argument.required) << line;
      EXPECT_TRUE(line.ends_with(argument.help)) << line;
    }
    // Without its job folder (or a required option), a node command is a usage error.
    auto bare = orvane({name});
    EXPECT_EQ(bare.status.exit_code, 2) << name;
    EXPECT_EQ(bare.stdout_bytes, "");
  }
}

TEST_F(OrvaneCli, InitPrintsTheMetaRecordInDeclarationOrder) {
  // Neither `a` nor `a/b` exists yet, so `init` has to create the parent folder as well.
  auto r = orvane({"init", (dir / "a" / "b").string(), "No Logline"});
  ASSERT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stderr_bytes, "");
  // The order matters here: `title` comes before `logline`, which sorted output would reverse. A
  // field added to the record or moved in it must be changed here too.
  EXPECT_EQ(top_level_keys(r.stdout_bytes),
            (std::vector<std::string>{"id", "title", "logline", "budget_usd", "spent_usd", "review_before_sending",
                                      "created_at", "updated_at"}));
  // A logline that was not given is written as null, not left out.
  EXPECT_NE(r.stdout_bytes.find("\n  \"logline\": null,\n"), std::string::npos);
  EXPECT_EQ(r.stdout_bytes.back(), '\n');
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "project.db"));

  auto with_logline = orvane({"init", (dir / "c").string(), "Title", "Two thieves"});
  EXPECT_EQ(parse_value(with_logline.stdout_bytes).value()["logline"], "Two thieves");
}

TEST_F(OrvaneCli, StatusPrintsTheSnapshotWithSortedKeys) {
  auto project = make_project();
  auto r = orvane({"status", project.string()});
  ASSERT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(top_level_keys(r.stdout_bytes),
            (std::vector<std::string>{"bin_media", "clips_by_timeline", "connected_agents", "containers", "edges",
                                      "jobs", "markers_by_timeline", "meta", "nodes", "pending_feedback",
                                      "project_root", "timelines", "tracks_by_timeline", "transitions"}));
  EXPECT_NE(r.stdout_bytes.find("\n  \"connected_agents\": [],\n"), std::string::npos);
  // The text is the snapshot value written pretty, so every level is sorted.
  Value snapshot = parse_value(r.stdout_bytes).value();
  // Parsing and printing again must give the same bytes, which also pins the indentation and the
  // single newline at the end.
  EXPECT_EQ(print(snapshot, true) + "\n", r.stdout_bytes);
  EXPECT_EQ(snapshot["meta"]["title"], "Test Film");
}

TEST_F(OrvaneCli, DebugLoggingNotesTheOpenedProjectOnStandardError) {
  auto project = make_project();
  sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  spec.args = {"status", project.string()};
  // The level is set through the child's environment, so the test process's own logging is not
  // touched.
  spec.env = {{"SPDLOG_LEVEL", "debug"}};
  auto r = sys::run(spec);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->status.exit_code, 0) << r->stderr_bytes;
  EXPECT_NE(r->stderr_bytes.find("opened project " + project.string()), std::string::npos) << r->stderr_bytes;
  // The log line must not leak into standard output, which still has to parse as JSON with logging
  // on.
  EXPECT_EQ(parse_value(r->stdout_bytes).value()["meta"]["title"], "Test Film");

  // Quiet by default.
  EXPECT_EQ(orvane({"status", project.string()}).stderr_bytes, "");
}

TEST_F(OrvaneCli, StatusOfAFolderWithoutAProjectFails) {
  auto missing = dir / "empty";
  // The folder is made, so what fails is the lack of a project in it, not a missing folder.
  std::filesystem::create_directories(missing);
  auto r = orvane({"status", missing.string()});
  // Status 1 means the command was understood but failed; errors in the command line itself give
  // 2.
  EXPECT_EQ(r.status.exit_code, 1);
  EXPECT_EQ(r.stdout_bytes, "");
  EXPECT_EQ(r.stderr_bytes, "Error: NotFound(\"No Orvane project found at " + missing.string() + "\")\n");
}

TEST_F(OrvaneCli, InitWithAnEmptyPathIsRefusedAndLeavesTheWorkingFolderAlone) {
  sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  spec.args = {"init", "", "Test Film"};
  // An empty path joined with file names would point into the working folder. The child therefore
  // runs in the empty temporary folder, where any stray file would show up in the last check. The
  // `orvane` helper has no parameter for the working folder, hence the spec built by hand.
  spec.working_dir = dir.path();
  auto r = sys::run(spec);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status.exit_code, 1);
  EXPECT_EQ(r->stdout_bytes, "");
  EXPECT_EQ(r->stderr_bytes, "Error: Validation(\"The project path is empty\")\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(OrvaneCli, McpTranscript) {
  auto project = make_project();
  // The timeline's id is taken from the project that `init` made, since the commands below must
  // name an existing timeline.
  Value snapshot = parse_value(orvane({"status", project.string()}).stdout_bytes).value();
  std::string timeline = snapshot["timelines"][0]["id"].get<std::string>();

  McpSession s(project, {"--agent-id", "cutter"});
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  // Answers are compared as exact text, so the order of keys counts: `id` stands before `result`,
  // which `McpSession::is_notification` relies on to tell answers from notifications.
  EXPECT_EQ(s.answer(),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"resources":{"subscribe":true},)"
            R"("tools":{"listChanged":true}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvane",)"
            R"("version":"0.1.0"}}})");

  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // The `initialized` notification gets no answer, so the next answer read must be this one. The
  // id is a string here and must come back as a string.
  s.send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
  Value tools;
  // The expected list comes from the linked server library, so this checks that the program passes
  // it on unchanged; a new tool needs no edit here.
  tools["tools"] = ov_mcp::server::tool_definitions();
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":"list","result":)" + print(tools) + "}");

  s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute_command","arguments":)"
         R"({"undo_batch_id":"b1","payload":{"command":"add_marker","timeline_id":")" +
         timeline + R"(","frame":24,"label":"cue","color":"red"}}}})");
  Value reply = parse_value(s.answer()).value();
  EXPECT_EQ(reply["id"], 3);
  ASSERT_FALSE(reply["result"].contains("isError")) << print(reply);
  // The tool's outcome is JSON carried as a string within the JSON reply, so it is parsed a second
  // time.
  Value outcome = parse_value(reply["result"]["content"][0]["text"].get<std::string>()).value();
  EXPECT_EQ(outcome["summary"], "Added marker 'cue' at frame 24");

  // Its event arrives as a notification.
  while (s.notifications.empty()) {
    // The event may come before or after the answer. If it came first, `answer` has already kept
    // it and this loop does not run; otherwise it is the next line.
    auto l = s.line();
    ASSERT_TRUE(l.has_value());
    s.notifications.push_back(*l);
  }
  EXPECT_EQ(s.notifications[0],
            R"({"jsonrpc":"2.0","method":"notifications/orvane/event","params":{"actor":{"id":"cutter",)"
            R"("type":"agent"},"command_name":"add_marker","event":"command_executed",)"
            R"("summary":"Added marker 'cue' at frame 24"}})");

  // Lines without an id are notifications: nothing runs, nothing is answered; blank lines are skipped.
  s.send(R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"undo_last"}})");
  s.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"undo_last"}})");
  s.send("   \t");

  s.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"execute_command","arguments":)"
         R"({"payload":{"command":"add_marker"}}}})");
  // A command that cannot be read is a failed tool result with `isError`, not a JSON-RPC error. As
  // the next answer carries id 4, the three lines before it were not answered.
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"Invalid command payload: )"
                        R"(missing field `timeline_id`","type":"text"}],"isError":true}})");

  // Without params the URI counts as empty, and the refusal is a JSON-RPC error, unlike the failed
  // tool call above.
  s.send(R"({"jsonrpc":"2.0","id":5,"method":"resources/subscribe"})");
  EXPECT_EQ(s.answer(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown resource URI: "}})");

  // No id can be read from such a line, so the error carries a null id. The session goes on, as
  // the next request shows.
  s.send("not json");
  EXPECT_EQ(s.answer(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}})");

  // A request may also be an array with its fields by position: version, id, method, params. The
  // null version is accepted.
  s.send(R"([null,6,"tools/call",{"name":"get_project_state"}])");
  Value state_reply = parse_value(s.answer()).value();
  EXPECT_EQ(state_reply["id"], 6);
  Value state = parse_value(state_reply["result"]["content"][0]["text"].get<std::string>()).value();
  EXPECT_EQ(state["markers_by_timeline"][timeline].size(), 1u);
  ASSERT_EQ(state["connected_agents"].size(), 1u);
  EXPECT_EQ(state["connected_agents"][0]["agent_id"], "cutter");

  // `finish` reads the output to its end before waiting, so the error text is looked at only after
  // the program has ended.
  EXPECT_EQ(s.finish().exit_code, 0);
  EXPECT_EQ(s.stderr_text(), "");
  // The calls without an id did not undo the marker.
  Value after = parse_value(orvane({"status", project.string()}).stdout_bytes).value();
  EXPECT_EQ(after["markers_by_timeline"][timeline].size(), 1u);
  // The agent was listed while its session ran and must be gone from the project once it has
  // ended.
  EXPECT_EQ(after["connected_agents"].size(), 0u);
}

// A host pings an idle server and drops one that answers with an error; a subscriber hears of
// every change to the resources it asked about, beside the event itself.
TEST_F(OrvaneCli, McpAnswersPingsAndTellsSubscribersOfChangedResources) {
  auto project = make_project();
  Value snapshot = parse_value(orvane({"status", project.string()}).stdout_bytes).value();
  const std::string timeline = snapshot["timelines"][0]["id"].get<std::string>();
  McpSession s(project, {"--agent-id", "watcher"});
  // Adds a marker and checks its answer. Notifications that arrive before the answer are kept by
  // the session, so the counts below hold whichever comes first.
  auto marker = [&](int id, int frame) {
    s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"execute_command","arguments":{"payload":)"
           R"({"command":"add_marker","timeline_id":")" + timeline + R"(","frame":)" + std::to_string(frame) +
           R"(,"label":"m","color":"red"}}}})");
    Value reply = parse_value(s.answer()).value();
    EXPECT_EQ(reply["id"], id);
    EXPECT_FALSE(reply["result"].contains("isError")) << print(reply);
  };
  const std::string state_updated =
      R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"orvane://project/state"}})";
  const std::string history_updated =
      R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"orvane://history"}})";
  auto is_event = [](const std::string& l) { return l.find("notifications/orvane/event") != std::string::npos; };

  s.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{}}})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

  s.send(R"({"jsonrpc":"2.0","id":3,"method":"resources/subscribe","params":{"uri":"orvane://project/state"}})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  s.send(R"({"jsonrpc":"2.0","id":4,"method":"resources/subscribe","params":{"uri":"orvane://history"}})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // One trailing slash makes a different URI: names are matched exactly. The refusal leaves the
  // two subscriptions above in force.
  s.send(R"({"jsonrpc":"2.0","id":5,"method":"resources/subscribe","params":{"uri":"orvane://history/"}})");
  EXPECT_EQ(s.answer(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown resource URI: orvane://history/"}})");

  // One command: its event, then one line for each subscribed resource it changed.
  marker(6, 10);
  // The count runs over the whole session, not from the last call. `seen` is a copy, so it has to
  // be assigned again after each later command.
  auto seen = s.notifications_until(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(is_event(seen[0])) << seen[0];
  EXPECT_EQ(seen[1], state_updated);
  EXPECT_EQ(seen[2], history_updated);

  // Unsubscribed from the history: the next command changes the state only.
  s.send(R"({"jsonrpc":"2.0","id":7,"method":"resources/unsubscribe","params":{"uri":"orvane://history"}})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  marker(8, 20);
  // Three from before, plus one event and one state update, make five. A stray history update
  // would take index 5, where the undo's event is expected below.
  seen = s.notifications_until(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(is_event(seen[3])) << seen[3];
  EXPECT_EQ(seen[4], state_updated);
  // Subscribed again (after the last change was told), an undo tells both once more.
  s.send(R"({"jsonrpc":"2.0","id":9,"method":"resources/subscribe","params":{"uri":"orvane://history"}})");
  EXPECT_EQ(s.answer(), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  s.send(R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"undo_last","arguments":{}}})");
  EXPECT_FALSE(parse_value(s.answer()).value()["result"].contains("isError"));
  // The undo adds three more to the five: its event at index 5, then the two resource updates at 6
  // and 7.
  seen = s.notifications_until(8);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_TRUE(is_event(seen[5])) << seen[5];
  EXPECT_NE(seen[5].find("undo_applied"), std::string::npos) << seen[5];
  EXPECT_EQ(seen[6], state_updated);
  EXPECT_EQ(seen[7], history_updated);

  EXPECT_EQ(s.finish().exit_code, 0);
  // Nothing more was told than those changes.
  EXPECT_EQ(s.notifications.size(), 8u);
}

TEST_F(OrvaneCli, McpEndsWithStatusOneOnInputThatIsNotUtf8) {
  auto project = make_project();
  // The byte 0xFF never occurs in UTF-8. The valid request ahead of it must still be answered
  // before the program gives up.
  auto r = orvane({"mcp", project.string()}, std::string("{\"id\":1,\"method\":\"initialize\"}\n\xFF\n"));
  EXPECT_EQ(r.status.exit_code, 1);
  EXPECT_NE(r.stdout_bytes.find(R"("id":1,"result")"), std::string::npos);
  EXPECT_EQ(r.stderr_bytes.rfind("Error: Io { kind: InvalidData", 0), 0u) << r.stderr_bytes;
}

TEST_F(OrvaneCli, McpOnAFolderWithoutAProjectFails) {
  // This folder is never created, unlike in the `status` test, where it exists but is empty. The
  // input is empty, so a server that did start would meet the end of its input at once.
  auto r = orvane({"mcp", (dir / "nothing").string()}, std::string());
  EXPECT_EQ(r.status.exit_code, 1);
  EXPECT_EQ(r.stdout_bytes, "");
  EXPECT_EQ(r.stderr_bytes.rfind("Error: NotFound(", 0), 0u) << r.stderr_bytes;
}

}  // namespace

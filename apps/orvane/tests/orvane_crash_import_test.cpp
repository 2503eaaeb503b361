// Imports killed at awkward moments in real `orvane mcp` programs: part way through the copy,
// and after the copy took its name but before its record committed. The next program to serve
// the project removes what they left, while imports of programs still living (stopped where
// they stand) keep theirs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ov/core/json.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/engine.hpp"
#include "ov/project/import.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace fs = std::filesystem;
using ov_core::json::parse_value;
using orvane_test::McpSession;

// Several pieces of the byte copy, so that a halt in the copy finds it part way.
constexpr size_t kSourceBytes = 9u << 20;

class OrvaneCrashImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ov_core::ProjectEngine::init(root, "Crash Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    std::string bytes(kSourceBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    for (const char* name : {"take.mov", "live_a.mov", "live_b.mov"}) std::ofstream(dir / name, std::ios::binary) << bytes;
  }

  // A program serving the project that halts its imports as `halt` says (none when empty).
  std::unique_ptr<McpSession> serve(const std::string& halt) {
    orvane_test::Env env;
    if (!halt.empty()) env.emplace_back("OV_TEST_IMPORT_HALT", halt);
    return std::make_unique<McpSession>(root, std::vector<std::string>{"--agent-id", "importer"}, env);
  }
  void send_import(McpSession& s, const std::string& name) {
    s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_command","arguments":)"
           R"({"payload":{"command":"import_media","kind":"video","source_path":")" +
           (dir / name).string() + R"("}}}})");
  }

  std::set<std::string> listing() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "media" / "imports", ec)) names.insert(e.path().filename());
    return names;
  }
  // The temporary copies that appeared since `before`.
  std::set<std::string> new_temporaries(const std::set<std::string>& before) const {
    std::set<std::string> out;
    for (const auto& n : listing())
      if (!before.contains(n) && ov_core::storage::is_import_temp_name(n)) out.insert(n);
    return out;
  }

  static bool is_stopped(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  }
  // Waits (within a generous bound, for a loaded machine) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static void kill_and_reap(McpSession& s) {
    ::kill(s.pid(), SIGKILL);
    EXPECT_EQ(s.finish().signal, SIGKILL);
  }

  int64_t media_rows() {
    auto store = ov_core::storage::ProjectStore::open_reader(root);
    EXPECT_TRUE(store.has_value());
    auto n = store->conn().query_optional<int64_t>("SELECT COUNT(*) FROM media_items", {},
                                                   [](const ov_core::storage::Row& r) { return r.i64(0); });
    return n && *n ? **n : -1;
  }

  ov_testing::TempDir dir;
  fs::path root = dir / "film";
};

TEST_F(OrvaneCrashImport, WhatKilledImportsLeftGoesAtTheNextStartAndLiveImportsKeepTheirs) {
  // Two imports of programs that live on, stopped: one part way through its copy, one with its
  // copy named and no record yet.
  auto before = listing();
  auto live_copying = serve("copy:stop");
  send_import(*live_copying, "live_a.mov");
  ASSERT_TRUE(eventually([&] { return is_stopped(live_copying->pid()); }));
  const auto live_temp = new_temporaries(before);
  ASSERT_EQ(live_temp.size(), 1u);
  auto live_named = serve("named:stop");
  send_import(*live_named, "live_b.mov");
  ASSERT_TRUE(eventually([&] { return is_stopped(live_named->pid()); }));
  ASSERT_TRUE(listing().contains("live_b.mov"));

  // Killed part way through the copy: its temporary copy stays behind.
  before = listing();
  auto crash_copying = serve("copy:kill");
  send_import(*crash_copying, "take.mov");
  EXPECT_EQ(crash_copying->finish().signal, SIGKILL);
  const auto dead_temp = new_temporaries(before);
  ASSERT_EQ(dead_temp.size(), 1u);

  // Killed once its copy had its name: a whole copy that no record names.
  auto crash_named = serve("named:kill");
  send_import(*crash_named, "take.mov");
  EXPECT_EQ(crash_named->finish().signal, SIGKILL);
  ASSERT_TRUE(listing().contains("take.mov"));
  EXPECT_EQ(media_rows(), 0);

  // The next start clears both away, and the name is free for the next import of the file.
  auto next = serve("");
  EXPECT_TRUE(eventually([&] {
    const auto now = listing();
    return !now.contains(*dead_temp.begin()) && !now.contains("take.mov");
  })) << "left: " << ::testing::PrintToString(listing());
  send_import(*next, "take.mov");
  auto reply = parse_value(next->answer());
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE((*reply)["result"].contains("isError")) << ov_core::json::print(*reply);
  auto outcome = parse_value((*reply)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["summary"], "Imported 'media/imports/take.mov'");
  EXPECT_EQ(next->finish().exit_code, 0);
  // The live imports' files are untouched.
  EXPECT_EQ(listing(), (std::set<std::string>{*live_temp.begin(), "live_b.mov", "take.mov"}));

  // Once they are killed too, the next opening of a hub that serves the project clears theirs.
  kill_and_reap(*live_copying);
  kill_and_reap(*live_named);
  auto hub = ov_mcp::hub::MultiAgentHub::open(root, dir / "official");
  ASSERT_TRUE(hub.has_value()) << hub.error().display();
  hub->sweep_temporaries();
  hub->wait_for_sweep();
  EXPECT_EQ(listing(), (std::set<std::string>{"take.mov"}));
  EXPECT_EQ(media_rows(), 1);
}

}  // namespace

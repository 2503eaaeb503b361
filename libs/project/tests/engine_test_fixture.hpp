#pragma once
// A fresh project opened as an engine, with a subscriber that records every event, and
// small helpers to run commands and look at the database.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ov/project/engine.hpp"
#include "temp_dir.hpp"

namespace ov_test {

using namespace ov_core;
using namespace ov_core::model;
using ov_core::commands::Command;
using ov_core::commands::CoreEvent;
namespace cmd = ov_core::commands::cmd;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = ProjectEngine::init(dir.path() / "proj", "Test Film", std::nullopt);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine.emplace(std::move(*e));
    rx.emplace(engine->subscribe());
    auto tls = store().list_timelines();
    ASSERT_TRUE(tls.has_value() && !tls->empty());
    timeline = tls->front();
  }

  storage::ProjectStore& store() { return engine->store(); }

  static CommandContext agent(std::string id = "agent-1") {
    return CommandContext{ids::UndoBatchId::new_id(), Actor::agent(std::move(id))};
  }
  CoreResult<CommandOutcome> run(Command c, CommandContext ctx = CommandContext::human()) {
    return engine->execute(std::move(c), std::move(ctx));
  }
  // Runs a command that must succeed.
  CommandOutcome ok(Command c, CommandContext ctx = CommandContext::human()) {
    auto r = run(std::move(c), std::move(ctx));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? std::move(*r) : CommandOutcome{};
  }

  // The names of the events sent since the last call, in order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : take_events()) out.emplace_back(commands::event_name(e));
    return out;
  }
  std::vector<CoreEvent> take_events() {
    std::vector<CoreEvent> out;
    for (;;) {
      auto r = rx->try_recv();
      if (r.status != sys::RecvStatus::Value) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  std::vector<HistoryEntry> history() {
    auto h = store().list_history();
    EXPECT_TRUE(h.has_value());
    return h ? *h : std::vector<HistoryEntry>{};
  }
  // The inverse action of the newest history entry.
  json::Value last_inverse() {
    auto h = history();
    return h.empty() ? json::Value() : h.front().inverse_json;
  }

  int64_t count(storage::Sql sql) {
    auto v = store().conn().query_optional<int64_t>(sql, {}, [](const storage::Row& r) { return r.i64(0); });
    EXPECT_TRUE(v.has_value() && v->has_value());
    return v && *v ? **v : -1;
  }
  template <class... V>
  void exec(storage::Sql sql, V... params) {
    auto r = store().conn().execute(sql, {storage::SqlValue(params)...});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  TempDir dir;
  std::optional<ProjectEngine> engine;
  std::optional<sys::BroadcastReceiver<CoreEvent>> rx;
  Timeline timeline;
};

}  // namespace ov_test

#pragma once
// What the viewer's screenshot programs share: the program's own window and app (as
// run_desktop_app makes them) on a fresh project, and its frame loop. The settings file under
// $HOME must hold a signed-in session (xvfb_lib.sh writes one).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/app/app.hpp"
#include "ov/mcp/server.hpp"
#include "ov/project/engine.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::screen_test {

struct ProgramWorkspace {
  std::unique_ptr<ov_app::ui::Window> window;
  std::unique_ptr<OrvaneApp> app;  // goes first, while the window's GL context is current
};

// The window, the app signed in from the settings file, and a new project "Night Drive" made at
// `root` and open in it. With nothing to draw the window sleeps until woken or `idle_timeout`.
// `options` are the program's own but for the project socket, which no test here serves.
inline std::expected<std::unique_ptr<ProgramWorkspace>, std::string> open_program_workspace(
    const std::filesystem::path& root, std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt,
    AppOptions options = {}) {
  if (!ov_core::ProjectEngine::init(root, "Night Drive", std::nullopt)) return std::unexpected("the project could not be made");
  auto w = std::make_unique<ProgramWorkspace>();
  ov_app::ui::WindowOptions wo;
  wo.title = "Orvane";
  wo.width = 1360;
  wo.height = 860;
  wo.min_width = 960;
  wo.min_height = 600;
  if (idle_timeout) wo.idle_timeout = *idle_timeout;
  auto win = ov_app::ui::Window::create(wo);
  if (!win) return std::unexpected(win.error());
  w->window = std::move(*win);
  // The program's seams, but no keyring: nothing here reads a key, and a test never waits on one.
  Seams seams = Seams::system();
  seams.provider_keys = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  seams.account_tokens = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  seams.textures = std::make_shared<ov_app::ui::GlTextureStore>();
  options.serve_project_socket = false;
  w->app = OrvaneApp::create(std::move(seams), options);
  if (!w->app->config.session) return std::unexpected("no signed-in session in the settings file");
  w->app->open_project_folder(root);
  if (!w->app->project_open()) return std::unexpected("the project did not open: " + w->app->status.value_or(""));
  return w;
}

// The program's frame loop; after each frame `after_frame` may end it with an error text.
inline std::optional<std::string> run_frames(ProgramWorkspace& w,
                                             const std::function<std::optional<std::string>()>& after_frame) {
  while (!w.window->should_close()) {
    w.window->wait_for_next_frame();
    w.window->begin_frame();
    w.app->update();
    w.window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    if (auto error = after_frame()) return error;
  }
  return std::nullopt;
}

// The selected timeline's first track of `kind`; none when it has none.
inline const ov_core::model::Track* track_of(const OpenProject& p, ov_core::model::TrackKind kind) {
  auto it = p.tracks_by_timeline.find(p.selected_timeline->str());
  if (it == p.tracks_by_timeline.end()) return nullptr;
  auto t = std::ranges::find_if(it->second, [&](const ov_core::model::Track& x) { return x.kind == kind; });
  return t == it->second.end() ? nullptr : &*t;
}

// An agent at work on the open project, through the tools its `orvane mcp` reaches. A call that
// fails leaves its text in `error` (the first such) and answers null.
struct AgentTools {
  OrvaneApp& app;
  std::optional<std::string> error;

  ov_core::json::Value tool(std::string name, ov_core::json::Value arguments) {
    ov_core::json::Value params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
    auto r = ov_mcp::server::handle_request(app.project->hub, "scout", 1, "tools/call", std::move(params));
    ov_core::json::Value result = r.result.value_or(ov_core::json::Value());
    const std::string text = result.contains("content") ? result["content"][0]["text"].get<std::string>() : "";
    if ((r.error || result.contains("isError")) && !error) error = "the agent's call failed: " + text;
    auto value = ov_core::json::parse_value(text);
    return value ? *value : ov_core::json::Value();
  }
  // execute_command's outcome data.
  ov_core::json::Value command(ov_core::json::Value payload) {
    return tool("execute_command", {{"payload", std::move(payload)}})["data"];
  }
};

// One step of a screen test: `start` once, then `done` after every frame until it says so or
// `timeout_secs` pass.
struct Step {
  std::string what;
  std::function<void()> start;
  std::function<bool()> done;
  double timeout_secs = 30.0;
};

// Walks the steps one frame at a time: a step's start after one frame, its done after each
// later one. Call next() after every frame: "done" once every step held, "failed" when one ran
// out of time (failure() then says which, with `state` of that moment), none to go on. A step
// counts as done only while `ready` holds (none: always).
class StepRunner {
 public:
  StepRunner(std::vector<Step>& steps, std::function<std::string()> state, std::function<bool()> ready = {})
      : steps_(steps), state_(std::move(state)), ready_(std::move(ready)) {}

  std::optional<std::string> next() {
    if (step_ == steps_.size()) return std::string("done");
    Step& s = steps_[step_];
    if (!started_) {
      s.start();
      started_ = true;
      began_ = std::chrono::steady_clock::now();
      return std::nullopt;
    }
    if ((!ready_ || ready_()) && s.done()) {
      ++step_;
      started_ = false;
      return std::nullopt;
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count() > s.timeout_secs) {
      failure_ = s.what + ": " + state_();
      return std::string("failed");
    }
    return std::nullopt;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::vector<Step>& steps_;
  std::function<std::string()> state_;
  std::function<bool()> ready_;
  size_t step_ = 0;
  bool started_ = false;
  std::chrono::steady_clock::time_point began_;
  std::optional<std::string> failure_;
};

}  // namespace ov_app::screen_test

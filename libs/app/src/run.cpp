#include "ov/app/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "ov/mcp/ipc.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app {

namespace {

// Set by SIGTERM, SIGINT and SIGHUP: the loop then ends like a closed window, so the open
// project is closed properly (its socket file removed) instead of the process just vanishing.
volatile std::sig_atomic_t g_stop_requested = 0;
extern "C" void request_stop(int) { g_stop_requested = 1; }

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Formatted lines on standard error; SPDLOG_LEVEL filters, errors only by default.
void install_logger() {
  try {
    auto logger = spdlog::stderr_color_mt("orvane_app");
    spdlog::set_default_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
}

}  // namespace

std::expected<void, std::string> run_desktop_app() { return run_desktop_app(Seams::system(), AppOptions{}); }

std::expected<void, std::string> run_desktop_app(Seams seams, AppOptions options) {
  install_logger();
  // From the start: a stop request during start-up ends the program through the same clean
  // close as one in the loop (the loop then runs no frame).
  install_stop_signals();
  ov_app::ui::WindowOptions window;
  window.title = "Orvane";
  window.width = 1360;
  window.height = 860;
  window.min_width = 960;
  window.min_height = 600;
  auto win = ov_app::ui::Window::create(window);
  if (!win) return std::unexpected(win.error());
  // Textures live in the window's GL context from now on.
  seams.textures = std::make_shared<ov_app::ui::GlTextureStore>();
  {
    std::unique_ptr<OrvaneApp> app = OrvaneApp::create(std::move(seams), std::move(options));
    // The loop sleeps at most the window's idle time-out, so a stop request is seen within it.
    while (!(*win)->should_close() && !g_stop_requested) {
      (*win)->wait_for_next_frame();
      (*win)->begin_frame();
      app->update();
      (*win)->end_frame(theme::COLOR_BG_PANEL);
    }
    // The state goes while the GL context is still current (its textures are freed with it).
  }
  // Agents' calls that outlived their project (the socket server never waits for them) are
  // stopped now, so none of them holds the closing program.
  ov_mcp::ipc::stop_socket_clients();
  return {};
}

}  // namespace ov_app

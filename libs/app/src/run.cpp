#include "ov/app/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
// The handler also writes a byte here: a signal lands on any of the program's threads, and the
// loop may be asleep for its whole idle time-out, so a thread of its own wakes it (StopWaker).
std::atomic<int> g_stop_pipe_write{-1};
extern "C" void request_stop(int) {
  g_stop_requested = 1;
  const int saved = errno;
  if (const int fd = g_stop_pipe_write.load(); fd >= 0) (void)!::write(fd, "s", 1);
  errno = saved;
}

// Wakes the frame loop when a stop signal came, so it is acted on at once.
class StopWaker {
 public:
  StopWaker() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The handler never blocks on a full pipe.
    ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    g_stop_pipe_write.store(write_fd_);
    thread_ = std::thread([fd = read_fd_] {
      char c = 0;
      while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ov_app::ui::wake_ui();
      }
    });
  }
  ~StopWaker() {
    if (write_fd_ < 0) return;
    g_stop_pipe_write.store(-1);
    ::close(write_fd_);  // the thread reads the end
    if (thread_.joinable()) thread_.join();
    ::close(read_fd_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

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
  StopWaker stop_waker;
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

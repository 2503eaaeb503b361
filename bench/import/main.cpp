// One agent imports a large file (a real byte copy: the scratch folder's file system decides
// whether cp can clone it) while other agents ask for the project over and over: one in the
// same program (the hub's snapshot), one through the project socket as an agent of the open
// program does (tools/call get_project_state). How long the import takes, and how long the
// others wait meanwhile, the worst beside the goal: no call waits longer than 300 ms, whatever
// the file's size and the disk's speed.
//
//   ov_bench_import [megabytes]     (default 2048)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/sys/unique_fd.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/mcp/stdio.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"

using ov_mcp::hub::MultiAgentHub;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalMs = 300.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_waits(const char* what, std::vector<double> waits) {
  if (waits.empty()) {
    std::printf("%s: no call during the import\n", what);
    return;
  }
  std::sort(waits.begin(), waits.end());
  std::printf("%s: %zu calls, median %.2f ms, worst %.2f ms (goal: at most %.0f ms)%s\n", what, waits.size(),
              waits[waits.size() / 2], waits.back(), kGoalMs, waits.back() > kGoalMs ? "  MISSED" : "");
}

// A connected agent of the project socket, as `orvane mcp` forwards one: the hello line, then
// JSON-RPC lines.
ov_core::sys::UniqueFd connect_agent(const std::filesystem::path& root, std::string_view agent_id) {
  ov_core::sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = ov_mcp::ipc::socket_path(root).native();
  if (path.size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  ov_mcp::server::Output out(fd.get());
  if (!out.write_line(ov_mcp::ipc::hello_line(agent_id))) return {};
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2048;
  if (megabytes <= 0) {
    std::fprintf(stderr, "size must be positive\n");
    return 2;
  }
  // A socket closed under a write must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  ov_testing::TempDir dir;
  const auto root = dir / "proj";
  if (!ov_core::ProjectEngine::init(root, "Bench", std::nullopt)) return 1;
  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
    return 1;
  }
  auto socket_server = ov_mcp::ipc::serve_unix_socket(*hub);
  if (!socket_server) {
    std::fprintf(stderr, "the project socket could not be served: %s\n", socket_server.error().message.c_str());
    return 1;
  }
  ov_core::sys::UniqueFd agent = connect_agent(root, "watcher");
  if (!agent) {
    std::fprintf(stderr, "could not connect to the project socket\n");
    return 1;
  }
  // Written bytes, not a sparse file, so that the copy has every byte to move.
  const auto source = dir / "take.mov";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < megabytes; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  std::atomic<bool> importing{true};
  Clock::duration import_time{};
  std::thread importer([&] {
    const auto start = Clock::now();
    auto r = hub->execute_agent_command(
        "importer", ov_core::commands::cmd::ImportMedia{source.string(), ov_core::model::MediaKind::Video, std::nullopt});
    import_time = Clock::now() - start;
    if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().display().c_str());
    importing = false;
  });

  std::vector<double> socket_waits;
  std::thread watcher([&] {
    ov_mcp::server::Output out(agent.get());
    ov_mcp::server::LineReader in(agent.get());
    for (int id = 1; importing; ++id) {
      const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
      const auto start = Clock::now();
      if (!out.write_line(head + R"("method":"tools/call","params":{"name":"get_project_state","arguments":{}}})"))
        return;
      for (;;) {
        auto line = in.next();
        if (!line || !*line) return;
        if ((*line)->starts_with(head)) break;  // events on the way are passed over
      }
      socket_waits.push_back(ms(Clock::now() - start));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // Give the import its start before the other agent asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> waits;
  while (importing) {
    const auto start = Clock::now();
    auto snapshot = hub->project_snapshot_text(true);
    waits.push_back(ms(Clock::now() - start));
    if (!snapshot) std::fprintf(stderr, "snapshot failed: %s\n", snapshot.error().display().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  importer.join();
  watcher.join();
  std::printf("import of %ld MB: %.0f ms (%.0f MB/s)\n", megabytes, ms(import_time),
              static_cast<double>(megabytes) * 1000.0 / std::max(1.0, ms(import_time)));
  print_waits("in-program snapshot", std::move(waits));
  print_waits("socket get_project_state", std::move(socket_waits));
  return 0;
}

// One agent imports a large file (a real byte copy: the scratch folder's file system decides
// whether cp can clone it) while another asks for the project snapshot over and over: how long
// the copy takes, and how long the other agent's calls wait meanwhile.
//
//   ov_bench_import [megabytes]     (default 2048)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"

using ov_mcp::hub::MultiAgentHub;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2048;
  if (megabytes <= 0) {
    std::fprintf(stderr, "size must be positive\n");
    return 2;
  }
  ov_testing::TempDir dir;
  const auto root = dir / "proj";
  if (!ov_core::ProjectEngine::init(root, "Bench", std::nullopt)) return 1;
  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir / "recipes", ov_mcp::hub::HubOptions{&keys});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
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

  std::atomic<bool> copying{true};
  Clock::duration copy_time{};
  std::thread importer([&] {
    const auto start = Clock::now();
    auto r = hub->execute_agent_command(
        "importer", ov_core::commands::cmd::ImportMedia{source.string(), ov_core::model::MediaKind::Video, std::nullopt});
    copy_time = Clock::now() - start;
    if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().display().c_str());
    copying = false;
  });
  // Give the import its start before the other agent asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> waits;
  while (copying) {
    const auto start = Clock::now();
    auto snapshot = hub->project_snapshot_text(true);
    waits.push_back(ms(Clock::now() - start));
    if (!snapshot) std::fprintf(stderr, "snapshot failed: %s\n", snapshot.error().display().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  importer.join();
  std::sort(waits.begin(), waits.end());
  std::printf("import of %ld MB: %.0f ms\n", megabytes, ms(copy_time));
  if (waits.empty()) {
    std::printf("no snapshot call during the copy\n");
    return 0;
  }
  std::printf("snapshot calls during the copy: %zu\n", waits.size());
  std::printf("snapshot wait median: %.2f ms\n", waits[waits.size() / 2]);
  std::printf("snapshot wait max: %.2f ms\n", waits.back());
  return 0;
}

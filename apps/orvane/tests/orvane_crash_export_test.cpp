// A real `orvane mcp` killed (SIGKILL) while an agent's export_cut encodes: its ffmpeg encoder
// dies with it, and nothing more is written into the project once the program is gone; the
// hidden temporary it leaves is the next start's to sweep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "orvane_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
using namespace std::chrono_literals;
using orvane_test::McpSession;

// While it lives, the children of a killed program come to this test process, which can then
// reap them and see how they ended.
struct SubreaperScope {
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The pid of `parent`'s child named `name`, if it has one.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && text.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
  }
  return std::nullopt;
}

// Every file under `root` with its size and change time.
std::map<std::string, std::pair<uintmax_t, int64_t>> files_of(const fs::path& root) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[fs::relative(e.path(), root)] = {static_cast<uintmax_t>(st.st_size),
                                         st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

uintmax_t temporaries_size(const fs::path& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (ov_core::sys::is_owned_temp_name(e.path().filename().string())) total += e.file_size(ec);
  return total;
}

template <class F>
bool eventually(F done, std::chrono::seconds patience = 60s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(OrvaneCrashExport, AKilledExportLeavesNoEncoderAndWritesNothingMore) {
  ov_testing::TempDir dir;
  const fs::path root = dir / "film";
  {
    auto engine = ov_core::ProjectEngine::init(root, "Kill Film", std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    auto timelines = engine->store().list_timelines();
    ASSERT_TRUE(timelines && !timelines->empty());
    auto tracks = engine->store().list_tracks_for_timeline(timelines->front().id);
    ASSERT_TRUE(tracks && !tracks->empty());
    // Ten seconds of a title: the encode takes long enough to be caught half way.
    ASSERT_TRUE(engine->execute(cmd::AddClip{tracks->front().id, "NIGHT",
                                             ov_core::model::ClipSource{ov_core::model::clip_source::Title{"NIGHT"}},
                                             0, 240, 0, 1.0},
                                ov_core::CommandContext::human()));
  }
  SubreaperScope subreaper;
  McpSession agent(root, {"--agent-id", "cutter"});
  agent.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"export_cut","arguments":)"
             R"({"max_frames":240,"width":1280,"height":720}}})");
  // The encoder is writing its hidden temporary.
  std::optional<pid_t> encoder;
  ASSERT_TRUE(eventually([&] {
    if (!encoder) encoder = child_named(agent.pid(), "ffmpeg");
    return encoder && temporaries_size(root / "media" / "cache") > 0;
  })) << "no encoder seen writing";

  ::kill(agent.pid(), SIGKILL);
  EXPECT_EQ(agent.finish().signal, SIGKILL);
  const auto at_kill = files_of(root);
  // The encoder, now this test's to reap, was killed with its program: it did not finish the
  // video on its own.
  int raw = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(*encoder, &raw, WNOHANG) == *encoder; }, 10s))
      << "the encoder still runs after its program was killed";
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL)
      << "the encoder ended on its own (exit " << (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1) << ")";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(files_of(root), at_kill) << "something was written into the project after the kill";
  // What is left is a temporary that no one holds: the next start sweeps it.
  EXPECT_GT(ov_core::sys::sweep_temporaries(root / "media" / "cache"), 0u);
}

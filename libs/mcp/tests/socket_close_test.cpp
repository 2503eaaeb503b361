// Long agent calls when their project is left and when the program closes: leaving never
// waits for them, and closing stops them promptly, with their children reaped, their partly
// written files removed and the agent told why. Suites named Gpu... need a GPU.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/mcp/server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_hub_test {
namespace {

namespace fs = std::filesystem;
namespace cs = ov_core::model::clip_source;
using ov_core::json::Value;
using ov_mcp::hub::kProgramClosedText;
using ov_mcp::server::LineReader;
using Clock = std::chrono::steady_clock;

// The children of this process whose program name is `name`, zombies included (a child
// that ended but was never reaped still counts).
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && comm == name) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An agent on the project socket, speaking raw lines.
class Agent {
 public:
  explicit Agent(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A read gives up rather than hanging the suite.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_.emplace(fd_);
    send(ov_mcp::ipc::hello_line("long-caller") + "\n");
  }
  ~Agent() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void call(int id, std::string_view tool, Value arguments) {
    Value req = {{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", {{"name", std::string(tool)}, {"arguments", std::move(arguments)}}}};
    send(ov_core::json::print(req) + "\n");
  }
  // The next answer (notifications skipped); none when the connection ends first.
  std::optional<Value> answer() {
    for (;;) {
      auto line = reader_->next();
      if (!line || !*line) return std::nullopt;
      auto v = ov_core::json::parse_value(**line);
      if (v && v->contains("id")) return *v;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::optional<LineReader> reader_;
};

class SocketClose : public HubTest {
 protected:
  void SetUp() override {
    ov_core::sys::ignore_sigpipe();
    HubTest::SetUp();
    auto served = ov_mcp::ipc::serve_unix_socket(*hub);
    ASSERT_TRUE(served.has_value()) << served.error().debug();
    server = std::move(*served);
  }
  void TearDown() override {
    server.reset();
    ov_mcp::ipc::stop_socket_clients();
  }

  size_t files_in(const std::string& folder, const std::string& prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / folder, ec))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }

  void add_clip(const ids::TrackId& track, ClipSource source, int64_t duration) {
    Clip c;
    c.id = ids::ClipId::new_id();
    c.track_id = track;
    c.name = "long";
    c.source = std::move(source);
    c.start_frame = 0;
    c.duration_frames = duration;
    c.created_by = Actor::human();
    auto r = with_store([&](auto& s) { return s.insert_clip(c); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Leaves the project (the server goes), then closes the program: the call that was
  // running must have run on after the first and been stopped by the second, and the agent
  // must hear why.
  void leave_then_close(Agent& agent, const std::function<bool()>& still_running) {
    auto start = Clock::now();
    server.reset();
    EXPECT_LT(seconds_since(start), 5.0) << "leaving the project waited for the agent's call";
    EXPECT_TRUE(still_running()) << "leaving the project ended the agent's call";

    start = Clock::now();
    ov_mcp::ipc::stop_socket_clients();
    EXPECT_LT(seconds_since(start), 5.0) << "closing the program waited for the agent's call";

    auto answer = agent.answer();
    ASSERT_TRUE(answer.has_value()) << "no answer before the connection ended";
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_EQ((*answer)["result"]["isError"], true);
    EXPECT_EQ((*answer)["result"]["content"][0]["text"], std::string(kProgramClosedText));
    EXPECT_FALSE(agent.answer().has_value()) << "the connection stays open after the close";
  }

  std::unique_ptr<ov_mcp::ipc::SocketServer> server;
};

// A call that finished before the stop keeps its answer; one that failed after it says the
// program closed, whatever its own failure was.
TEST_F(SocketClose, AStoppedCallSaysTheProgramClosedAndAFinishedOneKeepsItsAnswer) {
  std::stop_source closing;
  closing.request_stop();
  auto call = [&](std::string_view tool, Value args) {
    Value params = {{"name", std::string(tool)}, {"arguments", std::move(args)}};
    return ov_mcp::server::handle_request(*hub, "agent", 1, "tools/call", std::move(params), nullptr, closing.get_token())
        .result.value_or(Value());
  };
  struct Case {
    const char* tool;
    Value args;
    bool closed;
  } cases[] = {
      {"render_frame_sheet", Value::object(), true},
      {"export_cut", {{"max_frames", 2}, {"width", 64}, {"height", 36}}, true},
      {"scene_3d_render_view", {{"width", 16}, {"height", 16}}, true},
      {"scene_3d_export_previs", {{"width", 16}, {"height", 16}}, true},
      {"get_project_state", Value::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Value result = call(c.tool, c.args);
    EXPECT_EQ(result.contains("isError"), c.closed);
    if (c.closed) {
      EXPECT_EQ(result["content"][0]["text"], std::string(kProgramClosedText));
    }
  }
  EXPECT_EQ(files_in("media/cache", ""), 0u);
  EXPECT_EQ(files_in("media/generated", ""), 0u);
}

class GpuSocketClose : public SocketClose {};

TEST_F(GpuSocketClose, ALongCutExportIsLeftRunningThenStoppedWhenTheProgramCloses) {
  add_clip(track_of_kind(TrackKind::Titles).id, cs::Title{"NIGHT DRIVE"}, 3000);
  Agent agent(server->path());
  ASSERT_TRUE(agent.connected());
  agent.call(1, "export_cut", {{"max_frames", 3000}, {"width", 1280}, {"height", 720}});
  // Running: its encoder has started and has a file to write, under a hidden temporary name.
  ASSERT_TRUE(eventually([&] { return !children_named("ffmpeg").empty() && files_in("media/cache", ".cut_") > 0; },
                         std::chrono::seconds(60)));

  leave_then_close(agent, [&] { return !children_named("ffmpeg").empty(); });
  EXPECT_TRUE(children_named("ffmpeg").empty()) << "the encoder was left running or unreaped";
  EXPECT_EQ(files_in("media/cache", "cut_") + files_in("media/cache", ".cut_"), 0u) << "the partly written cut stayed";
  EXPECT_EQ(files_in("media/cache", "mix_") + files_in("media/cache", ".mix_"), 0u);
}

TEST_F(GpuSocketClose, APrevisExportStopsBetweenFramesAndKeepsNothing) {
  std::stop_source closing;
  std::jthread closer([&] {
    eventually([] { return !children_named("ffmpeg").empty(); }, std::chrono::seconds(60));
    closing.request_stop();
  });
  const auto start = Clock::now();
  auto r = hub->scene_3d_export_previs_mp4("pbr", 60, 1280, 720, 20.0f, closing.get_token());
  EXPECT_LT(seconds_since(start), 60.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kProgramClosedText);
  EXPECT_TRUE(children_named("ffmpeg").empty());
  EXPECT_EQ(files_in("media/generated", "previs_"), 0u);
  EXPECT_TRUE(with_store([](auto& s) { return s.list_media_newest_first()->empty(); }));
}

}  // namespace
}  // namespace ov_hub_test

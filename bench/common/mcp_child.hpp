#pragma once
// `orvane mcp PROJECT` as a child with both pipes held here, driven the way an agent harness
// drives it: one request line, then lines read until the answer with that id (event
// notifications on the way are skipped). Reads go in large chunks, not single bytes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "ov/mcp/stdio.hpp"

extern char** environ;

namespace ov_bench {

class McpChild {
 public:
  McpChild() = default;
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;
  ~McpChild() { stop(); }

  bool start(const std::string& orvane, const std::filesystem::path& project) {
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string project_arg = project.string();
    char* argv[] = {const_cast<char*>(orvane.c_str()), const_cast<char*>("mcp"), project_arg.data(), nullptr};
    const int rc = posix_spawn(&pid_, orvane.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      stop();
      return false;
    }
    out_.emplace(to_child_);
    in_.emplace(from_child_);
    return true;
  }

  // Sends `"method":...,"params":...` as a request and waits for its answer. The answer line
  // in `answer` when asked for; milliseconds from writing to the whole answer, or -1.
  double round_trip(const std::string& method_and_params, std::string* answer = nullptr) {
    using Clock = std::chrono::steady_clock;
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id_++) + ",";
    const auto t0 = Clock::now();
    if (!out_->write_line(head + method_and_params + "}")) return -1;
    for (;;) {
      auto line = in_->next();
      if (!line) {
        std::fprintf(stderr, "reading the answer: %s\n", line.error().debug().c_str());
        return -1;
      }
      if (!*line) {
        std::fprintf(stderr, "orvane mcp ended its output\n");
        return -1;
      }
      if ((*line)->starts_with(head)) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (answer) *answer = std::move(**line);
        return ms;
      }
    }
  }

  // Closes the child's input (it ends at the end of its input) and reaps it.
  void stop() {
    out_.reset();
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    if (in_)
      for (auto line = in_->next(); line && *line; line = in_->next()) {
      }
    in_.reset();
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::optional<ov_mcp::server::Output> out_;
  std::optional<ov_mcp::server::LineReader> in_;
  int next_id_ = 1;
};

}  // namespace ov_bench

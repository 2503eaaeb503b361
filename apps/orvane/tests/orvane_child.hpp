#pragma once
// The built `orvane` program as a child process: one run to its end, or an MCP session over
// pipes.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/sys/process.hpp"

namespace orvane_test {

namespace sys = ov_core::sys;
using Env = std::vector<std::pair<std::string, std::string>>;

inline sys::ProcessResult orvane(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                 Env env = {}) {
  sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  spec.args = std::move(args);
  spec.stdin_data = std::move(input);
  spec.env = std::move(env);
  auto r = sys::run(spec);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : sys::ProcessResult{};
}

// A running `orvane mcp` with line-wise access to its standard output.
class McpSession {
 public:
  explicit McpSession(const std::filesystem::path& project, std::vector<std::string> extra = {}, Env env = {}) {
    sys::ProcessSpec spec;
    spec.program = ORVANE_EXE;
    spec.args = {"mcp", project.string()};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.env = std::move(env);
    spec.stdin_pipe = true;
    auto c = sys::Child::spawn(spec);
    if (!c) throw std::runtime_error(c.error());
    child_.emplace(std::move(*c));
  }

  void send(const std::string& line) { ASSERT_TRUE(child_->write_stdin(line + "\n").has_value()); }
  // Bytes as they are: a piece of a line, or several lines.
  void send_raw(std::string_view bytes) { ASSERT_TRUE(child_->write_stdin(bytes).has_value()); }

  int pid() const { return child_->pid(); }

  // The next line of output, or none at its end.
  std::optional<std::string> line() {
    std::string out;
    std::byte b{};
    for (;;) {
      auto n = child_->read_stdout(std::span<std::byte>(&b, 1));
      if (!n || *n == 0) return out.empty() ? std::nullopt : std::optional<std::string>(out);
      if (static_cast<char>(b) == '\n') return out;
      out.push_back(static_cast<char>(b));
    }
  }

  // The next line that is not a notification; notifications seen on the way are kept.
  std::string answer() {
    for (;;) {
      auto l = line();
      if (!l) return "<end of output>";
      if (!is_notification(*l)) return *l;
      notifications.push_back(*l);
    }
  }

  // Notifications, kept or read, until `count` of them are there (fewer at the end of output).
  const std::vector<std::string>& notifications_until(size_t count) {
    while (notifications.size() < count) {
      auto l = line();
      if (!l) break;
      if (is_notification(*l)) notifications.push_back(*l);
    }
    return notifications;
  }

  // Event and resource notifications: their keys are sorted, so "method" comes right after
  // "jsonrpc", where an answer has its "id".
  static bool is_notification(const std::string& l) {
    return l.starts_with(R"({"jsonrpc":"2.0","method":"notifications/)");
  }

  sys::ExitStatus finish() {
    child_->close_stdin();
    while (auto l = line())
      if (is_notification(*l)) notifications.push_back(*l);
    return child_->wait().value();
  }

  std::string stderr_text() const { return child_->stderr_bytes(); }

  std::vector<std::string> notifications;

 private:
  std::optional<sys::Child> child_;
};

}  // namespace orvane_test

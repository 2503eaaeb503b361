#pragma once
// The MCP loop of the command-line program: one agent harness on standard input and output.
// Each input line is one JSON-RPC message; each answer and each core-event notification is
// one line of compact JSON on the output, written whole under one lock so lines never mix.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "ov/mcp/hub.hpp"
#include "ov/mcp/jsonrpc.hpp"

namespace ov_mcp::server {

inline constexpr std::string_view kEventMethod = "notifications/orvane/event";

// An input/output failure of the loop, with a short kind name ("BrokenPipe", "InvalidData").
struct IoError {
  std::string kind;
  std::string message;

  // `Io { kind: BrokenPipe, message: "Broken pipe" }`
  std::string debug() const;
  static IoError from_errno(int err);
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Reads lines from a file descriptor in reads of up to 64 KiB. A line ends at "\n" (a "\r"
// before it is dropped); the last line may lack the "\n". Lines must be valid UTF-8.
// A reader given `max_line` bytes refuses a longer line with an InvalidData error, so a
// peer cannot make it hold an endless line in memory.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = SIZE_MAX) : fd_(fd), max_line_(max_line) {}
  // The next line, none at the end of input, or the read error.
  std::expected<std::optional<std::string>, IoError> next();
  // Whether the last error was a line longer than `max_line`.
  bool line_too_long() const { return too_long_; }

 private:
  std::unexpected<IoError> too_long();

  int fd_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
  bool too_long_ = false;
};

// The shared output: whole lines written and flushed under one lock.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Writes `text`, then "\n". The first failure is returned; the lock is released in any case.
  std::expected<void, IoError> write_line(std::string_view text);

 private:
  std::mutex mu_;
  int fd_;
};

// Writes every byte of `first`, then of `second`, in as few calls as the descriptor allows. On
// a socket (`Target::Socket`) a peer that has gone gives EPIPE rather than a signal.
enum class Target : uint8_t { Pipe, Socket };
std::expected<void, IoError> write_all(int fd, std::string_view first, std::string_view second, Target target);

// Writes one response as a line of compact JSON.
std::expected<void, IoError> write_json(Output& out, const JsonRpcResponse& response);

// The notification line of one core event: {"jsonrpc":"2.0","method":...,"params":event}.
std::string event_notification(const ov_core::CoreEvent& event);

// Serves `agent_id` until the input ends (success) or reading the input or writing an
// answer fails (that error; the agent then stays registered, as the process is ending).
std::expected<void, IoError> run_stdio_server(hub::MultiAgentHub hub, std::string agent_id, int in_fd = 0,
                                              int out_fd = 1);

}  // namespace ov_mcp::server

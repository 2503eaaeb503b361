#pragma once
// The MCP loop of the command-line program: one agent harness on standard input and output.
// Each input line is one JSON-RPC message; each answer and each core-event notification is
// one line of compact JSON on the output, written whole under one lock so lines never mix.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/mcp/hub.hpp"
#include "ov/mcp/jsonrpc.hpp"

namespace ov_mcp::server {

class Subscriptions;

inline constexpr std::string_view kEventMethod = "notifications/orvane/event";
// The longest request line an agent's connection reads, on standard input and on the project
// socket alike.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// An input/output failure of the loop, with a short kind name ("BrokenPipe", "InvalidData").
struct IoError {
  std::string kind;
  std::string message;

  // `Io { kind: BrokenPipe, message: "Broken pipe" }`
  std::string debug() const;
  static IoError from_errno(int err);
  friend bool operator==(const IoError&, const IoError&) = default;
};

// What a reader with a bound does with a longer line.
enum class OverlongLine : uint8_t {
  Fail,  // refuse it as soon as it passes the bound; the reader is done
  Skip,  // read it to its end without keeping it, then refuse it; the next line follows
};

// Reads lines from a file descriptor in reads of up to 64 KiB. A line ends at "\n" (a "\r"
// before it is dropped); the last line may lack the "\n". Lines must be valid UTF-8.
// A reader given `max_line` bytes refuses a longer line with an InvalidData error, so a
// peer cannot make it hold an endless line in memory; with OverlongLine::Skip it holds no
// more of that line than the bound and a read, and goes on with the next line when asked.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = SIZE_MAX, OverlongLine overlong = OverlongLine::Fail)
      : fd_(fd), max_line_(max_line), overlong_(overlong) {}
  // The next line, none at the end of input, or the read error.
  std::expected<std::optional<std::string>, IoError> next();
  // Whether the last error was a line longer than `max_line`.
  bool line_too_long() const { return too_long_; }
  size_t max_line() const { return max_line_; }

 private:
  std::unexpected<IoError> too_long();
  // Reads up to 64 KiB more onto the buffer: the count read, 0 at the end of input.
  std::expected<size_t, IoError> read_more();
  // Drops input up to and including the next "\n" (or to the end of input).
  std::expected<void, IoError> skip_rest_of_line();

  int fd_;
  size_t max_line_;
  OverlongLine overlong_;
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

// An agent connection's notifications, whatever carries them: each core event of `events` as a
// notification line, then a resource-updated line for each of `subscriptions` (none when null)
// that the event, or a library change of `library_changes`, touched. Each line goes to `write`;
// it ends when the event receiver closes or lags behind, `write` returns false, or `stop` is
// requested.
void forward_notifications(std::stop_token stop, hub::MultiAgentHub::EventReceiver events,
                           hub::MultiAgentHub::LibraryChangeReceiver library_changes,
                           const Subscriptions* subscriptions,
                           const std::function<bool(std::string_view line)>& write);

// The answer to a request line longer than `max_line` bytes, which was read and dropped:
// -32600 with a null id, naming the bound.
JsonRpcResponse overlong_line_response(size_t max_line);

// Serves `agent_id` until the input ends (success) or reading the input or writing an
// answer fails (that error; the agent then stays registered, as the process is ending). A
// line longer than kMaxLineBytes is dropped and answered with overlong_line_response; the
// session goes on.
std::expected<void, IoError> run_stdio_server(hub::MultiAgentHub hub, std::string agent_id, int in_fd = 0,
                                              int out_fd = 1);

}  // namespace ov_mcp::server

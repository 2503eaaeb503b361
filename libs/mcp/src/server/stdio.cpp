#include "ov/mcp/stdio.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ov/core/text.hpp"
#include "ov/mcp/server.hpp"
#include "ov/project/events.hpp"

namespace ov_mcp::server {

namespace json = ov_core::json;

std::string IoError::debug() const { return fmt::format("Io {{ kind: {}, message: {} }}", kind, json::quote(message)); }

IoError IoError::from_errno(int err) {
  std::string_view kind = "Other";
  switch (err) {
    case EPIPE: kind = "BrokenPipe"; break;
    case ECONNRESET: kind = "ConnectionReset"; break;
    case EBADF:
    case EINVAL: kind = "InvalidInput"; break;
    case EAGAIN: kind = "WouldBlock"; break;
    case ENOSPC: kind = "StorageFull"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    default: break;
  }
  return IoError{std::string(kind), std::strerror(err)};
}

// ---- Input ----

namespace {
// Large reads: an answer can be a whole project on one line.
constexpr size_t kChunk = 64 * 1024;
}  // namespace

std::unexpected<IoError> LineReader::too_long() {
  too_long_ = true;
  return std::unexpected(IoError{"InvalidData", fmt::format("input line is longer than {} bytes", max_line_)});
}

std::expected<size_t, IoError> LineReader::read_more() {
  // A bounded reader holds at most the bound and two bytes of an unfinished line: its last
  // byte may be a "\r" that comes off, and the byte after that shows it too long.
  const size_t limit = max_line_ > SIZE_MAX / 4 ? SIZE_MAX : max_line_ + 2;
  for (;;) {
    const size_t had = buffer_.size();
    const size_t room = std::min(kChunk, limit - had);
    if (buffer_.capacity() < had + room) {
      // Grown by doubling here: this library's resize_and_overwrite keeps the exact size asked
      // as the capacity, which would copy a long line once per read. Near the bound it grows
      // to the bound at once rather than to twice the bound, through one more copy.
      size_t want = std::max(2 * buffer_.capacity(), had + room);
      if (limit != SIZE_MAX && want > limit / 2) want = limit;
      buffer_.reserve(want);
    }
    ssize_t n = 0;
    int err = 0;
    buffer_.resize_and_overwrite(had + room, [&](char* p, size_t) {
      n = ::read(fd_, p + had, room);
      if (n < 0) err = errno;
      return had + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) eof_ = true;
    return static_cast<size_t>(n);
  }
}

std::expected<void, IoError> LineReader::skip_rest_of_line() {
  // Nothing of the line is kept, and the room it took is given back.
  std::string().swap(buffer_);
  start_ = 0;
  while (!eof_) {
    auto got = read_more();
    if (!got) return std::unexpected(got.error());
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      buffer_.erase(0, nl + 1);
      return {};
    }
    buffer_.clear();
  }
  return {};
}

std::expected<std::optional<std::string>, IoError> LineReader::next() {
  too_long_ = false;
  size_t scan = start_;
  for (;;) {
    size_t nl = buffer_.find('\n', scan);
    size_t begin = start_;
    size_t end = 0;
    if (nl != std::string::npos) {
      end = nl;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      start_ = nl + 1;
    } else if (eof_) {
      if (start_ >= buffer_.size()) return std::optional<std::string>{};
      end = buffer_.size();
      start_ = buffer_.size();
    }
    if (nl != std::string::npos || eof_) {
      if (end - begin > max_line_) return too_long();
      const std::string_view line = std::string_view(buffer_).substr(begin, end - begin);
      if (!ov_core::text::is_valid_utf8(line))
        return std::unexpected(IoError{"InvalidData", "input line is not valid UTF-8"});
      // A copy: the buffer keeps its capacity, and its pages, for the next long line.
      return std::optional<std::string>(std::in_place, line);
    }
    // The unfinished line may still lose a "\r" before its "\n".
    if (size_t pending = buffer_.size() - start_; pending > 0 && pending - 1 > max_line_) {
      if (overlong_ == OverlongLine::Skip)
        if (auto skipped = skip_rest_of_line(); !skipped) return std::unexpected(skipped.error());
      return too_long();
    }
    // Keep only the unfinished line, then read more of it straight into the buffer.
    buffer_.erase(0, start_);
    start_ = 0;
    scan = buffer_.size();
    if (auto got = read_more(); !got) return std::unexpected(got.error());
  }
}

// ---- Output ----

std::expected<void, IoError> write_all(int fd, std::string_view first, std::string_view second, Target target) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = 0;
    if (target == Target::Socket) {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(fd, parts, 2);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    auto done = static_cast<size_t>(n);
    const size_t from_first = std::min(done, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(done - from_first);
  }
  return {};
}

std::expected<void, IoError> Output::write_line(std::string_view text) {
  std::lock_guard lock(mu_);
  // The text and its "\n" go out together, without copying the text (it can be a whole project).
  return write_all(fd_, text, "\n", Target::Pipe);
}

std::expected<void, IoError> write_json(Output& out, const JsonRpcResponse& response) {
  return out.write_line(to_line(response));
}

JsonRpcResponse overlong_line_response(size_t max_line) {
  return JsonRpcResponse::failure(Value(), kInvalidRequest,
                                  fmt::format("Invalid Request: line longer than {} bytes", max_line));
}

std::string event_notification(const ov_core::CoreEvent& event) {
  Value note = Value::object();
  note["jsonrpc"] = "2.0";
  note["method"] = std::string(kEventMethod);
  note["params"] = ov_core::commands::event_to_json(event);
  return json::print(note);
}

void forward_notifications(std::stop_token stop, hub::MultiAgentHub::EventReceiver events,
                           hub::MultiAgentHub::LibraryChangeReceiver library_changes,
                           const Subscriptions* subscriptions,
                           const std::function<bool(std::string_view line)>& write) {
  using ov_core::sys::RecvStatus;
  while (!stop.stop_requested()) {
    if (subscriptions != nullptr)
      for (const std::string& line : library_change_notifications(library_changes, *subscriptions))
        if (!write(line)) return;
    auto got = events.recv_for(std::chrono::milliseconds(50));
    if (got.status == RecvStatus::Empty) continue;
    // Closed, or so far behind that events were lost: no more notifications.
    if (got.status != RecvStatus::Value) return;
    std::string text;
    try {
      text = event_notification(*got.value);
    } catch (const std::exception&) {
      continue;
    }
    if (!write(text)) return;
    if (subscriptions == nullptr) continue;
    for (const std::string& uri : subscriptions->changed_by(*got.value))
      if (!write(resource_updated_notification(uri))) return;
  }
}

// ---- The loop ----

namespace {

constexpr int kOutputPipeBytes = 1 << 20;

}  // namespace

std::expected<void, IoError> run_stdio_server(hub::MultiAgentHub hub, std::string agent_id, int in_fd, int out_fd) {
  hub.register_agent(agent_id);
  auto rx = hub.subscribe_events();
  auto library_changes = hub.subscribe_library_changes();
  // A whole project's state is one answer line: a pipe that holds it lets it go out in one
  // write. Not a pipe, or over the system's limit: the default size serves as well.
  (void)::fcntl(out_fd, F_SETPIPE_SZ, kOutputPipeBytes);
  Output out(out_fd);
  Subscriptions subscriptions;
  // Write failures are ignored here: the next answer's write decides whether the loop ends.
  std::jthread forwarder(forward_notifications, std::move(rx), std::move(library_changes), &subscriptions,
                         [&out](std::string_view line) {
                           (void)out.write_line(line);
                           return true;
                         });
  // A line past the bound is read through and dropped, never held: an agent cannot make the
  // program keep an endless line in memory, and a mistaken one learns why it got no answer.
  LineReader reader(in_fd, kMaxLineBytes, OverlongLine::Skip);

  for (;;) {
    auto line = reader.next();
    if (!line && reader.line_too_long()) {
      if (auto w = write_json(out, overlong_line_response(reader.max_line())); !w) return std::unexpected(w.error());
      continue;
    }
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    if (ov_core::text::trim(**line).empty()) continue;

    auto request = read_request(**line);
    if (!request) {
      auto reply = JsonRpcResponse::failure(Value(), kParseError, "Parse error: " + request.error().message);
      if (auto w = write_json(out, reply); !w) return std::unexpected(w.error());
      continue;
    }
    // Without an id the line is a notification: nothing runs and nothing is answered.
    if (!request->id) continue;
    auto reply = handle_request(hub, agent_id, std::move(*request->id), request->method, std::move(request->params),
                                &subscriptions);
    if (auto w = write_json(out, reply); !w) return std::unexpected(w.error());
  }

  forwarder.request_stop();
  forwarder.join();
  hub.unregister_agent(agent_id);
  return {};
}

}  // namespace ov_mcp::server

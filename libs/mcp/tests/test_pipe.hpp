#pragma once
// A pipe for tests that play one end of a line protocol.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace ov_mcp_test {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void write(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::write(write_end, s.data(), s.size());
      if (n <= 0) throw std::runtime_error("write");
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything left to read; the write end must be closed.
  std::string drain() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

}  // namespace ov_mcp_test

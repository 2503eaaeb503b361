#pragma once
// Starting a child process, shared by run() and Child: the pipes of its std streams, the
// launch on the spawner thread, and the reaping of a child that ended.
#include <sys/types.h>

#include <expected>
#include <string>

#include "ov/core/sys/process.hpp"
#include "ov/core/sys/unique_fd.hpp"

namespace ov_core::sys::detail {

// The text of an errno value.
std::string errno_message(int err);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends are both above the std streams.
std::expected<Pipe, std::string> make_pipe();

ExitStatus decode_status(int raw);

// Waits for the child to end and reaps it.
ExitStatus wait_blocking(pid_t pid);

// Parent-side ends of a freshly started child.
struct Spawned {
  pid_t pid = -1;
  UniqueFd in;   // write end of the child's stdin, when piped
  UniqueFd out;  // read end of the child's stdout, when captured
  UniqueFd err;  // read end of the child's stderr, when captured
};

// Starts the program of `spec` with its stdin a pipe (`pipe_stdin`) or /dev/null, and its
// stdout and stderr captured or sent to /dev/null, as its capture flags ask.
std::expected<Spawned, std::string> start(const ProcessSpec& spec, bool pipe_stdin);

}  // namespace ov_core::sys::detail

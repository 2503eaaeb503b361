#pragma once
// Child processes: the one way the product starts another program.
//
// A program is started from an argv vector, never through a shell. Its
// executable is an absolute path or a bare name looked up on PATH. Pipes are
// close-on-exec in the parent, the child gets only fds 0-2 and the descriptors
// its spec passes on (every other fd is closed before exec) and default signal
// dispositions, so an ignored SIGPIPE in this process does not leak into the
// child.
//
// A child never outlives this program: it is killed (SIGKILL) when the program
// ends, however it ends, SIGKILL included. Children are started by one thread
// that lives as long as the program, so a child started by a thread that then
// ends runs on.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_core::sys {

// Makes writes to a closed pipe or socket fail with EPIPE instead of killing the
// process. Both programs call it first thing in main.
void ignore_sigpipe();

// Caps the C heap at one arena a core. Left alone, glibc gives threads up to eight arenas a
// core, and each keeps the memory its threads freed. The desktop program runs tens of threads
// for hours (decoders, thumbnail and sound workers): a cut played through held tens of megabytes
// more, in pieces no thread reused, and playing cost a tenth of a core more. The desktop calls it
// first thing in main. The command line does not: its exports ran 3-5% slower with the cap
// (threads waiting on the shared arenas), and it holds no threads for long.
void limit_heap_arenas();

// Absolute path of an executable: `name` itself when it is an absolute path to
// an executable file, otherwise the first match in the absolute entries of PATH
// (relative and empty PATH entries are skipped). Nothing when not found.
std::optional<std::filesystem::path> find_program(std::string_view name);

struct ProcessSpec {
    std::string program;                // absolute path, or a name looked up on this process's PATH
    std::vector<std::string> args;      // argv[1..]; argv[0] is `program` as given
    std::filesystem::path working_dir;  // empty: the parent's
    // Set on top of the inherited environment (replacing a variable of the same name).
    std::vector<std::pair<std::string, std::string>> env;
    // run(): written to the child's stdin, which is then closed. Without it
    // stdin is /dev/null. Not accepted by Child::spawn (use stdin_pipe).
    std::optional<std::string> stdin_data;
    bool stdin_pipe = false;      // Child only: stdin stays open for write_stdin()
    bool capture_stdout = true;   // false: stdout goes to /dev/null
    bool capture_stderr = true;   // false: stderr goes to /dev/null
    // Capacity asked for the stdout pipe (F_SETPIPE_SZ), for children that
    // stream bulk output such as raw video frames: fewer, longer writes and
    // wake-ups. 0 keeps the system's default. Best effort: the kernel rounds
    // it up to whole pages and an unprivileged process is held to
    // /proc/sys/fs/pipe-max-size, which then applies instead.
    std::size_t stdout_pipe_size = 0;
    // The same for the stdin pipe of a child fed bulk input (an encoder fed frames).
    std::size_t stdin_pipe_size = 0;
    // Descriptors of this process that the child keeps open under the same
    // numbers (each above 2). A writer passes the locked descriptor of the
    // temporary its child writes into (see OwnedTemp): the lock then lasts as
    // long as the child, so a sweep never removes a file that a child still
    // writes, even after the writer itself is gone.
    std::vector<int> inherit_fds;
    // run() only: the child is killed (SIGKILL) when it runs longer.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ExitStatus {
    int exit_code = -1;  // the child's exit status; -1 when a signal ended it
    int signal = 0;      // the signal that ended the child, 0 when it exited

    bool success() const { return signal == 0 && exit_code == 0; }
};

struct ProcessResult {
    ExitStatus status;
    bool timed_out = false;     // the time-out ran out and the child was killed
    bool stopped = false;       // a stop request came first and the child was killed
    std::string stdout_bytes;   // empty unless captured
    std::string stderr_bytes;   // empty unless captured

    bool success() const { return !timed_out && !stopped && status.success(); }
};

// Runs a program to its end: feeds stdin_data, collects stdout and stderr
// (one poll loop, so no pipe can fill up and stall either side). The error is
// for a program that could not be started; a failing program is a result.
// A child that stops reading its stdin early is not an error: the rest of the
// input is dropped.
std::expected<ProcessResult, std::string> run(const ProcessSpec& spec);
// The same, ended early by a stop request: the child is killed and reaped at once (output it
// left open through a grandchild is abandoned) and the result says `stopped`. A request made
// before the call starts nothing and gives a stopped result at once.
std::expected<ProcessResult, std::string> run(const ProcessSpec& spec, std::stop_token stop);

// A running child for streaming use: write its stdin while it runs, read its
// stdout in pieces of exact sizes (raw video frames), while its stderr is
// drained on a background thread so the child never blocks on it.
//
// Methods may be called from different threads only when they use different
// streams (one thread writing stdin, another reading stdout). The owner may
// kill() while another thread is blocked in those, to end them; wait() only
// once no other thread is inside write_stdin() or read_stdout(). The
// destructor kills and reaps a child still running. A moved-from Child may
// only be destroyed or assigned to.
class Child {
public:
    static std::expected<Child, std::string> spawn(const ProcessSpec& spec);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const;

    // Writes all of `bytes` (blocking while the pipe is full). Fails when stdin
    // is not a pipe, was closed, or the child closed its end (EPIPE).
    std::expected<void, std::string> write_stdin(std::string_view bytes);
    // Sends end-of-file to the child. Idempotent.
    void close_stdin();

    // Fills `buffer` from stdout, blocking until it is full or the stream ends.
    // Returns the count read: short only at end of stream (0 when already there).
    std::expected<std::size_t, std::string> read_stdout(std::span<std::byte> buffer);

    // Closes stdin and stdout (unread output is dropped; a child still writing
    // gets EPIPE), waits for the child to end and for its stderr to reach end of
    // stream. Calling it again returns the same status.
    std::expected<ExitStatus, std::string> wait();

    // Reaps the child if it has ended, without waiting: its status then (and on every later
    // call), nothing while it runs. A child reaped here needs no wait().
    std::optional<ExitStatus> try_wait();

    // Sends a signal to the child unless it has already been reaped.
    void kill(int signal_number = SIGKILL);

    // What the child wrote to stderr so far (all of it after wait()). Only the
    // last MiB is kept, which holds the error message of a long-running encoder.
    std::string stderr_bytes() const;
    // The last `max_bytes` of it, and when its last bytes arrived (none yet: the epoch), for a
    // child that reports its progress there as it runs.
    struct StderrTail {
        std::string text;
        std::chrono::steady_clock::time_point arrived{};
    };
    StderrTail stderr_tail(std::size_t max_bytes) const;

    struct State;

private:
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ov_core::sys

/*
 * Runs child programs in two ways, both started through detail::start. run() drives a child from
 * start to end in one poll loop that feeds stdin, collects output and watches for exit, a stop
 * request and the deadline. Child instead leaves writing, reading and waiting to its caller, while
 * a thread of its own drains stderr so the child can't block on it. Both record when the pid has
 * been reaped, because from then on the number may belong to another process and must not be
 * signalled or waited for.
 */
#include "ov/core/sys/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ov/core/sys/unique_fd.hpp"
#include "spawn.hpp"

namespace ov_core::sys {

using detail::decode_status;
using detail::errno_message;
using detail::make_pipe;
using detail::start;
using detail::wait_blocking;

// Applies to the whole process. A write to a child that has closed its stdin then fails with
// EPIPE, which run() and write_stdin() handle, instead of ending this program. Children don't
// inherit this: the spawner resets their signals before exec.
void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void limit_heap_arenas() {
    // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that
    // too.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    (void)::mallopt(M_ARENA_MAX, static_cast<int>(cores));
}

// A name with a slash bypasses PATH and must be absolute: "/bin/ls" is tested as it stands,
// "bin/ls" is refused because its meaning would hang on the current folder.
std::optional<std::filesystem::path> find_program(std::string_view name) {
    auto executable = [](const std::filesystem::path& candidate) {
        std::error_code ec;
        // access() alone would accept folders, whose execute bit means search.
        return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        if (path.is_absolute() && executable(path)) return path;
        return std::nullopt;
    }
    const char* env_path = std::getenv("PATH");
    std::string_view search = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = search.find(':');
        // Without a further colon this takes the whole rest, so the last entry is still tried
        // before the loop ends.
        std::filesystem::path dir(search.substr(0, colon));
        // Skips relative entries and empty ones, which a shell reads as the current folder:
        // ":/usr/bin" searches /usr/bin only.
        if (dir.is_absolute()) {
            auto candidate = dir / name;
            if (executable(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<ProcessResult, std::string> run(const ProcessSpec& spec) { return run(spec, std::stop_token()); }

std::expected<ProcessResult, std::string> run(const ProcessSpec& spec, std::stop_token stop) {
    ProcessResult result;
    if (stop.stop_requested()) {
        result.stopped = true;
        return result;
    }
    // A stop request wakes the poll below through this pipe.
    UniqueFd stop_read, stop_write;
    // The default token of the overload above can never be stopped and needs no pipe.
    if (stop.stop_possible()) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        stop_read = std::move(p->read);
        stop_write = std::move(p->write);
        ::fcntl(stop_write.get(), F_SETFL, O_NONBLOCK);
    }
    // Runs on the thread that requests the stop, or inside emplace() if the request has already
    // come. The write end is non-blocking, so the requester is never held up.
    auto wake_on_stop = [fd = stop_write.get()] {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    };
    // Declared after the pipe ends so that it is destroyed before them: its destructor waits for a
    // callback running on another thread, which therefore can't write to a closed descriptor.
    std::optional<std::stop_callback<decltype(wake_on_stop)>> on_stop;
    if (stop_write) on_stop.emplace(stop, wake_on_stop);

    auto spawned = start(spec, spec.stdin_data.has_value());
    if (!spawned) return std::unexpected(spawned.error());

    std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
    // A blocking write of input larger than the pipe would hang here while the child, stuck on a
    // full stdout, waits for this loop to read.
    if (spawned->in) ::fcntl(spawned->in.get(), F_SETFL, O_NONBLOCK);
    // Closed at once so the child sees end of file.
    if (input.empty()) spawned->in.reset();

    // Readable once the child has ended; without it (old kernels) waitpid is polled.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));
    bool exited = false;
    auto reap_if_exited = [&] {
        int raw = 0;
        if (!exited && ::waitpid(spawned->pid, &raw, WNOHANG) == spawned->pid) {
            result.status = decode_status(raw);
            exited = true;
        }
    };

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (spec.timeout) deadline = Clock::now() + *spec.timeout;

    char buffer[65536];
    // The child's exit alone doesn't end the loop: output may still sit in the pipes, so it goes
    // on until they reach end of file.
    while (spawned->in || spawned->out || spawned->err || !exited) {
        int wait_ms = -1;
        if (!exited && !exit_fd) wait_ms = 20;
        if (deadline) {
            // Rounded up, since 0.4 ms cut to 0 would make poll return at once and spin until the
            // deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            left = std::max<decltype(left)>(left, 0);
            // -1 means no limit and can't go through min(); with both limits the shorter wins, so
            // 20 and 5 give 5.
            wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
        }

        // One slot for each of the five descriptors watched below; closed ones are left out.
        pollfd fds[5];
        nfds_t count = 0;
        auto watch = [&](const UniqueFd& fd, short events) {
            if (fd) fds[count++] = pollfd{fd.get(), events, 0};
        };
        watch(spawned->in, POLLOUT);
        watch(spawned->out, POLLIN);
        watch(spawned->err, POLLIN);
        // The pidfd stays readable after the exit, so watching it further would turn the loop into
        // a busy one.
        if (!exited) watch(exit_fd, POLLIN);
        watch(stop_read, POLLIN);

        int ready = ::poll(fds, count, wait_ms);
        // EINTR is no failure: ready is -1, so the descriptors are skipped and the checks below
        // still run.
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            if (!exited) {
                ::kill(spawned->pid, SIGKILL);
                wait_blocking(spawned->pid);
            }
            return std::unexpected(fmt::format("cannot watch {}: {}", spec.program, errno_message(err)));
        }

        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            if (fd == stop_read.get()) continue;  // handled after the loop over the fds
            if (spawned->in && fd == spawned->in.get()) {
                ssize_t n = ::write(fd, input.data(), input.size());
                // A write may take only part; the rest waits for the next POLLOUT.
                if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
                // EPIPE: the child stopped reading; the rest of the input is dropped.
                if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) spawned->in.reset();
            } else if (fd != exit_fd.get()) {
                UniqueFd& source = spawned->out && fd == spawned->out.get() ? spawned->out : spawned->err;
                std::string& sink = &source == &spawned->out ? result.stdout_bytes : result.stderr_bytes;
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    sink.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    source.reset();
                }
            }
        }

        reap_if_exited();
        // Tested before the deadline, so when both have come only `stopped` is set. A status
        // already reaped is kept.
        if (stop.stop_requested()) {
            if (!exited) {
                ::kill(spawned->pid, SIGKILL);
                result.status = wait_blocking(spawned->pid);
                exited = true;
            }
            result.stopped = true;
            break;
        }
        // Past the deadline: a child still running is killed; output still open
        // (held by a grandchild) is abandoned.
        if (deadline && Clock::now() >= *deadline && (!exited || spawned->out || spawned->err)) {
            if (!exited) {
                ::kill(spawned->pid, SIGKILL);
                result.status = wait_blocking(spawned->pid);
                exited = true;
            }
            result.timed_out = true;
            break;
        }
    }
    if (!exited) result.status = wait_blocking(spawned->pid);
    return result;
}

// ---------------------------------------------------------------------------

namespace {
// 1 MiB. The stored text is cut back to this only after it passes 2 MiB, so readers must apply
// their own limit.
constexpr std::size_t kStderrKept = 1 << 20;
}

// Kept on the heap so its address holds while the owning Child is moved: the drain thread has a
// raw pointer to it. err_mutex guards err_text and err_arrived, which that thread writes.
struct Child::State {
    pid_t pid = -1;
    bool reaped = false;
    ExitStatus status;
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
    mutable std::mutex err_mutex;
    std::string err_text;
    // When the latest piece of stderr was read; stays at the clock's epoch until there is one.
    std::chrono::steady_clock::time_point err_arrived{};
    std::jthread err_drain;

    void drain_stderr(std::stop_token stop) {
        char buffer[16384];
        while (!stop.stop_requested()) {
            pollfd p{err.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, 100);  // wakes up now and then to notice a stop request
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) continue;
            ssize_t n = ::read(err.get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            // Taken before the lock, so waiting for a reader doesn't make the output look newer.
            const auto arrived = std::chrono::steady_clock::now();
            std::lock_guard lock(err_mutex);
            err_text.append(buffer, static_cast<std::size_t>(n));
            err_arrived = arrived;
            // Trim in large steps so the copy cost stays linear.
            if (err_text.size() > 2 * kStderrKept) err_text.erase(0, err_text.size() - kStderrKept);
        }
    }

    // Kills a child that was never waited for. The drain is asked to stop rather than left to
    // reach end of file, because a grandchild may still hold stderr open; it notices within about
    // 100 ms.
    ~State() {
        in.reset();
        out.reset();
        if (!reaped) {
            ::kill(pid, SIGKILL);
            wait_blocking(pid);
        }
        if (err_drain.joinable()) {
            err_drain.request_stop();
            err_drain.join();
        }
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete and can be deleted. Assigning over a Child destroys its
// old State and so kills a child still running. A moved-from Child has no State, and its methods
// must not be called.
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, std::string> Child::spawn(const ProcessSpec& spec) {
    if (spec.stdin_data) return std::unexpected(std::string("stdin_data is for run(); a Child takes stdin_pipe"));
    auto spawned = start(spec, spec.stdin_pipe);
    if (!spawned) return std::unexpected(spawned.error());
    auto state = std::make_unique<State>();
    // Set before anything can fail: the destructor would pass a leftover -1 to kill(), which
    // signals every process it may. From here on the State owns the child, so if the thread can't
    // start, the child is killed and reaped.
    state->pid = spawned->pid;
    state->in = std::move(spawned->in);
    state->out = std::move(spawned->out);
    state->err = std::move(spawned->err);
    if (state->err) state->err_drain = std::jthread([s = state.get()](std::stop_token stop) { s->drain_stderr(stop); });
    return Child(std::move(state));
}

int Child::pid() const { return state_->pid; }

// Blocks until the pipe has taken all bytes. If the child answers while it reads, stdout must be
// read meanwhile, or both sides can end up waiting on full pipes.
std::expected<void, std::string> Child::write_stdin(std::string_view bytes) {
    if (!state_->in) return std::unexpected(std::string("stdin is not open"));
    while (!bytes.empty()) {
        ssize_t n = ::write(state_->in.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) return std::unexpected(std::string("the child closed its stdin"));
            return std::unexpected(fmt::format("cannot write to the child: {}", errno_message(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void Child::close_stdin() { state_->in.reset(); }

// Waits until the buffer is full or the stream ends, so a short count means end of file: 10 bytes
// and then the end give 10 for a buffer of 16, and the next call gives 0.
std::expected<std::size_t, std::string> Child::read_stdout(std::span<std::byte> buffer) {
    if (!state_->out) return std::unexpected(std::string("stdout is not captured"));
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t n = ::read(state_->out.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("cannot read from the child: {}", errno_message(errno)));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::expected<ExitStatus, std::string> Child::wait() {
    State& s = *state_;
    if (s.reaped) return s.status;
    // End of file lets a child that reads all its input finish, and closing stdout keeps one from
    // blocking on a full pipe nobody reads. Output not yet read is lost, so read it before
    // waiting.
    s.in.reset();
    s.out.reset();
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(s.pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return std::unexpected(fmt::format("cannot wait for the child: {}", errno_message(errno)));
    s.status = decode_status(raw);
    s.reaped = true;
    if (s.err_drain.joinable()) s.err_drain.join();  // runs to end of stream now that the child is gone
    return s.status;
}

std::optional<ExitStatus> Child::try_wait() {
    State& s = *state_;
    if (s.reaped) return s.status;
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(s.pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
    }
    // waitpid gives 0 while the child runs and -1 on failure; both yield nullopt and leave the
    // pipes open.
    if (got != s.pid) return std::nullopt;
    s.status = decode_status(raw);
    s.reaped = true;
    s.in.reset();
    s.out.reset();
    if (s.err_drain.joinable()) s.err_drain.join();
    return s.status;
}

// Only sends the signal; the child still has to be reaped. One that has ended but isn't reaped
// keeps its pid, so the signal can't reach another process.
void Child::kill(int signal_number) {
    if (!state_->reaped) ::kill(state_->pid, signal_number);
}

std::string Child::stderr_bytes() const {
    std::lock_guard lock(state_->err_mutex);
    if (state_->err_text.size() <= kStderrKept) return state_->err_text;
    return state_->err_text.substr(state_->err_text.size() - kStderrKept);
}

Child::StderrTail Child::stderr_tail(std::size_t max_bytes) const {
    std::lock_guard lock(state_->err_mutex);
    const std::string& t = state_->err_text;
    // Compared before subtracting, as the unsigned difference would wrap: 10 stored bytes with a
    // limit of 4 start at 6, with a limit of 20 at 0. Text and time are read under one lock and so
    // belong together.
    const std::size_t from = t.size() > max_bytes ? t.size() - max_bytes : 0;
    return {t.substr(from), state_->err_arrived};
}

}  // namespace ov_core::sys

// The spawner: every child process of this program is started here.
#include "spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace ov_core::sys::detail {

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

// Keeps pipe ends off 0-2 (possible when this process runs with a closed std
// stream): dup2 onto the same number would leave close-on-exec set.
std::expected<UniqueFd, std::string> above_std_streams(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(fmt::format("cannot move pipe: {}", errno_message(errno)));
  return UniqueFd(moved);
}

}  // namespace

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot create pipe: {}", errno_message(errno)));
  auto read_end = above_std_streams(fds[0]);
  auto write_end = above_std_streams(fds[1]);
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

namespace {

// Asks for `wanted` bytes of pipe capacity, or the largest an unprivileged
// process may have when that is less. A refusal keeps the default size.
void grow_pipe(int fd, std::size_t wanted) {
  auto ask = [fd](std::size_t size) {
    return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(size, 1u << 30))) >= 0;
  };
  if (ask(wanted)) return;
  std::size_t limit = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    unsigned long value = 0;
    if (std::fscanf(f, "%lu", &value) == 1) limit = value;
    std::fclose(f);
  }
  if (limit > 0 && limit < wanted) (void)ask(limit);
}

}  // namespace

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exit_code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

ExitStatus wait_blocking(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return decode_status(raw);
}

namespace {

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool overridden = std::ranges::any_of(spec.env, [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.emplace_back(text);
  }
  for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
  return env;
}

// ---------------------------------------------------------------------------
// Starting a child.
//
// Every child is tied to this program's life by the kernel: it is started with a parent-death
// signal (PR_SET_PDEATHSIG, SIGKILL), so that when this program ends, however it ends (SIGKILL
// included), its children are killed with it and none goes on writing into a project. A
// process group ended by a watchdog was the other way; it needs a second process that outlives
// this one to do the killing, and that one could be killed too, while the death signal is the
// kernel's own and cannot be missed.
//
// The death signal fires when the *thread* that made the child ends, not the process. So
// children are never made by the calling thread (a worker that finishes would take its
// children with it) but by one spawner thread that lives as long as the program: each request
// is handed over to it, and it returns the new pid.
//
// posix_spawn leaves no place for the prctl call between fork and exec, so the spawner does
// what glibc's posix_spawn does itself: clone(CLONE_VM | CLONE_VFORK) onto a stack of its own,
// the parent waiting until the child has exec'd or failed. Nothing is copied (a large process
// starts children as fast as a small one), and between clone and exec the child makes only
// raw system calls: it shares this process's memory, so it may not take a lock, allocate, or
// pass through a sanitizer's interceptors, which keep their state in that memory.

// Everything the child needs, prepared by the calling thread (all allocation happens there).
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: the parent's
  int std_fds[3] = {-1, -1, -1};      // become the child's 0, 1 and 2
  const int* kept = nullptr;          // inherited descriptors, ascending, each above 2
  std::size_t kept_count = 0;
  pid_t parent = -1;  // this process, as the child must still see it once its death signal is set
  int error = 0;      // set by the child when it could not exec
};

// The kernel's sigaction layout on x86-64, for the raw call (glibc's own struct differs).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void child_fail(
    Launch* launch, long result) {
  launch->error = static_cast<int>(-result);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

#if !defined(__x86_64__)
#error "the child's start below makes x86-64 system calls"
#endif

// A system call made directly (no PLT, no errno, no interceptor): -errno on failure.
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) long raw_call(long number, long a = 0,
                                                                                              long b = 0, long c = 0,
                                                                                              long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) int child_main(void* arg) {
  Launch* launch = static_cast<Launch*>(arg);
  long rc;
  // The child starts with every signal but SIGCHLD blocked (the spawner's mask; it has no child
  // of its own to send it one). Each disposition goes back
  // to the default (this process ignores SIGPIPE; the child must not), then the mask is emptied
  // just before exec, so no handler of this process can ever run in the child.
  KernelSigaction fallback{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)raw_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&fallback), 0, sizeof(std::uint64_t));
  }
  // Killed when the spawner thread ends, which is when this program ends. If the program was
  // killed before this line, the signal will never come: the child must not go on alone.
  if ((rc = raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) child_fail(launch, rc);
  if (raw_call(SYS_getppid) != launch->parent) child_fail(launch, -ECHILD);

  for (int target = 0; target < 3; ++target) {
    if ((rc = raw_call(SYS_dup2, launch->std_fds[target], target)) < 0) child_fail(launch, rc);
  }
  // The descriptors it is given stay open under their numbers; nothing else above the three
  // std streams reaches it, whatever other threads opened without close-on-exec.
  unsigned int next = 3;
  for (std::size_t i = 0; i < launch->kept_count; ++i) {
    const int fd = launch->kept[i];
    if ((rc = raw_call(SYS_fcntl, fd, F_SETFD, 0)) < 0) child_fail(launch, rc);
    if (static_cast<unsigned int>(fd) > next) (void)raw_call(SYS_close_range, next, fd - 1, 0);
    next = static_cast<unsigned int>(fd) + 1;
  }
  (void)raw_call(SYS_close_range, next, ~0u, 0);

  if (launch->working_dir != nullptr) {
    if ((rc = raw_call(SYS_chdir, reinterpret_cast<long>(launch->working_dir))) < 0) child_fail(launch, rc);
  }
  const std::uint64_t none = 0;
  (void)raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  rc = raw_call(SYS_execve, reinterpret_cast<long>(launch->path), reinterpret_cast<long>(launch->argv),
                reinterpret_cast<long>(launch->envp));
  child_fail(launch, rc);
}

// glibc's own clone, never a sanitizer's wrapper of it: ThreadSanitizer takes a clone for a fork
// and runs its after-fork work in the child, which with CLONE_VM is this process's own memory
// (it would mark the program as a forked child that may no longer start threads).
using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
CloneCall libc_clone() {
  static const CloneCall found = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneCall>(symbol) : &::clone;
  }();
  return found;
}

class Spawner {
 public:
  // The spawner of this process; a process made by fork() gets one of its own, since threads
  // do not cross a fork.
  static Spawner& get() {
    static std::atomic<Spawner*> current{nullptr};
    const pid_t self = ::getpid();
    Spawner* found = current.load(std::memory_order_acquire);
    while (found == nullptr || found->owner_ != self) {
      // Never deleted: its thread must outlive every child it starts.
      auto* made = new Spawner(self);
      if (current.compare_exchange_strong(found, made, std::memory_order_acq_rel)) return *made;
      made->retire();  // another thread made one first (or a fork left a stale one)
      delete made;
      found = current.load(std::memory_order_acquire);
    }
    return *found;
  }

  // Starts the child on the spawner thread: its pid, or the errno of the failure.
  std::expected<pid_t, int> launch(Launch& launch) {
    Request request{&launch};
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&request);
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    Launch* launch;
    bool done = false;
    std::expected<pid_t, int> result = std::unexpected(EAGAIN);
  };

  static constexpr std::size_t kStackSize = 256 * 1024;

  explicit Spawner(pid_t owner) : owner_(owner) {
    thread_ = std::thread([this] { serve(); });
  }

  void retire() {
    {
      std::lock_guard lock(mutex_);
      retiring_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void serve() {
    // Signals for this process go to its other threads; a child starts with this mask. All but
    // SIGCHLD: a child's end signals this thread, and the kernel drops an ignored SIGCHLD only
    // when the thread it is sent to does not block it. Blocked, it would be passed on to
    // another thread, ending that one's waits with a timeout (a socket's recv) in EINTR.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGCHLD);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    // The children's stack, with a guard page below it; kept for every later start.
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack != MAP_FAILED) (void)::mprotect(stack, 4096, PROT_NONE);
    while (true) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return retiring_ || !queue_.empty(); });
        if (queue_.empty()) break;
        request = queue_.front();
        queue_.erase(queue_.begin());
      }
      std::expected<pid_t, int> result = std::unexpected(ENOMEM);
      if (stack != MAP_FAILED) result = start_child(*request->launch, static_cast<char*>(stack) + kStackSize);
      {
        std::lock_guard lock(mutex_);
        request->result = result;
        request->done = true;
      }
      done_.notify_all();
    }
    if (stack != MAP_FAILED) ::munmap(stack, kStackSize);
  }

  static std::expected<pid_t, int> start_child(Launch& launch, char* stack_top) {
    launch.error = 0;
    // CLONE_VFORK: back here only once the child has exec'd or ended, so the Launch and the
    // stack it uses stay ours to reuse.
    const pid_t pid = libc_clone()(child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    if (pid < 0) return std::unexpected(errno);
    if (launch.error != 0) {
      wait_blocking(pid);
      return std::unexpected(launch.error);
    }
    return pid;
  }

  const pid_t owner_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Request*> queue_;
  bool retiring_ = false;
};

}  // namespace

std::expected<Spawned, std::string> start(const ProcessSpec& spec, bool pipe_stdin) {
  auto program = find_program(spec.program);
  if (!program) return std::unexpected(fmt::format("program not found: {}", spec.program));

  std::vector<int> kept = spec.inherit_fds;
  std::ranges::sort(kept);
  kept.erase(std::ranges::unique(kept).begin(), kept.end());
  for (int fd : kept) {
    if (fd <= STDERR_FILENO || ::fcntl(fd, F_GETFD) < 0)
      return std::unexpected(
          fmt::format("cannot pass descriptor {} to {}: not an open descriptor above 2", fd, spec.program));
  }

  Spawned spawned;
  Pipe in, out, err;
  UniqueFd null_in, null_out;
  auto open_null = [](int flags) -> std::expected<UniqueFd, std::string> {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open /dev/null: {}", errno_message(errno)));
    return above_std_streams(fd);
  };

  Launch launch;
  if (pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
    if (spec.stdin_pipe_size > 0) grow_pipe(in.write.get(), spec.stdin_pipe_size);
    launch.std_fds[0] = in.read.get();
  } else {
    auto null = open_null(O_RDONLY);
    if (!null) return std::unexpected(null.error());
    null_in = std::move(*null);
    launch.std_fds[0] = null_in.get();
  }
  for (auto [capture, pipe, target] :
       {std::tuple{spec.capture_stdout, &out, STDOUT_FILENO}, std::tuple{spec.capture_stderr, &err, STDERR_FILENO}}) {
    if (capture) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      *pipe = std::move(*p);
      if (target == STDOUT_FILENO && spec.stdout_pipe_size > 0) grow_pipe(pipe->read.get(), spec.stdout_pipe_size);
      launch.std_fds[target] = pipe->write.get();
    } else {
      if (!null_out) {
        auto null = open_null(O_WRONLY);
        if (!null) return std::unexpected(null.error());
        null_out = std::move(*null);
      }
      launch.std_fds[target] = null_out.get();
    }
  }

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  launch.path = program->c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  if (!spec.working_dir.empty()) launch.working_dir = spec.working_dir.c_str();
  launch.kept = kept.data();
  launch.kept_count = kept.size();
  launch.parent = ::getpid();

  auto pid = Spawner::get().launch(launch);
  if (!pid) return std::unexpected(fmt::format("cannot start {}: {}", spec.program, errno_message(pid.error())));
  spawned.pid = *pid;
  spawned.in = std::move(in.write);
  spawned.out = std::move(out.read);
  spawned.err = std::move(err.read);
  return spawned;  // the child's ends close here, in the parent
}

}  // namespace ov_core::sys::detail

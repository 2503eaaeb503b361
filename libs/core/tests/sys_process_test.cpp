#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/testing/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sys = ov_core::sys;
using namespace std::chrono_literals;

namespace {

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    return data;
}

std::span<std::byte> bytes_of(std::string& s) { return std::as_writable_bytes(std::span(s)); }

}  // namespace

TEST(SysProcess, FindProgramGivesAbsolutePaths) {
    auto sh = sys::find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_EQ(sys::find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
    EXPECT_FALSE(sys::find_program("ov-no-such-program"));
    EXPECT_FALSE(sys::find_program("bin/sh"));  // relative paths are never resolved against the cwd
    EXPECT_FALSE(sys::find_program("/etc/passwd"));  // not executable
    EXPECT_FALSE(sys::find_program(""));
}

TEST(SysProcess, RunsEchoWithArgvNotShell) {
    auto result = sys::run({.program = "echo", .args = {"a  b", "$HOME", ";", "c"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->stdout_bytes, "a  b $HOME ; c\n");
    EXPECT_EQ(result->stderr_bytes, "");
}

TEST(SysProcess, FeedsStdinToCat) {
    auto result = sys::run({.program = "/bin/cat", .stdin_data = std::string("one\ntwo\0three", 13)});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_bytes, std::string("one\ntwo\0three", 13));

    auto no_input = sys::run({.program = "/bin/cat"});  // stdin is /dev/null, not ours
    ASSERT_TRUE(no_input) << no_input.error();
    EXPECT_TRUE(no_input->success());
    EXPECT_EQ(no_input->stdout_bytes, "");
}

TEST(SysProcess, LargeInputAndBothOutputsDoNotDeadlock) {
    // tee copies 8 MB to stdout and to stderr while we are still writing its stdin.
    std::string data = pattern(8 << 20);
    auto result = sys::run({.program = "tee", .args = {"/dev/stderr"}, .stdin_data = data});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success());
    EXPECT_TRUE(result->stdout_bytes == data);
    EXPECT_TRUE(result->stderr_bytes == data);
}

TEST(SysProcess, ReportsExitCodesAndSignals) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        int signal;
    };
    for (const Case& c : {Case{{"-c", "exit 0"}, 0, 0}, Case{{"-c", "exit 3"}, 3, 0},
                          Case{{"-c", "echo oops >&2; exit 255"}, 255, 0}, Case{{"-c", "kill -TERM $$"}, -1, SIGTERM}}) {
        auto result = sys::run({.program = "/bin/sh", .args = c.args});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status.exit_code, c.exit_code) << c.args[1];
        EXPECT_EQ(result->status.signal, c.signal) << c.args[1];
        EXPECT_EQ(result->success(), c.exit_code == 0) << c.args[1];
    }
}

TEST(SysProcess, MissingProgramIsAnError) {
    for (const char* name : {"ov-no-such-program", "/nonexistent/bin/tool"}) {
        auto result = sys::run({.program = name});
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), testing::HasSubstr("program not found"));
        EXPECT_FALSE(sys::Child::spawn({.program = name}));
    }
}

TEST(SysProcess, MissingWorkingDirIsAnError) {
    auto result = sys::run({.program = "/bin/true", .working_dir = "/nonexistent/dir"});
    EXPECT_FALSE(result);
}

TEST(SysProcess, WorkingDirAndEnvironment) {
    ov_testing::TempDir dir;
    auto result = sys::run({.program = "/bin/sh",
                            .args = {"-c", "pwd; echo \"$OV_TEST_VALUE|$HOME\""},
                            .working_dir = dir.path(),
                            .env = {{"OV_TEST_VALUE", "x y"}, {"HOME", "/elsewhere"}}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\nx y|/elsewhere\n");
}

TEST(SysProcess, TimeoutKillsTheChild) {
    // With pipes open and with none (then only the exit of the child ends the wait).
    for (bool capture : {true, false}) {
        auto result = sys::run(
            {.program = "sleep", .args = {"30"}, .capture_stdout = capture, .capture_stderr = capture, .timeout = 100ms});
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->timed_out);
        EXPECT_EQ(result->status.signal, SIGKILL);
        EXPECT_FALSE(result->success());
    }
    auto quick = sys::run({.program = "/bin/echo", .args = {"hi"}, .timeout = 60s});
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick->timed_out);
    EXPECT_EQ(quick->stdout_bytes, "hi\n");
}

// A stop request ends a run at once, whatever the child does: it is killed and reaped (no
// zombie left), also while a grandchild still holds its output open; and a run asked to stop
// before it begins starts nothing.
TEST(SysProcess, AStopRequestEndsTheRunAndReapsTheChild) {
    for (const char* script : {"echo $$; exec sleep 30", "echo $$; sleep 3; :"}) {
        SCOPED_TRACE(script);
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        auto result = sys::run({.program = "sh", .args = {"-c", script}, .timeout = 60s}, stop.get_token());
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->stopped);
        EXPECT_FALSE(result->timed_out);
        EXPECT_FALSE(result->success());
        EXPECT_EQ(result->status.signal, SIGKILL);
        EXPECT_LT(took, 2s);
        const int pid = std::stoi(result->stdout_bytes);
        EXPECT_EQ(::kill(pid, 0), -1) << "the child was reaped";
        EXPECT_EQ(errno, ESRCH);
    }
    std::stop_source stopped;
    stopped.request_stop();
    sys::ProcessSpec marker{.program = "sh", .args = {"-c", "echo ran"}};
    auto none = sys::run(marker, stopped.get_token());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->stopped);
    EXPECT_TRUE(none->stdout_bytes.empty());
    // An unused token changes nothing.
    auto plain = sys::run(marker, std::stop_source().get_token());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->success());
    EXPECT_EQ(plain->stdout_bytes, "ran\n");
}

TEST(SysProcess, ChildDoesNotInheritStrayDescriptors) {
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 3);
    std::string probe = "test -e /proc/self/fd/" + std::to_string(stray);
    auto result = sys::run({.program = "/bin/sh", .args = {"-c", probe}});
    ::close(stray);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status.exit_code, 1);
}

TEST(SysProcess, ChildReadsExactByteCounts) {
    auto child = sys::Child::spawn({.program = "/bin/cat", .stdin_pipe = true});
    ASSERT_TRUE(child) << child.error();
    std::string data = pattern(2500);
    ASSERT_TRUE(child->write_stdin(data));
    child->close_stdin();

    std::string frame(1000, '\0');
    std::string got;
    std::vector<std::size_t> counts;
    while (true) {
        auto n = child->read_stdout(bytes_of(frame));
        ASSERT_TRUE(n) << n.error();
        counts.push_back(*n);
        got.append(frame, 0, *n);
        if (*n < frame.size()) break;
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(got, data);
    auto again = child->read_stdout(bytes_of(frame));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);

    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success());
    EXPECT_FALSE(child->write_stdin("late"));
}

TEST(SysProcess, ChildStreamsWhileAnotherThreadWrites) {
    std::string data = pattern(6 << 20);
    auto child = sys::Child::spawn({.program = "/bin/cat", .stdin_pipe = true});
    ASSERT_TRUE(child) << child.error();
    std::jthread writer([&] {
        EXPECT_TRUE(child->write_stdin(data));
        child->close_stdin();
    });
    std::string got(data.size() + 10, '\0');
    auto n = child->read_stdout(bytes_of(got));
    writer.join();
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, data.size());
    got.resize(*n);
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(child->wait()->success());
}

TEST(SysProcess, ChildStderrIsDrainedInTheBackground) {
    // 1 MB on stderr is far more than a pipe holds: without draining, "done" never comes.
    auto child = sys::Child::spawn(
        {.program = "/bin/sh", .args = {"-c", "head -c 1000000 /dev/zero >&2; echo done"}});
    ASSERT_TRUE(child) << child.error();
    std::string line(5, '\0');
    auto n = child->read_stdout(bytes_of(line));
    ASSERT_TRUE(n);
    EXPECT_EQ(line, "done\n");
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(child->stderr_bytes(), std::string(1000000, '\0'));
}

TEST(SysProcess, StderrTailSaysWhenItsLastBytesCame) {
    const auto before = std::chrono::steady_clock::now();
    // The second line waits for a line on stdin, so the first is seen alone.
    auto child = sys::Child::spawn({.program = "/bin/sh",
                                    .args = {"-c", "printf 'first\\r' >&2; read x; printf 'second\\r' >&2"},
                                    .stdin_pipe = true});
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 2500 && child->stderr_tail(64).text.empty(); ++i) std::this_thread::sleep_for(2ms);
    const auto first = child->stderr_tail(64);
    EXPECT_EQ(first.text, "first\r");
    EXPECT_GE(first.arrived, before);
    std::this_thread::sleep_for(2ms);  // so the second arrival is later on any clock
    ASSERT_TRUE(child->write_stdin("go\n"));
    EXPECT_TRUE(child->wait()->success());
    const auto last = child->stderr_tail(8);
    EXPECT_EQ(last.text, "\rsecond\r") << "only the last bytes asked for";
    EXPECT_GT(last.arrived, first.arrived);
    EXPECT_EQ(child->stderr_tail(100).text, "first\rsecond\r");
}

TEST(SysProcess, StdoutPipeCanBeGrown) {
    // 900 kB fit into a grown stdout pipe, so the child finishes writing (and says so on
    // stderr) before anything is read; the default 64 kB pipe would hold it up.
    auto child = sys::Child::spawn({.program = "/bin/sh",
                                    .args = {"-c", "head -c 900000 /dev/zero; echo written >&2"},
                                    .stdout_pipe_size = 1 << 20});
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 500 && child->stderr_bytes().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(child->stderr_bytes(), "written\n");
    std::string all(1000000, 'x');
    auto n = child->read_stdout(bytes_of(all));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 900000u);
    EXPECT_TRUE(child->wait()->success());
}

TEST(SysProcess, WaitDropsUnreadOutputAndChildKeepsDefaultSigpipe) {
    sys::ignore_sigpipe();  // ours; the child must still die of SIGPIPE
    auto child = sys::Child::spawn({.program = "/bin/cat", .args = {"/dev/zero"}, .capture_stderr = false});
    ASSERT_TRUE(child) << child.error();
    std::string some(10, 'x');
    ASSERT_EQ(child->read_stdout(bytes_of(some)).value_or(0), 10u);
    EXPECT_EQ(some, std::string(10, '\0'));
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGPIPE);
    EXPECT_EQ(child->wait()->signal, SIGPIPE);  // same answer again
}

TEST(SysProcess, KillAndDestructorReapTheChild) {
    auto child = sys::Child::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    child->kill(SIGTERM);
    EXPECT_EQ(child->wait()->signal, SIGTERM);

    int pid = 0;
    {
        auto running = sys::Child::spawn({.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(running) << running.error();
        pid = running->pid();
        sys::Child moved = std::move(*running);  // the moved-to object owns the child
    }
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped, not a zombie
    EXPECT_EQ(errno, ESRCH);
}

TEST(SysProcess, TryWaitReapsAnEndedChildWithoutBlocking) {
    auto running = sys::Child::spawn({.program = "sleep", .args = {"30"}, .capture_stdout = false});
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(running->try_wait());  // still running: no answer, no wait

    auto ending = sys::Child::spawn({.program = "sh", .args = {"-c", "exit 3"}, .capture_stdout = false});
    ASSERT_TRUE(ending) << ending.error();
    const int pid = ending->pid();
    std::optional<sys::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        status = ending->try_wait();
        if (!status) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 3);
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped: no zombie left behind
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ending->try_wait()->exit_code, 3);  // the same answer again
    EXPECT_EQ(ending->wait()->exit_code, 3);
}

TEST(SysProcess, ChildRefusesMisusedStreams) {
    EXPECT_FALSE(sys::Child::spawn({.program = "/bin/cat", .stdin_data = "x"}));
    auto child = sys::Child::spawn({.program = "/bin/true", .capture_stdout = false});
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->write_stdin("x"));
    std::string buffer(4, '\0');
    EXPECT_FALSE(child->read_stdout(bytes_of(buffer)));
    EXPECT_TRUE(child->wait()->success());
}

TEST(SysProcessDeathTest, WritingToAClosedStdinIsAnErrorNotADeath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: SIGPIPE at its default
    EXPECT_EXIT(
        {
            sys::ignore_sigpipe();
            // head stops reading after 10 bytes of 8 MB; the rest of the input is dropped.
            auto result = sys::run({.program = "head", .args = {"-c", "10"}, .stdin_data = pattern(8 << 20)});
            if (!result || result->stdout_bytes != pattern(10) || !result->success()) std::_Exit(2);

            auto child = sys::Child::spawn(
                {.program = "/bin/sh", .args = {"-c", "exec 0<&-; echo ready; sleep 30"}, .stdin_pipe = true});
            if (!child) std::_Exit(3);
            std::string ready(6, '\0');
            if (child->read_stdout(bytes_of(ready)).value_or(0) != 6) std::_Exit(4);
            auto written = child->write_stdin("after close");
            if (written || written.error() != "the child closed its stdin") std::_Exit(5);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Children never outlive the program.

namespace {

// While it lives, children orphaned under this test process (those of a killed probe) become
// this process's own, so the test can reap them and see how they ended.
struct SubreaperScope {
    SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// ov_spawn_probe (built beside this test) started in `mode`, with the lines it printed before
// "ready".
struct Probe {
    std::optional<sys::Child> child;
    std::vector<std::string> lines;

    explicit Probe(std::vector<std::string> args) {
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        auto started = sys::Child::spawn({.program = (self.parent_path() / "ov_spawn_probe").native(), .args = args});
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        child.emplace(std::move(*started));
        std::string line;
        char c = 0;
        std::span<std::byte> one(reinterpret_cast<std::byte*>(&c), 1);
        while (child->read_stdout(one).value_or(0) == 1) {
            if (c != '\n') {
                line += c;
            } else if (line == "ready") {
                return;
            } else {
                lines.push_back(std::exchange(line, {}));
            }
        }
        ADD_FAILURE() << "the probe ended early: " << child->stderr_bytes();
    }

    void kill_now() {
        child->kill(SIGKILL);
        (void)child->wait();
    }
};

// Reaps `pid` (a grandchild left to this subreaper) once it has ended: how it ended, or nothing
// while it still runs after `patience`.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (true) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) return raw;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Leaves nothing running whatever a failed check left: kills and reaps each of `pids`.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t pid : pids) {
            if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST(SysProcessLife, AChildOfAThreadThatEndedRunsOn) {
    std::optional<sys::Child> child;
    std::thread([&] {
        auto made = sys::Child::spawn({.program = "sleep", .args = {"30"}});
        if (made) child.emplace(std::move(*made));
    }).join();
    ASSERT_TRUE(child);
    // A death signal tied to the thread that asked would have come as the thread ended.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(child->try_wait()) << "the child died with the thread that started it";
}

TEST(SysProcessLife, AKilledProgramLeavesNoChildRunning) {
    SubreaperScope subreaper;
    Probe probe({"children"});
    ASSERT_TRUE(probe.child);
    ASSERT_EQ(probe.lines.size(), 2u);
    Reaper reaper;
    for (const auto& line : probe.lines) reaper.pids.push_back(std::stoi(line));
    probe.kill_now();
    // From the main thread and from a worker thread that had ended: both are killed with it.
    for (pid_t pid : reaper.pids) {
        auto ended = reap_within(pid, 10s);
        ASSERT_TRUE(ended) << "child " << pid << " still runs after its program was killed";
        EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
    }
    reaper.pids.clear();
}

// A sweep from another process (this one) never removes the temporary while the child that
// writes into it lives, also once the writer that made it was killed.
TEST(SysProcessLife, ASweepNeverTakesATemporaryThatAChildStillWrites) {
    ov_testing::TempDir dir;
    SubreaperScope subreaper;
    Probe probe({"writer", (dir.path() / "out.bin").native()});
    ASSERT_TRUE(probe.child);
    ASSERT_EQ(probe.lines.size(), 2u);
    Reaper reaper{{std::stoi(probe.lines[0])}};
    const std::filesystem::path temp = probe.lines[1];
    // The writer has begun before its program goes.
    for (int i = 0; i < 500 && std::filesystem::file_size(temp) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(std::filesystem::file_size(temp), 0u);

    probe.kill_now();
    std::optional<int> ended;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        const bool swept = sys::sweep_temporaries(dir.path()) > 0;
        int raw = 0;
        if (::waitpid(reaper.pids[0], &raw, WNOHANG) == reaper.pids[0]) ended = raw;
        ASSERT_FALSE(swept && !ended) << "the temporary was swept while its child still wrote into it";
        if (swept) break;
    }
    ASSERT_TRUE(ended) << "the writing child outlived its program";
    reaper.pids.clear();
    // Once the child is gone, nothing holds the temporary: the sweep takes it.
    (void)sys::sweep_temporaries(dir.path());
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.bin"));
}

TEST(SysProcess, PassedDescriptorsReachTheChildUnderTheirNumbers) {
    ov_testing::TempDir dir;
    sys::UniqueFd passed(::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    sys::UniqueFd withheld(::open("/dev/null", O_RDONLY));  // not close-on-exec, and not passed
    ASSERT_TRUE(passed);
    ASSERT_TRUE(withheld);
    const std::string script = "printf through >&" + std::to_string(passed.get()) + "; test ! -e /proc/self/fd/" +
                               std::to_string(withheld.get());
    auto result = sys::run({.program = "sh", .args = {"-c", script}, .inherit_fds = {passed.get(), passed.get()}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success()) << result->stderr_bytes;
    EXPECT_EQ(sys::read_file(dir.path() / "out").value_or(""), "through");

    // Only open descriptors above the three std streams can be passed.
    const int closed = ::dup(withheld.get());
    ::close(closed);
    for (int fd : {-1, 0, 2, closed}) {
        SCOPED_TRACE(fd);
        auto refused = sys::run({.program = "true", .inherit_fds = {fd}});
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error(), testing::HasSubstr("cannot pass descriptor"));
        EXPECT_FALSE(sys::Child::spawn({.program = "true", .inherit_fds = {fd}}));
    }
}

// The lock of a temporary passed to a child lasts as long as the child, whatever its writer does.
TEST(SysProcess, AChildHoldsThePassedLockUntilItEnds) {
    ov_testing::TempDir dir;
    auto temp = sys::OwnedTemp::create_file(dir.path() / "clip.mp4");
    ASSERT_TRUE(temp);
    const auto path = temp->path();
    auto child = sys::Child::spawn({.program = "sleep", .args = {"30"}, .inherit_fds = {temp->fd()}});
    ASSERT_TRUE(child) << child.error();
    temp->release();  // the writer lets go of its own descriptor
    EXPECT_FALSE(sys::try_lock_abandoned(path));
    EXPECT_EQ(sys::sweep_temporaries(dir.path()), 0u);
    child->kill();
    (void)child->wait();
    EXPECT_EQ(sys::sweep_temporaries(dir.path()), 1u);
}

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/testing/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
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

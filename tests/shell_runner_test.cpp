// SPDX-License-Identifier: Apache-2.0
#include "engine/shell_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace norva {
namespace {

using test::captureStdout;
using test::openFds;

template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& tested)
{
    return tested.param.name;
}

// Keeps test names to the case's name rather than a dump of its bytes.
template <class Case>
void printCase(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Whether this process has no child at all, running or unreaped. Looks
// without reaping (WNOWAIT), or the check would hide what it is to find.
bool noChildLeft()
{
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

struct TextCase {
    const char* name;
    std::string command;
    std::string output;  // what safeShell returns
    std::string printed; // what it writes to stdout: stderr text + "\n"
};
void PrintTo(const TextCase& c, std::ostream* os)
{
    printCase(c, os);
}

class Texts : public testing::TestWithParam<TextCase> {};

TEST_P(Texts, ReturnsStdoutAndEchoesStderrByteForByte)
{
    const TextCase& c = GetParam();
    auto result = captureStdout([&] { return safeShell(c.command); });
    EXPECT_EQ(result.returned, c.output);
    EXPECT_EQ(result.printed, c.printed);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    ShellRunner, Texts,
    testing::Values(
        TextCase{"nothing_written", "true", "", "\n"},
        TextCase{"output_without_final_newline", "printf abc", "abc", "\n"},
        TextCase{"output_with_final_newline_keeps_it", "echo abc", "abc\n", "\n"},
        TextCase{"stderr_only", "echo oops >&2", "", "oops\n\n"},
        TextCase{"both_streams_kept_apart", "echo out; echo err >&2; echo out2", "out\nout2\n", "err\n\n"},
        TextCase{"nul_invalid_utf8_and_cr_pass_through",
                 R"(printf 'a\000b\377\r'; printf '\300\n' >&2)",
                 "a\0b\xff\r"s,
                 "\xc0\n\n"},
        TextCase{"multibyte_utf8_untouched", "printf 'h\\303\\251 \\342\\202\\254'", "h\xc3\xa9 \xe2\x82\xac", "\n"},
        TextCase{"quotes_reach_sh", R"(printf '%s|' "a  b" 'c $HOME' x\ y)", "a  b|c $HOME|x y|", "\n"},
        TextCase{"variables_expand_in_sh", "X=7; echo \"$X$X\"", "77\n", "\n"},
        TextCase{"semicolon_and_pipe", "echo one; echo two | tr a-z A-Z", "one\nTWO\n", "\n"},
        TextCase{"globbing_is_the_shells", "echo /de[v]", "/dev\n", "\n"},
        TextCase{"exit_status_is_ignored", "echo x; echo y >&2; exit 3", "x\n", "y\n\n"},
        TextCase{"missing_command_reported_by_sh", "no-such-command-norva 2>/dev/null; echo after", "after\n", "\n"}),
    caseName<TextCase>);

struct VolumeCase {
    const char* name;
    std::string command;
    size_t outBytes;
    size_t errBytes;
};
void PrintTo(const VolumeCase& c, std::ostream* os)
{
    printCase(c, os);
}

class Volume : public testing::TestWithParam<VolumeCase> {};

// Each byte of output is 'o' and each byte of error text 'e', so a count and
// a scan show both loss and mix-up.
TEST_P(Volume, LargeStreamsArriveWholeWithoutStalling)
{
    const VolumeCase& c = GetParam();
    auto result = captureStdout([&] { return safeShell(c.command); });
    EXPECT_EQ(result.returned.size(), c.outBytes);
    EXPECT_EQ(result.returned.find_first_not_of('o'), std::string::npos);
    ASSERT_EQ(result.printed.size(), c.errBytes + 1);
    EXPECT_EQ(result.printed.find_first_not_of('e'), c.errBytes);
    EXPECT_EQ(result.printed.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(ShellRunner, Volume,
                         testing::Values(VolumeCase{"eight_MiB_of_stderr_before_any_stdout",
                                                    "head -c 8388608 /dev/zero | tr '\\0' e >&2; printf ooo",
                                                    3,
                                                    8388608},
                                         VolumeCase{"forty_MiB_of_stdout_with_a_little_stderr",
                                                    "head -c 41943040 /dev/zero | tr '\\0' o; printf e >&2",
                                                    41943040,
                                                    1},
                                         VolumeCase{"streams_alternating_in_pipe_sized_chunks",
                                                    "i=0; while [ $i -lt 40 ]; do head -c 70000 /dev/zero | tr '\\0' o;"
                                                    " head -c 90000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done",
                                                    40 * 70000,
                                                    40 * 90000}),
                         caseName<VolumeCase>);

TEST(ShellRunner, ChildStdinIsTheNullDeviceEvenWhenOursHasData)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
    ::close(fds[1]);
    test::Captured result;
    {
        const test::ScopedDescriptor stdinWithData(STDIN_FILENO, fds[0]);
        ::close(fds[0]);
        result = captureStdout([] { return safeShell("cat; readlink /proc/self/fd/0"); });
    }
    EXPECT_EQ(result.returned, "/dev/null\n");
}

TEST(ShellRunner, ChildGetsExactlyItsThreeStreamsAndNoOtherDescriptor)
{
    // A descriptor left inheritable, as a caller's `5>file` would be, and
    // one that closes on exec.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    const int closesOnExec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inheritable, 3);
    ASSERT_GE(closesOnExec, 3);
    auto result = captureStdout([&] {
        return safeShell(R"sh(for f in /proc/$$/fd/*; do [ -e "$f" ] && echo "${f##*/}"; done;)sh"
                         R"sh( printf '%s\n' "$(readlink /proc/$$/fd/1)" "$(readlink /proc/$$/fd/2)" >&2)sh");
    });
    ::close(inheritable);
    ::close(closesOnExec);
    const std::set<int> expected{0, 1, 2};
    std::set<int> seen;
    std::istringstream numbers(result.returned);
    for (int fd; numbers >> fd;)
        seen.insert(fd);
    EXPECT_EQ(seen, expected) << result.returned;
    // stdout and stderr are two different pipes.
    std::istringstream lines(result.printed);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.rfind("pipe:", 0), 0u) << first;
    EXPECT_EQ(second.rfind("pipe:", 0), 0u) << second;
    EXPECT_NE(first, second);
}

TEST(ShellRunner, ManyCallsLeakNoDescriptorAndLeaveNoChild)
{
    const auto before = openFds();
    for (int i = 0; i < 300; ++i) {
        auto result = captureStdout([] { return safeShell("echo out; echo err >&2"); });
        ASSERT_EQ(result.returned, "out\n");
    }
    EXPECT_EQ(openFds(), before);
    EXPECT_TRUE(noChildLeft());
}

// With our own stdin, stdout or stderr closed, new descriptors land on 0-2;
// the child must still see the null device and the two pipes in their places.
TEST(ShellRunner, WorksWhenOurStdinOrStderrIsClosed)
{
    for (int closed : {STDIN_FILENO, STDERR_FILENO}) {
        test::Captured result;
        {
            const test::ScopedDescriptor closing(closed, -1);
            result = captureStdout([] { return safeShell("readlink /proc/$$/fd/0; cat; echo out; echo err >&2"); });
        }
        EXPECT_EQ(result.returned, "/dev/null\nout\n") << "closed fd " << closed;
        EXPECT_EQ(result.printed, "err\n\n") << "closed fd " << closed;
    }
}

// All three closed: the output pipe itself becomes 0 and 1, the case where a
// plain dup2 onto the same number would leave the child without a stdout.
// The child reports its descriptors into a file; the echo then fails on our
// closed stdout, which ends the process with status 1.
TEST(ShellRunnerDeathTest, WorksWhenAllOurStandardDescriptorsAreClosed)
{
    test::TempDir dir;
    const std::string report = dir.file("report");
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            ::close(2);
            safeShell("a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2);"
                      " printf '%s\\n' \"$a\" \"$b\" \"$c\" >"
                      + report);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1),
        "");
    const std::string fds = test::readFile(report);
    const auto firstPipe = fds.find("pipe:");
    const auto secondPipe = fds.find("\npipe:", firstPipe);
    EXPECT_EQ(fds.rfind("/dev/null\npipe:", 0), 0u) << fds;
    ASSERT_NE(secondPipe, std::string::npos) << fds;
    EXPECT_NE(fds.substr(firstPipe, secondPipe - firstPipe), fds.substr(secondPipe + 1, secondPipe - firstPipe)) << fds;
}

// The texts are complete once both streams have ended; a child that stays
// on after closing them (stopped, or still at work) must not hold them back,
// and is reaped by a later call once it has ended.
TEST(ShellRunner, ChildLingeringAfterItsStreamsIsNotWaitedForButReapedLater)
{
    for (const char* linger : {"sleep 60", "kill -STOP $$"}) {
        SCOPED_TRACE(linger);
        auto result =
            captureStdout([&] { return safeShell(std::string("echo $$; echo note >&2; exec >&- 2>&-; ") + linger); });
        EXPECT_EQ(result.printed, "note\n\n");
        ASSERT_FALSE(result.returned.empty());
        // The shell leads the child's group; its sleep goes with it.
        ::kill(-std::stoi(result.returned), SIGKILL);
        EXPECT_TRUE(test::comesTrueWithin(
            [] {
                captureStdout([] { return safeShell("true"); });
                return noChildLeft();
            },
            std::chrono::seconds(10)));
    }
}

extern "C" void onAlarm(int) {}

// SIGALRM every `every` microseconds while it lives, caught by a handler
// without SA_RESTART, so that every blocking call sees EINTR.
class AlarmStorm {
public:
    explicit AlarmStorm(suseconds_t every)
    {
        struct sigaction action = {};
        action.sa_handler = onAlarm;
        if (::sigaction(SIGALRM, &action, &previous_) != 0)
            throw std::system_error(errno, std::generic_category(), "sigaction");
        const itimerval timer{{0, every}, {0, every}};
        if (::setitimer(ITIMER_REAL, &timer, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "setitimer");
    }
    ~AlarmStorm()
    {
        const itimerval stop{};
        ::setitimer(ITIMER_REAL, &stop, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }
    AlarmStorm(const AlarmStorm&) = delete;
    AlarmStorm& operator=(const AlarmStorm&) = delete;

private:
    struct sigaction previous_ = {};
};

TEST(ShellRunner, SignalsInterruptingTheWaitLoseNothing)
{
    test::Captured result;
    {
        const AlarmStorm storm(500);
        result = captureStdout([] {
            return safeShell("sleep 0.2; echo ok; head -c 3000000 /dev/zero | tr '\\0' e >&2; sleep 0.1; echo done");
        });
    }
    EXPECT_EQ(result.returned, "ok\ndone\n");
    EXPECT_EQ(result.printed, std::string(3000000, 'e') + "\n");
    EXPECT_TRUE(noChildLeft());
}

// Runs fn with standard output sent to a pipe that a slow reader drains
// a little at a time, and returns what came through the pipe. A caller may
// have left its standard output non-blocking (nonBlocking).
std::string throughSlowPipe(const std::function<void()>& fn, bool nonBlocking = false)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || (nonBlocking && ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0))
        throw std::runtime_error("pipe2");
    std::string got;
    std::thread reader([&] {
        // The signals are for the writer, which is what they must interrupt.
        sigset_t alarm;
        ::sigemptyset(&alarm);
        ::sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        try {
            got = test::readToEnd(fds[0], std::chrono::microseconds(200));
        } catch (const std::exception& error) {
            got = error.what();
        }
    });
    {
        const test::ScopedDescriptor toPipe(STDOUT_FILENO, fds[1]);
        ::close(fds[1]);
        fn();
    }
    reader.join();
    ::close(fds[0]);
    return got;
}

TEST(ShellRunner, EchoInterruptedInPartialWritesArrivesExactly)
{
    // Numbered lines, so that a piece written twice or skipped shows as
    // wrong bytes, not only as a wrong count; the echo goes into a pipe that
    // takes it in pieces while SIGALRM interrupts the writes.
    std::string numbers;
    for (int i = 1; i <= 200000; ++i)
        numbers += std::to_string(i) + "\n";
    std::string returned;
    std::string printed;
    {
        // A blocked write returns early, with part of the echo written.
        const AlarmStorm storm(300);
        printed = throughSlowPipe([&] { returned = safeShell("seq 1 200000 >&2; echo out"); });
    }
    EXPECT_EQ(returned, "out\n");
    EXPECT_TRUE(printed == numbers + "\n") << "got " << printed.size() << " bytes, expected " << numbers.size() + 1;
}

// The same echo into a non-blocking pipe: the waits for room in it are what
// the signals interrupt. In a process of its own, as the echo's failure
// would end the process.
TEST(ShellRunnerDeathTest, EchoInterruptedWhileWaitingOnANonBlockingStdoutArrivesExactly)
{
    EXPECT_EXIT(
        {
            std::string numbers;
            for (int i = 1; i <= 200000; ++i)
                numbers += std::to_string(i) + "\n";
            std::string printed;
            {
                const AlarmStorm storm(300);
                printed = throughSlowPipe([] { (void)safeShell("seq 1 200000 >&2"); }, true);
            }
            std::_Exit(printed == numbers + "\n" ? 0 : 2);
        },
        testing::ExitedWithCode(0),
        "");
}

// A threaded caller whose other thread starts programs of its own, with no
// close actions (as system() does), while runs go on: none of them may get
// a run's pipes, or the run waits for that program to end.
TEST(ShellRunner, ProgramsAnotherThreadStartsMeanwhileDoNotHoldARunsStreams)
{
    std::atomic<bool> done{false};
    std::vector<pid_t> started;
    std::thread starter([&] {
        char name[] = "sleep";
        char seconds[] = "2";
        char* argv[] = {name, seconds, nullptr};
        while (!done) {
            pid_t pid = -1;
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0)
                started.push_back(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = captureStdout([] { return safeShell("echo out"); });
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(result.returned, "out\n");
    }
    done = true;
    starter.join();
    for (pid_t pid : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_LT(slowest, std::chrono::seconds(1)) << "a run waited for another thread's program";
}

// The blocked and ignored standard signals of a /proc status text. The C
// library's own two real-time signals are left out: they are its business
// in the caller and reset in a new program.
std::string signalState(const std::string& status)
{
    std::istringstream lines(status);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
            const unsigned long long set = std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffULL;
            kept += line.substr(0, 7) + " " + std::to_string(set) + "\n";
        }
    }
    return kept;
}

TEST(ShellRunner, ChildStartsWithTheCallersSignalMaskAndIgnoredSignals)
{
    // A program in the shell's place reports what it got: dash clears its
    // mask as it starts, so no shell command could show a mask let through.
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    sigset_t saved;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousQuit = {};
    ::sigaction(SIGQUIT, &ignore, &previousQuit);
    const std::string expected = signalState(test::readFile("/proc/thread-self/status"));
    auto result = captureStdout([] { return runShell(NORVA_SIGNAL_STATE, ""); });
    ::sigaction(SIGQUIT, &previousQuit, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_NE(expected, "");
    EXPECT_EQ(signalState(result.returned), expected);
}

// A caller that has the kernel reap its children at once: the shell, the
// leader of the child's group, must still stay unreaped (a zombie) while the
// rest of its group runs, so that the group's number is ours until we are
// done signalling it; and the caller's action is back afterwards.
TEST(ShellRunner, GroupLeaderStaysUnreapedWhenTheCallerHasChildrenReapedAtOnce)
{
    struct ChildAction {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    for (const ChildAction& action :
         {ChildAction{"SIG_IGN", SIG_IGN, 0}, ChildAction{"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}}) {
        SCOPED_TRACE(action.name);
        struct sigaction given = {};
        given.sa_handler = action.handler;
        given.sa_flags = action.flags;
        struct sigaction previous = {};
        ASSERT_EQ(::sigaction(SIGCHLD, &given, &previous), 0);
        // The shell exits at once; a member of its group reports the
        // leader's state while it holds the streams open.
        auto result = captureStdout([] {
            return safeShell("(sleep 0.3; sed -n 's/^State:[[:space:]]*\\([A-Z]\\).*/\\1/p' /proc/$$/status) & exit 0");
        });
        struct sigaction after = {};
        ::sigaction(SIGCHLD, &previous, &after);
        EXPECT_EQ(result.returned, "Z\n");
        EXPECT_EQ(result.printed, "\n");
        EXPECT_EQ(after.sa_handler, action.handler);
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, action.flags);
    }
}

struct LaunchCase {
    const char* name;
    std::string shellPath; // relative names are made inside a temp directory
    std::string content;   // when not empty, written to the file
    mode_t mode;
    std::string reason;
};
void PrintTo(const LaunchCase& c, std::ostream* os)
{
    printCase(c, os);
}

class Launch : public testing::TestWithParam<LaunchCase> {};

TEST_P(Launch, ShellThatCannotRunIsALaunchErrorNotAnExitStatus)
{
    const LaunchCase& c = GetParam();
    test::TempDir dir;
    std::string path = c.shellPath;
    if (path[0] != '/') {
        path = dir.file(c.shellPath);
        test::writeFile(path, c.content);
        ::chmod(path.c_str(), c.mode);
    }
    const auto fdsBefore = openFds();
    std::string message;
    auto result = captureStdout([&] {
        try {
            runShell(path.c_str(), "echo should not run");
        } catch (const ShellLaunchError& error) {
            message = error.what();
        }
        return std::string();
    });
    EXPECT_EQ(message, "cannot start " + path + ": " + c.reason);
    EXPECT_EQ(result.printed, "");
    EXPECT_EQ(openFds(), fdsBefore);
    EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    ShellRunner, Launch,
    testing::Values(LaunchCase{"missing", "/nonexistent/sh", "", 0, std::strerror(ENOENT)},
                    LaunchCase{"directory", "/", "", 0, std::strerror(EACCES)},
                    LaunchCase{"not_executable", "sh", "#!/bin/sh\necho hi\n", 0644, std::strerror(EACCES)},
                    LaunchCase{"not_a_program", "sh", "\x7f\x01garbage", 0755, std::strerror(ENOEXEC)}),
    caseName<LaunchCase>);

// Lowers the descriptor limit so that only `spare` more descriptors can be
// opened, then reports what safeShell threw on stderr.
void runWithSpareDescriptors(int spare)
{
    int highest = 0;
    for (int fd : openFds())
        highest = std::max(highest, fd);
    rlimit limit{static_cast<rlim_t>(highest + 1 + spare), static_cast<rlim_t>(highest + 1 + spare)};
    // Descriptors below the limit that happen to be free would be used first.
    for (int fd = 0; fd <= highest; ++fd)
        if (::fcntl(fd, F_GETFD) < 0)
            ::dup2(STDERR_FILENO, fd);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::_Exit(2);
    try {
        safeShell("echo should not run");
    } catch (const ShellLaunchError& error) {
        std::fprintf(stderr, "[%s]", error.what());
        std::_Exit(0);
    }
    std::_Exit(1);
}

TEST(ShellRunnerDeathTest, EachFailedStepNamesItselfAndTheSystemsReason)
{
    const std::string reason = std::strerror(EMFILE);
    EXPECT_EXIT(
        runWithSpareDescriptors(0), testing::ExitedWithCode(0), "\\[cannot create output pipe: " + reason + "\\]");
    EXPECT_EXIT(
        runWithSpareDescriptors(2), testing::ExitedWithCode(0), "\\[cannot create error pipe: " + reason + "\\]");
    EXPECT_EXIT(runWithSpareDescriptors(4), testing::ExitedWithCode(0), "\\[cannot open /dev/null: " + reason + "\\]");
}

} // namespace
} // namespace norva

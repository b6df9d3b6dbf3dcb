// SPDX-License-Identifier: Apache-2.0
// The built tool under faults from outside: a shell that cannot run, limits
// that make each launch step fail, standard output that cannot be written or
// does not block, a stopped or lingering child, signals that end the tool,
// the caller's descriptors and signal state, failing reads, too little
// memory, closed standard descriptors, and children that write in awkward
// ways. Each case states the exact bytes the tool must print.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stand_in_podman.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

using test::RunResult;

std::string repeated(char c, size_t n)
{
    return std::string(n, c);
}

struct BrokenShellCase {
    const char* name;
    const char* mount; // run inside a private mount namespace before the tool
    const char* reason;
};

TEST(Faults, ShellThatCannotBeExecutedGivesTheOneErrorLine)
{
    if (!test::canUnshareMounts())
        GTEST_SKIP() << "needs root and a private mount namespace (unshare --mount)";
    test::TempDir dir;
    const std::string notExecutable = dir.file("not-executable");
    test::writeFile(notExecutable, "#!/bin/sh\necho should not run\n");
    ::chmod(notExecutable.c_str(), 0644);
    const std::string bindOver = "mount --bind " + notExecutable + " /bin/sh";
    const BrokenShellCase cases[] = {
        {"not executable", bindOver.c_str(), std::strerror(EACCES)},
        {"missing", "mount -t tmpfs none /usr/bin", std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        for (const char* word : {"status", "start"}) {
            SCOPED_TRACE(std::string(c.name) + " " + word);
            RunResult result = test::runProgram({"/usr/bin/unshare",
                                                 "--mount",
                                                 "--propagation",
                                                 "private",
                                                 "/bin/sh",
                                                 "-c",
                                                 std::string(c.mount) + " && exec \"$0\" \"$1\"",
                                                 NORVA_EXE,
                                                 word});
            EXPECT_EQ(result.out, std::string("An error occured: cannot start /bin/sh: ") + c.reason + "\n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, test::exitedWith(0));
        }
    }
}

struct LimitCase {
    int openFiles; // the descriptor limit the tool runs under
    const char* step;
};

TEST(Faults, DescriptorLimitMakesEachLaunchStepFailInTurn)
{
    const LimitCase cases[] = {
        {4, "cannot create output pipe"},
        {5, "cannot create error pipe"},
        {6, "cannot create error pipe"},
        {7, "cannot open /dev/null"},
    };
    for (const auto& c : cases) {
        const std::string limit = "--nofile=" + std::to_string(c.openFiles);
        for (const char* word : {"status", "start"}) {
            SCOPED_TRACE(limit + " " + word);
            RunResult result = test::runProgram({"/usr/bin/prlimit", limit, "--", NORVA_EXE, word});
            EXPECT_EQ(result.out, std::string("An error occured: ") + c.step + ": " + std::strerror(EMFILE) + "\n");
            EXPECT_EQ(result.status, test::exitedWith(0));
        }
    }
}

TEST(Faults, ProcessLimitReachedGivesTheOneErrorLine)
{
    const uid_t uid = 54321;
    if (::geteuid() != 0 || ::getpwuid(uid) != nullptr)
        GTEST_SKIP() << "needs root and an unused uid " << uid;
    // The other user must be able to run the program: a copy in an open
    // folder it can reach. A TMPDIR of mode 700 is closed to it, so the copy
    // then goes below /tmp; the user itself says whether it can run it.
    const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"};
    std::optional<test::TempDir> dir;
    std::string tool;
    for (const char* tmpdir : {static_cast<const char*>(nullptr), "/tmp"}) {
        std::optional<test::ScopedEnv> base;
        if (tmpdir != nullptr)
            base.emplace("TMPDIR", tmpdir);
        dir.emplace();
        ::chmod(dir->path().c_str(), 0755);
        tool = dir->file("norva");
        std::filesystem::copy_file(NORVA_EXE, tool);
        std::vector<std::string> check = asUser;
        check.insert(check.end(), {"/bin/sh", "-c", "test -x \"$0\"", tool});
        if (test::runProgram(check).status == test::exitedWith(0))
            break;
        tool.clear();
    }
    if (tool.empty())
        GTEST_SKIP() << "uid " << uid << " can reach no folder below TMPDIR or /tmp";
    // A sanitized build's leak check needs a thread of its own at exit, which
    // the limit forbids; it has no bearing on what is tested here.
    const test::EnvChanges env{{"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const char* word : {"status", "start"}) {
        std::vector<std::string> argv = asUser;
        argv.insert(argv.end(), {"/usr/bin/prlimit", "--nproc=0", "--", tool, word});
        RunResult result = test::runProgram(argv, env);
        EXPECT_EQ(result.out, std::string("An error occured: cannot start /bin/sh: ") + std::strerror(EAGAIN) + "\n")
            << word;
        EXPECT_EQ(result.status, test::exitedWith(0)) << word << ": " << result.err;
    }
}

TEST(Faults, StandardOutputThatCannotBeWrittenIsStatusOne)
{
    test::StandInPodman podman("echo listing; echo warning >&2");
    struct Case {
        const char* redirect;
        const char* message;
    } cases[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto& c : cases) {
        for (const char* word : {"version", "status", "start", "nonsense"}) {
            SCOPED_TRACE(std::string(c.redirect) + " " + word);
            RunResult result = test::runProgram(
                {"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" ") + c.redirect, NORVA_EXE, word}, podman.env());
            EXPECT_EQ(result.err, std::string("norva: write error: ") + c.message + "\n");
            EXPECT_EQ(result.status, test::exitedWith(1));
        }
    }
}

TEST(Faults, ReaderThatLeavesEarlyEndsTheTool)
{
    test::StandInPodman podman("head -c 52428800 /dev/zero | tr '\\0' o; echo warning >&2");
    // With SIGPIPE at its default the tool dies of it, as filters do; with
    // SIGPIPE ignored it reports the broken pipe and exits 1.
    struct Case {
        const char* trap;
        const char* status;
        const char* err;
    } cases[] = {{"", "141", ""}, {"trap '' PIPE; ", "1", "norva: write error: Broken pipe\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trap);
        RunResult result =
            test::runProgram({"/bin/bash",
                              "-c",
                              std::string(c.trap) + "\"$0\" status 2>\"$1\" | head -c1; echo \" ${PIPESTATUS[0]}\"",
                              NORVA_EXE,
                              podman.file("err")},
                             podman.env());
        EXPECT_EQ(result.out, std::string("w ") + c.status + "\n");
        EXPECT_EQ(test::readFile(podman.file("err")), c.err);
    }
}

using namespace std::chrono_literals;

// The process group of the stand-in podman, which it writes to "$DIR/pgid"
// before anything else; 0 if it never came.
pid_t childGroup(const std::string& dir)
{
    const std::string file = dir + "/pgid";
    std::string text;
    test::comesTrueWithin(
        [&] {
            text = std::filesystem::exists(file) ? test::readFile(file) : "";
            return text.ends_with("\n");
        },
        10s);
    return text.empty() ? 0 : std::stoi(text);
}
constexpr const char* writeGroup = "cut -d' ' -f5 /proc/$$/stat >\"$DIR/pgid\"; ";

// The state letter and process group of a process, from /proc; a process
// that is gone shows as state 0.
std::pair<char, pid_t> stateAndGroup(pid_t pid)
{
    // A process that ends while it is read can leave an empty text.
    const std::string stat = test::processFile(pid, "stat");
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 > stat.size())
        return {0, 0};
    std::istringstream fields(stat.substr(nameEnd + 2));
    char state = 0;
    pid_t ppid = 0;
    pid_t group = 0;
    fields >> state >> ppid >> group;
    return {state, group};
}

// Processes of the group that are still alive; zombies left to a slow init
// do not count.
std::vector<pid_t> liveMembers(pid_t group, char state = 0)
{
    std::vector<pid_t> members;
    for (const pid_t pid : test::processIds()) {
        const auto [s, g] = stateAndGroup(pid);
        if (g == group && s != 0 && s != 'Z' && (state == 0 || s == state))
            members.push_back(pid);
    }
    return members;
}

bool groupGone(pid_t group)
{
    return test::comesTrueWithin([&] { return liveMembers(group).empty(); }, 10s);
}

// One run of the tool beside the test, against a stand-in podman whose body
// starts by writing its process group to $DIR/pgid. The run owns the tool,
// the child's whole group, and a process that left the group and wrote its
// pid to $DIR/escaped: whichever way the test ends, a failed assertion too,
// they are killed and the tool is reaped.
// The tool's environment with SHIM preloaded, and MORE. ld.so splits
// LD_PRELOAD at spaces as well as colons, so the shim goes by its file name,
// found through LD_LIBRARY_PATH, which splits at colons only: a build tree
// whose path holds a space preloads it too.
test::EnvChanges preloading(const std::filesystem::path& shim, test::EnvChanges more = {})
{
    more["LD_PRELOAD"] = shim.filename().string();
    more["LD_LIBRARY_PATH"] = shim.parent_path().string();
    return more;
}

class ToolRun {
public:
    ToolRun(const std::string& body, const std::vector<std::string>& argv, const std::string& stdoutPath = {},
            const test::EnvChanges& extra = {})
        : podman_(std::string(writeGroup) + body)
    {
        auto env = podman_.env();
        env["DIR"] = dir_.path().string();
        for (const auto& [name, value] : extra)
            env[name] = value;
        tool_ = test::spawnProgram(argv, env, stdoutPath.empty() ? file("out") : stdoutPath, file("err"));
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;
    ~ToolRun()
    {
        // Once all of a group's processes or a process have gone, the
        // number may be given to someone else's: only what still carries
        // this run's folder in its environment is killed.
        const pid_t group = group_ != 0 ? group_ : numberIn("pgid");
        const auto members = group > 0 ? liveMembers(group) : std::vector<pid_t>{};
        if (std::any_of(members.begin(), members.end(), [&](pid_t pid) { return isOurs(pid); }))
            ::kill(-group, SIGKILL);
        if (const pid_t escaped = numberIn("escaped"); escaped > 0 && isOurs(escaped))
            ::kill(escaped, SIGKILL);
        if (tool_ > 0) {
            ::kill(tool_, SIGKILL);
            test::waitFor(tool_);
        }
    }

    // Whether PID runs for this run: it carries DIR=<its folder>.
    [[nodiscard]] bool isOurs(pid_t pid) const
    {
        const std::string mine = "DIR=" + dir_.path().string();
        std::istringstream environment(test::processFile(pid, "environ"));
        for (std::string entry; std::getline(environment, entry, '\0');)
            if (entry == mine)
                return true;
        return false;
    }
    [[nodiscard]] pid_t tool() const { return tool_; }
    // The child's process group, once the stand-in has written it.
    pid_t group()
    {
        if (group_ == 0)
            group_ = childGroup(dir_.path());
        return group_;
    }
    // How the tool ended, or nullopt when it still runs after bound (it is
    // then killed); the tool is reaped either way.
    std::optional<test::ExitStatus> waitWithin(std::chrono::milliseconds bound, rusage* usage = nullptr)
    {
        return test::waitWithin(std::exchange(tool_, 0), bound, usage);
    }
    [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }
    [[nodiscard]] bool has(const std::string& name) const { return std::filesystem::exists(file(name)); }

private:
    // A number the stand-in wrote to a file of the run's folder, or 0.
    [[nodiscard]] pid_t numberIn(const std::string& name) const
    {
        try {
            const std::string text = test::readFile(file(name));
            return text.ends_with("\n") ? std::stoi(text) : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }

    test::StandInPodman podman_;
    test::TempDir dir_;
    pid_t tool_ = 0;
    pid_t group_ = 0;
};

TEST(Faults, ChildStoppedWhileItWritesIsWaitedForNotTakenAsFinished)
{
    // A stop of the child is no end of its streams: the tool has to keep
    // draining, and neither give up nor print a part once the child stops.
    ToolRun run("head -c 300000 /dev/zero | tr '\\0' o; kill -STOP $$; head -c 300000 /dev/zero | tr "
                "'\\0' e >&2; echo $$ >\"$DIR/continued\"",
                {NORVA_EXE, "status"});
    const pid_t group = run.group();
    ASSERT_NE(group, 0);
    pid_t script = 0;
    ASSERT_TRUE(test::comesTrueWithin(
        [&] {
            const auto stopped = liveMembers(group, 'T');
            script = stopped.empty() ? 0 : stopped.front();
            return script != 0;
        },
        10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::waitpid(run.tool(), nullptr, WNOHANG), 0) << "the tool ended while the child was stopped";
    ::kill(script, SIGCONT);
    const auto status = run.waitWithin(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test::exitedWith(0));
    EXPECT_TRUE(test::readFile(run.file("out")) == repeated('e', 300000) + "\n" + repeated('o', 300000) + "\n");
}

TEST(Faults, ChildThatLingersAfterClosingItsStreamsDoesNotHoldTheOutput)
{
    // Debian's dash keeps its streams open while it waits for podman, so the
    // streams end only with it; bash, Fedora's sh, runs podman in its place,
    // and then the streams end while podman lingers on.
    if (!test::canUnshareMounts() || !std::filesystem::exists("/bin/bash"))
        GTEST_SKIP() << "needs root, bash and a private mount namespace (unshare --mount)";
    const char* lingering[] = {"sleep 60", "kill -STOP $$"};
    for (const char* linger : lingering) {
        SCOPED_TRACE(linger);
        ToolRun run(std::string("echo data; echo note >&2; exec >&- 2>&-; ") + linger,
                    {"/usr/bin/unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "/bin/sh",
                     "-c",
                     "mount --bind /bin/bash /bin/sh && exec \"$0\" status",
                     NORVA_EXE});
        const auto status = run.waitWithin(20s);
        ASSERT_TRUE(status.has_value()) << "the tool waited for the lingering child";
        EXPECT_EQ(*status, test::exitedWith(0));
        EXPECT_EQ(test::readFile(run.file("out")), "note\n\ndata\n\n");
        EXPECT_EQ(test::readFile(run.file("err")), "");
    }
}

struct SignalCase {
    const char* name;
    int sig;
    bool toGroup; // to the tool's process group, as a terminal sends Ctrl-C
};
const SignalCase endingSignalCases[] = {{"TERM", SIGTERM, false},
                                        {"HUP", SIGHUP, false},
                                        {"INT", SIGINT, false},
                                        {"CtrlC", SIGINT, true},
                                        {"QUIT", SIGQUIT, false}};

// The tool's command line, run as the leader of a group of its own (setsid)
// and without core files, which SIGQUIT would otherwise leave behind.
std::vector<std::string> inGroupOfItsOwn(const std::string& tool)
{
    return {"/usr/bin/prlimit", "--core=0", "--", "/usr/bin/setsid", tool, "status"};
}

// Children that make ending hard. Each body writes $DIR/ready once it is set
// up; the tool is then told to end and must, by the signal it was told,
// within the case's bound, with the child's group gone. Only a child whose
// streams never end takes the tool's own bound of 15 s (a process that left
// the group holds them); the others end well before it.
struct EndingCase {
    const char* name;
    const char* body;
    bool stopsItself; // the group stops itself once ready
    bool echoBlocked; // the tool's stdout is a pipe nobody reads
    std::chrono::seconds within;
};

const EndingCase endingCases[] = {
    // sh waits for the script, the script for its sleep: all must end.
    {"quiet_child", "echo started >&2; : >\"$DIR/ready\"; sleep 60; echo late", false, false, 10s},
    // Outlives the first signal and never stops writing, so the pipes are
    // never quiet: only a resend on a clock ends it. bash lives through a
    // SIGQUIT at its default action, hence the second QUIT's own trap.
    {"chatty_child_outliving_the_first_signal",
     "trap 'trap - HUP INT TERM; trap exit QUIT' HUP INT QUIT TERM; : >\"$DIR/ready\";"
     " while :; do echo chat; echo chat >&2; done",
     false,
     false,
     10s},
    // A stopped group holds a signal until it is continued.
    {"stopped_group", ": >\"$DIR/ready\"; kill -STOP 0; sleep 60", true, false, 10s},
    // A daemon in a session of its own keeps the pipes, out of the group's
    // reach.
    {"process_that_left_the_group_holds_the_pipes",
     "setsid sh -c 'echo $$ >\"$DIR/escaped.tmp\"; mv \"$DIR/escaped.tmp\" \"$DIR/escaped\"; exec sleep 60' &"
     " while [ ! -e \"$DIR/escaped\" ]; do sleep 0.01; done; : >\"$DIR/ready\"; sleep 60",
     false,
     false,
     20s},
    // The streams have ended and the tool is stuck writing the echo.
    {"echo_blocked_on_a_full_stdout",
     "head -c 1048576 /dev/zero | tr '\\0' e >&2; : >\"$DIR/ready\"",
     false,
     true,
     10s},
};

void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.name;
}
void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndingSignals : public testing::TestWithParam<std::tuple<EndingCase, SignalCase>> {};

// Closes a descriptor of the test's when it goes out of scope.
struct OwnedFd {
    int fd;
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool allStopped(pid_t group)
{
    const auto members = liveMembers(group);
    return !members.empty() && members.size() == liveMembers(group, 'T').size();
}

TEST_P(EndingSignals, EndTheToolWithinItsBoundByTheSignalWithTheChildsGroup)
{
    const auto& [c, s] = GetParam();
    test::TempDir fifoDir;
    const std::string fifo = fifoDir.file("stdout");
    OwnedFd reader{-1};
    if (c.echoBlocked) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        reader.fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader.fd, 0);
    }
    ToolRun run(c.body, inGroupOfItsOwn(NORVA_EXE), c.echoBlocked ? fifo : "");
    const pid_t group = run.group();
    ASSERT_NE(group, 0);
    EXPECT_NE(group, ::getpgid(run.tool())) << "the child shares the tool's group";
    ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
    if (c.stopsItself) {
        ASSERT_TRUE(test::comesTrueWithin([&] { return allStopped(group); }, 10s));
    }
    if (c.echoBlocked) {
        ASSERT_TRUE(test::comesTrueWithin(
            [&] {
                int queued = 0;
                return ::ioctl(reader.fd, FIONREAD, &queued) == 0 && queued >= ::fcntl(reader.fd, F_GETPIPE_SZ);
            },
            10s));
    }
    ::kill(s.toGroup ? -run.tool() : run.tool(), s.sig);
    const auto status = run.waitWithin(c.within);
    ASSERT_TRUE(status.has_value()) << "still running " << c.within.count() << " s after the signal";
    EXPECT_EQ(*status, test::killedBy(s.sig));
    EXPECT_TRUE(groupGone(group)) << "the child's group outlived the tool";
    if (!c.echoBlocked) {
        EXPECT_EQ(test::readFile(run.file("out")), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, EndingSignals,
                         testing::Combine(testing::ValuesIn(endingCases), testing::ValuesIn(endingSignalCases)),
                         [](const testing::TestParamInfo<EndingSignals::ParamType>& tested) {
                             return std::string(std::get<0>(tested.param).name) + "_" + std::get<1>(tested.param).name;
                         });

TEST(Faults, EndingSignalIsPassedOnAgainUntilTheChildsStreamsEnd)
{
    // As dash can when the signal lands while it starts a command: the shell
    // ends by the first signal, but what it just started stays with the pipes.
    ToolRun run("trap 'exec sleep 60' INT; echo started >&2; while :; do sleep 0.05; done",
                {"/usr/bin/setsid", NORVA_EXE, "status"});
    const pid_t group = run.group();
    ASSERT_NE(group, 0);
    ::kill(run.tool(), SIGINT);
    const auto status = run.waitWithin(10s);
    ASSERT_TRUE(status.has_value()) << "the tool waited for what the first signal missed";
    EXPECT_EQ(*status, test::killedBy(SIGINT));
    EXPECT_TRUE(groupGone(group)) << "the child's group outlived the tool";
    EXPECT_EQ(test::readFile(run.file("out")), "");
}

TEST(Faults, SignalJustBeforeTheWaitIsNotSleptThrough)
{
    // The shim sends SIGTERM after the tool has looked for a signal and
    // before it waits; with the child quiet, a tool that let it in there
    // would wait for ever without passing it on.
    ToolRun run("echo started >&2; : >\"$DIR/ready\"; sleep 60",
                {NORVA_EXE, "status"},
                {},
                preloading(NORVA_FAULT_SHIM,
                           {{"NORVA_SHIM_FAIL", "term-before-wait"}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}));
    const pid_t group = run.group();
    ASSERT_NE(group, 0);
    const auto status = run.waitWithin(10s);
    ASSERT_TRUE(status.has_value()) << "the tool slept through the signal";
    EXPECT_EQ(*status, test::killedBy(SIGTERM));
    EXPECT_TRUE(groupGone(group)) << "the child's group outlived the tool";
}

TEST(Faults, FirstEndingSignalAloneReachesTheChildsGroup)
{
    // The tool built with the resend switched off: what ends this chatty
    // child, which ends at its first signal, is the signal passed on at once.
    for (const auto& s : endingSignalCases) {
        SCOPED_TRACE(s.name);
        ToolRun run("trap 'echo got >\"$DIR/got\"; exit 0' HUP INT QUIT TERM; : >\"$DIR/ready\";"
                    " while :; do echo chat; done",
                    inGroupOfItsOwn(NORVA_NO_RESEND_EXE));
        const pid_t group = run.group();
        ASSERT_NE(group, 0);
        ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
        ::kill(s.toGroup ? -run.tool() : run.tool(), s.sig);
        const auto status = run.waitWithin(10s);
        ASSERT_TRUE(status.has_value()) << "the first signal did not reach the child";
        EXPECT_EQ(*status, test::killedBy(s.sig));
        EXPECT_TRUE(run.has("got")) << "the child never had the signal";
        EXPECT_TRUE(groupGone(group));
    }
}

// Children that take the signal a given number of times before they end;
// the tool must pass it on at once and then each second, and end as soon as
// the group has gone.
struct RelayCase {
    const char* name;
    const char* body;
    std::chrono::milliseconds within; // from the signal to the tool's end
};

const RelayCase relayCases[] = {
    {"ends_at_the_first_signal", ": >\"$DIR/ready\"; exec sleep 60", 500ms},
    {"ends_at_the_second_signal", "trap 'trap - TERM' TERM; : >\"$DIR/ready\"; while :; do sleep 0.05; done", 2500ms},
};

TEST(Faults, EndingSignalIsPassedOnAtOnceAndThenEachSecond)
{
    for (const auto& c : relayCases) {
        SCOPED_TRACE(c.name);
        ToolRun run(c.body, {NORVA_EXE, "status"});
        ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
        const auto told = std::chrono::steady_clock::now();
        ::kill(run.tool(), SIGTERM);
        const auto status = run.waitWithin(10s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, test::killedBy(SIGTERM));
        EXPECT_LT(took, c.within);
    }
}

TEST(Faults, FirstEndingSignalIsTheOneTheToolEndsBy)
{
    // The stand-in outlives the first signal and ends only once the second
    // has come; the tool still ends by the first.
    ToolRun run("trap ': >\"$DIR/got\"' TERM; : >\"$DIR/ready\"; while [ ! -e \"$DIR/go\" ]; do sleep 0.01; done",
                inGroupOfItsOwn(NORVA_EXE));
    ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
    ::kill(run.tool(), SIGTERM);
    ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("got"); }, 10s));
    ::kill(run.tool(), SIGINT);
    test::writeFile(run.file("go"), "");
    const auto status = run.waitWithin(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test::killedBy(SIGTERM));
}

// Groups that ignore the signal and so take the tool's whole bound of 15 s,
// each checking that the tool waited idly, held no more memory than it did
// when told, and left none of the group behind. Each body ignores the
// ending signals from the start and writes $DIR/ready; the test then tells
// the tool to end and writes $DIR/go.
struct BoundCase {
    const char* name;
    const char* body;
    double cpuSeconds; // at most, for the tool and the children it reaped; 0: not checked
};

const BoundCase boundCases[] = {
    // A member other than the leader that ignores it, whichever shell leads.
    {"group_ignoring_the_signal_holds_the_streams",
     "trap '' HUP INT QUIT TERM; sleep 300 & : >\"$DIR/ready\"; exec sleep 300",
     1.0},
    // The streams end with the first signal, a member that closed its own
    // lives on: the tool waits for it, not for end of file. Ready only once
    // the member ignores the signal, which a signal sent sooner would end.
    {"member_ignoring_the_signal_after_the_streams_ended",
     "(trap '' HUP INT QUIT TERM; : >\"$DIR/member\"; exec sleep 300 >&- 2>&-) &"
     " while [ ! -e \"$DIR/member\" ]; do sleep 0.01; done; : >\"$DIR/ready\"; exec sleep 300",
     1.0},
    // Writes half a gigabyte once told to end: read and thrown away.
    {"group_writing_once_told_to_end",
     "trap '' HUP INT QUIT TERM; : >\"$DIR/ready\"; while [ ! -e \"$DIR/go\" ]; do sleep 0.01; done;"
     " head -c 536870912 /dev/zero; exec sleep 300",
     0},
};

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndingBound : public testing::TestWithParam<BoundCase> {};

// The most memory the tool holds at once, in KiB, running a child that
// writes nothing.
long quietRunMaxRss()
{
    ToolRun run("true", {NORVA_EXE, "status"});
    rusage usage{};
    return run.waitWithin(10s, &usage).has_value() ? usage.ru_maxrss : 0;
}

TEST_P(EndingBound, WholeGroupIsKilledAtTheBoundAfterAnIdleWaitThatKeepsNothing)
{
    const BoundCase& c = GetParam();
    const long quietRss = quietRunMaxRss();
    ASSERT_GT(quietRss, 0);
    ToolRun run(c.body, {NORVA_EXE, "status"});
    const pid_t group = run.group();
    ASSERT_NE(group, 0);
    ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
    const auto told = std::chrono::steady_clock::now();
    ::kill(run.tool(), SIGTERM);
    test::writeFile(run.file("go"), "");
    rusage usage{};
    const auto status = run.waitWithin(20s, &usage);
    ASSERT_TRUE(status.has_value()) << "still running 20 s after the signal";
    EXPECT_EQ(*status, test::killedBy(SIGTERM));
    // podman's own stop may take 10 s: the group has its whole bound.
    EXPECT_GE(std::chrono::steady_clock::now() - told, 14s) << "the group was killed before the bound";
    EXPECT_TRUE(groupGone(group)) << "the child's group outlived the tool";
    if (c.cpuSeconds > 0) {
        EXPECT_LT(test::cpuSeconds(usage), c.cpuSeconds) << "the wait was not idle";
    }
    EXPECT_LT(usage.ru_maxrss - quietRss, 64 * 1024) << "KiB more than a quiet run at the most";
}

INSTANTIATE_TEST_SUITE_P(Faults, EndingBound, testing::ValuesIn(boundCases),
                         [](const testing::TestParamInfo<BoundCase>& tested) { return tested.param.name; });

// A figure of /proc/PID/status in KiB, such as VmRSS or VmHWM; -1 once the
// process has gone.
long statusKiB(pid_t pid, const std::string& field)
{
    std::istringstream status(test::processFile(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Children that ignore the ending signals and write without pause, so that
// a pipe is ready at every wake-up and the group lasts until the tool's
// bound: the tool must see the signal all the same, keep nothing more from
// then on, and end by it at the bound. Under an address-space limit a tool
// that goes on keeping what comes fails for memory long before that.
struct FloodCase {
    const char* name;
    int writers;
    int sig;
    bool outrun; // the tool at nice 19, below its writers
};

const FloodCase floodCases[] = {
    {"one_writer_TERM", 1, SIGTERM, false},
    {"four_writers_INT", 4, SIGINT, false},
    {"one_writer_outrunning_the_tool_TERM", 1, SIGTERM, true},
    {"four_writers_outrunning_the_tool_INT", 4, SIGINT, true},
};

void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string floodBody(int writers)
{
    std::string body = "trap '' HUP INT QUIT TERM; ";
    for (int i = 1; i < writers; ++i)
        body += "yes " + std::to_string(i) + " & ";
    return body + ": >\"$DIR/ready\"; exec yes";
}

class Flood : public testing::TestWithParam<FloodCase> {};

// Two of the processors this test may run on, the index-th pair counting
// round them, so that cases running side by side share none where there
// are enough: the writers fill the pipe on one while the tool reads on the
// other, and where they are more than two they take turns with the tool.
std::string twoOfOurCpus(size_t index)
{
    cpu_set_t ours;
    CPU_ZERO(&ours);
    std::vector<size_t> cpus;
    if (::sched_getaffinity(0, sizeof ours, &ours) == 0) {
        for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &ours))
                cpus.push_back(cpu);
        }
    }
    if (cpus.empty())
        return "0";
    return std::to_string(cpus[(2 * index) % cpus.size()]) + "," + std::to_string(cpus[(2 * index + 1) % cpus.size()]);
}

TEST_P(Flood, IgnoringTheSignalEndsTheToolAtItsBoundWithItsMemoryHeld)
{
    const FloodCase& c = GetParam();
    // The tool and its writers on two processors, as where they are few.
    const auto index = static_cast<size_t>(&c - floodCases);
    std::vector<std::string> argv = {"/usr/bin/taskset", "-c", twoOfOurCpus(index), "/usr/bin/prlimit", "--core=0"};
#if !defined(__SANITIZE_ADDRESS__) // it reserves far more address space than this
    argv.push_back("--as=" + std::to_string(size_t{256} << 20));
#endif
    argv.insert(argv.end(), {"--", NORVA_EXE, "status"});
    ToolRun run(floodBody(c.writers), argv);
    const pid_t group = run.group();
    ASSERT_NE(group, 0);
    ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
    if (c.outrun) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(run.tool()), 19), 0) << std::strerror(errno);
    }
    // Told once the flood is in full flow and the tool has kept some of it.
    ASSERT_TRUE(test::comesTrueWithin([&] { return statusKiB(run.tool(), "VmRSS") >= 16 * 1024; }, 10s));
    const long before = statusKiB(run.tool(), "VmHWM");
    const auto told = std::chrono::steady_clock::now();
    ::kill(run.tool(), c.sig);
    rusage usage{};
    const auto status = run.waitWithin(20s, &usage);
    ASSERT_TRUE(status.has_value()) << "still running 20 s after the signal";
    EXPECT_EQ(*status, test::killedBy(c.sig));
    EXPECT_GE(std::chrono::steady_clock::now() - told, 14s) << "the group was killed before the bound";
    EXPECT_LE(usage.ru_maxrss - before, 64 * 1024) << "KiB more at the most than when told";
    EXPECT_TRUE(groupGone(group)) << "the child's group outlived the tool";
}

INSTANTIATE_TEST_SUITE_P(Faults, Flood, testing::ValuesIn(floodCases),
                         [](const testing::TestParamInfo<FloodCase>& tested) { return tested.param.name; });

TEST(Faults, WhatWasKeptIsFreedWhenToldAndWhatFollowsIsReadInBulk)
{
    // 256 MiB kept, then the signal, ignored: the tool must hand the 256 MiB
    // back at once, though the group still runs. The half gigabyte that
    // follows is read and dropped as fast as it comes, so that the group's
    // own end, not the bound, ends the tool.
    const long quietRss = quietRunMaxRss();
    ASSERT_GT(quietRss, 0);
    ToolRun run("trap '' HUP INT QUIT TERM; head -c 268435456 /dev/zero; : >\"$DIR/ready\";"
                " while [ ! -e \"$DIR/go\" ]; do sleep 0.01; done; head -c 536870912 /dev/zero",
                {NORVA_EXE, "status"});
    ASSERT_TRUE(test::comesTrueWithin([&] { return run.has("ready"); }, 10s));
    ASSERT_TRUE(test::comesTrueWithin([&] { return statusKiB(run.tool(), "VmRSS") >= 256 * 1024; }, 10s));
    ::kill(run.tool(), SIGTERM);
    EXPECT_TRUE(test::comesTrueWithin([&] { return statusKiB(run.tool(), "VmRSS") - quietRss < 64 * 1024; }, 5s))
        << "still holding " << statusKiB(run.tool(), "VmRSS") << " KiB";
    test::writeFile(run.file("go"), "");
    const auto status = run.waitWithin(8s);
    ASSERT_TRUE(status.has_value()) << "half a gigabyte took the tool more than 8 s to read";
    EXPECT_EQ(*status, test::killedBy(SIGTERM));
}

TEST(Faults, ChildStartsWithTheSignalStateTheToolWasGiven)
{
    // Whatever the tool does with signals stays its own: the stand-in sees
    // the mask and the ignored signals the tool was started with, exactly as
    // when the same command runs without the tool.
    // Read with builtins only: a shell blocks signals for a moment as it
    // starts a command, which a `grep` of its own status would catch. bash
    // reads a file ahead and seeks back after each line, and /proc writes
    // the file anew after a seek: a count that gained a digit meanwhile
    // shifts the lines. So the lines are read again until one pass finds
    // all three, each with its 16 digits.
    const std::string digits(16, '?');
    test::StandInPodman podman("tries=0; while [ $tries -lt 50 ]; do tries=$((tries + 1)); found=; count=0;"
                               " while read -r name value; do case \"$name $value\" in"
                               " \"SigBlk: \""
                               + digits + "|\"SigIgn: \"" + digits + "|\"SigCgt: \"" + digits
                               + ") found=\"$found$name $value\n\"; count=$((count + 1));; esac; done </proc/$$/status;"
                                 " [ $count -eq 3 ] && break; done; printf %s \"$found\"");
    for (const char* traps : {"", "trap '' HUP INT; ", "trap '' TERM QUIT; "}) {
        SCOPED_TRACE(traps);
        RunResult direct = test::runProgram(
            {"/bin/sh", "-c", std::string(traps) + "exec /bin/sh -c 'podman ps --all --format json'"}, podman.env());
        RunResult viaTool =
            test::runProgram({"/bin/sh", "-c", std::string(traps) + "exec \"$0\" status", NORVA_EXE}, podman.env());
        ASSERT_NE(direct.out, "");
        EXPECT_EQ(viaTool.out, "\n" + direct.out + "\n");
        EXPECT_EQ(viaTool.status, test::exitedWith(0));
    }
}

TEST(Faults, CallersDescriptorsDoNotReachPodman)
{
    test::StandInPodman podman("for fd in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && echo \"fd $fd\"; done;"
                               " echo leaked >&5");
    test::TempDir dir;
    RunResult result = test::runProgram(
        {"/bin/sh", "-c", "exec \"$0\" status 5>\"$1\" 7<\"$0\"", NORVA_EXE, dir.file("five")}, podman.env());
    EXPECT_TRUE(result.out.ends_with("Bad file descriptor\n\n\n")) << result.out;
    EXPECT_EQ(result.out.find("fd "), std::string::npos) << result.out;
    EXPECT_EQ(test::readFile(dir.file("five")), "");
    EXPECT_EQ(result.status, test::exitedWith(0));
}

int pipeSizeOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int size = fd < 0 ? -1 : ::fcntl(fd, F_GETPIPE_SZ);
    if (fd >= 0)
        ::close(fd);
    return size;
}

TEST(Faults, ARunEndsNoProcessButItsOwn)
{
    // A group of someone else's whose number the stand-in names as its own,
    // as a number given out again after the run's group had gone would be.
    const pid_t foreign = test::spawnProgram({"/usr/bin/setsid", "sleep", "60"}, {}, "/dev/null", "/dev/null");
    {
        ToolRun run("echo " + std::to_string(foreign) + " >\"$DIR/pgid\"; echo " + std::to_string(foreign)
                        + " >\"$DIR/escaped\"",
                    {NORVA_EXE, "status"});
        EXPECT_EQ(run.waitWithin(10s), test::exitedWith(0));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(foreign, &status, WNOHANG), 0) << "the run ended " << test::fromWaitStatus(status);
    ::kill(foreign, SIGKILL);
    test::waitFor(foreign);
}

// The size the system gives a new pipe.
int systemsPipeSize()
{
    int fresh[2];
    if (::pipe2(fresh, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    const int size = ::fcntl(fresh[0], F_GETPIPE_SZ);
    ::close(fresh[0]);
    ::close(fresh[1]);
    return size;
}

// The end of a stand-in's body that writes its number to $DIR/pid, then
// waits for $DIR/go, so that the test can look at its descriptors meanwhile.
constexpr const char* writePidAndWait = "echo $$ >\"$DIR/pid.tmp\"; mv \"$DIR/pid.tmp\" \"$DIR/pid\";"
                                        " while [ ! -e \"$DIR/go\" ]; do sleep 0.01; done";

// /proc/PID/fd/ of the stand-in of a run that ends with writePidAndWait,
// once it has written its number; empty if it never did.
std::string waitingStandInsFds(const ToolRun& run)
{
    if (!test::comesTrueWithin([&] { return run.has("pid"); }, 10s))
        return "";
    std::string pid = test::readFile(run.file("pid"));
    pid.pop_back();
    return "/proc/" + pid + "/fd/";
}

TEST(Faults, PipesKeepTheSystemsDefaultSize)
{
    // Enlarged pipes use up the user's pipe quota, shrinking every other
    // pipe the user makes meanwhile.
    const int defaultSize = systemsPipeSize();
    ToolRun run(writePidAndWait, {NORVA_EXE, "status"});
    const std::string fds = waitingStandInsFds(run);
    ASSERT_NE(fds, "");
    const int outSize = pipeSizeOf(fds + "1");
    const int errSize = pipeSizeOf(fds + "2");
    test::writeFile(run.file("go"), "");
    ASSERT_TRUE(run.waitWithin(20s).has_value());
    EXPECT_EQ(outSize, defaultSize);
    EXPECT_EQ(errSize, defaultSize);
}

TEST(Faults, PipesGrowOnceTheirStreamIsLarge)
{
    // Both streams write well past the size at which a pipe grows, then wait
    // while the test looks at their pipes.
    const int defaultSize = systemsPipeSize();
    ToolRun run(std::string("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; ") + writePidAndWait,
                {NORVA_EXE, "status"});
    const std::string fds = waitingStandInsFds(run);
    ASSERT_NE(fds, "");
    const bool grown = test::comesTrueWithin(
        [&] { return pipeSizeOf(fds + "1") > defaultSize && pipeSizeOf(fds + "2") > defaultSize; }, 10s);
    const int outSize = pipeSizeOf(fds + "1");
    const int errSize = pipeSizeOf(fds + "2");
    test::writeFile(run.file("go"), "");
    ASSERT_TRUE(run.waitWithin(20s).has_value());
    EXPECT_TRUE(grown) << "output pipe " << outSize << ", error pipe " << errSize << ", default " << defaultSize;
}

TEST(Faults, NonBlockingStandardOutputLosesNothing)
{
    test::StandInPodman podman("head -c 5242880 /dev/zero | tr '\\0' o; echo warning >&2");
    test::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The flag belongs to the pipe's open file, which the tool shares.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const pid_t tool = test::spawnProgram({NORVA_EXE, "status"}, podman.env(), fds[1], dir.file("err"));
    ::close(fds[1]);
    // A slow reader: the pipe fills long before the first read.
    std::this_thread::sleep_for(200ms);
    const std::string got = test::readToEnd(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(test::waitFor(tool), test::exitedWith(0));
    EXPECT_EQ(test::readFile(dir.file("err")), "");
    EXPECT_TRUE(got == "warning\n\n" + repeated('o', 5242880) + "\n") << "got " << got.size() << " bytes";
}

TEST(Faults, RefusedMoveOfPagesLeavesTheOutputWhole)
{
    // 40 MiB, past any size glibc serves from its heap, so that the join
    // moves pages; each move is refused after the text's pages there went.
    const size_t size = 41943040;
    ToolRun run(
        "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' o; echo warning >&2",
        {NORVA_EXE, "status"},
        {},
        preloading(NORVA_FAULT_SHIM, {{"NORVA_SHIM_FAIL", "mremap"}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}));
    const auto status = run.waitWithin(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test::exitedWith(0));
    EXPECT_EQ(test::readFile(run.file("err")), "");
    const std::string out = test::readFile(run.file("out"));
    EXPECT_TRUE(out == "warning\n\n" + repeated('o', size) + "\n") << "got " << out.size() << " bytes";
}

struct DrainFailureCase {
    const char* fail;
    int err;
};

TEST(Faults, FailedReadOrPollWhileDrainingIsStatusOneNotACutOutput)
{
    const DrainFailureCase cases[] = {{"read", EIO}, {"poll", ENOMEM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        // A sanitized tool wants its runtime first; the shim comes before it.
        ToolRun run(
            "echo listing; echo warning >&2; sleep 60",
            {NORVA_EXE, "status"},
            {},
            preloading(NORVA_FAULT_SHIM, {{"NORVA_SHIM_FAIL", c.fail}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}));
        const auto status = run.waitWithin(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, test::exitedWith(1));
        EXPECT_EQ(test::readFile(run.file("err")), std::string("norva: read error: ") + std::strerror(c.err) + "\n");
        EXPECT_EQ(test::readFile(run.file("out")), "");
        const pid_t group = run.group();
        EXPECT_TRUE(group != 0 && groupGone(group)) << "the child outlived the tool";
    }
}

struct MemoryCase {
    const char* name;
    const char* body;
};

TEST(Faults, OutOfMemoryIsOneLineAndStatusOneWithNothingPrinted)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here, and its operator new "
                    "reports and aborts instead of throwing";
#endif
    const MemoryCase cases[] = {
        {"stdout past the limit", "head -c 209715200 /dev/zero | tr '\\0' o"},
        {"error text first, then stdout past the limit", "echo warning >&2; head -c 209715200 /dev/zero | tr '\\0' o"},
        {"error text first, then stdout that fits once but not twice",
         "echo warning >&2; head -c 26000000 /dev/zero | tr '\\0' o"},
        {"stderr past the limit", "echo listing; head -c 209715200 /dev/zero | tr '\\0' e >&2"},
        {"both streams, then more of stdout",
         "head -c 30000000 /dev/zero | tr '\\0' e >&2; head -c 30000000 /dev/zero | tr '\\0' o"},
    };
    for (const auto& c : cases) {
        for (const char* word : {"status", "start"}) {
            SCOPED_TRACE(std::string(c.name) + " " + word);
            // 50000 KiB of address space, as `ulimit -v 50000` gives.
            ToolRun run(c.body, {"/usr/bin/prlimit", "--as=51200000", "--core=0", "--", NORVA_EXE, word});
            const auto status = run.waitWithin(60s);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(test::readFile(run.file("err")), "norva: out of memory while running podman\n");
            EXPECT_EQ(test::readFile(run.file("out")), "");
            EXPECT_EQ(*status, test::exitedWith(1));
            const pid_t group = run.group();
            EXPECT_TRUE(group != 0 && groupGone(group)) << "the child outlived the tool";
        }
    }
}

TEST(Faults, OutputThatFitsOnceUnderTheLimitIsPrintedWhole)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    // Under the limit of the cases above, a text that fits once but whose
    // copy into its final place, were it grown step by step, would not.
    const size_t size = 17000000;
    ToolRun run("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' o",
                {"/usr/bin/prlimit", "--as=51200000", "--core=0", "--", NORVA_EXE, "status"});
    const auto status = run.waitWithin(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test::exitedWith(0));
    EXPECT_EQ(test::readFile(run.file("err")), "");
    const std::string out = test::readFile(run.file("out"));
    EXPECT_TRUE(out == "\n" + repeated('o', size) + "\n") << "got " << out.size() << " bytes";
}

TEST(Faults, SmallAllocationThatFailsIsOutOfMemoryToo)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own malloc cannot be replaced by the shim";
#endif
    // The first 64 KiB block of a stream comes from malloc, long before any
    // mapping or the join; it fails here while the child is still running.
    ToolRun run("echo listing; echo warning >&2; sleep 60",
                {NORVA_EXE, "status"},
                {},
                preloading(NORVA_FAULT_MALLOC_SHIM, {{"NORVA_SHIM_FAIL", "malloc"}}));
    const pid_t group = run.group();
    const auto status = run.waitWithin(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test::exitedWith(1));
    EXPECT_EQ(test::readFile(run.file("err")), "norva: out of memory while running podman\n");
    EXPECT_EQ(test::readFile(run.file("out")), "");
    EXPECT_TRUE(group != 0 && groupGone(group)) << "the child outlived the tool";
}

TEST(Faults, ClosedStandardDescriptorsAtStartChangeNothingForTheChild)
{
    test::StandInPodman podman(R"sh(printf 'stdin is %s\n' "$(readlink /proc/$$/fd/0)"; echo warning >&2)sh");
    for (const char* closing : {"<&-", "2>&-", "<&- 2>&-"}) {
        SCOPED_TRACE(closing);
        RunResult result =
            test::runProgram({"/bin/sh", "-c", std::string("exec \"$0\" status ") + closing, NORVA_EXE}, podman.env());
        EXPECT_EQ(result.out, "warning\n\nstdin is /dev/null\n\n");
        EXPECT_EQ(result.status, test::exitedWith(0));
    }
    RunResult allClosed =
        test::runProgram({"/bin/sh", "-c", "exec \"$0\" status <&- >&- 2>&-", NORVA_EXE}, podman.env());
    EXPECT_EQ(allClosed.status, test::exitedWith(1));
}

struct ChildCase {
    const char* name;
    const char* body;
    std::string out;
};

TEST(Faults, AwkwardChildrenArePassedOnExactly)
{
    std::string interleavedErr, interleavedOut;
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        interleavedOut.append("o").append(n).append("\n");
        interleavedErr.append("e").append(n).append("\n");
    }
    const ChildCase cases[] = {
        {"closes stdout early, then writes megabytes of stderr",
         "echo early; exec >&-; head -c 3000000 /dev/zero | tr '\\0' e >&2",
         repeated('e', 3000000) + "\n" + "early\n" + "\n"},
        {"closes stderr early, then writes megabytes of stdout",
         "echo early >&2; exec 2>&-; head -c 3000000 /dev/zero | tr '\\0' o",
         "early\n\n" + repeated('o', 3000000) + "\n"},
        {"writes both streams for a while",
         "i=0; while [ $i -lt 50 ]; do echo o$i; echo e$i >&2; sleep 0.002; i=$((i+1)); done",
         interleavedErr + "\n" + interleavedOut + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::StandInPodman podman(c.body);
        RunResult result = test::runProgram({NORVA_EXE, "status"}, podman.env());
        EXPECT_TRUE(result.out == c.out) << "got " << result.out.size() << " bytes, expected " << c.out.size();
        EXPECT_EQ(result.status, test::exitedWith(0));
    }
}

// Random chunks, 1 byte to 1 MiB of random bytes each, to random streams in
// random order. NORVA_FAULT_SEED replays a failing run.
TEST(Faults, RandomChunksOnBothStreamsArriveExactly)
{
    const char* fixed = std::getenv("NORVA_FAULT_SEED");
    const unsigned long seed = fixed ? std::stoul(fixed) : static_cast<unsigned long>(std::random_device{}());
    SCOPED_TRACE("NORVA_FAULT_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir dir;
        std::string data, script, out, err;
        const int chunks = std::uniform_int_distribution<int>(1, 12)(random);
        for (int i = 0; i < chunks; ++i) {
            // Sizes spread evenly over their orders of magnitude.
            const auto size = static_cast<size_t>(std::exp2(std::uniform_real_distribution<double>(0, 20)(random)));
            std::string chunk(size, '\0');
            for (char& byte : chunk)
                byte = static_cast<char>(random() & 0xff);
            const bool toErr = (random() & 1) != 0;
            script += "tail -c +" + std::to_string(data.size() + 1) + " \"$DATA\" | head -c " + std::to_string(size)
                      + (toErr ? " >&2\n" : "\n");
            (toErr ? err : out) += chunk;
            data += chunk;
        }
        test::writeFile(dir.file("data"), data);
        test::StandInPodman podman(script);
        auto env = podman.env();
        env["DATA"] = dir.file("data");
        RunResult result = test::runProgram({NORVA_EXE, "status"}, env);
        ASSERT_TRUE(result.out == err + "\n" + out + "\n")
            << "got " << result.out.size() << " bytes, expected " << err.size() + out.size() + 2;
        ASSERT_EQ(result.status, test::exitedWith(0));
    }
}

// On a 32-bit system a stream in blocks can outgrow the longest text a
// std::string holds there (2 GiB - 1 bytes) and still fit in the address
// space; its one text cannot be had, as when memory runs out.
TEST(Faults, OutputLongerThanTheLongestTextIsOutOfMemory)
{
    const size_t longest = std::string().max_size();
    if (static_cast<unsigned long long>(longest) >= (1ULL << 32))
        GTEST_SKIP() << "a text may be " << longest << " bytes long here, more than a 32-bit system's address space";
    ToolRun run("head -c " + std::to_string(static_cast<unsigned long long>(longest) + 1) + " /dev/zero",
                {NORVA_EXE, "status"});
    const pid_t group = run.group();
    const auto status = run.waitWithin(100s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test::exitedWith(1));
    EXPECT_EQ(test::readFile(run.file("err")), "norva: out of memory while running podman\n");
    EXPECT_EQ(test::readFile(run.file("out")), "");
    EXPECT_TRUE(group != 0 && groupGone(group)) << "the child outlived the tool";
}

} // namespace
} // namespace norva

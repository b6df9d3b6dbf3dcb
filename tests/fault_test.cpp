// SPDX-License-Identifier: Apache-2.0
// The built tool under faults from outside: a shell that cannot run, limits
// that make each launch step fail, standard output that cannot be written,
// stop and continue, closed standard descriptors, and children that write in
// awkward ways. Each case states the exact bytes the tool must print.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace norva {
namespace {

using test::RunResult;

// A directory holding a `podman` script with the given body, to put first on
// PATH.
class ScriptedPodman {
public:
    explicit ScriptedPodman(const std::string& body)
    {
        const std::string path = dir_.file("podman");
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    test::EnvChanges env() const { return {{"PATH", dir_.path().string() + ":/usr/bin:/bin"}}; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    test::TempDir dir_;
};

std::string repeated(char c, size_t n)
{
    return std::string(n, c);
}

bool canUnshareMounts()
{
    return ::geteuid() == 0
           && test::runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exitStatus
                  == 0;
}

struct BrokenShellCase {
    const char* name;
    const char* mount; // run inside a private mount namespace before the tool
    const char* reason;
};

TEST(Faults, ShellThatCannotBeExecutedGivesTheOneErrorLine)
{
    if (!canUnshareMounts())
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
            EXPECT_EQ(result.exitStatus, 0);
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
            EXPECT_EQ(result.exitStatus, 0);
        }
    }
}

TEST(Faults, ProcessLimitReachedGivesTheOneErrorLine)
{
    const uid_t uid = 54321;
    if (::geteuid() != 0 || ::getpwuid(uid) != nullptr)
        GTEST_SKIP() << "needs root and an unused uid " << uid;
    // The other user must be able to run the program: a copy in an open folder.
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string tool = dir.file("norva");
    std::filesystem::copy_file(NORVA_EXE, tool);
    // A sanitized build's leak check needs a thread of its own at exit, which
    // the limit forbids; it has no bearing on what is tested here.
    const test::EnvChanges env{{"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const char* word : {"status", "start"}) {
        RunResult result = test::runProgram({"/usr/bin/setpriv",
                                             "--reuid=54321",
                                             "--regid=54321",
                                             "--clear-groups",
                                             "/usr/bin/prlimit",
                                             "--nproc=0",
                                             "--",
                                             tool,
                                             word},
                                            env);
        EXPECT_EQ(result.out, std::string("An error occured: cannot start /bin/sh: ") + std::strerror(EAGAIN) + "\n")
            << word;
        EXPECT_EQ(result.exitStatus, 0) << word << ": " << result.err;
    }
}

TEST(Faults, StandardOutputThatCannotBeWrittenIsStatusOne)
{
    ScriptedPodman podman("echo listing; echo warning >&2");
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
            EXPECT_EQ(result.exitStatus, 1);
        }
    }
}

TEST(Faults, ReaderThatLeavesEarlyEndsTheTool)
{
    ScriptedPodman podman("head -c 52428800 /dev/zero | tr '\\0' o; echo warning >&2");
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

TEST(Faults, StopAndContinueWhileTheChildWritesLosesNothing)
{
    ScriptedPodman podman("i=0; while [ $i -lt 40 ]; do head -c 500000 /dev/zero | tr '\\0' o;"
                          " head -c 100000 /dev/zero | tr '\\0' e >&2; sleep 0.005; i=$((i+1)); done");
    test::TempDir dir;
    pid_t pid = test::spawnProgram({NORVA_EXE, "status"}, podman.env(), dir.file("out"), dir.file("err"));
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid, SIGCONT);
    }
    EXPECT_EQ(test::waitExitStatus(pid), 0);
    EXPECT_TRUE(test::readFile(dir.file("out")) == repeated('e', 4000000) + "\n" + repeated('o', 20000000) + "\n");
}

TEST(Faults, ClosedStandardDescriptorsAtStartChangeNothingForTheChild)
{
    ScriptedPodman podman(R"sh(printf 'stdin is %s\n' "$(readlink /proc/$$/fd/0)"; echo warning >&2)sh");
    for (const char* closing : {"<&-", "2>&-", "<&- 2>&-"}) {
        SCOPED_TRACE(closing);
        RunResult result =
            test::runProgram({"/bin/sh", "-c", std::string("exec \"$0\" status ") + closing, NORVA_EXE}, podman.env());
        EXPECT_EQ(result.out, "warning\n\nstdin is /dev/null\n\n");
        EXPECT_EQ(result.exitStatus, 0);
    }
    RunResult allClosed =
        test::runProgram({"/bin/sh", "-c", "exec \"$0\" status <&- >&- 2>&-", NORVA_EXE}, podman.env());
    EXPECT_EQ(allClosed.exitStatus, 1);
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
        ScriptedPodman podman(c.body);
        RunResult result = test::runProgram({NORVA_EXE, "status"}, podman.env());
        EXPECT_TRUE(result.out == c.out) << "got " << result.out.size() << " bytes, expected " << c.out.size();
        EXPECT_EQ(result.exitStatus, 0);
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
        ScriptedPodman podman(script);
        auto env = podman.env();
        env["DATA"] = dir.file("data");
        RunResult result = test::runProgram({NORVA_EXE, "status"}, env);
        ASSERT_TRUE(result.out == err + "\n" + out + "\n")
            << "got " << result.out.size() << " bytes, expected " << err.size() + out.size() + 2;
        ASSERT_EQ(result.exitStatus, 0);
    }
}

} // namespace
} // namespace norva

// SPDX-License-Identifier: Apache-2.0
// What the C++ tests share for running the tool and programs and taking in
// what they print: the tool under test, temporary folders and files,
// descriptors and the environment put aside and back, and exit statuses that
// print both sides when a check fails. The stand-in podmans are in
// stand_in_podman.hpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace norva::test {

// The tool under test: the program that NORVA_TEST_EXE names (an installed
// norva, as `make installcheck` runs it), or else the build tree's. The
// tests write NORVA_EXE for it.
std::string toolPath();
#define NORVA_EXE (::norva::test::toolPath())

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Puts a copy of descriptor `with` on fd, or closes fd when `with` is -1,
// and puts back what fd was when it goes. The C library's buffers are
// flushed first, so nothing written before goes to the new place.
class ScopedDescriptor {
public:
    ScopedDescriptor(int fd, int with);
    ~ScopedDescriptor();
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

private:
    int fd_;
    int saved_;
};

// Runs fn with the process's standard output sent to a file and returns what
// was written there, next to what fn returned.
struct Captured {
    std::string printed;
    std::string returned;
};
Captured captureStdout(const std::function<std::string()>& fn);

// Descriptors open in this process, read from /proc/self/fd.
std::set<int> openFds();

// The processes there are now, by number, read from /proc.
std::vector<pid_t> processIds();

// What /proc/PID/NAME holds, or as much of it as could be read: a process
// can end while it is read (ESRCH). Empty for a process that is gone.
std::string processFile(pid_t pid, const std::string& name);

// How a program ended: with an exit code, or by a signal. The one way the
// tests hold and compare a status, so that a failed check prints both.
struct ExitStatus {
    bool exited = false;
    int code = -1;  // the exit code, when exited
    int signal = 0; // the signal that ended it, when not exited
    bool operator==(const ExitStatus&) const = default;
};
ExitStatus exitedWith(int code);
ExitStatus killedBy(int signal);
// What waitpid reported, as an ExitStatus.
ExitStatus fromWaitStatus(int raw);
// "exit 1" or "signal 15", also as gtest prints it.
std::string describe(const ExitStatus& status);
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

// Changes to a program's environment, name by name: a value sets the name,
// nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Changes this process's own environment, for code under test that reads
// it, and puts back each variable as it was (set or not) when it goes.
class ScopedEnv {
public:
    explicit ScopedEnv(const EnvChanges& changes);
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) : ScopedEnv(EnvChanges{{name, value}})
    {
    }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    EnvChanges saved_;
};

// The value of a variable of our environment, or otherwise when unset.
std::string variableOr(const char* name, const std::string& otherwise);

// Whether NORVA_STRICT_TESTS=1 says that a check CI must run may not skip.
bool strictTests();

// Whether this process is root and can make a private mount namespace
// (unshare --mount), which some containers refuse.
bool canUnshareMounts();

// Writes an executable /bin/sh script with the given body.
void writeScript(const std::string& path, const std::string& body);

// Reads fd to its end, retrying reads a signal interrupted, and pausing
// between reads when asked (a slow reader, so the writer's pipe fills).
std::string readToEnd(int fd, std::chrono::microseconds pause = {});

// Runs program with argv (argv[0] included), stdin from /dev/null, stdout and
// stderr to files, no other descriptor, every signal at its default action and
// none blocked, and our environment with env's changes (ours stays as it is).
// Given stdoutPath, stdout goes there and out is left empty.
struct RunResult {
    std::string out;
    std::string err;
    ExitStatus status;
};
RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& stdoutPath = {});

// Starts all programs before waiting for any of them.
std::vector<RunResult> runTogether(const std::vector<std::vector<std::string>>& argvs, const EnvChanges& env = {});

// The pieces of runProgram, for a program that runs beside the test; the
// second takes stdout as a descriptor of ours (the child gets a copy).
pid_t spawnProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& stdoutPath,
                   const std::string& stderrPath);
pid_t spawnProgram(const std::vector<std::string>& argv, const EnvChanges& env, int stdoutFd,
                   const std::string& stderrPath);
ExitStatus waitFor(pid_t pid);

// How pid ended, or nullopt when it is still running after bound; it is
// then killed and reaped. Given usage, fills it with what wait4 reports for
// the program and the children it reaped.
std::optional<ExitStatus> waitWithin(pid_t pid, std::chrono::milliseconds bound, rusage* usage = nullptr);

// The processor time (user and system) of a resource usage, in seconds.
double cpuSeconds(const rusage& usage);

// Whether fn() comes true within bound, tried every few milliseconds.
bool comesTrueWithin(const std::function<bool()>& fn, std::chrono::milliseconds bound);

// The NAME=VALUE lines of an environment file such as the podman sandbox's
// DIR/env, as changes for runProgram; empty when the file cannot be read.
EnvChanges readEnvFile(const std::string& path);

} // namespace norva::test

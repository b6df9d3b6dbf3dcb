// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Runs fn with the process's standard output sent to a file and returns what
// was written there, next to what fn returned.
struct Captured {
    std::string printed;
    std::string returned;
};
Captured captureStdout(const std::function<std::string()>& fn);

// Descriptors open in this process, read from /proc/self/fd.
std::set<int> openFds();

// Runs program with argv (argv[0] included), stdin from /dev/null, stdout and
// stderr to files, no other descriptor, every signal at its default action and
// none blocked, the environment changed by env (nullopt removes a name).
// Given stdoutPath, stdout goes there and out is left empty.
struct RunResult {
    std::string out;
    std::string err;
    int exitStatus = -1; // -1 when the program did not exit normally
};
using EnvChanges = std::map<std::string, std::optional<std::string>>;
RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& stdoutPath = {});

// Starts all programs before waiting for any of them.
std::vector<RunResult> runTogether(const std::vector<std::vector<std::string>>& argvs, const EnvChanges& env = {});

// The pieces of runProgram, for a program that runs beside the test.
pid_t spawnProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& stdoutPath,
                   const std::string& stderrPath);
int waitExitStatus(pid_t pid);

// The raw wait status of pid once it ends, or nullopt when it is still
// running after bound; it is then killed and reaped.
std::optional<int> waitStatusWithin(pid_t pid, std::chrono::milliseconds bound);

// Whether fn() comes true within bound, tried every few milliseconds.
bool comesTrueWithin(const std::function<bool()>& fn, std::chrono::milliseconds bound);

// The NAME=VALUE lines of an environment file such as the podman sandbox's
// DIR/env, as changes for runProgram; empty when the file cannot be read.
EnvChanges readEnvFile(const std::string& path);

} // namespace norva::test

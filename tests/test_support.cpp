// SPDX-License-Identifier: Apache-2.0
#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norva::test {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// 0 or -1 with errno, as setenv.
int setVariable(const std::string& name, const std::optional<std::string>& value)
{
    return value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
}

} // namespace

std::string toolPath()
{
    const char* given = std::getenv("NORVA_TEST_EXE");
    if (given != nullptr && *given != '\0')
        return given;
    return NORVA_BUILT_EXE;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "norva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

ScopedDescriptor::ScopedDescriptor(int fd, int with) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3))
{
    (void)std::fflush(nullptr);
    if (with < 0)
        ::close(fd);
    else if (::dup2(with, fd) < 0)
        fail("redirecting descriptor " + std::to_string(fd));
}

ScopedDescriptor::~ScopedDescriptor()
{
    (void)std::fflush(nullptr);
    // fd was closed to begin with.
    if (saved_ < 0) {
        ::close(fd_);
        return;
    }
    ::dup2(saved_, fd_);
    ::close(saved_);
}

Captured captureStdout(const std::function<std::string()>& fn)
{
    TempDir dir;
    const std::string path = dir.file("stdout");
    Captured result;
    {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0)
            fail("open " + path);
        const ScopedDescriptor toFile(STDOUT_FILENO, file);
        ::close(file);
        result.returned = fn();
    }
    result.printed = readFile(path);
    return result;
}

std::set<int> openFds()
{
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    // The directory iterator's own descriptor shows up while it lists; drop
    // any entry that is no longer open.
    std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
    return fds;
}

std::vector<pid_t> processIds()
{
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

std::string processFile(pid_t pid, const std::string& name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

ScopedEnv::ScopedEnv(const EnvChanges& changes)
{
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        if (setVariable(name, value) != 0)
            fail("setenv " + name);
    }
}

ScopedEnv::~ScopedEnv()
{
    // Each name was valid when it was changed, so putting it back cannot fail.
    for (const auto& [name, value] : saved_)
        setVariable(name, value);
}

std::string variableOr(const char* name, const std::string& otherwise)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : otherwise;
}

bool strictTests()
{
    const char* strict = std::getenv("NORVA_STRICT_TESTS");
    return strict != nullptr && std::string(strict) == "1";
}

bool canUnshareMounts()
{
    return ::geteuid() == 0
           && runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).status
                  == exitedWith(0);
}

void writeScript(const std::string& path, const std::string& body)
{
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    if (::chmod(path.c_str(), 0755) != 0)
        fail("chmod " + path);
}

std::string readToEnd(int fd, std::chrono::microseconds pause)
{
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            fail("read");
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return got;
}

namespace {

// Builds an environment block from ours with the given changes applied.
std::vector<std::string> changedEnvironment(const EnvChanges& env)
{
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos)
            vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> block;
    for (const auto& [name, value] : vars)
        block.push_back(name + "=" + value);
    return block;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

namespace {

// spawnProgram with stdout set up by addStdout.
pid_t spawnWith(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& stderrPath,
                const std::function<void(posix_spawn_file_actions_t*)>& addStdout)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> envText = changedEnvironment(env);
    std::vector<char*> argPtrs = pointers(args);
    std::vector<char*> envPtrs = pointers(envText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    addStdout(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Whatever the test runner left inheritable would skew descriptor counts.
    // One close action each, as glibc before 2.34 has no close-from action.
    for (int fd : openFds()) {
        if (fd > 2)
            posix_spawn_file_actions_addclose(&actions, fd);
    }
    // Every signal at its default action and none blocked, whatever the
    // test runner was started with (a background job ignores SIGINT).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argPtrs[0], &actions, &attributes, argPtrs.data(), envPtrs.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail("posix_spawn " + argv[0]);
    }
    return pid;
}

} // namespace

pid_t spawnProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& stdoutPath,
                   const std::string& stderrPath)
{
    return spawnWith(argv, env, stderrPath, [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    });
}

pid_t spawnProgram(const std::vector<std::string>& argv, const EnvChanges& env, int stdoutFd,
                   const std::string& stderrPath)
{
    // The copy onto 1 comes before the close actions, which take stdoutFd too.
    return spawnWith(argv, env, stderrPath, [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_adddup2(actions, stdoutFd, 1);
    });
}

ExitStatus exitedWith(int code)
{
    return {true, code, 0};
}

ExitStatus killedBy(int signal)
{
    return {false, -1, signal};
}

ExitStatus fromWaitStatus(int raw)
{
    if (WIFEXITED(raw))
        return exitedWith(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw))
        return killedBy(WTERMSIG(raw));
    return {};
}

std::string describe(const ExitStatus& status)
{
    if (status.exited)
        return "exit " + std::to_string(status.code);
    if (status.signal != 0)
        return "signal " + std::to_string(status.signal) + " (" + ::strsignal(status.signal) + ")";
    return "no status";
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& status)
{
    return os << describe(status);
}

ExitStatus waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    return fromWaitStatus(status);
}

std::optional<ExitStatus> waitWithin(pid_t pid, std::chrono::milliseconds bound, rusage* usage)
{
    int status = 0;
    const bool ended = comesTrueWithin([&] { return ::wait4(pid, &status, WNOHANG, usage) == pid; }, bound);
    if (ended)
        return fromWaitStatus(status);
    ::kill(pid, SIGKILL);
    waitFor(pid);
    return std::nullopt;
}

double cpuSeconds(const rusage& usage)
{
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool comesTrueWithin(const std::function<bool()>& fn, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (fn())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<RunResult> runTogether(const std::vector<std::vector<std::string>>& argvs, const EnvChanges& env)
{
    TempDir dir;
    std::vector<pid_t> pids;
    for (size_t i = 0; i < argvs.size(); ++i) {
        const std::string n = std::to_string(i);
        pids.push_back(spawnProgram(argvs[i], env, dir.file("out" + n), dir.file("err" + n)));
    }
    std::vector<RunResult> results;
    for (size_t i = 0; i < pids.size(); ++i) {
        const std::string n = std::to_string(i);
        RunResult result;
        result.status = waitFor(pids[i]);
        result.out = readFile(dir.file("out" + n));
        result.err = readFile(dir.file("err" + n));
        results.push_back(std::move(result));
    }
    return results;
}

RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& stdoutPath)
{
    TempDir dir;
    const std::string outPath = stdoutPath.empty() ? dir.file("out") : stdoutPath;
    RunResult result;
    result.status = waitFor(spawnProgram(argv, env, outPath, dir.file("err")));
    if (stdoutPath.empty())
        result.out = readFile(outPath);
    result.err = readFile(dir.file("err"));
    return result;
}

EnvChanges readEnvFile(const std::string& path)
{
    EnvChanges env;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

} // namespace norva::test

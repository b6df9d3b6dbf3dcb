// SPDX-License-Identifier: Apache-2.0
// The tool against a real podman, inside the throwaway sandbox that
// sandbox/make-sandbox.sh made: its own storage, configuration and the local
// "hello-world" image. Nothing here touches the machine's own containers.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/container_ops.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const std::string sandboxDir = NORVA_SANDBOX;
const std::string greeting = "Hello from the hello-world image!\n"
                             "podman ran this program in the container \"norva\".\n";

// The caller's own home and runtime folder, read before any test points
// HOME at the sandbox.
std::string callersVariable(const char* name, const std::string& otherwise)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : otherwise;
}
const std::string callersHome = callersVariable("HOME", "/nonexistent");
const std::string callersRuntimeDir = callersVariable("XDG_RUNTIME_DIR", "/nonexistent");

// What DIR/env says, and no remote engine.
test::EnvChanges sandboxEnv()
{
    test::EnvChanges env = test::readEnvFile(sandboxDir + "/env");
    env["CONTAINER_HOST"] = std::nullopt;
    env["CONTAINER_CONNECTION"] = std::nullopt;
    return env;
}

std::string storageFolder()
{
    std::error_code noLink;
    return fs::read_symlink(sandboxDir + "/state", noLink).string();
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Paths and times in the places a podman keeps by default, root's and the
// caller's own, to show they stay as they were.
using Fingerprint = std::map<std::string, std::string>;
Fingerprint defaultStorageFingerprint()
{
    const std::string uid = std::to_string(::getuid());
    Fingerprint seen;
    for (const std::string& root : {std::string("/var/lib/containers/storage"),
                                    std::string("/run/containers/storage"),
                                    callersHome + "/.local/share/containers",
                                    callersHome + "/.config/containers",
                                    callersRuntimeDir + "/containers",
                                    callersRuntimeDir + "/libpod",
                                    "/tmp/podman-run-" + uid,
                                    "/tmp/containers-user-" + uid,
                                    std::string("/dev/shm/libpod_lock"),
                                    "/dev/shm/libpod_rootless_lock_" + uid}) {
        std::error_code ec;
        if (!fs::exists(root, ec))
            continue;
        seen[root] = std::to_string(fs::last_write_time(root, ec).time_since_epoch().count());
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it.depth() >= 2)
                it.disable_recursion_pending();
            auto when = fs::last_write_time(it->path(), ec);
            seen[it->path().string()] = std::to_string(when.time_since_epoch().count());
        }
    }
    return seen;
}

// One line on what differs between two fingerprints, empty when nothing does.
std::string describeChange(const Fingerprint& before, const Fingerprint& after)
{
    std::vector<std::string> changes;
    for (const auto& [path, when] : after) {
        auto old = before.find(path);
        if (old == before.end())
            changes.push_back("new " + path);
        else if (old->second != when)
            changes.push_back("changed " + path);
    }
    for (const auto& [path, when] : before) {
        if (!after.contains(path))
            changes.push_back("gone " + path);
    }
    if (changes.empty())
        return "";
    std::string line = "podman's default storage outside the sandbox changed: " + changes[0];
    for (size_t i = 1; i < changes.size() && i < 4; ++i)
        line += ", " + changes[i];
    if (changes.size() > 4)
        line += " and " + std::to_string(changes.size() - 4) + " more";
    return line;
}

// Processes whose command line names the sandbox or its storage: podman,
// conmon, the service.
std::vector<std::string> sandboxProcesses()
{
    const std::string storage = storageFolder();
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid())
            continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find(sandboxDir) != std::string::npos
            || (!storage.empty() && cmdline.find(storage) != std::string::npos)) {
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            found.push_back(pid + ": " + cmdline);
        }
    }
    return found;
}

class RealPodman : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(sandboxDir + "/ready")) {
            const char* strict = std::getenv("NORVA_STRICT_TESTS");
            if (strict != nullptr && std::string(strict) == "1")
                FAIL() << "the podman sandbox is missing under NORVA_STRICT_TESTS=1: " << sandboxDir;
            GTEST_SKIP() << "no podman sandbox at " << sandboxDir
                         << "; install podman and runc (apt-get install podman runc) and run 'make test'";
        }
        storageBefore_ = defaultStorageFingerprint();
        const std::string elsewhere = podmanLooksElsewhere();
        ASSERT_EQ(elsewhere, "") << "refusing to touch any container";
        inSandbox_ = true;
        removeAllContainers();
    }

    void TearDown() override
    {
        if (servicePid_ > 0)
            stopService();
        if (!inSandbox_)
            return;
        removeAllContainers();
        EXPECT_EQ(podman("ps --all --quiet").out, "");
        // conmon can outlive the podman that started it by a moment.
        auto left = sandboxProcesses();
        for (int i = 0; i < 50 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = sandboxProcesses();
        }
        EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
        const std::string change = describeChange(storageBefore_, defaultStorageFingerprint());
        if (!change.empty())
            ADD_FAILURE() << change;
    }

    // Why the podman of sandboxEnv() is not the sandbox's, or empty: its
    // graph root, run root and volumes all lie inside the storage folder.
    static std::string podmanLooksElsewhere()
    {
        const std::string storage = storageFolder();
        RunResult info = podman("info --format '{{.Store.GraphRoot}}|{{.Store.RunRoot}}|{{.Store.VolumePath}}'");
        if (info.exitStatus != 0 || storage.empty())
            return "podman info failed: " + info.err;
        std::string paths = info.out.substr(0, info.out.find('\n'));
        for (size_t start = 0; start <= paths.size();) {
            size_t end = std::min(paths.find('|', start), paths.size());
            const std::string path = paths.substr(start, end - start);
            if (!path.starts_with(storage + "/"))
                return "podman uses " + path + ", not inside the sandbox " + storage;
            start = end + 1;
        }
        return "";
    }

    static RunResult podman(const std::string& args, const test::EnvChanges& env = sandboxEnv())
    {
        return test::runProgram({"/bin/sh", "-c", "podman " + args}, env);
    }
    static RunResult norva(const std::string& word, const test::EnvChanges& env = sandboxEnv())
    {
        return test::runProgram({NORVA_EXE, word}, env);
    }
    static void removeAllContainers() { podman("rm --all --force"); }
    static std::string containerNames() { return podman("ps --all --format '{{.Names}} {{.Image}}'").out; }

    void startService(const std::string& socket)
    {
        servicePid_ =
            test::spawnProgram({"/usr/bin/env", "podman", "system", "service", "--time=0", "unix://" + socket},
                               sandboxEnv(),
                               sandboxDir + "/service.out",
                               sandboxDir + "/service.err");
        for (int i = 0; i < 200 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(socket)) << test::readFile(sandboxDir + "/service.err");
    }
    void stopService()
    {
        ::kill(servicePid_, SIGTERM);
        test::waitExitStatus(servicePid_);
        servicePid_ = -1;
    }

private:
    Fingerprint storageBefore_;
    bool inSandbox_ = false;
    pid_t servicePid_ = -1;
};

TEST_F(RealPodman, StartRunsTheContainerAndPrintsItsGreeting)
{
    RunResult result = norva("start");
    EXPECT_EQ(result.out, "\n" + greeting + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(containerNames(), "norva localhost/hello-world:latest\n");
}

TEST_F(RealPodman, SecondStartEchoesPodmanRefusingTheNameAndStillExitsZero)
{
    ASSERT_EQ(norva("start").exitStatus, 0);
    RunResult again = norva("start");
    EXPECT_EQ(again.out.rfind("Error: ", 0), 0u) << again.out;
    EXPECT_NE(again.out.find("\"norva\" is already in use"), std::string::npos) << again.out;
    // podman's error line, the runner's newline, then the empty output's line.
    EXPECT_TRUE(again.out.ends_with("\n\n\n")) << again.out;
    EXPECT_EQ(count(again.out, "\n"), 3) << again.out;
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(containerNames(), "norva localhost/hello-world:latest\n");
}

TEST_F(RealPodman, StatusPrintsPodmansJsonListingOfAllContainers)
{
    RunResult empty = norva("status");
    EXPECT_EQ(empty.out, "\n[]\n\n");

    ASSERT_EQ(norva("start").exitStatus, 0);
    RunResult listed = norva("status");
    EXPECT_EQ(listed.exitStatus, 0);
    ASSERT_EQ(listed.out.rfind("\n[\n", 0), 0u) << listed.out;
    EXPECT_TRUE(listed.out.ends_with("\n]\n\n")) << listed.out;
    EXPECT_EQ(count(listed.out, "\"Id\": "), 1) << listed.out;
    EXPECT_EQ(count(listed.out, "\"Names\": [\n      \"norva\"\n    ]"), 1) << listed.out;
    EXPECT_EQ(count(listed.out, "\"Image\": \"localhost/hello-world:latest\""), 1) << listed.out;
    EXPECT_EQ(count(listed.out, "\"State\": \"exited\""), 1) << listed.out;
}

TEST_F(RealPodman, StopAndRemoveThroughTheEngineLibrary)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : sandboxEnv()) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    auto started = test::captureStdout(startContainer);
    EXPECT_EQ(started.returned, greeting);
    EXPECT_EQ(started.printed, "\n");

    auto stopped = test::captureStdout(stopContainer);
    EXPECT_EQ(stopped.returned, "norva\n");
    auto removed = test::captureStdout(removeContainer);
    EXPECT_EQ(removed.returned, "norva\n");
    EXPECT_EQ(removed.printed, "\n");
    EXPECT_EQ(containerNames(), "");

    auto removedAgain = test::captureStdout(removeContainer);
    EXPECT_EQ(removedAgain.returned, "");
    EXPECT_NE(removedAgain.printed.find("no container with name or ID \"norva\" found"), std::string::npos)
        << removedAgain.printed;
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

TEST_F(RealPodman, TwelveStartsAtOnceMakeExactlyOneContainer)
{
    std::vector<std::vector<std::string>> runs(12, {NORVA_EXE, "start"});
    auto results = test::runTogether(runs, sandboxEnv());
    int greeted = 0;
    for (const auto& result : results) {
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
        if (result.out == "\n" + greeting + "\n")
            ++greeted;
        else
            EXPECT_NE(result.out.find("norva"), std::string::npos) << result.out;
    }
    EXPECT_EQ(greeted, 1);
    EXPECT_EQ(containerNames(), "norva localhost/hello-world:latest\n");
}

// podman's remote mode: the tool runs unchanged, its podman talks to a
// service that owns the sandbox storage.
TEST_F(RealPodman, DrivesARemoteEngineThroughContainerHost)
{
    // In the sandbox's short storage folder: a socket's path is limited to
    // 108 bytes, which a deep build tree can exceed.
    const std::string socket = storageFolder() + "/podman.sock";
    const std::string clientConf = sandboxDir + "/client-containers.conf";
    test::writeFile(clientConf, "[engine]\nremote = true\n");
    test::EnvChanges client = sandboxEnv();
    client["CONTAINERS_CONF"] = clientConf;
    client["CONTAINERS_STORAGE_CONF"] = std::nullopt;
    client["CONTAINER_HOST"] = "unix://" + socket;
    startService(socket);

    RunResult started = norva("start", client);
    EXPECT_EQ(started.out, "\n" + greeting + "\n");
    RunResult status = norva("status", client);
    EXPECT_EQ(status.out.rfind("\n[\n", 0), 0u) << status.out;
    EXPECT_EQ(count(status.out, "\"norva\""), 1) << status.out;
    // The container lives in the service's storage.
    EXPECT_EQ(containerNames(), "norva localhost/hello-world:latest\n");

    stopService();
    RunResult unreachable = norva("status", client);
    EXPECT_NE(unreachable.out.find("Cannot connect to Podman"), std::string::npos) << unreachable.out;
    EXPECT_TRUE(unreachable.out.ends_with("\n\n\n")) << unreachable.out;
    EXPECT_EQ(unreachable.exitStatus, 0);
}

RunResult sandboxScript(const std::vector<std::string>& args, const test::EnvChanges& env = {})
{
    std::vector<std::string> argv{NORVA_SANDBOX_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProgram(argv, env);
}

// A podman that ignores a new sandbox's settings, as a plain user's podman
// ignored graphroot once, must not get to remove or add anything. Here the
// sandbox of the other tests plays the user's own podman world, with a
// container of the user's own, and a podman first on PATH takes every
// command there.
TEST_F(RealPodman, SandboxScriptRefusesAPodmanThatLooksElsewhere)
{
    ASSERT_EQ(podman("create --name own hello-world").exitStatus, 0);
    const std::string imagesBefore = podman("images --format '{{.ID}} {{.Repository}}'").out;
    test::TempDir temp;
    std::string realPodman = test::runProgram({"/bin/sh", "-c", "command -v podman"}).out;
    realPodman = realPodman.substr(0, realPodman.find('\n'));
    test::writeFile(temp.file("podman"),
                    "#!/bin/sh\nset -a\n. " + sandboxDir + "/env\nset +a\nexec " + realPodman + " \"$@\"\n");
    ASSERT_EQ(::chmod(temp.file("podman").c_str(), 0755), 0);
    const test::EnvChanges looksElsewhere{{"PATH", temp.path().string() + ":" + callersVariable("PATH", "")}};
    const std::string other = temp.file("sandbox");

    RunResult made = sandboxScript({other, NORVA_HELLO}, looksElsewhere);
    std::error_code noLink;
    const std::string otherStorage = fs::read_symlink(other + "/state", noLink).string();
    EXPECT_EQ(made.exitStatus, 1) << made.err;
    // Its last line; a note on missing subordinate ids may come first.
    const std::string refusal = "make-sandbox: refusing to touch any container or image: podman's graph root is "
                                + storageFolder() + "/storage, not inside the sandbox " + otherStorage + "\n";
    EXPECT_TRUE(made.err.ends_with("\n" + refusal) || made.err == refusal) << made.err;
    EXPECT_FALSE(fs::exists(other + "/ready"));

    RunResult removed = sandboxScript({"--remove", other}, looksElsewhere);
    EXPECT_EQ(removed.exitStatus, 0) << removed.err;
    EXPECT_NE(removed.err.find("not asking podman to remove anything: podman's graph root is "), std::string::npos)
        << removed.err;
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(otherStorage.empty() || fs::exists(otherStorage)) << otherStorage;

    EXPECT_EQ(containerNames(), "own localhost/hello-world:latest\n");
    EXPECT_EQ(podman("images --format '{{.ID}} {{.Repository}}'").out, imagesBefore);
}

// The storage folder DIR/state names must be a folder of ours with mode 700
// under /tmp/norva-sandbox-; a link, someone else's folder or any other place
// is refused, and left alone on removal. Each case spoils a fresh folder of
// that name and gives what DIR/state is to name.
TEST_F(RealPodman, SandboxScriptRefusesAStorageFolderItCannotTrust)
{
    using Plant = std::function<std::string(const std::string& folder, const std::string& elsewhere)>;
    struct Case {
        const char* what;
        Plant plant;
        const char* reason;
    };
    std::vector<Case> cases{
        {"a link to a folder of ours",
         [](const std::string& folder, const std::string& elsewhere) {
             fs::remove_all(folder);
             fs::create_symlink(elsewhere, folder);
             return folder;
         },
         "is not a folder but symbolic link"},
        {"a folder others can read",
         [](const std::string& folder, const std::string&) {
             ::chmod(folder.c_str(), 0755);
             return folder;
         },
         "with mode 755, not to uid"},
        {"a folder of ours elsewhere",
         [](const std::string&, const std::string& elsewhere) { return elsewhere; },
         ", not a folder /tmp/norva-sandbox-*"},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's folder",
                         [](const std::string& folder, const std::string&) {
                             if (::chown(folder.c_str(), 65534, 65534) != 0)
                                 ADD_FAILURE() << "chown " << folder;
                             return folder;
                         },
                         "belongs to uid 65534 with mode 700, not to uid 0"});

    for (const auto& [what, plant, reason] : cases) {
        SCOPED_TRACE(what);
        test::TempDir temp;
        const std::string elsewhere = temp.file("elsewhere");
        fs::create_directory(elsewhere);
        ::chmod(elsewhere.c_str(), 0700);
        std::string folder = "/tmp/norva-sandbox-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        for (const std::string& dir : {folder, elsewhere})
            test::writeFile(dir + "/mine", "mine\n");
        const std::string sandbox = temp.file("sandbox");
        fs::create_directory(sandbox);
        fs::create_symlink(plant(folder, elsewhere), sandbox + "/state");

        RunResult made = sandboxScript({sandbox, NORVA_HELLO});
        EXPECT_EQ(made.exitStatus, 1);
        EXPECT_NE(made.err.find("make-sandbox: refusing to use the sandbox's storage folder: "), std::string::npos)
            << made.err;
        EXPECT_NE(made.err.find(reason), std::string::npos) << made.err;
        EXPECT_FALSE(fs::exists(sandbox + "/env"));

        RunResult removed = sandboxScript({"--remove", sandbox});
        EXPECT_EQ(removed.exitStatus, 0) << removed.err;
        EXPECT_FALSE(fs::exists(sandbox));
        for (const std::string& dir : {folder, elsewhere}) {
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(dir))
                left.push_back(entry.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{"mine"}) << dir;
            EXPECT_EQ(test::readFile(dir + "/mine"), "mine\n") << dir;
        }
        fs::remove_all(folder);
    }
}

} // namespace
} // namespace norva

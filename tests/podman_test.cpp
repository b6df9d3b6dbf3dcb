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
#include <string>
#include <thread>
#include <vector>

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

test::EnvChanges sandboxEnv()
{
    return {{"CONTAINERS_STORAGE_CONF", sandboxDir + "/storage.conf"},
            {"CONTAINERS_CONF", sandboxDir + "/containers.conf"},
            {"CONTAINER_HOST", std::nullopt}};
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Paths and times in the machine's default storage, to show it stays as it was.
std::vector<std::string> defaultStorageFingerprint()
{
    std::vector<std::string> seen;
    const char* home = std::getenv("HOME");
    for (const std::string& root : {std::string("/var/lib/containers/storage"),
                                    std::string("/run/containers/storage"),
                                    std::string(home ? home : "/nonexistent") + "/.local/share/containers/storage"}) {
        std::error_code ec;
        if (!fs::exists(root, ec))
            continue;
        seen.push_back(root);
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it.depth() >= 2)
                it.disable_recursion_pending();
            auto when = fs::last_write_time(it->path(), ec);
            seen.push_back(it->path().string() + " " + std::to_string(when.time_since_epoch().count()));
        }
    }
    return seen;
}

// Processes whose command line names the sandbox or its storage: podman,
// conmon, the service.
std::vector<std::string> sandboxProcesses()
{
    std::error_code noLink;
    const std::string storage = fs::read_symlink(sandboxDir + "/state", noLink).string();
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
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << "the podman sandbox is missing under CI: " << sandboxDir;
            GTEST_SKIP() << "no podman sandbox at " << sandboxDir
                         << "; install podman and runc (apt-get install podman runc) and run 'make test'";
        }
        storageBefore_ = defaultStorageFingerprint();
        removeAllContainers();
    }

    void TearDown() override
    {
        if (servicePid_ > 0)
            stopService();
        if (!fs::exists(sandboxDir + "/ready"))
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
        EXPECT_EQ(defaultStorageFingerprint(), storageBefore_);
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
    std::vector<std::string> storageBefore_;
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
    for (const auto& [name, value] : sandboxEnv()) {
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
    for (const char* name : {"CONTAINERS_STORAGE_CONF", "CONTAINERS_CONF"})
        ::unsetenv(name);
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
    const std::string socket = fs::read_symlink(sandboxDir + "/state").string() + "/podman.sock";
    const std::string clientConf = sandboxDir + "/client-containers.conf";
    test::writeFile(clientConf, "[engine]\nremote = true\n");
    const test::EnvChanges client{{"CONTAINERS_CONF", clientConf},
                                  {"CONTAINERS_STORAGE_CONF", std::nullopt},
                                  {"CONTAINER_HOST", "unix://" + socket}};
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

} // namespace
} // namespace norva

// SPDX-License-Identifier: Apache-2.0
// The tool against a real podman, inside the throwaway sandbox that
// sandbox/make-sandbox.sh made: its own storage, configuration and the local
// "hello-world" image. Nothing here touches the machine's own containers.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "default_storage.hpp"
#include "engine/container_ops.hpp"
#include "stand_in_podman.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const std::string sandboxDir = NORVA_SANDBOX;
const std::string greeting = "Hello from the hello-world image!\n"
                             "podman ran this program in the container \"norva\".\n";

// The caller's own home, runtime folder and TMPDIR, read before any test points
// HOME at the sandbox: podman's default storage for a plain user lies there.
const test::CallersFolders callers = test::callersFolders();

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
    return fs::read_symlink(sandboxDir + "/storage", noLink).string();
}

// The short folder that holds the sandbox's run root, which podman keeps
// within 50 characters: what the storage folder's link "run" names.
std::string runFolder()
{
    std::error_code noLink;
    return fs::read_symlink(storageFolder() + "/run", noLink).string();
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Processes whose command line names the sandbox or its storage: podman,
// conmon, the service.
std::vector<std::string> sandboxProcesses()
{
    const std::string storage = storageFolder();
    std::vector<std::string> found;
    for (const pid_t pid : test::processIds()) {
        if (pid == ::getpid())
            continue;
        std::string cmdline = test::processFile(pid, "cmdline");
        if (cmdline.find(sandboxDir) != std::string::npos
            || (!storage.empty() && cmdline.find(storage) != std::string::npos)) {
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            found.push_back(std::to_string(pid) + ": " + cmdline);
        }
    }
    return found;
}

class RealPodman : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(sandboxDir + "/ready")) {
            if (test::strictTests())
                FAIL() << "the podman sandbox is missing under NORVA_STRICT_TESTS=1: " << sandboxDir;
            GTEST_SKIP() << "no podman sandbox at " << sandboxDir
                         << "; install podman and runc (apt-get install podman runc) and run 'make test'";
        }
        storageBefore_ = test::defaultStorageFingerprint(callers);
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
        const auto changes = test::describeChanges(storageBefore_, test::defaultStorageFingerprint(callers));
        if (!changes.empty()) {
            std::string report = changes[0];
            for (size_t i = 1; i < changes.size(); ++i)
                report += "\n" + changes[i];
            ADD_FAILURE() << report;
        }
    }

    // Why the podman of sandboxEnv() is not the sandbox's, or empty: its
    // graph root and volumes lie inside the storage folder, its run root
    // inside the storage folder or the run folder.
    static std::string podmanLooksElsewhere()
    {
        const std::string storage = storageFolder();
        const std::string run = runFolder();
        RunResult info = podman("info --format '{{.Store.GraphRoot}}|{{.Store.RunRoot}}|{{.Store.VolumePath}}'");
        if (info.status != test::exitedWith(0) || storage.empty())
            return "podman info failed: " + info.err;
        std::string paths = info.out.substr(0, info.out.find('\n'));
        for (size_t start = 0, field = 0; start <= paths.size(); ++field) {
            size_t end = std::min(paths.find('|', start), paths.size());
            const std::string path = paths.substr(start, end - start);
            const bool isRunRoot = field == 1;
            if (!path.starts_with(storage + "/") && !(isRunRoot && !run.empty() && path.starts_with(run + "/")))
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
    // Each container's name and its image's ID, and what that gives for the
    // one container norva from the sandbox's image: podman 3 names the
    // imported image docker.io/library/hello-world, later ones
    // localhost/hello-world, but the ID is the image's own.
    static std::string containersAndImages()
    {
        return podman("ps --all --no-trunc --format '{{.Names}} {{.ImageID}}'").out;
    }
    static std::string onlyNorvaFromHelloWorld()
    {
        return "norva " + podman("image inspect --format '{{.Id}}' hello-world").out;
    }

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
        test::waitFor(servicePid_);
        servicePid_ = -1;
    }

private:
    test::Fingerprint storageBefore_;
    bool inSandbox_ = false;
    pid_t servicePid_ = -1;
};

// The ages in a listing ("Less than a second ago", "3 seconds ago") and the
// time stamp on a warning, each in place of a mark.
std::string withoutTimes(const std::string& text)
{
    static const std::regex times(R"((Less than a second|[0-9]+ seconds?) ago|time="[^"]*")");
    return std::regex_replace(text, times, "<time>");
}

// podman's own answer to a call, asked just before and just after the
// tool's call (tool()), and how to look at the tool's bytes beside it.
// What podman says can move with time (a container's age, the time stamp
// on a warning), so this tries again, a bounded number of times, until both
// of podman's answers agree: then the tool's bytes must be exactly those.
// On a machine too busy for podman to answer twice within one second, it
// leaves out what moves every second, in podman's answers and the tool's
// alike.
struct PodmansAnswer {
    RunResult own;
    bool timesLeftOut = false;
    std::string view(const std::string& text) const { return timesLeftOut ? withoutTimes(text) : text; }
};
std::optional<PodmansAnswer> podmansSettledAnswer(const std::function<RunResult()>& own,
                                                  const std::function<void()>& tool)
{
    for (const bool leaveOutTimes : {false, true}) {
        for (int attempt = 0; attempt < (leaveOutTimes ? 20 : 5); ++attempt) {
            RunResult before = own();
            tool();
            RunResult after = own();
            if (leaveOutTimes) {
                for (RunResult* answer : {&before, &after}) {
                    answer->out = withoutTimes(answer->out);
                    answer->err = withoutTimes(answer->err);
                }
            }
            if (before.out == after.out && before.err == after.err && before.status == after.status)
                return PodmansAnswer{after, leaveOutTimes};
        }
    }
    return std::nullopt;
}

// What the tool prints for a podman that wrote err and out: the echo of the
// error text and a newline, then the output text and a newline.
std::string printedFor(const RunResult& podmans)
{
    return podmans.err + "\n" + podmans.out + "\n";
}

// podman's own switch that silences the deprecation warning a podman 5 gives
// on a cgroup v1 host. Its time stamp moves every second, so it is set where
// podman's answer cannot be asked again right before and after the tool's
// (a container that is made), and left alone where it can.
test::EnvChanges quietEnv()
{
    test::EnvChanges env = sandboxEnv();
    env["PODMAN_IGNORE_CGROUPSV1_WARNING"] = "1";
    return env;
}

// podman 5 lists a container that has just run as "stopped" until its
// clean-up process has finished; "exited" is the state it then keeps.
bool settlesAsExited(const std::string& name)
{
    return test::comesTrueWithin(
        [&] {
            return test::runProgram({"/bin/sh", "-c", "podman inspect --format '{{.State.Status}}' " + name},
                                    sandboxEnv())
                       .out
                   == "exited\n";
        },
        std::chrono::seconds(30));
}

TEST_F(RealPodman, StartRunsTheContainerAndPrintsItsGreeting)
{
    RunResult started;
    std::string listed;
    // podman's own run of the same container, removed again each time.
    const auto ownRun = [] {
        RunResult own = podman("run --name norva hello-world", quietEnv());
        podman("rm --force norva");
        return own;
    };
    const auto toolRun = [&] {
        started = norva("start", quietEnv());
        listed = containersAndImages();
        podman("rm --force norva");
    };
    const auto answer = podmansSettledAnswer(ownRun, toolRun);
    ASSERT_TRUE(answer) << "podman's answer did not settle";
    const RunResult& own = answer->own;
    EXPECT_EQ(own.out, greeting) << "the sandbox's image runs its program";
    EXPECT_EQ(own.status, test::exitedWith(0));
    EXPECT_EQ(answer->view(started.out), printedFor(own));
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(started.status, test::exitedWith(0));
    EXPECT_EQ(listed, onlyNorvaFromHelloWorld());
}

TEST_F(RealPodman, SecondStartEchoesPodmanRefusingTheNameAndStillExitsZero)
{
    ASSERT_EQ(norva("start").status, test::exitedWith(0));
    RunResult again;
    const auto answer =
        podmansSettledAnswer([] { return podman("run --name norva hello-world"); }, [&] { again = norva("start"); });
    ASSERT_TRUE(answer) << "podman's answer did not settle";
    const RunResult& own = answer->own;
    // podman refuses on its error stream and writes nothing to its output.
    EXPECT_NE(own.status, test::exitedWith(0));
    EXPECT_NE(own.err.find("\"norva\""), std::string::npos) << own.err;
    EXPECT_EQ(own.out, "");
    EXPECT_EQ(answer->view(again.out), printedFor(own));
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, test::exitedWith(0));
    EXPECT_EQ(containersAndImages(), onlyNorvaFromHelloWorld());
}

TEST_F(RealPodman, StatusPrintsPodmansJsonListingOfAllContainers)
{
    // The tool's listing beside podman's own, which names norva `containers` times.
    const auto expectPodmansListing = [](int containers) {
        RunResult listed;
        const auto answer =
            podmansSettledAnswer([] { return podman("ps --all --format json"); }, [&] { listed = norva("status"); });
        ASSERT_TRUE(answer) << "podman's answer did not settle";
        EXPECT_EQ(answer->own.status, test::exitedWith(0));
        EXPECT_EQ(count(answer->own.out, "\"norva\""), containers) << answer->own.out;
        EXPECT_EQ(answer->view(listed.out), printedFor(answer->own));
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.status, test::exitedWith(0));
    };
    ASSERT_NO_FATAL_FAILURE(expectPodmansListing(0));
    ASSERT_EQ(norva("start").status, test::exitedWith(0));
    ASSERT_TRUE(settlesAsExited("norva"));
    expectPodmansListing(1);
}

// What the library returned and printed must be what podman wrote: its
// output, and the echo of its error text and a newline.
void expectPodmansBytes(const test::Captured& call, const PodmansAnswer& podmans)
{
    EXPECT_EQ(podmans.view(call.returned), podmans.own.out);
    EXPECT_EQ(podmans.view(call.printed), podmans.own.err + "\n");
}

TEST_F(RealPodman, StopAndRemoveThroughTheEngineLibrary)
{
    // The engine library's calls run podman with this process's own
    // environment.
    const test::ScopedEnv environment(quietEnv());
    const RunResult ownRun = podman("run --name norva hello-world", quietEnv());
    podman("rm --force norva");
    ASSERT_EQ(ownRun.out, greeting) << ownRun.err;
    const auto started = test::captureStdout(startContainer);
    expectPodmansBytes(started, {ownRun});
    ASSERT_TRUE(settlesAsExited("norva"));

    // Stopping a container that has ended answers the same each time: its
    // name or (podman 3) its ID.
    test::Captured stopped;
    const auto ownStop = podmansSettledAnswer([] { return podman("stop norva", quietEnv()); },
                                              [&] { stopped = test::captureStdout(stopContainer); });
    ASSERT_TRUE(ownStop) << "podman's answer did not settle";
    EXPECT_EQ(ownStop->own.status, test::exitedWith(0)) << ownStop->own.err;
    expectPodmansBytes(stopped, *ownStop);

    // Removing it can be asked only once; podman's own answer comes from a
    // twin from the same image, with the twin's name and ID put back as
    // norva's (podman 3 answers with the ID, later ones with the name).
    const std::string id = podman("inspect --format '{{.Id}}' norva").out;
    ASSERT_EQ(podman("run --name norva-twin hello-world", quietEnv()).status, test::exitedWith(0));
    ASSERT_TRUE(settlesAsExited("norva-twin"));
    const std::string twinId = podman("inspect --format '{{.Id}}' norva-twin").out;
    RunResult ownRemove = podman("rm norva-twin", quietEnv());
    for (std::string* text : {&ownRemove.out, &ownRemove.err}) {
        for (const auto& [from, to] :
             {std::pair{twinId, id}, std::pair{std::string("norva-twin"), std::string("norva")}}) {
            for (auto at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
                text->replace(at, from.size(), to);
        }
    }
    ASSERT_EQ(ownRemove.status, test::exitedWith(0)) << ownRemove.err;
    const auto removed = test::captureStdout(removeContainer);
    expectPodmansBytes(removed, {ownRemove});
    EXPECT_EQ(containersAndImages(), "");

    // Once it is gone, podman refuses the same way each time.
    test::Captured removedAgain;
    const auto ownRemoveAgain = podmansSettledAnswer([] { return podman("rm norva"); },
                                                     [&] { removedAgain = test::captureStdout(removeContainer); });
    ASSERT_TRUE(ownRemoveAgain) << "podman's answer did not settle";
    EXPECT_NE(ownRemoveAgain->own.status, test::exitedWith(0));
    EXPECT_NE(ownRemoveAgain->own.err.find("norva"), std::string::npos) << ownRemoveAgain->own.err;
    expectPodmansBytes(removedAgain, *ownRemoveAgain);
}

TEST_F(RealPodman, TwelveStartsAtOnceMakeExactlyOneContainer)
{
    const RunResult ownRun = podman("run --name norva hello-world", quietEnv());
    podman("rm --force norva");
    ASSERT_EQ(ownRun.out, greeting) << ownRun.err;
    std::vector<std::vector<std::string>> runs(12, {NORVA_EXE, "start"});
    auto results = test::runTogether(runs, quietEnv());
    int greeted = 0;
    for (const auto& result : results) {
        EXPECT_EQ(result.status, test::exitedWith(0));
        EXPECT_EQ(result.err, "");
        if (result.out == printedFor(ownRun))
            ++greeted;
        else // podman's refusal of a second container of that name
            EXPECT_NE(result.out.find("norva"), std::string::npos) << result.out;
    }
    EXPECT_EQ(greeted, 1);
    EXPECT_EQ(containersAndImages(), onlyNorvaFromHelloWorld());
}

// The podman that PATH leads to, in ENV, for a stand-in that passes calls on
// to it: in the sandbox's, root's the sandbox's own.
std::string podmanOnPath(const test::EnvChanges& env = {})
{
    const std::string found = test::runProgram({"/bin/sh", "-c", "command -v podman"}, env).out;
    return found.substr(0, found.find('\n'));
}

// The first number of "podman version 4.3.1", or 0.
int podmanGeneration(const test::EnvChanges& env)
{
    const std::string version = test::runProgram({"/bin/sh", "-c", "podman --version"}, env).out;
    const auto at = version.rfind(' ');
    return at == std::string::npos ? 0 : std::atoi(version.c_str() + at + 1);
}

// A remote client of its own, with home, runtime folder, configuration and
// storage in DIR, for CONTAINER_HOST=unix://SOCKET: a podman that answered
// locally where it should go remote would find nothing there and touch
// nothing of the sandbox's or the machine's. podman 3 goes remote only with
// --remote, which a stand-in first on PATH, made into addsRemote, adds.
test::EnvChanges remoteClientEnv(const test::TempDir& dir, const std::string& socket, int generation,
                                 std::optional<test::StandInPodman>& addsRemote)
{
    const std::string home = dir.file("home");
    fs::create_directories(home + "/.config/containers");
    fs::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    // Root's podman reads graphroot, a plain user's rootless_storage_path;
    // podman 5 warns on every command where both are set.
    const std::string graphSetting = ::geteuid() == 0 ? "graphroot" : "rootless_storage_path";
    test::writeFile(dir.file("storage.conf"),
                    "[storage]\ndriver = \"vfs\"\n" + graphSetting + " = \"" + dir.file("storage") + "\"\nrunroot = \""
                        + dir.file("run/storage") + "\"\n");
    test::writeFile(dir.file("containers.conf"),
                    "[engine]\nevents_logger = \"none\"\nlock_type = \"file\"\nstatic_dir = \""
                        + dir.file("storage/libpod") + "\"\ntmp_dir = \"" + dir.file("run/libpod")
                        + "\"\nvolume_path = \"" + dir.file("storage/volumes") + "\"\n\n[network]\n"
                        + "network_config_dir = \"" + dir.file("networks") + "\"\n");
    test::EnvChanges env = sandboxEnv();
    env["HOME"] = home;
    env["XDG_RUNTIME_DIR"] = dir.file("run");
    env["XDG_CONFIG_HOME"] = home + "/.config";
    env["XDG_DATA_HOME"] = home + "/.local/share";
    env["XDG_CACHE_HOME"] = home + "/.cache";
    env["CONTAINERS_CONF"] = dir.file("containers.conf");
    env["CONTAINERS_STORAGE_CONF"] = dir.file("storage.conf");
    env["TMPDIR"] = dir.path().string();
    env["CONTAINER_HOST"] = "unix://" + socket;
    // The machine's podman: root's sandbox's own would see DIR read-only.
    env["PATH"] = test::variableOr("PATH", "/usr/bin:/bin");
    if (generation == 3) {
        addsRemote.emplace("exec " + podmanOnPath() + " --remote \"$@\"");
        env["PATH"] = addsRemote->env(test::variableOr("PATH", "/usr/bin:/bin")).at("PATH");
    }
    return env;
}

// Why podman in ENV does not go remote, or empty: a call to the absent
// SOCKET must fail and name it. As root the call runs where the folders
// podman keeps things in by default are empty ones of a mount namespace of
// its own, so that even a podman that answers locally touches nothing real.
std::string goesRemoteOrWhy(const test::EnvChanges& env, const std::string& socket)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "exec podman ps --all --quiet"};
    if (::geteuid() == 0)
        argv = {"/usr/bin/env",
                "unshare",
                "--mount",
                "--propagation",
                "private",
                "--",
                "/bin/sh",
                "-c",
                "for dir in /var/lib /var/tmp /run /dev/shm; do"
                " mount -t tmpfs -o mode=1777 norva-shield \"$dir\" || exit 125; done;"
                " exec podman ps --all --quiet"};
    RunResult probe = test::runProgram(argv, env);
    const bool answered = probe.status == test::exitedWith(0);
    if (!answered && probe.err.find(socket) != std::string::npos)
        return "";
    return "a call to the absent " + socket + " ended with " + test::describe(probe.status)
           + (answered ? ", answered by the local engine" : ": " + probe.err);
}

// podman's remote mode: the tool runs unchanged, its podman talks to a
// service that owns the sandbox storage. Its answers are podman's own in
// the same client setup.
TEST_F(RealPodman, DrivesARemoteEngineThroughContainerHost)
{
    // In the sandbox's short storage folder: a socket's path is limited to
    // 108 bytes, which a deep build tree can exceed.
    const std::string socket = storageFolder() + "/podman.sock";
    test::TempDir clientDir;
    const int generation = podmanGeneration(sandboxEnv());
    std::optional<test::StandInPodman> addsRemote;
    const test::EnvChanges client = remoteClientEnv(clientDir, socket, generation, addsRemote);
    // Before the service exists, so the client cannot reach it.
    const std::string why = goesRemoteOrWhy(client, socket);
    if (!why.empty()) {
        if (test::strictTests() && generation >= 3)
            FAIL() << "podman " << generation << " should take CONTAINER_HOST: " << why;
        GTEST_SKIP() << "this podman does not take CONTAINER_HOST, so the tool would drive the local engine: " << why;
    }
    startService(socket);

    RunResult started = norva("start", client);
    EXPECT_EQ(started.out, "\n" + greeting + "\n");
    // The container lives in the service's storage.
    EXPECT_EQ(containerNames(), "norva " + podman("images --format '{{.Repository}}:{{.Tag}}'").out);

    // The listing says how long ago the container ran, so podman's own can
    // change from one moment to the next: the tool's must be podman's just
    // before or just after it.
    RunResult status;
    bool same = false;
    for (int round = 0; round < 20 && !same; ++round) {
        const std::string before = podman("ps --all --format json", client).out;
        status = norva("status", client);
        const std::string after = podman("ps --all --format json", client).out;
        same = status.out == "\n" + before + "\n" || status.out == "\n" + after + "\n";
    }
    EXPECT_TRUE(same) << status.out;
    EXPECT_EQ(count(status.out, "\"Id\": "), 1) << status.out;
    EXPECT_EQ(count(status.out, "\"norva\""), 1) << status.out;

    stopService();
    RunResult unreachable = norva("status", client);
    RunResult own = podman("ps --all --format json", client);
    EXPECT_NE(own.status, test::exitedWith(0));
    EXPECT_EQ(unreachable.out, own.err + "\n" + own.out + "\n");
    EXPECT_NE(unreachable.out.find(socket), std::string::npos) << unreachable.out;
    EXPECT_EQ(unreachable.status, test::exitedWith(0));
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
    ASSERT_EQ(podman("create --name own hello-world").status, test::exitedWith(0));
    const std::string containersBefore = containerNames();
    ASSERT_EQ(containersBefore.rfind("own ", 0), 0) << containersBefore;
    const std::string imagesBefore = podman("images --format '{{.ID}} {{.Repository}}'").out;
    // Quoted, as a clone's path may hold a space.
    const test::StandInPodman inTheUsersWorld("set -a\n. '" + sandboxDir + "/env'\nset +a\nexec '"
                                              + podmanOnPath(sandboxEnv()) + "' \"$@\"");
    const test::EnvChanges looksElsewhere = inTheUsersWorld.env(test::variableOr("PATH", ""));
    const std::string other = inTheUsersWorld.file("sandbox");

    RunResult made = sandboxScript({other, NORVA_HELLO}, looksElsewhere);
    EXPECT_EQ(made.status, test::exitedWith(1)) << made.err;
    // Its last line; a note on missing subordinate ids may come first.
    const std::string refusal = "make-sandbox: refusing to touch any container or image: podman's graph root is "
                                + storageFolder() + "/storage, not inside the sandbox ";
    const std::size_t at = made.err.rfind(refusal);
    EXPECT_TRUE(at == 0 || (at != std::string::npos && made.err[at - 1] == '\n')) << made.err;
    // The failed make took back what it made, without asking that podman:
    // the sandbox's folder and its storage folder.
    const std::string otherStorage = at == std::string::npos ? "" : made.err.substr(at + refusal.size());
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(otherStorage.empty() || fs::exists(otherStorage.substr(0, otherStorage.size() - 1))) << otherStorage;

    EXPECT_EQ(containerNames(), containersBefore);
    EXPECT_EQ(podman("images --format '{{.ID}} {{.Repository}}'").out, imagesBefore);
}

// The storage folder DIR/storage names must be a folder of ours with mode 700
// named $TMPDIR/norva-sandbox-XXXXXX (TMPDIR by default /tmp) that names no
// other build tree; a link, someone else's folder, a path through ".." or any
// other place is refused, by a removal too, and left alone. Each case spoils
// a fresh folder of that name and gives what DIR/storage is to name.
TEST_F(RealPodman, SandboxScriptRefusesAStorageFolderItCannotTrust)
{
    using Plant = std::function<std::string(const std::string& folder, const std::string& elsewhere)>;
    struct Case {
        const char* what;
        Plant plant;
        std::string reason;
    };
    std::string parent = test::variableOr("TMPDIR", "/tmp");
    while (parent.size() > 1 && parent.ends_with('/'))
        parent.pop_back();
    const std::string notOurs = " is not a folder " + parent + "/norva-sandbox-XXXXXX";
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
         notOurs},
        {"a path that leads out through ..",
         [&parent](const std::string& folder, const std::string& elsewhere) {
             return folder + "/.." + elsewhere.substr(parent.size());
         },
         notOurs},
        {"the folder of another build tree",
         [](const std::string& folder, const std::string& elsewhere) {
             test::writeFile(folder + "/tree", elsewhere + "\n");
             fs::create_symlink(folder, elsewhere + "/storage");
             return folder;
         },
         ", not to "},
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
        std::string folder = parent + "/norva-sandbox-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        for (const std::string& dir : {folder, elsewhere})
            test::writeFile(dir + "/mine", "mine\n");
        const std::string sandbox = temp.file("sandbox");
        fs::create_directory(sandbox);
        test::writeFile(sandbox + "/.norva-sandbox", "a sandbox of sandbox/make-sandbox.sh\n");
        fs::create_symlink(plant(folder, elsewhere), sandbox + "/storage");
        std::map<std::string, std::vector<std::string>> planted;
        for (const std::string& dir : {folder, elsewhere})
            for (const auto& entry : fs::directory_iterator(dir))
                planted[dir].push_back(entry.path().filename().string());

        RunResult made = sandboxScript({sandbox, NORVA_HELLO});
        EXPECT_EQ(made.status, test::exitedWith(1));
        EXPECT_NE(made.err.find("make-sandbox: refusing to use the sandbox's storage folder: "), std::string::npos)
            << made.err;
        EXPECT_NE(made.err.find(reason), std::string::npos) << made.err;
        EXPECT_FALSE(fs::exists(sandbox + "/env"));

        // Nor is it removed: the build tree stays as it was, link and all.
        RunResult removed = sandboxScript({"--remove", sandbox});
        EXPECT_EQ(removed.status, test::exitedWith(1)) << removed.err;
        EXPECT_NE(removed.err.find("make-sandbox: refusing to remove " + sandbox + ": "), std::string::npos)
            << removed.err;
        EXPECT_NE(removed.err.find(reason), std::string::npos) << removed.err;
        EXPECT_TRUE(fs::is_symlink(sandbox + "/storage"));
        fs::remove_all(sandbox);
        for (const std::string& dir : {folder, elsewhere}) {
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(dir))
                left.push_back(entry.path().filename().string());
            EXPECT_EQ(left, planted[dir]) << dir;
            EXPECT_EQ(test::readFile(dir + "/mine"), "mine\n") << dir;
        }
        fs::remove_all(folder);
    }
}

} // namespace
} // namespace norva

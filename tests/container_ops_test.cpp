// SPDX-License-Identifier: Apache-2.0
#include "engine/container_ops.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "stand_in_podman.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

// The engine's calls, with the recording stand-in first on PATH of this
// process for the duration of a test.
class ContainerOps : public testing::Test {
protected:
    void answer(const std::string& out, const std::string& err) { podman_.answer(out, err); }

    test::RecordingPodman podman_;
    const test::ScopedEnv env_{podman_.env(test::variableOr("PATH", "/usr/bin:/bin"))};
};

struct Operation {
    const char* name;
    std::function<std::string()> call;
    std::string loggedArgs;
};

TEST_F(ContainerOps, EachOperationRunsItsExactCommandAndReturnsStdoutUnchanged)
{
    const Operation operations[] = {
        {"start", startContainer, "4 [run] [--name] [norva] [hello-world]\n"},
        {"stop", stopContainer, "2 [stop] [norva]\n"},
        {"remove", removeContainer, "2 [rm] [norva]\n"},
        {"podman with empty arguments", [] { return podman(""); }, "0\n"},
        {"podman passes its text to sh", [] { return podman("ps  --all 'a b'"); }, "3 [ps] [--all] [a b]\n"},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        answer("norva\n\n", "warning: from podman\n");
        auto result = test::captureStdout(op.call);
        EXPECT_EQ(result.returned, "norva\n\n");
        EXPECT_EQ(result.printed, "warning: from podman\n\n");
        EXPECT_EQ(podman_.calls(), op.loggedArgs);
        podman_.forgetCalls();
    }
}

TEST_F(ContainerOps, FailingPodmanIsNotAnErrorOnlyItsTexts)
{
    answer("", "Error: no container with name or ID \"norva\" found\n");
    const test::ScopedEnv failing("FAKE_PODMAN_EXIT", "125");
    auto result = test::captureStdout(removeContainer);
    EXPECT_EQ(result.returned, "");
    EXPECT_EQ(result.printed, "Error: no container with name or ID \"norva\" found\n\n");
}

// This process's environment as NAME=VALUE texts, in order.
std::vector<std::string> ourEnvironment()
{
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry)
        texts.emplace_back(*entry);
    std::sort(texts.begin(), texts.end());
    return texts;
}

// What a test changed for the engine's calls is undone when it ends: a
// variable that was set has its old value again, one that was not is gone,
// one that was removed is back. Later tests find the environment they began
// with.
TEST(ProcessEnvironment, IsAsBeforeOnceATestHasEnded)
{
    const auto before = ourEnvironment();
    {
        const test::RecordingPodman fake;
        const test::ScopedEnv onPath(fake.env(test::variableOr("PATH", "/usr/bin:/bin")));
        const test::ScopedEnv failing("FAKE_PODMAN_EXIT", "125");
        // Nested: the inner one puts back what the outer one left.
        const test::ScopedEnv noHome("HOME", std::nullopt);
        const test::ScopedEnv home("HOME", "/nonexistent");
        EXPECT_EQ(test::variableOr("HOME", ""), "/nonexistent");
        EXPECT_NE(ourEnvironment(), before);
    }
    EXPECT_EQ(ourEnvironment(), before);
}

} // namespace
} // namespace norva

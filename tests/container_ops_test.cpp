// SPDX-License-Identifier: Apache-2.0
#include "engine/container_ops.hpp"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace norva {
namespace {

// Puts the stand-in podman first on PATH for the duration of a test; it logs
// each call's arguments and answers with the bytes of two files.
class FakePodman : public testing::Test {
protected:
    void SetUp() override
    {
        savedPath_ = std::getenv("PATH");
        ::setenv("PATH", (std::string(NORVA_FIXTURES) + ":" + savedPath_).c_str(), 1);
        ::setenv("FAKE_PODMAN_LOG", dir_.file("log").c_str(), 1);
        ::setenv("FAKE_PODMAN_STDOUT", dir_.file("stdout").c_str(), 1);
        ::setenv("FAKE_PODMAN_STDERR", dir_.file("stderr").c_str(), 1);
        answer("", "");
    }
    void TearDown() override
    {
        ::setenv("PATH", savedPath_.c_str(), 1);
        for (const char* name : {"FAKE_PODMAN_LOG", "FAKE_PODMAN_STDOUT", "FAKE_PODMAN_STDERR"})
            ::unsetenv(name);
    }
    void answer(const std::string& out, const std::string& err)
    {
        test::writeFile(dir_.file("stdout"), out);
        test::writeFile(dir_.file("stderr"), err);
    }
    std::string log() { return test::readFile(dir_.file("log")); }

private:
    test::TempDir dir_;
    std::string savedPath_;
};

struct Operation {
    const char* name;
    std::function<std::string()> call;
    std::string loggedArgs;
};

TEST_F(FakePodman, EachOperationRunsItsExactCommandAndReturnsStdoutUnchanged)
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
        EXPECT_EQ(log(), op.loggedArgs);
        test::writeFile(std::getenv("FAKE_PODMAN_LOG"), "");
    }
}

TEST_F(FakePodman, FailingPodmanIsNotAnErrorOnlyItsTexts)
{
    answer("", "Error: no container with name or ID \"norva\" found\n");
    ::setenv("FAKE_PODMAN_EXIT", "125", 1);
    auto result = test::captureStdout(removeContainer);
    ::unsetenv("FAKE_PODMAN_EXIT");
    EXPECT_EQ(result.returned, "");
    EXPECT_EQ(result.printed, "Error: no container with name or ID \"norva\" found\n\n");
}

} // namespace
} // namespace norva

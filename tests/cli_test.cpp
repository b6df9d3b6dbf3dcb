// SPDX-License-Identifier: Apache-2.0
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stand_in_podman.hpp"
#include "test_support.hpp"

namespace norva {
namespace {

using test::RunResult;

const std::string listing = "[\n  {\n    \"Names\": [\"norva\"], \"Id\": \"\xc3\xa9\"\n  }\n]\n";

// Runs the built tool with the stand-in podman first on PATH, answering every
// call with `listing` on stdout and podmanErr on stderr.
class Tool : public testing::Test {
protected:
    RunResult run(std::vector<std::string> args, const std::string& podmanErr = "", const std::string& stdoutPath = {})
    {
        podman_.answer(listing, podmanErr);
        podman_.forgetCalls();
        args.insert(args.begin(), NORVA_EXE);
        return test::runProgram(args, podman_.env("/usr/bin:/bin"), stdoutPath);
    }
    std::string podmanCalls() { return podman_.calls(); }

    test::RecordingPodman podman_;
};

struct WordCase {
    std::vector<std::string> args;
    std::string out;
    std::string podmanCalls;
};

TEST_F(Tool, EachWordPrintsExactlyItsTextAndExitsZero)
{
    const std::string status = "4 [ps] [--all] [--format] [json]\n";
    const std::string start = "4 [run] [--name] [norva] [hello-world]\n";
    const WordCase cases[] = {
        {{"version"}, "NORVA CLI 1.0\n", ""},
        {{"version", "--help", "status"}, "NORVA CLI 1.0\n", ""},
        {{"status"}, "\n" + listing + "\n", status},
        {{"status", "extra", "args"}, "\n" + listing + "\n", status},
        {{"start"}, "\n" + listing + "\n", start},
        {{"start", "again"}, "\n" + listing + "\n", start},
        {{""}, "Unknown command: \n", ""},
        {{"Version"}, "Unknown command: Version\n", ""},
        {{" version"}, "Unknown command:  version\n", ""},
        {{"status "}, "Unknown command: status \n", ""},
        {{"versio"}, "Unknown command: versio\n", ""},
        {{"versions"}, "Unknown command: versions\n", ""},
        {{"STATUS", "status"}, "Unknown command: STATUS\n", ""},
        {{"stop"}, "Unknown command: stop\n", ""},
        {{"--help"}, "Unknown command: --help\n", ""},
        {{"--version"}, "Unknown command: --version\n", ""},
        {{"start; podman rm norva"}, "Unknown command: start; podman rm norva\n", ""},
        {{"\xff\xfe\n"}, "Unknown command: \xff\xfe\n\n", ""},
        {{}, "Usage: norva version|status|start\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult result = run(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, test::exitedWith(0));
        EXPECT_EQ(podmanCalls(), c.podmanCalls);
    }
}

TEST_F(Tool, AnyBytesAsTheWordArePrintedBackAndNeverRun)
{
    const std::string marker = podman_.file("ran");
    const std::string words[] = {
        "$(touch " + marker + ")",
        "; touch " + marker,
        "`touch " + marker + "`",
        "status; touch " + marker,
        "start && touch " + marker,
        "a\nb\n",
        "\xc3\x28 \xf0\x9f\x92\xa9 \x80",
        std::string(100000, 'v'),
    };
    for (const auto& word : words) {
        SCOPED_TRACE(word.substr(0, 40));
        RunResult result = run({word});
        EXPECT_TRUE(result.out == "Unknown command: " + word + "\n");
        EXPECT_EQ(result.status, test::exitedWith(0));
        EXPECT_EQ(podmanCalls(), "");
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST_F(Tool, PodmanErrorTextIsEchoedBeforeTheResult)
{
    for (const char* word : {"status", "start"}) {
        RunResult result = run({word}, "Error: the container name \"norva\" is already in use\n");
        EXPECT_EQ(result.out, "Error: the container name \"norva\" is already in use\n\n" + listing + "\n");
        EXPECT_EQ(result.status, test::exitedWith(0));
    }
}

TEST_F(Tool, MissingPodmanIsEchoedAsTheShellReportsIt)
{
    test::TempDir emptyDir;
    for (const char* word : {"status", "start"}) {
        RunResult result = test::runProgram({NORVA_EXE, word}, {{"PATH", emptyDir.path().string()}});
        EXPECT_EQ(result.out.rfind("sh: ", 0), 0u) << result.out;
        // dash writes "sh: 1: podman: not found", bash "sh: line 1: podman: command not found".
        EXPECT_TRUE(result.out.find("podman") != std::string::npos && result.out.ends_with("not found\n\n\n"))
            << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, test::exitedWith(0));
    }
}

TEST_F(Tool, UnwritableStdoutIsReportedOnStderrWithStatusOne)
{
    for (const char* word : {"version", "status", "start", "bogus"}) {
        RunResult result = run({word}, "", "/dev/full");
        EXPECT_EQ(result.err, "norva: write error: No space left on device\n") << word;
        EXPECT_EQ(result.status, test::exitedWith(1)) << word;
    }
}

} // namespace
} // namespace norva

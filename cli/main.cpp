// SPDX-License-Identifier: Apache-2.0
#include <new>
#include <string_view>

#include "engine/container_ops.hpp"
#include "engine/output.hpp"
#include "engine/shell_runner.hpp"

namespace {

constexpr std::string_view banner = "NORVA CLI 1.0";
constexpr std::string_view usage = "Usage: norva version|status|start";

void dispatch(int argc, char** argv)
{
    if (argc < 2) {
        norva::printLine(usage);
        return;
    }
    // Only the first argument is read; the rest are ignored.
    const std::string_view word = argv[1];
    if (word == "version") {
        norva::printLine(banner);
    } else if (word == "status" || word == "start") {
        try {
            norva::printLine(word == "status" ? norva::safeShell("podman ps --all --format json")
                                              : norva::startContainer());
        } catch (const norva::ShellLaunchError& error) {
            norva::printLine("An error occured: ", error.what());
        }
    } else {
        norva::printLine("Unknown command: ", word);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Only running podman allocates; the runner has then printed nothing
    // and left no child behind.
    try {
        dispatch(argc, argv);
    } catch (const std::bad_alloc&) {
        norva::exitOutOfMemory("running podman");
    }
    return 0;
}

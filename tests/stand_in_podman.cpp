// SPDX-License-Identifier: Apache-2.0
#include "stand_in_podman.hpp"

#include <filesystem>

namespace norva::test {

StandInPodman::StandInPodman(const std::string& body)
{
    writeScript(file("podman"), body);
}

StandInPodman::StandInPodman(const Fixture& fixture)
{
    namespace fs = std::filesystem;
    const fs::path script = fs::path(NORVA_FIXTURES) / fixture.name;
    fs::copy_file(script, file("podman"));
    fs::permissions(file("podman"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                        | fs::perms::others_exec);
}

EnvChanges StandInPodman::env(const std::string& restOfPath) const
{
    return {{"PATH", dir_.path().string() + ":" + restOfPath}};
}

RecordingPodman::RecordingPodman() : podman_(StandInPodman::Fixture{"podman"})
{
    answer("", "");
    forgetCalls();
}

void RecordingPodman::answer(const std::string& out, const std::string& err) const
{
    writeFile(file("stdout"), out);
    writeFile(file("stderr"), err);
}

std::string RecordingPodman::calls() const
{
    return readFile(file("log"));
}

void RecordingPodman::forgetCalls() const
{
    writeFile(file("log"), "");
}

EnvChanges RecordingPodman::env(const std::string& restOfPath) const
{
    EnvChanges env = podman_.env(restOfPath);
    env["FAKE_PODMAN_LOG"] = file("log");
    env["FAKE_PODMAN_STDOUT"] = file("stdout");
    env["FAKE_PODMAN_STDERR"] = file("stderr");
    return env;
}

} // namespace norva::test

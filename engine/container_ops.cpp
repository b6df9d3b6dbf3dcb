// SPDX-License-Identifier: Apache-2.0
#include "engine/container_ops.hpp"

#include "engine/shell_runner.hpp"

namespace norva {

std::string podman(const std::string& arguments)
{
    return safeShell("podman " + arguments);
}

std::string startContainer()
{
    return podman("run --name norva hello-world");
}

std::string stopContainer()
{
    return podman("stop norva");
}

std::string removeContainer()
{
    return podman("rm norva");
}

} // namespace norva

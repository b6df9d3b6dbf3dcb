// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace norva {

// Runs "podman " + arguments through safeShell and returns podman's stdout
// text unchanged. The arguments are not quoted or checked: callers pass
// fixed texts only. Throws ShellLaunchError when safeShell does.
std::string podman(const std::string& arguments);

// The demonstration container "norva" from the image "hello-world".
std::string startContainer();  // podman run --name norva hello-world
std::string stopContainer();   // podman stop norva
std::string removeContainer(); // podman rm norva

} // namespace norva

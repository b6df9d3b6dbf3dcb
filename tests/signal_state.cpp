// SPDX-License-Identifier: Apache-2.0
// Started by the runner in place of /bin/sh: prints the signal mask and the
// ignored signals it was started with, as /proc shows them. A shell cannot
// report this itself, as dash clears its mask when it starts.
#include <fstream>
#include <iostream>
#include <string>

int main()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
            std::cout << line << '\n';
    }
    return 0;
}

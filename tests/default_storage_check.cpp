// SPDX-License-Identifier: Apache-2.0
// Usage: norva_default_storage record FILE | compare FILE
//
// Records podman's default storage, root's and the caller's (HOME,
// XDG_RUNTIME_DIR, TMPDIR), in FILE before the podman sandbox is made, and compares
// it with FILE once the podman tests are done: whatever the sandbox script or
// any test wrote outside the sandbox shows here, one line for each change,
// and the exit status is then 1.
#include <exception>
#include <iostream>
#include <string>

#include "default_storage.hpp"

int main(int argc, char** argv)
{
    if (argc != 3 || (std::string(argv[1]) != "record" && std::string(argv[1]) != "compare")) {
        std::cerr << "usage: norva_default_storage record FILE | compare FILE\n";
        return 2;
    }
    try {
        const auto now = norva::test::defaultStorageFingerprint(norva::test::callersFolders());
        if (std::string(argv[1]) == "record") {
            norva::test::saveFingerprint(argv[2], now);
            return 0;
        }
        const auto changes = norva::test::describeChanges(norva::test::loadFingerprint(argv[2]), now);
        for (const std::string& line : changes)
            std::cout << line << '\n';
        return changes.empty() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "norva_default_storage: " << error.what() << '\n';
        return 1;
    }
}

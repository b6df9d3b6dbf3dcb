// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <vector>

namespace norva::test {

// The caller's home, runtime folder and TMPDIR, where a plain user's podman
// keeps its state by default: HOME, XDG_RUNTIME_DIR and TMPDIR as they are
// when this is called (read them before anything points HOME elsewhere).
struct CallersFolders {
    std::string home;
    std::string runtimeDir;
    std::string tmpDir;
};
CallersFolders callersFolders();

// Type, size, time of last change and inode of each path where a podman
// keeps its state when nothing points it elsewhere (root's places and those
// of the caller's folders), and what the lock tables in /dev/shm hold. Paths
// that cannot be read are left out.
using Fingerprint = std::map<std::string, std::string>;
Fingerprint defaultStorageFingerprint(const CallersFolders& callers);

// One line for each change from before to after, each saying what changed
// where; empty when nothing did.
std::vector<std::string> describeChanges(const Fingerprint& before, const Fingerprint& after);

// A fingerprint kept in a file between two programs; reading a file that is
// missing fails.
void saveFingerprint(const std::string& path, const Fingerprint& fingerprint);
Fingerprint loadFingerprint(const std::string& path);

} // namespace norva::test

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <vector>

namespace norva::test {

// Type, size and time of last change of each path where a podman keeps its
// state when nothing points it elsewhere: root's places and those of the
// user with the given home, runtime folder and TMPDIR. Paths that cannot be
// read are left out.
using Fingerprint = std::map<std::string, std::string>;
Fingerprint defaultStorageFingerprint(const std::string& home, const std::string& runtimeDir,
                                      const std::string& tmpDir);

// One line for each change from before to after, each saying what changed
// where; empty when nothing did.
std::vector<std::string> describeChanges(const Fingerprint& before, const Fingerprint& after);

// A fingerprint kept in a file between two programs; reading a file that is
// missing fails.
void saveFingerprint(const std::string& path, const Fingerprint& fingerprint);
Fingerprint loadFingerprint(const std::string& path);

} // namespace norva::test

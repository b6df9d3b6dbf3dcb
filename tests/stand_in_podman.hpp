// SPDX-License-Identifier: Apache-2.0
// The stand-in podmans of the C++ tests: a `podman` of the test's own in a
// fresh folder that env() puts first on PATH, for the argument texts and the
// stream handling the tool and the engine must get right. A run without that
// PATH would reach the machine's podman: only the podman tests, in their
// sandbox, may do that.
#pragma once

#include <string>

#include "test_support.hpp"

namespace norva::test {

// A `podman` script of the test's own. Files the script and the test share
// go in its folder (file()); the folder and all in it go with it.
class StandInPodman {
public:
    // A /bin/sh script with the given body.
    explicit StandInPodman(const std::string& body);
    // A copy of the script tests/fixtures/NAME.
    struct Fixture {
        std::string name;
    };
    explicit StandInPodman(const Fixture& fixture);

    // PATH with the stand-in's folder ahead of restOfPath.
    EnvChanges env(const std::string& restOfPath = "/usr/bin:/bin") const;
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

// The recording stand-in, tests/fixtures/podman: each call appends its
// arguments to calls() and answers with the bytes answer() gave last (at
// first none), exiting with FAKE_PODMAN_EXIT (0 when unset).
class RecordingPodman {
public:
    RecordingPodman();
    void answer(const std::string& out, const std::string& err) const;
    std::string calls() const;
    void forgetCalls() const;
    // The stand-in first on PATH, ahead of restOfPath, and where it logs and
    // finds its answer.
    EnvChanges env(const std::string& restOfPath = "/usr/bin:/bin") const;
    std::string file(const std::string& name) const { return podman_.file(name); }

private:
    StandInPodman podman_;
};

} // namespace norva::test

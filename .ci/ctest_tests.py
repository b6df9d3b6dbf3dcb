# SPDX-License-Identifier: Apache-2.0
"""The tests of `ctest --show-only=json-v1` (on standard input) for
.ci/kill_check.sh: for each, a record of shell words (ended by a NUL):
name, folder, environment, the clean-ups of its fixtures, its role and its
command, each list quoted for bash's eval. The role is "killed" for a test
whose name matches the pattern given or that is labelled podman, "setup"
for such a test that sets a fixture up, and "none" for the others (the
clean-ups among them)."""
import json
import re
import shlex
import sys


def words(values):
    return " ".join(shlex.quote(str(value)) for value in values)


def main():
    pattern = re.compile(sys.argv[1])
    tests = json.load(sys.stdin)["tests"]
    props = [{p["name"]: p["value"] for p in test.get("properties", [])} for test in tests]
    cleaning = {}
    for test, prop in zip(tests, props):
        for fixture in prop.get("FIXTURES_CLEANUP", []):
            cleaning.setdefault(fixture, []).append(test["name"])
    for test, prop in zip(tests, props):
        name = test["name"]
        fixtures = prop.get("FIXTURES_REQUIRED", []) + prop.get("FIXTURES_SETUP", [])
        cleanups = [c for f in fixtures for c in cleaning.get(f, []) if c != name]
        role = "none"
        if pattern.search(name) or "podman" in prop.get("LABELS", []):
            role = "setup" if prop.get("FIXTURES_SETUP") else "killed"
        fields = [name, words([prop.get("WORKING_DIRECTORY", ".")]), words(prop.get("ENVIRONMENT", [])),
                  " ".join(dict.fromkeys(cleanups)), role, words(test["command"])]
        sys.stdout.write(words(fields) + "\0")


main()

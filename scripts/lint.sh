#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: lint.sh BUILD-DIR
#
# Static analysis of the product sources: clang-tidy (checks in .clang-tidy,
# using BUILD-DIR/compile_commands.json) and cppcheck. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
sources=(cli/main.cpp engine/shell_runner.cpp engine/byte_blocks.cpp engine/output.cpp engine/container_ops.cpp sandbox/hello.cpp)

echo "clang-tidy: ${sources[*]}"
clang-tidy -p "$build" --quiet "${sources[@]}" 2>/dev/null

echo "cppcheck: cli engine sandbox"
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
    --inline-suppr --quiet -I . cli engine sandbox

echo "clang-format: every C++ source"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo "groff: the man page"
warnings=$(groff -man -ww -z packaging/norva.1 2>&1)
if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
fi

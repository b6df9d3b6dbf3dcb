// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include <sys/uio.h>

namespace norva {

// Writes text and one newline to standard output (prefix first, when given).
// Standard output that cannot be written loses the tool's only result, so on
// failure this reports "norva: write error: ..." on standard error and ends
// the process with status 1. A non-blocking standard output that is full is
// waited on until it takes more, so nothing is lost.
void printLine(std::string_view text);
void printLine(std::string_view prefix, std::string_view text);

// Writes all pieces to standard output in order, with printLine's policy.
// The pieces are changed as they are written.
void writeAll(iovec* parts, int count);

// Ends the process with status 1 after one line on standard error,
// "norva: " + what + ": " + the system's text for err.
[[noreturn]] void exitWithError(std::string_view what, int err);

// Ends the process with status 1 after the line "norva: out of memory while
// " + doing on standard error. Allocates nothing.
[[noreturn]] void exitOutOfMemory(std::string_view doing);

} // namespace norva

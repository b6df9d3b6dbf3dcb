// SPDX-License-Identifier: Apache-2.0
#pragma once

// Every switch the engine can be built with, and what it is for. The
// shipped build defines none of them; the tests and the benchmark build the
// engine again with one each (tests/CMakeLists.txt, bench/CMakeLists.txt).
// The code reads the values below, never the switches themselves.

#include <cstddef>
#include <cstdint>

// Not a switch: the version of glibc the engine is built against, 2.34 as
// 2034, or 0 for another C library, for the code that differs by it. Made
// from the numbers <features.h> defines (the C++ headers above include it)
// rather than by __GLIBC_PREREQ: a checker that reads no system header
// (cppcheck) cannot evaluate a function-like macro it was never shown, and
// counts a name it does not know as 0, as the compiler does.
#if defined(__GLIBC__) && defined(__GLIBC_MINOR__)
#define NORVA_GLIBC_VERSION (__GLIBC__ * 1000 + __GLIBC_MINOR__)
#else
#define NORVA_GLIBC_VERSION 0
#endif

// NORVA_CLOSE_EACH_DESCRIPTOR (tests): the child's other descriptors are
// closed one file action each, as where glibc (before 2.34) has no
// close-from action, so that one machine proves both ways. A preprocessor
// name of its own, as the close-from call does not exist before 2.34.
#if NORVA_GLIBC_VERSION >= 2034 && !defined(NORVA_CLOSE_EACH_DESCRIPTOR)
#define NORVA_CLOSEFROM_ACTION
#endif

namespace norva::build {

// NORVA_TEST_NO_RESEND (tests): an ending signal is passed on to the
// child's group once, not again each second, to show what the first signal
// alone does.
#ifdef NORVA_TEST_NO_RESEND
constexpr bool resendEndingSignal = false;
#else
constexpr bool resendEndingSignal = true;
#endif

// NORVA_BENCH_NO_PIPE_GROWTH, NORVA_BENCH_PIPES_AT_ONCE (bench): the child's
// pipes never grow, or grow at once, instead of once their stream has shown
// itself large; the bytes read before a pipe grows.
#if defined(NORVA_BENCH_NO_PIPE_GROWTH)
constexpr size_t growPipeAfter = SIZE_MAX;
#elif defined(NORVA_BENCH_PIPES_AT_ONCE)
constexpr size_t growPipeAfter = 0;
#else
constexpr size_t growPipeAfter = size_t{64} << 10;
#endif

} // namespace norva::build

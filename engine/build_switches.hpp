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

// NORVA_BENCH_NO_BLOCKS (bench): a stream's bytes in one buffer that
// doubles, instead of blocks that never move.
#ifdef NORVA_BENCH_NO_BLOCKS
constexpr bool useBlocks = false;
#else
constexpr bool useBlocks = true;
#endif

// NORVA_BENCH_HUGE_PAGES (bench): transparent huge pages asked for the
// full-size blocks, and for the text where it is copied. The shipped build
// asks for none: with the blocks' pages moved into the text, a huge page
// saves only faults, and costs 2 MiB zeroed at once, whose speed varies
// from run to run with what the system must do to find one (bench/README.md).
#ifdef NORVA_BENCH_HUGE_PAGES
constexpr bool useHugePages = true;
#else
constexpr bool useHugePages = false;
#endif

// NORVA_BENCH_NO_POPULATE (bench): the blocks' and the text's pages come
// one fault at a time as they are first written, not a piece at a time.
#ifdef NORVA_BENCH_NO_POPULATE
constexpr bool populatePages = false;
#else
constexpr bool populatePages = true;
#endif

// NORVA_BENCH_NO_PAGE_MOVES (bench): join copies every block into the
// text, instead of moving a large block's whole pages there.
#ifdef NORVA_BENCH_NO_PAGE_MOVES
constexpr bool movePages = false;
#else
constexpr bool movePages = true;
#endif

// NORVA_BENCH_NO_EARLY_RELEASE (bench): blocks are handed back only once the
// whole join is done, not as soon as each piece is copied.
#ifdef NORVA_BENCH_NO_EARLY_RELEASE
constexpr bool releaseEarly = false;
#else
constexpr bool releaseEarly = true;
#endif

} // namespace norva::build

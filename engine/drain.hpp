// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading what the child writes: both of its pipes at once, to end of file,
// kept until the tool is told to end, and read and thrown away after.

#include <array>
#include <cstddef>

#include "engine/byte_blocks.hpp"

namespace norva {

class ChildGroup;
class EndingClock;
class SignalRelay;

// One of the child's streams as the drain reads it: our read end of its pipe
// (held elsewhere; -1 until given), the bytes kept, and how many have come
// in all, kept or not, by which its pipe grows once it shows itself large.
struct Stream {
    int fd = -1;
    ByteBlocks bytes;
    size_t count = 0;
    bool grown = false;
};

// Reads both pipes as data arrives, to end of file, passing an ending on as
// it falls due (clock). Returns true once both streams have ended, false
// when the tool was told to end and the bound passed; the child's group has
// then had SIGKILL. Throws DrainError when a read or the wait fails.
bool drainPipes(const SignalRelay& signals, const ChildGroup& child, EndingClock& clock,
                std::array<Stream, 2>& streams);

} // namespace norva

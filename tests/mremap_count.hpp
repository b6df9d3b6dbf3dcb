// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace norva::test {

// The bytes that moves of pages onto a fixed address (mremap with
// MREMAP_FIXED) have moved in this process, counted by the mremap of
// mremap_count.cpp, which stands in for the C library's in the test
// program that links it and passes every call on.
size_t bytesMovedOntoFixedAddresses();

} // namespace norva::test

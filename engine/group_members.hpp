// SPDX-License-Identifier: Apache-2.0
#pragma once

// Who is left of a process group, as /proc shows it.

#include <sys/types.h>

namespace norva {

// Whether a process of group is alive; a zombie has ended and does not
// count. Without /proc the answer is yes, so that a caller waits for the
// group until its bound rather than taking it for gone.
bool groupHasLiveMember(pid_t group);

} // namespace norva

// SPDX-License-Identifier: Apache-2.0
/* The start-up baseline: the tool's banner written with one write. */
#include <unistd.h>

int main(void)
{
    static const char banner[] = "NORVA CLI 1.0\n";
    return write(STDOUT_FILENO, banner, sizeof banner - 1) == (ssize_t)(sizeof banner - 1) ? 0 : 1;
}

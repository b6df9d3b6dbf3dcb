// SPDX-License-Identifier: Apache-2.0
/* Usage: no_thp PROGRAM [ARG...]
 *
 * Runs PROGRAM with transparent huge pages off for it and everything it
 * starts (PR_SET_THP_DISABLE is inherited and kept across exec), as a host
 * whose THP mode is `never` runs it, without changing the host's mode. The
 * bench puts it around every measured program alike. */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: no_thp PROGRAM [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        perror("no_thp: prctl PR_SET_THP_DISABLE");
        return 2;
    }
    execv(argv[1], argv + 1);
    perror("no_thp: exec");
    return 127;
}

// SPDX-License-Identifier: Apache-2.0
// The program inside the local "hello-world" image: prints a greeting and
// exits. Linked statically, so the image needs no other file.
#include <unistd.h>

int main()
{
    static const char greeting[] = "Hello from the hello-world image!\n"
                                   "podman ran this program in the container \"norva\".\n";
    return ::write(STDOUT_FILENO, greeting, sizeof greeting - 1) == sizeof greeting - 1 ? 0 : 1;
}

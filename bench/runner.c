// SPDX-License-Identifier: Apache-2.0
/* The plainest C a user might write for the job, the ideal the tool is
 * measured against: run the listing through /bin/sh with posix_spawn, read
 * both pipes as data comes (poll) into buffers grown by realloc, then print
 * the error text and the output text, each followed by a newline, with one
 * writev. Errors end it with status 1. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct buffer {
    char* data;
    size_t used;
    size_t capacity;
};

/* Reads what fd has into b; returns 0 at end of file, 1 while open, -1 on
 * failure. */
static int readSome(int fd, struct buffer* b)
{
    if (b->capacity - b->used < 65536) {
        size_t capacity = b->capacity < 65536 ? 131072 : 2 * b->capacity;
        char* data = realloc(b->data, capacity);
        if (data == NULL)
            return -1;
        b->data = data;
        b->capacity = capacity;
    }
    ssize_t n = read(fd, b->data + b->used, b->capacity - b->used);
    if (n < 0)
        return errno == EINTR ? 1 : -1;
    b->used += (size_t)n;
    return n > 0;
}

int main(void)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {"/bin/sh", "-c", "podman ps --all --format json", NULL};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", &actions, NULL, argv, environ) != 0)
        return 1;
    close(out[1]);
    close(err[1]);

    struct buffer texts[2] = {{NULL, 0, 0}, {NULL, 0, 0}};
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            int state = readSome(fds[i].fd, &texts[i]);
            if (state < 0)
                return 1;
            if (state == 0)
                fds[i].fd = -1;
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    struct iovec parts[] = {{texts[1].data, texts[1].used}, {"\n", 1}, {texts[0].data, texts[0].used}, {"\n", 1}};
    struct iovec* part = parts;
    int count = 4;
    while (count > 0) {
        ssize_t n = writev(1, part, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        while (count > 0 && (size_t)n >= part->iov_len) {
            n -= (ssize_t)part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = (char*)part->iov_base + n;
            part->iov_len -= (size_t)n;
        }
    }
    return 0;
}

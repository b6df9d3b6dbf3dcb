// SPDX-License-Identifier: Apache-2.0
#include "engine/spawn.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "engine/build_switches.hpp"
#include "engine/errors.hpp"

namespace norva {
namespace {

ShellLaunchError launchError(const std::string& step, int err)
{
    return ShellLaunchError{step + ": " + std::strerror(err)};
}

// When the tool was started with stdin, stdout or stderr closed, a new
// descriptor can land on 0, 1 or 2. The child's dup2 onto that same number
// is then a no-op that, outside recent glibc, leaves close-on-exec set, so
// every descriptor handed to the child is first moved above 2.
bool liftAboveStdio(FileDesc& fd)
{
    if (fd.get() > 2)
        return true;
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0)
        return false;
    fd.reset(lifted);
    return true;
}

// One of the objects posix_spawn takes, made by init and released by
// destroy when its owner goes; both return an error number, as posix_spawn.
template <class Object, int (*init)(Object*), int (*destroy)(Object*)>
class SpawnObject {
public:
    explicit SpawnObject(const std::string& step)
    {
        if (const int rc = init(&object_); rc != 0)
            throw launchError(step, rc);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    ~SpawnObject() { (void)destroy(&object_); }
    Object* get() { return &object_; }

private:
    Object object_{};
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// glibc 2.34 and later close every descriptor above the child's three in
// one file action; elsewhere, or in the build that tries that way on any
// glibc (see build_switches.hpp), each descriptor open at the spawn gets a
// close action of its own.
#ifdef NORVA_CLOSEFROM_ACTION
int addCloseAboveStdio(posix_spawn_file_actions_t* actions)
{
    return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}
#else
// The close actions run after the dup2s, which read from some of the same
// descriptors. The listing's own descriptor is closed before the spawn, and
// nothing else opens one in between.
int addCloseAboveStdio(posix_spawn_file_actions_t* actions)
{
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return errno;
    int rc = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (parsed != std::errc() || end != name.data() + name.size() || fd <= STDERR_FILENO || fd == ::dirfd(listing))
            continue;
        rc = ::posix_spawn_file_actions_addclose(actions, fd);
        if (rc != 0)
            break;
    }
    if (rc == 0)
        rc = errno;
    ::closedir(listing);
    return rc;
}
#endif

// Fills in what the child gets: its three streams and no other descriptor of
// ours or our caller's, a process group of its own, and the signal mask and
// actions that the tool itself was given.
int describeChild(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes, const ChildStreams& streams,
                  const sigset_t& signalMask, const sigset_t& defaultSignals)
{
    int rc = ::posix_spawn_file_actions_adddup2(actions, streams.in, STDIN_FILENO);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(actions, streams.out, STDOUT_FILENO);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(actions, streams.err, STDERR_FILENO);
    if (rc == 0)
        rc = addCloseAboveStdio(actions);
    if (rc == 0)
        rc = ::posix_spawnattr_setpgroup(attributes, 0);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigmask(attributes, &signalMask);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(attributes, &defaultSignals);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(attributes,
                                        POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

// glibc before 2.34 returns 1 (EPERM) from posix_spawn when the process
// itself cannot be made, as at the process limit, and leaves the reason in
// errno. A child that ran and failed shares our memory and leaves its own
// error there, the same one as returned.
int spawnError(int rc)
{
#if NORVA_GLIBC_VERSION != 0 && NORVA_GLIBC_VERSION < 2034
    if (rc == EPERM && errno != 0)
        return errno;
#endif
    return rc;
}

} // namespace

Pipe makePipe(const char* which)
{
    const std::string step = std::string("cannot create ") + which + " pipe";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw launchError(step, errno);
    Pipe pipe{FileDesc(fds[0]), FileDesc(fds[1])};
    // Only our end is non-blocking; the child's stays as sh expects.
    if (!liftAboveStdio(pipe.read) || !liftAboveStdio(pipe.write) || ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0)
        throw launchError(step, errno);
    return pipe;
}

FileDesc openNullDevice()
{
    FileDesc null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0 || !liftAboveStdio(null))
        throw launchError("cannot open /dev/null", errno);
    return null;
}

// glibc's posix_spawn reports a failed exec through its return value, so a
// missing or unexecutable shell is a launch error, never an exit status 127.
pid_t spawnShell(const char* shellPath, const std::string& commandLine, const ChildStreams& streams,
                 const sigset_t& signalMask, const sigset_t& defaultSignals)
{
    const std::string step = std::string("cannot start ") + shellPath;
    SpawnActions actions(step);
    SpawnAttributes attributes(step);
    int rc = describeChild(actions.get(), attributes.get(), streams, signalMask, defaultSignals);
    pid_t pid = -1;
    if (rc == 0) {
        // posix_spawn takes char* for its arguments but does not change them.
        char name[] = "sh";
        char flag[] = "-c";
        char* argv[] = {name, flag, const_cast<char*>(commandLine.c_str()), nullptr};
        errno = 0;
        rc = spawnError(::posix_spawn(&pid, shellPath, actions.get(), attributes.get(), argv, environ));
    }
    if (rc != 0)
        throw launchError(step, rc);
    return pid;
}

} // namespace norva

// SPDX-License-Identifier: Apache-2.0
#include "engine/group_members.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "engine/file_desc.hpp"

namespace norva {
namespace {

// A process's state letter and process group from the text of
// /proc/PID/stat, "pid (name) state ppid pgrp ...", whose name may hold
// ") " itself; false for a text cut short.
bool parseStat(std::string_view fields, char& state, pid_t& group)
{
    const size_t nameEnd = fields.rfind(')');
    if (nameEnd == std::string_view::npos || nameEnd + 4 > fields.size())
        return false;
    state = fields[nameEnd + 2];
    const std::string_view rest = fields.substr(nameEnd + 4);
    const size_t ppidEnd = rest.find(' ');
    if (ppidEnd == std::string_view::npos)
        return false;
    const std::string_view groupText = rest.substr(ppidEnd + 1);
    return std::from_chars(groupText.data(), groupText.data() + groupText.size(), group).ec == std::errc();
}

// Whether the process of /proc/NAME is a live member of group; false for a
// name that is no process's, or a process gone meanwhile.
bool isLiveMember(int proc, std::string_view name, pid_t group)
{
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size())
        return false;
    const std::string path = std::string(name) + "/stat";
    const FileDesc statFile(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 512> text{};
    const ssize_t n = statFile.get() < 0 ? -1 : ::read(statFile.get(), text.data(), text.size());
    char state = 0;
    pid_t itsGroup = 0;
    return n > 0 && parseStat({text.data(), static_cast<size_t>(n)}, state, itsGroup) && itsGroup == group
           && state != 'Z' && state != 'X';
}

} // namespace

bool groupHasLiveMember(pid_t group)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return true;
    bool found = false;
    while (const dirent* entry = found ? nullptr : ::readdir(proc))
        found = isLiveMember(::dirfd(proc), entry->d_name, group);
    ::closedir(proc);
    return found;
}

} // namespace norva

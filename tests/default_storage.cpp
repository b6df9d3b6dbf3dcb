// SPDX-License-Identifier: Apache-2.0
#include "default_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace norva::test {
namespace {

namespace fs = std::filesystem;

// Where a podman keeps its state when nothing points it elsewhere, as
// podman 3, 4 and 5, their network back-ends (CNI, netavark) and runtimes
// write it, root's and the user's. A place with an empty prefix is podman's
// alone and counts with everything in it; in a folder that others share too
// (/dev/shm, /run/netns, /var/tmp) only the entries whose names start with
// the prefix count. Where bytes is set, what the files hold counts too.
struct DefaultPlace {
    std::string path;
    std::string prefix;
    bool bytes = false;
};

std::vector<DefaultPlace> defaultPlaces(const std::string& home, const std::string& runtimeDir,
                                        const std::string& tmpDir)
{
    const std::string uid = std::to_string(::getuid());
    std::vector<DefaultPlace> places;
    // Root's podman keeps its short-name cache in /var/cache/containers.
    for (const char* path : {"/var/lib/containers",
                             "/var/cache/containers",
                             "/run/containers",
                             "/run/libpod",
                             "/run/podman",
                             "/etc/containers/networks",
                             "/run/lock/netavark.lock",
                             "/var/lib/cni",
                             "/run/cni",
                             "/etc/cni/net.d"})
        places.push_back({path, ""});
    // /var/run is a link to /run on most systems, but not on all.
    for (const char* name : {"containers", "libpod", "podman", "cni"})
        places.push_back({std::string("/var/run/") + name, ""});
    for (const char* name : {"/.local/share/containers", "/.config/containers", "/.cache/containers"})
        places.push_back({home + name, ""});
    // A plain user's podman takes XDG_RUNTIME_DIR, else /run/user/UID when
    // that is there, else folders of its own in TMPDIR or /tmp.
    for (const std::string& runtime : {runtimeDir, "/run/user/" + uid}) {
        for (const char* name : {"/containers", "/libpod", "/podman", "/netns", "/runc", "/crun"})
            places.push_back({runtime + name, ""});
    }
    for (const std::string& tmp : {std::string("/tmp"), tmpDir}) {
        for (const char* name : {"/podman-run-", "/containers-user-", "/run-", "/storage-run-"})
            places.push_back({tmp + name + uid, ""});
    }
    // Lock tables: root's, and the user's own (other users have theirs).
    // podman maps a table into memory and takes and frees lock numbers in
    // place, which changes neither its size nor its time of last change.
    places.push_back({"/dev/shm", ::getuid() == 0 ? "libpod_lock" : "libpod_rootless_lock_" + uid, true});
    // Root's network namespaces: podman 4 and 5 name them netns-*, CNI cni-*.
    for (const char* netns : {"/run/netns", "/var/run/netns"}) {
        places.push_back({netns, "netns-"});
        places.push_back({netns, "cni-"});
    }
    // Image copies and imports: in /var/tmp, or TMPDIR when that is set.
    for (const std::string& tmp : {std::string("/var/tmp"), tmpDir}) {
        for (const char* prefix : {"container_images_", "storage", "podman", "libpod", "buildah", "importtar"})
            places.push_back({tmp, prefix});
    }
    return places;
}

// podman's storage holds files of 2 GiB and more; without 64-bit offsets
// (the build asks for them) lstat fails for them on 32-bit systems.
static_assert(sizeof(off_t) == 8, "built without 64-bit file offsets");

// Type, size, time of last change and inode (a file put in another's place
// keeps the rest when copied with care); nothing where path is absent, and
// the system's words where lstat fails otherwise, never taken for absence.
std::string lstatText(const std::string& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "" : std::string("lstat: ") + std::strerror(errno);
    return std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec)
           + "." + std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ino);
}

// A hash of what regular file path holds (FNV-1a), or "unreadable" when it
// cannot be read (root's lock table, for a plain user).
std::string bytesText(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return "";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return " unreadable";
    std::uint64_t hash = 14695981039346656037ULL;
    char buffer[65536];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        for (std::streamsize i = 0; i < file.gcount(); ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 1099511628211ULL;
        }
    }
    std::string text(" ");
    text += std::to_string(hash);
    return text;
}

// path and what lies below it, down to depth levels: deep enough for the
// files that change when podman adds a container, an image, a network or a
// lock, and shallow enough for a large storage.
void fingerprintTree(const std::string& path, int depth, bool bytes, Fingerprint& seen)
{
    const std::string text = lstatText(path);
    if (text.empty())
        return;
    seen[path] = bytes ? text + bytesText(path) : text;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec)))
        return;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it.depth() + 1 >= depth)
            it.disable_recursion_pending();
        const std::string entry = it->path().string();
        const std::string entryText = lstatText(entry);
        if (!entryText.empty())
            seen[entry] = bytes ? entryText + bytesText(entry) : entryText;
    }
}

// Root's podman 5 makes these on every command at fixed places, whatever it
// is told and with networking off: netavark's run folder and lock, and the
// lock of the short-name cache. Made and left empty they hold nothing of
// anyone's, so only what is written into them counts.
bool madeEmptyWhateverPodmanIsTold(const std::string& path, const Fingerprint& after)
{
    static const std::set<std::string> folders{"/run/containers", "/run/containers/networks", "/var/cache/containers"};
    static const std::set<std::string> locks{"/run/lock/netavark.lock",
                                             "/var/cache/containers/short-name-aliases.conf.lock"};
    if (locks.contains(path)) {
        std::istringstream text(after.at(path));
        unsigned long mode = 0;
        long long size = -1;
        text >> mode >> size;
        return size == 0;
    }
    if (!folders.contains(path))
        return false;
    return std::all_of(after.lower_bound(path + "/"), after.end(), [&](const auto& entry) {
        return !entry.first.starts_with(path + "/") || folders.contains(entry.first)
               || (locks.contains(entry.first) && madeEmptyWhateverPodmanIsTold(entry.first, after));
    });
}

} // namespace

CallersFolders callersFolders()
{
    const auto variable = [](const char* name, const char* otherwise) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : otherwise);
    };
    return {variable("HOME", "/nonexistent"), variable("XDG_RUNTIME_DIR", "/nonexistent"), variable("TMPDIR", "/tmp")};
}

Fingerprint defaultStorageFingerprint(const CallersFolders& callers)
{
    Fingerprint seen;
    std::set<std::pair<std::string, std::string>> done;
    for (auto [path, prefix, bytes] : defaultPlaces(callers.home, callers.runtimeDir, callers.tmpDir)) {
        // The same folder under two names (/var/run and /run) is looked at once.
        std::error_code noPath;
        const std::string resolved = fs::weakly_canonical(path, noPath).string();
        if (!resolved.empty())
            path = resolved;
        if (!done.insert({path, prefix}).second)
            continue;
        if (prefix.empty()) {
            fingerprintTree(path, 4, bytes, seen);
            continue;
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            if (entry.path().filename().string().starts_with(prefix))
                fingerprintTree(entry.path().string(), 3, bytes, seen);
        }
    }
    return seen;
}

// A path that came or went gets a line, with how many more came or went
// inside it; a folder that changed only because something came or went
// inside it needs no line of its own.
std::vector<std::string> describeChanges(const Fingerprint& before, const Fingerprint& after)
{
    std::set<std::string> added;
    std::set<std::string> removed;
    std::set<std::string> changed;
    for (const auto& [path, text] : after) {
        auto old = before.find(path);
        if (old == before.end() && madeEmptyWhateverPodmanIsTold(path, after))
            changed.erase(fs::path(path).parent_path().string());
        else if (old == before.end())
            added.insert(path);
        else if (old->second != text)
            changed.insert(path);
    }
    for (const auto& [path, text] : before) {
        if (!after.contains(path))
            removed.insert(path);
    }
    const auto parent = [](const std::string& path) { return fs::path(path).parent_path().string(); };
    std::vector<std::string> lines;
    for (const auto& [word, paths] : {std::pair{"new ", &added}, std::pair{"gone ", &removed}}) {
        for (const std::string& path : *paths) {
            changed.erase(parent(path));
            if (paths->contains(parent(path)))
                continue;
            const auto inside = std::count_if(
                paths->begin(), paths->end(), [&](const std::string& other) { return other.starts_with(path + "/"); });
            std::string line = word + path;
            if (inside > 0)
                line += " (and " + std::to_string(inside) + " more inside)";
            lines.push_back(line);
        }
    }
    for (const std::string& path : changed)
        lines.push_back("changed " + path);
    for (std::string& line : lines)
        line = "podman's default storage outside the sandbox: " + line;
    return lines;
}

void saveFingerprint(const std::string& path, const Fingerprint& fingerprint)
{
    std::ofstream file(path, std::ios::trunc);
    for (const auto& [entry, text] : fingerprint) {
        if (entry.find('\n') == std::string::npos)
            file << text << '\t' << entry << '\n';
    }
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

Fingerprint loadFingerprint(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    Fingerprint fingerprint;
    for (std::string line; std::getline(file, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            fingerprint[line.substr(tab + 1)] = line.substr(0, tab);
    }
    return fingerprint;
}

} // namespace norva::test

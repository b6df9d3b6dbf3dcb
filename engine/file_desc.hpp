// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <utility>

#include <unistd.h>

namespace norva {

// Owns one file descriptor (or none, -1) and closes it when it goes out of
// scope, so that no way out of a run, a throw included, leaves a descriptor
// open for the next child to inherit. Move-only: one owner, one close.
class FileDesc {
public:
    explicit FileDesc(int fd = -1) : fd_(fd) {}
    FileDesc(FileDesc&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDesc& operator=(FileDesc&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    ~FileDesc() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    // Closes the descriptor held, if any, and holds fd in its place.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

} // namespace norva

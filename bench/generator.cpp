// SPDX-License-Identifier: Apache-2.0
// Stands in for podman in the benchmark: writes NORVA_BENCH_OUT bytes to
// stdout and NORVA_BENCH_ERR bytes to stderr, in alternating 64 KiB chunks of
// recognisable multi-byte UTF-8 text, and exits 0. Its arguments are ignored.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

size_t sizeFromEnv(const char* name)
{
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : static_cast<size_t>(std::stoull(text));
}

// The bytes of text from offset on, repeated, so every chunk continues the
// pattern where the last one stopped, across multi-byte characters too.
bool writeChunk(int fd, const std::string& text, size_t& offset, size_t count)
{
    while (count > 0) {
        const size_t at = offset % text.size();
        const size_t n = std::min(count, text.size() - at);
        const ssize_t written = ::write(fd, text.data() + at, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        offset += static_cast<size_t>(written);
        count -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

int main()
{
    size_t outLeft = sizeFromEnv("NORVA_BENCH_OUT");
    size_t errLeft = sizeFromEnv("NORVA_BENCH_ERR");
    // Enough pattern for the larger stream, at most 1 MiB, and never empty.
    const size_t textSize = std::clamp(std::max(outLeft, errLeft), size_t{1}, size_t{1} << 20);
    std::string text;
    for (int i = 0; text.size() < textSize; ++i)
        text += "{\"Names\": [\"norva-" + std::to_string(i)
                + "\"], \"State\": \"exited ✓\", \"Note\": \"héllo wörld ⛴\"}\n";

    size_t outOffset = 0;
    size_t errOffset = 0;
    constexpr size_t chunk = size_t{64} << 10;
    while (outLeft > 0 || errLeft > 0) {
        const size_t outNow = std::min(outLeft, chunk);
        const size_t errNow = std::min(errLeft, chunk);
        if (!writeChunk(STDOUT_FILENO, text, outOffset, outNow) || !writeChunk(STDERR_FILENO, text, errOffset, errNow))
            return 1;
        outLeft -= outNow;
        errLeft -= errNow;
    }
    return 0;
}

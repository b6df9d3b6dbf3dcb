// SPDX-License-Identifier: Apache-2.0
// safeShell alone, in-process, at the payloads bench.py uses. Needs the
// generator first on PATH as `podman`, as bench.py arranges. The runner's
// echo goes to /dev/null.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "engine/shell_runner.hpp"

namespace {

void safeShellPayload(benchmark::State& state)
{
    const auto outBytes = static_cast<size_t>(state.range(0));
    const auto errBytes = static_cast<size_t>(state.range(1));
    ::setenv("NORVA_BENCH_OUT", std::to_string(outBytes).c_str(), 1);
    ::setenv("NORVA_BENCH_ERR", std::to_string(errBytes).c_str(), 1);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        std::string out = norva::safeShell("podman ps --all --format json");
        benchmark::DoNotOptimize(out.data());
        if (out.size() != outBytes)
            state.SkipWithError("output of the wrong size");
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(null);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(outBytes + errBytes));
}

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

BENCHMARK(safeShellPayload)
    ->Args({0, 0})
    ->Args({64 * KiB, 1 * KiB})
    ->Args({16 * MiB, 1 * MiB})
    ->Args({256 * MiB, 64 * MiB})
    ->Args({256 * MiB + 4 * KiB, 4 * KiB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();

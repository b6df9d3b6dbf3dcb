#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process benchmark of `norva status` against what a user would write
instead, and of `norva version` against a C program writing the same banner.

Usage: bench.py BUILD-DIR [--quick]

The generator from BUILD-DIR stands in for podman, first on PATH. Every
program is first checked to exit 0 with output byte-identical to the tool's;
then all are timed in interleaved, rotated rounds (A B C, B C A, ...) so the
machine's drift hits all alike. Large payloads are measured twice in the
same rounds: with transparent huge pages as the host gives them, and without
(each program run under norva_bench_no_thp, which turns them off for it and
its children, as a host whose THP mode is `never` does). Wall time is the median per program; peak
memory is the largest resident size wait4 reports for the program and the
children it waited for (bench/measure.c does each run). The tool is also
measured against builds of itself with its pipes grown another way
(bench/CMakeLists.txt), where BUILD-DIR has them. Prints Markdown
tables.
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * KIB
MEASURE = None  # the helper that spawns, times and measures one run
PAYLOADS = [(0, 0), (64 * KIB, 1 * KIB), (16 * MIB, 1 * MIB), (256 * MIB, 64 * MIB)]
# Just past a power of two, where a buffer that doubles is at its worst.
PAST_POWER = (256 * MIB + 4 * KIB, 4 * KIB)
# The tool built with its pipes grown another way (bench/CMakeLists.txt).
DEVICES = [("no pipe growth", "norva_bench_no_pipe_growth"), ("1 MiB pipes at once", "norva_bench_pipes_at_once")]
# Huge pages make a difference only where there is much to fault in.
HUGE_PAGES_FROM = MIB
NO_THP = None  # the wrapper that runs a program without transparent huge pages
DEVICE_PAYLOADS = [(16 * MIB, 1 * MIB), (256 * MIB, 64 * MIB), PAST_POWER]


def size_text(n):
    if n >= MIB and n % MIB:
        return f"{n // MIB} MiB + {n % MIB // KIB} KiB"
    if n >= MIB:
        return f"{n // MIB} MiB"
    if n >= KIB:
        return f"{n // KIB} KiB"
    return f"{n} B"


def run(argv, env, stdout=os.devnull):
    """Runs argv once under the measure helper; returns (seconds, peak
    resident bytes, exit status)."""
    result = subprocess.run([MEASURE, stdout] + argv, env=env, stderr=subprocess.PIPE, check=True)
    ns, kib, code = result.stderr.split()[-3:]
    return int(ns) / 1e9, int(kib) * KIB, int(code)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MIB), b""):
            h.update(block)
    return h.hexdigest()


def check_identical(programs, env, scratch):
    """Every program must exit 0 and print exactly the tool's bytes."""
    reference = None
    for name, argv in programs:
        path = os.path.join(scratch, "out")
        _, _, code = run(argv, env, path)
        if code != 0:
            sys.exit(f"bench: {name} exited with {code}")
        got = (os.path.getsize(path), digest(path))
        if reference is None:
            reference = got
        elif got != reference:
            sys.exit(f"bench: {name} printed {got[0]} bytes unlike the tool's {reference[0]}")
        os.unlink(path)


def thp_mode():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            words = f.read().split()
        return next(w.strip("[]") for w in words if w.startswith("["))
    except (OSError, StopIteration):
        return "unknown"


def both_ways(programs, payload):
    """The programs as they are and, for a large payload, each again without
    transparent huge pages; names of the latter end in " (no THP)"."""
    if payload < HUGE_PAGES_FROM:
        return programs
    return programs + [(f"{name} (no THP)", [NO_THP] + argv) for name, argv in programs]


def measure(programs, env, rounds):
    """Interleaved, rotated rounds after one warm-up round; per program the
    median wall time and the largest peak memory."""
    times = {name: [] for name, _ in programs}
    peaks = {name: 0 for name, _ in programs}
    for round_number in range(rounds + 1):
        shift = round_number % len(programs)
        for name, argv in programs[shift:] + programs[:shift]:
            seconds, peak, code = run(argv, env)
            if code != 0:
                sys.exit(f"bench: {name} exited with {code}")
            if round_number > 0:
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
    return {name: (statistics.median(times[name]), peaks[name]) for name, _ in programs}


def rounds_for(total_bytes, quick):
    rounds = 200 if total_bytes < MIB else 40 if total_bytes < 64 * MIB else 11
    return max(3, rounds // 10) if quick else rounds


def build_rust(scratch):
    rustc = shutil.which("rustc")
    if rustc is None:
        return None
    binary = os.path.join(scratch, "runner_rs")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runner.rs")
    subprocess.run([rustc, "-O", "-o", binary, source], check=True)
    return binary


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    here = os.path.dirname(os.path.abspath(__file__))
    norva = os.path.join(build, "norva")
    global MEASURE, NO_THP
    MEASURE = os.path.join(build, "bench", "norva_bench_measure")
    NO_THP = os.path.join(build, "bench", "norva_bench_no_thp")

    with tempfile.TemporaryDirectory(prefix="norva-bench-") as scratch:
        bindir = os.path.join(scratch, "bin")
        os.mkdir(bindir)
        os.symlink(os.path.join(build, "bench", "norva_bench_generator"), os.path.join(bindir, "podman"))
        base_env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

        programs = [("norva", [norva, "status"]), ("C", [os.path.join(build, "bench", "norva_bench_runner_c")])]
        rust = build_rust(scratch)
        if rust:
            programs.append(("rust", [rust]))
        else:
            print("rustc not found: the Rust program is left out.\n")
        programs.append(("python", [sys.executable, "-S", os.path.join(here, "runner.py")]))
        programs.append(("sh only", ["/bin/sh", "-c", "podman ps --all --format json >/dev/null 2>&1"]))
        names = [name for name, _ in programs]

        print(f"Machine: {os.cpu_count()} cores; {time.strftime('%Y-%m-%d')}; "
              f"Python {sys.version.split()[0]}; transparent huge pages: {thp_mode()}\n")
        print("`norva status`, median wall time as a ratio of the tool's to each other program's, "
              "and peak memory (MiB; in brackets, as a ratio to the payload); from 1 MiB on, each "
              "payload twice, with huge pages as the host gives them and with none (no THP), "
              "measured in the same rounds:\n")
        header = ["payload (out, err)", "huge pages", "norva ms"] + [f"norva / {n}" for n in names[1:]] + \
                 [f"{n} MiB" for n in names[:-1]]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for out_bytes, err_bytes in PAYLOADS + [PAST_POWER]:
            payload = out_bytes + err_bytes
            env = dict(base_env, NORVA_BENCH_OUT=str(out_bytes), NORVA_BENCH_ERR=str(err_bytes))
            compared = both_ways(programs, payload)
            check_identical([p for p in compared if not p[0].startswith("sh only")], env, scratch)
            results = measure(compared, env, rounds_for(payload, quick))
            for suffix in ["", " (no THP)"] if payload >= HUGE_PAGES_FROM else [""]:
                tool_time = results["norva" + suffix][0]
                cells = [f"{size_text(out_bytes)}, {size_text(err_bytes)}", "none" if suffix else "host's",
                         f"{tool_time * 1000:.2f}"]
                cells += [f"{tool_time / results[n + suffix][0]:.2f}" for n in names[1:]]
                for n in names[:-1]:
                    peak = results[n + suffix][1]
                    ratio = f" ({peak / payload:.2f})" if payload >= MIB else ""
                    cells.append(f"{peak / MIB:.1f}{ratio}")
                print("| " + " | ".join(cells) + " |", flush=True)

        variants = [(name, [os.path.join(build, "bench", exe), "status"]) for name, exe in DEVICES
                    if os.path.exists(os.path.join(build, "bench", exe))]
        if variants:
            print("\nThe pipes never grown, and grown to "
                  "1 MiB at once instead of once their stream passes 64 KiB: median wall time as a ratio "
                  "to the tool's (above 1 means the tool is faster), and peak memory in MiB, with huge "
                  "pages as the host gives them and with none (no THP), measured in the same rounds:\n")
            header = ["payload (out, err)", "huge pages", "norva ms", "norva MiB"] + \
                     [f"{n}: time, MiB" for n, _ in variants]
            print("| " + " | ".join(header) + " |")
            print("|" + "---|" * len(header))
            for out_bytes, err_bytes in DEVICE_PAYLOADS:
                payload = out_bytes + err_bytes
                env = dict(base_env, NORVA_BENCH_OUT=str(out_bytes), NORVA_BENCH_ERR=str(err_bytes))
                compared = both_ways([("norva", [norva, "status"])] + variants, payload)
                check_identical(compared, env, scratch)
                results = measure(compared, env, rounds_for(payload, quick))
                for suffix in ["", " (no THP)"]:
                    tool_time, tool_peak = results["norva" + suffix]
                    cells = [f"{size_text(out_bytes)}, {size_text(err_bytes)}", "none" if suffix else "host's",
                             f"{tool_time * 1000:.2f}", f"{tool_peak / MIB:.1f}"]
                    for n, _ in variants:
                        seconds, peak = results[n + suffix]
                        cells.append(f"{seconds / tool_time:.2f}, {peak / MIB:.1f}")
                    print("| " + " | ".join(cells) + " |", flush=True)

        micro = os.path.join(build, "bench", "norva_bench_safe_shell")
        if os.path.exists(micro) and not quick:
            print("\n`safeShell` alone, in-process (Google Benchmark):\n\n```")
            sys.stdout.flush()
            subprocess.run([micro, "--benchmark_min_time=0.5"], env=base_env, check=True)
            print("```")

        print("\n`norva version` against a C program writing the same banner with one write:\n")
        startup = [("norva version", [norva, "version"]),
                   ("C, dynamic", [os.path.join(build, "bench", "norva_bench_banner")]),
                   ("C, static", [os.path.join(build, "bench", "norva_bench_banner_static")]),
                   ("/bin/true", ["/bin/true"])]
        check_identical(startup[:3], base_env, scratch)
        runtimes = [(f"norva version, {kind} C++ runtime",
                     [os.path.join(build, "bench", f"norva_bench_{kind}_runtime"), "version"])
                    for kind in ("static", "shared")]
        check_identical(startup[:1] + runtimes, base_env, scratch)
        startup[1:1] = runtimes
        results = measure(startup, base_env, 50 if quick else 1000)
        tool_time = results["norva version"][0]
        print("| program | median µs | norva version / it | peak MiB |")
        print("|---|---|---|---|")
        for name, _ in startup:
            seconds, peak = results[name]
            print(f"| {name} | {seconds * 1e6:.0f} | {tool_time / seconds:.2f} | {peak / MIB:.1f} |")


if __name__ == "__main__":
    main()

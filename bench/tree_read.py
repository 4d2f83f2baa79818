#!/usr/bin/env python3
"""Reading an hour of spectra from a day-sized tree: radarfiles.open_tree against
numpy.fromfile of the same files, in one run, and the memory the hour costs.

    /usr/bin/python3 bench/tree_read.py [--hours 24] [--cadence 10] [--heights 100]
                                        [--bins 64] [--per-file 30] [--repeat 21]

Builds a day of spectra files in a temporary directory (2 channels and their cross pair,
HEIGHTS heights x BINS Doppler bins, 100 x 64 by default: 100 KiB per block; one block
every CADENCE seconds, PER_FILE blocks per file), then reads the hour from 12:00 REPEAT
times each way, alternating: open_tree (Doppler centred and in transform order) and
numpy.fromfile of the files that hold the hour. It prints the median and the best of the
processor times (user + system of this process: on a shared machine far less disturbed
by the other work than the wall clock, whose median is printed too), their ratios (the
goal: open_tree within 2x of fromfile), the page faults of one read, the load average,
and the peak of the memory allocated while open_tree reads the hour against the hour's
own array bytes (measured first, while nothing is kept for reuse).

Both sides read files the page cache holds, so the figures are the processor's cost of
reading. The C allocator is told to keep the memory the process frees (mallopt), so that
numpy.fromfile reads into memory the process already has, as in a process that reads
over and over; left to itself the allocator hands large freed blocks back to the system
now and then, and fromfile's figure then swings by tens of times with the page faults.
open_tree keeps the memory of results it made for the next read whatever the allocator
does.
"""

import argparse
import ctypes
import os
import resource
import statistics
import sys
import time
import tracemalloc

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "tests"))

import radarfiles  # noqa: E402
from filewriter import file_bytes, spectra_block  # noqa: E402
from synthetic import spectra_experiment  # noqa: E402
from scratch import Scratch  # noqa: E402

T0 = 1714712400  # 2024-05-03 00:00 at a station 300 minutes west of UTC


def keep_freed_memory():
    """Asks glibc to serve blocks up to 32 MiB from its heap and never to give freed heap
    memory back to the system; False where that cannot be asked."""
    try:
        libc = ctypes.CDLL(None)
        M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
        return bool(
            libc.mallopt(M_MMAP_THRESHOLD, 32 << 20) and libc.mallopt(M_TRIM_THRESHOLD, 1 << 30)
        )
    except (OSError, AttributeError):
        return False


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed(fn, times):
    """Runs fn and appends (processor, wall seconds, page faults) to ``times``; what fn
    returns is let go after the clocks are read."""
    f, p, w = faults(), time.process_time(), time.perf_counter()
    result = fn()  # noqa: F841 (held until the clocks are read)
    times.append((time.process_time() - p, time.perf_counter() - w, faults() - f))


def build_day(root, hours, cadence, per_file, H=100, F=64):
    exp = spectra_experiment(F=F, H=H, blocks_per_file=per_file)
    rng = np.random.default_rng(1)
    blocks = [
        spectra_block(rng.random((2, H, F)), rng.standard_normal((1, H, F)) + 0j)
        for _ in range(per_file)
    ]
    day = os.path.join(root, "d2024124")
    os.makedirs(day)
    count = int(hours * 3600 / cadence)
    for n, first in enumerate(range(0, count, per_file)):
        k = min(per_file, count - first)
        with open(os.path.join(day, f"P2024124{n % 1000:03d}.pdata"), "wb") as fh:
            fh.write(file_bytes(exp, blocks[:k], t0=int(T0 + first * cadence), dt=int(cadence)))
    return day


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--hours", type=float, default=24.0)
    ap.add_argument("--cadence", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--heights", type=int, default=100)
    ap.add_argument("--bins", type=int, default=64)
    ap.add_argument("--per-file", type=int, default=30)
    args = ap.parse_args()
    scratch = Scratch("tree_read.")
    root = scratch.path
    try:
        build_day(root, args.hours, args.cadence, args.per_file, args.heights, args.bins)
        start, end = T0 + 12 * 3600 + 300 * 60, T0 + 13 * 3600 + 300 * 60  # 12:00 local
        files = radarfiles.data_files(root)
        tree_bytes = sum(os.path.getsize(p) for p in files)
        import xarray  # noqa: F401 (imported by the first read: not part of its memory)

        # The same bytes read plainly: the files that hold the hour's blocks.
        tracemalloc.start()
        ds = radarfiles.open_tree(root, start=start, end=end)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        names = sorted(set(ds.file.values))
        blocks = ds.sizes["time"]
        array_bytes = ds.self_spectra.nbytes + ds.cross_spectra.nbytes
        del ds
        hour_files = [p for p in files if os.path.relpath(p, root) in names]
        hour_bytes = sum(os.path.getsize(p) for p in hour_files)
        kept = keep_freed_memory()

        runs = {"tree": [], "natural": [], "plain": []}
        for _ in range(args.repeat):  # alternate, so all see the same cache state
            timed(lambda: radarfiles.open_tree(root, start=start, end=end), runs["tree"])
            timed(
                lambda: radarfiles.open_tree(root, start=start, end=end, centre=False),
                runs["natural"],
            )
            timed(lambda: [np.fromfile(p, np.uint8) for p in hour_files], runs["plain"])

        def median(what, i):
            return statistics.median(t[i] for t in runs[what])

        def best(what):
            return min(t[0] for t in runs[what])

        print(
            f"day tree: {len(files)} files, {tree_bytes / 2**20:.1f} MiB; the hour: {blocks} "
            f"blocks in {len(hour_files)} files, {hour_bytes / 2**20:.1f} MiB; "
            f"{args.repeat} runs each, load average {os.getloadavg()[0]:.2f}, freed memory "
            f"{'kept' if kept else 'left to the allocator'}"
        )
        print(f"{'':36s} {'processor: median':>17s} {'best':>9s} {'wall median':>12s} faults")
        for what, key in (
            ("numpy.fromfile of the hour's files", "plain"),
            ("open_tree, Doppler centred", "tree"),
            ("open_tree, transform order", "natural"),
        ):
            print(
                f"{what:36s} {median(key, 0) * 1e3:14.2f} ms {best(key) * 1e3:6.2f} ms "
                f"{median(key, 1) * 1e3:9.2f} ms {median(key, 2):6.0f}"
            )
        for label, i in (("median processor", 0), ("median wall", 1)):
            plain = median("plain", i)
            print(
                f"ratio open_tree / fromfile, {label}: {median('tree', i) / plain:.2f} centred, "
                f"{median('natural', i) / plain:.2f} in transform order (goal: at most 2)"
            )
        print(
            f"ratio open_tree / fromfile, best processor: {best('tree') / best('plain'):.2f} "
            f"centred, {best('natural') / best('plain'):.2f} in transform order"
        )
        print(
            f"memory: peak allocated while reading the hour {peak / 2**20:.1f} MiB, the hour's "
            f"arrays {array_bytes / 2**20:.1f} MiB: ratio {peak / array_bytes:.2f}; the whole "
            f"day would be {tree_bytes / array_bytes:.0f}x the hour"
        )
    finally:
        scratch.close()


if __name__ == "__main__":
    main()

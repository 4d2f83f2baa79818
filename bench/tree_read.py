#!/usr/bin/env python3
"""Reading an hour of spectra from a day-sized tree: radarfiles.open_tree against
numpy.fromfile of the same files, in one run, and the memory the hour costs.

    /usr/bin/python3 bench/tree_read.py [--hours 24] [--cadence 10] [--heights 100]
                                        [--bins 64] [--per-file 30] [--repeat 21]

Builds a day of spectra files in a temporary directory (2 channels and their cross pair,
HEIGHTS heights x BINS Doppler bins, 100 x 64 by default: 100 KiB per block; one block
every CADENCE seconds, PER_FILE blocks per file), then reads the hour from 12:00 both
ways, alternating, and prints the best processor times (the machine is shared: the
minimum is the figure least disturbed) and their ratio (the goal: open_tree within 2x of
fromfile), and the peak of the memory allocated while open_tree reads the hour against
the hour's own array bytes.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import tracemalloc

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "tests"))

import radarfiles  # noqa: E402
from filewriter import file_bytes, spectra_block  # noqa: E402
from synthetic import spectra_experiment  # noqa: E402

T0 = 1714712400  # 2024-05-03 00:00 at a station 300 minutes west of UTC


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
    root = tempfile.mkdtemp(prefix="tree_read.")
    try:
        build_day(root, args.hours, args.cadence, args.per_file, args.heights, args.bins)
        start, end = T0 + 12 * 3600 + 300 * 60, T0 + 13 * 3600 + 300 * 60  # 12:00 local
        files = radarfiles.data_files(root)
        tree_bytes = sum(os.path.getsize(p) for p in files)
        # The same bytes read plainly: the files that hold the hour's blocks.
        ds = radarfiles.open_tree(root, start=start, end=end)
        names = sorted(set(ds.file.values))
        hour_files = [p for p in files if os.path.relpath(p, root) in names]
        hour_bytes = sum(os.path.getsize(p) for p in hour_files)

        # Processor time (user + system) of this process: on a shared machine it is far
        # less disturbed by the other work than the wall clock.
        t_tree, t_natural, t_plain = [], [], []
        for _ in range(args.repeat):  # alternate, so all see the same cache state
            t = time.process_time()
            ds = radarfiles.open_tree(root, start=start, end=end)
            t_tree.append(time.process_time() - t)
            t = time.process_time()
            natural = radarfiles.open_tree(root, start=start, end=end, centre=False)
            t_natural.append(time.process_time() - t)
            del natural
            t = time.process_time()
            arrays = [np.fromfile(p, np.uint8) for p in hour_files]
            t_plain.append(time.process_time() - t)
            del arrays
        blocks = ds.sizes["time"]
        array_bytes = ds.self_spectra.nbytes + ds.cross_spectra.nbytes
        del ds

        tracemalloc.start()
        ds = radarfiles.open_tree(root, start=start, end=end)
        _, peak = tracemalloc.get_traced_memory()
        del ds
        tracemalloc.stop()

        tree_s, natural_s, plain_s = min(t_tree), min(t_natural), min(t_plain)
        print(
            f"day tree: {len(files)} files, {tree_bytes / 2**20:.1f} MiB; the hour: {blocks} "
            f"blocks in {len(hour_files)} files, {hour_bytes / 2**20:.1f} MiB"
        )
        for what, secs in (
            ("numpy.fromfile of the hour's files", plain_s),
            ("open_tree, Doppler centred", tree_s),
            ("open_tree, transform order", natural_s),
        ):
            print(f"{what:36s} {secs * 1e3:8.2f} ms ({hour_bytes / secs / 2**30:.2f} GiB/s)")
        print(
            f"ratio open_tree / fromfile: {tree_s / plain_s:.2f} centred, "
            f"{natural_s / plain_s:.2f} in transform order (goal: at most 2)"
        )
        print(
            f"memory: peak allocated while reading the hour {peak / 2**20:.1f} MiB, the hour's "
            f"arrays {array_bytes / 2**20:.1f} MiB: ratio {peak / array_bytes:.2f}; the whole "
            f"day would be {tree_bytes / array_bytes:.0f}x the hour"
        )
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()

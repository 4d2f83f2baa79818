#!/usr/bin/env python3
"""Export of a day to NetCDF against numpy.tofile of the same bytes, in one run.

    /usr/bin/python3 bench/export.py [--kind spectra|raw|both] [--hours 24] [--cadence 60]
                                     [--heights 100] [--bins 64] [--repeat 5] [--dir DIR]

Builds a day of spectra files (2 channels and their cross pair, HEIGHTS x BINS per pair:
100 KiB per block, one block every CADENCE seconds) and a day of raw 16-bit files of the
same size per block, exports each day with radar-export's ``export`` (the tree read and
the file written, uncompressed as by default), and writes the exported arrays with
numpy.tofile to the same directory. The two are alternated REPEAT times; the medians and
their ratio are printed (the goal: export within 5x of tofile), in processor time (user +
system of this process, far less disturbed by the other work on a shared machine than the
wall clock) and in wall time, and the ratio of the best processor times, with the load
average at the end of the runs. Both write into the page cache, as a station's archive
disk with free memory does; when other work keeps the disk busy the kernel holds writers
back and both figures follow the disk. ``--dir /dev/shm`` (memory) leaves the disk out
and shows what the export costs the processor.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "tests"))

import radarfiles  # noqa: E402
from radarfiles import export  # noqa: E402
from filewriter import Experiment, file_bytes, raw16_block, spectra_block  # noqa: E402
from synthetic import spectra_experiment  # noqa: E402
from scratch import Scratch  # noqa: E402

T0 = 1714712400  # 2024-05-03 00:00 at a station 300 minutes west of UTC


def build_day(root, kind, hours, cadence, H, F, per_file=30):
    """A day directory of one kind; every file holds the same blocks (the values do not
    change the cost)."""
    rng = np.random.default_rng(1)
    if kind == "spectra":
        exp = spectra_experiment(F=F, H=H, blocks_per_file=per_file)
        block = spectra_block(rng.random((2, H, F)), rng.standard_normal((1, H, F)) + 0j)
        name = "P2024124{:03d}.pdata"
    else:
        # Raw 16-bit samples, 2 channels: as many bytes per block as the spectra.
        profiles = F * 4 * 2 // 4
        exp = Experiment(
            samples=H,
            profiles=profiles,
            channels=2,
            windows=[(60.0, 0.5, H)],
            data_windows=[(60.0, 0.5, H)],
            blocks_per_file=per_file,
        )
        exp.block_bytes = 4 * H * 2 * profiles
        block = raw16_block(
            rng.integers(-2000, 2000, (profiles, H, 2))
            + 1j * rng.integers(-2000, 2000, (profiles, H, 2))
        )
        name = "D2024124{:03d}.r"
    day = os.path.join(root, kind, "d2024124")
    os.makedirs(day)
    count = int(hours * 3600 / cadence)
    for n, first in enumerate(range(0, count, per_file)):
        k = min(per_file, count - first)
        with open(os.path.join(day, name.format(n % 1000)), "wb") as fh:
            fh.write(file_bytes(exp, [block] * k, t0=int(T0 + first * cadence), dt=int(cadence)))
    return os.path.dirname(day)


def clocks():
    return time.process_time(), time.perf_counter()


def since(start):
    now = clocks()
    return now[0] - start[0], now[1] - start[1]


def measure(tree, scratch, repeat):
    out = scratch.join("day.nc")
    plain = scratch.join("plain.bin")
    ds = radarfiles.open_tree(tree)
    arrays = [ds[name].values for name in ds.data_vars if ds[name].dims[:1] == ("time",)]
    nbytes = sum(a.nbytes for a in arrays)
    blocks = ds.sizes["time"]
    del ds
    t_export, t_plain = [], []
    for _ in range(repeat):  # alternate, so both see the same machine
        start = clocks()
        (written,) = export.export(tree, out, single=True)
        t_export.append(since(start))
        scratch.remove(written)
        start = clocks()
        with open(plain, "wb") as fh:
            for a in arrays:
                a.tofile(fh)
        t_plain.append(since(start))
        scratch.remove(plain)
    return blocks, nbytes, t_export, t_plain


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kind", choices=("spectra", "raw", "both"), default="both")
    ap.add_argument("--hours", type=float, default=24.0)
    ap.add_argument("--cadence", type=float, default=60.0)
    ap.add_argument("--heights", type=int, default=100)
    ap.add_argument("--bins", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument(
        "--dir",
        help="where the trees and the files are written " "(default: the temporary directory)",
    )
    args = ap.parse_args()
    scratch = Scratch("bench_export.", dir=args.dir)
    root = scratch.path
    try:
        for kind in ("spectra", "raw") if args.kind == "both" else (args.kind,):
            tree = build_day(root, kind, args.hours, args.cadence, args.heights, args.bins)
            tree_bytes = sum(os.path.getsize(p) for p in radarfiles.data_files(tree))
            blocks, nbytes, t_export, t_plain = measure(tree, scratch, args.repeat)
            print(
                f"{kind}: {blocks} blocks, tree {tree_bytes / 2**20:.1f} MiB, exported "
                f"arrays {nbytes / 2**20:.1f} MiB; medians of {args.repeat} runs, load "
                f"average {os.getloadavg()[0]:.2f}"
            )
            for clock, i in (("processor", 0), ("wall", 1)):
                e = statistics.median(t[i] for t in t_export)
                p = statistics.median(t[i] for t in t_plain)
                print(
                    f"  {clock:9s} time: export {e * 1e3:8.1f} ms "
                    f"({nbytes / e / 2**20:6.0f} MiB/s), numpy.tofile {p * 1e3:8.1f} ms "
                    f"({nbytes / p / 2**20:6.0f} MiB/s): ratio {e / p:5.2f} (goal: at most 5)"
                )
            best = min(t[0] for t in t_export) / min(t[0] for t in t_plain)
            print(f"  best processor times: ratio {best:5.2f}")
    finally:
        scratch.close()


if __name__ == "__main__":
    main()

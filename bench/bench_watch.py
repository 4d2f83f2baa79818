#!/usr/bin/python3
"""Station page: one pass of a running watcher over an hour of new spectra files, against
reading the same files with the data package alone, in the same run.

    /usr/bin/python3 bench/bench_watch.py [--minutes 60] [--repeat 3]
                                          [--heights 64 --fft 32 --block-seconds 0.61]

By default the hour is the bundled spectra experiment's (2 channels, 64 heights, 32
Doppler bins, two self and one cross pair, channel DC, 8 incoherent integrations at IPP
90 km: a stored block every 0.61 s, 5 per file), written with realistic block times;
``--heights 256 --fft 64 --block-seconds 1`` is a station-sized one (about 1 GB an hour).
Each repetition starts a new watcher on a tree that holds the hour before and lets it
make its first pass (not timed against the goal: it reads that hour and lays out every
figure, once per start of the service); then the new hour's files appear and the pass that
takes them in is timed. Both sides read from the page cache (a warm-up read comes first).
The pass includes everything the watcher does: finding the files, reading the new blocks,
the moments, the day pictures, the latest spectra pictures and the page. Medians over the
repetitions; the first pass is printed too.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(HERE), "tools")
sys.path[:0] = [TOOLS, os.path.join(TOOLS, "tests")]

import numpy as np  # noqa: E402

import radarfiles  # noqa: E402
from radarfiles.watch.bins import BIN_S  # noqa: E402
from radarfiles.watch.watcher import Watcher  # noqa: E402
from filewriter import Experiment, file_bytes, spectra_block  # noqa: E402
from scratch import Scratch  # noqa: E402

PER_FILE = 5
EXAMPLE_BLOCK_S = 128 * 8 * 2 * 90.0 / 299792.458  # profiles x incoh. int. x 2 IPP / c


def write_hour(tree, minutes, H=64, F=32, BLOCK_S=EXAMPLE_BLOCK_S):
    exp = Experiment(
        samples=H,
        profiles=128,
        channels=2,
        ipp=90.0,
        exp_type=1,
        windows=[(0.0, 0.15, H)],
        data_windows=[(0.0, 0.15, H)],
        flags=0x4 | 0x8 | 0x400 | 0x8000,
        pairs=[(0, 0), (1, 1), (0, 1)],
        out_profiles=F,
        incoh_int=8,
        blocks_per_file=PER_FILE,
    )
    exp.block_bytes = (2 * H * F + 2 * H * F) * 4 + 2 * H * 8
    rng = np.random.default_rng(1)
    blocks = int(minutes * 60 / BLOCK_S)
    t0 = 1714730400.0
    noise = rng.exponential(1.0, (16, 2, H, F)).astype(np.float32)
    for n in range(0, blocks, PER_FILE):
        payload = []
        for k in range(n, min(n + PER_FILE, blocks)):
            s = noise[k % 16].copy()
            s[:, H // 3 + k % 7, 3] += 50.0
            x = (0.3 + 0.1j) * np.ones((1, H, F), np.complex64)
            payload.append(spectra_block(s, x, dc=np.ones((2, H), np.complex64)))
        # The writer fixture spaces blocks by whole seconds; close enough for the binning.
        data = file_bytes(exp, payload, t0=int(t0 + n * BLOCK_S), dt=1)
        # After 1000 files the writer goes on in a suffixed directory.
        number = n // PER_FILE
        day = os.path.join(tree, "d2024124" + (f"_{number // 1000:02d}" if number >= 1000 else ""))
        os.makedirs(day, exist_ok=True)
        with open(os.path.join(day, f"P2024124{number % 1000:03d}.pdata"), "wb") as fh:
            fh.write(data)
    return blocks


def read_files(paths):
    n = 0
    for path in paths:
        n += len(radarfiles.read_file(path).blocks)
    return n


def link_tree(paths, src_root, dst_root):
    """Hard links of ``paths`` (below ``src_root``) at the same places below ``dst_root``:
    the files appear at once and stay in the page cache, as a writer's files would."""
    for p in paths:
        q = os.path.join(dst_root, os.path.relpath(p, src_root))
        os.makedirs(os.path.dirname(q), exist_ok=True)
        os.link(p, q)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--heights", type=int, default=64)
    ap.add_argument("--fft", type=int, default=32)
    ap.add_argument("--block-seconds", type=float, default=EXAMPLE_BLOCK_S)
    args = ap.parse_args()
    scratch = Scratch("bench_watch")
    tmp = scratch.path
    try:
        # Two hours of files: the watcher has already read the first when the second
        # appears, as on a station where it has been running since the morning.
        store = os.path.join(tmp, "store")
        write_hour(store, 2 * args.minutes, args.heights, args.fft, args.block_seconds)
        every = radarfiles.data_files(store)
        half = len(every) // 2
        before, new = every[:half], every[half:]
        blocks = sum(len(radarfiles.read_file(p).blocks) for p in new)  # warms the cache
        size = sum(os.path.getsize(p) for p in new)
        read_files(before)
        # A running watcher has its libraries loaded: load them before the clock starts.
        import matplotlib.pyplot  # noqa: F401
        import xarray  # noqa: F401

        reads, passes, data, draws, firsts, first_reads = [], [], [], [], [], []
        for r in range(args.repeat):
            tree, web = os.path.join(tmp, f"data{r}"), os.path.join(tmp, f"web{r}")
            link_tree(before, store, tree)
            w = Watcher(tree, web, out=open(os.devnull, "w"))
            t = time.perf_counter()
            read_files(before)
            first_reads.append(time.perf_counter() - t)
            t = time.perf_counter()
            w.run_pass()  # the hour before, and the first layout
            firsts.append(time.perf_counter() - t)
            link_tree(new, store, tree)
            t = time.perf_counter()
            assert read_files(new) == blocks
            reads.append(time.perf_counter() - t)
            t = time.perf_counter()
            rep = w.run_pass()
            passes.append(time.perf_counter() - t)
            assert rep.blocks == blocks, (rep.blocks, blocks)
            data.append(rep.read_s)
            draws.append(rep.draw_s)
            scratch.remove(tree)
            scratch.remove(web)
        read_s, pass_s = statistics.median(reads), statistics.median(passes)
        print(
            f"{args.minutes:g} minutes of new spectra ({args.heights} heights, {args.fft} "
            f"bins, a block every {args.block_seconds:.2f} s): {blocks} blocks in "
            f"{len(new)} files, {size / 1e6:.0f} MB; medians of {args.repeat}"
        )
        print(f"reading them with radarfiles.read_file: {read_s:.3f} s (baseline)")
        print(f"one pass of a running watcher (read, moments, pictures, page): {pass_s:.3f} s")
        print(f"watcher pass / reading: {pass_s / read_s:.2f}x (at most 3x)")
        print(
            f"  of which reading and reducing the new blocks (moments per {BIN_S:g} s "
            f"bin): {statistics.median(data) / read_s:.2f}x the reading"
        )
        print(
            f"  and drawing the pictures: {statistics.median(draws):.3f} s "
            f"({statistics.median(draws) / read_s:.2f}x the reading)"
        )
        print(
            f"first pass of a newly started watcher over the hour before (lays out and "
            f"draws every figure in full, once per start): "
            f"{statistics.median(firsts) / statistics.median(first_reads):.2f}x its reading"
        )
    finally:
        scratch.close()


if __name__ == "__main__":
    main()

"""Quick-look pictures (PNG) of data files for the operator.

    python3 -m radarfiles.quicklook PATH [PATH ...] [-o DIR]
    python3 -m radarfiles.quicklook --day TREE [--date DAY] [-o DIR] [--vmin DB --vmax DB]
                                    [--frequency-mhz F] [--remove-dc]

With --day: a day at a glance (radarfiles.daily): signal-to-noise ratio, Doppler, spectral
width and noise against height and time from spectra, power from raw files; every day of
the tree, or the one --date names (YYYYDDD or YYYY-MM-DD).

* raw data: power (dB) against height (km) and local time, one panel per channel; the raw
  files of one directory make one picture (<directory>_power.png), a single file its own
  (<name>_power.png). Profiles are averaged in groups so a picture has at most about
  1500 columns; a pause in the recording shows as a blank gap.
* spectra: range-Doppler power (dB) of every self pair (<name>_spectra.png) and, for every
  cross pair, its coherence and phase (<name>_cross.png); averaged over the file's blocks,
  Doppler in Hz from the IPP and the coherent integrations, zero Doppler in the middle.

Time is the station's local time taken from the block headers (zone and daylight-saving
flag of the writing computer).
"""

from __future__ import annotations

import argparse
import datetime as _dt
import os
import sys
import warnings
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import format as fmt  # noqa: E402
from . import render  # noqa: E402
from .tree import _newest_of_directory  # noqa: E402
from .spectra_pictures import DPI, color_range, db, draw_spectra, edges  # noqa: E402
from .reader import (  # noqa: E402
    CutOff,
    DamagedFileWarning,
    FormatError,
    data_files,  # noqa: E402
    plain_warnings,
    read_file,
    reason,
)

MAX_COLUMNS = 1500


def profile_period_s(f) -> float:
    """Time between two stored profiles: IPP x 2 / c x coherent integrations."""
    return 2.0 * f.header.rc.ipp_km / fmt.C_KM_PER_S * max(1, f.header.processing.coh_int)


def raw_power(files):
    """Power per profile of raw files, averaged in groups of profiles.

    Returns (x, heights_km, power_db, real_time). power_db has the shape (channel, height,
    column). When the blocks were written at least as far apart as they last (a real
    acquisition), real_time is True and x holds the time of each column in seconds since
    1970 UTC: a block's write time is the time of its last profile, the profiles before it
    follow at the profile period, and a pause longer than three columns is an empty (NaN)
    column. Otherwise (simulated or replayed data, written faster than acquired) x is the
    profile number of each column.
    """
    ends, spans, powers = [], [], []
    for f in files:
        p = f.header.layout.profiles
        for blk in f.blocks:
            ends.append(blk.header.utc_seconds)
            spans.append((p, profile_period_s(f)))
            x = blk.raw.astype(np.complex64)
            powers.append((x.real**2 + x.imag**2).transpose(2, 1, 0))  # c, h, p
    heights = files[0].header.heights_km
    if not powers:
        empty = np.zeros((files[0].header.layout.channels, len(heights), 0))
        return np.zeros(0), heights, empty, False
    pw = np.concatenate(powers, axis=2)
    durations = np.array([p * period for p, period in spans])
    real_time = bool(np.all(np.diff(ends) >= 0.9 * durations[1:])) and durations[0] > 0
    if real_time:
        x = np.concatenate(
            [t - (np.arange(p)[::-1]) * period for t, (p, period) in zip(ends, spans)]
        )
    else:
        x = np.arange(pw.shape[2], dtype=float)

    group = max(1, int(np.ceil(x.size / MAX_COLUMNS)))
    cols = x.size // group
    x = x[: cols * group].reshape(cols, group).mean(axis=1)
    pw = pw[:, :, : cols * group].reshape(pw.shape[0], pw.shape[1], cols, group).mean(axis=3)
    if real_time and x.size > 2:
        step = np.median(np.diff(x))
        gaps = np.nonzero(np.diff(x) > 3 * step)[0]
        if gaps.size:
            x = np.insert(x, gaps + 1, x[gaps] + step)
            pw = np.insert(pw, gaps + 1, np.nan, axis=2)
    return x, heights, db(pw), real_time


def _local_tz(f):
    return f.blocks[0].header.tz if f.blocks else _dt.timezone.utc


def _tz_label(tz):
    off = tz.utcoffset(None)
    minutes = int(off.total_seconds() // 60)
    sign = "+" if minutes >= 0 else "-"
    return f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def _runs(x, marker):
    """Contiguous runs of columns between pauses (NaN columns): (edges, column slice)."""
    valid = ~np.isnan(marker)
    steps = np.diff(x[valid]) if valid.sum() > 1 else np.array([1.0])
    width = float(np.median(steps))
    if valid.sum() > 1:  # at least a pixel or so for blocks far apart
        width = max(width, float(x[valid][-1] - x[valid][0]) / 800)
    runs, start = [], None
    for i in range(x.size + 1):
        if i < x.size and valid[i]:
            start = i if start is None else start
        elif start is not None:
            runs.append((edges(x[start:i], width), slice(start, i)))
            start = None
    return runs


def draw_raw(files, out_png):
    x, heights, pdb, real_time = raw_power(files)
    tz = _local_tz(files[0])
    first = files[0].blocks[0].header.local if files[0].blocks else None
    if real_time:
        x = mdates.date2num([_dt.datetime.fromtimestamp(v, _dt.timezone.utc) for v in x])
    channels = pdb.shape[0]
    fig, axes = plt.subplots(
        channels,
        1,
        figsize=(11, 2.8 * channels + 1.0),
        sharex=True,
        squeeze=False,
        constrained_layout=True,
    )
    vmin, vmax = color_range(pdb)
    runs = _runs(x, pdb[0, 0]) if x.size else []
    y_edges = edges(heights)
    for c in range(channels):
        ax = axes[c, 0]
        mesh = None
        for x_edges, cols in runs:
            mesh = ax.pcolormesh(
                x_edges, y_edges, pdb[c][:, cols], shading="flat", vmin=vmin, vmax=vmax, cmap="jet"
            )
        if mesh is not None:
            fig.colorbar(mesh, ax=ax, label="power (dB)")
        ax.set_ylabel("height (km)")
        ax.set_title(f"channel {c}", loc="left", fontsize=10)
    ax = axes[-1, 0]
    day = f"{first:%Y-%m-%d}" if first else ""
    if real_time:
        locator = mdates.AutoDateLocator(tz=tz)
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=tz, show_offset=False))
        ax.set_xlabel(f"local time ({_tz_label(tz)}) {day}")
    else:
        ax.set_xlabel(
            f"profile number (blocks written faster than acquired; first block "
            f"{first:%Y-%m-%d %H:%M:%S} local, {_tz_label(tz)})"
            if first
            else "profile number"
        )
    names = (
        os.path.basename(files[0].path)
        if len(files) == 1
        else f"{os.path.basename(files[0].path)} .. {os.path.basename(files[-1].path)}"
    )
    fig.suptitle(f"Raw power — {names}  (IPP {files[0].header.rc.ipp_km:g} km)", fontsize=11)
    try:
        render.save_figure(fig, out_png, dpi=DPI)
    finally:
        plt.close(fig)
    return out_png


def _one_layout(files):
    """The raw files of one directory that share a layout, so they make one picture, and
    the others as (file, why, damaged): a header that contradicts its neighbours is
    damaged (``tree.contradiction``); of two real layouts the one most files have is
    drawn."""
    from .consistency import layout_key
    from .tree import contradiction

    if len({layout_key(f.header) for f in files}) <= 1:
        return files, []
    dropped, kept = [], []
    for f in files:
        why = contradiction(f.path, f.header)
        if why:
            dropped.append((f, why, True))
        else:
            kept.append(f)
    counts = defaultdict(int)
    for f in kept:
        counts[layout_key(f.header)] += 1
    if len(counts) > 1:
        most = max(counts, key=counts.get)
        dropped += [
            (f, "another layout than the directory's other raw files: drawn " "without it", False)
            for f in kept
            if layout_key(f.header) != most
        ]
        kept = [f for f in kept if layout_key(f.header) == most]
    return kept, dropped


def run(paths, out_dir=".", out=sys.stdout) -> int:
    os.makedirs(out_dir, exist_ok=True)
    failures = 0
    for top in paths:
        if not os.path.exists(top):
            print(f"ERROR {top}: no such file or directory", file=out)
            failures += 1
            continue
        raw_by_dir = defaultdict(list)
        for path in data_files(top):
            try:
                f = read_file(path, allow_truncated=True, allow_broken=True)
            except CutOff as e:
                if _newest_of_directory(path):  # the writer may be at it right now
                    print(f"SKIP  {path}: its first block is not complete", file=out)
                    continue
                print(f"ERROR {path}: {reason(e, path)}", file=out)
                failures += 1
                continue
            except (FormatError, OSError) as e:
                print(f"ERROR {path}: {reason(e, path)}", file=out)
                failures += 1
                continue
            if f.broken:
                # As a day picture does: the blocks before the break are drawn.
                warnings.warn(
                    DamagedFileWarning(f"{f.broken}; the blocks from there on are " "skipped")
                )
            if not f.blocks or f.header.layout.element_bytes == 0:
                print(f"SKIP  {path}: no samples to draw", file=out)
                continue
            if f.kind == "raw":
                raw_by_dir[os.path.dirname(path)].append(f)
            else:
                stem = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0])
                try:
                    for png in draw_spectra(f, stem):
                        print(png, file=out)
                except OSError as e:
                    failures += _os_error(e, out)
        for directory, files in raw_by_dir.items():
            files, dropped = _one_layout(files)
            for f, why, damaged in dropped:
                print(f"{'ERROR' if damaged else 'SKIP '} {f.path}: {why}", file=out)
                failures += damaged
            if os.path.isfile(top):
                name = os.path.splitext(os.path.basename(top))[0]
            else:
                name = os.path.basename(os.path.abspath(directory)) or "data"
            try:
                print(draw_raw(files, os.path.join(out_dir, f"{name}_power.png")), file=out)
            except OSError as e:
                failures += _os_error(e, out)
    return 1 if failures else 0


def _os_error(error, out) -> int:
    """Names the file of an error met while drawing: a picture that could not be written (a
    link or a stranger's file at its name, a full disk) or a data file that changed while
    it was read; its count of failures."""
    print(f"ERROR {error.filename}: {error.strerror or error}", file=out)
    return 1


def run_day(
    paths,
    day,
    out_dir=".",
    vmin=None,
    vmax=None,
    frequency_hz=None,
    remove_dc=False,
    out=sys.stdout,
) -> int:
    """Day pictures of every tree in ``paths``: of ``day``, or of every day when None."""
    from . import daily

    failures = 0
    for top in paths:
        if not os.path.exists(top):
            print(f"ERROR {top}: no such file or directory", file=out)
            failures += 1
            continue
        days = (
            [daily.parse_day(day)]
            if day
            else sorted(
                set(daily.days_in_tree(top, "raw")) | set(daily.days_in_tree(top, "spectra"))
            )
        )
        if not days:
            print(f"ERROR {top}: no data files (.r or .pdata) found", file=out)
            failures += 1
        for d in days:
            try:
                pngs = daily.draw_day(
                    top,
                    out_dir,
                    d,
                    vmin=vmin,
                    vmax=vmax,
                    frequency_hz=frequency_hz,
                    remove_dc=remove_dc,
                )
            except (FileNotFoundError, ValueError) as e:
                print(f"ERROR {top}: {e}", file=out)
                failures += 1
                continue
            except OSError as e:
                failures += _os_error(e, out)
                continue
            if not pngs:
                print(f"ERROR {top}: no data files for day {d[0]:04d}-{d[1]:03d}", file=out)
                failures += 1
            for png in pngs:
                print(png, file=out)
    return 1 if failures else 0


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    plain_warnings()
    if any(a == "--watch" or a.startswith("--watch=") for a in argv):
        # The station page under its older name: radar-watch with its own options.
        from .watch.cli import QUICKLOOK_PROG, main as watch_main

        return watch_main(argv, prog=QUICKLOOK_PROG)
    ap = argparse.ArgumentParser(
        prog="radar-quicklook",
        description="Draw PNG quick-look pictures of radar data files.",
        epilog="radar-watch DATA_DIR -o WEB_DIR [--every MINUTES] [--status PATH] [--once] "
        "(also radar-quicklook --watch DATA_DIR ...) keeps a station page up to date while "
        "the station records.",
    )
    ap.add_argument("paths", nargs="+", metavar="PATH", help="a data file or a directory")
    ap.add_argument(
        "-o",
        "--out",
        default=".",
        metavar="DIR",
        help="directory for the pictures (default: the current directory)",
    )
    ap.add_argument(
        "--day",
        action="store_true",
        help="a day at a glance of a tree: SNR, Doppler, width and noise against "
        "height and time from spectra, power from raw files",
    )
    ap.add_argument(
        "--date",
        metavar="DAY",
        help="with --day: only this day (YYYYDDD or YYYY-MM-DD); default every " "day of the tree",
    )
    ap.add_argument(
        "--vmin",
        type=float,
        metavar="DB",
        help="with --day: lower colour limit of SNR or power (dB)",
    )
    ap.add_argument(
        "--vmax",
        type=float,
        metavar="DB",
        help="with --day: upper colour limit of SNR or power (dB)",
    )
    ap.add_argument(
        "--frequency-mhz",
        type=float,
        metavar="F",
        help="with --day: radar frequency, for velocities in m/s instead of Hz",
    )
    ap.add_argument(
        "--remove-dc",
        action="store_true",
        help="with --day: ignore the zero-Doppler bin (receiver offset)",
    )
    args = ap.parse_args(argv)
    if args.date and not args.day:
        ap.error("--date goes with --day")
    if args.day:
        return run_day(
            args.paths,
            args.date,
            args.out,
            args.vmin,
            args.vmax,
            args.frequency_mhz * 1e6 if args.frequency_mhz else None,
            args.remove_dc,
        )
    return run(args.paths, args.out)


if __name__ == "__main__":
    sys.exit(main())

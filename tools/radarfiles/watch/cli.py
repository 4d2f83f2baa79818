"""The station page's command line: a pass every few minutes until SIGTERM or SIGINT.

    radar-watch DATA_DIR -o WEB_DIR [--every MINUTES] [--status PATH]
                [--frequency-mhz F] [--remove-dc] [--once]

``radar-quicklook --watch DATA_DIR ...`` is the same command under its older name. The
process ends with 0 on SIGTERM or SIGINT, after the pass under way.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time

from .station import bytes_text
from .watcher import Watcher

PROG = "radar-watch"
QUICKLOOK_PROG = "radar-quicklook --watch"  # the older name, kept for existing units
STATUS_EVERY_S = 30.0  # the page (state) is rewritten at least this often


def parse_args(argv, prog=PROG):
    ap = argparse.ArgumentParser(
        prog=prog,
        description="Keep a station page (static HTML and PNG pictures) up to date while "
        "the station records: reads only what is new at every pass.",
    )
    data_help = "the base data directory the program writes into"
    if prog == QUICKLOOK_PROG:
        ap.add_argument(
            "--watch", required=True, metavar="DATA_DIR", dest="data_dir", help=data_help
        )
    else:
        ap.add_argument("data_dir", metavar="DATA_DIR", help=data_help)
    ap.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="WEB_DIR",
        help="directory of the page (index.html and the pictures)",
    )
    ap.add_argument(
        "--every",
        type=float,
        default=5.0,
        metavar="MINUTES",
        help="minutes between two passes (default 5)",
    )
    ap.add_argument(
        "--status", metavar="PATH", help="the program's status file (default DATA_DIR/status.json)"
    )
    # Earlier versions judged staleness by this; the health rule decides now. Accepted so
    # that existing command lines keep working.
    ap.add_argument("--stale", type=float, help=argparse.SUPPRESS)
    ap.add_argument(
        "--frequency-mhz",
        type=float,
        metavar="F",
        help="radar frequency, for velocities in m/s instead of Doppler in Hz",
    )
    ap.add_argument(
        "--remove-dc",
        action="store_true",
        help="ignore the zero-Doppler bin (a receiver offset) in the moments",
    )
    ap.add_argument(
        "--once",
        action="store_true",
        help="one pass, then end with 0, or 1 when a file could not be read "
        "(reads the whole tree every time it is run)",
    )
    args = ap.parse_args(argv)
    if args.every <= 0:
        ap.error("--every takes a number of minutes above 0")
    return args


def stop_on_signals():
    """A list that receives the number of the first SIGTERM or SIGINT (the handler only
    records it: the pass under way ends first)."""
    stop = []

    def on_signal(signum, _frame):
        stop.append(signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    return stop


class _DataDir:
    """Says once that the data directory is missing, and once that it is there again."""

    def __init__(self, path):
        self.path = path
        self.missing = False

    def check(self) -> bool:
        there = os.path.isdir(self.path)
        if not there and not self.missing:
            print(f"{self.path}: no such directory yet; waiting for it", flush=True)
        elif there and self.missing:
            print(f"{self.path}: there now", flush=True)
        self.missing = not there
        return there


def report_pass(w: Watcher, rep):
    for err in rep.errors:
        print(f"ERROR {err}", flush=True)
    print(
        f"pass {w.passes}: {len(rep.files_read)} files, {rep.blocks} new blocks "
        f"({bytes_text(rep.bytes)}) read, {len(rep.pictures)} pictures written",
        flush=True,
    )


def wait_for_next_pass(w: Watcher, next_pass, stop):
    """Sleeps in short steps until ``next_pass`` (monotonic) or a signal: the state on the
    page is renewed in between, and a signal ends the wait at once."""
    next_status = time.monotonic() + STATUS_EVERY_S
    while not stop and time.monotonic() < next_pass:
        time.sleep(min(0.2, max(0.0, next_pass - time.monotonic())))
        if time.monotonic() >= next_status:
            w.write_page()
            next_status = time.monotonic() + STATUS_EVERY_S


def main(argv=None, prog=PROG) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv, prog)
    if args.stale is not None:
        print(
            "--stale is no longer used: the station's health rule decides when it is down",
            flush=True,
        )
    w = Watcher(
        args.data_dir,
        args.out,
        args.status,
        frequency_hz=args.frequency_mhz * 1e6 if args.frequency_mhz else None,
        remove_dc=args.remove_dc,
        command=prog,
    )
    if args.once:
        if not os.path.isdir(w.data_dir):
            print(f"ERROR {w.data_dir}: no such directory", flush=True)
            return 2
        rep = w.run_pass()
        report_pass(w, rep)
        return 1 if rep.errors else 0
    stop = stop_on_signals()
    data_dir = _DataDir(w.data_dir)
    while True:
        data_dir.check()
        started = time.monotonic()
        report_pass(w, w.run_pass())
        wait_for_next_pass(w, started + args.every * 60, stop)
        if stop:
            print(f"signal {stop[0]}: station page ends after {w.passes} passes", flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main())

"""Shows the live status of a running station in one screen, and its health.

    radar-status [PATH]

PATH is the status file written by radar-acq ("status.json" in the experiment's data
directory by default) or the directory that holds it; the default is the current
directory. The last line is the health, by the one rule the station page and the alert
rules share (radarfiles.health).

Results:
  0  healthy, or waiting for the daily window
  1  degraded: storage failing, blocks not stored in the last 10 minutes, or a restart
     of the source in the last hour
  2  down (the process is gone, or no block or status update for longer than
     max(3 block times, the watchdog period)), or the run has ended
  3  the status file cannot be read (missing, not a regular file, larger than 1 MB, not
     a status file), or a wrong command line
"""

from __future__ import annotations

import argparse
import sys
from datetime import datetime, timezone

from . import health
from .health import StatusError


def parse_time(text):
    """UTC time of an ISO-8601 text with "Z" (None stays None)."""
    if text is None:
        return None
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


def _age(now, then):
    return None if then is None else (now - then).total_seconds()


def _ago(seconds):
    if seconds is None:
        return "never"
    seconds = max(0.0, seconds)
    if seconds < 120:
        return f"{seconds:.1f} s ago"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min ago"
    return f"{seconds / 3600:.1f} h ago"


def _bytes(n):
    if n is None:
        return "unknown"
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if abs(n) < 1000 or unit == "TB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000.0
    return f"{n} B"


def render(status, now):
    """The screen, as lines of text."""
    s = status
    pm = s.get("processing_ms") or {}
    lines = [
        f"radar-acq {s.get('experiment', '?')} ({s.get('source', '?')}), pid {s.get('pid', '?')}"
        + (f" on {s['host']}" if s.get("host") else "")
        + f": {s.get('state', '?')}",
        f"  started       {s.get('started')}",
        f"  updated       {s.get('updated')} ({_ago(_age(now, parse_time(s.get('updated'))))})",
        f"  last block    {s.get('last_block_time') or '-'} "
        f"({_ago(_age(now, parse_time(s.get('last_block_time'))))})",
        f"  last stored   {s.get('last_stored_time') or '-'} "
        f"({_ago(_age(now, parse_time(s.get('last_stored_time'))))})",
        f"  blocks        acquired {s.get('blocks_acquired', 0)}, "
        f"stored {s.get('blocks_stored', 0)}, "
        f"not stored {s.get('blocks_not_stored', 0)}; "
        f"today stored {s.get('blocks_stored_today', 0)}, "
        f"not stored {s.get('blocks_not_stored_today', 0)}",
        f"  current file  {s.get('current_file') or '-'}",
        f"  disk          written today {_bytes(s.get('bytes_written_today'))}, "
        f"free {_bytes(s.get('free_disk_bytes'))}",
        "  storage       "
        + ("FAILING: " + s["storage_fail_reason"] if s.get("storage_fail_reason") else "ok"),
        f"  processing    last {pm.get('last', 0):.3f} ms, mean {pm.get('mean', 0):.3f} ms, "
        f"max {pm.get('max', 0):.3f} ms per block of {s.get('block_acquisition_ms', 0):.3f} ms "
        f"(load {100.0 * (s.get('processing_load') or 0):.1f} %)",
    ]
    last = s.get("last_restart")
    restarts = (
        f"  restarts      {s.get('restarts', 0)} by the watchdog, "
        f"{s.get('resyncs', 0)} by the source"
    )
    if last:
        restarts += f"; last {last.get('time')}: {last.get('cause')}"
    lines.append(restarts)
    step = s.get("last_clock_step")
    if s.get("clock_steps"):
        lines.append(
            f"  clock steps   {s['clock_steps']}; last from {step.get('from')} to "
            f"{step.get('to')} ({step.get('seconds'):+.0f} s)"
        )
    window = s.get("window")
    lines.append(
        "  window        "
        + (f"{window['start']} to {window['end']}" if window else "none (runs at once)")
    )
    return lines


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # A wrong command line judges nothing: 3, like a status that cannot be read.
        self.print_usage(sys.stderr)
        print(f"{self.prog}: error: {message}", file=sys.stderr)
        sys.exit(health.RESULT_UNREADABLE)


def main(argv=None):
    parser = _Parser(
        prog="radar-status",
        description=__doc__.split("\n\n")[0],
        epilog=__doc__[__doc__.index("Results:") :],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "path",
        nargs="?",
        default=".",
        help="status file, or the directory holding status.json (default: .)",
    )
    # Earlier versions judged staleness by this; the health rule's own limit decides now.
    parser.add_argument("--max-age", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--now", help=argparse.SUPPRESS)  # tests: the time to judge against
    args = parser.parse_args(argv)
    if args.max_age is not None:
        print(
            "radar-status: --max-age is no longer used: the health rule's limit is "
            "max(3 block times, the watchdog period)",
            file=sys.stderr,
        )

    path = health.status_path(args.path)
    now = parse_time(args.now) if args.now else datetime.now(timezone.utc)
    try:
        status, verdict = health.health_of(path, now.timestamp())
    except StatusError as e:
        print(f"radar-status: status file unreadable: {path}: {e}", file=sys.stderr)
        return health.RESULT_UNREADABLE
    for line in render(status, now):
        print(line)
    print(f"{verdict.state.upper()}: {verdict.reason}")
    return verdict.result


if __name__ == "__main__":
    sys.exit(main())

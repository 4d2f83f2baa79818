"""Shows the live status of a running station in one screen.

    radar-status [PATH] [--max-age SECONDS] [--now ISO-TIME]

PATH is the status file written by radar-acq ("status.json" in the experiment's data
directory by default) or the directory that holds it; the default is the current
directory.

Result: 0 when the run is healthy; 1 when no block was stored, or the status file was
not updated, for longer than --max-age seconds (default 600) while the run should be
storing, or when the run has ended; 2 when the status file is missing or unreadable.
While the run waits for its daily window only the updates count.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from datetime import datetime, timezone

STATUS_NAME = "status.json"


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


def load(path):
    """The status as a dict; raises OSError or ValueError."""
    if os.path.isdir(path):
        path = os.path.join(path, STATUS_NAME)
    with open(path, encoding="utf-8") as f:
        status = json.load(f)
    if not isinstance(status, dict) or status.get("version") != 1:
        raise ValueError(f"{path}: not a version 1 status file")
    return status


def verdict(status, now, max_age):
    """(result, reason): 0 healthy, 1 stale or ended."""
    updated = _age(now, parse_time(status.get("updated")))
    if status.get("state") == "ending":
        return 1, "the run has ended"
    if updated is None or updated > max_age:
        return 1, f"the status was not updated for {updated:.0f} s: is radar-acq running?"
    if status.get("state") == "waiting":
        return 0, "waiting for the daily window"
    stored = parse_time(status.get("last_stored_time"))
    since = _age(now, stored if stored is not None else parse_time(status.get("started")))
    if since is not None and since > max_age:
        what = "no block stored" if stored is not None else "no block stored since the start"
        return 1, f"{what} for {since:.0f} s (more than {max_age:.0f} s)"
    return 0, "healthy"


def render(status, now):
    """The screen, as lines of text."""
    s = status
    pm = s.get("processing_ms") or {}
    lines = [
        f"radar-acq {s.get('experiment', '?')} ({s.get('source', '?')}), pid {s.get('pid', '?')}: "
        f"{s.get('state', '?')}",
        f"  started       {s.get('started')}",
        f"  updated       {s.get('updated')} ({_ago(_age(now, parse_time(s.get('updated'))))})",
        f"  last block    {s.get('last_block_time') or '-'} "
        f"({_ago(_age(now, parse_time(s.get('last_block_time'))))})",
        f"  last stored   {s.get('last_stored_time') or '-'} "
        f"({_ago(_age(now, parse_time(s.get('last_stored_time'))))})",
        f"  blocks        acquired {s.get('blocks_acquired', 0)}, stored {s.get('blocks_stored', 0)}, "
        f"not stored {s.get('blocks_not_stored', 0)}; today stored {s.get('blocks_stored_today', 0)}, "
        f"not stored {s.get('blocks_not_stored_today', 0)}",
        f"  current file  {s.get('current_file') or '-'}",
        f"  disk          written today {_bytes(s.get('bytes_written_today'))}, "
        f"free {_bytes(s.get('free_disk_bytes'))}",
        "  storage       " + ("FAILING: " + s["storage_fail_reason"] if s.get("storage_fail_reason") else "ok"),
        f"  processing    last {pm.get('last', 0):.3f} ms, mean {pm.get('mean', 0):.3f} ms, "
        f"max {pm.get('max', 0):.3f} ms per block of {s.get('block_acquisition_ms', 0):.3f} ms "
        f"(load {100.0 * (s.get('processing_load') or 0):.1f} %)",
    ]
    last = s.get("last_restart")
    restarts = f"  restarts      {s.get('restarts', 0)} by the watchdog, {s.get('resyncs', 0)} by the source"
    if last:
        restarts += f"; last {last.get('time')}: {last.get('cause')}"
    lines.append(restarts)
    step = s.get("last_clock_step")
    if s.get("clock_steps"):
        lines.append(f"  clock steps   {s['clock_steps']}; last from {step.get('from')} to "
                     f"{step.get('to')} ({step.get('seconds'):+.0f} s)")
    window = s.get("window")
    lines.append("  window        " + (f"{window['start']} to {window['end']}" if window else "none (runs at once)"))
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(prog="radar-status", description=__doc__.split("\n\n")[0])
    parser.add_argument("path", nargs="?", default=".",
                        help="status file, or the directory holding status.json (default: .)")
    parser.add_argument("--max-age", type=float, default=600.0,
                        help="seconds without a stored block (or an update) before the result is 1")
    parser.add_argument("--now", help=argparse.SUPPRESS)  # tests: the time to judge against
    args = parser.parse_args(argv)

    try:
        status = load(args.path)
    except (OSError, ValueError) as e:
        print(f"radar-status: cannot read the status: {e}", file=sys.stderr)
        return 2
    now = parse_time(args.now) if args.now else datetime.now(timezone.utc)
    for line in render(status, now):
        print(line)
    result, reason = verdict(status, now, args.max_age)
    print(("OK: " if result == 0 else "PROBLEM: ") + reason)
    return result


if __name__ == "__main__":
    sys.exit(main())

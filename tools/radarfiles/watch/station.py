"""The station's state for the top of the page: the status file read and judged by the
one reader and health rule radar-status and the alert rules share (``radarfiles.health``),
said in an operator's words. Nothing is judged here.
"""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass

from .. import health


@dataclass
class Station:
    """The station's state in an operator's words, for the top of the page."""

    level: str  # the health (radarfiles.health), or "unknown"
    headline: str
    rows: list  # (label, text)
    last_block: float | None = None  # seconds UTC, for the live age on the page
    updated: float | None = None
    limit_s: float = health.WATCHDOG_S  # no block for longer than this is down


_parse_time = health.parse_time
_age = health.ago


def bytes_text(n):
    if n is None or n < 0:
        return "unknown"
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if n < 1000 or unit == "TB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000.0
    return ""


_HEADLINE = {
    health.HEALTHY: "Recording",
    health.WAITING: "Waiting",
    health.DEGRADED: "DEGRADED",
    health.DOWN: "DOWN",
    health.ENDED: "Ended",
}


def station_state(path, now, host=None) -> Station:
    """Reads the status file the program writes and says what it means, by the health
    rule radar-status and the alert rules share, with the figures an operator looks at. A
    missing or unreadable status file is said as such, never raised."""
    try:
        st, verdict = health.health_of(path, now, host)
    except health.StatusError as e:
        return Station("unknown", f"status file unreadable: {e} ({path})", [])

    state = st["state"]
    last = _parse_time(st["last_block_time"])
    updated = _parse_time(st["updated"])
    rows = [("state", state), ("source", st["source"]), ("experiment", st["experiment"])]
    if last is not None:
        rows.append(("last block", f"{iso(last)} ({_age(now - last)} ago)"))
    else:
        rows.append(("last block", "none yet"))
    rows.append(
        (
            "blocks today",
            f"{st['blocks_stored_today']} stored, " f"{st['blocks_not_stored_today']} not stored",
        )
    )
    rows.append(("free disk", bytes_text(st["free_disk_bytes"])))
    proc = st["processing_ms"]
    rows.append(
        (
            "processing load",
            f"{100 * st['processing_load']:.0f}% of real time (mean "
            f"{proc['mean']:.1f} ms per block of "
            f"{st['block_acquisition_ms']:.1f} ms)",
        )
    )
    restart = st["last_restart"]
    if restart is not None:
        rows.append(
            (
                "restarts",
                f"{st['restarts']}, the last at "
                f"{iso(_parse_time(restart['time']))}: {restart['cause']}",
            )
        )
    else:
        rows.append(("restarts", f"{st['restarts']}"))
    rows.append(("resynchronisations", f"{st['resyncs']}"))
    window = st["window"]
    if window is not None:
        rows.append(("daily window", f"{window['start']} to {window['end']}"))
    if st["current_file"]:
        rows.append(("current file", st["current_file"]))
    if st["storage_fail_reason"]:
        rows.append(("storage", st["storage_fail_reason"]))

    reason = verdict.reason[:1].upper() + verdict.reason[1:]
    headline = (
        reason
        if verdict.state in (health.HEALTHY, health.WAITING)
        else f"{_HEADLINE[verdict.state]}: {verdict.reason}"
    )
    return Station(verdict.state, headline, rows, last, updated, verdict.limit_s)


def iso(t):
    return _dt.datetime.fromtimestamp(t, _dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%SZ")

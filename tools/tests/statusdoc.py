"""A status file as the program writes it, for the tests of what reads it (radar-status,
the health rule, the station page)."""

from __future__ import annotations

import time

# The fields a status file of version 1 has had from the start, and those added later
# (a reader must take a file without them).
LATER_FIELDS = ("host", "watchdog_s", "acquiring_since", "last_not_stored_time")


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t % 1 * 1000):03d}Z"


def status_doc(now, state="acquiring", last=-3.0, updated=-1.0, later=True, **changes):
    """A running station's status at ``now``: ``last`` (block) and ``updated`` in seconds
    relative to it (None: never); ``later``: with the fields added later; ``changes``
    replace fields as given."""
    at = lambda dt: None if dt is None else iso(now + dt)  # noqa: E731
    s = {
        "version": 1,
        "state": state,
        "source": "zeda",
        "experiment": "EXP",
        "pid": 4242,
        "host": "station-a",
        "started": at(-7200),
        "updated": at(updated),
        "last_block_time": at(last),
        "last_stored_time": at(last),
        "blocks_acquired": 900,
        "blocks_stored": 890,
        "blocks_not_stored": 10,
        "blocks_stored_today": 890,
        "blocks_not_stored_today": 10,
        "current_file": "data/d2026347/D2026347004.r",
        "bytes_written_today": 123456789,
        "free_disk_bytes": 5_000_000_000,
        "storage_fail_reason": None,
        "processing_ms": {"last": 2.5, "mean": 2.0, "max": 7.5},
        "block_acquisition_ms": 80.0,
        "processing_load": 0.025,
        "restarts": 1,
        "resyncs": 2,
        "last_restart": {"time": at(-5000), "cause": "no block for 100.0 s from the zeda source"},
        "window": None,
        "watchdog_s": 100,
        "acquiring_since": at(-7000),
        "last_not_stored_time": at(-4000),
    }
    if not later:
        for name in LATER_FIELDS:
            del s[name]
    s.update(changes)
    return s

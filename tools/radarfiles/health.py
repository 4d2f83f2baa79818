"""The station's health: one rule, read from the status file the program writes, used by
``radar-status``, the station page and (as the alert rules in
``packaging/radar-acq-alerts.yml``) the dashboard.

States, in the order they are decided:

* ``ended``: the run has ended (state "ending"), whatever became of the process;
* ``down``: the process is gone (checked by its pid when the status was written on this
  host), the status was not updated, or no block came while acquiring, for longer than
  max(3 block times, the watchdog period);
* ``waiting``: healthy, waiting for the daily window (with the next start);
* ``degraded``: storage failing, blocks not stored in the last 10 minutes, or a restart
  of the source (watchdog or resynchronisation) in the last hour;
* ``healthy``.

The status file is read by ``read_status`` only: a regular file of at most 1 MB (a pipe,
a device or a directory is refused by ``stat`` before it is opened), UTF-8 JSON, every
field of its kind. Anything else is a ``StatusError`` with the reason, never a traceback.
"""

from __future__ import annotations

import json
import math
import os
import re
import socket
import stat as _stat
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone

STATUS_NAME = "status.json"
MAX_STATUS_BYTES = 1 << 20

# The thresholds, the same in the alert rules.
WATCHDOG_S = 100.0  # the program's watchdog period when the status does not say
BLOCK_TIMES = 3  # a block is overdue after this many block times...
NOT_STORED_WINDOW_S = 600.0  # blocks not stored this recently: degraded
RESTART_WINDOW_S = 3600.0  # a restart this recently: degraded

STATES = ("waiting", "acquiring", "storage_failing", "restarting", "ending")
HEALTHY, WAITING, DEGRADED, DOWN, ENDED = "healthy", "waiting", "degraded", "down", "ended"
RESULT = {HEALTHY: 0, WAITING: 0, DEGRADED: 1, DOWN: 2, ENDED: 2}
RESULT_UNREADABLE = 3


class StatusError(Exception):
    """The status file cannot be read or is not what the program writes."""


# ------------------------------------------------------------------ reading


def _time(v):
    return isinstance(v, str) and parse_time(v) is not None


def _count(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _text(v):
    return isinstance(v, str)


def _hhmm(v):
    return isinstance(v, str) and re.fullmatch(r"([01]\d|2[0-3]):[0-5]\d", v) is not None


def _nullable(check):
    return lambda v: v is None or check(v)


def _record(**fields):
    return lambda v: (
        isinstance(v, dict)
        and set(fields) <= set(v)
        and all(check(v[k]) for k, check in fields.items())
    )


# Every field of a version 1 status file and what it must hold. Fields added since are
# optional (a status written by an earlier program lacks them).
_FIELDS = {
    "version": lambda v: v == 1 and not isinstance(v, bool),
    "state": lambda v: v in STATES,
    "source": _text,
    "experiment": _text,
    "pid": _count,
    "started": _time,
    "updated": _time,
    "last_block_time": _nullable(_time),
    "last_stored_time": _nullable(_time),
    "blocks_acquired": _count,
    "blocks_stored": _count,
    "blocks_not_stored": _count,
    "blocks_stored_today": _count,
    "blocks_not_stored_today": _count,
    "current_file": _nullable(_text),
    "bytes_written_today": _count,
    "free_disk_bytes": _nullable(_count),
    "storage_fail_reason": _nullable(_text),
    "processing_ms": _record(last=_number, mean=_number, max=_number),
    "block_acquisition_ms": _number,
    "processing_load": _number,
    "restarts": _count,
    "resyncs": _count,
    "last_restart": _nullable(_record(time=_time, cause=_text)),
    "window": _nullable(_record(start=_hhmm, end=_hhmm)),
}
_LATER_FIELDS = {
    "host": _text,
    "watchdog_s": lambda v: _number(v) and v > 0,
    "acquiring_since": _nullable(_time),
    "last_not_stored_time": _nullable(_time),
}


def _reject_constant(name):
    raise ValueError(f"{name} is not a number JSON allows")


def _kind(mode):
    for test, name in (
        (_stat.S_ISDIR, "a directory"),
        (_stat.S_ISFIFO, "a named pipe"),
        (_stat.S_ISSOCK, "a socket"),
        (_stat.S_ISCHR, "a character device"),
        (_stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return name
    return "not a regular file"


def status_path(path):
    """The status file named by path: the file itself, or status.json in a directory."""
    path = os.fspath(path)
    return os.path.join(path, STATUS_NAME) if os.path.isdir(path) else path


def read_status(path) -> dict:
    """The checked status in the file ``path``; raises StatusError with the reason (the
    path is not part of it)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise StatusError(
            "no such file: the program is not running or writes its status " "elsewhere (--status)"
        ) from None
    except OSError as e:
        raise StatusError(e.strerror or str(e)) from None
    if not _stat.S_ISREG(st.st_mode):
        raise StatusError(f"{_kind(st.st_mode)}, not a status file")
    if st.st_size > MAX_STATUS_BYTES:
        raise StatusError(
            f"{st.st_size} bytes, more than a status file holds " f"({MAX_STATUS_BYTES} at most)"
        )
    try:
        # Non-blocking: a file swapped for a pipe between the stat and the open cannot
        # hang the reader; the descriptor is checked again.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            if not _stat.S_ISREG(os.fstat(fd).st_mode):
                raise StatusError("not a regular file")
            with os.fdopen(fd, "rb", closefd=False) as fh:
                data = fh.read(MAX_STATUS_BYTES + 1)
        finally:
            os.close(fd)
    except OSError as e:
        raise StatusError(e.strerror or str(e)) from None
    if len(data) > MAX_STATUS_BYTES:
        raise StatusError(f"more than {MAX_STATUS_BYTES} bytes, more than a status file holds")
    try:
        doc = json.loads(data.decode("utf-8"), parse_constant=_reject_constant)
    except UnicodeDecodeError as e:
        raise StatusError(f"not UTF-8 text (byte {e.start})") from None
    except RecursionError:
        raise StatusError("not JSON the program writes: nested too deeply") from None
    except ValueError as e:
        raise StatusError(f"not JSON: {str(e)[:200]}") from None
    return check_status(doc)


def check_status(doc) -> dict:
    """doc when it has every field of a status file with a value of its kind; else a
    StatusError naming the first field that is missing or wrong."""
    if not isinstance(doc, dict):
        raise StatusError(f"a JSON {type(doc).__name__}, not an object")
    if doc.get("version") != 1 or isinstance(doc.get("version"), bool):
        raise StatusError(f"version {_shown(doc.get('version'))}, not a version 1 status file")
    for name, check in _FIELDS.items():
        if name not in doc:
            raise StatusError(f'the field "{name}" is missing')
        if not check(doc[name]):
            raise StatusError(f'the field "{name}" holds {_shown(doc[name])}')
    for name, check in _LATER_FIELDS.items():
        if name in doc and not check(doc[name]):
            raise StatusError(f'the field "{name}" holds {_shown(doc[name])}')
    return doc


def _shown(v):
    try:
        text = json.dumps(v)
    except (ValueError, RecursionError):
        text = type(v).__name__
    return text if len(text) <= 60 else text[:57] + "..."


def parse_time(text):
    """Seconds since 1970 of an ISO-8601 text with a zone ("Z"); None for anything else."""
    if not isinstance(text, str) or len(text) > 40:
        return None
    try:
        t = datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    if t.tzinfo is None:
        return None
    # Within what the program can have written: from 1970 to the 23rd century.
    seconds = t.timestamp()
    return seconds if 0 <= seconds < 1 << 33 else None


# ------------------------------------------------------------------ the process


def process_alive(status, host=None):
    """True while the process that wrote the status runs, False once it is gone, None when
    that cannot be told (written on another host, or by a program that gives no host)."""
    host = socket.gethostname() if host is None else host
    pid = status.get("pid")
    if status.get("host") != host or not isinstance(pid, int) or pid <= 0:
        return None
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            text = fh.read(4096).decode("utf-8", "replace")
    except FileNotFoundError:
        return False
    except OSError:
        try:  # no /proc: only whether the pid exists
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except OSError:
            pass
        return True
    # "pid (name) S ...": a zombie has ended; a pid reused by another program is not ours.
    name = text[text.find("(") + 1 : text.rfind(")")]
    state = text[text.rfind(")") + 2 :][:1]
    return name == "radar-acq" and state not in ("Z", "X")


# ------------------------------------------------------------------ the rule


@dataclass
class Health:
    state: str  # healthy, waiting, degraded, down, ended
    reason: str  # in an operator's words
    limit_s: float  # no block (or update) for longer than this is down
    next_start: float | None = None  # waiting: the next start, seconds since 1970

    @property
    def result(self):
        return RESULT[self.state]


def limit_seconds(status):
    """How long the run may go without a block, or the status without an update, before it
    is down: max(3 block times, the watchdog period)."""
    block_s = status.get("block_acquisition_ms", 0) / 1000.0
    return max(BLOCK_TIMES * block_s, float(status.get("watchdog_s") or WATCHDOG_S))


def ago(seconds):
    seconds = max(0, int(seconds))
    if seconds < 120:
        return f"{seconds} s"
    if seconds < 7200:
        return f"{seconds // 60} min"
    if seconds < 2 * 86400:
        return f"{seconds // 3600} h {seconds % 3600 // 60} min"
    return f"{seconds // 86400} days"


def _secs(seconds):
    """A span measured against the limit: exact seconds below an hour."""
    return f"{max(0.0, seconds):.0f} s" if seconds < 3600 else ago(seconds)


def next_window_start(window, now):
    """The next local time the daily window opens, seconds since 1970 (now while it is
    open)."""
    local = datetime.fromtimestamp(now, timezone.utc).astimezone()

    def at(hhmm, day):
        h, m = map(int, hhmm.split(":"))
        return (local + timedelta(days=day)).replace(hour=h, minute=m, second=0, microsecond=0)

    begin, end = at(window["start"], 0), at(window["end"], 0)
    if end <= begin:  # crosses midnight
        if local >= begin or local < end:
            return now
    elif begin <= local < end:
        return now
    return (begin if begin > local else at(window["start"], 1)).timestamp()


def judge(status, now, alive=None) -> Health:
    """The health of a checked status at ``now`` (seconds since 1970); ``alive`` is what
    process_alive says."""
    state = status["state"]
    limit = limit_seconds(status)
    h = lambda s, reason, **kw: Health(s, reason, limit, **kw)  # noqa: E731
    if state == "ending":
        return h(ENDED, "the run has ended")
    if alive is False:
        return h(DOWN, f"the process {status['pid']} is gone (last state {state})")
    updated = now - parse_time(status["updated"])
    if updated > limit:
        return h(
            DOWN,
            f"the status was not updated for {_secs(updated)} (more than "
            f"{_secs(limit)}): the program is not running or hangs",
        )
    if state == "waiting":
        window = status.get("window")
        if window is None:
            return h(WAITING, "waiting to start")
        start = next_window_start(window, now)
        when = datetime.fromtimestamp(start, timezone.utc).astimezone()
        return h(
            WAITING,
            f"waiting for the daily window {window['start']} to {window['end']}: "
            f"next start {when:%Y-%m-%d %H:%M} (in {ago(start - now)})",
            next_start=start,
        )
    last = parse_time(status["last_block_time"])
    if last is not None:
        if now - last > limit:
            return h(DOWN, f"no block for {_secs(now - last)} (more than {_secs(limit)})")
    else:
        since = parse_time(status.get("acquiring_since")) or parse_time(status["started"])
        if now - since > limit:
            return h(
                DOWN,
                f"no block since acquisition began {_secs(now - since)} ago "
                f"(more than {_secs(limit)})",
            )
    problems = []
    if state == "storage_failing" or status["storage_fail_reason"]:
        problems.append(
            "storage failing"
            + (f": {status['storage_fail_reason']}" if status["storage_fail_reason"] else "")
        )
    not_stored = parse_time(status.get("last_not_stored_time"))
    if not problems and not_stored is not None and now - not_stored <= NOT_STORED_WINDOW_S:
        problems.append(f"a block was not stored {ago(now - not_stored)} ago")
    if state == "restarting":
        problems.append("restarting the source")
    restart = status["last_restart"]
    if state != "restarting" and restart is not None:
        when = parse_time(restart["time"])
        if now - when <= RESTART_WINDOW_S:
            problems.append(f"the source restarted {ago(now - when)} ago: {restart['cause']}")
    if problems:
        return h(DEGRADED, "; ".join(problems))
    return h(
        HEALTHY, f"recording, last block {ago(now - last)} ago" if last is not None else "recording"
    )


def health_of(path, now, host=None):
    """(status, health) of a status file; raises StatusError."""
    status = read_status(path)
    return status, judge(status, now, process_alive(status, host))

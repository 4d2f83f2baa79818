"""The one health rule (radarfiles.health) as a table of status files and process states,
and the one status-file reader against hostile files through radar-status and the
station page: a result, one line, no traceback, bounded memory, no hang."""

import json
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import pytest

from radarfiles import health
from radarfiles.watch.station import station_state
from statusdoc import iso, status_doc
from program import BINARY, REPO, needs_program

RADAR_STATUS = os.path.join(REPO, "tools", "radar-status")
HOST = socket.gethostname()
NOW = 1_797_129_600.0  # 2026-12-13T02:40:00Z


def status(state="acquiring", last=-3.0, updated=-1.0, **extra):
    """A status as the program writes it, times relative to NOW (None: never)."""
    for k in ("acquiring_since", "last_not_stored_time"):
        if k in extra:
            extra[k] = None if extra[k] is None else iso(NOW + extra[k])
    return status_doc(NOW, state, last, updated, **extra)


# (case, status, process alive, health, words of the reason)
CASES = [
    ("running", status(), True, "healthy", "recording, last block 3 s ago"),
    ("running elsewhere", status(), None, "healthy", "recording"),
    ("killed", status(), False, "down", "the process 4242 is gone (last state acquiring)"),
    ("killed while waiting", status("waiting", last=None), False, "down", "is gone"),
    (
        "storage failing",
        status("storage_failing", storage_fail_reason="No space left on device"),
        True,
        "degraded",
        "storage failing: No space left on device",
    ),
    (
        "blocks not stored 5 min ago",
        status(last_not_stored_time=-300),
        True,
        "degraded",
        "a block was not stored 5 min ago",
    ),
    ("blocks not stored 11 min ago", status(last_not_stored_time=-660), True, "healthy", ""),
    (
        "restart in the last hour",
        status(last_restart={"time": iso(NOW - 1800), "cause": "bad marker 0x1234"}),
        True,
        "degraded",
        "the source restarted 30 min ago: bad marker 0x1234",
    ),
    ("restarting", status("restarting", last=-20), True, "degraded", "restarting the source"),
    # Waiting: an old last block is expected; the next start is named.
    (
        "waiting",
        status("waiting", last=-40000, window={"start": "08:31", "end": "11:00"}),
        True,
        "waiting",
        "waiting for the daily window 08:31 to 11:00: next start",
    ),
    ("ended", status("ending", last=-9000, updated=-9000), False, "ended", "the run has ended"),
    # Stale: no block for longer than max(3 block times, the watchdog period)...
    ("stale 101 s", status(last=-101), True, "down", "no block for 101 s (more than 100 s)"),
    ("stale 99 s", status(last=-99), True, "healthy", ""),
    ("slow blocks", status(last=-140, block_acquisition_ms=50_000.0), True, "healthy", ""),
    (
        "slow blocks stale",
        status(last=-151, block_acquisition_ms=50_000.0),
        True,
        "down",
        "more than 150 s",
    ),
    ("test watchdog", status(last=-5, watchdog_s=2), True, "down", "no block for 5 s"),
    # ...counted from the end of the wait for the window, not from the program's start.
    ("first block due", status(last=None, acquiring_since=-30), True, "healthy", "recording"),
    (
        "first block overdue",
        status(last=None, acquiring_since=-300),
        True,
        "down",
        "no block since acquisition began 300 s ago",
    ),
    # ...and a status that stopped changing (a hung program, another host).
    (
        "not updated",
        status(updated=-900, last=-900),
        None,
        "down",
        "the status was not updated for 900 s",
    ),
]


@pytest.mark.parametrize("case, st, alive, state, words", CASES, ids=[c[0] for c in CASES])
def test_the_rule(case, st, alive, state, words):
    h = health.judge(health.check_status(st), NOW, alive)
    assert h.state == state and words in h.reason, h
    assert h.result == {"healthy": 0, "waiting": 0, "degraded": 1, "down": 2, "ended": 2}[state]


def test_waiting_names_the_next_start_in_local_time(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        st = health.check_status(status("waiting", window={"start": "08:31", "end": "11:00"}))
        h = health.judge(st, NOW, True)  # 02:40 UTC
        assert h.next_start == NOW + (5 * 60 + 51) * 60
        assert "next start 2026-12-13 08:31 (in 5 h 51 min)" in h.reason
        # 11:40: tomorrow's window.
        assert health.next_window_start(st["window"], NOW + 9 * 3600) == NOW + (29 * 60 + 51) * 60
        # Across midnight, from inside the window: the start is due now.
        st["window"] = {"start": "22:00", "end": "06:00"}
        assert health.judge(st, NOW, True).next_start == NOW
    finally:
        monkeypatch.undo()
        time.tzset()


def test_the_process_check_on_this_host(tmp_path):
    """A live radar-acq process counts as alive; a killed one as gone, a zombie included;
    another program under the pid as gone; a status of another host cannot tell."""
    fake = tmp_path / "radar-acq"  # the kernel names a process after what was run
    fake.symlink_to("/bin/sleep")
    proc = subprocess.Popen([str(fake), "60"])
    other = subprocess.Popen(["/bin/sleep", "60"])
    try:
        time.sleep(0.2)
        st = {"pid": proc.pid, "host": HOST}
        assert health.process_alive(st) is True
        assert health.process_alive({"pid": other.pid, "host": HOST}) is False
        assert health.process_alive({"pid": proc.pid, "host": "elsewhere"}) is None
        assert health.process_alive({"pid": proc.pid}) is None
        proc.kill()
        time.sleep(0.2)  # a zombie until waited for
        assert health.process_alive(st) is False
        proc.wait()
        assert health.process_alive(st) is False
    finally:
        for p in (proc, other):
            if p.poll() is None:
                p.kill()
                p.wait()


# ---------------------------------------------------------------- hostile status files


def _deep(n):
    return "[" * n + "]" * n


HOSTILE = [
    (
        "missing field",
        json.dumps({k: v for k, v in status().items() if k != "updated"}),
        'the field "updated" is missing',
    ),
    (
        "wrong type",
        json.dumps(status(blocks_stored="many")),
        'the field "blocks_stored" holds "many"',
    ),
    ("bool for a count", json.dumps(status(pid=True)), 'the field "pid" holds true'),
    ("unknown state", json.dumps(status("flying")), 'the field "state" holds "flying"'),
    (
        "bad time",
        json.dumps(status(updated=None) | {"updated": "yesterday"}),
        'the field "updated" holds "yesterday"',
    ),
    (
        "NaN",
        json.dumps(status()).replace('"processing_load": 0.025', '"processing_load": NaN'),
        "NaN is not a number JSON allows",
    ),
    ("wrong version", json.dumps(status(version=2)), "version 2, not a version 1 status file"),
    ("not an object", "[1, 2]", "a JSON list, not an object"),
    ("half a file", json.dumps(status())[:100], "not JSON"),
    ("not UTF-8", b'{"version": 1, "state": "\xff"}', "not UTF-8 text"),
    ("nested 100000 deep", _deep(100_000), "nested too deeply"),
    (
        "nested in a field",
        json.dumps(status()).replace('"window": null', '"window": ' + _deep(100_000)),
        "nested too deeply",
    ),
    ("100 MB", None, "more than a status file holds"),
    ("named pipe", None, "a named pipe, not a status file"),
    ("directory", None, "a directory"),
    ("missing", None, "no such file"),
]


def make_hostile(tmp_path, case, content):
    path = tmp_path / "status.json"
    if case == "100 MB":
        with open(path, "wb") as fh:
            fh.write(b'{"version": 1, "pad": "')
            fh.truncate(100 << 20)
    elif case == "named pipe":
        os.mkfifo(path)
    elif case == "directory":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def limited(cmd, **kw):
    """Runs cmd with 1 GB of address space at most and a time limit."""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    return subprocess.run(
        cmd,
        preexec_fn=limit,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
        **kw,
    )


@pytest.mark.parametrize("case, content, words", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_status_files(tmp_path, case, content, words):
    path = make_hostile(tmp_path, case, content)
    # radar-status, given the directory: result 3 and one line naming the file and the
    # reason.
    res = limited([RADAR_STATUS, str(path.parent)])
    assert res.returncode == 3, res
    assert res.stdout == "" and "Traceback" not in res.stderr
    assert res.stderr.count("\n") == 1 and words in res.stderr, res.stderr
    assert res.stderr.startswith(f"radar-status: status file unreadable: {path}: ")
    # The station page says the same in its banner and carries on.
    station = station_state(str(path), NOW)
    assert station.level == "unknown" and station.rows == []
    assert station.headline.startswith("status file unreadable: ") and words in station.headline


def test_the_watcher_survives_a_hostile_status_file(tmp_path):
    """The page daemon with a named pipe, then a 100 MB file, then a good status as its
    status file: it keeps writing the page, says why on it, and ends with 0 on SIGTERM."""
    data, web = tmp_path / "data", tmp_path / "web"
    data.mkdir()
    path = data / "status.json"
    os.mkfifo(path)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    proc = subprocess.Popen(
        [
            sys.executable,
            os.path.join(REPO, "tools", "radar-quicklook"),
            "--watch",
            str(data),
            "-o",
            str(web),
            "--every",
            "0.005",
        ],
        preexec_fn=limit,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    try:

        def page_says(words, timeout=30):
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                try:
                    if words in (web / "index.html").read_text():
                        return True
                except FileNotFoundError:
                    pass
                time.sleep(0.1)
            return False

        assert page_says("a named pipe, not a status file")
        os.unlink(path)
        with open(path, "wb") as fh:
            fh.truncate(100 << 20)
        assert page_says("more than a status file holds")
        os.unlink(path)
        path.write_text(json.dumps(status("ending")))
        assert page_says("the run has ended")
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0 and "Traceback" not in out, out


# ---------------------------------------------------------------- the real program


@needs_program
def test_the_real_program_killed_is_down_within_seconds(tmp_path):
    """The paced simulator runs: radar-status says healthy (0); after SIGKILL it says down
    (2) at once, long before the status would be stale; a run that ended in order is
    ended (2)."""
    proc = subprocess.Popen(
        [
            BINARY,
            "--cbsim",
            "--pace",
            "-rf",
            os.path.join(REPO, "examples", "spectra.racp"),
            "--status",
            "status.json",
        ],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        end = time.monotonic() + 60
        res = None
        while time.monotonic() < end:
            res = subprocess.run(
                [RADAR_STATUS, str(tmp_path)], capture_output=True, text=True, timeout=60
            )
            if res.returncode == 0 and "HEALTHY: recording, last block" in res.stdout:
                break
            time.sleep(0.2)
        assert res.returncode == 0, res
        assert f"pid {proc.pid} on {HOST}: acquiring" in res.stdout
        proc.kill()
        proc.wait()
        killed = time.monotonic()
        res = subprocess.run(
            [RADAR_STATUS, str(tmp_path)], capture_output=True, text=True, timeout=60
        )
        assert time.monotonic() - killed < 5
        assert res.returncode == 2 and f"DOWN: the process {proc.pid} is gone" in res.stdout, res
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_any_field_of_any_value_is_judged_or_refused(tmp_path):
    """Every field of a good status replaced by values of every JSON kind (and dropped):
    the reader refuses it with a StatusError or the rule and the page judge it; nothing
    else is ever raised."""
    from hypothesis import given, settings, strategies as sts

    values = sts.recursive(
        sts.none()
        | sts.booleans()
        | sts.integers(-(2**70), 2**70)
        | sts.floats(allow_nan=False)
        | sts.text(max_size=30)
        | sts.sampled_from(
            [
                "2026-12-13T02:00:00Z",
                "0001-01-01T00:00:00Z",
                "9999-12-31T23:59:59Z",
                "08:31",
                "acquiring",
                "waiting",
            ]
        ),
        lambda inner: sts.lists(inner, max_size=3)
        | sts.dictionaries(
            sts.sampled_from(["time", "cause", "start", "end", "last", "mean", "max"]),
            inner,
            max_size=4,
        ),
        max_leaves=8,
    )
    good = status()
    path = tmp_path / "status.json"

    @settings(max_examples=400, deadline=None, database=None)
    @given(sts.sampled_from(sorted(good)), values | sts.just(KeyError))
    def one(name, value):
        st = dict(good)
        if value is KeyError:
            del st[name]
        else:
            st[name] = value
        path.write_text(json.dumps(st))
        try:
            checked = health.read_status(path)
        except health.StatusError:
            pass
        else:
            for alive in (True, False, None):
                assert health.judge(checked, NOW, alive).state in health.RESULT
        assert station_state(str(path), NOW).level in set(health.RESULT) | {"unknown"}

    one()

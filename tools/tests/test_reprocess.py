"""radar-reprocess against the program: an archive of three recorded days made by the
simulated source under the test clock, replayed day by day on Dask (the embedded local
cluster, and a real scheduler with two workers on 127.0.0.1), must store the same bytes as
one serial replay; a rerun redoes only what is missing; damaged and refused days are
reported while the others complete; a worker killed mid-task does not lose a day.

Needs build/radar-acq; skipped without it. Every cluster listens on loopback only.
"""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from program import BINARY, needs_program
from test_program import RAW, racp, spectra_keys

pytest.importorskip("distributed")

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAY0 = 1796947200 + 3600  # 2026-12-11 01:00 UTC: day 345
DAYS = ["2026345", "2026346", "2026347"]
# Six raw blocks a day (two files of three); the spectra experiment integrates two raw
# blocks per stored block, so no integration spans two days.
BLOCKS_PER_DAY = 6
ENV = dict(os.environ, TZ="UTC0", PYTHONPATH=TOOLS)

pytestmark = needs_program


def data_tree(top):
    """{relative path: bytes} of the data files below top."""
    out = {}
    for root, _, files in os.walk(top):
        for n in files:
            if n.endswith((".r", ".pdata")):
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, top)] = f.read()
    return out


def reprocess(*args, timeout=240):
    return subprocess.run(
        [sys.executable, os.path.join(TOOLS, "radar-reprocess"), *args],
        env=ENV,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """The recorded archive, the spectra experiment and the serial replay's tree."""
    top = tmp_path_factory.mktemp("archive")
    raw = racp(top / "raw.racp", **RAW)
    for i in range(len(DAYS)):
        res = subprocess.run(
            [BINARY, "--cbsim", "-rf", str(raw), "--blocks", str(BLOCKS_PER_DAY)],
            cwd=top,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
            env=dict(ENV, RADAR_ACQ_TEST_CLOCK=str(DAY0 + i * 86400)),
        )
        assert res.returncode == 0, res.stdout + res.stderr
    spec = racp(top / "spec.racp", **spectra_keys())
    res = subprocess.run(
        [BINARY, "--replay", str(top / "rec"), "-rf", str(spec), "--data-dir", str(top / "serial")],
        cwd=top,
        env=ENV,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert res.returncode == 0, res.stdout + res.stderr
    serial = data_tree(top / "serial")
    assert sorted(os.path.dirname(p) for p in serial) == [f"d{d}" for d in DAYS]
    return top, spec, serial


@contextlib.contextmanager
def local_cluster(top):
    """A scheduler and two single-threaded workers on 127.0.0.1, started as an operator
    would, each in its own process group; yields the scheduler's address."""
    sched_file = top / "scheduler.json"
    procs = []

    def start(*args):
        procs.append(
            subprocess.Popen(
                ["/usr/bin/dask", *args],
                cwd=top,
                env=ENV,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                start_new_session=True,
            )
        )

    try:
        start(
            "scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--no-dashboard",
            "--scheduler-file",
            str(sched_file),
        )
        deadline = time.monotonic() + 60
        while not sched_file.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        address = json.loads(sched_file.read_text())["address"]
        for _ in range(2):
            start(
                "worker",
                "--scheduler-file",
                str(sched_file),
                "--host",
                "127.0.0.1",
                "--nthreads",
                "1",
                "--no-nanny",
                "--no-dashboard",
            )
        from distributed import Client

        with Client(address, timeout="30s") as c:
            c.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with local_cluster(tmp_path_factory.mktemp("cluster")) as address:
        yield address


def test_embedded_cluster_stores_the_serial_bytes_and_a_rerun_redoes_only_what_is_missing(
    archive, tmp_path
):
    top, spec, serial = archive
    out = tmp_path / "out"
    res = reprocess(str(top / "rec"), "-rf", str(spec), "-o", str(out), "--workers", "2")
    assert res.returncode == 0, res.stdout + res.stderr
    assert data_tree(out) == serial
    # Not on a terminal: one line per day, then the summary.
    lines = res.stdout.splitlines()
    assert sorted(ln.split(":")[0] for ln in lines[:3]) == [f"d{d}" for d in DAYS]
    assert lines[-1].startswith("Reprocessed 3 days: 3 done, 0 kept")
    assert not (out / ".radar-reprocess-work").exists()

    manifest = json.loads((out / "manifest.json").read_text())
    day = manifest["days"]["2026346"]
    assert day["state"] == "done" and day["result"] == 0
    assert day["blocks_replayed"] == BLOCKS_PER_DAY and day["blocks_skipped"] == 0
    assert [f["path"] for f in day["inputs"]] == [
        os.path.join("d2026346", f"D2026346{n:03d}.r") for n in range(2)
    ]
    assert day["input_bytes"] == sum(
        os.path.getsize(top / "rec" / f["path"]) for f in day["inputs"]
    )
    import hashlib

    for o in day["outputs"]:
        body = (out / o["path"]).read_bytes()
        assert (o["bytes"], o["sha256"]) == (len(body), hashlib.sha256(body).hexdigest())

    # A rerun verifies and keeps everything; a removed output redoes that day alone.
    stamps = {p: os.stat(out / p).st_ino for p in serial}
    res = reprocess(str(top / "rec"), "-rf", str(spec), "-o", str(out), "--workers", "1")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "3 kept from an earlier run" in res.stdout
    assert {p: os.stat(out / p).st_ino for p in serial} == stamps
    (out / "d2026347" / "P2026347000.pdata").unlink()
    res = reprocess(str(top / "rec"), "-rf", str(spec), "-o", str(out), "--workers", "1")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "1 done, 2 kept" in res.stdout
    assert data_tree(out) == serial


def test_scheduler_and_two_workers_store_the_serial_bytes_with_products(archive, cluster, tmp_path):
    top, spec, serial = archive
    address = cluster
    out = tmp_path / "out"
    res = reprocess(
        str(top / "rec"),
        "-rf",
        str(spec),
        "-o",
        str(out),
        "--scheduler",
        address,
        "--export",
        "--pictures",
    )
    assert res.returncode == 0, res.stdout + res.stderr
    assert data_tree(out) == serial
    for d in DAYS:
        assert (out / "netcdf" / f"spectra_{d}.nc").stat().st_size > 0
        assert (out / "pictures" / f"d{d}_ch0_moments.png").stat().st_size > 0
    from radarfiles.export import read_export

    ds = read_export(str(out / "netcdf" / "spectra_2026346.nc"))
    assert ds.sizes["time"] == BLOCKS_PER_DAY // 2


def damage_header(path):
    """Breaks the format version of block 1 of a three-block file."""
    import struct

    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        first = struct.unpack("<I", f.read(4))[0]
        block = (size - first - 2 * 24) // 3
        f.seek(first + block + 4)
        f.write(b"\0\0")


def test_damaged_and_refused_days_are_reported_and_the_others_complete(archive, cluster, tmp_path):
    top, spec, serial = archive
    address = cluster
    rec = tmp_path / "rec"
    subprocess.run(["cp", "-a", str(top / "rec"), str(rec)], check=True)
    damage_header(rec / "d2026346" / "D2026346001.r")
    # A recording of other dimensions: the experiment refuses it by name.
    other = tmp_path / "other"
    other.mkdir()
    keys = dict(RAW, **{"NSA(0)": 16, "RAW DATA DIRECTORY": str(other / "data")})
    res = subprocess.run(
        [BINARY, "--cbsim", "-rf", str(racp(other / "o.racp", **keys)), "--blocks", "1"],
        cwd=other,
        env=dict(ENV, RADAR_ACQ_TEST_CLOCK=str(DAY0 + 2 * 86400)),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=60,
    )
    assert res.returncode == 0
    os.replace(other / "data" / "d2026347" / "D2026347000.r", rec / "d2026347" / "D2026347000.r")

    out = tmp_path / "out"
    res = reprocess(str(rec), "-rf", str(spec), "-o", str(out), "--scheduler", address)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "1 done, 0 kept from an earlier run, 1 with skipped blocks, 1 failed" in res.stdout
    said = res.stdout
    assert 'D2026346001.r", block 1: its format version is not 1103' in said
    assert (
        'D2026347000.r" does not fit the experiment: it stores 16 heights per profile'
        in said.split("d2026347: FAILED:")[1]
    )
    got = data_tree(out)
    assert {p: b for p, b in got.items() if p.startswith("d2026345")} == {
        p: b for p, b in serial.items() if p.startswith("d2026345")
    }
    assert not any(p.startswith("d2026347") for p in got)
    days = json.loads((out / "manifest.json").read_text())["days"]
    assert (days["2026346"]["state"], days["2026346"]["blocks_skipped"]) == ("skipped", 2)
    assert days["2026347"]["state"] == "failed"

    # A rerun with --days keeps day 345 and redoes the failed day alone; the skipped day
    # stands as recorded.
    res = reprocess(
        str(rec),
        "-rf",
        str(spec),
        "-o",
        str(out),
        "--scheduler",
        address,
        "--days",
        "2026-12-11..2026347",
    )
    assert res.returncode == 1
    assert "0 done, 2 kept from an earlier run, 1 with skipped blocks, 1 failed" in res.stdout


def test_outputs_it_did_not_store_are_never_replaced(archive, cluster, tmp_path):
    top, spec, serial = archive
    address = cluster
    out = tmp_path / "out"
    (out / "d2026345").mkdir(parents=True)
    (out / "d2026345" / "P2026345000.pdata").write_bytes(b"someone else's")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (out / "d2026346").symlink_to(elsewhere)
    res = reprocess(str(top / "rec"), "-rf", str(spec), "-o", str(out), "--scheduler", address)
    assert res.returncode == 1, res.stdout + res.stderr
    assert (out / "d2026345" / "P2026345000.pdata").read_bytes() == b"someone else's"
    assert "P2026345000.pdata exists with other contents" in res.stdout
    assert "d2026346 is not a directory (a link or a file)" in res.stdout
    assert list(elsewhere.iterdir()) == []
    got = data_tree(out)
    assert got["d2026347/P2026347000.pdata"] == serial["d2026347/P2026347000.pdata"]

    # An output of an earlier run that was changed since is not this run's to replace
    # either: the manifest proves only the bytes it recorded.
    (out / "d2026346").unlink()
    (out / "d2026345" / "P2026345000.pdata").unlink()
    res = reprocess(str(top / "rec"), "-rf", str(spec), "-o", str(out), "--scheduler", address)
    assert res.returncode == 0, res.stdout + res.stderr
    assert data_tree(out) == serial
    with open(out / "d2026347" / "P2026347000.pdata", "r+b") as f:
        f.seek(300)
        f.write(b"\1")
    res = reprocess(str(top / "rec"), "-rf", str(spec), "-o", str(out), "--scheduler", address)
    assert res.returncode == 1
    assert "P2026347000.pdata exists with other contents" in res.stdout


def test_bad_command_lines_are_refused_by_name(archive, tmp_path):
    top, spec, _ = archive
    cases = [
        (
            [str(tmp_path / "none"), "-rf", str(spec), "-o", str(tmp_path / "o")],
            "none: not a directory of recorded days",
        ),
        (
            [str(top / "rec"), "-rf", str(tmp_path / "x.racp"), "-o", str(tmp_path / "o")],
            "x.racp: No such file or directory",
        ),
        (
            [
                str(top / "rec"),
                "-rf",
                str(spec),
                "-o",
                str(tmp_path / "o"),
                "--days",
                "2026001..2026002",
            ],
            "no recorded days",
        ),
        (
            [
                str(top / "rec"),
                "-rf",
                str(spec),
                "-o",
                str(tmp_path / "o"),
                "--days",
                "2026347..2026345",
            ],
            "the last day comes before the first",
        ),
        ([str(top / "rec"), "-rf", str(spec), "-o", str(spec)], "not a directory"),
    ]
    for args, text in cases:
        res = reprocess(*args, timeout=60)
        assert res.returncode == 2, (args, res.stdout, res.stderr)
        assert text in res.stderr and "Traceback" not in res.stderr, (args, res.stderr)


def test_a_worker_killed_mid_task_loses_no_day(archive, tmp_path):
    top, spec, serial = archive
    marks = tmp_path / "marks"
    marks.mkdir()
    # The program behind a wrapper that says which worker runs it (its process group)
    # and holds the day long enough to be killed in the middle of it.
    slow = tmp_path / "slow-radar-acq"
    slow.write_text(
        f"""#!{sys.executable}
import os, sys, time
open(os.path.join({str(marks)!r}, str(os.getpgid(0)) + "." + str(os.getpid())), "w").close()
time.sleep(2)
os.execv({BINARY!r}, [{BINARY!r}] + sys.argv[1:])
"""
    )
    slow.chmod(0o755)
    (tmp_path / "cl").mkdir()
    with local_cluster(tmp_path / "cl") as address:
        out = tmp_path / "out"
        run = subprocess.Popen(
            [
                sys.executable,
                os.path.join(TOOLS, "radar-reprocess"),
                str(top / "rec"),
                "-rf",
                str(spec),
                "-o",
                str(out),
                "--scheduler",
                address,
                "--program",
                str(slow),
            ],
            env=ENV,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            deadline = time.monotonic() + 120
            while not any(marks.iterdir()) and time.monotonic() < deadline:
                time.sleep(0.05)
            victim = int(next(marks.iterdir()).name.split(".")[0])
            os.killpg(victim, signal.SIGKILL)
            stdout, stderr = run.communicate(timeout=180)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    assert run.returncode == 0, stdout + stderr
    assert "Reprocessed 3 days: 3 done" in stdout
    assert data_tree(out) == serial
    assert len(list(marks.iterdir())) >= 4  # the killed day ran again


def test_leftover_work_cleaning_touches_nothing_but_its_own_directories(tmp_path):
    """What a killed attempt left in OUT's work directory goes; links (in and out of the
    tree) and files that only look like ours stay, byte for byte, and so does what the
    links point to."""
    from radarfiles import reprocess

    outside = tmp_path / "archive"
    outside.mkdir()
    (outside / "P2026347000.pdata").write_bytes(b"archive bytes")
    out = tmp_path / "out"
    work = out / reprocess.WORK_DIR
    (work / "d2026347.abc123").mkdir(parents=True)
    (work / "d2026347.abc123" / "P2026347000.pdata").write_bytes(b"half a day")
    (work / "d2026348.link").symlink_to(outside)  # our name, but a link out of the tree
    (work / "d2026349.file").write_bytes(b"foreign")  # our name, but not a directory
    (work / "notes").mkdir()  # not our name
    (work / "notes" / "keep.txt").write_bytes(b"operator's")

    reprocess._clean_work(str(out))

    assert not (work / "d2026347.abc123").exists()
    assert (work / "d2026348.link").is_symlink()
    assert (outside / "P2026347000.pdata").read_bytes() == b"archive bytes"
    assert (work / "d2026349.file").read_bytes() == b"foreign"
    assert (work / "notes" / "keep.txt").read_bytes() == b"operator's"


def test_leftover_work_cleaning_never_enters_a_linked_work_directory(tmp_path):
    from radarfiles import reprocess

    outside = tmp_path / "elsewhere"
    (outside / "d2026347.abc123").mkdir(parents=True)
    (outside / "d2026347.abc123" / "P2026347000.pdata").write_bytes(b"not ours")
    out = tmp_path / "out"
    out.mkdir()
    (out / reprocess.WORK_DIR).symlink_to(outside)

    reprocess._clean_work(str(out))

    assert (out / reprocess.WORK_DIR).is_symlink()
    assert (outside / "d2026347.abc123" / "P2026347000.pdata").read_bytes() == b"not ours"


@pytest.mark.parametrize(
    "workers, tasks, slots",
    [
        # The local cluster: one single-threaded worker per core.
        (
            {"a": {"host": "127.0.0.1", "nthreads": 1}, "b": {"host": "127.0.0.1", "nthreads": 1}},
            6,
            {"127.0.0.1": 2},
        ),
        # Fewer days than worker threads: the days running at once share the cores.
        (
            {"a": {"host": "127.0.0.1", "nthreads": 1}, "b": {"host": "127.0.0.1", "nthreads": 1}},
            1,
            {"127.0.0.1": 1},
        ),
        # Two machines, one of them with a four-threaded worker and a single-threaded one.
        (
            {
                "a": {"host": "10.0.0.1", "nthreads": 4},
                "b": {"host": "10.0.0.1", "nthreads": 1},
                "c": {"host": "10.0.0.2", "nthreads": 2},
            },
            8,
            {"10.0.0.1": 5, "10.0.0.2": 2},
        ),
    ],
)
def test_task_slots_count_what_runs_at_once_on_each_machine(workers, tasks, slots):
    from radarfiles import reprocess

    assert reprocess.task_slots(workers, tasks) == slots


@pytest.mark.parametrize(
    "slots, cores, host, threads",
    [
        ({"127.0.0.1": 2}, 2, "127.0.0.1", 1),  # two days at once on two cores
        ({"127.0.0.1": 1}, 2, "127.0.0.1", 2),  # one day alone has every core
        ({"10.0.0.1": 3}, 8, "10.0.0.1", 2),  # a share, rounded down
        ({"10.0.0.1": 16}, 8, "10.0.0.1", 1),  # more tasks than cores: never 0
        ({"10.0.0.1": 2}, 8, "10.0.0.9", None),  # a machine the command did not know of
        (None, 8, "10.0.0.1", None),
    ],
)
def test_a_replay_gets_its_share_of_the_cores(slots, cores, host, threads):
    from radarfiles import replayday

    assert replayday.replay_threads(slots, cores=cores, host=host) == threads


def test_a_replay_outside_a_worker_has_no_thread_limit():
    from radarfiles import replayday

    assert replayday.replay_threads({"127.0.0.1": 2}) is None


@pytest.mark.parametrize("pidfd", [True, False], ids=["pidfd", "timed wait"])
def test_the_end_of_a_replay_is_told_neither_early_nor_late(pidfd):
    from radarfiles import replayday

    proc = subprocess.Popen(["sleep", "0.3"])
    fd = replayday._pidfd(proc) if pidfd else None
    try:
        assert not replayday._ended(proc, fd, 0.05)
        started = time.monotonic()
        assert replayday._ended(proc, fd, 5)
        assert time.monotonic() - started < 2  # woken by the end, not by the time-out
    finally:
        proc.wait()
        if fd is not None:
            os.close(fd)

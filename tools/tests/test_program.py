"""The tools against the program itself: files written by the simulated source are read
field by field and pass the checker, and a replay of recorded raw data through a spectra
experiment gives the spectra and channel DC that numpy computes from the same blocks.

Needs build/radar-acq (the build precedes the tools' tests); skipped without it.
"""

import datetime as dt
import io
import json
import os
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

import radarfiles
from radarfiles import check
from program import BINARY, REPO, needs_program, run_program


pytestmark = needs_program


def racp(path, **keys):
    path.write_text("".join(f"{k}={v}\n" for k, v in keys.items()))
    return path


# Small experiments so the whole module runs in seconds.
RAW = dict(
    [
        ("EXPERIMENT TYPE", "EXP_RAW_DATA"),
        ("EXPERIMENT NAME", "REC"),
        ("NUMBER OF EXPERIMENTS", 1),
        ("NUMBER OF CHANNELS", 2),
        ("IPP", 150),
        ("NTX", 1),
        ("TXA", 1.2),
        ("TXB", 0),
        ("NUMBER OF TAUS", 1),
        ("TAU(0)", 1.5),
        ("SAMPLING WINDOWS", 1),
        ("H0(0)", 0.0),
        ("NSA(0)", 32),
        ("DH(0)", 0.15),
        ("RAW DATA BLOCKS", 3),
        ("DATATYPE", "SHORT"),
        ("ACQUIRED PROFILES", 64),
        ("PROFILES PER BLOCK", 64),
        ("COHERENT INTEGRATIONS", 1),
        ("RAW DATA DIRECTORY", "rec"),
        ("CREATE DIRECTORY PER DAY", "YES"),
        ("SAVE DATA", "YES"),
    ]
)


def spectra_keys(nsa=32, incoh=8):
    keys = {k: v for k, v in RAW.items() if not k.startswith(("RAW DATA", "COHERENT"))}
    keys.update(
        [
            ("EXPERIMENT TYPE", "EXP_PROCESS_SPECTRA"),
            ("EXPERIMENT NAME", "SPEC"),
            ("NSA(0)", nsa),
            ("DATATYPE", "FLOAT"),
            ("PROCESS DATA BLOCKS", 10),
            ("FFTPOINTS", 16),
            ("INCOHERENT INTEGRATIONS", incoh),
            ("SAVE CHANNELS DC", "YES"),
            ("TOTAL SPECTRAL COMBINATIONS", 3),
            ("SPEC_COMB", "0,0\nSPEC_COMB=1,1\nSPEC_COMB=0,1"),
            ("PROCESS DATA DIRECTORY", "spec"),
        ]
    )
    keys["SAVE DATA"] = keys.pop("SAVE DATA")  # ends the reading of the file: last
    return keys


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Five simulated raw blocks, three per file: two files in one day directory."""
    cwd = tmp_path_factory.mktemp("rec")
    res = run_program(cwd, "--cbsim", "-rf", str(racp(cwd / "raw.racp", **RAW)), "--blocks", "5")
    assert res.returncode == 0, res.stdout + res.stderr
    return cwd


def test_program_files_read_field_by_field_and_pass_the_checker(tmp_path):
    # The bundled examples: 16-bit coded raw, float raw with coherent integration and
    # decoding, and spectra with incoherent integration and channel DC.
    expected = {
        "raw.racp": dict(
            kind="raw",
            shape=(100, 200, 2),
            ipp=150.0,
            taus=[15.0],
            codes=[[1, 1, 1, -1], [1, 1, -1, 1]],
            per_file=3,
            flags={"16-bit samples"},
            coh=1,
        ),
        "coded.racp": dict(
            kind="raw",
            shape=(50, 120 - 13 + 1, 2),
            ipp=60.0,
            taus=[10.0],
            codes=[[1, 1, 1, 1, 1, -1, -1, 1, 1, -1, 1, -1, 1]],
            per_file=4,
            flags={"float samples", "coherent integration", "decoding"},
            coh=4,
        ),
        "spectra.racp": dict(
            kind="spectra",
            shape=(64, 32),
            ipp=90.0,
            taus=[6.0],
            codes=None,
            per_file=5,
            flags={"spectra", "incoherent integration", "channel DC", "float samples"},
            coh=1,
        ),
    }
    for name, want in expected.items():
        cwd = tmp_path / name
        cwd.mkdir()
        res = run_program(
            cwd, "--cbsim", "-rf", os.path.join(REPO, "examples", name), "--blocks", "2"
        )
        assert res.returncode == 0, name + res.stdout + res.stderr
        files = radarfiles.data_files(cwd / "data")
        assert len(files) == 1, files
        f = radarfiles.read_file(files[0])
        h = f.header
        assert f.kind == want["kind"] and len(f.blocks) == 2, name
        assert h.system.channels == 2 and h.rc.ipp_km == want["ipp"], name
        np.testing.assert_allclose(h.rc.taus, want["taus"])
        assert set(h.processing.flag_names) == want["flags"], name
        assert h.processing.blocks_per_file == want["per_file"]
        assert h.processing.coh_int == want["coh"]
        if want["codes"] is not None:
            assert h.rc.codes.tolist() == want["codes"], name
        assert [b.header.block_number for b in f.blocks] == [0, 1]
        assert f.blocks[1].header.utc_seconds >= f.blocks[0].header.utc_seconds
        if f.kind == "raw":
            assert f.raw.shape[1:] == want["shape"], name
            assert np.abs(f.raw).max() > 0
        else:
            assert h.processing.pairs == [(0, 0), (1, 1), (0, 1)]
            assert f.self_spectra.shape == (2, 2) + want["shape"]
            assert f.cross_spectra.shape == (2, 1) + want["shape"]
            assert f.dc.shape == (2, 2, 64) and (f.self_spectra >= 0).all()
        assert check.run([str(cwd / "data")], out=open(os.devnull, "w")) == 0, name


@pytest.mark.parametrize("incoh", [8, 1])
def test_replay_gives_the_spectra_numpy_computes(recording, tmp_path, incoh):
    raw_files = radarfiles.data_files(recording / "rec")
    assert [os.path.basename(p)[-5:] for p in raw_files] == ["000.r", "001.r"]
    raw = np.concatenate([radarfiles.read_file(p).raw for p in raw_files])
    assert raw.shape == (5, 64, 32, 2)

    # 64 profiles in 4 groups of 16. With 8 incoherent integrations the groups of 2 raw
    # blocks are summed into one stored block; without, every group of every block is kept.
    per_stored = 2 if incoh > 1 else 1
    stored = 2
    spec = racp(tmp_path / "spec.racp", **spectra_keys(incoh=incoh))
    res = run_program(
        tmp_path, "--replay", str(recording / "rec"), "-rf", str(spec), "--blocks", str(stored)
    )
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Replay: 5 blocks in 2 files" in res.stdout
    (out_file,) = radarfiles.data_files(tmp_path / "spec")
    f = radarfiles.read_file(out_file)

    x = raw.astype(np.complex128)[: stored * per_stored].reshape(stored, per_stored, 4, 16, 32, 2)
    X = np.fft.fft(x, axis=3)  # stored, block, group, bin, height, channel
    self_ref = (np.abs(X) ** 2).sum(axis=1).transpose(0, 4, 3, 1, 2)  # stored, c, h, g, f
    cross_ref = (X[..., 0] * np.conj(X[..., 1])).sum(axis=1).transpose(0, 3, 1, 2)
    if incoh > 1:  # the groups are summed too
        self_ref, cross_ref = self_ref.sum(axis=3), cross_ref.sum(axis=2)
    # The DC sums every profile since the last stored block.
    dc_ref = x.sum(axis=(1, 2, 3)).transpose(0, 2, 1)  # stored, c, h
    assert f.self_spectra.shape == self_ref.shape
    scale = self_ref.max()
    np.testing.assert_allclose(f.self_spectra, self_ref, rtol=1e-5, atol=1e-6 * scale)
    np.testing.assert_allclose(f.cross_spectra[:, 0], cross_ref, rtol=1e-5, atol=1e-6 * scale)
    np.testing.assert_allclose(f.dc, dc_ref, rtol=1e-6, atol=1e-3)
    # A stored block keeps the time of the last recorded block it was made from.
    raw_headers = [b.header for p in raw_files for b in radarfiles.read_file(p).blocks]
    for k, b in enumerate(f.blocks):
        last = raw_headers[(k + 1) * per_stored - 1]
        assert (b.header.time, b.header.milliseconds, b.header.time_zone, b.header.dst) == (
            last.time,
            last.milliseconds,
            last.time_zone,
            last.dst,
        )


def test_replay_refuses_files_that_do_not_fit(recording, tmp_path):
    spec = racp(tmp_path / "spec.racp", **spectra_keys(nsa=40))
    res = run_program(tmp_path, "--replay", str(recording / "rec"), "-rf", str(spec))
    assert res.returncode == 255
    assert (
        '.r" does not fit the experiment: it stores 32 heights per profile, the '
        "experiment acquires 40 samples per profile"
    ) in res.stdout
    assert "2 of 2 files refused; nothing is replayed" in res.stdout
    assert not (tmp_path / "spec").exists() or not radarfiles.data_files(tmp_path / "spec")


# Sydney: standard time UTC+10 (600 minutes east), daylight saving UTC+11 from October to
# April. A POSIX rule, so the test needs no time-zone database.
SYDNEY = "AEST-10AEDT,M10.1.0,M4.1.0/3"


@pytest.mark.parametrize(
    "utc, offset_hours, dst",
    [
        (1768435200, 11, True),  # 2026-01-15 00:00 UTC: summer, 11:00 in Sydney
        (1784073600, 10, False),  # 2026-07-15 00:00 UTC: winter, 10:00 in Sydney
    ],
)
def test_block_times_round_trip_through_a_zone_with_daylight_saving(
    tmp_path, utc, offset_hours, dst
):
    env = dict(os.environ, TZ=SYDNEY, RADAR_ACQ_TEST_CLOCK=str(utc))
    res = subprocess.run(
        [BINARY, "--cbsim", "-rf", str(racp(tmp_path / "raw.racp", **RAW)), "--blocks", "1"],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert res.returncode == 0, res.stdout + res.stderr
    (path,) = radarfiles.data_files(tmp_path / "rec")
    h = radarfiles.read_file(path).blocks[0].header
    # The zone field is the standard offset in every season; the flag carries the summer.
    assert (h.time_zone, bool(h.dst)) == (-600, dst)
    assert h.local.utcoffset() == dt.timedelta(hours=offset_hours)
    assert utc <= h.time <= utc + 30
    assert h.local.hour == offset_hours


def test_replay_result_says_whether_everything_was_replayed(recording, tmp_path):
    keys = dict(RAW, **{"RAW DATA DIRECTORY": "again"})
    keys["SAVE DATA"] = keys.pop("SAVE DATA")
    exp = racp(tmp_path / "raw.racp", **keys)
    res = run_program(tmp_path, "--replay", str(recording / "rec"), "-rf", str(exp))
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Replay: 5 blocks replayed, 0 skipped, 0 files refused" in res.stdout

    # The second file cut inside its last block: that block is not replayed.
    cut = tmp_path / "cut"
    shutil.copytree(recording / "rec", cut)
    last = radarfiles.data_files(cut)[-1]
    os.truncate(last, os.path.getsize(last) - 10)
    res = run_program(tmp_path, "--replay", str(cut), "-rf", str(exp))
    assert res.returncode == 3, res.stdout + res.stderr
    assert "Replay: 4 blocks replayed, 1 skipped, 0 files refused" in res.stdout


def test_named_pipes_are_refused_by_name(tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    exp = racp(tmp_path / "raw.racp", **RAW)
    res = run_program(tmp_path, "--replay", str(pipe), "-rf", str(exp), timeout=20)
    assert res.returncode != 0
    assert f'"{pipe}" is a named pipe, not a recorded raw file' in res.stdout
    res = run_program(tmp_path, "--cbsim", "-rf", str(pipe), timeout=20)
    assert res.returncode != 0
    assert f"{pipe} is a named pipe, not a parameter file" in res.stdout


def _utc(text):
    return int(
        dt.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=dt.timezone.utc).timestamp()
    )


def test_replay_files_each_recorded_day_under_its_own_date(tmp_path):
    # An archive of three recorded days made by the program through its test clock, with
    # --data-dir in place of the file's directory (which must stay unmade).
    exp = racp(tmp_path / "raw.racp", **dict(RAW, **{"RAW DATA DIRECTORY": "not-used"}))
    days = {"2026-12-11": 345, "2026-12-12": 346, "2026-12-13": 347}
    for date in days:
        env = dict(os.environ, TZ="UTC0", RADAR_ACQ_TEST_CLOCK=str(_utc(date + " 10:00")))
        res = run_program(
            tmp_path, "--cbsim", "-rf", str(exp), "--blocks", "5", "--data-dir", "archive", env=env
        )
        assert res.returncode == 0, res.stdout + res.stderr

    # The serial replay runs on a later day; its output lines up with the recording.
    env = dict(os.environ, TZ="UTC0", RADAR_ACQ_TEST_CLOCK=str(_utc("2026-12-20 10:00")))
    res = run_program(
        tmp_path, "--replay", "archive", "-rf", str(exp), "--data-dir", "out", env=env
    )
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Replay: 15 blocks replayed, 0 skipped, 0 files refused" in res.stdout

    want = [f"d2026{day}/D2026{day}{n:03d}.r" for day in days.values() for n in (0, 1)]
    stored = sorted(
        os.path.relpath(p, tmp_path / "out") for p in radarfiles.data_files(tmp_path / "out")
    )
    assert stored == want
    assert sorted(e.name for e in os.scandir(tmp_path / "out") if e.is_dir()) == [
        "d2026345",
        "d2026346",
        "d2026347",
    ]
    assert not (tmp_path / "not-used").exists()
    # The same experiment replayed: every stored byte is the recording's, times included.
    for rel in want:
        stored_bytes = (tmp_path / "out" / rel).read_bytes()
        assert stored_bytes == (tmp_path / "archive" / rel).read_bytes(), rel
        blocks = radarfiles.read_file(tmp_path / "out" / rel).blocks
        assert {b.header.local.timetuple().tm_yday for b in blocks} == {int(rel[5:8])}
    assert check.run([str(tmp_path / "out")], out=open(os.devnull, "w")) == 0


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def _wait_for(what, predicate, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def _status(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


@pytest.mark.skipif(not os.path.exists(FAKETIME_LIB), reason="needs Debian's faketime package")
@pytest.mark.parametrize("keep_days", [None, "2"])
def test_clock_steps_under_faketime_lose_nothing_and_leave_a_sound_tree(tmp_path, keep_days):
    # The real program under a wall clock that a time service steps (libfaketime reading
    # its offset from a file; the monotonic clock stays real): forward 3 days, back one
    # hour inside a file, forward 3 hours across midnight and back one hour across it.
    exp = racp(tmp_path / "raw.racp", **RAW)
    clock = tmp_path / "clock"
    clock.write_text("+0\n")
    start = _utc("2026-12-13 22:00")  # day 347
    env = dict(
        os.environ,
        TZ="UTC0",
        RADAR_ACQ_TEST_CLOCK=str(start),
        LD_PRELOAD=FAKETIME_LIB,
        FAKETIME_TIMESTAMP_FILE=str(clock),
        FAKETIME_NO_CACHE="1",
        FAKETIME_DONT_FAKE_MONOTONIC="1",
    )
    args = [BINARY, "--cbsim", "--pace", "-rf", str(exp), "--data-dir", "data"]
    if keep_days:
        args += ["--keep-days", keep_days]
    data = tmp_path / "data"
    status = data / "status.json"
    steps = [
        ("+3d", "forward by 3 d 0 h 00 min 00 s"),
        ("+71h", "back by 1 h 00 min 00 s"),
        ("+74h", "forward by 3 h 00 min 00 s"),
        ("+73h", "back by 1 h 00 min 00 s"),
    ]
    recorded = {}  # every data file's bytes as they were before each step
    with open(tmp_path / "console.txt", "w") as console:
        proc = subprocess.Popen(
            args,
            cwd=tmp_path,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=console,
            stderr=subprocess.STDOUT,
        )
        try:
            stored = 0
            for n, (offset, _) in enumerate(steps, start=1):
                stored = _wait_for(
                    "blocks stored",
                    lambda: (s := _status(status))
                    and s["blocks_stored"] >= stored + 4
                    and s["blocks_stored"],
                )
                for path in radarfiles.data_files(data):
                    recorded[path] = open(path, "rb").read()
                clock.write_text(offset + "\n")
                _wait_for(
                    f"step {n} reported", lambda: (s := _status(status)) and s["clock_steps"] >= n
                )
            _wait_for(
                "blocks after the last step",
                lambda: (s := _status(status)) and s["blocks_stored"] >= stored + 8,
            )
        finally:
            proc.send_signal(signal.SIGINT)
            result = proc.wait(timeout=30)
    out = (tmp_path / "console.txt").read_text()
    assert result == 1, out[-2000:]

    for _, text in steps:
        expected = sum(t == text for _, t in steps)
        assert out.count("The clock stepped " + text) == expected, out[-3000:]
    assert out.count("The clock stepped") == len(steps)
    final = _status(status)
    assert final["clock_steps"] == len(steps)
    assert final["last_clock_step"]["seconds"] == pytest.approx(-3600, abs=1)

    # Nothing recorded before a step is gone or changed.
    for path, before in recorded.items():
        assert os.path.exists(path), f"{path} was removed"
        assert open(path, "rb").read()[: len(before)] == before, path
    assert sorted(e.name for e in os.scandir(data) if e.is_dir()) == [
        "d2026347",
        "d2026350",
        "d2026351",
    ]
    # The checker passes the tree without a single warning (no time going back in a file,
    # no file named for another day than its blocks').
    report = io.StringIO()
    assert check.run([str(data)], out=report) == 0, report.getvalue()
    assert "WARN" not in report.getvalue(), report.getvalue()
    for path in radarfiles.data_files(data):
        day = int(os.path.basename(path)[5:8])
        days = {b.header.local.timetuple().tm_yday for b in radarfiles.read_file(path).blocks}
        assert days == {day}, path

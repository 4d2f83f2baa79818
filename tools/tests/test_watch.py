"""The station page: incremental reading of a growing tree, the station's state from the
status file, the page itself in a real browser, and the watcher run against the program."""

import datetime as dt
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import radarfiles
from radarfiles.watch import batch, moments, pictures, webdir
from radarfiles.watch.bins import BIN_S, SELF_FIELDS
from radarfiles.watch.station import station_state
from radarfiles.watch.watcher import LATEST_BLOCKS, Watcher
from filewriter import file_bytes, raw16_block, raw16_experiment, spectra_block
from filewriter import spectra_experiment
from statusdoc import iso, status_doc
from program import BINARY, REPO, needs_program

T0 = 1714730400  # 2024-05-03 10:00:00 UTC, day 124
H, F = 6, 8


def raw_exp(blocks_per_file=4):
    return raw16_experiment(H, 4, blocks_per_file)


def spectra_exp(blocks_per_file=4):
    return spectra_experiment(H, F, blocks_per_file)


def raw_blocks(n, seed):
    rng = np.random.default_rng(seed)
    return [
        raw16_block(rng.integers(-300, 300, (4, H, 2)) + 1j * rng.integers(-300, 300, (4, H, 2)))
        for _ in range(n)
    ]


def echo_spectra(n, height=2, doppler_bin=1, seed=0):
    """Noise of level 1 with an echo 20 dB above it at one height and Doppler bin."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        s = rng.uniform(0.9, 1.1, (2, H, F))
        s[:, height, doppler_bin] += 100.0 * F
        x = np.full((1, H, F), 0.5 + 0.5j)
        out.append(spectra_block(s, x))
    return out


def test_a_pass_reads_only_what_is_new(tmp_path):
    """Files that appear, blocks appended to the file being written (a half-written block
    waits for the next pass), and a broken file reported once; the sums equal what the
    reader gives for the same blocks."""
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    exp = raw_exp()
    blocks = raw_blocks(7, seed=1)
    whole = file_bytes(exp, blocks[:4], t0=T0, dt=2)
    (day / "D2024124000.r").write_bytes(whole)
    growing = file_bytes(exp, blocks[4:7], t0=T0 + 8, dt=2)
    block_len = 24 + exp.block_bytes
    (day / "D2024124001.r").write_bytes(growing[: -block_len - 10])  # 1 block + 2 bytes... cut
    sexp = spectra_exp()
    sp = file_bytes(sexp, echo_spectra(4), t0=T0, dt=2)
    (day / "P2024124000.pdata").write_bytes(sp)
    (day / "P2024124001.pdata").write_bytes(b"not a data file at all, but long enough to parse")

    w = Watcher(tmp_path / "data", tmp_path / "web", clock=lambda: T0 + 20)
    rep = w.run_pass()
    got = {os.path.basename(p): (n, size) for p, n, size in rep.files_read}
    first_len = len(growing) - 2 * block_len
    assert got == {
        "D2024124000.r": (4, len(whole)),
        "D2024124001.r": (1, first_len),
        "P2024124000.pdata": (4, len(sp)),
    }
    assert len(rep.errors) == 1 and "P2024124001.pdata" in rep.errors[0]
    day_web = tmp_path / "web" / "d2024124"
    assert webdir.day_pictures(day_web) == [
        "power.png",
        "moments_ch0.png",
        "moments_ch1.png",
        "cross.png",
    ]
    for name in webdir.day_pictures(day_web):
        assert (day_web / name).read_bytes().startswith(b"\x89PNG")
    assert (tmp_path / "web" / "latest_spectra.png").exists()
    # The moments of the echo (20 dB above the noise in Doppler bin 1 at height 2) reach
    # the day's sums: bin 1 is +prf/F in transform order.
    first = radarfiles.read_file(day / "P2024124000.pdata").header
    _, sv = w.days["d2024124"].kinds["spectra"].bins.means()  # bin, channel, height, field
    f = {name: sv[..., i] for i, name in enumerate(SELF_FIELDS)}
    snr = 10 * np.log10(f["signal"] / (f["noise"] * F))
    np.testing.assert_allclose(snr[:, :, 2], 20.0, atol=0.5)
    np.testing.assert_allclose(f["doppler"][:, :, 2], first.prf_hz / F, rtol=1e-3)
    assert (f["detected"][:, :, 2] == 1).all() and (f["detected"][:, :, 4] == 0).all()

    # The writer completes the half block and appends one more; a new file starts.
    (day / "D2024124001.r").write_bytes(growing)
    (day / "D2024124002.r").write_bytes(file_bytes(exp, blocks[:1], t0=T0 + 40, dt=2))
    rep = w.run_pass()
    got = {os.path.basename(p): (n, size) for p, n, size in rep.files_read}
    assert got == {
        "D2024124001.r": (2, 2 * block_len),
        "D2024124002.r": (1, len(file_bytes(exp, blocks[:1]))),
    }
    assert rep.errors == []  # the broken file is not reported again

    # Nothing new: nothing read, nothing drawn.
    rep = w.run_pass()
    assert rep.files_read == [] and rep.pictures == []

    # The day's sums are the reader's blocks, binned: power per channel and height.
    files = [
        radarfiles.read_file(day / n) for n in ("D2024124000.r", "D2024124001.r", "D2024124002.r")
    ]
    times = np.concatenate([f.times for f in files])
    power = np.concatenate([(np.abs(f.raw) ** 2).mean(axis=1).transpose(0, 2, 1) for f in files])
    bins = np.floor(times / BIN_S)
    t, means = w.days["d2024124"].kinds["raw"].bins.means()
    np.testing.assert_allclose(t, (np.unique(bins) + 0.5) * BIN_S)
    for k, b in enumerate(np.unique(bins)):
        np.testing.assert_allclose(means[k], power[bins == b].mean(axis=0), rtol=1e-5)


def test_a_finished_day_is_closed_and_a_new_one_drawn(tmp_path):
    exp = raw_exp(blocks_per_file=3)
    d1, d2 = tmp_path / "data" / "d2024124", tmp_path / "data" / "d2024125"
    d1.mkdir(parents=True)
    (d1 / "D2024124000.r").write_bytes(file_bytes(exp, raw_blocks(1, 2), t0=T0))
    w = Watcher(tmp_path / "data", tmp_path / "web", clock=lambda: T0)
    w.run_pass()
    # The last file of the day gets one more block after the next day has begun, and is
    # closed there short of its three blocks: the day is complete all the same.
    (d1 / "D2024124000.r").write_bytes(file_bytes(exp, raw_blocks(2, 2), t0=T0))
    d2.mkdir()
    (d2 / "D2024125000.r").write_bytes(file_bytes(exp, raw_blocks(1, 3), t0=T0 + 86400))
    rep = w.run_pass()
    assert sorted((os.path.basename(p), n) for p, n, _ in rep.files_read) == [
        ("D2024124000.r", 1),
        ("D2024125000.r", 1),
    ]
    assert "d2024124" in w.done_days and list(w.days) == ["d2024125"]
    top = (tmp_path / "web" / "index.html").read_text()
    assert "d2024125/power.png" in top and "href='d2024124/index.html'" in top
    old = (tmp_path / "web" / "d2024124" / "index.html").read_text()
    assert "src='power.png?v=" in old and "href='../d2024125/index.html'" in old
    assert "id='banner'" not in old and "refresh" not in old  # an archive, not live


def status(now, state="acquiring", last=-3.0, updated=-1.0, **extra):
    """The simulator's status, before the later fields, with the figures the page shows."""
    fields = dict(
        source="cbsim",
        experiment="SIMSPEC",
        pid=1,
        started=iso(now - 3600),
        blocks_stored_today=1234,
        blocks_not_stored_today=7,
        free_disk_bytes=52_300_000_000,
        processing_ms={"last": 3.1, "mean": 2.5, "max": 9.0},
        block_acquisition_ms=76.8,
        processing_load=2.5 / 76.8,
        restarts=2,
        resyncs=1,
        last_restart={"time": iso(now - 5400), "cause": "no block for 100 s from cbsim"},
    )
    return status_doc(now, state, last, updated, later=False, **dict(fields, **extra))


NOW = T0 + 7200.0


@pytest.mark.parametrize(
    "st, level, words",
    [
        (status(NOW), "healthy", "Recording, last block 3 s ago"),
        (status(NOW, last=-600), "down", "DOWN: no block for 600 s (more than 100 s)"),
        (status(NOW, updated=-900, last=-900), "down", "status was not updated for 900 s"),
        (
            status(NOW, last=None, started=iso(NOW - 400)),
            "down",
            "no block since acquisition began",
        ),
        (
            status(NOW, state="waiting", last=-40000, window={"start": "06:00", "end": "18:00"}),
            "waiting",
            "Waiting for the daily window 06:00 to 18:00",
        ),
        (
            status(NOW, state="storage_failing", storage_fail_reason="No space left on device"),
            "degraded",
            "DEGRADED: storage failing: No space left on device",
        ),
        (status(NOW, state="restarting", last=-30), "degraded", "DEGRADED: restarting the source"),
        (status(NOW, state="ending"), "ended", "Ended: the run has ended"),
        (None, "unknown", "status file unreadable: no such file"),
        ("{ half a fi", "unknown", "status file unreadable: not JSON"),
    ],
)
def test_station_state_in_words(tmp_path, st, level, words):
    path = tmp_path / "status.json"
    if st is not None:
        path.write_text(st if isinstance(st, str) else json.dumps(st))
    s = station_state(str(path), NOW)
    assert s.level == level and words in s.headline, s.headline
    if isinstance(st, dict):
        rows = dict(s.rows)
        assert rows["blocks today"] == "1234 stored, 7 not stored"
        assert rows["free disk"] == "52.3 GB"
        assert rows["processing load"].startswith("3% of real time")
        assert rows["restarts"].endswith(": no block for 100 s from cbsim")
        assert rows["resynchronisations"] == "1"


def test_day_pictures_span_the_station_day_and_keep_their_background(tmp_path):
    """From the first pass the day pictures' time axis is the station's whole local day,
    so a pass that adds blocks draws over the kept background (the colour limits only
    widen, and here they need not); blocks past the end of the local day (a clock
    change) widen the axis to show them."""
    import matplotlib.dates as mdates
    from radarfiles import daily

    daily._FRAMES.clear()
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    exp = spectra_exp(blocks_per_file=4)
    blocks = echo_spectra(1) * 4  # every bin alike: the colour limits stay as they are
    (day / "P2024124000.pdata").write_bytes(file_bytes(exp, blocks, t0=T0, dt=30))
    w = Watcher(tmp_path / "data", tmp_path / "web", clock=lambda: T0)
    w.run_pass()
    frame = daily._FRAMES[(("moments", 0), 4, (12, 13))]
    # The files' zone is UTC-05:00: the station's 3 May is 05:00 to 05:00 UTC.
    start = mdates.date2num(dt.datetime(2024, 5, 3, 5, tzinfo=dt.timezone.utc))
    np.testing.assert_allclose(frame.axes[0].get_xlim(), (start, start + 1))
    drawn = frame.kept.full_drawings
    (day / "P2024124001.pdata").write_bytes(file_bytes(exp, blocks, t0=T0 + 3600, dt=30))
    rep = w.run_pass()
    assert rep.blocks == 4 and frame.kept.full_drawings == drawn
    # The limits the colour bars show are the day's, kept for the next pass to widen.
    memory = pictures._limits(tmp_path / "web" / "d2024124", "moments_ch0.png")
    bar = frame.colorbars[0]
    assert memory["snr"] == (bar.norm.vmin, bar.norm.vmax)
    late = T0 + 20 * 3600  # 01:00 on 4 May station time, in a file of 3 May
    (day / "P2024124002.pdata").write_bytes(file_bytes(exp, blocks, t0=late, dt=30))
    w.run_pass()
    lo, hi = frame.axes[0].get_xlim()
    assert lo == pytest.approx(start) and hi > mdates.date2num(
        dt.datetime.fromtimestamp(late + 90, dt.timezone.utc)
    )


def test_page_shows_state_and_warns_when_stale(tmp_path):
    (tmp_path / "data").mkdir()
    status_path = tmp_path / "data" / "status.json"
    status_path.write_text(json.dumps(status(NOW)))
    w = Watcher(tmp_path / "data", tmp_path / "web", clock=lambda: NOW)
    w.run_pass()
    page = (tmp_path / "web" / "index.html").read_text()
    assert "class='banner healthy'" in page and "1234 stored, 7 not stored" in page
    assert "No data files yet" in page and "http-equiv='refresh'" in page
    status_path.write_text(json.dumps(status(NOW, last=-300)))
    w.write_page()
    page = (tmp_path / "web" / "index.html").read_text()
    assert "class='banner down'" in page and "DOWN: no block for 300 s" in page


def test_every_output_file_is_renamed_into_place(tmp_path, monkeypatch):
    """A web server must never see a partly written file: every page and picture goes
    under its final name only by a rename, and no temporary file is left."""
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    (day / "D2024124000.r").write_bytes(file_bytes(raw_exp(), raw_blocks(2, 5), t0=T0))
    (day / "P2024124000.pdata").write_bytes(file_bytes(spectra_exp(), echo_spectra(2), t0=T0))
    web = tmp_path / "web"
    renamed = []
    real_replace = os.replace

    def replace(src, dst):
        renamed.append(os.fspath(dst))
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    w = Watcher(tmp_path / "data", web, clock=lambda: T0)
    w.run_pass()
    written = sorted(os.path.join(r, n) for r, _, names in os.walk(web) for n in names)
    assert written == sorted(set(renamed))
    assert not any(os.path.basename(p).startswith(".") for p in written)


def quicklook_watch(data_dir, *args):
    from radarfiles import quicklook

    return quicklook.main(["--watch", str(data_dir), *args])


def radar_watch(data_dir, *args):
    from radarfiles.watch import cli

    return cli.main([str(data_dir), *args])


@pytest.mark.parametrize("command", [radar_watch, quicklook_watch])
def test_command_line(tmp_path, capsys, command):
    """radar-watch and its older name radar-quicklook --watch: the same command."""
    assert command(tmp_path / "none", "-o", str(tmp_path / "web"), "--once") == 2
    assert "no such directory" in capsys.readouterr().out
    with pytest.raises(SystemExit) as e:
        command(tmp_path, "-o", str(tmp_path / "web"), "--every", "0")
    assert e.value.code == 2
    (tmp_path / "data").mkdir()
    assert command(tmp_path / "data", "-o", str(tmp_path / "web"), "--once") == 0
    assert "pass 1: 0 files" in capsys.readouterr().out
    assert "No data files yet" in (tmp_path / "web" / "index.html").read_text()


# ---------------------------------------------------------------- against the program


def read_lines_until(proc, pattern, timeout=60):
    """Lines of the watcher's output up to the first that matches ``pattern``."""
    lines, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if re.search(pattern, line):
            return lines
    raise AssertionError(f"no line matching {pattern!r} in {lines}")


@needs_program
def test_watcher_follows_a_tree_that_grows_while_it_runs(tmp_path):
    """The paced simulator records thirty spectra blocks (about five seconds), twice, while
    the watcher makes a pass every 1.2 s: every block is read exactly once over all passes,
    the pictures appear and are renewed, the state comes from the program's own status
    file (recording while it runs, ending after), and a pass without new blocks reads
    nothing."""
    cwd = tmp_path / "station"
    cwd.mkdir()
    data, web = cwd / "data", tmp_path / "web"
    data.mkdir()
    watcher = subprocess.Popen(
        [
            sys.executable,
            os.path.join(REPO, "tools", "radar-quicklook"),
            "--watch",
            str(data),
            "-o",
            str(web),
            "--every",
            "0.02",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    program = None
    try:
        lines = read_lines_until(watcher, r"^pass 1: 0 files")
        assert "No data files yet" in (web / "index.html").read_text()
        snr = web / "d{}".format(time.strftime("%Y%j")) / "moments_ch0.png"
        stamps, levels = [], set()
        for run in range(2):
            program = subprocess.Popen(
                [
                    BINARY,
                    "--cbsim",
                    "--pace",
                    "-rf",
                    os.path.join(REPO, "examples", "spectra.racp"),
                    "--blocks",
                    "30",
                ],
                cwd=cwd,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            while program.poll() is None:
                time.sleep(0.2)
                if (data / "status.json").exists():
                    levels.add(station_state(str(data / "status.json"), time.time()).level)
            assert program.wait(timeout=60) == 0, program.stdout.read()
            # The next pass may have begun before the run ended; the one after it has not.
            lines += read_lines_until(watcher, r"^pass ")
            lines += read_lines_until(watcher, r": 0 files, 0 new blocks")
            stamps.append(snr.stat().st_mtime_ns)
        watcher.send_signal(signal.SIGTERM)
        out, _ = watcher.communicate(timeout=30)
        lines += out.splitlines()
    finally:
        for p in (watcher, program):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    assert watcher.returncode == 0, lines
    assert "station page ends" in lines[-1]
    assert not [ln for ln in lines if ln.startswith("ERROR")], lines
    read = [
        int(m.group(1))
        for m in (re.match(r"pass \d+: \d+ files, (\d+) new blocks", ln) for ln in lines)
        if m
    ]
    stored = sum(len(radarfiles.read_file(p).blocks) for p in radarfiles.data_files(data))
    assert stored == 60 and sum(read) == stored, lines
    assert sum(1 for n in read if n) >= 2, lines
    assert stamps[0] < stamps[1], "the day pictures were not renewed"
    assert "healthy" in levels, levels  # recording, from the program
    page = (web / "index.html").read_text()
    assert "moments_ch0.png?v=" in page and "latest_spectra.png?v=" in page
    assert "Ended: the run has ended" in page  # its last state


# ---------------------------------------------------------------- in a real browser

CHROMIUM = shutil.which("chromium")


def chromium(url, tmp_path, *args):
    profile = tmp_path / f"profile{len(os.listdir(tmp_path))}"
    cmd = [
        CHROMIUM,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
        "--window-size=1200,1000",
        "--virtual-time-budget=3000",
        *args,
        url,
    ]
    return subprocess.run(
        cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120
    )


@pytest.fixture
def served(tmp_path):
    """A station page served over HTTP by python3 -m http.server on a free port."""
    web = tmp_path / "web"
    web.mkdir()
    server = subprocess.Popen(
        [
            sys.executable,
            "-u",
            "-m",
            "http.server",
            "0",
            "--bind",
            "127.0.0.1",
            "--directory",
            str(web),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    try:
        port = re.search(r"port (\d+)", server.stdout.readline()).group(1)
        yield web, f"http://127.0.0.1:{port}/index.html"
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium is not installed")
def test_page_in_headless_chromium(tmp_path, served):
    """The page as a browser shows it: every picture loads (none broken), the state text is
    there, the banner is green while blocks arrive and turns red once they stop."""
    web, url = served
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    # Twelve hours of spectra with a two-hour pause, and of raw data: the day pictures
    # span the whole station day, so the data must fill a good part of it.
    for n in range(3):
        (day / f"P2024124{n:03d}.pdata").write_bytes(
            file_bytes(
                spectra_exp(blocks_per_file=40),
                echo_spectra(40, seed=n),
                t0=T0 + n * 14400 + (7200 if n == 2 else 0),
                dt=360,
            )
        )
    (day / "D2024124000.r").write_bytes(file_bytes(raw_exp(40), raw_blocks(40, 1), t0=T0, dt=1080))
    status_path = tmp_path / "data" / "status.json"
    now = time.time()
    status_path.write_text(json.dumps(status(now)))
    w = Watcher(tmp_path / "data", web)
    w.run_pass()

    res = chromium(url, tmp_path, "--dump-dom")
    assert res.returncode == 0, res.stderr[-2000:]
    dom = res.stdout
    states = re.findall(r"<img [^>]*data-state=\"(\w+)\"", dom)
    imgs = re.findall(r"<img ", dom)
    assert len(imgs) == 6 and states == ["loaded"] * 6, dom
    assert re.search(
        r"banner healthy\">Recording, last block <span class=\"age\">\d+ s</span> ago", dom
    ), dom
    assert "1234 stored, 7 not stored" in dom and "no block for 100 s from cbsim" in dom

    shot = tmp_path / "page.png"
    res = chromium(url, tmp_path, f"--screenshot={shot}")
    assert res.returncode == 0 and shot.exists(), res.stderr[-2000:]
    keep = os.environ.get("RADAR_PAGE_SHOTS")
    if keep:  # to look at the page by hand
        shutil.copy(shot, os.path.join(keep, "page.png"))
    import matplotlib.image

    px = matplotlib.image.imread(str(shot))[..., :3]
    # The banner's colour (the median leaves its white letters out).
    np.testing.assert_allclose(
        np.median(px[5:40].reshape(-1, 3), axis=0), np.array([46, 125, 50]) / 255, atol=0.03
    )
    # The pictures: colour-map pixels (strongly coloured) cover a good part of the view,
    # which broken-image icons and text never do.
    body = px[150:]
    colourful = (body.max(axis=-1) - body.min(axis=-1)) > 0.25
    assert colourful.mean() > 0.15, colourful.mean()

    # The station stops: the next page (and the banner) says so in red.
    status_path.write_text(json.dumps(status(now, last=-600, updated=-1)))
    w.write_page()
    dom = chromium(url, tmp_path, "--dump-dom").stdout
    assert "banner down" in dom and re.search(r"DOWN: no block for \d+ s", dom), dom
    shot2 = tmp_path / "stale.png"
    chromium(url, tmp_path, f"--screenshot={shot2}")
    px = matplotlib.image.imread(str(shot2))[..., :3]
    np.testing.assert_allclose(
        np.median(px[5:40].reshape(-1, 3), axis=0), np.array([198, 40, 40]) / 255, atol=0.03
    )
    if keep:
        shutil.copy(shot2, os.path.join(keep, "stale.png"))


# ---------------------------------------------------------------- packaging

PACKAGING = os.path.join(REPO, "packaging")
# The metric names the program's --metrics file carries.
AGREED_METRICS = {
    "radar_acq_info",
    "radar_acq_state",
    "radar_acq_start_time_seconds",
    "radar_acq_last_block_timestamp_seconds",
    "radar_acq_last_stored_timestamp_seconds",
    "radar_acq_blocks_acquired_total",
    "radar_acq_blocks_stored_total",
    "radar_acq_blocks_not_stored_total",
    "radar_acq_bytes_written_today",
    "radar_acq_free_disk_bytes",
    "radar_acq_processing_seconds",
    "radar_acq_block_acquisition_seconds",
    "radar_acq_processing_load",
    "radar_acq_restarts_total",
    "radar_acq_resyncs_total",
    "radar_acq_updated_timestamp_seconds",
    "radar_acq_watchdog_seconds",
    "radar_acq_acquiring_since_timestamp_seconds",
    "radar_acq_last_not_stored_timestamp_seconds",
    "radar_acq_last_restart_timestamp_seconds",
}


def program_metric_names(tmp_path):
    """The names in the metrics file of a short simulated run."""
    if not os.access(BINARY, os.X_OK):
        return None
    metrics = tmp_path / "m.prom"
    subprocess.run(
        [
            BINARY,
            "--cbsim",
            "-rf",
            os.path.join(REPO, "examples", "spectra.racp"),
            "--blocks",
            "2",
            "--metrics",
            str(metrics),
        ],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=60,
    )
    if not metrics.exists():
        return None
    return {m.group(1) for m in re.finditer(r"^(radar_acq_\w+)[{ ]", metrics.read_text(), re.M)}


def test_dashboard_names_only_metrics_the_program_writes(tmp_path):
    with open(os.path.join(PACKAGING, "radar-acq-dashboard.json"), encoding="utf-8") as fh:
        dash = json.load(fh)
    exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
    exprs += [v["definition"] for v in dash["templating"]["list"]]
    used = {n for e in exprs for n in re.findall(r"radar_acq_\w+", e)}
    written = program_metric_names(tmp_path) or AGREED_METRICS
    # The program leaves a figure out until it is known (free disk space before the first
    # measurement, the times before the first block); these must still be agreed names.
    later = {
        "radar_acq_free_disk_bytes",
        "radar_acq_last_block_timestamp_seconds",
        "radar_acq_last_stored_timestamp_seconds",
        "radar_acq_acquiring_since_timestamp_seconds",
        "radar_acq_last_not_stored_timestamp_seconds",
        "radar_acq_last_restart_timestamp_seconds",
    } & AGREED_METRICS
    assert used <= written | later, used - written
    # What the station engineer asked for: blocks per minute, blocks not stored,
    # processing load, free disk, restarts.
    assert {
        "radar_acq_blocks_stored_total",
        "radar_acq_blocks_not_stored_total",
        "radar_acq_processing_load",
        "radar_acq_free_disk_bytes",
        "radar_acq_restarts_total",
    } <= used
    assert all(p["datasource"]["uid"] == "${DS_PROMETHEUS}" for p in dash["panels"])
    assert [i["name"] for i in dash["__inputs"]] == ["DS_PROMETHEUS"]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze")
def test_page_service_unit_verifies(tmp_path):
    """The unit as systemd reads it, with the command pointed at this checkout's tool (the
    install step writes the paths of its prefix into the template)."""
    with open(os.path.join(PACKAGING, "radar-acq-page.service.in"), encoding="utf-8") as fh:
        unit = fh.read()
    assert "/radar-watch ${RADAR_PAGE_DATA} " in unit
    paths = {
        "RADAR_BINDIR": "/usr/bin",
        "RADAR_DEFAULT_FILE": "/etc/default/radar-acq",
        "RADAR_SYSCONFDIR": "/etc",
        "RADAR_DOCDIR": "/usr/share/doc/radar-acq",
    }
    unit = re.sub(r"@(\w+)@", lambda m: paths[m.group(1)], unit)
    unit = re.sub(r"ExecStart=\S+", "ExecStart=" + os.path.join(REPO, "tools", "radar-watch"), unit)
    (tmp_path / "radar-acq-page.service").write_text(unit)
    # The man page it names is installed with the package, not in the checkout.
    res = subprocess.run(
        ["systemd-analyze", "verify", "--man=no", str(tmp_path / "radar-acq-page.service")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert res.returncode == 0, res.stdout + res.stderr


# ---------------------------------------------------------------- reading and reducing


def noisy_spectra(n, seed):
    """Spectra of summed periodograms (scattered noise, an echo at one height): a noise
    level taken from fewer of them comes out different."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        s = rng.gamma(4.0, 0.25, (2, H, F))
        s[:, 3, 2] += 20.0
        x = (rng.normal(size=(1, H, F)) + 1j * rng.normal(size=(1, H, F))) * 0.3
        out.append(spectra_block(s, x))
    return out


def day_means(w, kind="spectra"):
    ks = w.days["d2024124"].kinds[kind]
    t, sv = ks.bins.means()
    cross = ks.cross_bins.means()[1] if ks.cross_bins is not None else None
    return t, sv, cross


def test_a_bin_split_by_a_pass_is_estimated_from_all_its_blocks(tmp_path):
    """A pass that ends inside a time bin shows that bin from the blocks it has; the next
    pass takes the bin's moments again from all its blocks instead of adding a second
    estimate, so the pictures do not mark where a pass ended."""
    exp = spectra_exp(blocks_per_file=6)
    blocks = noisy_spectra(12, seed=4)
    files = {
        f"P2024124{n:03d}.pdata": file_bytes(exp, blocks[6 * n : 6 * n + 6], t0=T0 + 6 * n, dt=1)
        for n in range(2)
    }  # both in one 15-s bin
    runs = {}
    for name, passes in (
        ("split", [["P2024124000.pdata"], ["P2024124001.pdata"]]),
        ("whole", [list(files)]),
    ):
        day = tmp_path / name / "d2024124"
        day.mkdir(parents=True)
        w = Watcher(tmp_path / name, tmp_path / (name + "web"), clock=lambda: T0)
        for k, names in enumerate(passes):
            for n in names:
                (day / n).write_bytes(files[n])
            w.run_pass()
            if k == 0 and len(passes) > 1:  # the bin from its first 6 blocks
                partial = day_means(w)
                assert len(partial[0]) == 1 and np.isfinite(partial[1][..., 1]).all()
        runs[name] = day_means(w)
    for a, b in zip(runs["split"], runs["whole"]):
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=0)
    # The first estimate did differ: the test splits where it matters.
    assert not np.allclose(partial[1][..., 1], runs["whole"][1][..., 1], rtol=1e-3, atol=0)


def test_a_chain_broken_after_good_blocks_is_reported_once(tmp_path):
    """The good blocks before a broken header count, and the file is reported in the pass
    that finds it, even when a later file already says it is finished."""
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    exp = spectra_exp()
    data = bytearray(file_bytes(exp, echo_spectra(4), t0=T0, dt=2))
    bytes_path = day / "P2024124000.pdata"
    bytes_path.write_bytes(bytes(data))
    offset = radarfiles.read_file(bytes_path).blocks[2].offset
    data[offset + 6] ^= 0x7F  # block 2 claims another number
    bytes_path.write_bytes(bytes(data))
    (day / "P2024124001.pdata").write_bytes(file_bytes(exp, echo_spectra(4), t0=T0 + 8, dt=2))
    w = Watcher(tmp_path / "data", tmp_path / "web", clock=lambda: T0)
    rep = w.run_pass()
    got = {os.path.basename(p): n for p, n, _ in rep.files_read}
    assert got == {"P2024124000.pdata": 2, "P2024124001.pdata": 4}
    assert len(rep.errors) == 1 and "P2024124000.pdata: block 2" in rep.errors[0]
    assert w.run_pass().errors == []


def spectra_of(heights, blocks_per_file=5):
    exp = spectra_experiment(heights, F, blocks_per_file)
    rng = np.random.default_rng(heights)

    def blocks(n):
        return [
            spectra_block(
                rng.gamma(4.0, 0.25, (2, heights, F)) + 10.0 * (np.arange(F) == 2),
                rng.normal(size=(1, heights, F)) + 0.3j,
            )
            for _ in range(n)
        ]

    return exp, blocks


def watch_passes(root, passes):
    """Every pass writes its files, then runs; returns what each pass read and reported
    and what the pictures would be drawn from."""
    w = Watcher(root / "data", root / "web", clock=lambda: T0)
    day = root / "data" / "d2024124"
    day.mkdir(parents=True)
    out = []
    for files in passes:
        for name, data in files:
            (day / name).write_bytes(data)
        rep = w.run_pass()
        ks = w.days["d2024124"].kinds["spectra"]
        latest = [np.concatenate(p)[-LATEST_BLOCKS:] for p in zip(*ks.latest)]
        out.append(
            (
                [(os.path.basename(p), n, b) for p, n, b in rep.files_read],
                [e.replace(str(root), "") for e in rep.errors],
                ks.bins.means(),
                ks.cross_bins.means(),
                ks.latest_path[len(str(root)) :],
                latest,
                ks.first.heights_km.size,
            )
        )
    return out


@pytest.mark.parametrize(
    "limits",
    [(), ((batch, "BATCH_BYTES", 1), (moments, "CHUNK_BYTES", 1))],
    ids=["usual memory", "tiny memory"],
)
def test_batched_reading_equals_reading_file_by_file(tmp_path, monkeypatch, limits):
    """New spectra files are read and summed in batches; unusual files in the middle of a
    batch (a broken chain, a file that is not a data file, another zone, another layout,
    a half-written file) are read on their own, in recording order: every number is
    the one reading file by file gives, bit for bit."""
    for module, name, value in limits:
        monkeypatch.setattr(module, name, value)
    exp, blocks = spectra_of(H)
    other, other_blocks = spectra_of(9)

    def name(n):
        return f"P2024124{n:03d}.pdata"

    files = {n: file_bytes(exp, blocks(5), t0=T0 + 4 * n, dt=1) for n in range(22)}
    broken = bytearray(files[3])
    broken[len(broken) - 3 * (24 + exp.block_bytes) + 6] ^= 0x11  # block 2's number
    files[3] = bytes(broken)
    files[5] = b"P" * 300  # not a data file
    files[7] = file_bytes(exp, blocks(5), t0=T0 + 28, dt=1, tz=-60)  # another zone
    for n in (9, 10):
        files[n] = file_bytes(other, other_blocks(5), t0=T0 + 4 * n, dt=1)
    growing = files[20]
    passes = [
        [(name(n), files[n]) for n in range(14)],
        [(name(n), files[n]) for n in range(14, 20)] + [(name(20), growing[:-100])],
        [(name(20), growing), (name(21), files[21])],
    ]

    batches = []
    real = batch.read_batch

    def counted(*args):
        got, k = real(*args)
        batches.append(0 if got is None else len(got.cursors))
        return got, k

    monkeypatch.setattr(batch, "read_batch", counted)
    monkeypatch.setattr(pictures, "draw_day_pictures", lambda *a, **k: [])
    monkeypatch.setattr(pictures, "draw_latest_spectra", lambda *a, **k: [])
    batched = watch_passes(tmp_path / "batched", passes)
    assert sum(batches) >= 12 and (max(batches) > 1) == (not limits)
    monkeypatch.setattr(batch.Template, "of", classmethod(lambda cls, first, head: None))
    single = watch_passes(tmp_path / "single", passes)

    assert [len(e) for _, e, *_ in batched] == [2, 0, 0]  # the broken and the bad file
    assert batched[0][0][3][:2] == (name(3), 2)  # its blocks before the break

    def same(a, b):
        if isinstance(a, (list, tuple)):
            assert len(a) == len(b)
            for x, y in zip(a, b):
                same(x, y)
        elif isinstance(a, np.ndarray):
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)
        else:
            assert a == b

    same(batched, single)


def test_moments_taken_meanwhile_go_in_as_if_taken_in_turn(tmp_path, monkeypatch):
    """The moments of complete bins are taken in a worker thread while files are read;
    with a slow worker, jobs pile up, wait, and are taken back by the reading thread at
    the end. The day's numbers are the ones taken one after another in the reading
    thread, a bin held over a pass boundary included."""
    import threading

    monkeypatch.setattr(moments, "CHUNK_BYTES", 1)  # a job for every complete bin
    monkeypatch.setattr(pictures, "draw_day_pictures", lambda *a, **k: [])
    monkeypatch.setattr(pictures, "draw_latest_spectra", lambda *a, **k: [])
    exp, blocks = spectra_of(H)
    files = [
        (f"P2024124{n:03d}.pdata", file_bytes(exp, blocks(5), t0=T0 + 5 * n, dt=1))
        for n in range(30)
    ]
    passes = [files[:13], files[13:]]  # the pass boundary falls inside a bin

    monkeypatch.setattr(moments, "MOMENT_JOBS", 0)  # each job waited for at once
    in_turn = watch_passes(tmp_path / "in_turn", passes)

    monkeypatch.setattr(moments, "MOMENT_JOBS", 3)
    real = moments.OpenBins._moments
    where = []

    def slow(self, *args):
        worker = threading.current_thread() is not threading.main_thread()
        where.append(worker)
        if worker:
            time.sleep(0.02)
        return real(self, *args)

    monkeypatch.setattr(moments.OpenBins, "_moments", slow)
    meanwhile = watch_passes(tmp_path / "meanwhile", passes)
    assert any(where) and not all(where)  # both threads took some

    for a, b in zip(in_turn, meanwhile):
        for x, y in zip(a[2] + a[3], b[2] + b[3]):  # day bins: self and cross
            np.testing.assert_array_equal(x, y)


def test_outputs_that_may_not_be_replaced_are_reported_once_and_the_rest_is_written(tmp_path):
    # A link out of the web directory at the top page's name and a stranger's file at a
    # day picture's name: both left byte for byte (and what the link leads to), each named
    # once; the day page and the other pictures are still written, pass after pass.
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    exp = spectra_exp()
    (day / "P2024124000.pdata").write_bytes(file_bytes(exp, echo_spectra(4), t0=T0))
    web, outside = tmp_path / "web", tmp_path / "outside"
    (web / "d2024124").mkdir(parents=True)
    outside.mkdir()
    (outside / "site.html").write_text("<!DOCTYPE html> another site's page")
    os.symlink(outside / "site.html", web / "index.html")
    (web / "d2024124" / "cross.png").write_bytes(b"a stranger's notes")
    out = []
    w = Watcher(tmp_path / "data", web, clock=lambda: T0)
    for n in range(3):
        (day / f"P2024124{n + 1:03d}.pdata").write_bytes(
            file_bytes(exp, echo_spectra(4, seed=n), t0=T0 + 600 * (n + 1))
        )
        out += w.run_pass().errors
    assert len(out) == 2, out
    assert any("web/index.html: not written: is a symbolic link" in e for e in out)
    assert any("cross.png: not written: is not an earlier .png output" in e for e in out)
    assert os.readlink(web / "index.html") == str(outside / "site.html")
    assert (outside / "site.html").read_text() == "<!DOCTYPE html> another site's page"
    assert (web / "d2024124" / "cross.png").read_bytes() == b"a stranger's notes"
    page = (web / "d2024124" / "index.html").read_text()
    assert "moments_ch0.png" in page and (web / "d2024124" / "moments_ch0.png").exists()
    assert not [n for _, _, names in os.walk(web) for n in names if n.startswith(".")]

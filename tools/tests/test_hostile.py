"""Damaged and hostile files (hostile.CASES) through every tool: each file is named once
on one line with its reason, never with a traceback; the good files around it give all
their blocks; no tool hangs (a timeout on every run) or takes more memory than the good
files justify (every run under an address-space limit)."""

import os
import resource
import signal
import subprocess
import sys
import warnings

import pytest

import radarfiles
from radarfiles import FormatError, check
from radarfiles.watch.watcher import Watcher
from radarfiles.export import read_export
from radarfiles.reader import DamagedFileWarning
import hostile
from hostile import CASES, SPACING, T0, hostile_tree

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Far below the gigabytes the hostile headers announce, well above what the tools need
# for the small good files (about 200 MB).
MEMORY_LIMIT = 768 << 20
TIMEOUT_S = 300


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def tool(module, *args, cwd):
    env = dict(os.environ, PYTHONPATH=TOOLS, OPENBLAS_NUM_THREADS="1")
    res = subprocess.run(
        [sys.executable, "-m", f"radarfiles.{module}", *map(str, args)],
        cwd=cwd,
        env=env,
        preexec_fn=limited,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=TIMEOUT_S,
    )
    return res.returncode, res.stdout + res.stderr


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    paths, blocks = hostile_tree(root / "data")
    return root, {case: os.path.basename(p) for case, p in paths.items()}, blocks


def lines_naming(output, name):
    return [ln for ln in output.splitlines() if name in ln]


def assert_each_named_once(output, names, prefix):
    assert "Traceback" not in output, output[-3000:]
    for case, name in names.items():
        found = lines_naming(output, name)
        assert len(found) == 1, (case, found)
        assert found[0].startswith(prefix) and found[0].count(name) == 1, (case, found)


def test_check_reports_every_hostile_file(tree):
    root, names, _ = tree
    result, out = tool("check", "-q", "data", cwd=root)
    assert result == 1 and "Traceback" not in out, out
    for case, name in names.items():
        assert any(ln.startswith("ERROR") for ln in lines_naming(out, name)), (case, out)


@pytest.mark.parametrize("kind", ["spectra", "raw"])
def test_export_holds_the_good_blocks(tree, kind):
    root, names, blocks = tree
    out_nc = root / f"export_{kind}.nc"
    result, out = tool("export", "data", "--kind", kind, "-o", out_nc, cwd=root)
    ours = {c: n for c, n in names.items() if dict((c, k) for c, k, *_ in CASES)[c] == kind}
    assert result == 0, out
    assert_each_named_once(out, ours, "WARNING")
    ds = read_export(root / f"export_{kind}_2024124.nc")
    assert ds.sizes["time"] == blocks[kind]
    # Of the hostile files only the one whose blocks before a break stand.
    used = {os.path.basename(f) for f in ds["file"].values}
    assert used & set(names.values()) == (
        {names["block 3 numbered 77"]} if kind == "spectra" else set()
    )


def test_day_pictures_hold_the_good_blocks(tree, monkeypatch):
    root, names, blocks = tree
    result, out = tool("quicklook", "--day", "data", "-o", root / "day", cwd=root)
    assert result == 0, out
    assert_each_named_once(out, names, "WARNING")
    pngs = sorted(os.listdir(root / "day"))
    assert pngs == [
        "d2024124_ch0_moments.png",
        "d2024124_ch1_moments.png",
        "d2024124_cross.png",
        "d2024124_power.png",
    ]
    # The numbers behind them, from the same tree in this process.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from radarfiles import daily

        prod = daily.day_products(str(root / "data"), (2024, 124), "spectra")
    assert prod.sizes["time"] == blocks["spectra"]
    assert all(issubclass(w.category, DamagedFileWarning) for w in caught)


def test_file_pictures_skip_what_cannot_be_read(tree):
    root, names, _ = tree
    result, out = tool("quicklook", "data", "-o", root / "files", cwd=root)
    assert result == 1  # some files could not be drawn at all
    broken = names.pop("block 3 numbered 77")
    # Drawn from its first three blocks, with a warning, as the day pictures do.
    assert (root / "files" / (broken.split(".")[0] + "_spectra.png")).exists()
    assert len(lines_naming(out, broken)) == 1 and "WARNING" in lines_naming(out, broken)[0]
    names.pop("spectra channels 2 -> 3")  # a spectra file alone: drawn as it says
    assert_each_named_once(out, names, "ERROR")


def test_watcher_pass_completes(tree):
    root, names, _ = tree
    result, out = tool("quicklook", "--watch", "data", "-o", root / "web", "--once", cwd=root)
    assert result == 1, out  # a file could not be read
    assert_each_named_once(out, names, "ERROR")
    assert (root / "web" / "index.html").exists()


@pytest.mark.parametrize("case,kind,how,kept", CASES, ids=[c[0] for c in CASES])
def test_reader_and_open_tree(tmp_path, case, kind, how, kept):
    """Each case alone between two good files: the reader raises its format error (never
    another exception), the checker names it, open_tree warns once and keeps the rest."""
    paths, blocks = hostile_tree(tmp_path, [(case, kind, how, kept)])
    path = paths[case]
    alarm = signal.signal(signal.SIGALRM, lambda *a: pytest.fail("hung"))
    signal.alarm(60)
    try:
        if case not in ("raw channels 2 -> 10", "spectra channels 2 -> 3"):
            with pytest.raises(FormatError) as err:
                radarfiles.read_file(path)
            assert str(err.value).count(os.path.basename(path)) == 1
        rep = check.check_file(path)
        assert rep.errors or case == "spectra channels 2 -> 3"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ds = radarfiles.open_tree(tmp_path, kind=kind)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, alarm)
    texts = [str(w.message) for w in caught]
    assert len(texts) == 1 and texts[0].count(os.path.basename(path)) == 1, texts
    assert caught[0].category is DamagedFileWarning
    assert ds.sizes["time"] == blocks[kind]


def test_watcher_over_a_tree_into_which_hostile_files_appear(tmp_path):
    """Good files, then every hostile file and one more good file, then one more good
    file: each hostile file is reported in the pass it appears, once, and every pass reads
    the new good blocks and writes the page."""
    data, web = tmp_path / "data", tmp_path / "web"
    day = data / "d2024124"
    day.mkdir(parents=True)
    w = Watcher(data, web, clock=lambda: T0 + 3 * 3600)
    number = {"raw": 0, "spectra": 0}

    def add_good(kind):
        (day / hostile.name(kind, number[kind])).write_bytes(
            hostile.good_file(kind, T0 + SPACING * number[kind], seed=number[kind])
        )
        number[kind] += 1

    add_good("spectra"), add_good("raw")
    first = w.run_pass()
    assert not first.errors and first.blocks == 2 * hostile.BLOCKS
    page = (web / "index.html").read_text()

    expected = {}
    for case, kind, how, kept in CASES:
        made = hostile.good_file(kind, T0 + SPACING * number[kind], seed=number[kind])
        expected[case] = write_hostile_at(day, kind, number[kind], how, made)
        number[kind] += 1
        add_good(kind)
    alarm = signal.signal(signal.SIGALRM, lambda *a: pytest.fail("hung"))
    signal.alarm(120)
    try:
        second = w.run_pass()
        add_good("spectra")
        third = w.run_pass()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, alarm)
    for case, path in expected.items():
        found = [e for e in second.errors if os.path.basename(path) in e]
        assert len(found) == 1 and found[0].count(str(path)) == 1, (case, second.errors)
    assert len(second.errors) == len(CASES)
    assert second.blocks == hostile.BLOCKS * len(CASES) + sum(c[3] for c in CASES)
    assert not third.errors and third.blocks == hostile.BLOCKS
    assert (web / "index.html").read_text() != page


def write_hostile_at(day, kind, number, how, made):
    return hostile.write_hostile(day / hostile.name(kind, number), how, made)


@pytest.mark.parametrize(
    "name,problem",
    [
        ("P2024366000.pdata", None),
        ("D2000366999.r", None),
        ("P2024001000.pdata", None),
        ("P2023366000.pdata", "day of the year 366, not 1 to 365"),
        ("D1900366000.r", "day of the year 366, not 1 to 365"),
        ("P2024000000.pdata", "day of the year 0, not 1 to 366"),
        ("P0000001000.pdata", "year 0"),
        ("notes.r", None),
    ],
)
def test_names_must_carry_a_real_date(name, problem):
    from radarfiles import format as fmt

    assert (fmt.name_problem(name) or None) == (problem and f"its name has {problem}")


def test_a_damaged_header_is_judged_by_the_nearest_readable_files(tmp_path):
    # A channel count that makes sense alone, in a directory of good, unreadable, damaged,
    # unreadable, good files: the unreadable headers are passed over and the two good ones
    # outvote it. With
    # nothing readable before it the same header is not judged, and the read names what
    # differs.
    how = next(h for c, _, h, _ in CASES if c == "spectra channels 2 -> 3")
    zone, size = (
        next(h for c, _, h, _ in CASES if c == x)
        for x in ("time zone 32000 min", "block size 2^32-16")
    )
    day = tmp_path / "tree" / "d2024124"
    day.mkdir(parents=True)
    for n, make in enumerate([None, zone, how, size, None]):
        good = hostile.good_file("spectra", T0 + n * SPACING, seed=n)
        (day / hostile.name("spectra", n)).write_bytes(make(good) if make else good)
    damaged = hostile.name("spectra", 2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = radarfiles.open_tree(tmp_path / "tree")
    kept = [f"d2024124/{hostile.name('spectra', n)}" for n in (0, 4)]
    assert sorted(set(ds.file.values)) == kept
    said = [str(w.message) for w in caught if damaged in str(w.message)]
    assert len(said) == 1 and "contradicts the files before and after it" in said[0], said
    assert hostile.name("spectra", 0) in said[0] and hostile.name("spectra", 4) in said[0]
    result, out = tool("check", "tree", cwd=tmp_path)
    assert result == 1 and len(lines_naming(out, damaged)) == 1, out
    assert lines_naming(out, damaged)[0].startswith("ERROR") and "contradicts" in out

    for n in (0, 1):
        (day / hostile.name("spectra", n)).unlink()
    result, out = tool("export", "tree", "-o", tmp_path / "out.nc", cwd=tmp_path)
    assert result == 1 and "Traceback" not in out, out
    assert "channels 2 against 3" in out, out

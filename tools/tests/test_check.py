"""The checker on a small data tree: a sound tree passes, and each kind of fault is found,
named with its file, and turns the result into 1."""

import io
import os
import subprocess
import sys

import numpy as np
import pytest

from radarfiles import check
from filewriter import Experiment, file_bytes, raw16_block

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def raw_file_bytes(blocks=3, t0=1714730400):
    exp = Experiment(samples=6, profiles=4, channels=2, blocks_per_file=3)
    exp.block_bytes = 4 * 6 * 2 * 4
    data = [raw16_block(np.full((4, 6, 2), b + 1j)) for b in range(blocks)]
    return file_bytes(exp, data, t0=t0, tz=300)


def make_tree(root, names=("D2024124000.r", "D2024124001.r", "D2024124002.r")):
    day = root / "d2024124"
    day.mkdir(parents=True)
    (day / "Restarting Report.txt").write_text("not a data file\n")
    for n, name in enumerate(names):
        (day / name).write_bytes(raw_file_bytes(t0=1714730400 + 60 * n))
    return day


def run(path):
    out = io.StringIO()
    result = check.run([str(path)], out=out)
    return result, out.getvalue()


def test_sound_tree_passes(tmp_path):
    make_tree(tmp_path)
    result, text = run(tmp_path)
    assert result == 0, text
    assert text.count("OK    d2024124/D20241240") == 3
    assert "raw 16-bit, 4 profiles x 6 heights x 2 channels" in text
    assert "Checked 3 files, 9 blocks: 0 errors, 0 warnings." in text


def cut_last_block(day):
    path = day / "D2024124001.r"
    path.write_bytes(path.read_bytes()[:-50])


def wrong_header_size(day):
    path = day / "D2024124002.r"
    data = bytearray(path.read_bytes())
    data[0:4] = (300).to_bytes(4, "little")
    path.write_bytes(bytes(data))


def second_header_size(day):
    path = day / "D2024124000.r"
    data = bytearray(path.read_bytes())
    second = int.from_bytes(data[:4], "little") + 192
    data[second : second + 4] = (28).to_bytes(4, "little")
    path.write_bytes(bytes(data))


def numbering_gap(day):
    os.rename(day / "D2024124001.r", day / "D2024124004.r")
    os.rename(day / "D2024124002.r", day / "D2024124005.r")


def wrong_kind(day):
    os.rename(day / "D2024124002.r", day / "P2024124002.pdata")


def empty_file(day):
    (day / "D2024124003.r").write_bytes(b"")


@pytest.mark.parametrize(
    "damage,expected",
    [
        (
            cut_last_block,
            "ERROR d2024124/D2024124001.r: block 2 at byte 636 is cut off: 142 of its "
            "192 data bytes present",
        ),
        (
            wrong_header_size,
            "ERROR d2024124/D2024124002.r: first header size 300 at byte 0, but the "
            "headers take 228 (24 + 24 + 128 + 52)",
        ),
        (
            second_header_size,
            "ERROR d2024124/D2024124000.r: block 1 at byte 420: header size 28, " "expected 24",
        ),
        (
            numbering_gap,
            "ERROR d2024124: raw files of day 2024-124: set 001 to 003 missing between "
            "D2024124000.r and D2024124004.r",
        ),
        (wrong_kind, "the name says spectra data but the header holds raw data"),
        (empty_file, "ERROR d2024124/D2024124003.r: is empty (0 bytes)"),
    ],
)
def test_faults_are_reported(tmp_path, damage, expected):
    damage(make_tree(tmp_path))
    result, text = run(tmp_path)
    assert result == 1
    assert expected in text, text


def test_warnings_do_not_fail(tmp_path):
    # A file named for another day than its directory, with block times going back.
    day = make_tree(tmp_path, names=("D2024124000.r",))
    exp = Experiment(samples=6, profiles=4, channels=2)
    exp.block_bytes = 192
    data = [raw16_block(np.zeros((4, 6, 2)))] * 2
    (day / "D2024125000.r").write_bytes(file_bytes(exp, data, t0=1714816800, dt=-3))
    result, text = run(tmp_path)
    assert result == 0, text
    assert "WARN  d2024124/D2024125000.r: block 1 was written 2.863 s before block 0" in text
    assert "lies in day directory d2024124 but is named for 2024-125" in text


def test_command_line_results(tmp_path):
    make_tree(tmp_path)
    cmd = [sys.executable, "-m", "radarfiles.check", "--quiet"]
    ok = subprocess.run(cmd + [str(tmp_path)], cwd=TOOLS, capture_output=True, text=True)
    assert ok.returncode == 0 and "OK" not in ok.stdout
    missing = subprocess.run(
        cmd + [str(tmp_path / "nowhere")], cwd=TOOLS, capture_output=True, text=True
    )
    assert missing.returncode == 2 and "no such file or directory" in missing.stdout
    cut_last_block(tmp_path / "d2024124")
    bad = subprocess.run(
        [os.path.join(TOOLS, "radar-check"), str(tmp_path)], capture_output=True, text=True
    )
    assert bad.returncode == 1 and "cut off" in bad.stdout


@pytest.mark.parametrize(
    "change,expected",
    [
        (dict(samples=0, windows=[]), "system header samples per profile is 0: no samples"),
        (dict(profiles=0xFFFFFFFF), "system header profiles is 2^32 - 1 (4294967295)"),
        (dict(coh_int=0), "processing header coherent integrations is 0: no integrations"),
        (dict(incoh_int=0), "processing header incoherent integrations is 0"),
        (dict(blocks_per_file=0), "processing header blocks per file is 0: no blocks"),
        (dict(samples=8), "the sampling windows add up to 6 samples but the system header has 8"),
        (
            dict(data_windows=[(0.0, 0.15, 4), (1.0, 0.15, 4)]),
            "the data windows hold 8 heights, more than the 6 samples per profile",
        ),
        (dict(data_windows=[(0.0, 0.0, 6)]), "data window 0: 6 heights from 0 km every 0 km"),
        (dict(ipp=0.0), "IPP is 0 km: it must be above 0"),
        (
            dict(out_profiles=2),
            "the data block of 192 bytes holds 4 profiles of 6 heights x 2 "
            "channels, but the processing header announces 2 output profiles",
        ),
        (dict(flags=0x80 | 0x400), "name no single sample format"),
    ],
)
def test_senseless_headers_are_named(tmp_path, change, expected):
    exp = Experiment(samples=6, profiles=4, channels=2, blocks_per_file=3)
    for key, value in change.items():
        setattr(exp, key, value)
    exp.block_bytes = 4 * 6 * 2 * 4
    day = tmp_path / "d2024124"
    day.mkdir()
    (day / "D2024124000.r").write_bytes(file_bytes(exp, [raw16_block(np.zeros((4, 6, 2)))]))
    result, text = run(tmp_path)
    assert result == 1 and expected in text, text


def test_pairs_naming_missing_channels(tmp_path):
    H, F = 3, 4
    exp = Experiment(
        samples=H,
        profiles=F,
        channels=2,
        windows=[(0.0, 0.15, H)],
        data_windows=[(0.0, 0.15, H)],
        exp_type=1,
        flags=0x4 | 0x8 | 0x400,
        pairs=[(0, 0), (2, 2), (0, 2)],
        out_profiles=F,
        incoh_int=2,
    )
    exp.block_bytes = (2 + 2) * H * F * 4
    (tmp_path / "P2024124000.pdata").write_bytes(file_bytes(exp, [bytes(exp.block_bytes)]))
    result, text = run(tmp_path)
    assert result == 1
    assert "pair (2,2) names channel 2, but there are 2 channels (0 to 1)" in text
    assert "pair (0,2) names channel 2" in text


def test_tree_read_with_numeric_directory_suffixes(tmp_path):
    # Days past 100 000 files: _99, _100 and _101 follow each other.
    for suffix, t0 in (("_101", 1714730700), ("_99", 1714730400), ("_100", 1714730500)):
        day = tmp_path / f"d2024124{suffix}"
        day.mkdir()
        (day / "D2024124000.r").write_bytes(raw_file_bytes(t0=t0))
    result, text = run(tmp_path)
    assert result == 0, text
    listed = [line.split()[1].split("/")[0] for line in text.splitlines() if line.startswith("OK")]
    assert listed == ["d2024124_99", "d2024124_100", "d2024124_101"], listed

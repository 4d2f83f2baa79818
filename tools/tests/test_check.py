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
    data[second:second + 4] = (28).to_bytes(4, "little")
    path.write_bytes(bytes(data))


def numbering_gap(day):
    os.rename(day / "D2024124001.r", day / "D2024124004.r")
    os.rename(day / "D2024124002.r", day / "D2024124005.r")


def wrong_kind(day):
    os.rename(day / "D2024124002.r", day / "P2024124002.pdata")


def empty_file(day):
    (day / "D2024124003.r").write_bytes(b"")


@pytest.mark.parametrize("damage,expected", [
    (cut_last_block, "ERROR d2024124/D2024124001.r: block 2 at byte 636 is cut off: 142 of its "
                     "192 data bytes present"),
    (wrong_header_size, "ERROR d2024124/D2024124002.r: first header size 300 at byte 0, but the "
                        "headers take 228 (24 + 24 + 128 + 52)"),
    (second_header_size, "ERROR d2024124/D2024124000.r: block 1 at byte 420: header size 28, "
                         "expected 24"),
    (numbering_gap, "ERROR d2024124: raw files of day 2024-124: set 001 to 003 missing between "
                    "D2024124000.r and D2024124004.r"),
    (wrong_kind, "the name says spectra data but the header holds raw data"),
    (empty_file, "ERROR d2024124/D2024124003.r: is empty (0 bytes)"),
])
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
    missing = subprocess.run(cmd + [str(tmp_path / "nowhere")], cwd=TOOLS, capture_output=True,
                             text=True)
    assert missing.returncode == 2 and "no such file or directory" in missing.stdout
    cut_last_block(tmp_path / "d2024124")
    bad = subprocess.run([os.path.join(TOOLS, "radar-check"), str(tmp_path)],
                         capture_output=True, text=True)
    assert bad.returncode == 1 and "cut off" in bad.stdout

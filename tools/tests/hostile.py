"""Damaged and hostile data files for the tests, each made from a good file of the test
writer: a header field overwritten, bytes cut or added, or something that is not a file
at all under a data file's name."""

from __future__ import annotations

import os
import struct

import numpy as np

import filewriter
from filewriter import file_bytes, raw16_block, raw16_experiment, spectra_block

T0 = 1714730400  # 2024-05-03 10:00:00 UTC, day 124 (05:00 at the station)
H, F, P = 6, 8, 10
BLOCKS = 5  # per good file
SPACING = 600  # seconds from one file to the next


def raw_experiment():
    # 10 profiles x 6 heights x 2 channels: with 10 channels the same block would still
    # divide into whole profiles (2 of them), so only the header's sense gives it away.
    return raw16_experiment(H, P, BLOCKS, ipp=150.0)


def spectra_experiment():
    return filewriter.spectra_experiment(H, F, BLOCKS)


def good_file(kind, t0, seed=0, blocks=BLOCKS) -> bytes:
    rng = np.random.default_rng(seed)
    if kind == "raw":
        data = [
            raw16_block(
                rng.integers(-300, 300, (P, H, 2)) + 1j * rng.integers(-300, 300, (P, H, 2))
            )
            for _ in range(blocks)
        ]
        return file_bytes(raw_experiment(), data, t0=t0, dt=2)
    data = [
        spectra_block(rng.uniform(1, 2, (2, H, F)), (rng.standard_normal((1, H, F)) + 0j))
        for _ in range(blocks)
    ]
    return file_bytes(spectra_experiment(), data, t0=t0, dt=2)


# Offsets in a first header: the system header at 24, the radar-controller header at 48
# (its size first), the processing header after it.
def _proc(buf):
    return 48 + struct.unpack_from("<I", buf, 48)[0]


def _put(fmt_, offset_of, value, append=b""):
    def make(good):
        buf = bytearray(good)
        struct.pack_into(fmt_, buf, offset_of(buf), value)
        return bytes(buf) + append

    return make


def _break_block(n):
    """Block n's number overwritten: the chain breaks there, the blocks before it stand."""

    def make(good):
        buf = bytearray(good)
        first = struct.unpack_from("<I", buf, 0)[0]
        data = (len(buf) - first - (BLOCKS - 1) * 24) // BLOCKS
        struct.pack_into("<I", buf, first + data + (n - 1) * (24 + data) + 6, 77)
        return bytes(buf)

    return make


# name, kind, how it is made, how many of its blocks the tools still use. Each is written
# with the set number of its place in the tree, between two good files.
CASES = [
    ("spectra block size 0", "spectra", _put("<I", lambda b: _proc(b) + 8, 0), 0),
    ("2^31-1 heights", "raw", _put("<i", lambda b: _proc(b) + 48, 2**31 - 1), 0),
    ("block size 2^32-16", "spectra", _put("<I", lambda b: _proc(b) + 8, 0xFFFFFFF0), 0),
    (
        "pair count 2^32-1 in 8 MB",
        "spectra",
        _put("<I", lambda b: _proc(b) + 36, 0xFFFFFFFF, bytes(8 << 20)),
        0,
    ),
    ("raw channels 2 -> 10", "raw", _put("<I", lambda b: 36, 10), 0),
    ("spectra channels 2 -> 3", "spectra", _put("<I", lambda b: 36, 3), 0),
    ("time zone 32000 min", "spectra", _put("<h", lambda b: 16, 32000), 0),
    ("block 3 numbered 77", "spectra", _break_block(3), 3),
    (
        "cut inside block 0",
        "spectra",
        lambda good: good[: struct.unpack_from("<I", good, 0)[0] + 100],
        0,
    ),
    ("named pipe", "spectra", "fifo", 0),
    ("link to /dev/zero", "raw", "zero", 0),
    ("year 0 in the name", "spectra", "year0", 0),
]


def write_hostile(path, how, good):
    """Writes case ``how`` at ``path`` (a year-0 case under its own name in the same
    directory); returns the path used."""
    path = os.fspath(path)
    if how == "fifo":
        os.mkfifo(path)
    elif how == "zero":
        os.symlink("/dev/zero", path)
    elif how == "year0":
        path = os.path.join(os.path.dirname(path), "P0000001000.pdata")
        with open(path, "wb") as fh:
            fh.write(good)
    else:
        with open(path, "wb") as fh:
            fh.write(how(good))
    return path


def name(kind, number, day=124):
    return (
        f"{'D' if kind == 'raw' else 'P'}2024{day:03d}{number:03d}"
        f"{'.r' if kind == 'raw' else '.pdata'}"
    )


def hostile_tree(root, cases=CASES):
    """A tree with both kinds, each hostile file between two good ones of its kind (set
    numbers: good at even, hostile at odd). Returns {case name: path} and the count of
    good blocks of each kind the tools should still give."""
    day = os.path.join(os.fspath(root), "d2024124")
    os.makedirs(day, exist_ok=True)
    paths, blocks = {}, {"raw": 0, "spectra": 0}
    number = {"raw": 0, "spectra": 0}
    t = {"raw": T0, "spectra": T0}

    def good(kind):
        with open(os.path.join(day, name(kind, number[kind])), "wb") as fh:
            fh.write(good_file(kind, t[kind], seed=number[kind]))
        blocks[kind] += BLOCKS
        number[kind] += 1
        t[kind] += SPACING

    for case, kind, how, kept in cases:
        if number[kind] == 0:
            good(kind)
        made = good_file(kind, t[kind], seed=number[kind])
        paths[case] = write_hostile(os.path.join(day, name(kind, number[kind])), how, made)
        blocks[kind] += kept
        number[kind] += 1
        t[kind] += SPACING
        good(kind)
    return paths, blocks

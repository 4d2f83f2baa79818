"""Property-based fuzzing of the reader: good files of three layouts with header fields
overwritten at random, bytes flipped, cut short or extended. Every outcome of reading
such a file (read_file, the checker, open_tree's scan and read, the watcher's reader) must
be a result or the package's FormatError, within a memory limit and a time per file.

    python3 fuzz_reader.py [EXAMPLES]

Run by test_reader_fuzz.py in a process of its own: the memory limit is set here, before
anything is read. Derandomized: the same examples every run.
"""

import os
import resource
import signal
import struct
import sys
import tempfile
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

MEMORY_LIMIT = 768 << 20
SECONDS_PER_FILE = 20  # generous: two cores shared by many

resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
warnings.simplefilter("ignore", RuntimeWarning)  # overflow in the squares of garbage

import numpy as np  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from radarfiles import FormatError, check, tree  # noqa: E402
from radarfiles.watch import cursor  # noqa: E402
from radarfiles.reader import read_file  # noqa: E402
from filewriter import Experiment, file_bytes  # noqa: E402
import hostile  # noqa: E402


def coded_raw():
    """Float samples with channel DC, transmitted and processing codes: every optional
    part of the headers."""
    H, P, C = 4, 3, 2
    exp = Experiment(
        samples=H,
        profiles=P,
        channels=C,
        code_type=1,
        bauds=13,
        code_words=[[0x1F35], [0x0ACA]],
        taus=[1.5, 3.0],
        windows=[(0.0, 0.15, H)],
        data_windows=[(0.0, 0.15, H)],
        out_profiles=P,
        flags=0x2 | 0x400 | 0x8000 | 0x20000,
        process_codes=[[1.0, -1.0, 1.0], [1.0, 1.0, -1.0]],
        blocks_per_file=3,
    )
    exp.block_bytes = P * H * C * 8 + C * H * 8
    rng = np.random.default_rng(1)
    return file_bytes(
        exp, [rng.standard_normal(exp.block_bytes // 4).astype("<f4").tobytes() for _ in range(3)]
    )


BASES = [
    hostile.good_file("spectra", hostile.T0, blocks=3),
    hostile.good_file("raw", hostile.T0, blocks=3),
    coded_raw(),
]
NAMES = ["P2024124000.pdata", "D2024124000.r", "D2024124000.r"]


def fields(buf):
    """(offset, width) of every header field: the first header read as 4-byte words and
    the 2-byte fields of the basic headers of block 0 and block 1."""
    first = struct.unpack_from("<I", buf, 0)[0]
    out = [(o, 4) for o in range(0, first - 3, 4)]
    out += [(o, 2) for o in (4, 14, 16, 18)]
    data = (len(buf) - first - 2 * 24) // 3
    block1 = first + data
    out += [(block1 + o, 4) for o in (0, 6, 10, 20)] + [(block1 + o, 2) for o in (4, 14, 16)]
    return out


FIELDS = [fields(b) for b in BASES]
SPECIAL = {
    2: [0, 1, 0x7FFF, 0x8000, 0xFFFF, 1103],
    4: [0, 1, 2, 3, 24, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 1 << 20],
}


@st.composite
def damaged(draw):
    k = draw(st.integers(0, len(BASES) - 1))
    buf = bytearray(BASES[k])
    for _ in range(draw(st.integers(0, 4))):
        offset, width = draw(st.sampled_from(FIELDS[k]))
        value = draw(
            st.one_of(st.sampled_from(SPECIAL[width]), st.integers(0, (1 << 8 * width) - 1))
        )
        buf[offset : offset + width] = value.to_bytes(width, "little")
    for _ in range(draw(st.integers(0, 2))):
        at = draw(st.integers(0, len(buf) - 1))
        buf[at] ^= draw(st.integers(1, 255))
    if draw(st.booleans()):
        del buf[draw(st.integers(0, len(buf))) :]
    buf += draw(
        st.one_of(
            st.just(b""), st.binary(max_size=64), st.sampled_from([bytes(4096), bytes(1 << 20)])
        )
    )
    return NAMES[k], bytes(buf)


def timed_out(*_):
    raise TimeoutError(f"a file took more than {SECONDS_PER_FILE} s")


WORK = tempfile.mkdtemp(prefix="fuzz-reader-")


def read_every_way(name, data):
    directory = os.path.join(WORK, "d2024124")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "wb") as fh:
        fh.write(data)
    try:
        try:
            f = read_file(path, allow_truncated=True, allow_broken=True)
            f.raw, f.self_spectra, f.cross_spectra, f.dc, f.header.rc.codes
        except FormatError:
            pass
        check.check_file(path)  # reports, never raises
        try:
            cursor.read_new_blocks(cursor.FileCursor(path))
        except FormatError:
            pass
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                ds = tree.open_files([path], root=WORK)
                ds.attrs, ds.sizes
            except tree.NoReadableFiles:
                pass
    finally:
        os.remove(path)


def main(examples):
    signal.signal(signal.SIGALRM, timed_out)

    @settings(
        max_examples=examples,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=list(HealthCheck),
    )
    @given(damaged())
    def every_way(case):
        signal.alarm(SECONDS_PER_FILE)
        try:
            read_every_way(*case)
        finally:
            signal.alarm(0)

    every_way()
    print(f"{examples} damaged files read: each gave a result or a format error")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)

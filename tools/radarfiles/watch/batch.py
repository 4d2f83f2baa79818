"""Batches: new spectra files whose first header repeats the one before (but for its time)
are read into one reused buffer and summed per time bin a batch at a time. Anything else
is left to be read file by file (``cursor``), in recording order all the same, so the sums
come out the same either way.
"""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass

import numpy as np

from .. import format as fmt
from .bins import BIN_S, bin_sums
from .cursor import BASIC, bad_time

BATCH_BYTES = 16 << 20  # new spectra files read into one buffer and summed together
BATCH_FILE_BYTES = 64 << 20  # larger files (by their header) are read on their own


@dataclass
class Template:
    """The first header of the new spectra files so far. A file whose first header has the
    same bytes apart from its time needs no parsing: its layout is this one."""

    first: object  # FirstHeader
    head: np.ndarray  # the header's bytes
    compared: np.ndarray  # the bytes that must be equal (all but the time)
    stride: int  # bytes of a block after block 0
    blocks: int  # blocks per file
    pitch: int  # bytes of a file's place in the batch buffer

    @classmethod
    def of(cls, first, head: bytes):
        """The template of files like this one, or None when they are read file by file:
        only spectra with one transform per block, a known number of blocks per file and a
        first header shorter than a block go into batches."""
        lay = first.layout
        stride = BASIC + lay.data_bytes
        blocks = first.processing.blocks_per_file
        if (
            lay.kind != "spectra"
            or lay.groups != 1
            or lay.data_bytes <= 0
            or blocks <= 0
            or len(head) != first.size
            or first.size - BASIC > stride
            or (blocks + 1) * stride > BATCH_FILE_BYTES
        ):
            return None
        compared = np.ones(first.size, bool)
        compared[fmt.basic_field_bytes("time")] = False  # block 0's write time
        compared[fmt.basic_field_bytes("ms")] = False
        # A file's place holds one block more than the file: its first header is longer
        # than a basic header, and with one spare stride the data of every block of the
        # batch sits at the same stride from the buffer's start.
        return cls(
            first,
            np.frombuffer(head, np.uint8).copy(),
            compared,
            stride,
            blocks,
            (blocks + 1) * stride,
        )

    def matches(self, head: bytes) -> bool:
        h = np.frombuffer(head, np.uint8)
        return h.size == self.head.size and not ((h != self.head) & self.compared).any()


@dataclass
class Batch:
    """New spectra files of one layout read into the batch buffer: file i's bytes start at
    i x pitch."""

    tpl: Template
    buf: np.ndarray
    cursors: list  # (index in the day's list, FileCursor)
    blocks: np.ndarray  # complete blocks per file
    times: np.ndarray  # (file, block) write times, NaN past a file's end
    tz: tuple = (0, 0)  # zone and DST flag of the last block

    def view(self, offset_in_block, dtype, shape):
        """(file, block, ...) over the data of every block of the batch."""
        dt = np.dtype(dtype)
        strides = (self.tpl.pitch, self.tpl.stride) + tuple(np.ndarray(shape, dt).strides)
        return np.ndarray(
            (len(self.cursors), self.tpl.blocks) + shape,
            dt,
            self.buf,
            self.tpl.first.size + offset_in_block,
            strides,
        )


def _read_into(path, out) -> int:
    """Reads the whole file into the writable buffer ``out`` if it fits; returns its size
    (larger than ``out`` when it does not fit, then nothing is read)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return -1  # not for a batch: read alone, it is reported
        size = st.st_size
        if size > len(out):
            return size
        done = 0
        while done < size:
            n = os.readv(fd, [out[done:size]])
            if not n:
                return -1  # it shrank meanwhile
            done += n
        return size
    finally:
        os.close(fd)


def read_batch(tpl: Template, cursors, start, buf) -> tuple[Batch | None, int]:
    """Reads new files ``cursors[start:]`` (pairs of index and FileCursor) that follow the
    template into ``buf``, as many as fit, up to the first file that is unusual: a new
    layout, an incomplete block (a file still being written), a broken chain or a file
    that cannot be read; that file is left to be read on its own. Returns the batch (None
    when the first file is unusual) and the position of the first cursor not taken."""
    first, stride = tpl.first, tpl.stride
    block0 = first.size + first.layout.data_bytes
    cap = (len(buf) - first.size) // tpl.pitch
    mv = memoryview(buf)
    taken, sizes = [], []
    k = start
    while k < len(cursors) and len(taken) < cap:
        cur = cursors[k][1]
        if cur.first is not None or cur.error:
            break
        at = len(taken) * tpl.pitch
        try:
            size = _read_into(cur.path, mv[at : at + tpl.pitch])
        except OSError:
            break
        if size < block0 or size > tpl.pitch or (size - block0) % stride:
            break
        taken.append(cursors[k])
        sizes.append(size)
        k += 1
    if not taken:
        return None, start
    n_files = len(taken)
    at = np.arange(n_files, dtype=np.int64) * tpl.pitch
    heads = buf[at[:, None] + np.arange(first.size)]
    ok = ~((heads != tpl.head) & tpl.compared).any(axis=1)
    blocks = 1 + (np.array(sizes, np.int64) - block0) // stride
    # The basic headers of the blocks after block 0, gathered at once.
    later = np.arange(1, tpl.blocks)
    present = later < blocks[:, None]
    hdr_at = (at[:, None] + (first.size - BASIC) + later * stride)[present]
    hdr = buf[hdr_at[:, None] + np.arange(BASIC)].view(fmt.BASIC_DTYPE)[:, 0]
    number = np.broadcast_to(later, present.shape)[present]
    bad = np.zeros(present.shape, bool)
    bad[present] = (
        (hdr["size"] != BASIC)
        | (hdr["version"] != fmt.VERSION)
        | (hdr["number"] != number)
        | bad_time(hdr)
    )
    ok &= ~bad.any(axis=1)
    if not ok.all():
        n_files = int(np.argmin(ok))
        if n_files == 0:
            return None, start
        taken = taken[:n_files]
    times = np.full((n_files, tpl.blocks), np.nan)
    # Block 0's basic header is the start of each file's first header.
    first_basic = np.ascontiguousarray(heads[:n_files, :BASIC]).view(fmt.BASIC_DTYPE)[:, 0]
    times[:, 0] = first_basic["time"].astype(np.float64) + first_basic["ms"] / 1000.0
    keep = present[:n_files]
    n_later = int(keep.sum())
    times[:, 1:][keep] = hdr["time"][:n_later].astype(np.float64) + hdr["ms"][:n_later] / 1000.0
    last = int(blocks[n_files - 1])
    if last > 1:
        tz = (int(hdr["tz"][n_later - 1]), int(hdr["dst"][n_later - 1]))
    else:
        tz = (int(first_basic["tz"][-1]), int(first_basic["dst"][-1]))
    return Batch(tpl, buf, taken, blocks[:n_files], times, tz), start + n_files


def batch_bin_sums(batch: Batch, work=None):
    """Per file of the batch, in order: (bin numbers, self sums, cross sums, blocks per bin),
    or (bin number, self sum, cross sum, blocks) for a file whose blocks all fall into one
    bin: the same numbers ``bin_sums`` gives for the file on its own, but left in single
    precision (they are added to double sums). A file whose blocks all fall into one bin
    (the usual case) is summed with the others at once; the sums may be views of ``work``
    (two arrays reused from batch to batch)."""
    lay = batch.tpl.first.layout
    H, L = lay.heights, lay.positions
    ns, nx = len(lay.self_pairs), len(lay.cross_pairs)
    s = batch.view(0, "<f4", (ns, H, L))
    x = batch.view(4 * ns * H * L, "<c8", (nx, H, L))
    full = batch.tpl.blocks
    n_files = len(batch.cursors)
    with np.errstate(invalid="ignore"):
        bins = np.floor(batch.times / BIN_S)
    changes = (np.diff(bins, axis=1) != 0).sum(axis=1)
    rising = (np.diff(bins, axis=1) >= 0).all(axis=1)
    complete = batch.blocks == full
    one_bin = complete & (changes == 0)
    two_bins = complete & rising & (changes == 1)
    if (
        work is None
        or work[0].shape[0] < n_files
        or work[0].shape[1:] != (ns, H, L)
        or work[1].shape[1:] != (nx, H, L)
    ):
        work = (
            np.empty((n_files, ns, H, L), np.float32),
            np.zeros((n_files, nx, H, L), np.complex64),
        )
    s_sum, x_sum = work[0][:n_files], work[1][:n_files]
    # Runs of one-bin files are summed over their blocks in one call each.
    edges = np.flatnonzero(np.diff(np.concatenate([[0], one_bin.view(np.int8), [0]])))
    for a, b in zip(edges[::2], edges[1::2]):
        # Block after block, as a sum over the blocks adds them, over all files at once.
        for part, total in [(s, s_sum)] + ([(x, x_sum)] if nx else []):
            np.copyto(total[a:b], part[a:b, 0])
            for k in range(1, full):
                np.add(total[a:b], part[a:b, k], out=total[a:b])
    first_bins = bins[:, 0].astype(np.int64)
    starts = first_bins.tolist()
    out = []
    for i, n in enumerate(batch.blocks.tolist()):
        if one_bin[i]:
            out.append((starts[i], s_sum[i], x_sum[i], full))  # one bin: no arrays
        elif two_bins[i]:
            # A file across a bin boundary: the blocks before it and the blocks after.
            m = int(np.argmax(bins[i] != bins[i, 0]))
            out.append(
                (
                    np.array([first_bins[i], int(bins[i, m])]),
                    np.stack([s[i, :m].sum(axis=0), s[i, m:].sum(axis=0)]),
                    np.stack([x[i, :m].sum(axis=0), x[i, m:].sum(axis=0)]),
                    (m, full - m),
                )
            )
        else:
            out.append(bin_sums(batch.tpl.first, batch.times[i, :n], s[i, :n], x[i, :n]))
    return out, work

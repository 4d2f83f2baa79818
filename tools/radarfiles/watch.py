"""The station page: keeps a directory of static web files up to date while the station
records.

    radar-quicklook --watch DATA_DIR -o WEB_DIR [--every MINUTES] [--status PATH]
                    [--frequency-mhz F] [--remove-dc] [--once]

Every pass reads only what is new in the data tree since the pass before: files that
appeared and blocks appended to a file that is still being written (the last, possibly
half-written block is left for the next pass). Per day it keeps running sums of what the
day pictures show in time bins of BIN_S seconds, so a pass never reads the day again:

* raw files: power per channel and height;
* spectra files: the package's moments (signal, noise, Doppler, width, detection) of the
  spectra averaged over each bin, and the coherence and phase of the cross pairs;
* the latest spectra file: its last blocks, for the quick-look spectra pictures.

New spectra files whose first header repeats the one before (but for its time) are read
into one reused buffer and summed per bin a batch at a time; anything else (a new layout,
a file still being written, a broken file, raw data, several transforms per block) is read
file by file, in recording order all the same, so the sums come out the same either way.
The newest bin of a pass is shown from the blocks it has and taken again from all its
blocks at the next pass.

The pictures are the package's day pictures (``radarfiles.daily``) and quick-look spectra
(``radarfiles.quicklook``), drawn from those sums. ``WEB_DIR/index.html`` shows the latest
day with the station's state from the status file the program writes (state, last block
and its age, blocks stored and not stored today, free disk, processing load, restarts and
the last cause); every day has its own page ``WEB_DIR/dYYYYDDD/index.html``, linked by
date. The page is rewritten at least every half minute (the state) and the pictures at
every pass; the page reloads itself. The banner at the top is the station's health, by
the rule radar-status and the alert rules share (``radarfiles.health``): green while it
records, blue while it waits for its window, orange when degraded, red when down, grey
when the run has ended or the status file is unreadable. Every
file is written under a temporary name and renamed, so a web server never serves half a
file.

The process ends with 0 on SIGTERM or SIGINT, after the pass under way.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import html
import os
import re
import signal
import stat
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

from . import format as fmt
from . import health, render
from .reader import (
    BasicHeader,
    Block,
    DataFile,
    FormatError,
    check_name,
    check_regular,
    open_regular,
    parse_first_header,
    reason,
)
from .tree import contradiction

BIN_S = 15.0  # width of a time bin of the day pictures
MAX_COLUMNS = 1500  # columns of a day picture at most (bins merged beyond)
DAY_BINS = int(86400 // BIN_S) + 2  # time bins of a day (one more at each end)
STATUS_EVERY_S = 30.0  # the page (state) is rewritten at least this often
PAGE_RELOAD_S = 30  # the browser reloads the page this often
CHUNK_BYTES = 8 << 20  # open bins reduced at once (a job of the moments thread)
LATEST_BLOCKS = 8  # blocks of the latest spectra file the latest picture averages
BATCH_BYTES = 16 << 20  # new spectra files read into one buffer and summed together
BATCH_FILE_BYTES = 64 << 20  # larger files (by their header) are read on their own
MOMENT_BYTES = 4 << 20  # open bins whose moments are taken at once
MOMENT_JOBS = 4  # jobs waiting at most (bounds the memory of a catch-up)
PAGE_STALE_S = 120  # a page not rewritten for this long says so in the browser

BASIC = fmt.BASIC_HEADER_SIZE
_BASIC_DTYPE = np.dtype(
    {
        "names": ["size", "version", "number", "time", "ms", "tz", "dst"],
        "formats": ["<u4", "<u2", "<u4", "<u4", "<u2", "<i2", "<i2"],
        "offsets": [0, 4, 6, 10, 14, 16, 18],
        "itemsize": BASIC,
    }
)


# ------------------------------------------------------------------ atomic output


def write_atomic(path, data: bytes | str):
    """Writes under a temporary name in the same directory, then renames over ``path``."""
    mode = "w" if isinstance(data, str) else "wb"

    def put(tmp):
        with open(tmp, mode, **({"encoding": "utf-8"} if mode == "w" else {})) as fh:
            fh.write(data)

    render.replace_with(path, put)


# ------------------------------------------------------------------ incremental reading


@dataclass
class NewBlocks:
    """Blocks read in one pass from one file, as arrays over the blocks."""

    times: np.ndarray  # write time, seconds since 1970 UTC
    headers: np.ndarray  # basic headers (structured array)
    raw_power: np.ndarray | None = None  # (block, channel, height), mean over profiles
    self_spectra: np.ndarray | None = None  # (block, self pair, height, [group,] bin)
    cross_spectra: np.ndarray | None = None  # (block, cross pair, height, [group,] bin)
    broken: str = ""  # the chain breaks after these blocks: why


@dataclass
class FileCursor:
    """How far a file has been read: the next block's number and byte offset."""

    path: str
    first: object = None  # FirstHeader, once block 0 is complete
    next_block: int = 0
    offset: int = 0
    finished: bool = False  # every block read and no more will come
    error: str = ""  # a broken file is reported once and skipped
    error_size: int = -1
    order: tuple = ()  # its place in recording order (format.recording_key)

    def block_offset(self, n):
        if n == 0:
            return 0
        data = self.first.layout.data_bytes
        return self.first.size + data + (n - 1) * (BASIC + data)


def read_new_blocks(cur: FileCursor) -> tuple[NewBlocks | None, int]:
    """Reads the complete blocks of ``cur.path`` after those read before and moves the
    cursor; returns them (None when there are none) and the bytes read. Raises FormatError
    when the block chain is broken."""
    with open_regular(cur.path) as fh:
        size = os.fstat(fh.fileno()).st_size
        whole = None
        if cur.first is None:
            # A new file: one read of all it holds so far, headers and blocks together.
            whole = fh.read(size)
            if len(whole) < BASIC:
                return None, len(whole)
            total = BasicHeader.parse(whole).header_size
            if not BASIC <= total <= 1 << 24:
                raise FormatError(f"{cur.path}: first header size {total} at byte 0")
            if len(whole) < total:
                return None, len(whole)  # block 0 still being written
            cur.first = parse_first_header(whole[:total], cur.path)
            size = len(whole)
        lay = cur.first.layout
        if lay.element_bytes == 0:  # nothing stored but headers: nothing to draw
            cur.finished = True
            return None, 0
        start = cur.block_offset(cur.next_block)
        if size < start:
            raise FormatError(
                f"{cur.path}: the file shrank to {size} bytes; {start} bytes of "
                f"it were read before"
            )
        count = _complete_blocks(cur, size - start)
        if count == 0:
            return None, 0
        end = cur.block_offset(cur.next_block + count)
        if whole is not None:
            buf = memoryview(whole)[start:end]
        else:
            fh.seek(start)
            buf = fh.read(end - start)
            count = _complete_blocks(cur, len(buf))  # in case it shrank meanwhile
    blocks = _decode(buf, cur, count) if count else NewBlocks(np.zeros(0), np.zeros(0))
    n_ok = len(blocks.times)
    cur.next_block += n_ok
    cur.offset = cur.block_offset(cur.next_block)
    return (blocks if n_ok else None), len(buf)


def _bad_time(headers):
    """Basic headers whose milliseconds or time zone are damaged (``format.time_problem``)."""
    return (headers["ms"] >= 1000) | (np.abs(headers["tz"].astype(np.int32)) > fmt.ZONE_LIMIT_MIN)


def _complete_blocks(cur: FileCursor, available: int) -> int:
    """Complete blocks in ``available`` bytes from the cursor's next block on."""
    data = cur.first.layout.data_bytes
    stride = BASIC + data
    if cur.next_block == 0:
        block0 = cur.first.size + data
        return 0 if available < block0 else 1 + (available - block0) // stride
    return max(0, available) // stride


def _decode(buf, cur: FileCursor, count: int) -> NewBlocks:
    """Arrays over ``count`` blocks read from the cursor's offset. Block 0 carries the
    first header; the blocks after it are laid out at a fixed stride, so everything is a
    strided view of ``buf`` except the copies made for the caller."""
    first, lay = cur.first, cur.first.layout
    data = lay.data_bytes
    stride = BASIC + data
    # Offset in buf of each block's basic header and of its data.
    hdr_at = np.arange(count, dtype=np.int64) * stride
    data_at = hdr_at + BASIC
    if cur.next_block == 0:
        hdr_at[1:] += first.size - BASIC
        data_at[0] = first.size
        data_at[1:] += first.size - BASIC
    raw = np.frombuffer(buf, np.uint8)
    # The 24-byte headers gathered into one array at once.
    headers = raw[hdr_at[:, None] + np.arange(BASIC)].view(_BASIC_DTYPE)[:, 0]
    # Follow the chain: stop at the first block that is not the next one.
    expected = cur.next_block + np.arange(count)
    bad = (headers["version"] != fmt.VERSION) | (headers["number"] != expected)
    bad |= (expected > 0) & (headers["size"] != BASIC)
    bad |= _bad_time(headers)
    if bad.any():
        k = int(np.argmax(bad))
        h = headers[k]
        err = (
            f"{cur.path}: block {cur.next_block + k} at byte {cur.offset + int(hdr_at[k])}: "
            f"header size {h['size']}, version {h['version']}, number {h['number']}, "
            f"milliseconds {h['ms']}, time zone {h['tz']}"
        )
        if k == 0:
            raise FormatError(err)
        count = k
        headers, data_at = headers[:k], data_at[:k]
    else:
        err = ""
    times = headers["time"].astype(np.float64) + headers["ms"] / 1000.0
    out = NewBlocks(times, headers, broken=err)
    if count == 0:
        return out

    # One strided view over the data of the blocks: block 0's first header is longer than
    # a basic header, but its data still sits one stride before block 1's.
    def view(offset_in_block, dtype, shape):
        dt = np.dtype(dtype)
        strides = (stride,) + tuple(np.ndarray(shape, dt).strides)
        return np.ndarray((count,) + shape, dt, buf, int(data_at[0]) + offset_in_block, strides)

    if lay.kind == "raw":
        shape = (lay.profiles, lay.heights, lay.channels)
        if lay.element_bytes == 4:
            iq = view(0, "<i2", shape + (2,)).astype(np.float32)
            power = iq[..., 0] ** 2 + iq[..., 1] ** 2
        else:
            x = view(0, "<c8", shape)
            power = x.real**2 + x.imag**2
        out.raw_power = power.mean(axis=1).transpose(0, 2, 1)  # block, channel, height
    else:
        H, L = lay.heights, lay.positions
        tail = (L,) if lay.groups == 1 else (lay.groups, lay.fft_points)
        s, x = len(lay.self_pairs), len(lay.cross_pairs)
        out.self_spectra = view(0, "<f4", (s, H) + tail)
        out.cross_spectra = view(4 * s * H * L, "<c8", (x, H) + tail)
    return out


@dataclass
class _Template:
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
        compared[10:16] = False  # seconds and milliseconds of block 0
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
class _Batch:
    """New spectra files of one layout read into the batch buffer: file i's bytes start at
    i x pitch."""

    tpl: _Template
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


def read_batch(tpl: _Template, cursors, start, buf) -> tuple[_Batch | None, int]:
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
    hdr = buf[hdr_at[:, None] + np.arange(BASIC)].view(_BASIC_DTYPE)[:, 0]
    number = np.broadcast_to(later, present.shape)[present]
    bad = np.zeros(present.shape, bool)
    bad[present] = (
        (hdr["size"] != BASIC)
        | (hdr["version"] != fmt.VERSION)
        | (hdr["number"] != number)
        | _bad_time(hdr)
    )
    ok &= ~bad.any(axis=1)
    if not ok.all():
        n_files = int(np.argmin(ok))
        if n_files == 0:
            return None, start
        taken = taken[:n_files]
    times = np.full((n_files, tpl.blocks), np.nan)
    t0 = np.ascontiguousarray(heads[:n_files, 10:16])
    times[:, 0] = (
        t0[:, :4].copy().view("<u4")[:, 0].astype(np.float64)
        + t0[:, 4:].copy().view("<u2")[:, 0] / 1000.0
    )
    keep = present[:n_files]
    n_later = int(keep.sum())
    times[:, 1:][keep] = hdr["time"][:n_later].astype(np.float64) + hdr["ms"][:n_later] / 1000.0
    last = int(blocks[n_files - 1])
    if last > 1:
        tz = (int(hdr["tz"][n_later - 1]), int(hdr["dst"][n_later - 1]))
    else:
        tz = tuple(int(v) for v in np.ascontiguousarray(heads[n_files - 1, 16:20]).view("<i2"))
    return _Batch(tpl, buf, taken, blocks[:n_files], times, tz), start + n_files


def batch_bin_sums(batch: _Batch, work=None):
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


# ------------------------------------------------------------------ data products
# The numbers come from the package's moments and the pictures from its day pictures; the
# watcher only feeds them binned sums instead of a whole day read again.

SELF_FIELDS = ("signal", "noise", "doppler", "width", "detected")  # per channel, height
CROSS_FIELDS = ("coherence", "phase_cos", "phase_sin")  # per pair, height
C_M_PER_S = 299792458.0


def _group_sums(a, starts):
    """Sums over axis 0 of the runs of rows that begin at ``starts`` (a slice sum per run
    is several times faster than numpy's reduceat along a leading axis)."""
    ends = list(starts[1:]) + [a.shape[0]]
    return np.stack([a[i:j].sum(axis=0) for i, j in zip(starts, ends)])


def _experiment_attrs(first, frequency_hz):
    """What the package's moments and day pictures read from a Dataset's attributes."""
    pr, lay = first.processing, first.layout
    summed = pr.incoh_int if pr.process_flags & fmt.FLAG_INCOH_INT else 1
    attrs = {
        "prf_hz": float(first.prf_hz),
        "ipp_km": float(first.rc.ipp_km),
        "channels": int(first.system.channels),
        "coherent_integrations": int(pr.coh_int),
        "incoherent_integrations": int(pr.incoh_int),
        "spectra_summed": int(max(1, summed)),
        "fft_points": int(lay.fft_points),
    }
    if frequency_hz:
        attrs["radar_frequency_hz"] = float(frequency_hz)
    return attrs


def bin_sums(first, times, self_spectra, cross_spectra):
    """Sums of new spectra blocks per time bin: (bin numbers, self sums, cross sums, blocks
    per bin). The transforms of a block are summed into one spectrum, as the day pictures
    take it."""
    lay = first.layout
    s, x = self_spectra, cross_spectra  # float32 / complex64 as stored
    if lay.groups > 1:
        s, x = s.sum(axis=3), x.sum(axis=3)
    bins = np.floor(np.asarray(times) / BIN_S).astype(np.int64)
    if bins[0] == bins[-1] and np.all(bins == bins[0]):
        # The usual case: a file's new blocks all fall into one bin.
        x = (
            x.sum(axis=0).astype(np.complex128)[None]
            if x.shape[1]
            else np.zeros((1,) + x.shape[1:], np.complex128)
        )
        return bins[:1], s.sum(axis=0).astype(np.float64)[None], x, np.array([bins.size])
    order = np.argsort(bins, kind="stable")
    bins = bins[order]
    if np.any(order != np.arange(order.size)):  # in time order but for a clock step
        s, x = s[order], x[order]
    starts = np.concatenate([[0], np.nonzero(np.diff(bins))[0] + 1])
    counts = np.diff(np.concatenate([starts, [bins.size]]))
    # Sums of a few dozen blocks: single precision holds them; the moments get doubles.
    s = _group_sums(s, starts).astype(np.float64)
    x = (
        _group_sums(x, starts).astype(np.complex128)
        if x.shape[1]
        else np.zeros((len(starts),) + x.shape[1:], np.complex128)
    )
    return bins[starts], s, x, counts


def moments_of_bins(
    first,
    bins,
    self_sums,
    cross_sums,
    counts,
    frequency_hz=None,
    remove_dc=False,
    median_count=None,
):
    """The package's moments of the spectra averaged over each time bin (as a longer
    incoherent integration would average them): one estimate per bin instead of one per
    block, and a steadier noise level. Returns the bin times and two arrays ready for
    binning: (bin, channel, height, SELF_FIELDS) and (bin, pair, height, CROSS_FIELDS), or
    None without cross pairs. Doppler and width are NaN where no echo is detected, so a bin
    that a later pass extends averages echoes only. The noise statistics take the median
    of ``counts`` as the blocks per bin, or ``median_count`` when the bins are a part of
    the ones reduced together."""
    from .spectral import cross_arrays, moment_arrays

    lay = first.layout
    F = lay.fft_points
    counts = np.asarray(counts, np.float64)
    shape = (-1,) + (1,) * (self_sums.ndim - 1)
    s = self_sums / counts.reshape(shape)
    bin_times = (np.asarray(bins) + 0.5) * BIN_S
    attrs = _experiment_attrs(first, frequency_hz)
    if median_count is None:
        median_count = float(np.median(counts))
    averages = attrs["spectra_summed"] * lay.groups * median_count
    doppler = np.fft.fftfreq(F, d=1.0 / first.prf_hz)  # transform order
    # The array functions behind the package's moments: the same numbers without a
    # Dataset per pass.
    m = moment_arrays(
        s, doppler, averages, "hildebrand", attrs["prf_hz"], frequency_hz, remove_dc, height_axis=2
    )
    det = m["detected"]
    self_part = np.stack(
        [m["signal"], m["noise"]]
        + [np.where(det, m[v], np.nan) for v in ("doppler", "width")]
        + [det.astype(np.float64)],
        axis=-1,
    )
    if lay.cross_pairs:
        x = cross_sums / counts.reshape(shape)
        coherence, phase = cross_arrays(
            x,
            m["spectra"],
            m["noise"],
            [a for a, _ in lay.self_pairs],
            [a for a, _ in lay.cross_pairs],
            [b for _, b in lay.cross_pairs],
            channel_axis=1,
            pair_axis=1,
            drop_bin=m["dc_bin"],
        )
        phase = np.radians(phase)
        cross_part = np.stack([coherence, np.cos(phase), np.sin(phase)], axis=-1)
    else:
        cross_part = None
    return bin_times, self_part, cross_part


def _day_dataset(times, tz, heights, attrs, day_key):
    import xarray as xr

    offset = int(tz.utcoffset(None).total_seconds() // 60)
    coords = {
        "time": ("time", (np.asarray(times) * 1e9).astype("datetime64[ns]")),
        "utc_offset": ("time", np.full(len(times), offset, np.int32)),
        "height": ("height", np.asarray(heights, np.float64)),
    }
    attrs = dict(attrs, day=f"{day_key[1:5]}-{day_key[5:8]}")
    return xr.Dataset(coords=coords, attrs=attrs)


# Colour limits of each picture of the page: (directory, picture) -> {scale: (lo, hi)}.
# They only widen during a day, so a colour bar (and the kept background of its figure)
# stays put from pass to pass.
_LIMITS = {}
_MAX_LIMITS = 64


def _limits(out_dir, picture):
    key = (os.path.abspath(out_dir), picture)
    memory = _LIMITS.get(key)
    if memory is None:
        while len(_LIMITS) >= _MAX_LIMITS:  # the oldest days' first
            del _LIMITS[next(iter(_LIMITS))]
        memory = _LIMITS[key] = {}
    return memory


def _whole_day(day_key, tz):
    """The station's local day (00:00 to 24:00 station time) in matplotlib date numbers
    (UTC): the day pictures' time axis stays the same all day and fills up."""
    import matplotlib.dates as mdates

    date = _dt.date(int(day_key[1:5]), 1, 1) + _dt.timedelta(days=int(day_key[5:8]) - 1)
    start = _dt.datetime(date.year, date.month, date.day, tzinfo=tz)
    return (float(mdates.date2num(start)), float(mdates.date2num(start + _dt.timedelta(days=1))))


def draw_day_pictures(out_dir, kind, ks, day_key, frequency_hz=None):
    """The day pictures of one kind from its binned sums, drawn by the package's day
    pictures over the station's whole day, with colour limits that only widen during the
    day; returns the files written (each renamed into place)."""
    from . import daily

    first = ks.first
    written = []
    span = _whole_day(day_key, ks.tz)
    if kind == "raw":
        t, power = ks.bins.means()
        ds = _day_dataset(t, ks.tz, first.heights_km, _experiment_attrs(first, None), day_key)
        with np.errstate(divide="ignore", invalid="ignore"):
            db = 10.0 * np.log10(power)
        db[~np.isfinite(db)] = np.nan
        ds.coords["channel"] = ("channel", np.arange(power.shape[1], dtype=np.int32))
        ds["power"] = (("time", "channel", "height"), db, {"units": "dB"})
        path = os.path.join(out_dir, "power.png")
        written.append(daily.draw_power(ds, path, limits=_limits(out_dir, "power"), span=span))
        return written

    t, sv = ks.bins.means()  # (bin, channel, height, SELF_FIELDS)
    ds = _day_dataset(t, ks.tz, first.heights_km, _experiment_attrs(first, frequency_hz), day_key)
    lay = first.layout
    ds.coords["channel"] = ("channel", np.array([a for a, _ in lay.self_pairs], np.int32))
    dims = ("time", "channel", "height")
    signal, noise, doppler, width, detected = (sv[..., i] for i in range(len(SELF_FIELDS)))
    with np.errstate(divide="ignore", invalid="ignore"):
        snr = 10.0 * np.log10(signal / (noise * lay.fft_points))
    snr[~np.isfinite(snr)] = np.nan
    fields = {
        "snr": (dims, snr.astype(np.float32)),
        "noise": (dims, noise),
        "doppler": (dims, doppler.astype(np.float32)),
        "width": (dims, width.astype(np.float32)),
        "detected": (dims, detected >= 0.5),
    }  # an echo in most blocks of the bin
    if frequency_hz:
        half = C_M_PER_S / float(frequency_hz) / 2.0
        fields["velocity"] = (dims, (doppler * half).astype(np.float32))
        fields["width_velocity"] = (dims, (width * half).astype(np.float32))
    ds = ds.assign(fields)  # at once: each assignment alone aligns the whole Dataset
    for ch in ds["channel"].values:
        name = f"moments_ch{ch}.png"
        written.append(
            daily.draw_moments(
                ds, os.path.join(out_dir, name), ch, limits=_limits(out_dir, name), span=span
            )
        )
    if ks.cross_bins is not None and len(ks.cross_bins):
        _, cv = ks.cross_bins.means()  # (bin, pair, height, CROSS_FIELDS)
        ds.coords["pair"] = ("pair", np.array([f"{a}-{b}" for a, b in lay.cross_pairs], dtype=str))
        ds.coords["pair_first"] = ("pair", np.array([a for a, _ in lay.cross_pairs], np.int32))
        ds.coords["pair_second"] = ("pair", np.array([b for _, b in lay.cross_pairs], np.int32))
        pdims = ("time", "pair", "height")
        ds["coherence"] = (pdims, cv[..., 0])
        ds["phase"] = (pdims, np.degrees(np.arctan2(cv[..., 2], cv[..., 1])))
        written.append(daily.draw_cross(ds, os.path.join(out_dir, "cross.png"), span=span))
    return written


def draw_latest_spectra(path_prefix, source_path, first, self_spectra, cross_spectra, times):
    """The quick-look spectra and cross-spectra pictures of the latest blocks, with colour
    limits that only widen during the day of the file; returns the files written (each
    renamed into place)."""
    from . import quicklook

    blocks = [
        Block(
            BasicHeader(BASIC, fmt.VERSION, i, int(t), int(round((t % 1) * 1000)), 0, 0, 0),
            0,
            self_spectra=np.asarray(s),
            cross_spectra=np.asarray(x),
        )
        for i, (t, s, x) in enumerate(zip(times, self_spectra, cross_spectra))
    ]
    f = DataFile(source_path, first, blocks)
    parsed = fmt.parse_name(os.path.basename(source_path))
    day = f"d{parsed[1]:04d}{parsed[2]:03d}" if parsed else ""
    return quicklook.draw_spectra(
        f, path_prefix, limits=_limits(os.path.dirname(path_prefix) or ".", f"latest {day}")
    )


# ------------------------------------------------------------------ per-day state


class TimeBins:
    """Running sums of values in time bins of BIN_S seconds: the mean per bin is all the
    day pictures need, so a day's state stays the same size whatever its block rate.

    A bin may also hold a provisional row (``hold``): the estimate of a bin that is still
    filling, shown until ``release`` drops it for the estimate from all its blocks."""

    def __init__(self, shape):
        self.shape = tuple(shape)
        self.rows = {}  # bin number -> row of sums / counts
        self.sums = np.zeros((0,) + self.shape, np.float64)
        self.counts = np.zeros((0,) + self.shape, np.float32)
        self.held = {}  # bin number -> (sums, counts) of a provisional row

    def add(self, times, values):
        values = np.asarray(values, np.float64)
        bins = np.floor(np.asarray(times) / BIN_S).astype(np.int64)
        order = np.argsort(bins, kind="stable")
        bins, values = bins[order], values[order]
        starts = np.concatenate([[0], np.nonzero(np.diff(bins))[0] + 1])
        finite = np.isfinite(values)
        sums = np.where(finite, values, 0.0)
        counts = finite.astype(np.float32)
        if len(starts) < len(bins):  # (moments come one row per bin)
            sums, counts = _group_sums(sums, starts), _group_sums(counts, starts)
        rows = np.array([self._row(int(b)) for b in bins[starts]])
        self.sums[rows] += sums
        self.counts[rows] += counts

    def hold(self, time, values):
        """The provisional estimate of the bin of ``time`` (one row), in place of the one
        held before."""
        values = np.asarray(values, np.float64)
        b = int(np.floor(time / BIN_S))
        self._row(b)
        finite = np.isfinite(values)
        self.held[b] = (np.where(finite, values, 0.0), finite.astype(np.float32))

    def release(self, bins):
        """Drops the provisional rows of ``bins``."""
        for b in bins:
            self.held.pop(int(b), None)

    def _row(self, b):
        row = self.rows.get(b)
        if row is None:
            row = len(self.rows)
            if row == len(self.sums):
                # Room for a whole day at once: zeros are only memory once written, while
                # every growth copies what is there (bins beyond a day's, after a clock
                # step, grow it further).
                grow = max(DAY_BINS, row)
                sums = np.zeros((row + grow,) + self.shape)
                counts = np.zeros((row + grow,) + self.shape, np.float32)
                sums[:row], counts[:row] = self.sums, self.counts
                self.sums, self.counts = sums, counts
            self.rows[b] = row
        return row

    def __len__(self):
        return len(self.rows)

    def means(self):
        """(times of the bin centres, means) in time order, at most MAX_COLUMNS columns:
        neighbouring bins are merged when there are more."""
        if not self.rows:
            return np.zeros(0), np.zeros((0,) + self.shape)
        bins = np.array(sorted(self.rows))
        rows = np.array([self.rows[b] for b in bins])
        sums, counts = self.sums[rows], self.counts[rows]
        if self.held:
            at = np.searchsorted(bins, list(self.held))
            for k, (hs, hc) in zip(at, self.held.values()):
                sums[k] += hs
                counts[k] += hc
        group = int(np.ceil(len(bins) / MAX_COLUMNS))
        if group > 1:  # merge by fixed groups of bin numbers so columns stay stable
            key = bins // group
            starts = np.concatenate([[0], np.nonzero(np.diff(key))[0] + 1])
            sums = np.add.reduceat(sums, starts, axis=0)
            counts = np.add.reduceat(counts, starts, axis=0)
            t = (key[starts] + 0.5) * group * BIN_S
        else:
            t = (bins + 0.5) * BIN_S
        with np.errstate(divide="ignore", invalid="ignore"):
            return t, np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)


@dataclass
class KindState:
    """What one day's files of one kind (raw or spectra) have given so far."""

    first: object = None  # FirstHeader of the day's latest file of this kind
    tz: _dt.tzinfo = _dt.timezone.utc
    bins: TimeBins | None = None  # raw: power; spectra: SELF_FIELDS
    cross_bins: TimeBins | None = None  # spectra: CROSS_FIELDS
    open: dict = field(default_factory=dict)  # spectra: bin -> [self sum, cross sum, n]
    changed: bool = False  # new blocks since the pictures were drawn
    latest_path: str = ""
    latest: list = field(default_factory=list)  # (times, self, cross) of the latest blocks
    layout_key: tuple = ()


@dataclass
class DayState:
    key: str  # "dYYYYDDD"
    year: int
    doy: int
    files: dict = field(default_factory=dict)  # path -> FileCursor
    kinds: dict = field(default_factory=dict)  # "raw" / "spectra" -> KindState
    drawn: bool = False

    @property
    def date(self) -> _dt.date:
        return _dt.date(self.year, 1, 1) + _dt.timedelta(days=self.doy - 1)


def _zone(minutes_west, dst):
    return _dt.timezone(_dt.timedelta(minutes=-minutes_west + (60 if dst else 0)))


def _layout_key(first):
    lay = first.layout
    return (
        lay.kind,
        lay.channels,
        tuple(first.heights_km.round(6)),
        tuple(lay.self_pairs),
        lay.positions,
    )


# ------------------------------------------------------------------ status


@dataclass
class Station:
    """The station's state in an operator's words, for the top of the page."""

    level: str  # the health (radarfiles.health), or "unknown"
    headline: str
    rows: list  # (label, text)
    last_block: float | None = None  # seconds UTC, for the live age on the page
    updated: float | None = None
    limit_s: float = health.WATCHDOG_S  # no block for longer than this is down


_parse_time = health.parse_time
_age = health.ago


def _bytes(n):
    if n is None or n < 0:
        return "unknown"
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if n < 1000 or unit == "TB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000.0
    return ""


_HEADLINE = {
    health.HEALTHY: "Recording",
    health.WAITING: "Waiting",
    health.DEGRADED: "DEGRADED",
    health.DOWN: "DOWN",
    health.ENDED: "Ended",
}


def station_state(path, now, host=None) -> Station:
    """Reads the status file the program writes and says what it means, by the health
    rule radar-status and the alert rules share, with the figures an operator looks at. A
    missing or unreadable status file is said as such, never raised."""
    try:
        st, verdict = health.health_of(path, now, host)
    except health.StatusError as e:
        return Station("unknown", f"status file unreadable: {e} ({path})", [])

    state = st["state"]
    last = _parse_time(st["last_block_time"])
    updated = _parse_time(st["updated"])
    rows = [("state", state), ("source", st["source"]), ("experiment", st["experiment"])]
    if last is not None:
        rows.append(("last block", f"{_iso(last)} ({_age(now - last)} ago)"))
    else:
        rows.append(("last block", "none yet"))
    rows.append(
        (
            "blocks today",
            f"{st['blocks_stored_today']} stored, " f"{st['blocks_not_stored_today']} not stored",
        )
    )
    rows.append(("free disk", _bytes(st["free_disk_bytes"])))
    proc = st["processing_ms"]
    rows.append(
        (
            "processing load",
            f"{100 * st['processing_load']:.0f}% of real time (mean "
            f"{proc['mean']:.1f} ms per block of "
            f"{st['block_acquisition_ms']:.1f} ms)",
        )
    )
    restart = st["last_restart"]
    if restart is not None:
        rows.append(
            (
                "restarts",
                f"{st['restarts']}, the last at "
                f"{_iso(_parse_time(restart['time']))}: {restart['cause']}",
            )
        )
    else:
        rows.append(("restarts", f"{st['restarts']}"))
    rows.append(("resynchronisations", f"{st['resyncs']}"))
    window = st["window"]
    if window is not None:
        rows.append(("daily window", f"{window['start']} to {window['end']}"))
    if st["current_file"]:
        rows.append(("current file", st["current_file"]))
    if st["storage_fail_reason"]:
        rows.append(("storage", st["storage_fail_reason"]))

    reason = verdict.reason[:1].upper() + verdict.reason[1:]
    headline = (
        reason
        if verdict.state in (health.HEALTHY, health.WAITING)
        else f"{_HEADLINE[verdict.state]}: {verdict.reason}"
    )
    return Station(verdict.state, headline, rows, last, updated, verdict.limit_s)


def _iso(t):
    return _dt.datetime.fromtimestamp(t, _dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%SZ")


# ------------------------------------------------------------------ the watcher


@dataclass
class PassReport:
    files_read: list = field(default_factory=list)  # (path, blocks, bytes)
    pictures: list = field(default_factory=list)
    errors: list = field(default_factory=list)
    read_s: float = 0.0  # reading the new blocks and reducing them (moments, bins)
    draw_s: float = 0.0  # drawing the pictures

    @property
    def blocks(self):
        return sum(b for _, b, _ in self.files_read)

    @property
    def bytes(self):
        return sum(n for _, _, n in self.files_read)


class Watcher:
    """Keeps ``web_dir`` up to date from ``data_dir``; one ``run_pass`` per interval."""

    def __init__(
        self,
        data_dir,
        web_dir,
        status_path=None,
        clock=time.time,
        out=sys.stdout,
        frequency_hz=None,
        remove_dc=False,
    ):
        self.data_dir = os.fspath(data_dir)
        self.web_dir = os.fspath(web_dir)
        self.status_path = (
            os.fspath(status_path) if status_path else os.path.join(self.data_dir, "status.json")
        )
        self.frequency_hz = frequency_hz
        self.remove_dc = remove_dc
        self.clock = clock
        self.out = out
        self.days: dict[str, DayState] = {}
        self.known: set = set()  # every data file seen (days already done included)
        self.done_days: set = set()  # days drawn and closed: their state is dropped
        self.dir_cache = {}  # directory -> (mtime_ns, data files, sub-directories)
        self._linked_days = None  # the days the day pages link, as last written
        self._template = None  # the first header new spectra files repeat
        self._buffers = [None, None]  # where batches of them are read (reused)
        self._latest_in_buffer = None  # (kind state, its latest blocks, the buffer they view)
        self._sum_work = None  # and summed
        self._spare = {}  # (shape, dtype) -> arrays of open bins reduced before
        self._worker = None  # takes the moments of complete bins meanwhile
        self._jobs = []  # (kind state, bins, their sums, future), in order
        self.passes = 0

    # -- finding files

    def _list_tree(self):
        """Every data file below data_dir; a directory whose mtime did not change is not
        listed again."""
        found = []
        stack = [self.data_dir]
        while stack:
            d = stack.pop()
            try:
                mtime = os.stat(d).st_mtime_ns
            except OSError:
                continue
            cached = self.dir_cache.get(d)
            if cached is None or cached[0] != mtime:
                files, subdirs = [], []
                try:
                    with os.scandir(d) as it:
                        for e in it:
                            if e.is_dir(follow_symlinks=False):
                                subdirs.append(e.path)
                            elif fmt.parse_name(e.name):
                                files.append(e.path)
                except OSError:
                    continue
                cached = (mtime, files, subdirs)
                self.dir_cache[d] = cached
            found.extend(cached[1])
            stack.extend(cached[2])
        return found

    def _order(self, path):
        return fmt.recording_key(path, self.data_dir)

    # -- one pass

    def run_pass(self) -> PassReport:
        self.passes += 1
        rep = PassReport()
        new_paths = [p for p in self._list_tree() if p not in self.known]
        for p in new_paths:
            try:
                check_name(p)  # a name without a real date has no day page
                check_regular(p)  # a pipe or device would block or never end
            except (FormatError, OSError) as e:
                self.known.add(p)
                rep.errors.append(f"{p}: skipped: {reason(e, p)}")
                continue
            kind, year, doy, _ = fmt.parse_name(os.path.basename(p))
            key = f"d{year:04d}{doy:03d}"
            if key in self.done_days:
                continue  # a day already drawn and closed (see below)
            day = self.days.get(key)
            if day is None:
                day = self.days[key] = DayState(key, year, doy)
            day.files[p] = FileCursor(p, order=self._order(p))
            self.known.add(p)
        if not self.days and not self.done_days:
            self.write_page(rep)
            return rep

        latest_key = max(list(self.days) + list(self.done_days))
        # The pictures are compressed and written while the next one is drawn; the page
        # that points to them is written once they are all in place.
        with render.deferred_writes():
            for key in sorted(self.days):
                day = self.days[key]
                t0 = time.perf_counter()
                self._read_day(day, rep, past=key != latest_key)
                t1 = time.perf_counter()
                self._draw_day(day, rep)
                rep.read_s += t1 - t0
                rep.draw_s += time.perf_counter() - t1
                if key != latest_key and all(c.finished for c in day.files.values()):
                    # A past day with every file complete: its pictures stay, its sums go.
                    self.done_days.add(key)
                    del self.days[key]
            waiting = time.perf_counter()
        rep.draw_s += time.perf_counter() - waiting
        self.write_page(rep)
        return rep

    def _read_day(self, day: DayState, rep: PassReport, past=False):
        """Reads what is new in the day's files. In a ``past`` day (a later day has files)
        every file is complete after this read: the writer closed it at the day change.

        New spectra files like the ones before are read in batches (``read_batch``);
        anything else is read file by file, in recording order all the same."""
        ordered = sorted(day.files.values(), key=lambda c: c.order)
        by_kind = {}
        for c in ordered:
            by_kind.setdefault(os.path.splitext(c.path)[1], []).append(c)
        for ext, cursors in by_kind.items():
            pending = [(i, c) for i, c in enumerate(cursors) if not c.finished]
            k = 0
            while k < len(pending):
                i, cur = pending[k]
                if (
                    ext == fmt.SPECTRA_EXT
                    and cur.first is None
                    and not cur.error
                    and self._template is not None
                ):
                    batch, k_next = read_batch(self._template, pending, k, self._batch_buffer())
                    if batch is not None:
                        self._accumulate_batch(day, batch, len(cursors), past, rep)
                        k = k_next
                        continue
                self._read_file(day, cur, past or i + 1 < len(cursors), rep)
                k += 1
        self._keep_latest()
        for ks in day.kinds.values():
            # The newest bin of the latest day is most likely still filling.
            self._reduce_open_bins(ks, hold_last=not past)
        self._finish_jobs()

    def _batch_buffer(self):
        """One of two buffers: not the one the latest blocks are still views of."""
        tpl = self._template
        size = max(1, BATCH_BYTES // tpl.pitch) * tpl.pitch + tpl.first.size
        held = self._latest_in_buffer[2] if self._latest_in_buffer else None
        k = 1 if held is not None and held is self._buffers[0] else 0
        if self._buffers[k] is None or len(self._buffers[k]) < size:
            self._buffers[k] = np.empty(size, np.uint8)
        return self._buffers[k]

    def _keep_latest(self):
        """Copies the latest blocks out of the batch buffer they are views of."""
        if self._latest_in_buffer is not None:
            ks, views, _ = self._latest_in_buffer
            if ks.latest is views:
                ks.latest = [tuple(np.array(a) for a in part) for part in views]
            self._latest_in_buffer = None

    def _read_file(self, day: DayState, cur: FileCursor, superseded, rep: PassReport):
        """Reads what is new in one file. ``superseded``: a later file of its kind exists."""
        if cur.error:
            try:
                size = os.path.getsize(cur.path)
            except OSError:
                size = -1
            if size == cur.error_size:
                return
            cur.error = ""
        new_file = cur.first is None
        try:
            got, nbytes = read_new_blocks(cur)
        except (FormatError, OSError) as e:
            self._report_broken(cur, reason(e, cur.path), rep)
            return
        except Exception as e:  # noqa: BLE001 -- a daemon must outlive any one file
            self._report_broken(cur, f"cannot be read ({type(e).__name__}: {e})", rep)
            return
        # Held against the day's layout once its first blocks are in: only then does the
        # file's size vouch for the sizes its header announces.
        if (
            got is not None
            and cur.next_block == len(got.times)
            and self._contradicts(day, cur, rep)
        ):
            return
        if new_file and cur.first is not None and cur.first.layout.kind == "spectra":
            self._learn_template(cur)
        if got is not None:
            rep.files_read.append((cur.path, len(got.times), nbytes))
            self._accumulate(day, cur, got)
            if got.broken:
                # Good blocks, then a break: they count, and the break is reported now,
                # once (a later file may mark this one finished right below).
                self._report_broken(cur, got.broken, rep)
        elif (
            superseded
            and cur.first is not None
            and cur.next_block == 0
            and cur.first.layout.element_bytes
            and not cur.error
        ):
            # The writer has moved on, yet not even block 0 is complete: its header
            # announces more than the file holds.
            self._report_broken(
                cur,
                f"block 0 is cut off: its header announces "
                f"{cur.first.layout.data_bytes} data bytes",
                rep,
            )
        self._finish(cur, superseded)

    def _contradicts(self, day: DayState, cur: FileCursor, rep: PassReport) -> bool:
        """A new file whose layout differs from the day's so far starts the day's pictures
        afresh only when it is another experiment; a damaged header (see
        ``tree.contradiction``) is reported once and the file is left out."""
        ks = day.kinds.get(cur.first.layout.kind)
        if ks is None or ks.layout_key == _layout_key(cur.first):
            return False
        why = contradiction(cur.path, cur.first)
        if why is None:
            return False
        self._report_broken(cur, why, rep)
        cur.finished = True
        return True

    @staticmethod
    def _finish(cur: FileCursor, superseded):
        if cur.first is None:
            return
        if cur.next_block >= cur.first.processing.blocks_per_file > 0:
            cur.finished = True
        elif superseded:
            # The writer has moved on to a later file: what this one holds now is all it
            # will hold (read just above, after the later one appeared).
            cur.finished = True

    def _learn_template(self, cur: FileCursor):
        """The files after a newly parsed spectra file most likely repeat its first header."""
        if self._template is not None and self._template.first is cur.first:
            return
        try:
            with open(cur.path, "rb") as fh:
                head = fh.read(cur.first.size)
        except OSError:
            return
        if self._template is None or not self._template.matches(head):
            self._template = _Template.of(cur.first, head)

    @staticmethod
    def _report_broken(cur: FileCursor, error: str, rep: PassReport):
        """A broken file is reported once; it is read again only when its size changes."""
        cur.error = error
        try:
            cur.error_size = os.path.getsize(cur.path)
        except OSError:
            cur.error_size = -1
        rep.errors.append(error if error.startswith(cur.path) else f"{cur.path}: {error}")

    def _kind_state(self, day: DayState, first) -> KindState:
        kind = first.layout.kind
        ks = day.kinds.get(kind)
        key = _layout_key(first)
        if ks is None or ks.layout_key != key:
            # A new experiment shape within the day starts the day's pictures afresh
            # (the heights or pairs no longer line up).
            if ks is not None:
                self._reduce_open_bins(ks)
            ks = day.kinds[kind] = KindState(layout_key=key)
        ks.first = first
        ks.changed = True
        return ks

    def _accumulate(self, day: DayState, cur: FileCursor, got: NewBlocks):
        """Adds the new blocks of one file to the day's sums. Spectra are summed per time
        bin first; the moments of the bins are taken at the end of the pass (or when the
        open bins grow past CHUNK_BYTES), once for many files."""
        first = cur.first
        ks = self._kind_state(day, first)
        h = got.headers[-1]
        ks.tz = _zone(int(h["tz"]), int(h["dst"]))
        if first.layout.kind == "raw":
            if ks.bins is None:
                ks.bins = TimeBins(got.raw_power.shape[1:])
            ks.bins.add(got.times, got.raw_power)  # block, channel, height
            return
        self._add_bins(ks, *bin_sums(first, got.times, got.self_spectra, got.cross_spectra))
        # The latest blocks of the latest file, as views of what was read (no copy per
        # file): the pictures of the latest spectra take them at drawing time.
        if ks.latest_path != cur.path:
            ks.latest_path, ks.latest = cur.path, []
        ks.latest.append((got.times, got.self_spectra, got.cross_spectra))
        while len(ks.latest) > 1 and sum(len(t) for t, _, _ in ks.latest[1:]) >= LATEST_BLOCKS:
            ks.latest.pop(0)

    def _accumulate_batch(self, day: DayState, batch: _Batch, n_cursors, past, rep: PassReport):
        """Adds a batch of new files to the day's sums, file after file as ``_accumulate``
        would (the same sums in the same order), and moves their cursors."""
        tpl = batch.tpl
        ks = self._kind_state(day, tpl.first)
        ks.tz = _zone(*batch.tz)
        sums_per_file, self._sum_work = batch_bin_sums(batch, self._sum_work)
        for (i, cur), sums, n in zip(batch.cursors, sums_per_file, batch.blocks.tolist()):
            if type(sums[0]) is int:
                self._add_bin(ks, *sums)
            else:
                self._add_bins(ks, *sums)
            cur.first = tpl.first
            cur.next_block = n
            cur.offset = cur.block_offset(n)
            rep.files_read.append((cur.path, n, cur.offset))
            self._finish(cur, past or i + 1 < n_cursors)
        # The latest blocks, as views of the buffer: the next batch goes into the other
        # buffer, and the views are copied out at the end of the day's reading.
        lay = tpl.first.layout
        ns, H, L = len(lay.self_pairs), lay.heights, lay.positions
        last = len(batch.cursors) - 1
        n = int(batch.blocks[last])
        keep = slice(max(0, n - LATEST_BLOCKS), n)
        ks.latest_path = batch.cursors[last][1].path
        ks.latest = [
            (
                batch.times[last, keep],
                batch.view(0, "<f4", (ns, H, L))[last, keep],
                batch.view(4 * ns * H * L, "<c8", (len(lay.cross_pairs), H, L))[last, keep],
            )
        ]
        self._latest_in_buffer = (ks, ks.latest, batch.buf)

    def _spare_sum(self, values, dtype):
        """A copy of ``values`` in ``dtype``, in the arrays of bins reduced before when there
        are (new memory costs more to touch than to fill)."""
        spare = self._spare.get((values.shape, np.dtype(dtype)))
        if spare:
            out = spare.pop()
            np.copyto(out, values)
            return out
        return values.astype(dtype)

    def _add_bin(self, ks: KindState, b, ssum, xsum, count):
        """``_add_bins`` of one bin."""
        entry = ks.open.get(b)
        if entry is not None:
            np.add(entry[0], ssum, out=entry[0])
            np.add(entry[1], xsum, out=entry[1])
            entry[2] += count
            return  # (no new bin: the open bins did not grow)
        ks.open[b] = [
            self._spare_sum(ssum, np.float64),
            self._spare_sum(xsum, np.complex128),
            count,
        ]
        if len(ks.open) * (8 * ssum.size + 16 * xsum.size) > CHUNK_BYTES:
            self._reduce_open_bins(ks, keep_last=True)

    def _add_bins(self, ks: KindState, bins, ssum, xsum, counts):
        """Adds the sums of one file's bins to the open bins (in double precision, whatever
        precision the file's sums are in: a single-precision sum is added exactly as its
        double-precision copy would be)."""
        for k, b in enumerate(bins.tolist()):
            entry = ks.open.get(b)
            if entry is None:
                ks.open[b] = [
                    self._spare_sum(ssum[k], np.float64),
                    self._spare_sum(xsum[k], np.complex128),
                    int(counts[k]),
                ]
            else:
                np.add(entry[0], ssum[k], out=entry[0])
                np.add(entry[1], xsum[k], out=entry[1])
                entry[2] += int(counts[k])
        per_bin = 8 * ssum[0].size + 16 * xsum[0].size
        if len(ks.open) * per_bin > CHUNK_BYTES:
            self._reduce_open_bins(ks, keep_last=True)

    def _reduce_open_bins(self, ks: KindState, keep_last=False, hold_last=False):
        """Moments of the open spectra bins into the day's sums. With ``keep_last`` the
        latest bin stays open: the next file most likely continues it. With ``hold_last``
        it stays open too, at the end of a pass: its moments so far are shown as a
        provisional estimate, replaced once the next pass has the rest of its blocks (a
        noise level from part of a bin is biased, and a second estimate of the same bin
        would mark every pass boundary in the pictures)."""
        if not ks.open or (hold_last and not ks.changed):
            return  # (nothing new: the held estimate is still current)
        bins = sorted(ks.open)
        last = bins[-1]
        if keep_last or hold_last:
            bins = bins[:-1]
        if bins:
            self._bins_into_day(ks, bins, [ks.open.pop(b) for b in bins])
        if hold_last:
            self._finish_jobs()  # (the held estimate goes in after the bins before it)
            at, values, cross = self._moments(ks.first, [last], [ks.open[last]])
            self._ensure_bins(ks, values, cross)
            ks.bins.hold(at[0], values[0])
            if cross is not None:
                ks.cross_bins.hold(at[0], cross[0])

    def _moments(self, first, bins, entries):
        """moments_of_bins of the open bins, a few at a time: their spectra stay in the
        cache and no large array is made."""
        median = float(np.median(np.asarray([e[2] for e in entries], np.float64)))
        step = max(1, MOMENT_BYTES // (entries[0][0].nbytes + entries[0][1].nbytes))
        parts = []
        for i in range(0, len(bins), step):
            part = entries[i : i + step]
            parts.append(
                moments_of_bins(
                    first,
                    np.array(bins[i : i + step]),
                    np.stack([e[0] for e in part]),
                    np.stack([e[1] for e in part]),
                    [e[2] for e in part],
                    self.frequency_hz,
                    self.remove_dc,
                    median_count=median,
                )
            )
        if len(parts) == 1:
            return parts[0]
        at, values, cross = zip(*parts)
        return (
            np.concatenate(at),
            np.concatenate(values),
            None if cross[0] is None else np.concatenate(cross),
        )

    @staticmethod
    def _ensure_bins(ks, values, cross):
        if ks.bins is None:
            ks.bins = TimeBins(values.shape[1:])
        if cross is not None and ks.cross_bins is None:
            ks.cross_bins = TimeBins(cross.shape[1:])

    def _bins_into_day(self, ks, bins, entries):
        """The final moments of complete bins; they replace a provisional estimate. They are
        taken in a worker thread while this one reads and sums the next files (both spend
        most of their time in system calls and numpy loops, which let the other run); they
        go into the day's bins in the order they were asked for, so the sums are the same
        as when taken here. At most MOMENT_JOBS wait, which bounds the memory of a
        catch-up."""
        if self._worker is None:
            self._worker = ThreadPoolExecutor(1, thread_name_prefix="moments")
        args = (ks.first, bins, entries)
        self._jobs.append([ks, args, self._worker.submit(self._moments, *args)])
        while len(self._jobs) > MOMENT_JOBS:
            self._finish_job()

    def _finish_jobs(self):
        """Puts in every job. While the worker goes on with the oldest, this thread takes
        the newest it has not begun, so both cores work until the last."""
        for job in reversed(self._jobs):
            if not job[2].cancel():
                break
            job[2] = self._moments(*job[1])
        while self._jobs:
            self._finish_job()

    def _finish_job(self):
        ks, (_, bins, entries), job = self._jobs.pop(0)
        at, values, cross = job if isinstance(job, tuple) else job.result()
        for e in entries:
            for a in e[:2]:
                spare = self._spare.setdefault((a.shape, a.dtype), [])
                if len(spare) * a.nbytes < CHUNK_BYTES:
                    spare.append(a)
        self._ensure_bins(ks, values, cross)
        ks.bins.release(bins)
        ks.bins.add(at, values)
        if cross is not None:
            ks.cross_bins.release(bins)
            ks.cross_bins.add(at, cross)

    def _draw_day(self, day: DayState, rep: PassReport):
        out_dir = os.path.join(self.web_dir, day.key)
        os.makedirs(out_dir, exist_ok=True)
        for kind, ks in day.kinds.items():
            if not ks.changed or ks.bins is None or not len(ks.bins):
                continue
            rep.pictures += draw_day_pictures(out_dir, kind, ks, day.key, self.frequency_hz)
            if kind == "spectra" and ks.latest:
                times, s, x = (np.concatenate(parts)[-LATEST_BLOCKS:] for parts in zip(*ks.latest))
                rep.pictures += draw_latest_spectra(
                    os.path.join(self.web_dir, "latest"), ks.latest_path, ks.first, s, x, times
                )
            ks.changed = False
        day.drawn = True

    # -- the pages

    def day_keys(self):
        """Days with pictures in web_dir: this run's and those of runs before."""
        names = os.listdir(self.web_dir) if os.path.isdir(self.web_dir) else []
        return sorted(
            n for n in names if fmt.DAY_DIR.match(n) and day_pictures(os.path.join(self.web_dir, n))
        )

    def write_page(self, rep: PassReport | None = None):
        """The top page and the latest day's page (they carry the live state); the page of
        an earlier day only when its pictures or the list of days changed."""
        os.makedirs(self.web_dir, exist_ok=True)
        now = self.clock()
        station = station_state(self.status_path, now)
        keys = self.day_keys()
        drawn = {
            os.path.relpath(p, self.web_dir).split(os.sep)[0] for p in (rep.pictures if rep else [])
        }
        for i, key in enumerate(keys):
            latest = i + 1 == len(keys)
            if latest or key in drawn or keys != self._linked_days:
                write_atomic(
                    os.path.join(self.web_dir, key, "index.html"),
                    render_page(self, station, key, keys, now, prefix="../", latest=latest),
                )
        self._linked_days = keys
        write_atomic(
            os.path.join(self.web_dir, "index.html"),
            render_page(
                self,
                station,
                keys[-1] if keys else None,
                keys,
                now,
                prefix="",
                latest=True,
                top=True,
            ),
        )
        return station


STYLE = """
body { font-family: sans-serif; margin: 0; background: #fafafa; color: #222; }
main { padding: 0 1em 2em 1em; }
.banner { padding: 0.6em 1em; margin: 0 0 1em 0; font-size: 1.4em; font-weight: bold;
          color: white; }
.healthy { background: #2e7d32; } .waiting { background: #1565c0; }
.degraded { background: #ef6c00; } .down { background: #c62828; }
.ended, .unknown { background: #616161; }
table.status td { padding: 0.15em 1em 0.15em 0; vertical-align: top; }
table.status td:first-child { color: #555; }
img { max-width: 100%; border: 1px solid #ccc; background: white; margin: 0.3em 0; }
nav { margin-top: 0.8em; } nav a { margin-right: 0.8em; } .small { color: #666; font-size: 0.85em; }
"""

SCRIPT = """
(function () {
  var limit = %(limit)d, lastBlock = %(last)s, written = %(written)d;
  function age(s) {
    s = Math.max(0, Math.floor(s));
    if (s < 120) return s + " s";
    if (s < 7200) return Math.floor(s / 60) + " min";
    return Math.floor(s / 3600) + " h " + Math.floor(s %% 3600 / 60) + " min";
  }
  function tick() {
    var now = Date.now() / 1000, banner = document.getElementById("banner");
    if (lastBlock !== null)
      document.querySelectorAll(".age").forEach(function (el) {
        el.textContent = age(now - lastBlock);
      });
    if (now - written > %(page_stale)d && banner.className.indexOf("down") < 0) {
      banner.className = "banner down";
      banner.textContent = "STALE: this page was written " + age(now - written) +
        " ago: the station page is not being updated";
    } else if (lastBlock !== null && now - lastBlock > limit &&
               banner.className.indexOf("healthy") >= 0) {
      // The health rule between two rewrites: no block for longer than its limit.
      banner.className = "banner down";
      banner.textContent = "DOWN: no block for " + age(now - lastBlock);
    }
  }
  document.querySelectorAll("img").forEach(function (img) {
    function mark() { img.setAttribute("data-state",
                                       img.naturalWidth > 0 ? "loaded" : "broken"); }
    if (img.complete) mark(); else { img.addEventListener("load", mark);
                                     img.addEventListener("error", mark); }
  });
  tick(); setInterval(tick, 1000);
})();
"""


def render_page(w: Watcher, station: Station, key, keys, now, prefix, latest, top=False):
    e = html.escape
    live = latest or top  # an earlier day's page is an archive: no state, no reload
    parts = [
        "<!DOCTYPE html>",
        "<html lang='en'><head><meta charset='utf-8'>",
        f"<meta http-equiv='refresh' content='{PAGE_RELOAD_S}'>" if live else "",
        f"<title>radar-acq station — {e(key or 'no data yet')}</title>",
        f"<style>{STYLE}</style></head><body>",
    ]
    if live:
        headline = e(station.headline)
        if station.level == health.HEALTHY and station.last_block is not None:
            # The age ticks on in the browser between two rewrites of the page.
            age = e(_age(now - station.last_block))
            headline = headline.replace(age, f"<span class='age'>{age}</span>", 1)
        parts.append(f"<div id='banner' class='banner {station.level}'>{headline}</div>")
    parts.append("<main>")
    if live:
        rows = []
        for label, text in station.rows:
            if label == "last block" and station.last_block is not None:
                text = (
                    f"{_iso(station.last_block)} (<span class='age'>"
                    f"{e(_age(now - station.last_block))}</span> ago)"
                )
                rows.append(f"<tr><td>{e(label)}</td><td>{text}</td></tr>")
            else:
                rows.append(f"<tr><td>{e(label)}</td><td>{e(text)}</td></tr>")
        parts.append("<table class='status'>" + "".join(rows) + "</table>")
    links = " ".join(
        f"<a href='{prefix}{k}/index.html'>{_day_label(k)}</a>"
        if k != key
        else f"<b>{_day_label(k)}</b>"
        for k in reversed(keys)
    )
    parts.append(
        f"<nav>Days: {links or 'none yet'}"
        + (f" · <a href='{prefix}index.html'>live page</a>" if not top else "")
        + "</nav>"
    )
    if key:
        day_dir = os.path.join(w.web_dir, key)
        parts.append(f"<h2>{e(_day_label(key))}</h2>")
        for name in day_pictures(day_dir):
            path = os.path.join(day_dir, name)
            src = f"{prefix}{key}/{name}" if top else name
            parts.append(_img(src, path, name))
        if latest:
            shown = False
            for name in ("latest_spectra.png", "latest_cross.png"):
                path = os.path.join(w.web_dir, name)
                if os.path.isfile(path):
                    if not shown:
                        parts.append("<h2>Latest spectra</h2>")
                        shown = True
                    parts.append(_img(("" if top else "../") + name, path, name))
    else:
        parts.append("<p>No data files yet in " + e(w.data_dir) + ".</p>")
    parts.append(
        f"<p class='small'>Written {_iso(now)} by radar-quicklook --watch "
        f"from {e(w.data_dir)}"
        + (
            f"; status {e(w.status_path)}; down after {_age(station.limit_s)} without " "a block."
            if live
            else "."
        )
        + "</p></main>"
    )
    if live:
        script = SCRIPT % {
            "limit": int(station.limit_s),
            "written": int(now),
            "page_stale": PAGE_STALE_S,
            "last": "null" if station.last_block is None else f"{station.last_block:.3f}",
        }
        parts.append(f"<script>{script}</script>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def day_pictures(day_dir):
    """The pictures of a day directory of the page, in the order the page shows them."""
    try:
        names = set(os.listdir(day_dir))
    except OSError:
        return []
    channels = sorted(
        (n for n in names if re.fullmatch(r"moments_ch\d+\.png", n)), key=lambda n: int(n[10:-4])
    )
    return [n for n in ["power.png"] + channels + ["cross.png"] if n in names]


def _img(src, path, alt):
    version = int(os.stat(path).st_mtime)
    return f"<div><img src='{html.escape(src)}?v={version}' alt='{html.escape(alt)}'>" "</div>"


def _day_label(key):
    m = fmt.DAY_DIR.match(key)
    year, doy = int(m.group(1)), int(m.group(2))
    date = _dt.date(year, 1, 1) + _dt.timedelta(days=doy - 1)
    return f"{date:%Y-%m-%d}"


# ------------------------------------------------------------------ command line


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="radar-quicklook --watch",
        description="Keep a station page (static HTML and PNG pictures) up to date while "
        "the station records: reads only what is new at every pass.",
    )
    ap.add_argument(
        "--watch",
        required=True,
        metavar="DATA_DIR",
        help="the base data directory the program writes into",
    )
    ap.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="WEB_DIR",
        help="directory of the page (index.html and the pictures)",
    )
    ap.add_argument(
        "--every",
        type=float,
        default=5.0,
        metavar="MINUTES",
        help="minutes between two passes (default 5)",
    )
    ap.add_argument(
        "--status", metavar="PATH", help="the program's status file (default DATA_DIR/status.json)"
    )
    # Earlier versions judged staleness by this; the health rule decides now. Accepted so
    # that existing command lines keep working.
    ap.add_argument("--stale", type=float, help=argparse.SUPPRESS)
    ap.add_argument(
        "--frequency-mhz",
        type=float,
        metavar="F",
        help="radar frequency, for velocities in m/s instead of Doppler in Hz",
    )
    ap.add_argument(
        "--remove-dc",
        action="store_true",
        help="ignore the zero-Doppler bin (a receiver offset) in the moments",
    )
    ap.add_argument(
        "--once",
        action="store_true",
        help="one pass, then end with 0, or 1 when a file could not be read "
        "(reads the whole tree every time it is run)",
    )
    args = ap.parse_args(argv)
    if args.every <= 0:
        ap.error("--every takes a number of minutes above 0")
    if args.stale is not None:
        print(
            "--stale is no longer used: the station's health rule decides when it is down",
            flush=True,
        )

    w = Watcher(
        args.watch,
        args.out,
        args.status,
        frequency_hz=args.frequency_mhz * 1e6 if args.frequency_mhz else None,
        remove_dc=args.remove_dc,
    )
    stop = []

    def on_signal(signum, _frame):
        stop.append(signum)

    if not args.once:
        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
    missing_reported = False
    every_s = args.every * 60
    while True:
        if not os.path.isdir(w.data_dir):
            if args.once:
                print(f"ERROR {w.data_dir}: no such directory", flush=True)
                return 2
            if not missing_reported:
                print(f"{w.data_dir}: no such directory yet; waiting for it", flush=True)
                missing_reported = True
        elif missing_reported:
            print(f"{w.data_dir}: there now", flush=True)
            missing_reported = False
        started = time.monotonic()
        rep = w.run_pass()
        for err in rep.errors:
            print(f"ERROR {err}", flush=True)
        print(
            f"pass {w.passes}: {len(rep.files_read)} files, {rep.blocks} new blocks "
            f"({_bytes(rep.bytes)}) read, {len(rep.pictures)} pictures written",
            flush=True,
        )
        if args.once:
            return 1 if rep.errors else 0
        # Sleep in short steps: the state on the page is renewed in between, and a
        # signal ends the wait at once.
        next_pass = started + every_s
        next_status = time.monotonic() + STATUS_EVERY_S
        while not stop and time.monotonic() < next_pass:
            time.sleep(min(0.2, max(0.0, next_pass - time.monotonic())))
            if time.monotonic() >= next_status:
                w.write_page()
                next_status = time.monotonic() + STATUS_EVERY_S
        if stop:
            print(f"signal {stop[0]}: station page ends after {w.passes} passes", flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main())

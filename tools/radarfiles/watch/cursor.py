"""Incremental reading: how far each data file has been read, and its new complete blocks.

A file still being written is read up to its last complete block; the half-written one is
left for the next pass. The blocks after block 0 sit at a fixed stride, so the new blocks
of a file come out as strided views of one read, their basic headers gathered at once by
the basic-header layout of ``radarfiles.format``.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from .. import format as fmt
from ..reader import BasicHeader, FormatError, open_regular, parse_first_header

BASIC = fmt.BASIC_HEADER_SIZE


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


def bad_time(headers):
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
    headers = raw[hdr_at[:, None] + np.arange(BASIC)].view(fmt.BASIC_DTYPE)[:, 0]
    # Follow the chain: stop at the first block that is not the next one.
    expected = cur.next_block + np.arange(count)
    bad = (headers["version"] != fmt.VERSION) | (headers["number"] != expected)
    bad |= (expected > 0) & (headers["size"] != BASIC)
    bad |= bad_time(headers)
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


class TreeListing:
    """The data files below a directory, listed anew only where a directory changed."""

    def __init__(self, root):
        self.root = root
        self.cache = {}  # directory -> (mtime_ns, data files, sub-directories)

    def files(self):
        """Every data file below the root; a directory whose mtime did not change is not
        listed again."""
        found = []
        stack = [self.root]
        while stack:
            d = stack.pop()
            try:
                mtime = os.stat(d).st_mtime_ns
            except OSError:
                continue
            cached = self.cache.get(d)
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
                self.cache[d] = cached
            found.extend(cached[1])
            stack.extend(cached[2])
        return found

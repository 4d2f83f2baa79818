"""Reads a time range of a data tree into one labelled xarray Dataset.

    >>> ds = radarfiles.open_tree("data", start="2024-05-03T14:00", end="2024-05-03T16:00",
    ...                           kind="spectra")
    >>> ds.self_spectra.sel(channel=1)          # (time, height, doppler), float32

The files are taken in recording order; only the blocks whose write time lies in
[start, end) (compared in integer nanoseconds) are read, a few megabytes at a time, and
copied out, so a range never costs more memory than its own blocks. Files are chosen by
the date in their names and the time of their first block (a binary search over the
recording order), so the rest of a day-sized tree is not read.

Variables and coordinates:

* ``time``: block write time, UTC (numpy datetime64, no zone); blocks are never invented,
  so a pause in the recording is a gap between two times. Along ``time`` also
  ``local_time`` (station time), ``utc_offset`` (minutes east of UTC, daylight saving
  included), ``file`` (the file each block came from) and ``block`` (its number there).
* raw files: ``samples`` (time, profile, height, channel), complex64.
* spectra files: ``self_spectra`` (time, channel, height, [group,] doppler), float32, and
  ``cross_spectra`` (time, pair, height, [group,] doppler), complex64; ``doppler`` in Hz,
  zero in the middle (the stored transform order is shifted); ``group`` only when the
  blocks keep several transforms each (no incoherent integration). Values are the stored
  unscaled sums.
* ``dc`` (time, channel, height), complex64, when the channel DC is stored.
* ``height`` in km, float64 rounded to the millimetre (the data windows one after the
  other); ``code`` (code_index, baud) of +1/-1 when the experiment transmits codes.
* attributes: the experiment (IPP, transmitter pulses, sampling and data windows, taus,
  integrations, FFT points, flags, pulse repetition frequency, number of spectra summed
  into one stored spectrum).
"""

from __future__ import annotations

import functools
import datetime as _dt
import decimal
import errno
import mmap
import os
import struct
import warnings
from dataclasses import dataclass

import numpy as np

from . import buffers
from . import format as fmt
from .consistency import (
    contradicting_neighbours,
    header_problems,
    layout_difference,
    layout_key,
    layout_problems,
)
from .reader import (
    BASIC,
    BasicHeader,
    CutOff,
    DamagedFileWarning,
    FirstHeader,
    FormatError,
    data_files,
    describe,
    first_header_bytes,
    open_regular,
    parse_first_header,
    regular_fd,
    walk_blocks,
    warn_skipped,
)

# A file named for local day D holds blocks written between D 00:00 and D+1 00:00 station
# time; station zones lie within 14 hours of UTC.
_NS = 1_000_000_000
_ZONE_MARGIN_NS = 14 * 3600 * _NS
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)

# The metadata conventions the Datasets (and so the exported files) follow.
CONVENTIONS = "CF-1.8"


def to_epoch(value):
    """Seconds since 1970 UTC of a time given as a number (already seconds), a datetime
    (naive = UTC), a numpy datetime64 (UTC) or an ISO text ("2024-05-03T14:00",
    "2024-05-03 14:00+02:00"; without a zone, UTC). None stays None."""
    if value is None:
        return None
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, np.datetime64):
        return float(value.astype("datetime64[ns]").astype(np.int64)) / 1e9
    if isinstance(value, str):
        value = _parse_text(value)
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        return value.timestamp()
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day, tzinfo=_dt.timezone.utc).timestamp()
    ts = getattr(value, "timestamp", None)  # pandas.Timestamp and the like
    if callable(ts):
        return float(ts())
    raise TypeError(f"cannot take {value!r} as a time")


def _parse_text(value):
    try:
        return _dt.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
    except ValueError:
        raise ValueError(
            f"time {value!r} is not ISO 8601 (e.g. 2024-05-03T14:00 or " "2024-05-03T14:00+02:00)"
        ) from None


def to_ns(value):
    """Whole nanoseconds since 1970 UTC of a time given as ``to_epoch`` takes it, without
    passing through a binary fraction: block times are compared in these, so that a range
    from one block's own time to the next one's holds exactly that block. A number of
    seconds counts as the decimal it prints as (1714730402.137 is 1714730402137000000)."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return int(value) * _NS
    if isinstance(value, (float, np.floating)):
        return int((decimal.Decimal(repr(float(value))) * _NS).to_integral_value())
    if isinstance(value, np.datetime64):
        return int(value.astype("datetime64[ns]").astype(np.int64))
    if isinstance(value, str):
        value = _parse_text(value)
    if hasattr(value, "nanosecond") and isinstance(getattr(value, "value", None), int):
        return value.value  # pandas.Timestamp: nanoseconds (naive = UTC)
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        since = value - _EPOCH
        return (since.days * 86400 + since.seconds) * _NS + since.microseconds * 1000
    if isinstance(value, _dt.date):
        return to_ns(_dt.datetime(value.year, value.month, value.day))
    return to_ns(to_epoch(value))


def _ns_text(ns):
    """An ISO text of a time in nanoseconds, to the millisecond the files hold."""
    t = np.datetime64(int(ns), "ns").astype("datetime64[ms]")
    return f"{t}Z"


@functools.lru_cache(maxsize=4096)
def _day_bounds(year, day):
    """UTC nanoseconds of 00:00 on day ``day`` (1-based) of ``year`` and of the day after."""
    start = _dt.datetime(year, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(days=day - 1)
    return to_ns(start), to_ns(start) + 86400 * _NS


def _day_may_hold(year, day, t0, t1):
    """Whether a file named for that day can hold times in [t0, t1) (nanoseconds)."""
    try:
        lo, hi = _day_bounds(year, day)
    except (ValueError, OverflowError):
        return True
    return (t1 is None or lo - _ZONE_MARGIN_NS < t1) and (t0 is None or hi + _ZONE_MARGIN_NS > t0)


def _first_time(path):
    """Write time (ns) of a file's first block, from its first 24 bytes; None if unreadable."""
    try:
        fd = regular_fd(path)
        try:
            head = os.pread(fd, BASIC, 0)
        finally:
            os.close(fd)
    except (OSError, FormatError):
        return None
    if len(head) < BASIC:
        return None
    return BasicHeader.parse(head).utc_ns


def select_files(files, t0, t1):
    """The files (in recording order) that can hold blocks in [t0, t1) (nanoseconds):
    those of the days around the range, from the last one that starts at or before t0 to
    the last one that starts before t1. Only O(log n) first headers are read to find the
    start."""
    if t0 is None and t1 is None:
        return list(files)
    days = {}  # (year, day) -> whether that day's files can hold the range

    def may_hold(path):
        parsed = fmt.parse_name(path[path.rfind(os.sep) + 1 :])
        if parsed is None:
            return True
        day = parsed[1:3]
        if day not in days:
            days[day] = _day_may_hold(parsed[1], parsed[2], t0, t1)
        return days[day]

    files = [p for p in map(os.fspath, files) if may_hold(p)]
    if not files:
        return files
    cache = {}

    def first(i):
        if i not in cache:
            t = _first_time(files[i])
            cache[i] = -np.inf if t is None else t  # unreadable: let the reader report it
        return cache[i]

    lo = 0 if t0 is None else max(0, _search(len(files), first, t0, right=True) - 1)
    hi = len(files) if t1 is None else _search(len(files), first, t1, right=False)
    return files[lo : max(hi, lo + 1)]


def _search(n, key, value, right):
    """``bisect.bisect_right`` (``right``) or ``bisect_left`` of ``value`` in the
    nondecreasing key(0) .. key(n - 1), with few calls of ``key`` (each reads a file's
    first header; an unreadable one gives -inf). Once the keys on both sides of the part
    still searched are known, a probe goes where the value would lie if the keys grew
    evenly between them, since a run's files follow each other at a steady pace; a probe
    that did not halve the part is followed by one that does, so no search takes more
    than about twice the probes of a bisection."""

    def before(k):
        return k <= value if right else k < value

    lo, hi, below, above = 0, n, -np.inf, None  # the answer lies in [lo, hi]
    if n and key(n - 1) > -np.inf:  # the newest file may be too new to have a header
        if before(key(n - 1)):
            return n
        hi, above = n - 1, key(n - 1)
    if hi:
        if not before(key(0)):
            return 0
        lo, below = 1, key(0)
    guess = True
    while lo < hi:
        mid = (lo + hi) // 2
        if guess and above is not None and -np.inf < below < above:
            at = lo - 1 + (value - below) * (hi - lo + 1) // (above - below)
            mid = min(max(int(at), lo), hi - 1)
        width, k = hi - lo, key(mid)
        if before(k):
            lo, below = mid + 1, k
        else:
            hi, above = mid, k
        guess = 2 * (hi - lo) <= width
    return lo


@dataclass
class _FileBlocks:
    path: str
    first: object  # FirstHeader
    offsets: np.ndarray  # offsets of the chosen blocks' basic headers
    headers: np.ndarray  # their basic headers (_HEADER records)
    # All blocks chosen on the strength of the first and last block's times; the headers
    # between them are filled in by the copy, which reads them anyway, and checked after it.
    pending: bool = False
    given: str = ""  # the path as the caller named it (warnings name it so)


# The basic header as a record, so that the headers of a file are checked and their times
# taken all at once.
_HEADER = np.dtype(
    [
        ("size", "<u4"),
        ("version", "<u2"),
        ("number", "<u4"),
        ("time", "<u4"),
        ("ms", "<u2"),
        ("time_zone", "<i2"),
        ("dst", "<i2"),
        ("reserved", "<u4"),
    ]
)


def _headers_ns(headers):
    """Write times of _HEADER records in integer nanoseconds."""
    return headers["time"].astype(np.int64) * _NS + headers["ms"].astype(np.int64) * 1_000_000


def _chosen(path, first, offsets, headers, t0, t1):
    ns = _headers_ns(headers)
    keep = np.ones(len(ns), bool)
    if t0 is not None:
        keep &= ns >= t0
    if t1 is not None:
        keep &= ns < t1
    return _FileBlocks(path, first, np.asarray(offsets, np.int64)[keep], headers[keep])


def _first_header(mm, path, known):
    """The first header of a mapped file. The files of one run carry the same experiment
    headers byte for byte, so they are parsed once per distinct bytes (``known``)."""
    size = int.from_bytes(mm[:4], "little") if len(mm) >= BASIC else 0
    if BASIC < size <= len(mm):
        hit = known.get(mm[BASIC:size])
        if hit is not None:
            basic = BasicHeader.parse(mm)
            if (
                basic.version == fmt.VERSION
                and basic.block_number == 0
                and not fmt.time_problem(basic.milliseconds, basic.time_zone)
            ):
                return FirstHeader(basic, *hit)
    first = parse_first_header(mm, path)
    known[mm[BASIC : first.size]] = (first.system, first.rc, first.processing, first.layout)
    return first


def _checked_first_header(mm, path, known):
    """``_first_header`` of a whole mapped file, which must hold at least its first block."""
    first = _first_header(mm, path, known)
    if first.size + first.layout.data_bytes > len(mm):
        raise CutOff(
            f"{path}: block 0 is cut off: {len(mm) - first.size} of its "
            f"{first.layout.data_bytes} data bytes present"
        )
    return first


def _scan(path, t0, t1, known=None):
    """Headers and chosen blocks of one file; None (with a warning) when it is unusable."""
    known = {} if known is None else known
    try:
        with open_regular(path) as fh:
            if os.fstat(fh.fileno()).st_size == 0:
                return None  # just created by the writer
            with mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as mm:
                first = _checked_first_header(mm, path, known)
                walk = walk_blocks(mm, first, path)
    except CutOff as e:
        if not _newest_of_directory(path):  # else its first block is being written
            warn_skipped(path, e)
        return None
    except (OSError, FormatError, ValueError) as e:
        warn_skipped(path, e)
        return None
    # A cut-off last block is the one being written right now; anything else is a fault.
    if walk.problems and "cut off" not in walk.problems[0]:
        warnings.warn(
            DamagedFileWarning(f"{walk.problems[0]}; the blocks from there on are " "skipped")
        )
    headers = np.array([tuple(vars(h).values()) for h in walk.headers], _HEADER)
    return _chosen(path, first, walk.offsets, headers, t0, t1)


# Blocks up to this size have their headers read with the data between them in one read;
# larger ones one header at a time.
_SMALL_STRIDE = 8192


def _scan_whole(path, t0, t1, known, defer=False):
    """``_scan`` of a regular file whose blocks are all complete and in order, reading only
    the headers (a few bytes per block, never mapping the file: the page faults of a
    mapping cost more than the reads). None when anything is out of the ordinary; ``_scan``
    then reads the file and names what is wrong. With ``defer``, a file whose first and
    last blocks both lie in [t0, t1) has only those two headers read: it comes back
    ``pending``, for the copy to read and ``_broken_pending`` to check the others."""
    try:
        fd = regular_fd(path)
    except (OSError, FormatError):
        return None
    try:
        st = os.fstat(fd)
        if st.st_size < BASIC:
            return None
        head = os.pread(fd, 4096, 0)
        size = int.from_bytes(head[:4], "little")
        if len(head) < size <= st.st_size:
            head = os.pread(fd, size, 0)
        first = _first_header(head, path, known)
        data = first.layout.data_bytes
        stride = BASIC + data
        rest = st.st_size - first.size - data
        if rest < 0 or rest % stride:
            return None
        n = rest // stride
        if defer and n:
            last = os.pread(fd, BASIC, st.st_size - stride)
            if _written_within(head, t0, t1) and _written_within(last, t0, t1):
                headers = np.zeros(n + 1, _HEADER)
                headers.view(np.uint8)[:BASIC] = np.frombuffer(head, np.uint8, BASIC)
                headers.view(np.uint8)[-BASIC:] = np.frombuffer(last, np.uint8)
                return _FileBlocks(path, first, _offsets(first, n), headers, True)
        if n == 0:
            chain = b""
        elif stride <= _SMALL_STRIDE:
            blocks = os.pread(fd, rest, first.size + data)
            chain = np.ndarray((n,), f"V{BASIC}", blocks, 0, (stride,)).tobytes()
        else:
            chain = b"".join(
                [os.pread(fd, BASIC, o) for o in range(first.size + data, st.st_size, stride)]
            )
    except (OSError, FormatError, ValueError, struct.error):
        return None
    finally:
        os.close(fd)
    # The first block's basic header is the start of the first header.
    headers = np.frombuffer(head[:BASIC] + chain, _HEADER)
    if len(headers) != n + 1 or not _chain_ok(headers):
        return None
    return _chosen(path, first, _offsets(first, n), headers, t0, t1)


def _chain_ok(headers):
    """Whether the basic headers of a file's blocks, the first one's included, follow each
    other as the writer writes them. Impossible block times are a break in the chain,
    which _scan reports."""
    return bool(_in_chain(headers, np.arange(len(headers))).all())


def _in_chain(headers, number):
    """Which basic headers are where the writer puts them, given each one's block
    ``number`` in its file (0 for a first block, whose header is checked when its file's
    first header is parsed): later blocks carry the basic header's size, the format
    version and their number, and every block possible milliseconds and time zone."""
    ok = (number == 0) | (
        (headers["size"] == BASIC)
        & (headers["version"] == fmt.VERSION)
        & (headers["number"] == number)
    )
    ok &= headers["ms"] < 1000
    ok &= np.abs(headers["time_zone"].astype(np.int32)) <= fmt.ZONE_LIMIT_MIN
    return ok


def _written_within(head, t0, t1):
    """Whether the block whose basic header starts ``head`` (bytes) was written in
    [t0, t1); False when ``head`` is too short to hold one."""
    if len(head) < BASIC:
        return False
    _, _, _, seconds, ms, *_ = fmt.BASIC_STRUCT.unpack_from(head)
    ns = seconds * _NS + ms * 1_000_000
    return (t0 is None or ns >= t0) and (t1 is None or ns < t1)


def _offsets(first, n):
    """Offsets of the basic headers of a file's n + 1 blocks, all complete and in order."""
    data = first.layout.data_bytes
    offsets = first.size + data + (BASIC + data) * np.arange(-1, n, dtype=np.int64)
    offsets[0] = 0
    return offsets


def _broken_pending(chosen, t0, t1):
    """The ``pending`` files among ``chosen`` whose headers, filled in by the copy, are not
    what reading them first would have found: a complete chain (``_chain_ok``), every
    block in [t0, t1). All files are checked at once: a check per file costs more than
    the copy of its blocks."""
    pending = [fb for fb in chosen if fb.pending]
    if not pending:
        return []
    heads = _joined_headers(pending)
    counts = np.array([len(fb.headers) for fb in pending])
    starts = np.cumsum(counts) - counts
    ok = _in_chain(heads, np.arange(len(heads)) - np.repeat(starts, counts))
    ns = _headers_ns(heads)
    if t0 is not None:
        ok &= ns >= t0
    if t1 is not None:
        ok &= ns < t1
    if ok.all():
        return []
    return [fb for fb, good in zip(pending, np.logical_and.reduceat(ok, starts)) if not good]


def _newest_of_directory(path):
    """Whether ``path`` is the last file of its kind in its directory in recording order:
    the only one the writer may still be writing."""
    directory, name = os.path.split(path)
    ext = os.path.splitext(name)[1]
    try:
        names = [n for n in os.listdir(directory or ".") if n.endswith(ext)]
    except OSError:
        return True
    return max(names, key=fmt.recording_key, default=name) == name


class NoReadableFiles(FileNotFoundError):
    """None of the files asked for could be read (each was reported as it was skipped)."""


class ChangedWhileRead(OSError):
    """A data file shrank or went between the choice of its blocks and their copy (an
    archive being tidied while it is read)."""

    @classmethod
    def of(cls, path, error):
        return cls(errno.EIO, f"could not be read after its blocks were chosen ({error})", path)

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


def _header_layout(path, known):
    """The layout key of a file from its first header alone; None when it cannot be read."""
    try:
        head = first_header_bytes(path)
        return None if head is None else layout_key(_first_header(head, path, known))
    except (OSError, FormatError, ValueError):
        return None


def _contradicting_neighbours(path, first, known):
    """``consistency.contradicting_neighbours`` of ``path`` (first header ``first``) among
    the files of its kind in its directory: the paths of the two, or None."""
    directory, name = os.path.split(path)
    ext = os.path.splitext(name)[1]
    try:
        names = [
            n
            for n in os.listdir(directory or ".")
            if n.endswith(ext) and fmt.parse_name(n) is not None
        ]
    except OSError:
        return None
    names.sort(key=fmt.recording_key)
    if name not in names:
        return None
    i = names.index(name)
    keys = {i: layout_key(first)}

    def key(j):
        if j not in keys:
            keys[j] = _header_layout(os.path.join(directory, names[j]), known)
        return keys[j]

    pair = contradicting_neighbours(len(names), i, key)
    return None if pair is None else [names[j] for j in pair]


def _outvoted(scanned, known):
    """The scanned files (None for those already skipped) without the damaged ones among
    files that disagree. One run writes one experiment into one directory, so a header
    that contradicts its neighbours is damaged (a corrupted channel count, say), not
    another experiment (``contradiction``): it is skipped with a warning. Only when the
    files read do not all agree is any of this looked at."""
    scanned = [fb for fb in scanned if fb is not None]
    if len({layout_key(fb.first) for fb in scanned}) <= 1:
        return scanned
    kept = []
    for fb in scanned:
        why = contradiction(fb.path, fb.first, known)
        if why:
            warn_skipped(fb.path, why)
        else:
            kept.append(fb)
    return kept


def contradiction(path, first, known=None):
    """Why the header of ``path`` is damaged rather than another experiment's, or None: it
    fails the checker's tests of sense, or the nearest readable files around it in its
    directory agree with each other and not with it (``contradicting_neighbours``). Asked
    only of a file whose layout differs from others."""

    senseless = header_problems(first.system, first.rc, first.processing) + layout_problems(first)
    if senseless:
        return f"its header contradicts itself: {senseless[0]}"
    around = _contradicting_neighbours(path, first, {} if known is None else known)
    if around:
        return (
            f"its header ({describe(first)}, {first.system.channels} channels) "
            f"contradicts the files before and after it in its directory ({around[0]}, "
            f"{around[1]})"
        )
    return None


def _shift_into(dst, buf, offset, n, stride, F):
    """dst (n, ..., F) = numpy.fft.fftshift of the n blocks of F-value rows that start at
    ``offset`` of ``buf``, ``stride`` bytes apart, without a temporary. Each half row moves
    as one opaque item (a void type of the half's size), so a block that does not start on
    a 4-byte boundary costs nothing extra. For an even F the two halves of a row are one
    pair of items read backwards: a single copy that runs about as fast as a plain one."""
    size = dst.dtype.itemsize
    rows = dst[0].size // F if n else 0
    row_bytes = F * size
    out = dst.reshape(n, rows * F)
    if F % 2 == 0:
        half = F // 2 * size
        src = np.ndarray((n, rows, 2), f"V{half}", buf, offset + half, (stride, row_bytes, -half))
        np.ndarray((n, rows, 2), f"V{half}", out, 0, (rows * row_bytes, row_bytes, half))[...] = src
        return
    h = (F + 1) // 2  # bins [h, F) come first, then [0, h)
    first, second = (F - h) * size, h * size
    src_hi = np.ndarray((n, rows), f"V{first}", buf, offset + second, (stride, row_bytes))
    src_lo = np.ndarray((n, rows), f"V{second}", buf, offset, (stride, row_bytes))
    np.ndarray((n, rows), f"V{first}", out, 0, (rows * row_bytes, row_bytes))[...] = src_hi
    np.ndarray((n, rows), f"V{second}", out, first, (rows * row_bytes, row_bytes))[...] = src_lo


def _runs(offsets, first):
    """Splits a file's chosen blocks into runs that lie at one stride from each other: the
    data of block k >= 1 starts at first.size + data + (k - 1) (24 + data) + 24."""
    data = first.layout.data_bytes
    starts = np.asarray(offsets, np.int64) + BASIC
    starts[starts == BASIC] = first.size
    cuts = [0, *(np.flatnonzero(np.diff(starts) != BASIC + data) + 1), len(starts)]
    return [(int(starts[a]), int(b - a)) for a, b in zip(cuts[:-1], cuts[1:]) if b > a]


def _copy_run(mm, lay, start, n, out, row, centre=True):
    """Copies n blocks whose data start at ``start`` and follow at one stride. The views
    into the map live only inside this call, so the map can be closed after it."""
    stride = BASIC + lay.data_bytes
    if lay.element_bytes == 0:
        return  # headers without samples: only their times count

    def view(dtype, count, skip=0):
        itemsize = np.dtype(dtype).itemsize
        return np.ndarray((n, count), dtype, mm, start + skip, (stride, itemsize))

    if lay.kind == "raw" and isinstance(out["samples"], tuple):
        _split_into(
            [p[row : row + n] for p in out["samples"]],
            mm,
            start,
            n,
            stride,
            "<i2" if lay.element_bytes == 4 else "<f4",
        )
    elif lay.kind == "raw":
        count = lay.profiles * lay.heights * lay.channels
        dst = out["samples"][row : row + n]
        if lay.element_bytes == 4:  # int16 pairs straight into complex64's floats
            dst.view(np.float32).reshape(n, -1)[...] = view("<i2", 2 * count)
        else:
            dst.reshape(n, -1)[...] = view("<c8", count)
    else:
        s, x = len(lay.self_pairs), len(lay.cross_pairs)
        per = lay.heights * lay.positions
        F = lay.fft_points
        if x and isinstance(out["cross_spectra"], tuple):
            _split_into(
                [p[row : row + n] for p in out["cross_spectra"]],
                mm,
                start + 4 * s * per,
                n,
                stride,
                "<f4",
                F if centre else None,
            )
            x = 0
        if centre:
            if s:
                _shift_into(out["self_spectra"][row : row + n], mm, start, n, stride, F)
            if x:
                _shift_into(
                    out["cross_spectra"][row : row + n], mm, start + 4 * s * per, n, stride, F
                )
        else:  # transform order: one plain copy per block
            if s:
                out["self_spectra"][row : row + n].reshape(n, -1).view(np.uint8)[...] = view(
                    np.uint8, 4 * s * per
                )
            if x:
                out["cross_spectra"][row : row + n].reshape(n, -1).view(np.uint8)[...] = view(
                    np.uint8, 8 * x * per, 4 * s * per
                )
    if lay.dc_values and isinstance(out["dc"], tuple):
        _split_into(
            [p[row : row + n] for p in out["dc"]], mm, start + lay.sample_bytes, n, stride, "<f4"
        )
    elif lay.dc_values:
        out["dc"][row : row + n].reshape(n, -1)[...] = view("<c8", lay.dc_values, lay.sample_bytes)


def _split_into(parts, buf, offset, n, stride, dtype, F=None):
    """The real and imaginary parts of n blocks of complex values (pairs of ``dtype``, real
    first) that start at ``offset`` of ``buf``, ``stride`` bytes apart, into the two
    float32 arrays ``parts`` (n, ...) in one pass; with ``F`` every row of F values is
    fftshifted on the way (bins [h, F) first, then [0, h), h = (F + 1) // 2)."""
    size = parts[0][0].size if n else 0
    item = np.dtype(dtype).itemsize
    src = np.ndarray((n, size, 2), dtype, buf, offset, (stride, 2 * item, item))
    for k, dst in enumerate(parts):
        d, s = dst.reshape(n, size), src[..., k]
        if F is None:
            d[...] = s
            continue
        d, s = d.reshape(n, size // F, F), s.reshape(n, size // F, F)
        h = (F + 1) // 2
        d[..., : F - h] = s[..., h:]
        d[..., F - h :] = s[..., :h]


# Bytes read into the scratch buffer at a time: large reads, and a buffer that stays in
# the processor's cache between the read and the copy out of it.
_PIECE_BYTES = 4 << 20


def _copy_file(fb, out, at, centre=True, scratch=None):
    """Copies the chosen blocks of one file into the output arrays from row ``at``, reading
    a piece of up to ``_PIECE_BYTES`` (at least one block) at a time."""
    scratch = scratch or buffers.scratch()
    lay = fb.first.layout
    stride = BASIC + lay.data_bytes
    # Blocks in transform order are read straight into the result; centring them is done
    # in the copy out of the read buffer, which costs less than centring them in place.
    parts = None if centre and lay.kind == "spectra" else _direct_parts(lay, out)
    per_piece = max(1, _PIECE_BYTES // stride)
    # A pending file is one run of all its blocks: each piece also reads the header after
    # its last block, so that every header but the first passes through the copy.
    heads = fb.headers.view(np.uint8).reshape(-1) if fb.pending else None
    row = at
    try:
        fd = regular_fd(fb.path)
    except (OSError, FormatError) as e:
        raise ChangedWhileRead.of(fb.path, e) from e
    try:
        runs = [(fb.first.size, len(fb.offsets))] if fb.pending else _runs(fb.offsets, fb.first)
        for start, n in runs:
            for i in range(0, n, per_piece):
                k = min(per_piece, n - i)
                after = BASIC if heads is not None and i + k < n else 0
                if parts is None:
                    size = (k - 1) * stride + lay.data_bytes + after
                    buf = scratch.read(fd, start + i * stride, size)
                    _copy_run(buf, lay, 0, k, out, row, centre)
                    if heads is not None:
                        m = k - 1 + (after > 0)
                        read = np.ndarray((m,), _HEADER, buf, lay.data_bytes, (stride,))
                        fb.headers[i + 1 : i + 1 + m] = read
                else:
                    into = None if heads is None else heads[(i + 1) * BASIC :]
                    _read_direct(fd, start + i * stride, parts, row, k, scratch, into)
                row += k
    except OSError as e:
        raise ChangedWhileRead.of(fb.path, e) from e
    finally:
        os.close(fd)
    return row


def _direct_parts(lay, out):
    """The output arrays, in the order their bytes lie in a data block, as rows of bytes,
    when a block's data is nothing but these arrays' rows one after the other (spectra,
    float raw samples, the channel DC): the file can then be read straight into them, as
    numpy.fromfile reads. None when a copy has to convert or split the values."""
    if lay.element_bytes == 0 or any(isinstance(a, tuple) for a in out.values()):
        return None
    if lay.kind == "spectra":
        names = ["self_spectra", "cross_spectra"]
    elif lay.element_bytes == 8:
        names = ["samples"]
    else:
        return None
    names += ["dc"] if lay.dc_values else []
    rows = [out[name].reshape(len(out[name]), -1).view(np.uint8) for name in names]
    if sum(r.shape[1] for r in rows) != lay.data_bytes:
        return None
    # Flat byte views: their slices are the cheapest buffers to hand to the kernel.
    return [(memoryview(r.reshape(-1)), r.shape[1]) for r in rows if r.shape[1]]


def _read_direct(fd, offset, parts, row, k, scratch, heads=None):
    """Reads k consecutive blocks from ``offset`` (the data of the first) into rows row ..
    row + k - 1 of the arrays, in one call; the basic headers between them go to the
    scratch buffer, or, given ``heads`` (bytes), one after the other into it, the header
    after the last block too as far as ``heads`` has room for it."""
    head = memoryview(scratch.buffer(BASIC))[:BASIC]
    heads = None if heads is None else memoryview(heads)
    vectors = []
    for b, j in enumerate(range(row, row + k)):
        vectors += [view[j * size : (j + 1) * size] for view, size in parts]
        vectors.append(head if heads is None else heads[b * BASIC : (b + 1) * BASIC])
    if not len(vectors[-1]):
        vectors.pop()
    elif heads is None:
        vectors.pop()
    want = sum(len(v) for v in vectors)
    got = os.preadv(fd, vectors, offset)
    if got != want:
        raise OSError(f"read {got} of {want} bytes at byte {offset}: the file shrank")


def _experiment_attrs(first, frequency_hz=None):
    rc, pr, lay = first.rc, first.processing, first.layout
    attrs = {
        "Conventions": CONVENTIONS,
        "title": f"radar {lay.kind} data",
        "data_kind": lay.kind,
        "ipp_km": float(rc.ipp_km),
        "txa": float(rc.txa),
        "txb": float(rc.txb),
        "ntx": int(rc.ntx),
        "clock_mhz": float(rc.clock),
        "sampling_window_h0_km": np.array([w.h0 for w in rc.windows], np.float32),
        "sampling_window_dh_km": np.array([w.dh for w in rc.windows], np.float32),
        "sampling_window_samples": np.array([w.count for w in rc.windows], np.int32),
        "data_window_h0_km": np.array([w.h0 for w in pr.data_windows], np.float32),
        "data_window_dh_km": np.array([w.dh for w in pr.data_windows], np.float32),
        "data_window_heights": np.array([w.count for w in pr.data_windows], np.int32),
        "taus_km": np.asarray(rc.taus, np.float32),
        "code_type": int(rc.code_type),
        "channels": int(first.system.channels),
        "samples_per_profile": int(first.system.samples),
        "profiles_per_block": int(first.system.profiles),
        "adc_resolution": int(first.system.adc_resolution),
        "coherent_integrations": int(pr.coh_int),
        "incoherent_integrations": int(pr.incoh_int),
        "process_flags": int(pr.process_flags),
        "process_flag_names": ", ".join(pr.flag_names),
        "blocks_per_file": int(pr.blocks_per_file),
        "prf_hz": float(first.prf_hz),
    }
    if lay.kind == "spectra":
        attrs["fft_points"] = int(lay.fft_points)
        # Spectra summed into one stored spectrum: the groups of a block and the blocks of
        # the incoherent integration (the count in the header covers both).
        summed = pr.incoh_int if pr.process_flags & fmt.FLAG_INCOH_INT else 1
        attrs["spectra_summed"] = int(max(1, summed))
    if frequency_hz:
        attrs["radar_frequency_hz"] = float(frequency_hz)
    return attrs


def _empty_arrays(first, n, empty=None):
    empty = empty or buffers.RESULTS.empty
    lay = first.layout
    out = {}
    if lay.kind == "raw" and lay.element_bytes:
        out["samples"] = empty((n, lay.profiles, lay.heights, lay.channels), np.complex64)
    elif lay.kind == "spectra":
        tail = (lay.heights,) + ((lay.groups,) if lay.groups > 1 else ()) + (lay.fft_points,)
        out["self_spectra"] = empty((n, len(lay.self_pairs)) + tail, np.float32)
        out["cross_spectra"] = empty((n, len(lay.cross_pairs)) + tail, np.complex64)
    if lay.dc_values:
        out["dc"] = empty((n, lay.channels, lay.heights), np.complex64)
    return out


def _dataset(first, arrays, chosen, frequency_hz, centre=True, root=None):
    lay = first.layout
    headers = _joined_headers(chosen)
    coords = _time_coords(headers, chosen, root)
    coords["height"] = (
        "height",
        np.asarray(first.heights_km, np.float64),
        {"units": "km", "long_name": "height", "positive": "up", "axis": "Z"},
    )
    if lay.kind == "raw":
        data_vars = _raw_variables(lay, arrays, coords)
    else:
        data_vars = _spectra_variables(first, arrays, coords, centre)
    _dc_and_code(first, arrays, coords, data_vars)
    attrs = _experiment_attrs(first, frequency_hz)
    if len(headers):
        attrs["time_zone"] = _zone_text(int(headers["time_zone"][0]), int(headers["dst"][0]))
    return _assemble(data_vars, coords, attrs)


def _joined_headers(chosen):
    """The basic headers of the chosen blocks of all files, in order (filled in rather than
    concatenated: numpy promotes record types pairwise, a cost per file)."""
    out = np.empty(sum(len(fb.headers) for fb in chosen), _HEADER)
    row = 0
    for fb in chosen:
        out[row : row + len(fb.headers)] = fb.headers
        row += len(fb.headers)
    return out


def _time_coords(headers, chosen, root):
    """The coordinates along ``time`` of the blocks whose basic headers are ``headers``."""
    ns = _headers_ns(headers)
    # The reader's rule: minutes west of UTC of standard time, an hour less west under DST.
    offset_min = (-headers["time_zone"].astype(np.int32) + 60 * (headers["dst"] != 0)).astype(
        np.int32
    )
    time = ns.astype("datetime64[ns]")
    # Units "min" rather than "minutes": readers take a variable in "minutes" for a time
    # span and would hand the offset back as a timedelta.
    return {
        "time": (
            "time",
            time,
            {"standard_name": "time", "long_name": "block write time (UTC)", "axis": "T"},
        ),
        "local_time": local_time(time, offset_min),
        "utc_offset": (
            "time",
            offset_min,
            {
                "units": "min",
                "long_name": "station offset east of UTC " "(daylight saving included)",
            },
        ),
        "file": (
            "time",
            np.repeat(
                np.array([_below(fb.path, root) for fb in chosen], dtype=str),
                [len(fb.headers) for fb in chosen],
            ),
            {"long_name": "data file the block came from (path below the tree)"},
        ),
        "block": (
            "time",
            headers["number"].astype(np.int32),
            {"long_name": "number of the block within its file", "units": "1"},
        ),
    }


def _below(path, root):
    """``os.path.relpath(path, root)``, without its cost when ``path`` lies below ``root``
    (both absolute and normalised, as ``_choose`` makes them)."""
    prefix = root if root.endswith(os.sep) else root + os.sep
    if path.startswith(prefix) and os.sep + ".." + os.sep not in path:
        return path[len(prefix) :]
    return os.path.relpath(path, root)


def _count(name, n, what):
    """A coordinate 0 .. n-1 that numbers the ``name`` dimension."""
    return (name, np.arange(n, dtype=np.int32), {"long_name": what, "units": "1"})


def _raw_variables(lay, arrays, coords):
    coords["profile"] = _count("profile", lay.profiles, "profile within the block")
    coords["channel"] = _count("channel", lay.channels, "receiver channel")
    if "samples" not in arrays:
        return {}
    return {
        "samples": (
            ("time", "profile", "height", "channel"),
            arrays["samples"],
            {"long_name": "complex voltage samples", "units": "1", "comment": "receiver counts"},
        )
    }


def _spectra_variables(first, arrays, coords, centre):
    lay = first.layout
    F = lay.fft_points
    dop = np.fft.fftfreq(F, d=1.0 / first.prf_hz) if F else np.zeros(0)
    dop = np.fft.fftshift(dop) if centre else dop
    coords["doppler"] = ("doppler", dop, {"units": "Hz", "long_name": "Doppler frequency"})
    coords["channel"] = (
        "channel",
        np.array([a for a, _ in lay.self_pairs], np.int32),
        {"long_name": "receiver channel", "units": "1"},
    )
    coords["pair"] = (
        "pair",
        np.array([f"{a}-{b}" for a, b in lay.cross_pairs], dtype=str),
        {"long_name": "channel pair of the cross spectrum"},
    )
    coords["pair_first"] = (
        "pair",
        np.array([a for a, _ in lay.cross_pairs], np.int32),
        {"long_name": "first channel of the pair", "units": "1"},
    )
    coords["pair_second"] = (
        "pair",
        np.array([b for _, b in lay.cross_pairs], np.int32),
        {"long_name": "second channel of the pair (conjugated)", "units": "1"},
    )
    dims = ("height", "group", "doppler") if lay.groups > 1 else ("height", "doppler")
    if lay.groups > 1:
        coords["group"] = _count("group", lay.groups, "transform within the block")
    return {
        "self_spectra": (
            ("time", "channel") + dims,
            arrays["self_spectra"],
            {"long_name": "self spectrum (unscaled sum of |X|^2)", "units": "1"},
        ),
        "cross_spectra": (
            ("time", "pair") + dims,
            arrays["cross_spectra"],
            {"long_name": "cross spectrum (unscaled sum of X_a X_b*)", "units": "1"},
        ),
    }


def _dc_and_code(first, arrays, coords, data_vars):
    """The channel DC and the transmitted codes, when the files hold them."""
    if "dc" in arrays:
        data_vars["dc"] = (
            ("time", "dc_channel", "height"),
            arrays["dc"],
            {
                "long_name": "channel DC (sum of the samples since the last " "stored block)",
                "units": "1",
            },
        )
        coords["dc_channel"] = _count("dc_channel", first.layout.channels, "receiver channel")
    codes = first.rc.codes if first.rc.code_type != 0 else None
    if codes is not None and codes.size:
        data_vars["code"] = (
            ("code_index", "baud"),
            codes.astype(np.int8),
            {"long_name": "transmitted code (+1/-1 per baud)", "units": "1"},
        )


def _assemble(data_vars, coords, attrs):
    """``xarray.Dataset(data_vars, coords, attrs)`` of (dims, values, attrs) entries that
    cannot conflict, put together directly: the general constructor converts, aligns and
    merges them first, which costs more than reading a few megabytes. Where this xarray
    lacks the means, the general constructor it is."""
    import xarray as xr

    try:
        from xarray.core.indexes import create_default_index_implicit

        construct = xr.Dataset._construct_direct
    except (ImportError, AttributeError):
        return xr.Dataset(data_vars, coords, attrs)
    variables = {name: _variable(xr, *entry) for name, entry in data_vars.items()}
    indexes = {}
    for name, entry in coords.items():
        var = _variable(xr, *entry)
        if var.dims == (name,):
            index, index_vars = _default_index(name, entry[1], var, create_default_index_implicit)
            indexes[name] = index
            var = index_vars[name]
        variables[name] = var
    return construct(variables, set(coords), attrs=attrs, indexes=indexes)


def _variable(xr, dims, values, attrs):
    """``xarray.Variable(dims, values, attrs)``. Arrays of the kinds made here go in as
    they are: the general path converts every time array through a pandas Series to make
    sure of nanoseconds, which these already are."""
    plain = (
        isinstance(values, np.ndarray)
        and values.ndim > 0
        and (values.dtype.kind not in "OMm" or values.dtype in _NANOSECONDS)
    )
    return xr.Variable(dims, values, attrs, fastpath=plain)


_NANOSECONDS = (np.dtype("datetime64[ns]"), np.dtype("timedelta64[ns]"))


# Indexes of the coordinates other than time, by their values: one experiment's heights,
# Doppler bins and channels are the same read after read, and an index is never changed
# once made (datasets share them), so only its variable, which carries attributes a
# caller may change, is made anew.
_INDEXES = {}
_KEEP_INDEXES = 64


def _default_index(name, values, var, create):
    """``create(var)``: the index of a dimension coordinate and its variables."""
    values = np.asarray(values)
    if name == "time" or values.dtype.kind == "O":
        return create(var)
    key = (name, values.dtype.str, values.shape, values.tobytes())
    index = _INDEXES.get(key)
    if index is not None:
        return index, index.create_variables({name: var})
    index, index_vars = create(var)
    if len(_INDEXES) >= _KEEP_INDEXES:
        _INDEXES.clear()
    _INDEXES[key] = index
    return index, index_vars


def local_time(time, offset_min):
    """The ``local_time`` coordinate: UTC times (datetime64) moved by the offsets east of
    UTC (minutes). Kept in memory only: a file stores the offsets and the UTC times."""
    return (
        "time",
        np.asarray(time) + np.asarray(offset_min).astype("timedelta64[m]"),
        {"long_name": "block write time, station local time"},
    )


def span(files):
    """(first, last) block write time in nanoseconds of files in recording order: the
    first block of the first file and the last complete block of the last readable one;
    None when no file can be read."""
    first = next((t for t in map(_first_time, files) if t is not None), None)
    if first is None:
        return None
    with warnings.catch_warnings():  # their faults were reported by the read itself
        warnings.simplefilter("ignore")
        for path in reversed(files):
            fb = _scan(path, None, None)
            if fb is not None and len(fb.headers):
                return first, int(_headers_ns(fb.headers[-1:])[0])
    return None


def _zone_text(time_zone, dst):
    minutes = -time_zone
    sign = "+" if minutes >= 0 else "-"
    text = f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
    return text + (" (daylight saving in effect at the first block)" if dst else "")


def _choose(files, start, end, root, defer=False):
    """The reference file (its headers give the layout) and the files with blocks in
    [start, end), their paths made absolute, and the root they are named below."""
    t0, t1 = to_ns(start), to_ns(end)
    if t0 is not None and t1 is not None and t1 <= t0:
        raise ValueError(f"the range ends ({end}) before it starts ({start})")
    files = [os.fspath(p) for p in files]
    chosen, reference, known = [], None, {}
    # With no file near the range the first one still gives the layout of an empty result.
    selected = select_files(files, t0, t1) or files[:1]
    scanned = [
        _scan_whole(path, t0, t1, known, defer) or _scan(path, t0, t1, known) for path in selected
    ]
    for fb in _outvoted(scanned, known):
        if reference is None:
            reference = fb
        elif layout_key(fb.first) != layout_key(reference.first):
            if not len(fb.offsets):
                continue
            raise ValueError(
                f"{fb.path} ({describe(fb.first)}) does not have the layout of "
                f"{reference.path} ({describe(reference.first)}): "
                f"{layout_difference(fb.first, reference.first)}; read the two "
                "experiments with separate time ranges"
            )
        if len(fb.offsets):
            chosen.append(fb)
    if reference is None:
        reference = _nearest_readable(files, selected, known)
    if reference is None:
        raise NoReadableFiles("no readable data files" + (f": {files[0]} ..." if files else ""))
    if root is None:
        root = os.path.commonpath([os.path.dirname(os.path.abspath(p)) for p in files])
    root = os.path.abspath(root)
    for fb in chosen:
        fb.given, fb.path = fb.path, os.path.abspath(fb.path)
    return reference, chosen, root


def _nearest_readable(files, selected, known):
    """A file to give the layout of a range none of whose files could be read (the last
    file of a range after the newest block is often one the writer has only just
    created): the nearest readable one before them, else after them. Read quietly: the
    range holds no blocks of it."""
    i = files.index(selected[0]) if selected else 0
    for path in files[:i][::-1] + files[i + len(selected) :]:
        fb = _scan_whole(path, None, None, known)
        if fb is not None:
            return _FileBlocks(fb.path, fb.first, fb.offsets[:0], fb.headers[:0])
    return None


def open_files(files, start=None, end=None, frequency_hz=None, centre=True, root=None):
    """``open_tree`` over a list of files already in recording order; ``file`` names them
    below ``root`` (default: their common directory)."""
    return _open_files(files, start, end, frequency_hz, centre, root, defer=True)


def _open_files(files, start, end, frequency_hz, centre, root, defer):
    reference, chosen, root = _choose(files, start, end, root, defer)
    t0, t1 = to_ns(start), to_ns(end)
    for again in (False, True):
        n = sum(len(fb.offsets) for fb in chosen)
        arrays = _empty_arrays(reference.first, n)
        row, scratch, changed = 0, buffers.scratch(), set()
        for fb in chosen:
            try:
                row = _copy_file(fb, arrays, row, centre, scratch)
            except ChangedWhileRead:
                if again:
                    raise
                changed.add(id(fb))
                row += len(fb.offsets)
        scratch.trim()
        bad = {id(fb) for fb in _broken_pending(chosen, t0, t1)} | changed
        if not bad or again:
            break
        # A block between two in the range lies outside it, the chain is broken, or the
        # file changed since its blocks were chosen: those files are read again, every
        # header first, so that their blocks are chosen and their faults named as they
        # always are (the other files' faults were named once).
        arrays = None
        chosen = [_rescanned(fb, t0, t1) if id(fb) in bad else fb for fb in chosen]
        chosen = [fb for fb in chosen if fb is not None and len(fb.offsets)]
    return _dataset(reference.first, arrays, chosen, frequency_hz, centre, root)


def _rescanned(fb, t0, t1):
    again = _scan_whole(fb.given, t0, t1, {}) or _scan(fb.given, t0, t1)
    if again is not None:
        again.given, again.path = fb.given, fb.path
    return again


def stream_files(
    files,
    start=None,
    end=None,
    frequency_hz=None,
    centre=True,
    root=None,
    slab_bytes=4 << 20,
    split=False,
):
    """``open_files`` for a range that need not fit in memory: the Dataset with its block
    arrays (those along ``time``) left as placeholders that hold no memory, and an iterator
    of slabs (first row, {name: the arrays of up to ``slab_bytes`` of consecutive blocks}).
    The slabs share one buffer: each is valid until the next is taken. With ``split`` a
    complex array comes as its (real, imaginary) float32 parts, taken apart in the copy."""
    reference, chosen, root = _choose(files, start, end, root)
    n = sum(len(fb.offsets) for fb in chosen)
    kinds = _empty_arrays(reference.first, 1, np.empty)
    placeholders = {
        name: np.broadcast_to(np.zeros((), a.dtype), (n,) + a.shape[1:])
        for name, a in kinds.items()
    }
    ds = _dataset(reference.first, placeholders, chosen, frequency_hz, centre, root)
    per_block = max(1, sum(a.nbytes for a in kinds.values()))
    return ds, _slabs(reference.first, chosen, n, max(1, slab_bytes // per_block), centre, split)


def _slabs(first, chosen, n, rows, centre, split):
    def empty(shape, dtype):
        if split and np.dtype(dtype).kind == "c":
            return tuple(buffers.RESULTS.empty(shape, np.float32) for _ in range(2))
        return buffers.RESULTS.empty(shape, dtype)

    buf = _empty_arrays(first, min(n, rows), empty)

    def first_rows(a, k):
        return tuple(p[:k] for p in a) if isinstance(a, tuple) else a[:k]

    scratch, row, fill = buffers.scratch(), 0, 0
    for fb in chosen:
        i = 0
        while i < len(fb.offsets):
            k = min(rows - fill, len(fb.offsets) - i)
            part = _FileBlocks(fb.path, fb.first, fb.offsets[i : i + k], fb.headers[i : i + k])
            _copy_file(part, buf, fill, centre, scratch)
            i, fill = i + k, fill + k
            if fill == rows:
                yield row, {name: first_rows(a, fill) for name, a in buf.items()}
                row, fill = row + fill, 0
    if fill:
        yield row, {name: first_rows(a, fill) for name, a in buf.items()}
    scratch.trim()


def open_tree(path, start=None, end=None, kind=None, frequency_hz=None, centre=True):
    """The blocks of the data files below ``path`` written in [start, end) as one
    xarray Dataset (see the module text for its variables). ``kind`` is "raw" or
    "spectra"; it may be left out when the tree holds only one kind. Times: see
    ``to_epoch`` (naive times are UTC). ``frequency_hz``: the radar frequency, kept as an
    attribute so that ``moments`` can give velocities in m/s. ``centre=False`` keeps the
    bins in transform order (0 Hz first, the negative frequencies in the second half; the
    ``doppler`` coordinate says which is which): the read is then a plain copy, about twice
    as fast; ``ds.sortby("doppler")`` centres it later."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file or directory")
    if kind not in (None, "raw", "spectra"):
        raise ValueError(f'kind {kind!r}: use "raw" or "spectra"')
    files = data_files(path, kind)
    if kind is None:
        kinds = {"raw" if p.endswith(fmt.RAW_EXT) else "spectra" for p in files}
        if len(kinds) > 1:
            raise ValueError(
                f'{path} holds raw and spectra files: choose kind="raw" or ' 'kind="spectra"'
            )
        kind = kinds.pop() if kinds else "raw"
    if not files:
        raise FileNotFoundError(
            f"{path}: no {kind} data files "
            f"({fmt.RAW_EXT if kind == 'raw' else fmt.SPECTRA_EXT})"
        )
    root = path if os.path.isdir(path) else os.path.dirname(os.path.abspath(path))
    return open_files(files, start, end, frequency_hz, centre, root)

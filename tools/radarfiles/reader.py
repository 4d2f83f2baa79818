"""Reader of the station's data files into numpy arrays.

    >>> import radarfiles
    >>> f = radarfiles.read_file("d2024123/D2024123000.r")
    >>> f.header.system.channels, f.header.layout.profiles
    >>> f.raw.shape              # (block, profile, height, channel), complex64
    >>> f.blocks[0].header.utc   # write time of block 0

Layouts of the data block (see format.py for the headers):

* raw data (experiment type 0): samples in channel-fastest order, so one block reshapes to
  (profile, height, channel); 16-bit complex (two int16, real first) or float complex.
* spectra (experiment type 1): the self spectra of the pairs whose two channels are equal
  (real floats), then the cross spectra of the other pairs (complex), each pair covering
  heights x positions, where positions is the FFT size F when incoherent integration
  runs (the groups of a block are summed) and the profiles per block P = G x F without it
  (G consecutive transforms per height, in group order). Arrays come out as
  (pair, height, bin), or (pair, height, group, bin) when G > 1. Bins are in transform
  order (bin 0 = zero Doppler); use numpy.fft.fftshift for display.
* float data may be followed by the channel DC: channels x heights complex values,
  entry c x heights + h, the sum of that channel's and height's samples since the last
  stored block.
"""

from __future__ import annotations

import datetime as _dt
import os
import stat
import struct
import sys
import warnings
from dataclasses import dataclass, field

import numpy as np

from . import format as fmt


class FormatError(ValueError):
    """A data file does not follow the byte layout. The text names the file, the byte
    offset and the value that is wrong."""


class CutOff(FormatError):
    """The file ends inside its first block: it is being written, or was cut short."""


class DamagedFileWarning(UserWarning):
    """A file left out of a result because it cannot be read as a data file."""


def reason(error, path) -> str:
    """The text of ``error`` without the path it starts with, so that a message names the
    file once."""
    text = str(error) if not isinstance(error, OSError) or not error.strerror else error.strerror
    return text.removeprefix(f"{os.fspath(path)}: ")


def warn_skipped(path, error, what="skipped"):
    """One warning line for a file left out: its path once and the reason."""
    warnings.warn(
        DamagedFileWarning(f"{os.fspath(path)}: {what}: {reason(error, path)}"), stacklevel=2
    )


def plain_warnings(stream=None):
    """Makes warnings print as one plain line each ("WARNING text") on standard error, as
    a command-line tool's messages should, instead of Python's form with the source line."""

    def show(message, category, filename, lineno, file=None, line=None):
        print(f"WARNING {message}", file=stream or file or sys.stderr, flush=True)

    warnings.showwarning = show


_KINDS = (
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISDIR, "a directory"),
)


def check_regular(path) -> os.stat_result:
    """The status of ``path`` (through links) when it is a regular file. Anything else is
    refused before it is opened: a pipe or a device can block a read forever or never end
    (a link to /dev/zero)."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        what = next((text for test, text in _KINDS if test(st.st_mode)), "not a regular file")
        link = " (through a symbolic link)" if os.path.islink(path) else ""
        raise FormatError(f"{os.fspath(path)}: is {what}{link}, not a regular file: not read")
    return st


def check_name(path):
    """A name of the station's pattern must carry a real date: year 1 to 9999 and a day
    that exists in that year."""
    problem = fmt.name_problem(os.path.basename(os.fspath(path)))
    if problem:
        raise FormatError(f"{os.fspath(path)}: {problem}")


def regular_fd(path) -> int:
    """A descriptor (the caller closes it) of a regular data file, checked by name and by
    ``stat`` first and again once open (in case it was swapped meanwhile); FormatError
    otherwise. For reads of a few bytes, where a file object would cost more than they."""
    check_name(path)
    check_regular(path)
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise FormatError(f"{os.fspath(path)}: is not a regular file: not read")
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_regular(path):
    """A binary file object of a regular data file, checked as ``regular_fd`` checks it."""
    fd = regular_fd(path)
    try:
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def first_header_bytes(path, limit=1 << 24):
    """The bytes of the headers of a data file's block 0, as many as its first field
    announces; None when that is no more than a basic header, more than the file holds
    or more than ``limit``. Raises as ``open_regular``."""
    with open_regular(path) as fh:
        size = int.from_bytes(fh.read(4), "little")
        if not BASIC < size <= min(os.fstat(fh.fileno()).st_size, limit):
            return None
        fh.seek(0)
        return fh.read(size)


# ---------------------------------------------------------------- headers


@dataclass
class BasicHeader:
    header_size: int
    version: int
    block_number: int
    time: int  # seconds since 1970-01-01 00:00 UTC
    milliseconds: int
    time_zone: int  # minutes west of UTC of the writing computer's standard time
    dst: int  # non-zero while daylight-saving time was in effect
    reserved: int

    STRUCT = fmt.BASIC_STRUCT

    @classmethod
    def parse(cls, buf, offset=0) -> "BasicHeader":
        return cls(*cls.STRUCT.unpack_from(buf, offset))

    @property
    def utc_seconds(self) -> float:
        return self.time + self.milliseconds / 1000.0

    @property
    def utc_ns(self) -> int:
        """The write time in whole nanoseconds since 1970 UTC: exact, for comparing times."""
        return self.time * 1_000_000_000 + self.milliseconds * 1_000_000

    @property
    def utc(self) -> _dt.datetime:
        return _dt.datetime.fromtimestamp(self.utc_seconds, _dt.timezone.utc)

    @property
    def tz(self) -> _dt.timezone:
        """The writing computer's zone: minutes west, one hour less west under DST."""
        return _dt.timezone(_dt.timedelta(minutes=-self.time_zone + (60 if self.dst else 0)))

    @property
    def local(self) -> _dt.datetime:
        return self.utc.astimezone(self.tz)


@dataclass
class Window:
    """A sampling or data window: first height and resolution (km), count of heights."""

    h0: float
    dh: float
    count: int

    @property
    def heights(self) -> np.ndarray:
        """The heights in km (float64), rounded to the millimetre so that they equal the
        decimals they stand for (6.0, 6.15) and can be selected by value."""
        h0, dh = _decimal_km(self.h0), _decimal_km(self.dh)
        return np.round(h0 + dh * np.arange(self.count), 6)


def _decimal_km(value) -> float:
    """A height stored in single precision as the millimetre decimal it was written from
    (0.15 rather than 0.15000000596). The error of the single-precision resolution would
    otherwise grow with the height index; a value that is no such decimal stays as stored."""
    near = round(float(value) * 1e6) / 1e6
    return near if np.float32(near) == np.float32(value) else float(value)


@dataclass
class SystemHeader:
    size: int
    samples: int
    profiles: int
    channels: int
    adc_resolution: int
    pci_dio_bus_width: int


@dataclass
class RadarControllerHeader:
    size: int
    experiments: int
    ntx: int
    ipp_km: float
    txa: float
    txb: float
    num_windows: int
    num_taus: int
    code_type: int
    line6_function: int
    line5_function: int
    clock: float
    reserved1: int
    reserved2: int
    pulse_sel_tr: bytes
    pulse_sel_txa: bytes
    pulse_sel_txb: bytes
    windows: list = field(default_factory=list)
    taus: np.ndarray = field(default_factory=lambda: np.zeros(0, np.float32))
    num_codes: int = 0
    num_bauds: int = 0
    code_words: np.ndarray = field(default_factory=lambda: np.zeros((0, 0), np.uint32))

    @property
    def codes(self) -> np.ndarray:
        """The transmitted codes, (code, baud) of +1/-1, unpacked from the code words."""
        return unpack_codes(self.code_words, self.num_bauds)


@dataclass
class ProcessingHeader:
    size: int
    exp_type: int
    data_block_bytes: int
    out_profiles: int
    blocks_per_file: int
    num_data_windows: int
    process_flags: int
    coh_int: int
    incoh_int: int
    num_spec_combinations: int
    data_windows: list = field(default_factory=list)
    pairs: list = field(default_factory=list)
    num_process_codes: int = 0
    num_process_bauds: int = 0
    process_codes: np.ndarray = field(default_factory=lambda: np.zeros((0, 0), np.float32))

    @property
    def flag_names(self) -> list[str]:
        return fmt.flag_names(self.process_flags)


def unpack_codes(words: np.ndarray, bauds: int) -> np.ndarray:
    """Codes packed one bit per baud (+1 as 1), the last baud in bit 0 of the last word,
    into a (code, baud) int8 array of +1/-1. The words of a code, first word most
    significant, are the code as one binary number: its last ``bauds`` bits."""
    words = np.asarray(words, dtype=np.uint32)
    if words.ndim != 2 or words.size == 0:
        return np.empty((words.shape[0] if words.ndim else 0, bauds), np.int8)
    bits = np.unpackbits(words.astype(">u4").view(np.uint8).reshape(words.shape[0], -1), axis=1)
    return bits[:, bits.shape[1] - bauds :].astype(np.int8) * 2 - 1


def pack_codes(codes) -> np.ndarray:
    """The inverse of unpack_codes: (code, baud) of +1/-1 into (code, words) uint32."""
    codes = np.asarray(codes)
    bauds = codes.shape[1]
    n_words = (bauds + 31) // 32
    words = np.zeros((codes.shape[0], n_words), np.uint32)
    for j in range(bauds):
        from_end = bauds - 1 - j
        w = n_words - 1 - from_end // 32
        words[:, w] |= np.where(
            codes[:, j] > 0, np.uint32(1) << np.uint32(from_end % 32), np.uint32(0)
        ).astype(np.uint32)
    return words


class _Cursor:
    """Reads little-endian fields one after the other; errors name file and offset."""

    def __init__(self, buf, offset, path, what):
        self.buf, self.pos, self.path, self.what = buf, offset, path, what

    def need(self, n):
        if self.pos + n > len(self.buf):
            raise FormatError(
                f"{self.path}: the {self.what} is cut off at byte {len(self.buf)} "
                f"(it needs {self.pos + n - len(self.buf)} more bytes)"
            )

    def take(self, code):
        s = struct.Struct("<" + code)
        self.need(s.size)
        values = s.unpack_from(self.buf, self.pos)
        self.pos += s.size
        return values if len(values) > 1 else values[0]

    def array(self, dtype, count):
        dt = np.dtype(dtype)
        self.need(dt.itemsize * count)
        a = np.frombuffer(self.buf, dt, count, self.pos).copy()
        self.pos += dt.itemsize * count
        return a


def _fits(path, what, start, size, room, used, needed, items):
    """The header at ``start`` declares ``size`` bytes, of which ``used`` are read; the
    ``needed`` bytes of ``items`` must fit in it, and it in the ``room`` the first header
    leaves."""
    if size > room:
        raise FormatError(
            f"{path}: {what} size {size} at byte {start} is larger than the "
            f"{room} bytes the first header leaves for it"
        )
    if used + needed > size:
        raise FormatError(
            f"{path}: {what} at byte {start} announces {items}: "
            f"{used + needed} bytes, more than its size {size}"
        )


def _windows(cur: _Cursor, count: int) -> list:
    out = []
    for _ in range(count):
        h0, dh, n = cur.take("ffi")
        out.append(Window(h0, dh, n))
    return out


@dataclass
class Layout:
    """How the data block of every block of a file divides: derived from the headers and
    checked against the block size."""

    kind: str  # "raw" or "spectra"
    element_bytes: int  # 4 (16-bit complex), 8 (float complex), 0 (no samples stored)
    channels: int
    heights: int  # sum of the data windows' heights
    dc_values: int  # complex channel DC values after the samples
    data_bytes: int  # bytes of the data block as stored (0 when no samples)
    profiles: int = 0  # raw: profiles per block
    self_pairs: list = field(default_factory=list)
    cross_pairs: list = field(default_factory=list)
    positions: int = 0  # spectra: values per pair and height (F, or G x F)
    fft_points: int = 0
    groups: int = 1

    @property
    def sample_bytes(self) -> int:
        return self.data_bytes - 8 * self.dc_values


@dataclass
class FirstHeader:
    basic: BasicHeader
    system: SystemHeader
    rc: RadarControllerHeader
    processing: ProcessingHeader
    layout: Layout

    @property
    def size(self) -> int:
        return BASIC + SYSTEM + self.rc.size + self.processing.size

    @property
    def heights_km(self) -> np.ndarray:
        """Height of every stored height index (data windows one after the other), km."""
        parts = [w.heights for w in self.processing.data_windows]
        return np.concatenate(parts) if parts else np.zeros(0)

    @property
    def prf_hz(self) -> float:
        """Rate of the profiles that enter the spectra: c / (2 IPP) / coherent integrations."""
        ipp = self.rc.ipp_km
        if ipp <= 0:
            return float("nan")
        return fmt.C_KM_PER_S / (2.0 * ipp) / max(1, self.processing.coh_int)

    def doppler_hz(self) -> np.ndarray:
        """Doppler frequency of each spectral bin in display (fftshifted) order, Hz."""
        f = self.layout.fft_points
        return np.fft.fftshift(np.fft.fftfreq(f, d=1.0 / self.prf_hz))


BASIC = fmt.BASIC_HEADER_SIZE
SYSTEM = fmt.SYSTEM_HEADER_SIZE


def parse_first_header(buf, path="<buffer>", file_size=None) -> FirstHeader:
    """Parses the headers of block 0 and derives the layout of the data blocks. Raises
    FormatError naming the inconsistent field. With ``file_size``, a file too short for
    its first block raises CutOff: nothing sized from its header is worth making then."""
    basic, system, rc, pr = parse_headers(buf, path)
    layout = derive_layout(system, pr, path)
    if file_size is not None and basic.header_size + layout.data_bytes > file_size:
        raise CutOff(
            f"{path}: block 0 is cut off: {file_size - basic.header_size} of its "
            f"{layout.data_bytes} data bytes present"
        )
    return FirstHeader(basic, system, rc, pr, layout)


def parse_headers(buf, path="<buffer>"):
    """(basic, system, radar-controller, processing) headers of block 0, each checked
    against its own size fields, without deriving the data layout."""
    if len(buf) < BASIC:
        raise FormatError(f"{path}: {len(buf)} bytes, fewer than the {BASIC}-byte basic header")
    basic = BasicHeader.parse(buf)
    if basic.version != fmt.VERSION:
        raise FormatError(
            f"{path}: format version {basic.version} at byte 4, expected " f"{fmt.VERSION}"
        )
    bad_time = fmt.time_problem(basic.milliseconds, basic.time_zone)
    if bad_time:
        raise FormatError(f"{path}: block 0 has {bad_time}")
    cur = _Cursor(buf, BASIC, path, "system header")
    system = SystemHeader(*cur.take("6I"))
    if system.size != SYSTEM:
        raise FormatError(
            f"{path}: system header size {system.size} at byte {BASIC}, " f"expected {SYSTEM}"
        )

    # Every count is held against the size its header declares, and that size against the
    # bytes there are, before anything is read or made for the counted items: a damaged
    # count must not cost more than the file's own bytes.
    if not BASIC + SYSTEM < basic.header_size <= len(buf):
        raise FormatError(
            f"{path}: first header size {basic.header_size} at byte 0, but the "
            f"file holds {len(buf)} bytes"
        )
    rc = _radar_controller_header(cur, basic.header_size)
    pr = _processing_header(cur, basic.header_size)
    if basic.header_size != cur.pos:
        raise FormatError(
            f"{path}: first header size {basic.header_size} at byte 0, but the "
            f"headers take {cur.pos} (24 + 24 + {rc.size} + {pr.size})"
        )
    if basic.block_number != 0:
        raise FormatError(f"{path}: the first block is numbered {basic.block_number}, not 0")
    return basic, system, rc, pr


def _radar_controller_header(cur, header_size) -> RadarControllerHeader:
    """The radar-controller header at the cursor, its counts held against its size and that
    against the ``header_size`` the first header declares."""
    path = cur.path
    rc_start = cur.pos
    cur.what = "radar-controller header"
    fixed = cur.take("3I3f5If2I")
    sel = [cur.take(f"{fmt.PULSE_SEL_SIZE}s") for _ in range(3)]
    rc = RadarControllerHeader(*fixed, *sel)
    _fits(
        path,
        "radar-controller header",
        rc_start,
        rc.size,
        header_size - rc_start,
        fmt.RC_FIXED_SIZE,
        12 * rc.num_windows + 4 * rc.num_taus + (8 if rc.code_type else 0),
        f"{rc.num_windows} windows and {rc.num_taus} taus",
    )
    rc.windows = _windows(cur, rc.num_windows)
    rc.taus = cur.array("<f4", rc.num_taus)
    if rc.code_type != 0:
        rc.num_codes, rc.num_bauds = cur.take("2I")
        n_words = (rc.num_bauds + 31) // 32
        _fits(
            path,
            "radar-controller header",
            rc_start,
            rc.size,
            header_size - rc_start,
            cur.pos - rc_start,
            4 * rc.num_codes * n_words,
            f"{rc.num_codes} codes of {rc.num_bauds} bauds",
        )
        rc.code_words = cur.array("<u4", rc.num_codes * n_words).reshape(rc.num_codes, n_words)
    if cur.pos - rc_start != rc.size:
        raise FormatError(
            f"{path}: radar-controller header size {rc.size} at byte {rc_start}, "
            f"but its windows, taus and codes take {cur.pos - rc_start}"
        )
    return rc


def _processing_header(cur, header_size) -> ProcessingHeader:
    """The processing header at the cursor, checked as ``_radar_controller_header``."""
    path = cur.path
    pr_start = cur.pos
    cur.what = "processing header"
    pr = ProcessingHeader(*cur.take("10I"))
    codes = pr.process_flags & fmt.FLAG_PROCESS_CODES
    _fits(
        path,
        "processing header",
        pr_start,
        pr.size,
        header_size - pr_start,
        fmt.PROC_FIXED_SIZE,
        12 * pr.num_data_windows + 2 * pr.num_spec_combinations + (8 if codes else 0),
        f"{pr.num_data_windows} data windows and {pr.num_spec_combinations} pairs",
    )
    pr.data_windows = _windows(cur, pr.num_data_windows)
    pr.pairs = [tuple(cur.take("2B")) for _ in range(pr.num_spec_combinations)]
    if codes:
        pr.num_process_codes, pr.num_process_bauds = cur.take("2I")
        _fits(
            path,
            "processing header",
            pr_start,
            pr.size,
            header_size - pr_start,
            cur.pos - pr_start,
            4 * pr.num_process_codes * pr.num_process_bauds,
            f"{pr.num_process_codes} processing codes of {pr.num_process_bauds} bauds",
        )
        pr.process_codes = cur.array("<f4", pr.num_process_codes * pr.num_process_bauds).reshape(
            pr.num_process_codes, pr.num_process_bauds
        )
    if cur.pos - pr_start != pr.size:
        raise FormatError(
            f"{path}: processing header size {pr.size} at byte {pr_start}, but "
            f"its data windows, pairs and codes take {cur.pos - pr_start}"
        )
    return pr


def derive_layout(system: SystemHeader, pr: ProcessingHeader, path="<buffer>") -> Layout:
    flags = pr.process_flags
    fmt_bits = flags & fmt.FLAG_DATATYPE_MASK
    elem = {fmt.FLAG_DATATYPE_SHORT: 4, fmt.FLAG_DATATYPE_FLOAT: 8}.get(fmt_bits, 0)
    _check_windows_and_pairs(pr, system.channels, path)
    heights = sum(w.count for w in pr.data_windows)
    channels = system.channels
    dc = heights * channels if elem == 8 and flags & fmt.FLAG_SAVE_CHANNELS_DC else 0
    spectra = pr.exp_type == 1 or bool(flags & fmt.FLAG_SPECTRA)
    lay = Layout(
        "spectra" if spectra else "raw",
        elem,
        channels,
        heights,
        dc,
        pr.data_block_bytes if elem else 0,
    )
    if elem == 0:
        return lay
    if pr.data_block_bytes == 0:
        raise FormatError(
            f"{path}: data block size 0 in the processing header, but its "
            f"flags 0x{flags:X} store samples"
        )
    if lay.sample_bytes < 0:
        raise FormatError(
            f"{path}: data block of {pr.data_block_bytes} bytes is smaller than "
            f"its {dc} channel DC values"
        )
    if spectra:
        _spectra_positions(lay, pr, path)
    else:
        _raw_profiles(lay, path)
    return lay


def _check_windows_and_pairs(pr: ProcessingHeader, channels: int, path):
    for n, w in enumerate(pr.data_windows):
        if w.count < 0:
            raise FormatError(f"{path}: data window {n} has {w.count} heights")
        if not (np.isfinite(w.h0) and np.isfinite(w.dh)):
            raise FormatError(
                f"{path}: data window {n} starts at {w.h0} km with a step of " f"{w.dh} km"
            )
    for a, b in pr.pairs:
        if max(a, b) >= channels:
            raise FormatError(
                f"{path}: pair ({a},{b}) names channel {max(a, b)}, but the "
                f"system header has {channels} channels"
            )


def _raw_profiles(lay: Layout, path):
    """Sets the profiles per block of a raw layout from its sample bytes."""
    per_profile = lay.heights * lay.channels * lay.element_bytes
    if per_profile == 0 or lay.sample_bytes % per_profile or not lay.sample_bytes:
        raise FormatError(
            f"{path}: data block of {lay.sample_bytes} sample bytes is not a "
            f"whole number of profiles of {lay.heights} heights x {lay.channels} "
            f"channels x {lay.element_bytes} bytes"
        )
    lay.profiles = lay.sample_bytes // per_profile


def _spectra_positions(lay: Layout, pr: ProcessingHeader, path):
    """Sets the pairs, positions, FFT points and groups of a spectra layout."""
    if lay.element_bytes != 8:
        raise FormatError(
            f"{path}: a spectra file must hold float values (format bits "
            f"0x{pr.process_flags & fmt.FLAG_DATATYPE_MASK:X})"
        )
    heights = lay.heights
    lay.self_pairs = [p for p in pr.pairs if p[0] == p[1]]
    lay.cross_pairs = [p for p in pr.pairs if p[0] != p[1]]
    floats_per_position = (len(lay.self_pairs) + 2 * len(lay.cross_pairs)) * heights
    floats = lay.sample_bytes // 4
    if (
        floats_per_position == 0
        or lay.sample_bytes % 4
        or floats % floats_per_position
        or not floats
    ):
        raise FormatError(
            f"{path}: data block of {lay.sample_bytes} sample bytes does not hold "
            f"a whole number of bins for {len(lay.self_pairs)} self and "
            f"{len(lay.cross_pairs)} cross pairs x {heights} heights"
        )
    lay.positions = floats // floats_per_position
    if pr.process_flags & fmt.FLAG_INCOH_INT:
        lay.fft_points, lay.groups = lay.positions, 1
    else:
        # Without incoherent integration a block keeps every group: the FFT size is the
        # header's output profiles when that divides the positions.
        f = pr.out_profiles
        if not (0 < f <= lay.positions and lay.positions % f == 0):
            f = lay.positions
        lay.fft_points, lay.groups = f, lay.positions // f


def describe(first) -> str:
    """The layout of a file's blocks in a few words ("raw 16-bit, 4 profiles x 6 heights x
    2 channels")."""
    lay = first.layout
    sample = {4: "16-bit", 8: "float"}.get(lay.element_bytes, "no-samples")
    if lay.kind == "raw":
        shape = f"{lay.profiles} profiles x {lay.heights} heights x {lay.channels} channels"
    else:
        shape = (
            f"{len(lay.self_pairs)} self + {len(lay.cross_pairs)} cross pairs x "
            f"{lay.heights} heights x {lay.positions} bins"
        )
    dc = ", channel DC" if lay.dc_values else ""
    return f"{lay.kind} {sample}, {shape}{dc}"


# ---------------------------------------------------------------- blocks


@dataclass
class Block:
    header: BasicHeader
    offset: int  # byte offset of the block's basic header in the file
    raw: np.ndarray | None = None  # (profile, height, channel)
    self_spectra: np.ndarray | None = None  # (self pair, height, [group,] bin) float32
    cross_spectra: np.ndarray | None = None  # (cross pair, height, [group,] bin) complex64
    dc: np.ndarray | None = None  # (channel, height) complex64


@dataclass
class BlockWalk:
    """Where the blocks of a file start, as far as they can be followed."""

    offsets: list  # byte offset of each complete block
    headers: list  # its basic header
    tail_bytes: int = 0  # bytes after the last complete block
    problems: list = field(default_factory=list)  # texts naming offset and value


def walk_blocks(buf, first: FirstHeader, path="<buffer>") -> BlockWalk:
    """Follows the block chain: every block after the first must carry a 24-byte basic
    header with version 1103 and the next block number. Stops at the first problem."""
    data = first.layout.data_bytes
    walk = BlockWalk([], [])
    pos, n = 0, 0
    while pos < len(buf):
        if n == 0:
            hdr, start = first.basic, first.size
        else:
            if pos + BASIC > len(buf):
                walk.tail_bytes = len(buf) - pos
                walk.problems.append(
                    f"{path}: block {n} at byte {pos} is cut off in its header "
                    f"({len(buf) - pos} of {BASIC + data} bytes)"
                )
                break
            hdr = BasicHeader.parse(buf, pos)
            start = pos + BASIC
            if hdr.header_size != BASIC:
                walk.problems.append(
                    f"{path}: block {n} at byte {pos}: header size "
                    f"{hdr.header_size}, expected {BASIC}"
                )
                break
            if hdr.version != fmt.VERSION:
                walk.problems.append(
                    f"{path}: block {n} at byte {pos}: version {hdr.version}, "
                    f"expected {fmt.VERSION}"
                )
                break
            if hdr.block_number != n:
                walk.problems.append(
                    f"{path}: block at byte {pos} is numbered " f"{hdr.block_number}, expected {n}"
                )
                break
            bad_time = fmt.time_problem(hdr.milliseconds, hdr.time_zone)
            if bad_time:
                walk.problems.append(f"{path}: block {n} at byte {pos} has {bad_time}")
                break
        if start + data > len(buf):
            walk.tail_bytes = len(buf) - pos
            walk.problems.append(
                f"{path}: block {n} at byte {pos} is cut off: "
                f"{len(buf) - start} of its {data} data bytes present"
            )
            break
        walk.offsets.append(pos)
        walk.headers.append(hdr)
        pos = start + data
        n += 1
    return walk


def decode_block(
    buf, first: FirstHeader, offset: int, header: BasicHeader, int16_pairs=False
) -> Block:
    """The arrays of the block whose basic header starts at ``offset``."""
    lay = first.layout
    start = offset + (first.size if header.block_number == 0 and offset == 0 else BASIC)
    blk = Block(header, offset)
    if lay.element_bytes == 0:
        return blk
    if lay.kind == "raw":
        shape = (lay.profiles, lay.heights, lay.channels)
        count = lay.profiles * lay.heights * lay.channels
        if lay.element_bytes == 4:
            pairs = np.frombuffer(buf, "<i2", 2 * count, start).reshape(*shape, 2)
            blk.raw = (
                pairs.copy()
                if int16_pairs
                else (
                    pairs[..., 0].astype(np.float32) + 1j * pairs[..., 1].astype(np.float32)
                ).astype(np.complex64)
            )
        else:
            blk.raw = np.frombuffer(buf, "<c8", count, start).reshape(shape).astype(np.complex64)
    else:
        H, L = lay.heights, lay.positions
        tail = (L,) if lay.groups == 1 else (lay.groups, lay.fft_points)
        s, x = len(lay.self_pairs), len(lay.cross_pairs)
        blk.self_spectra = (
            np.frombuffer(buf, "<f4", s * H * L, start).reshape((s, H) + tail).astype(np.float32)
        )
        blk.cross_spectra = (
            np.frombuffer(buf, "<c8", x * H * L, start + 4 * s * H * L)
            .reshape((x, H) + tail)
            .astype(np.complex64)
        )
    if lay.dc_values:
        blk.dc = (
            np.frombuffer(buf, "<c8", lay.dc_values, start + lay.sample_bytes)
            .reshape(lay.channels, lay.heights)
            .astype(np.complex64)
        )
    return blk


# ---------------------------------------------------------------- files


@dataclass
class DataFile:
    path: str
    header: FirstHeader
    blocks: list
    tail_bytes: int = 0  # bytes of a cut-off last block (only when allowed)
    broken: str = ""  # why the block chain ends early (only when allowed)

    @property
    def kind(self) -> str:
        return self.header.layout.kind

    @property
    def times(self) -> np.ndarray:
        """Write time of every block, seconds since 1970 UTC (with milliseconds)."""
        return np.array([b.header.utc_seconds for b in self.blocks])

    def _stack(self, name):
        items = [getattr(b, name) for b in self.blocks]
        if not items or items[0] is None:
            return None
        return np.stack(items)

    @property
    def raw(self):
        """(block, profile, height, channel) of a raw file."""
        return self._stack("raw")

    @property
    def self_spectra(self):
        return self._stack("self_spectra")

    @property
    def cross_spectra(self):
        return self._stack("cross_spectra")

    @property
    def dc(self):
        return self._stack("dc")


def read_file(path, int16_pairs=False, allow_truncated=False, allow_broken=False) -> DataFile:
    """Reads a whole ".r" or ".pdata" file. Raw 16-bit samples become complex64, or int16
    (…, 2) pairs with ``int16_pairs``. A broken block chain raises FormatError; a cut-off
    last block does too unless ``allow_truncated``, when the complete blocks are returned
    and ``tail_bytes`` counts the rest. With ``allow_broken`` the blocks before a broken
    chain are returned too, and ``broken`` says where it breaks."""
    path = os.fspath(path)
    with open_regular(path) as fh:
        buf = fh.read()
    first = parse_first_header(buf, path, len(buf))
    walk = walk_blocks(buf, first, path)
    cut_only = walk.tail_bytes and len(walk.problems) == 1 and "cut off" in walk.problems[0]
    if walk.problems and not (allow_truncated and cut_only) and not allow_broken:
        raise FormatError(walk.problems[0])
    blocks = [
        decode_block(buf, first, off, hdr, int16_pairs)
        for off, hdr in zip(walk.offsets, walk.headers)
    ]
    broken = walk.problems[0] if walk.problems and not cut_only else ""
    return DataFile(path, first, blocks, walk.tail_bytes, broken)


def data_files(path, kind=None) -> list:
    """The data files of a file or a tree in recording order (``format.recording_key``:
    year, day, directory suffix as a number, set number). ``kind`` "raw" or "spectra"
    keeps only ".r" or ".pdata" files."""
    path = os.fspath(path)
    exts = {
        None: (fmt.RAW_EXT, fmt.SPECTRA_EXT),
        "raw": (fmt.RAW_EXT,),
        "spectra": (fmt.SPECTRA_EXT,),
    }[kind]
    if os.path.lexists(path) and not os.path.isdir(path):
        return [path]  # whatever it is: the reader says what is wrong with it
    # Each directory's suffix is worked out once and each name parsed without splitting
    # its path again: a tree of a day is listed at every read.
    keyed, file_key = [], fmt.file_key
    for root, dirs, files in os.walk(path):
        suffix = fmt.directory_suffix(root, path)
        prefix = root if root.endswith(os.sep) else root + os.sep  # os.path.join, inlined
        keyed += [file_key(prefix + n, n, suffix) for n in files if n.endswith(exts)]
    keyed.sort()
    return [key[-1] for key in keyed]

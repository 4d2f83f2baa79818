"""Byte layout of the station's data files (".r" raw, ".pdata" processed spectra).

Everything is little-endian, without padding. A file is a run of blocks; block 0 carries
the whole experiment description in front of its data:

    block 0:      basic header (24) + system header (24) + radar-controller header (R)
                  + processing header (Q) + data block
    block k > 0:  basic header (24) + data block

The data block has the same size in every block of a file: the processing header's
``data_block_bytes``, which includes the channel DC values when they are stored.
"""

from __future__ import annotations

import functools
import os
import re
import struct

import numpy as np

VERSION = 1103
BASIC_HEADER_SIZE = 24
SYSTEM_HEADER_SIZE = 24
RC_FIXED_SIZE = 116
PROC_FIXED_SIZE = 40
PULSE_SEL_SIZE = 20

# The basic header in front of every block, field by field: the one layout the reader
# parses a header with and the station page gathers many headers at once with.
BASIC_FIELDS = (
    ("size", "<u4"),  # bytes of the headers in front of the data: 24, more in block 0
    ("version", "<u2"),
    ("number", "<u4"),  # the block's number in its file, from 0
    ("time", "<u4"),  # write time, seconds since 1970-01-01 00:00 UTC
    ("ms", "<u2"),  # and milliseconds
    ("tz", "<i2"),  # minutes west of UTC of the writing computer's standard time
    ("dst", "<i2"),  # non-zero while daylight-saving time was in effect
    ("reserved", "<u4"),
)
BASIC_DTYPE = np.dtype(list(BASIC_FIELDS))  # packed: field offsets as in the file
BASIC_STRUCT = struct.Struct("<" + "".join(np.dtype(t).char for _, t in BASIC_FIELDS))
assert BASIC_DTYPE.itemsize == BASIC_STRUCT.size == BASIC_HEADER_SIZE


def basic_field_bytes(name: str) -> slice:
    """Where a field of the basic header lies in the header's bytes."""
    dtype, offset = BASIC_DTYPE.fields[name][:2]
    return slice(offset, offset + dtype.itemsize)


# A block's time zone (minutes west of UTC) lies within this of UTC and its milliseconds
# below 1000; anything else is a damaged header (and no time zone can be made of it).
ZONE_LIMIT_MIN = 16 * 60


def time_problem(milliseconds: int, minutes_west: int):
    """What is wrong with a basic header's milliseconds or time zone, or None."""
    if milliseconds >= 1000:
        return f"milliseconds {milliseconds}"
    if abs(minutes_west) > ZONE_LIMIT_MIN:
        return f"time zone {minutes_west} minutes west of UTC"
    return None


# Speed of light in km/s: IPP in km -> pulse repetition frequency.
C_KM_PER_S = 299792.458

# Bits of the processing flags.
FLAG_COH_INT = 0x1
FLAG_DECODE = 0x2
FLAG_SPECTRA = 0x4
FLAG_INCOH_INT = 0x8
FLAG_POST_COH_INT = 0x10
FLAG_DATATYPE_SHORT = 0x80
FLAG_DATATYPE_FLOAT = 0x400
FLAG_DATATYPE_MASK = 0xF80
FLAG_SAVE_CHANNELS_DC = 0x8000
FLAG_DEFLIP = 0x10000
FLAG_PROCESS_CODES = 0x20000

FLAG_NAMES = {
    FLAG_COH_INT: "coherent integration",
    FLAG_DECODE: "decoding",
    FLAG_SPECTRA: "spectra",
    FLAG_INCOH_INT: "incoherent integration",
    FLAG_POST_COH_INT: "post-coherent integration",
    FLAG_DATATYPE_SHORT: "16-bit samples",
    FLAG_DATATYPE_FLOAT: "float samples",
    FLAG_SAVE_CHANNELS_DC: "channel DC",
    FLAG_DEFLIP: "deflip",
    FLAG_PROCESS_CODES: "process codes",
}

RAW_EXT = ".r"
SPECTRA_EXT = ".pdata"

# File names: kind letter, year, day of the year (1-366), set number (000-999).
RAW_NAME = re.compile(r"^D(\d{4})(\d{3})(\d{3})\.r$")
SPECTRA_NAME = re.compile(r"^P(\d{4})(\d{3})(\d{3})\.pdata$")
# Directories: per day "dYYYYDDD" with an optional "_SS" suffix after 1000 files. The
# suffix is printed with at least two digits and keeps growing (_99, _100, ...).
DAY_DIR = re.compile(r"^d(\d{4})(\d{3})(?:_(\d{2,}))?$")
# Any directory the writer numbered after 1000 files: day, experiment or bare "_SS".
SUFFIXED_DIR = re.compile(r"^(.*)_(\d{2,})$")


def flag_names(flags: int) -> list[str]:
    """The names of the processing options set in ``flags``."""
    return [name for bit, name in FLAG_NAMES.items() if flags & bit]


@functools.lru_cache(maxsize=1 << 16)
def parse_name(name: str):
    """(kind, year, day, set) of a data file name, kind "raw" or "spectra"; None when the
    name does not follow the station's pattern."""
    for kind, pattern in (("raw", RAW_NAME), ("spectra", SPECTRA_NAME)):
        m = pattern.match(name)
        if m:
            return kind, int(m.group(1)), int(m.group(2)), int(m.group(3))
    return None


def name_problem(name: str):
    """What is wrong with the date of a name of the station's pattern (None when nothing
    is, or when the name does not follow the pattern): the year must be 1 to 9999 and
    the day one that the year has."""
    parsed = parse_name(name)
    if parsed is None:
        return None
    _, year, day, _ = parsed
    if year < 1:
        return f"its name has year {year}"
    days = 366 if year % 4 == 0 and (year % 100 != 0 or year % 400 == 0) else 365
    if not 1 <= day <= days:
        return f"its name has day of the year {day}, not 1 to {days}"
    return None


def recording_key(path, root=None):
    """Sort key that puts data files in the order they were recorded: (year, day, directory
    suffix as a number, set number), then kind and path to keep the order total.

    The suffix is read from the directory that holds the file (d2026347_100, RUN1_07, _03),
    as a number so that _100 follows _99. Only directories below ``root`` count, so a base
    directory whose own name ends in digits is not taken for a suffix (an experiment name
    that itself ends in "_" and two or more digits is). Names that do not follow the
    station's pattern sort after all data files, by path.
    """
    path = os.fspath(path)
    parent, name = os.path.split(path)
    return file_key(path, name, directory_suffix(parent, root))


def directory_suffix(parent, root):
    """The numbered suffix of the directory ``parent`` below ``root`` (0 when none)."""
    if root is not None and os.path.normpath(parent) == os.path.normpath(os.fspath(root)):
        return 0
    m = SUFFIXED_DIR.match(os.path.basename(parent))
    return int(m.group(2)) if m else 0


def file_key(path, name, suffix):
    """``recording_key`` of ``path`` (named ``name``) in a directory of the given suffix."""
    parsed = parse_name(name)
    if parsed is None:
        return (1, 0, 0, suffix, 0, "", path)
    kind, year, day, number = parsed
    return (0, year, day, suffix, number, kind, path)


def recording_order(paths, root=None) -> list:
    """``paths`` sorted by ``recording_key`` (each directory's suffix worked out once)."""
    suffixes = {}

    def key(path):
        path = os.fspath(path)
        parent, name = os.path.split(path)
        if parent not in suffixes:
            suffixes[parent] = directory_suffix(parent, root)
        return file_key(path, name, suffixes[parent])

    return sorted(paths, key=key)

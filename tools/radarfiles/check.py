"""Checks data files or a whole data tree and reports every fault found.

    python3 -m radarfiles.check PATH [PATH ...] [--quiet]

For each ".r"/".pdata" file: the name pattern and its kind against the header, every
header size against its own counts, the block chain (header sizes, version, block numbers
0, 1, 2 ...), the block size, a cut-off last block, the block count against the blocks per
file, the order of the block times, and that float values are finite (self spectra also
not negative). The header fields are cross-checked against each other and against sense:
counts of samples, profiles, channels, integrations, FFT points and blocks per file that
are 0 or 2^32 - 1, sampling windows that do not add up to the samples per profile, data
windows taller than a profile, pairs naming channels that do not exist, a data block that
does not hold the announced profiles. Files are taken in recording order (directory
suffixes as numbers: _100 after _99). For a tree: gaps in the set numbers of one day in
one directory, and files whose date is not their day directory's.

Result: 0 when nothing is wrong, 1 when any error was found, 2 when a path does not exist.
Warnings (odd but possible, such as block times that go back) do not change the result.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections import defaultdict
from dataclasses import dataclass, field

import numpy as np

from . import format as fmt
from .consistency import contradicting_neighbours, header_problems, layout_key, layout_problems
from .reader import (
    FirstHeader,
    FormatError,
    data_files,
    decode_block,
    derive_layout,
    describe,
    first_header_bytes,
    open_regular,
    parse_headers,
    reason,
    walk_blocks,
)


@dataclass
class FileReport:
    path: str
    summary: str = ""
    blocks: int = 0
    errors: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    first: object = None  # FirstHeader, when the headers make sense


def check_file(path: str) -> FileReport:
    rep = FileReport(path)
    name = os.path.basename(path)
    parsed = fmt.parse_name(name)
    if parsed is None:
        rep.errors.append(f"the name {name!r} is not Dyyyydddsss.r or Pyyyydddsss.pdata")
    elif fmt.name_problem(name):
        rep.errors.append(fmt.name_problem(name))
        return rep
    buf = _contents(path, rep)
    first = _first_header(buf, path, rep) if buf else None
    if first is None:
        return rep
    rep.summary = describe(first)
    rep.first = first
    if parsed is not None and parsed[0] != first.layout.kind:
        rep.errors.append(
            f"the name says {parsed[0]} data but the header holds " f"{first.layout.kind} data"
        )

    walk = walk_blocks(buf, first, path)
    rep.blocks = len(walk.offsets)
    rep.errors.extend(p.removeprefix(path + ": ") for p in walk.problems)
    if not walk.offsets and not walk.problems:
        rep.errors.append("holds no complete block")
    per_file = first.processing.blocks_per_file
    if per_file and rep.blocks > per_file:
        rep.errors.append(
            f"holds {rep.blocks} blocks, more than the {per_file} blocks per file " "of its header"
        )
    rep.warnings.extend(_time_warnings(walk.headers, parsed))
    if first.layout.element_bytes == 8:
        rep.errors.extend(_value_errors(buf, first, walk))
    if walk.headers:
        t0, t1 = walk.headers[0].local, walk.headers[-1].local
        rep.summary += f"; {t0:%Y-%m-%d %H:%M:%S} .. {t1:%H:%M:%S} local"
    return rep


def _contents(path, rep):
    """The bytes of the file; None (with the error in ``rep``) when there are none."""
    try:
        with open_regular(path) as fh:
            buf = fh.read()
    except OSError as e:
        rep.errors.append(f"cannot be read: {e.strerror}")
        return None
    except FormatError as e:
        rep.errors.append(reason(e, path))
        return None
    if not buf:
        rep.errors.append("is empty (0 bytes)")
        return None
    return buf


def _first_header(buf, path, rep):
    """The first header with its layout; None when it cannot be parsed or makes no sense
    (the reasons in ``rep``)."""
    try:
        basic, system, rc, pr = parse_headers(buf, path)
    except FormatError as e:
        rep.errors.append(reason(e, path))
        return None
    senseless = header_problems(system, rc, pr)
    rep.errors.extend(senseless)
    try:
        first = FirstHeader(basic, system, rc, pr, derive_layout(system, pr, path))
    except FormatError as e:
        rep.errors.append(reason(e, path))
        return None
    rep.errors.extend(layout_problems(first))
    return None if senseless else first


def _time_warnings(headers, parsed):
    """Block times that go back, and a name whose date is not the first block's."""
    out = []
    times = [h.utc_seconds for h in headers]
    for n in range(1, len(times)):
        if times[n] < times[n - 1]:
            out.append(
                f"block {n} was written {times[n - 1] - times[n]:.3f} s before " f"block {n - 1}"
            )
    if parsed is not None and headers:
        local = headers[0].local
        year, day = local.year, local.timetuple().tm_yday
        if (year, day) != (parsed[1], parsed[2]):
            out.append(
                f"the name's date {parsed[1]}-{parsed[2]:03d} differs from the "
                f"first block's local date {year}-{day:03d}"
            )
    return out


def _value_errors(buf, first, walk):
    """Blocks of float values that are not finite, or negative self spectra."""
    out = []
    for n, (off, hdr) in enumerate(zip(walk.offsets, walk.headers)):
        blk = decode_block(buf, first, off, hdr)
        parts = [a for a in (blk.raw, blk.self_spectra, blk.cross_spectra, blk.dc) if a is not None]
        bad = sum(int(np.count_nonzero(~np.isfinite(a))) for a in parts)
        if bad:
            out.append(f"block {n} holds {bad} values that are not finite")
        if blk.self_spectra is not None and np.any(blk.self_spectra < 0):
            out.append(f"block {n} holds negative self-spectrum values")
    return out


def _numbering_problems(files: list) -> list:
    """Gaps in the set numbers of one kind and day within one directory. A run may start
    above 0 (numbering continues after a restart), but must not skip numbers."""
    groups = defaultdict(list)
    for path in files:
        parsed = fmt.parse_name(os.path.basename(path))
        if parsed:
            kind, year, day, number = parsed
            groups[(os.path.dirname(path), kind, year, day)].append((number, path))
    problems = []
    for (directory, kind, year, day), items in sorted(
        groups.items(), key=lambda g: fmt.recording_key(g[1][0][1])
    ):
        items.sort()
        for (a, pa), (b, pb) in zip(items, items[1:]):
            if b != a + 1:
                missing = f"{a + 1:03d}" if b == a + 2 else f"{a + 1:03d} to {b - 1:03d}"
                problems.append(
                    (
                        directory or ".",
                        f"{kind} files of day {year}-{day:03d}: set {missing} missing "
                        f"between {os.path.basename(pa)} and {os.path.basename(pb)}",
                    )
                )
    return problems


def _contradicting(files: list) -> dict:
    """{path: why} of the files whose headers are damaged by
    ``consistency.contradicting_neighbours``: they agree with neither of the nearest
    readable files around them in their directory, while those two agree with each other.
    Judged from the first headers alone, before the files are checked, so that such a file
    is reported in its place and once."""

    def key(first):
        return None if first is None else (layout_key(first), first.system.channels)

    groups = defaultdict(list)
    for path in files:
        if fmt.parse_name(os.path.basename(path)):
            groups[(os.path.dirname(path), os.path.splitext(path)[1])].append(path)
    out = {}
    for paths in groups.values():
        paths.sort(key=fmt.recording_key)
        firsts = [_header_alone(p) for p in paths]
        keys = [key(f) for f in firsts]
        for i, (path, first) in enumerate(zip(paths, firsts)):
            pair = contradicting_neighbours(len(paths), i, keys.__getitem__)
            if pair:
                around = ", ".join(os.path.basename(paths[j]) for j in pair)
                out[path] = (
                    f"its header ({describe(first)}, {first.system.channels} channels) "
                    f"contradicts the files before and after it in its directory ({around})"
                )
    return out


def _header_alone(path):
    """``_first_header`` of a file read from its first bytes only; None when they cannot
    be read or make no sense (the file's own check says why)."""
    try:
        head = first_header_bytes(path)
    except (OSError, FormatError):
        return None
    return None if head is None else _first_header(head, path, FileReport(path))


def _directory_warnings(files: list) -> list:
    out = []
    for path in files:
        parent = os.path.basename(os.path.dirname(path))
        m = fmt.DAY_DIR.match(parent)
        parsed = fmt.parse_name(os.path.basename(path))
        if m and parsed and (int(m.group(1)), int(m.group(2))) != (parsed[1], parsed[2]):
            out.append(
                (
                    path,
                    f"lies in day directory {parent} but is named for "
                    f"{parsed[1]}-{parsed[2]:03d}",
                )
            )
    return out


def run(paths: list, out=sys.stdout, quiet=False) -> int:
    errors = warnings = checked = blocks = 0
    missing = False
    for top in paths:
        if not os.path.exists(top):
            print(f"ERROR {top}: no such file or directory", file=out)
            missing = True
            continue
        files = data_files(top)
        if not files:
            print(f"ERROR {top}: no data files (.r or .pdata) found", file=out)
            errors += 1
            continue
        base = top if os.path.isdir(top) else os.path.dirname(top)
        rel = lambda p: os.path.relpath(p, base) if base else p  # noqa: E731
        contradicted = _contradicting(files)
        for path in files:
            rep = check_file(path)
            if path in contradicted and rep.first is not None:
                rep.errors.append(contradicted[path])
            checked += 1
            blocks += rep.blocks
            if rep.errors:
                for e in rep.errors:
                    print(f"ERROR {rel(path)}: {e}", file=out)
            elif not quiet:
                print(f"OK    {rel(path)}: {rep.blocks} blocks, {rep.summary}", file=out)
            for w in rep.warnings:
                print(f"WARN  {rel(path)}: {w}", file=out)
            errors += len(rep.errors)
            warnings += len(rep.warnings)
        for directory, text in _numbering_problems(files):
            print(f"ERROR {rel(directory) if directory != '.' else directory}: {text}", file=out)
            errors += 1
        for path, text in _directory_warnings(files):
            print(f"WARN  {rel(path)}: {text}", file=out)
            warnings += 1
    print(
        f"Checked {checked} files, {blocks} blocks: {errors} errors, {warnings} warnings.", file=out
    )
    if missing:
        return 2
    return 1 if errors else 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="radar-check", description="Check radar data files or data trees."
    )
    ap.add_argument("paths", nargs="+", metavar="PATH", help="a data file or a directory")
    ap.add_argument("-q", "--quiet", action="store_true", help="print only faults and the total")
    args = ap.parse_args(argv)
    return run(args.paths, quiet=args.quiet)


if __name__ == "__main__":
    sys.exit(main())

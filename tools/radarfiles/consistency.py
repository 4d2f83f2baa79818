"""The rule a file's headers must keep with themselves, and what makes two files one
experiment. Shared by the reader of whole trees, which skips a file that breaks it, and by the
checker, which reports it."""

from __future__ import annotations

import numpy as np

from . import format as fmt

U32_MAX = 0xFFFFFFFF


def _count_problem(field, value, what):
    if value == 0:
        return f"{field} is 0: no {what}"
    if value == U32_MAX:
        return f"{field} is 2^32 - 1 (4294967295): -1 stored as a count of {what}"
    return None


def header_problems(system, rc, pr) -> list:
    """Header fields that contradict each other or sense, each named with its value."""
    out = []
    for name, value, what in (
        ("system header samples per profile", system.samples, "samples"),
        ("system header profiles", system.profiles, "profiles"),
        ("system header channels", system.channels, "channels"),
        ("processing header coherent integrations", pr.coh_int, "integrations"),
        ("processing header incoherent integrations", pr.incoh_int, "integrations"),
        ("processing header blocks per file", pr.blocks_per_file, "blocks"),
        (
            "processing header output profiles",
            pr.out_profiles,
            "FFT points" if pr.exp_type == 1 else "profiles",
        ),
    ):
        text = _count_problem(name, value, what)
        if text:
            out.append(text)
    if not (np.isfinite(rc.ipp_km) and rc.ipp_km > 0):
        out.append(f"radar-controller header IPP is {rc.ipp_km:g} km: it must be above 0")
    for name, windows in (("sampling", rc.windows), ("data", pr.data_windows)):
        for n, w in enumerate(windows):
            if w.count <= 0 or not (np.isfinite(w.dh) and w.dh > 0) or not np.isfinite(w.h0):
                out.append(
                    f"{name} window {n}: {w.count} heights from {w.h0:g} km every " f"{w.dh:g} km"
                )
    acquired = sum(w.count for w in rc.windows)
    if rc.windows and acquired != system.samples:
        out.append(
            f"the sampling windows add up to {acquired} samples but the system header "
            f"has {system.samples} samples per profile"
        )
    stored = sum(max(0, w.count) for w in pr.data_windows)
    if system.samples not in (0, U32_MAX) and stored > system.samples:
        out.append(
            f"the data windows hold {stored} heights, more than the {system.samples} "
            "samples per profile"
        )
    for a, b in pr.pairs:
        if system.channels not in (0, U32_MAX) and max(a, b) >= system.channels:
            out.append(
                f"pair ({a},{b}) names channel {max(a, b)}, but there are "
                f"{system.channels} channels (0 to {system.channels - 1})"
            )
    fmt_bits = pr.process_flags & fmt.FLAG_DATATYPE_MASK
    if fmt_bits not in (fmt.FLAG_DATATYPE_SHORT, fmt.FLAG_DATATYPE_FLOAT):
        out.append(
            f"processing flags 0x{pr.process_flags:X} name no single sample format "
            "(0x80 16-bit or 0x400 float)"
        )
    return out


def layout_problems(first) -> list:
    """The data block against the profiles the header announces."""
    lay, pr = first.layout, first.processing
    if lay.kind == "raw" and lay.element_bytes and lay.profiles != pr.out_profiles:
        return [
            f"the data block of {lay.data_bytes} bytes holds {lay.profiles} profiles of "
            f"{lay.heights} heights x {lay.channels} channels, but the processing header "
            f"announces {pr.out_profiles} output profiles"
        ]
    return []


# The fields of ``layout_key``, in its order, as a message names them.
LAYOUT_FIELDS = (
    "kind",
    "bytes per sample",
    "channels",
    "heights",
    "channel DC values",
    "profiles",
    "self pairs",
    "cross pairs",
    "bins",
    "transform points",
    "transforms per block",
    "data windows (h0, dh, heights)",
)


def layout_key(first):
    """What two files of one experiment must share: the data layout and the data windows."""
    lay = first.layout
    return (
        lay.kind,
        lay.element_bytes,
        lay.channels,
        lay.heights,
        lay.dc_values,
        lay.profiles,
        tuple(lay.self_pairs),
        tuple(lay.cross_pairs),
        lay.positions,
        lay.fft_points,
        lay.groups,
        tuple((w.h0, w.dh, w.count) for w in first.processing.data_windows),
    )


def layout_difference(first, other) -> str:
    """What differs between the layouts of two files' first headers, in words ("channels
    3 against 2")."""
    return ", ".join(
        f"{field} {a} against {b}"
        for field, a, b in zip(LAYOUT_FIELDS, layout_key(first), layout_key(other))
        if a != b
    )


def contradicting_neighbours(n, i, key):
    """The two files that show file ``i`` of a directory's ``n`` files of one kind (in
    recording order) to be damaged, or None. ``key(j)`` is what file j shares with the
    other files of its experiment, None when its header cannot be read. One run writes one
    experiment into one directory, so a file that agrees with neither the nearest readable
    file before it nor the nearest after it, while those two agree, has a damaged header
    (a corrupted channel count, say), not another experiment's; unreadable files between
    are passed over, being damaged themselves. A file with no readable one on a side is
    not judged: the first or last file of a directory may well be another run's."""
    own = key(i)

    def nearest(indices):
        return next((j for j in indices if key(j) is not None), None)

    before = nearest(range(i - 1, -1, -1))
    after = None if before is None else nearest(range(i + 1, n))
    if after is None or own is None or key(before) != key(after) or key(after) == own:
        return None
    return before, after

"""What a day's files have given so far: per day its file cursors and, per kind of file
(raw or spectra), the time bins of its pictures, the spectra bins still open and the
latest blocks.
"""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass, field

from .bins import TimeBins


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


def zone(minutes_west, dst):
    return _dt.timezone(_dt.timedelta(minutes=-minutes_west + (60 if dst else 0)))


def layout_key(first):
    lay = first.layout
    return (
        lay.kind,
        lay.channels,
        tuple(first.heights_km.round(6)),
        tuple(lay.self_pairs),
        lay.positions,
    )

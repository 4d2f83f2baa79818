"""The page's pictures, drawn from the binned sums: the package's day pictures
(``radarfiles.daily``) over the station's whole day, and the quick-look spectra of the
latest blocks (``radarfiles.spectra_pictures``). Colour limits only widen during a day, so
a colour bar (and the kept background of its figure) stays put from pass to pass.
"""

from __future__ import annotations

import datetime as _dt
import os

import numpy as np

from .. import format as fmt
from ..reader import BasicHeader, Block, DataFile
from .bins import SELF_FIELDS, experiment_attrs
from .cursor import BASIC

C_M_PER_S = 299792458.0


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
    from .. import daily

    first = ks.first
    written = []
    span = _whole_day(day_key, ks.tz)
    if kind == "raw":
        t, power = ks.bins.means()
        ds = _day_dataset(t, ks.tz, first.heights_km, experiment_attrs(first, None), day_key)
        with np.errstate(divide="ignore", invalid="ignore"):
            db = 10.0 * np.log10(power)
        db[~np.isfinite(db)] = np.nan
        ds.coords["channel"] = ("channel", np.arange(power.shape[1], dtype=np.int32))
        ds["power"] = (("time", "channel", "height"), db, {"units": "dB"})
        path = os.path.join(out_dir, "power.png")
        written.append(daily.draw_power(ds, path, limits=_limits(out_dir, "power"), span=span))
        return written

    t, sv = ks.bins.means()  # (bin, channel, height, SELF_FIELDS)
    ds = _day_dataset(t, ks.tz, first.heights_km, experiment_attrs(first, frequency_hz), day_key)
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
    from ..spectra_pictures import draw_spectra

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
    return draw_spectra(
        f, path_prefix, limits=_limits(os.path.dirname(path_prefix) or ".", f"latest {day}")
    )

"""A day at a glance: range-time pictures of a whole day of a data tree.

    >>> radarfiles.daily.draw_day("data", "pictures")              # the latest day
    ['pictures/d2024124_ch0_moments.png', 'pictures/d2024124_ch1_moments.png', ...]
    >>> m = radarfiles.daily.day_products("data", day=(2024, 124))  # the numbers behind them

From spectra files: per channel the signal-to-noise ratio, the mean Doppler (radial
velocity in m/s when the radar frequency is given, else Hz), the spectral width and the
noise level against height and time; per cross pair the coherence and phase. From raw
files: the power per channel (mean over the profiles of each block). The day is the one
in the file names (the station's local date). The files are read a few at a time, so a day
never has to fit in memory. Times are UTC on the lower axis and station time on the
upper one; a pause in the recording stays blank.
"""

from __future__ import annotations

import datetime as _dt
import os
import re

import numpy as np

from . import format as fmt
from . import render
from .spectral import moments
from .reader import data_files, warn_skipped
from .tree import open_files

# Data bytes read at once while a day is reduced to pictures.
CHUNK_BYTES = 64 << 20
DPI = 80
DB_STEP = 2.0  # dB colour scales move in steps of this many dB
# Steps of the other colour scales, times a power of ten.
NICE_STEPS = (1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0)


def days_in_tree(tree, kind=None) -> list:
    """The (year, day) of every day that has data files, in order."""
    days = set()
    for path in data_files(tree, kind):
        name = os.path.basename(path)
        parsed = fmt.parse_name(name)
        if parsed and fmt.name_problem(name):
            warn_skipped(path, fmt.name_problem(name))  # a date that no day has
        elif parsed:
            days.add((parsed[1], parsed[2]))
    return sorted(days)


def parse_day(text):
    """(year, day of the year) from "2024124", "2024-124", "d2024124" or "2024-05-03"."""
    if isinstance(text, tuple):
        return text
    t = str(text).strip()
    m = re.fullmatch(r"d?(\d{4})-?(\d{3})", t)
    if m:
        return int(m.group(1)), int(m.group(2))
    try:
        d = _dt.date.fromisoformat(t)
    except ValueError:
        raise ValueError(f"day {text!r}: use YYYYDDD, YYYY-DDD or YYYY-MM-DD") from None
    return d.year, d.timetuple().tm_yday


def _day_files(tree, day, kind):
    files = []
    for path in data_files(tree, kind):
        parsed = fmt.parse_name(os.path.basename(path))
        if parsed and (parsed[1], parsed[2]) == day:
            files.append(path)
    return files


def _chunks(files):
    """Groups of consecutive files of about CHUNK_BYTES together."""
    group, size = [], 0
    for path in files:
        try:
            n = os.path.getsize(path)
        except OSError:
            n = 0
        if group and size + n > CHUNK_BYTES:
            yield group
            group, size = [], 0
        group.append(path)
        size += n
    if group:
        yield group


def day_products(tree, day=None, kind=None, frequency_hz=None, remove_dc=False):
    """The numbers behind the day pictures as one Dataset over the day's blocks: for
    spectra the result of ``moments`` (per channel and cross pair), for raw files
    ``power`` (time, channel, height) in dB. ``day`` (year, day) or text; default the
    latest day of the tree. ``kind`` defaults to spectra when the day has spectra."""
    import xarray as xr

    if kind is None:
        kind = "spectra" if data_files(tree, "spectra") else "raw"
    day = parse_day(day) if day is not None else (days_in_tree(tree, kind) or [None])[-1]
    files = _day_files(tree, day, kind) if day else []
    if not files:
        raise FileNotFoundError(f"{tree}: no {kind} files for day {day}")
    parts = []
    for group in _chunks(files):
        try:
            ds = open_files(
                group, frequency_hz=frequency_hz, root=tree if os.path.isdir(tree) else None
            )
        except FileNotFoundError:
            continue
        if ds.sizes["time"] == 0:
            continue
        if kind == "spectra":
            if "group" in ds.dims:  # several transforms per block: one spectrum of their sum
                groups = ds.sizes["group"]
                ds = ds.sum("group", keep_attrs=True)
                ds.attrs["spectra_summed"] = ds.attrs.get("spectra_summed", 1) * groups
            part = moments(ds, frequency_hz=frequency_hz, remove_dc=remove_dc)
        else:
            x = ds["samples"]
            pw = (x.real.astype(np.float64) ** 2 + x.imag.astype(np.float64) ** 2).mean("profile")
            with np.errstate(divide="ignore"):
                db = 10.0 * np.log10(pw.transpose("time", "channel", "height"))
            part = xr.Dataset(
                {"power": db.assign_attrs(long_name="power (mean over profiles)", units="dB")},
                attrs=ds.attrs,
            )
        parts.append(part)
    if not parts:
        raise FileNotFoundError(f"{tree}: no readable {kind} blocks for day {day}")
    out = (
        xr.concat(parts, "time", data_vars="minimal", coords="minimal", combine_attrs="override")
        if len(parts) > 1
        else parts[0]
    )
    out.attrs["day"] = f"{day[0]:04d}-{day[1]:03d}"
    out.attrs["data_kind"] = kind
    return out


# ---------------------------------------------------------------- drawing


def _runs(t):
    """Contiguous runs of blocks: (edges, slice); a step over three times the usual one is
    a pause and stays blank."""
    if t.size == 0:
        return []
    step = float(np.median(np.diff(t))) if t.size > 1 else 1.0 / 1440
    step = step if step > 0 else 1.0 / 86400
    breaks = np.nonzero(np.diff(t) > 3 * step)[0] + 1
    out = []
    for a, b in zip(np.r_[0, breaks], np.r_[breaks, t.size]):
        c = t[a:b]
        mid = (c[1:] + c[:-1]) / 2
        out.append((np.concatenate([[c[0] - step / 2], mid, [c[-1] + step / 2]]), slice(a, b)))
    return out


def _height_edges(h):
    h = np.asarray(h, float)
    if h.size == 1:
        return np.array([h[0] - 0.5, h[0] + 0.5])
    mid = (h[1:] + h[:-1]) / 2
    return np.concatenate([[2 * h[0] - mid[0]], mid, [2 * h[-1] - mid[-1]]])


def percentiles(values, qs):
    """Percentiles of the finite values (linear between ranks, as numpy's), or None when
    there are none. A sort of single-precision numbers: a quarter of the time of
    numpy's percentile, which the pictures of a whole day take several times a pass."""
    v = np.asarray(values)
    v = v[np.isfinite(v)].astype(np.float32)
    if v.size == 0:
        return None
    v.sort()
    pos = np.asarray(qs, float) / 100.0 * (v.size - 1)
    lo = np.floor(pos).astype(np.intp)
    hi = np.minimum(lo + 1, v.size - 1)
    a, b = v[lo].astype(float), v[hi].astype(float)
    return a + (b - a) * (pos - lo)


def noise_floor_limits(values_db, span_db=None):
    """Colour limits of a dB picture: from just under the noise floor (5th percentile) to
    the strong echoes (99.5th percentile), at least 10 dB apart."""
    p = percentiles(values_db, [5, 99.5])
    if p is None:
        return 0.0, 10.0
    lo, hi = p
    lo -= 1.0
    return float(lo), float(max(hi, lo + (span_db or 10.0)))


def db_limits(lo, hi, step=DB_STEP):
    """Colour limits in dB widened to whole steps: a scale that moves by whole steps only
    leaves its colour bar (and the kept background around it) alone from one drawing to the
    next when the data hardly change."""
    return float(np.floor(lo / step) * step), float(np.ceil(hi / step) * step)


def nice_ceiling(x):
    """The smallest of 1, 1.5, 2, 3, 4, 5, 6, 8 times a power of ten that is at least x."""
    if not np.isfinite(x) or x <= 0:
        return 1.0
    power = 10.0 ** np.floor(np.log10(x))
    for step in NICE_STEPS:
        if step * power >= x * (1 - 1e-9):
            return float(step * power)
    return float(10 * power)


def steady_limits(memory, name, lo, hi):
    """Colour limits that only widen: ``memory`` (a dict kept by the caller, e.g. for one
    picture over a day) holds the widest limits so far. Without memory the limits are the
    data's."""
    if memory is None:
        return lo, hi
    old = memory.get(name)
    if old is not None:
        lo, hi = min(lo, old[0]), max(hi, old[1])
    memory[name] = (lo, hi)
    return lo, hi


def _zone(ds):
    off = ds["utc_offset"].values if "utc_offset" in ds.coords else np.zeros(1)
    minutes = int(off[0]) if off.size else 0
    sign = "+" if minutes >= 0 else "-"
    return minutes, f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def _time_axes(fr, ds):
    """UTC on the lower axis of the last panel, station time on the upper axis of the
    first."""
    import matplotlib.dates as mdates

    fig, axes = fr.fig, fr.axes
    minutes, label = _zone(ds)
    fr.shift = minutes / 1440.0

    def clock_ticks(axis):
        locator = mdates.AutoDateLocator()
        axis.set_major_locator(locator)
        ticks = mdates.ConciseDateFormatter(locator, show_offset=False)
        ticks.formats = ["%Y", "%b", "%d %b", "%H:%M", "%H:%M", "%H:%M:%S"]
        ticks.zero_formats = ["", "%Y", "%b", "%d %b", "%H:%M", "%H:%M"]
        axis.set_major_formatter(ticks)

    if fr.top is None:
        for ax in axes:
            clock_ticks(ax.xaxis)
        # The offset is read at each drawing: a kept figure follows a change of zone.
        fr.top = axes[0].secondary_xaxis(
            "top", functions=(lambda x: x + fr.shift, lambda x: x - fr.shift)
        )
        clock_ticks(fr.top.xaxis)
    axes[-1].set_xlabel(f"time (UTC), {_first_day(ds, 0)}")
    fr.top.set_xlabel(f"local time ({label}), {_first_day(ds, minutes)}")
    # The first panel's title goes above the station-time tick labels and axis label.
    panel_in = axes[0].get_position().height * fig.get_size_inches()[1]
    axes[0].set_title(
        axes[0].get_title(loc="left"), loc="left", fontsize=10, y=1.0 + 0.55 / panel_in, pad=3
    )


def _first_day(ds, minutes):
    if ds.sizes.get("time", 0) == 0:
        return ""
    t = ds["time"].values[0] + np.timedelta64(int(minutes), "m")
    return str(t.astype("datetime64[D]"))


def _regular(edges):
    """Whether cell edges are evenly spaced to a tenth of a cell: such a run can be drawn
    as one image, which costs far less than a mesh of quadrilaterals."""
    e = np.asarray(edges, float)
    if e.size < 2:
        return False
    even = np.linspace(e[0], e[-1], e.size)
    return bool(np.max(np.abs(e - even)) <= 0.1 * abs(e[-1] - e[0]) / (e.size - 1))


def _mesh(ax, ds, values, span=None, vmin=None, vmax=None, cmap=None):
    """values (time, height) drawn with time on x; pauses blank. ``span``: the least time
    axis (matplotlib date numbers), widened to every block outside it. Returns what a
    colour bar takes, or None when nothing was drawn."""
    import matplotlib.dates as mdates

    t = mdates.date2num(ds["time"].values.astype("datetime64[us]"))
    y = _height_edges(ds["height"].values)
    v = np.asarray(values)
    colours = render.Colours(cmap, vmin, vmax)
    mesh = None
    runs = _runs(np.asarray(t))
    regular_y = _regular(y) and y[-1] > y[0]
    rgba = colours.rgba(v.T) if regular_y and runs else None
    for edges, cols in runs:
        if regular_y and _regular(edges):
            render.CellImage(ax, rgba[:, cols], (edges[0], edges[-1], y[0], y[-1]))
        else:
            ax.pcolormesh(
                edges,
                y,
                v[cols].T.astype(float),
                shading="flat",
                cmap=colours.cmap,
                norm=colours.norm,
            )
        mesh = colours.mappable
    if runs:
        lo, hi = runs[0][0][0], runs[-1][0][-1]
        if span is not None:
            lo, hi = min(lo, span[0]), max(hi, span[1])
        _limit(ax, (lo, hi), (y[0], y[-1]))
    elif span is not None:
        _limit(ax, span, ax.get_ylim())
    ax.set_ylabel("height (km)")
    return mesh


def _limit(ax, x, y):
    """Sets limits that changed only: a change goes round every panel sharing the axis."""
    if ax.get_xlim() != tuple(map(float, x)):
        ax.set_xlim(*x)
    if ax.get_ylim() != tuple(map(float, y)):
        ax.set_ylim(*y)


def _panel(fr, k, ds, values, title, unit, span=None, **kw):
    ax = fr.axes[k]
    mesh = _mesh(ax, ds, values, span, **kw)
    # A title placed at a fixed height spares matplotlib from measuring every tick label
    # of the axes to find room for it (the first panel clears the station-time axis).
    ax.set_title(title, loc="left", fontsize=10, y=1.0, pad=3)
    bar = fr.colorbars[k]
    if mesh is None:
        if bar is not None:
            bar.ax.set_visible(False)
    elif bar is None:
        fr.colorbars[k] = fr.fig.colorbar(mesh, ax=ax, label=unit, pad=0.01, fraction=0.07)
    else:
        bar.ax.set_visible(True)
        keep_colorbar(bar, mesh, unit)


def keep_colorbar(bar, mappable, label):
    """Rebuilds a kept colour bar for a new image only when its colour map or limits
    differ: rebuilding costs as much as drawing the panel."""
    if (bar.cmap.name, bar.norm.vmin, bar.norm.vmax) != (
        mappable.cmap.name,
        mappable.norm.vmin,
        mappable.norm.vmax,
    ):
        bar.update_normal(mappable)
    if bar.ax.yaxis.label.get_text() != label:
        bar.set_label(label)


class _Frame:
    """A column of panels with their colour bars and station-time axis, kept from one
    drawing to the next: creating the axes, colour bars and tick marks of a figure costs
    about as much as drawing it, and the station page draws the same pictures at every
    pass. Each drawing replaces the images and every text; what lies around the panels is
    drawn again only when it changed (a kept background)."""

    def __init__(self, rows, figsize):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        self.fig = Figure(figsize=figsize, dpi=DPI)
        FigureCanvasAgg(self.fig)
        self.axes = list(self.fig.subplots(rows, 1, sharex=True, squeeze=False)[:, 0])
        for ax in self.axes:  # every drawing sets the limits itself
            ax.set_autoscale_on(False)
        # Room for the titles, time axes and colour bars of a column of panels.
        render.fixed_margins(
            self.fig, rows, 1, top_in=1.25, bottom_in=0.55, left_in=0.65, right_in=0.15, hgap_in=0.4
        )
        self.colorbars = [None] * rows
        self.top = None
        self.shift = 0.0
        self.kept = render.KeptBackground(self.fig, self.axes)

    def write(self, out_png):
        render.write_png(out_png, self.kept.draw(), dpi=DPI)
        return out_png


_FRAMES = {}
# A few experiment shapes at a time, a moments picture per channel (about 8 MB each with
# its background); more only after a change.
_MAX_FRAMES = 16


def _frame(name, rows, figsize):
    key = (name, rows, tuple(figsize))
    fr = _FRAMES.get(key)
    if fr is None:
        if len(_FRAMES) >= _MAX_FRAMES:
            _FRAMES.clear()
        fr = _FRAMES[key] = _Frame(rows, figsize)
    else:
        for ax in fr.axes:
            for artist in list(ax.images) + list(ax.collections) + list(ax.artists):
                artist.remove()
    return fr


def _suptitle(ds, what):
    a = ds.attrs
    return (
        f"{what} — day {a.get('day', '')}  (IPP {a.get('ipp_km', 0):g} km, "
        f"{a.get('channels', '?')} channels, coh. int. {a.get('coherent_integrations', '?')}"
        f", incoh. int. {a.get('incoherent_integrations', '?')})"
    )


def draw_moments(m, out_png, channel, vmin=None, vmax=None, limits=None, span=None):
    """One channel of ``day_products`` (spectra): SNR, Doppler, width and noise against
    height and time. ``vmin``/``vmax`` set the SNR colour limits (dB). ``limits``: a dict
    kept by the caller in which the colour limits only widen from drawing to drawing;
    ``span``: the least time axis, (start, end) as matplotlib date numbers."""
    c = m.sel(channel=channel)
    snr = c["snr"].transpose("time", "height").values
    det = c["detected"].transpose("time", "height").values
    lo, hi = steady_limits(limits, "snr", *db_limits(*noise_floor_limits(snr)))
    lo, hi = (lo if vmin is None else vmin), (hi if vmax is None else vmax)
    prf = float(m.attrs.get("prf_hz", np.nan))
    if "velocity" in c:
        dop = c["velocity"].transpose("time", "height").values
        wid = c["width_velocity"].transpose("time", "height").values
        freq = m.attrs.get("radar_frequency_hz")
        vlim = prf / 2 * 299792458.0 / freq / 2 if freq and np.isfinite(prf) else None
        dunit, wunit, dname = "m/s", "m/s", "radial velocity"
    else:
        dop = c["doppler"].transpose("time", "height").values
        wid = c["width"].transpose("time", "height").values
        vlim = prf / 2 if np.isfinite(prf) else None
        dunit, wunit, dname = "Hz", "Hz", "mean Doppler"
    if vlim is None:  # no Nyquist limit known: the data's, rounded and only widened
        scale = float(np.nanmax(np.abs(dop))) if np.isfinite(dop).any() else 1.0
        _, vlim = steady_limits(limits, "doppler", 0.0, nice_ceiling(scale))
    dop = np.where(det, dop, np.nan)
    wid = np.where(det, wid, np.nan)
    p = percentiles(wid, [99])
    wmax = 1.0 if p is None else float(p[0])
    _, wmax = steady_limits(limits, "width", 0.0, nice_ceiling(max(wmax, 1e-6)))
    with np.errstate(divide="ignore"):
        noise_db = 10.0 * np.log10(c["noise"].transpose("time", "height").values)
    nlo, nhi = steady_limits(
        limits, "noise", *db_limits(*noise_floor_limits(noise_db, span_db=6.0))
    )

    # A figure per channel: the titles name it, and each keeps its own background.
    fr = _frame(("moments", channel), 4, (12, 13))
    _panel(
        fr, 0, c, snr, "signal-to-noise ratio", "SNR (dB)", span, vmin=lo, vmax=hi, cmap="viridis"
    )
    _panel(
        fr,
        1,
        c,
        dop,
        f"{dname} (where an echo is detected)",
        f"{dname} ({dunit})",
        span,
        vmin=-vlim,
        vmax=vlim,
        cmap="RdBu_r",
    )
    _panel(
        fr,
        2,
        c,
        wid,
        "spectral width (standard deviation)",
        f"width ({wunit})",
        span,
        vmin=0,
        vmax=wmax,
        cmap="magma",
    )
    _panel(
        fr,
        3,
        c,
        noise_db,
        "noise level per Doppler bin",
        "noise (dB)",
        span,
        vmin=nlo,
        vmax=nhi,
        cmap="cividis",
    )
    _time_axes(fr, c)
    fr.fig.suptitle(_suptitle(m, f"Spectral moments, channel {channel}"), fontsize=11)
    return fr.write(out_png)


def draw_cross(m, out_png, span=None):
    """Coherence and phase of every cross pair of ``day_products`` (spectra); ``span`` as
    for ``draw_moments``."""
    pairs = list(m["pair"].values)
    fr = _frame("cross", 2 * len(pairs), (12, 3.3 * 2 * len(pairs) + 1))
    for k, pair in enumerate(pairs):
        p = m.sel(pair=pair)
        # Only where both channels see an echo: elsewhere the noise-corrected coherence of
        # pure noise is meaningless.
        both = np.ones((m.sizes["time"], 1), bool)
        channels = list(m["channel"].values)
        for ch in (int(p["pair_first"]), int(p["pair_second"])):
            if ch in channels:
                both = both & m["detected"].sel(channel=ch).transpose("time", "height").values
        coh = np.where(both, p["coherence"].transpose("time", "height").values, np.nan)
        ph = np.where(both, p["phase"].transpose("time", "height").values, np.nan)
        _panel(
            fr,
            2 * k,
            p,
            coh,
            f"channels {pair}: coherence (where both channels " "detect an echo)",
            "coherence",
            span,
            vmin=0,
            vmax=1,
            cmap="viridis",
        )
        _panel(
            fr,
            2 * k + 1,
            p,
            ph,
            f"channels {pair}: phase",
            "phase (degrees)",
            span,
            vmin=-180,
            vmax=180,
            cmap="twilight",
        )
    _time_axes(fr, m)
    fr.fig.suptitle(_suptitle(m, "Cross pairs"), fontsize=11)
    return fr.write(out_png)


def draw_power(p, out_png, vmin=None, vmax=None, limits=None, span=None):
    """Raw power of ``day_products`` (raw), one panel per channel; ``vmin``/``vmax`` in dB;
    ``limits`` and ``span`` as for ``draw_moments``."""
    pw = p["power"]
    lo, hi = steady_limits(limits, "power", *db_limits(*noise_floor_limits(pw.values)))
    lo, hi = (lo if vmin is None else vmin), (hi if vmax is None else vmax)
    channels = list(pw["channel"].values)
    fr = _frame("power", len(channels), (12, 3.4 * len(channels) + 1.2))
    for k, ch in enumerate(channels):
        _panel(
            fr,
            k,
            p,
            pw.sel(channel=ch).transpose("time", "height").values,
            f"channel {ch}",
            "power (dB)",
            span,
            vmin=lo,
            vmax=hi,
            cmap="viridis",
        )
    _time_axes(fr, p)
    fr.fig.suptitle(_suptitle(p, "Raw power"), fontsize=11)
    return fr.write(out_png)


def draw_day(
    tree, out_dir, day=None, kind=None, vmin=None, vmax=None, frequency_hz=None, remove_dc=False
) -> list:
    """Draws the pictures of one day (default: the latest) and returns their paths:
    dYYYYDDD_chN_moments.png per channel and dYYYYDDD_cross.png from spectra,
    dYYYYDDD_power.png from raw files (both when the tree holds both kinds and ``kind`` is
    not given). ``vmin``/``vmax`` override the colour limits of SNR or power (dB)."""
    kinds = [kind] if kind else [k for k in ("spectra", "raw") if data_files(tree, k)]
    if day is None:
        every = sorted({d for k in kinds for d in days_in_tree(tree, k)})
        if not every:
            raise FileNotFoundError(f"{tree}: no data files")
        day = every[-1]
    day = parse_day(day)
    os.makedirs(out_dir, exist_ok=True)
    stem = os.path.join(out_dir, f"d{day[0]:04d}{day[1]:03d}")
    written = []
    for k in kinds:
        if not _day_files(tree, day, k):
            continue
        prod = day_products(tree, day, k, frequency_hz, remove_dc)
        if k == "spectra":
            for ch in prod["channel"].values:
                written.append(draw_moments(prod, f"{stem}_ch{ch}_moments.png", ch, vmin, vmax))
            if "coherence" in prod and prod.sizes.get("pair", 0):
                written.append(draw_cross(prod, f"{stem}_cross.png"))
        else:
            written.append(draw_power(prod, f"{stem}_power.png", vmin, vmax))
    return written

"""Quick-look pictures of spectra: range-Doppler power of every self pair
(<prefix>_spectra.png) and, for every cross pair, its coherence and phase
(<prefix>_cross.png), averaged over a file's blocks, Doppler in Hz, zero Doppler in the
middle. Drawn by radar-quicklook for a file and by the station page for the latest blocks,
into figures kept from one drawing to the next.
"""

from __future__ import annotations

import os

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402

from . import format as fmt  # noqa: E402
from . import render  # noqa: E402

DPI = 90


def db(power):
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10.0 * np.log10(power)


def color_range(values_db):
    finite = values_db[np.isfinite(values_db)]
    if finite.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(finite, [2, 99.5])
    return float(lo), float(max(hi, lo + 1.0))


def spectra_color_range(s, freq, averages):
    """Colour limits (dB) of averaged self spectra (pair, height, bin): from 3 dB under
    the noise floor (the median Hildebrand-Sekhon level) to the strongest echoes, the
    zero-Doppler column left out: a receiver offset there would otherwise set the top of
    the scale and squeeze every echo into its bottom."""
    from .spectral import noise_level

    s = np.asarray(s, float)
    if s.size == 0 or s.shape[-1] < 3:
        return color_range(db(s))
    from .daily import percentiles

    floor = float(np.median(noise_level(s.reshape(-1, s.shape[-1]), averages)))
    rest = np.delete(s, int(np.argmin(np.abs(freq))), axis=-1)
    lo = float(db(floor)) - 3.0 if floor > 0 else color_range(db(s))[0]
    top = percentiles(db(rest), [99.5])
    hi = lo + 10.0 if top is None else float(top[0])
    return lo, max(hi, lo + 10.0)


def average_spectra(f):
    """Self spectra (self pair, height, bin) and cross spectra (cross pair, height, bin)
    averaged over the blocks (and over the groups of a block), bins fftshifted."""
    s, x = f.self_spectra, f.cross_spectra
    if s.ndim == 5:  # (block, pair, height, group, bin)
        s, x = s.mean(axis=3), x.mean(axis=3)
    s = np.fft.fftshift(s.astype(np.float64).mean(axis=0), axes=-1)
    x = np.fft.fftshift(x.astype(np.complex128).mean(axis=0), axes=-1)
    return s, x


def coherence_phase(self_a, self_b, cross):
    """Coherence |<Xa Xb*>| / sqrt(<|Xa|^2> <|Xb|^2>) and phase of <Xa Xb*> in degrees."""
    with np.errstate(divide="ignore", invalid="ignore"):
        coh = np.abs(cross) / np.sqrt(self_a * self_b)
    return np.clip(coh, 0.0, 1.0), np.degrees(np.angle(cross))


def _title(f, what):
    rc, pr = f.header.rc, f.header.processing
    return (
        f"{what} — {os.path.basename(f.path)}  (IPP {rc.ipp_km:g} km, "
        f"{f.header.system.channels} channels, coh. int. {pr.coh_int}, "
        f"incoh. int. {pr.incoh_int})"
    )


def edges(centers, width=None):
    """Cell edges around increasing centres: midpoints inside, half a step outside."""
    c = np.asarray(centers, float)
    if c.size == 1:
        w = width if width else 1.0
        return np.array([c[0] - w / 2, c[0] + w / 2])
    mid = (c[1:] + c[:-1]) / 2
    first = c[0] - (mid[0] - c[0]) if width is None else c[0] - width / 2
    last = c[-1] + (c[-1] - mid[-1]) if width is None else c[-1] + width / 2
    return np.concatenate([[first], mid, [last]])


def _cells(ax, x, y, values, vmin, vmax, cmap):
    """values (y, x) as cells centred on x and y: one image when both are evenly spaced
    (far cheaper to draw than a mesh), else a mesh. Returns what a colour bar takes."""
    xe, ye = edges(x), edges(y)
    colours = render.Colours(cmap, vmin, vmax)
    if _even(xe) and _even(ye):
        render.CellImage(ax, colours.rgba(values), (xe[0], xe[-1], ye[0], ye[-1]))
    else:
        ax.pcolormesh(x, y, values, shading="nearest", cmap=colours.cmap, norm=colours.norm)
    cells = colours.mappable
    # Set, not grown from what the axes showed before: a kept figure may have shown
    # other heights.
    ax.set_xlim(xe[0], xe[-1])
    ax.set_ylim(ye[0], ye[-1])
    return cells


def _even(edges):
    e = np.asarray(edges, float)
    if e.size < 2 or not e[-1] > e[0]:
        return False
    even = np.linspace(e[0], e[-1], e.size)
    return bool(np.max(np.abs(e - even)) <= 0.1 * (e[-1] - e[0]) / (e.size - 1))


class _Frame:
    """A grid of panels kept from one drawing to the next (creating axes, colour bars and
    tick marks costs about as much as drawing them; the station page draws the latest
    spectra at every pass). Each drawing replaces the images, texts and colour scales;
    what lies around the panels is drawn again only when it changed (a kept
    background)."""

    def __init__(self, rows, cols, figsize, **margins):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        self.fig = Figure(figsize=figsize, dpi=DPI)
        FigureCanvasAgg(self.fig)
        self.axes = self.fig.subplots(rows, cols, squeeze=False, sharey=True)
        for ax in self.axes.flat:  # every drawing sets the limits itself
            ax.set_autoscale_on(False)
        render.fixed_margins(self.fig, rows=rows, cols=cols, **margins)
        self.colorbars = {}
        self.kept = render.KeptBackground(self.fig, self.axes.flat)

    def colorbar(self, where, mappable, label, **kw):
        from .daily import keep_colorbar

        bar = self.colorbars.get(where)
        if bar is None:
            ax = self.axes[where] if isinstance(where, tuple) else self.axes[0, :].tolist()
            self.colorbars[where] = self.fig.colorbar(mappable, ax=ax, label=label, **kw)
        else:
            keep_colorbar(bar, mappable, label)

    def write(self, path, title):
        """The picture with ``title`` (naming the file and its blocks: it changes at every
        drawing, so it stays out of the background)."""
        render.write_png(path, self.kept.draw(changing=[title]), dpi=DPI)
        return path


_FRAMES = {}


def _frame(key, *args, **margins):
    fr = _FRAMES.get(key)
    if fr is None:
        if len(_FRAMES) >= 16:  # a few experiment shapes at a time
            _FRAMES.clear()
        fr = _FRAMES[key] = _Frame(*args, **margins)
    else:
        for ax in fr.axes.flat:
            for artist in list(ax.images) + list(ax.collections) + list(ax.artists):
                artist.remove()
    return fr


def draw_spectra(f, out_prefix, limits=None):
    """Writes <prefix>_spectra.png and, with cross pairs, <prefix>_cross.png. ``limits``:
    a dict kept by the caller in which the colour limits of the spectra only widen from
    drawing to drawing."""
    from .daily import db_limits, steady_limits

    lay = f.header.layout
    s, x = average_spectra(f)
    freq = f.header.doppler_hz()
    heights = f.header.heights_km
    written = []

    n = len(lay.self_pairs)
    # Room on the right for the colour bar's tick labels and its label.
    fr = _frame(
        ("spectra", n),
        1,
        max(1, n),
        (4.2 * max(1, n) + 1.6, 5.5),
        top_in=0.75,
        right_in=0.8,
        wgap_in=0.3,
    )
    fig, axes = fr.fig, fr.axes
    sdb = db(s)
    pr = f.header.processing
    summed = (pr.incoh_int if pr.process_flags & fmt.FLAG_INCOH_INT else 1) * lay.groups
    vmin, vmax = steady_limits(
        limits,
        "spectra",
        *db_limits(*spectra_color_range(s, freq, max(1, summed) * len(f.blocks)), step=1.0),
    )
    for k, (a, _) in enumerate(lay.self_pairs):
        ax = axes[0, k]
        mesh = _cells(ax, freq, heights, sdb[k], vmin=vmin, vmax=vmax, cmap="jet")
        ax.set_title(f"channel {a}", fontsize=10)
        ax.set_xlabel("Doppler (Hz)")
    axes[0, 0].set_ylabel("height (km)")
    if n:
        fr.colorbar("row", mesh, "power (dB)", pad=0.02, fraction=0.06)
    title = fig.suptitle(_title(f, "Spectra") + f", {len(f.blocks)} blocks", fontsize=10)
    written.append(fr.write(f"{out_prefix}_spectra.png", title))

    if lay.cross_pairs:
        index = {a: k for k, (a, _) in enumerate(lay.self_pairs)}
        rows = len(lay.cross_pairs)
        fr = _frame(
            ("cross", rows), rows, 2, (10, 4.2 * rows + 0.8), top_in=0.75, right_in=0.8, wgap_in=0.9
        )
        fig, axes = fr.fig, fr.axes
        for r, (a, b) in enumerate(lay.cross_pairs):
            if a in index and b in index:
                coh, phase = coherence_phase(s[index[a]], s[index[b]], x[r])
            else:  # without both self spectra only the phase can be shown
                coh, phase = np.full(x[r].shape, np.nan), np.degrees(np.angle(x[r]))
            m1 = _cells(axes[r, 0], freq, heights, coh, vmin=0, vmax=1, cmap="viridis")
            fr.colorbar((r, 0), m1, "coherence", fraction=0.08)
            m2 = _cells(axes[r, 1], freq, heights, phase, vmin=-180, vmax=180, cmap="twilight")
            fr.colorbar((r, 1), m2, "phase (deg)", fraction=0.08)
            axes[r, 0].set_title(f"channels {a},{b}: coherence", fontsize=10)
            axes[r, 1].set_title(f"channels {a},{b}: phase", fontsize=10)
            axes[r, 0].set_ylabel("height (km)")
        for ax in axes[-1]:
            ax.set_xlabel("Doppler (Hz)")
        title = fig.suptitle(_title(f, "Cross spectra"), fontsize=10)
        written.append(fr.write(f"{out_prefix}_cross.png", title))
    return written

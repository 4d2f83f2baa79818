"""Drawing kept figures again quickly, and writing their PNG files quickly.

The station page draws the same pictures at every pass, with new data in the same axes.
Most of a drawing's cost lies outside the data: tick marks and labels, titles, colour
bars. A ``KeptBackground`` draws its figure in full once, with the data hidden, and keeps
the pixels; a later drawing puts those pixels back and draws only what lies in the data
panels, in the order a full drawing uses. It draws the background again whenever
anything the background shows has changed (see ``KeptBackground.key``).

    kept = KeptBackground(fig, panels=[ax0, ax1])
    ...                                    # new images in ax0 and ax1
    rgba = kept.draw(changing=[title])     # title: a text that changes at every drawing
    write_png("out.png", rgba)

PNG files are written from the canvas's pixels with the fastest settings (no row
filter, zlib level 1: half the time of the usual adaptive filters, for a file of about
the same size), always under a temporary name that is then renamed, so a web server
never serves half a picture. Inside ``deferred_writes()`` the compression runs in a
background thread while the next picture is drawn; the block's end waits for it.
"""

from __future__ import annotations

import contextlib
import errno
import itertools
import os
import stat
import struct
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np

PNG_LEVEL = 1


# ---------------------------------------------------------------- kept background


def _is_title(ax, artist):
    return (
        artist is ax.title
        or artist is getattr(ax, "_left_title", None)
        or artist is getattr(ax, "_right_title", None)
    )


def _over_data(ax):
    """What a drawing over the kept background draws of a data panel, in the order a full
    drawing of the panel draws it: its images, meshes, lines, patches and texts, and the
    borders (spines) of the panel and of its secondary axes (which the images would
    otherwise cover by half). Tick marks and labels, titles and axis labels stay in the
    background."""
    from matplotlib.axis import Axis

    out = []
    for a in ax.get_children():
        if a is ax.patch or isinstance(a, Axis) or _is_title(ax, a):
            continue
        if a in ax.child_axes:
            out.extend((a.zorder, s) for s in a.spines.values() if s.get_visible())
        elif a.get_visible():
            out.append((a.zorder, a))
    out.sort(key=lambda z_a: z_a[0])  # stable, as the full drawing's sort
    return [a for _, a in out]


def _text_key(t, auto_height=False):
    """What a drawing shows of a text. ``auto_height``: a title that a drawing lifts over
    whatever lies above its panel: the drawing sets its height, the same as long as the
    rest of the key is."""
    x, y = map(float, t.get_position())
    return (
        t.get_text(),
        x,
        None if auto_height else y,
        t.get_fontsize(),
        str(t.get_color()),
        t.get_visible(),
        t.get_ha(),
        t.get_va(),
        t.get_rotation(),
    )


def _tick_key(axis, memo):
    """The tick marks and labels of an axis. Finding them costs a third of the drawing
    over the background, so they are found again only when what they follow from
    changed: the locators and formatters, the limits, the scale or the axis length."""
    major, minor = axis.major, axis.minor
    signature = (
        id(major.locator),
        id(major.formatter),
        id(minor.locator),
        tuple(axis.get_view_interval()),
        axis.get_scale(),
        axis.axes.bbox.bounds,
    )
    known = memo.get(id(axis))
    if known is not None and known[0] == signature:
        return known[1]
    locs = axis.get_majorticklocs()
    labels = major.formatter.format_ticks(locs)
    key = (tuple(np.round(locs, 9)), tuple(labels), tuple(np.round(axis.get_minorticklocs(), 9)))
    memo[id(axis)] = (signature, key)
    return key


def _axes_key(ax, renderer, changing, memo):
    if not ax.get_visible():
        return (False,)
    locator = ax.get_axes_locator()
    if locator is not None:  # a secondary axis: where its parent puts it, and the
        ax.apply_aspect(locator(ax, renderer))  # limits it takes from its parent
    parts = [
        ax.get_position().bounds,
        ax.get_xlim(),
        ax.get_ylim(),
        ax.get_xscale(),
        ax.get_yscale(),
        _tick_key(ax.xaxis, memo),
        _tick_key(ax.yaxis, memo),
        tuple(
            _text_key(t, getattr(ax, "_autotitlepos", False))
            for t in (ax.title, ax._left_title, ax._right_title)
            if t not in changing
        ),
        tuple(_text_key(t) for t in (ax.xaxis.label, ax.yaxis.label)),
    ]
    bar = getattr(ax, "_colorbar", None)
    if bar is not None:
        parts.append(
            (bar.cmap.name, bar.cmap.N, type(bar.norm).__name__, bar.norm.vmin, bar.norm.vmax)
        )
    parts.extend(_axes_key(child, renderer, changing, memo) for child in ax.child_axes)
    return tuple(parts)


class KeptBackground:
    """A figure drawn again over a kept picture of everything but its data. ``panels``:
    the axes whose data change from one drawing to the next."""

    def __init__(self, fig, panels):
        self.fig = fig
        self.panels = list(panels)
        self._key = None
        self._saved = None
        self._ticks = {}
        self.full_drawings = 0  # how often the background was drawn

    def key(self, changing=()):
        """What the background shows: figure size and resolution, every axes' place,
        limits, scales, tick labels, titles and labels and its visibility, colour maps
        and limits of the colour bars, and the figure's texts but those in ``changing``."""
        fig = self.fig
        renderer = fig.canvas.get_renderer()
        changing = _Ids(changing)
        texts = tuple(_text_key(t) for t in fig.texts if t not in changing)
        return (
            tuple(np.round(fig.get_size_inches(), 6)),
            fig.dpi,
            texts,
            tuple(_axes_key(ax, renderer, changing, self._ticks) for ax in fig.axes),
        )

    def draw(self, changing=()):
        """Draws the figure onto its canvas and returns the canvas's RGBA pixels (a view:
        the next drawing overwrites them). ``changing``: texts that change at every
        drawing; they are drawn on top and kept out of the background."""
        canvas = self.fig.canvas
        key = self.key(changing)
        if key != self._key or self._saved is None:
            self._draw_background(changing)
            # A drawing places some things itself (titles above tick labels): the key
            # as it stands after it is the one the next drawing compares with.
            self._key = self.key(changing)
        else:
            canvas.restore_region(self._saved)
        renderer = canvas.get_renderer()
        for ax in self.panels:
            if ax.get_visible():
                for a in _over_data(ax):
                    a.draw(renderer)
        for t in changing:
            if t.get_visible():
                t.draw(renderer)
        return np.asarray(canvas.buffer_rgba())

    def _draw_background(self, changing):
        hidden = [a for ax in self.panels for a in _over_data(ax)]
        hidden += [t for t in changing if t.get_visible()]
        for a in hidden:
            a.set_visible(False)
        try:
            self.fig.canvas.draw()
        finally:
            for a in hidden:
                a.set_visible(True)
        self._saved = self.fig.canvas.copy_from_bbox(self.fig.bbox)
        self.full_drawings += 1


class _Ids:
    """Membership by identity (texts compare by value otherwise)."""

    def __init__(self, artists):
        self.ids = {id(a) for a in artists}

    def __contains__(self, artist):
        return id(artist) in self.ids


# ---------------------------------------------------------------- colours


class Colours:
    """Colour map and limits of a panel, and the cells of an image already coloured.

    An image of numbers is coloured by matplotlib at each drawing after it is scaled to
    the panel's pixels: six times the cost of scaling the few cells coloured once (the
    same picture with nearest-cell sampling). ``mappable`` is what a colour bar takes."""

    def __init__(self, cmap, vmin, vmax):
        import matplotlib as mpl
        from matplotlib.cm import ScalarMappable

        if isinstance(cmap, str):  # the registry hands out a new copy at each call
            cmap = _NAMED.get(cmap) or _NAMED.setdefault(cmap, mpl.colormaps[cmap])
        self.cmap = cmap
        self.norm = mpl.colors.Normalize(vmin, vmax)
        self.mappable = ScalarMappable(self.norm, self.cmap)

    def rgba(self, values):
        """(rows, columns, 4) bytes, as the colour map colours them: values under or over
        the limits take its under and over colours, NaN and infinite ones its "bad" colour
        (transparent)."""
        lo, hi = self.norm.vmin, self.norm.vmax
        if not hi > lo:
            return self.cmap(self.norm(np.ma.masked_invalid(values)), bytes=True)
        table = _colour_table(self.cmap)
        n = self.cmap.N
        # The colour map's own steps, in single precision and with fewer passes over the
        # cells: table row 0 is the under colour, 1..n the map, n + 1 over, n + 2 bad.
        x = np.asarray(values, np.float32) - np.float32(lo)
        x *= np.float32(n / (hi - lo))
        with np.errstate(invalid="ignore"):
            bad = ~np.isfinite(x)
            x[x == n] = n - 1  # the upper limit itself is in the map
            np.clip(x, -1, n, out=x)
            x[bad] = n + 1
            index = x.astype(np.intp)
        index[x < 0] = -1
        index += 1
        return table.take(index, axis=0)


_NAMED = {}
_TABLES = {}  # id of a colour map -> (the map, kept so that its id stays its own; table)


def _colour_table(cmap):
    known = _TABLES.get(id(cmap))
    if known is not None:
        return known[1]
    if len(_TABLES) >= 64:
        _TABLES.clear()
    n = cmap.N
    table = np.empty((n + 3, 4), np.uint8)
    table[1 : n + 1] = cmap(np.arange(n), bytes=True)
    for row, colour in ((0, cmap.get_under()), (n + 1, cmap.get_over()), (n + 2, cmap.get_bad())):
        table[row] = (np.asarray(colour, float) * 255).astype(np.uint8)
    _TABLES[id(cmap)] = (cmap, table)
    return table


def _cell_index(lo, hi, pixel_lo, pixel_hi, cells):
    """First pixel, and the cell each pixel from there shows: pixels whose centre lies
    within [lo, hi) of the panel and of the cells' span [pixel_lo, pixel_hi). Cells that
    cover no pixel centre take the one pixel they lie in: a few blocks between two pauses
    on a whole day's axis stay visible."""
    start = max(lo, min(pixel_lo, pixel_hi))
    end = min(hi, max(pixel_lo, pixel_hi))
    first = int(np.ceil(start - 0.5))
    last = int(np.ceil(end - 0.5))
    if last <= first and start < end:
        first = int(np.floor((start + end) / 2))
        last = first + 1
    centres = np.clip(np.arange(first, max(first, last)) + 0.5, start, end)
    index = np.floor((centres - pixel_lo) / (pixel_hi - pixel_lo) * cells).astype(np.intp)
    return first, np.clip(index, 0, cells - 1)


_CELLS = []


def CellImage(ax, rgba, extent):
    """Coloured cells (rows from the bottom up) spanning ``extent`` (x0, x1, y0, y1) in data
    coordinates, drawn by nearest-cell sampling: what ``imshow`` with nearest sampling
    shows, without its generic resampling of every pixel (most of a panel's drawing).
    Returns the artist, added to ``ax``."""
    if not _CELLS:  # matplotlib is loaded when the first picture is drawn
        from matplotlib.artist import Artist

        class Cells(Artist):
            def draw(self, renderer):
                if self.get_visible():
                    _draw_cells(self, renderer)
                self.stale = False

        _CELLS.append(Cells)
    artist = _CELLS[0]()
    artist.rgba = np.asarray(rgba, np.uint8)
    artist.extent = tuple(map(float, extent))
    artist.set_clip_box(ax.bbox)
    ax.add_artist(artist)  # zorder 0, as an image
    return artist


def _draw_cells(artist, renderer):
    ax, rgba = artist.axes, artist.rgba
    if rgba.size == 0:
        return
    x0, x1, y0, y1 = artist.extent
    (px0, py0), (px1, py1) = ax.transData.transform([(x0, y0), (x1, y1)])
    box = ax.bbox
    left, cols = _cell_index(box.x0, box.x1, px0, px1, rgba.shape[1])
    bottom, rows = _cell_index(box.y0, box.y1, py0, py1, rgba.shape[0])
    if cols.size == 0 or rows.size == 0:
        return
    # The renderer takes the rows from the bottom up, as the cells are.
    image = np.ascontiguousarray(rgba.take(rows, axis=0).take(cols, axis=1))
    gc = renderer.new_gc()
    artist._set_gc_clip(gc)
    renderer.draw_image(gc, left, bottom, image)
    gc.restore()


# ---------------------------------------------------------------- PNG files


def _rows(rgba):
    """The picture as PNG scan lines: each an unfiltered row (filter byte 0) of RGB."""
    a = np.asarray(rgba)
    h, w = a.shape[:2]
    rows = np.empty((h, 1 + 3 * w), np.uint8)
    rows[:, 0] = 0
    pixels = rows[:, 1:]
    pixels.shape = (h, w, 3)  # a view: raises rather than copy
    pixels[...] = a[..., :3]
    return rows


def _chunk(kind, data):
    return (
        struct.pack(">I", len(data))
        + kind
        + data
        + struct.pack(">I", zlib.crc32(data, zlib.crc32(kind)))
    )


def _png(rows, dpi):
    h, w = rows.shape[0], (rows.shape[1] - 1) // 3
    head = _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    if dpi:
        per_m = int(round(dpi / 0.0254))
        head += _chunk(b"pHYs", struct.pack(">IIB", per_m, per_m, 1))
    return b"".join(
        [
            b"\x89PNG\r\n\x1a\n",
            head,
            _chunk(b"IDAT", zlib.compress(rows, PNG_LEVEL)),
            _chunk(b"IEND", b""),
        ]
    )


def png_bytes(rgba, dpi=None) -> bytes:
    """An opaque RGBA picture (height, width, 4) as the bytes of an RGB PNG file."""
    return _png(_rows(rgba), dpi)


_serial = itertools.count()


def temporary_name(path):
    """A hidden name beside ``path`` that keeps its extension and differs between
    processes and between writes of one process."""
    d, name = os.path.split(os.fspath(path))
    return os.path.join(d, f".tmp{os.getpid()}-{next(_serial)}.{name}")


class NotReplaced(OSError):
    """An output is not written: what stands at its name is not an earlier output of this
    kind (a link, a directory, a stranger's file), or the temporary name was taken."""

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


# What an output of each kind begins with. A file at an output's name is replaced only when
# it is a plain file that begins so (an earlier output) or is empty.
_STARTS = {".png": (b"\x89PNG\r\n\x1a\n",), ".html": (b"<!DOCTYPE html", b"<!doctype html")}
_NOFOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC | getattr(os, "O_NONBLOCK", 0)


def _not_replaceable(path):
    """Why the file at ``path`` may not be replaced by an output, or None (nothing there,
    or an earlier output of its kind). Decided by ``lstat`` and the file's first bytes,
    read without following a link."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return "is a symbolic link (never written through)"
    if not stat.S_ISREG(st.st_mode):
        return "is not a plain file"
    starts = _STARTS.get(os.path.splitext(os.fspath(path))[1].lower())
    if starts is None or st.st_size == 0:
        return None
    fd = os.open(path, os.O_RDONLY | _NOFOLLOW)
    try:
        head = os.read(fd, 16)
    finally:
        os.close(fd)
    if not head.startswith(starts):
        return f"is not an earlier {os.path.splitext(os.fspath(path))[1]} output of this tool"
    return None


def replace_with(path, write):
    """Calls ``write(fh)`` with a binary file open on a new temporary file beside ``path``
    and renames it over ``path``. The temporary file is made afresh (never a link or an
    existing file followed); ``path`` is replaced only while ``_not_replaceable`` finds
    nothing against it, else NotReplaced, and what stands there is left as it is. A
    failure leaves no temporary file: only the one made here is removed."""
    why = _not_replaceable(path)
    if why:
        raise NotReplaced(errno.EEXIST, f"{why}: not replaced", os.fspath(path))
    tmp = temporary_name(path)
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o644)
    except FileExistsError:
        raise NotReplaced(errno.EEXIST, "its temporary name is taken", tmp) from None
    made = os.fstat(fd)
    try:
        with os.fdopen(fd, "wb") as fh:
            write(fh)
        why = _not_replaceable(path)  # proven again just before the swap
        if why:
            raise NotReplaced(errno.EEXIST, f"{why}: not replaced", os.fspath(path))
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            now = os.lstat(tmp)
            if (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
                os.remove(tmp)
        raise
    return os.fspath(path)


def _write(path, rgba, dpi):
    data = _png(_rows(rgba), dpi)
    replace_with(path, lambda fh: fh.write(data))


class _Deferred:
    def __init__(self):
        self.pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="png")
        self.jobs = []


_deferred = None


@contextlib.contextmanager
def deferred_writes():
    """PNG files written inside the block are compressed and written in a background
    thread while the caller goes on drawing. The block's end waits for every one of them
    and raises the first failure (a failed file leaves no temporary file). Blocks nest:
    an inner one waits with the outer."""
    global _deferred
    if _deferred is not None:
        yield
        return
    state = _deferred = _Deferred()
    try:
        yield
    finally:
        _deferred = None
        state.pool.shutdown(wait=True)
    for job in state.jobs:
        job.result()


def write_png(path, rgba, dpi=None):
    """Writes an opaque RGBA picture as an RGB PNG file, renamed into place; deferred to
    the background thread inside ``deferred_writes()``. The pixels are copied before it
    returns, so the canvas can be drawn again at once."""
    if _deferred is None:
        _write(path, rgba, dpi)
    else:
        # A plain copy here (the quickest), the rows in the thread.
        _deferred.jobs.append(
            _deferred.pool.submit(_write, os.fspath(path), np.array(rgba, copy=True), dpi)
        )
    return os.fspath(path)


def save_figure(fig, path, **savefig_kw):
    """``fig.savefig`` under a temporary name, renamed into place (``replace_with``)."""
    kind = os.path.splitext(os.fspath(path))[1].lstrip(".") or "png"
    return replace_with(path, lambda fh: fig.savefig(fh, format=kind, **savefig_kw))


def fixed_margins(
    fig, rows, cols, top_in, bottom_in=0.6, left_in=0.7, right_in=0.2, hgap_in=0.6, wgap_in=0.15
):
    """Fixed room (inches) around a grid of panels for titles, labels and colour bars: an
    automatic layout measures every label at each drawing, which costs more than the
    picture itself, and these pictures have a fixed design."""
    w, h = fig.get_size_inches()
    panel_h = (h - top_in - bottom_in - (rows - 1) * hgap_in) / rows
    panel_w = (w - left_in - right_in - (cols - 1) * wgap_in) / cols
    fig.subplots_adjust(
        left=left_in / w,
        right=1 - right_in / w,
        top=1 - top_in / h,
        bottom=bottom_in / h,
        hspace=hgap_in / panel_h,
        wspace=wgap_in / panel_w,
    )

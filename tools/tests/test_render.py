"""Kept backgrounds and PNG files: a figure drawn over its kept background shows what a
full drawing shows, the background is drawn again whenever something in it changes, and
the PNG files hold the canvas's pixels and appear only whole."""

import os

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.image import imread

from radarfiles import render
from radarfiles.daily import keep_colorbar
from pictures import assert_same_picture


class Picture:
    """Two panels sharing their time axis, with a secondary axis on top, colour bars,
    titles and a figure title: the shape of the station's day pictures, small."""

    def __init__(self):
        self.fig = Figure(figsize=(6, 4.5), dpi=80)
        FigureCanvasAgg(self.fig)
        self.axes = list(self.fig.subplots(2, 1, sharex=True))
        self.axes[0].secondary_xaxis("top", functions=(lambda x: x + 5, lambda x: x - 5))
        self.bars = [None, None]
        self.kept = render.KeptBackground(self.fig, self.axes)

    def show(
        self,
        seed,
        cmap="viridis",
        vmax=1.0,
        title="echo power",
        xlim=(0, 30),
        line=True,
        suptitle="file 1",
    ):
        """New data: an image, a pause, a mesh after it, and a line over both."""
        rng = np.random.default_rng(seed)
        colours = render.Colours(cmap, 0.0, vmax)
        for k, ax in enumerate(self.axes):
            for a in list(ax.images) + list(ax.collections) + list(ax.lines) + list(ax.artists):
                a.remove()
            values = rng.random((6, 12))
            values[2, 3] = np.nan  # a blank cell
            render.CellImage(ax, colours.rgba(values), (0, 12, 0, 6))
            ax.imshow(
                values[:2, :2],
                extent=(12.5, 14, 1, 3),
                cmap=colours.cmap,
                norm=colours.norm,
                aspect="auto",
            )
            ax.pcolormesh(
                np.linspace(16, 28, 7) + rng.random(7) * 0.5,
                np.arange(7),
                rng.random((6, 6)),
                cmap=colours.cmap,
                norm=colours.norm,
            )
            if line:
                ax.plot([0, 30], [rng.random() * 6, 6 * rng.random()], color="w", lw=2)
            ax.set_xlim(*xlim)
            ax.set_ylim(0, 6)
            ax.set_title(f"{title} {k}", loc="left", fontsize=9)
            if self.bars[k] is None:
                self.bars[k] = self.fig.colorbar(colours.mappable, ax=ax, label="dB")
            else:
                keep_colorbar(self.bars[k], colours.mappable, "dB")
        return self.fig.suptitle(suptitle)

    def draw(self, **kw):
        title = self.show(**kw)
        return self.kept.draw(changing=[title]).copy()


def full_drawing(**kw):
    """The same picture drawn by matplotlib alone, in a figure of its own."""
    p = Picture()
    p.show(**kw)
    p.fig.canvas.draw()
    return np.asarray(p.fig.canvas.buffer_rgba()).copy()


def test_a_drawing_over_the_background_shows_what_a_full_drawing_shows():
    """New data (image, pause, mesh and a line over them) and a new figure title: no full
    drawing, and the picture of a full drawing (the old title and data leave nothing)."""
    p = Picture()
    first = p.draw(seed=1)
    assert p.kept.full_drawings == 1
    assert_same_picture(first, full_drawing(seed=1))
    again = p.draw(seed=2, suptitle="file 2, which has a longer name than the first")
    assert p.kept.full_drawings == 1
    assert_same_picture(
        again, full_drawing(seed=2, suptitle="file 2, which has a longer " "name than the first")
    )
    assert np.abs(again.astype(int) - first.astype(int)).max(axis=-1).mean() > 10


@pytest.mark.parametrize(
    "change",
    [
        {"vmax": 2.0},  # colour limits
        {"cmap": "magma"},  # colour map
        {"title": "noise"},  # a text of the background
        {"xlim": (0, 40)},  # limits: other tick marks and labels
        {"line": False},  # data only: no new background
    ],
)
def test_a_change_around_the_data_draws_the_background_again(change):
    p = Picture()
    p.draw(seed=1)
    got = p.draw(seed=1, **change)
    assert p.kept.full_drawings == (1 if change == {"line": False} else 2)
    assert_same_picture(got, full_drawing(seed=1, **change))


def test_a_new_figure_size_draws_the_background_again():
    p = Picture()
    p.draw(seed=1)
    p.fig.set_size_inches(7, 4.5)
    got = p.draw(seed=1)
    assert p.kept.full_drawings == 2 and got.shape == (360, 560, 4)


def test_png_files_hold_the_canvas_and_appear_whole(tmp_path, monkeypatch):
    p = Picture()
    rgba = p.draw(seed=3)
    seen = []
    real_replace = os.replace

    def replace(src, dst):
        # At the rename the file is whole; it was written beside its final name.
        assert os.path.dirname(src) == os.path.dirname(dst)
        assert os.path.basename(src).startswith(".")
        seen.append((dst, imread(src)))
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    path = tmp_path / "picture.png"
    render.write_png(path, rgba, dpi=80)
    with render.deferred_writes():
        render.write_png(tmp_path / "later.png", rgba)
        rgba[:] = 0  # the next drawing, before the thread has written
    for name in ("picture.png", "later.png"):
        got = imread(tmp_path / name)
        assert got.shape == rgba.shape[:2] + (3,)
        np.testing.assert_array_equal(
            np.round(got * 255), p.kept.draw(changing=[p.fig.texts[0]])[..., :3]
        )
    assert [os.fspath(d) for d, _ in seen] == [str(path), str(tmp_path / "later.png")]
    assert sorted(os.listdir(tmp_path)) == ["later.png", "picture.png"]
    from PIL import Image

    with Image.open(path) as im:  # a plain RGB file that other readers take
        assert im.mode == "RGB" and round(im.info["dpi"][0]) == 80


def test_a_failed_deferred_write_is_raised_and_leaves_no_temporary_file(tmp_path):
    rgba = np.full((20, 30, 4), 255, np.uint8)
    taken = tmp_path / "taken.png"  # a directory where the picture should go
    taken.mkdir()
    (taken / "inside").write_text("")
    with pytest.raises(OSError):
        with render.deferred_writes():
            render.write_png(taken, rgba)
            render.write_png(tmp_path / "fine.png", rgba)
    assert sorted(os.listdir(tmp_path)) == ["fine.png", "taken.png"]
    assert os.listdir(taken) == ["inside"]
    # The next block starts afresh.
    with render.deferred_writes():
        render.write_png(tmp_path / "next.png", rgba)
    assert (tmp_path / "next.png").exists()


@pytest.mark.parametrize("cmap", ["viridis", "twilight", "RdBu_r"])
def test_cells_take_the_colours_of_the_colour_map(cmap):
    """Under and over the limits, the limits themselves, between them, and NaN or
    infinite cells (transparent)."""
    import matplotlib as mpl

    colours = render.Colours(cmap, -3.0, 5.0)
    values = np.array(
        [
            [-9.0, -3.0, -2.99, 0.3, 1.7, 4.99, 5.0, 5.01, 40.0],
            [np.nan, np.inf, -np.inf, -1.1, 2.2, 3.3, 4.4, 0.0, -0.01],
        ]
    )
    norm = mpl.colors.Normalize(-3.0, 5.0)
    want = mpl.colormaps[cmap](norm(np.ma.masked_invalid(values)), bytes=True)
    np.testing.assert_array_equal(colours.rgba(values), want)


def test_cells_narrower_than_a_pixel_still_show():
    """A few blocks between two pauses on a whole day's axis cover less than a pixel:
    they take one column, as an image would."""
    fig = Figure(figsize=(4, 2), dpi=80)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_xlim(0, 1000)
    ax.set_ylim(0, 4)
    red = np.zeros((2, 1, 4), np.uint8)
    red[..., 0] = red[..., 3] = 255
    render.CellImage(ax, red, (500.1, 500.3, 1, 3))
    fig.canvas.draw()
    px = np.asarray(fig.canvas.buffer_rgba())
    columns = np.nonzero((px[..., 0] == 255) & (px[..., 1] == 0))[1]
    assert set(columns) == {160}  # 500.2 of 1000 on 320 pixels


def _tree(top):
    """Every entry below ``top``: file bytes, link targets, directories."""
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as fh:
                    out[rel] = ("file", fh.read())
    return out


PNG = b"\x89PNG\r\n\x1a\n earlier picture"


@pytest.mark.parametrize(
    "name,stands,replaced,said",
    [
        ("p.png", None, True, None),
        ("p.png", PNG, True, None),
        ("p.png", b"", True, None),
        ("index.html", b"<!DOCTYPE html><html>earlier page", True, None),
        ("p.png", "link", False, "is a symbolic link"),
        ("p.png", "dir", False, "is not a plain file"),
        ("p.png", b"a stranger's notes", False, "is not an earlier .png output"),
        ("index.html", b"<html>a stranger's page", False, "is not an earlier .html output"),
        ("p.png", "link at the temporary name", False, "its temporary name is taken"),
    ],
)
def test_an_output_replaces_only_an_earlier_output(
    tmp_path, monkeypatch, name, stands, replaced, said
):
    outside, out = tmp_path / "outside", tmp_path / "out"
    outside.mkdir()
    out.mkdir()
    (outside / "precious").write_bytes(b"never written")
    path = out / name
    if stands == "link":
        os.symlink(outside / "precious", path)
    elif stands == "dir":
        path.mkdir()
    elif stands == "link at the temporary name":
        os.symlink(outside / "precious", out / ".fixed.png")
        monkeypatch.setattr(render, "temporary_name", lambda p: os.fspath(out / ".fixed.png"))
    elif stands is not None:
        path.write_bytes(stands)
    before, kept = _tree(outside), _tree(out)
    new = b"\x89PNG\r\n\x1a\n new" if name.endswith(".png") else b"<!DOCTYPE html> new"

    if replaced:
        render.replace_with(path, lambda fh: fh.write(new))
        assert path.read_bytes() == new and sorted(os.listdir(out)) == [name]
    else:
        with pytest.raises(render.NotReplaced, match=said):
            render.replace_with(path, lambda fh: fh.write(new))
        assert _tree(out) == kept  # what stood there, and no temporary file
    assert _tree(outside) == before

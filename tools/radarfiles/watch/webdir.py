"""The web directory of the page: what pictures it holds, and how a file goes into it.
Every file is written under a temporary name and renamed, so a web server never serves
half a file.
"""

from __future__ import annotations

import os
import re

from .. import render

LATEST_PICTURES = ("latest_spectra.png", "latest_cross.png")  # at the top of the web dir


def write_atomic(path, data: bytes | str):
    """Writes under a temporary name in the same directory, then renames over ``path``
    (``render.replace_with``: never through a link, never over a stranger's file)."""
    data = data.encode("utf-8") if isinstance(data, str) else data
    render.replace_with(path, lambda fh: fh.write(data))


def day_pictures(day_dir):
    """The pictures of a day directory of the page, in the order the page shows them."""
    try:
        names = set(os.listdir(day_dir))
    except OSError:
        return []
    channels = sorted(
        (n for n in names if re.fullmatch(r"moments_ch\d+\.png", n)), key=lambda n: int(n[10:-4])
    )
    return [n for n in ["power.png"] + channels + ["cross.png"] if n in names]


def latest_pictures(web_dir):
    """The pictures of the latest spectra that are there."""
    return [n for n in LATEST_PICTURES if os.path.isfile(os.path.join(web_dir, n))]


def picture_versions(directory, names):
    """(name, version) of pictures in ``directory``: the version (the time it was written)
    makes a browser fetch a picture drawn anew."""
    return [(n, int(os.stat(os.path.join(directory, n)).st_mtime)) for n in names]

"""Which pages are written when: the top page and the latest day's page at every rewrite
(they carry the live state), an earlier day's page only when its pictures or the list of
days changed. What a page shows is gathered here from the web directory and handed to
``page`` as plain values.
"""

from __future__ import annotations

import os

from .. import format as fmt
from .page import PageFacts, render_page
from .station import station_state
from .webdir import day_pictures, latest_pictures, picture_versions, write_atomic


class Pages:
    """The pages of ``web_dir``, with the state from the status file at ``status_path``."""

    def __init__(self, web_dir, data_dir, status_path, command):
        self.web_dir = web_dir
        self.data_dir = data_dir
        self.status_path = status_path
        self.command = command  # the command line's name, for the foot of the page
        self._linked_days = None  # the days the day pages link, as last written
        self.not_written = []  # (path, why) of the last rewrite's pages that were refused

    def day_keys(self):
        """Days with pictures in web_dir: this run's and those of runs before."""
        names = os.listdir(self.web_dir) if os.path.isdir(self.web_dir) else []
        return sorted(
            n for n in names if fmt.DAY_DIR.match(n) and day_pictures(os.path.join(self.web_dir, n))
        )

    def write(self, now, pictures=()):
        """Writes the pages at time ``now``; ``pictures``: those drawn since the last
        rewrite. Returns the station's state they show."""
        os.makedirs(self.web_dir, exist_ok=True)
        self.not_written = []
        station = station_state(self.status_path, now)
        keys = self.day_keys()
        drawn = {os.path.relpath(p, self.web_dir).split(os.sep)[0] for p in pictures}
        for i, key in enumerate(keys):
            latest = i + 1 == len(keys)
            if latest or key in drawn or keys != self._linked_days:
                facts = self._facts(keys, key, latest)
                self._write(
                    os.path.join(self.web_dir, key, "index.html"),
                    render_page(station, facts, now, prefix="../", latest=latest),
                )
        self._linked_days = keys
        facts = self._facts(keys, keys[-1] if keys else None, True)
        self._write(
            os.path.join(self.web_dir, "index.html"),
            render_page(station, facts, now, prefix="", latest=True, top=True),
        )
        return station

    def _write(self, path, text):
        """One page; a page that cannot be written (a link or a stranger's file at its name,
        a full disk) is noted in ``not_written`` and the others are still written."""
        try:
            write_atomic(path, text)
        except OSError as e:
            self.not_written.append((path, e.strerror or str(e)))

    def _facts(self, keys, key, latest) -> PageFacts:
        """What the page of day ``key`` shows from the web directory as it is now."""
        facts = PageFacts(self.data_dir, self.status_path, self.command, keys, key)
        if key:
            day_dir = os.path.join(self.web_dir, key)
            facts.pictures = picture_versions(day_dir, day_pictures(day_dir))
            if latest:
                facts.latest = picture_versions(self.web_dir, latest_pictures(self.web_dir))
        return facts

"""The watcher: one pass over what is new in the data tree, then the pictures and pages.

Every pass reads only what is new since the pass before: files that appeared and blocks
appended to a file that is still being written. New spectra files like the ones before
are read in batches, anything else file by file, in recording order all the same. A past
day whose files are all complete is drawn once more and its sums dropped.
"""

from __future__ import annotations

import os
import sys
import time
from dataclasses import dataclass, field

import numpy as np

from .. import format as fmt
from .. import render
from ..reader import FormatError, check_name, check_regular, reason
from ..tree import contradiction
from . import batch as batches
from . import pictures
from .batch import Batch, Template, batch_bin_sums
from .bins import TimeBins, bin_sums
from .cursor import FileCursor, NewBlocks, TreeListing, read_new_blocks
from .moments import OpenBins
from .pages import Pages
from .state import DayState, KindState, layout_key, zone

LATEST_BLOCKS = 8  # blocks of the latest spectra file the latest picture averages


@dataclass
class PassReport:
    files_read: list = field(default_factory=list)  # (path, blocks, bytes)
    pictures: list = field(default_factory=list)
    errors: list = field(default_factory=list)
    read_s: float = 0.0  # reading the new blocks and reducing them (moments, bins)
    draw_s: float = 0.0  # drawing the pictures

    @property
    def blocks(self):
        return sum(b for _, b, _ in self.files_read)

    @property
    def bytes(self):
        return sum(n for _, _, n in self.files_read)


class Watcher:
    """Keeps ``web_dir`` up to date from ``data_dir``; one ``run_pass`` per interval."""

    def __init__(
        self,
        data_dir,
        web_dir,
        status_path=None,
        clock=time.time,
        out=sys.stdout,
        frequency_hz=None,
        remove_dc=False,
        command="radar-watch",
    ):
        self.data_dir = os.fspath(data_dir)
        self.web_dir = os.fspath(web_dir)
        self.status_path = (
            os.fspath(status_path) if status_path else os.path.join(self.data_dir, "status.json")
        )
        self.frequency_hz = frequency_hz
        self.remove_dc = remove_dc
        self.clock = clock
        self.out = out
        self.days: dict[str, DayState] = {}
        self.known: set = set()  # every data file seen (days already done included)
        self.done_days: set = set()  # days drawn and closed: their state is dropped
        self.listing = TreeListing(self.data_dir)
        self._template = None  # the first header new spectra files repeat
        self._buffers = [None, None]  # where batches of them are read (reused)
        self._latest_in_buffer = None  # (kind state, its latest blocks, the buffer they view)
        self._sum_work = None  # and summed
        self.open_bins = OpenBins(frequency_hz, remove_dc)
        self.pages = Pages(self.web_dir, self.data_dir, self.status_path, command)
        self.passes = 0
        self._refused: set = set()  # outputs not written, as reported

    def _order(self, path):
        return fmt.recording_key(path, self.data_dir)

    # -- one pass

    def run_pass(self) -> PassReport:
        self.passes += 1
        rep = PassReport()
        new_paths = [p for p in self.listing.files() if p not in self.known]
        for p in new_paths:
            try:
                check_name(p)  # a name without a real date has no day page
                check_regular(p)  # a pipe or device would block or never end
            except (FormatError, OSError) as e:
                self.known.add(p)
                rep.errors.append(f"{p}: skipped: {reason(e, p)}")
                continue
            kind, year, doy, _ = fmt.parse_name(os.path.basename(p))
            key = f"d{year:04d}{doy:03d}"
            if key in self.done_days:
                continue  # a day already drawn and closed (see below)
            day = self.days.get(key)
            if day is None:
                day = self.days[key] = DayState(key, year, doy)
            day.files[p] = FileCursor(p, order=self._order(p))
            self.known.add(p)
        if not self.days and not self.done_days:
            self.write_page(rep)
            return rep

        latest_key = max(list(self.days) + list(self.done_days))
        # The pictures are compressed and written while the next one is drawn; the page
        # that points to them is written once they are all in place.
        try:
            self._draw_days(rep, latest_key)
        except OSError as e:  # a picture not written: the pass goes on, the page is written
            self._not_written(rep, e.filename, e.strerror or str(e))
        self.write_page(rep)
        return rep

    def _draw_days(self, rep: PassReport, latest_key):
        with render.deferred_writes():
            for key in sorted(self.days):
                day = self.days[key]
                t0 = time.perf_counter()
                self._read_day(day, rep, past=key != latest_key)
                t1 = time.perf_counter()
                self._draw_day(day, rep)
                rep.read_s += t1 - t0
                rep.draw_s += time.perf_counter() - t1
                if key != latest_key and all(c.finished for c in day.files.values()):
                    # A past day with every file complete: its pictures stay, its sums go.
                    self.done_days.add(key)
                    del self.days[key]
            waiting = time.perf_counter()
        rep.draw_s += time.perf_counter() - waiting

    def _read_day(self, day: DayState, rep: PassReport, past=False):
        """Reads what is new in the day's files. In a ``past`` day (a later day has files)
        every file is complete after this read: the writer closed it at the day change.

        New spectra files like the ones before are read in batches (``read_batch``);
        anything else is read file by file, in recording order all the same."""
        ordered = sorted(day.files.values(), key=lambda c: c.order)
        by_kind = {}
        for c in ordered:
            by_kind.setdefault(os.path.splitext(c.path)[1], []).append(c)
        for ext, cursors in by_kind.items():
            pending = [(i, c) for i, c in enumerate(cursors) if not c.finished]
            k = 0
            while k < len(pending):
                i, cur = pending[k]
                if (
                    ext == fmt.SPECTRA_EXT
                    and cur.first is None
                    and not cur.error
                    and self._template is not None
                ):
                    batch, k_next = batches.read_batch(
                        self._template, pending, k, self._batch_buffer()
                    )
                    if batch is not None:
                        self._accumulate_batch(day, batch, len(cursors), past, rep)
                        k = k_next
                        continue
                self._read_file(day, cur, past or i + 1 < len(cursors), rep)
                k += 1
        self._keep_latest()
        for ks in day.kinds.values():
            # The newest bin of the latest day is most likely still filling.
            self.open_bins.reduce(ks, hold_last=not past)
        self.open_bins.finish_jobs()

    def _batch_buffer(self):
        """One of two buffers: not the one the latest blocks are still views of."""
        tpl = self._template
        size = max(1, batches.BATCH_BYTES // tpl.pitch) * tpl.pitch + tpl.first.size
        held = self._latest_in_buffer[2] if self._latest_in_buffer else None
        k = 1 if held is not None and held is self._buffers[0] else 0
        if self._buffers[k] is None or len(self._buffers[k]) < size:
            self._buffers[k] = np.empty(size, np.uint8)
        return self._buffers[k]

    def _keep_latest(self):
        """Copies the latest blocks out of the batch buffer they are views of."""
        if self._latest_in_buffer is not None:
            ks, views, _ = self._latest_in_buffer
            if ks.latest is views:
                ks.latest = [tuple(np.array(a) for a in part) for part in views]
            self._latest_in_buffer = None

    def _read_file(self, day: DayState, cur: FileCursor, superseded, rep: PassReport):
        """Reads what is new in one file. ``superseded``: a later file of its kind exists."""
        if cur.error:
            try:
                size = os.path.getsize(cur.path)
            except OSError:
                size = -1
            if size == cur.error_size:
                return
            cur.error = ""
        new_file = cur.first is None
        try:
            got, nbytes = read_new_blocks(cur)
        except (FormatError, OSError) as e:
            self._report_broken(cur, reason(e, cur.path), rep)
            return
        except Exception as e:  # noqa: BLE001 -- a daemon must outlive any one file
            self._report_broken(cur, f"cannot be read ({type(e).__name__}: {e})", rep)
            return
        # Held against the day's layout once its first blocks are in: only then does the
        # file's size vouch for the sizes its header announces.
        if (
            got is not None
            and cur.next_block == len(got.times)
            and self._contradicts(day, cur, rep)
        ):
            return
        if new_file and cur.first is not None and cur.first.layout.kind == "spectra":
            self._learn_template(cur)
        if got is not None:
            rep.files_read.append((cur.path, len(got.times), nbytes))
            self._accumulate(day, cur, got)
            if got.broken:
                # Good blocks, then a break: they count, and the break is reported now,
                # once (a later file may mark this one finished right below).
                self._report_broken(cur, got.broken, rep)
        elif (
            superseded
            and cur.first is not None
            and cur.next_block == 0
            and cur.first.layout.element_bytes
            and not cur.error
        ):
            # The writer has moved on, yet not even block 0 is complete: its header
            # announces more than the file holds.
            self._report_broken(
                cur,
                f"block 0 is cut off: its header announces "
                f"{cur.first.layout.data_bytes} data bytes",
                rep,
            )
        self._finish(cur, superseded)

    def _contradicts(self, day: DayState, cur: FileCursor, rep: PassReport) -> bool:
        """A new file whose layout differs from the day's so far starts the day's pictures
        afresh only when it is another experiment; a damaged header (see
        ``tree.contradiction``) is reported once and the file is left out."""
        ks = day.kinds.get(cur.first.layout.kind)
        if ks is None or ks.layout_key == layout_key(cur.first):
            return False
        why = contradiction(cur.path, cur.first)
        if why is None:
            return False
        self._report_broken(cur, why, rep)
        cur.finished = True
        return True

    @staticmethod
    def _finish(cur: FileCursor, superseded):
        if cur.first is None:
            return
        if cur.next_block >= cur.first.processing.blocks_per_file > 0:
            cur.finished = True
        elif superseded:
            # The writer has moved on to a later file: what this one holds now is all it
            # will hold (read just above, after the later one appeared).
            cur.finished = True

    def _learn_template(self, cur: FileCursor):
        """The files after a newly parsed spectra file most likely repeat its first header."""
        if self._template is not None and self._template.first is cur.first:
            return
        try:
            with open(cur.path, "rb") as fh:
                head = fh.read(cur.first.size)
        except OSError:
            return
        if self._template is None or not self._template.matches(head):
            self._template = Template.of(cur.first, head)

    @staticmethod
    def _report_broken(cur: FileCursor, error: str, rep: PassReport):
        """A broken file is reported once; it is read again only when its size changes."""
        cur.error = error
        try:
            cur.error_size = os.path.getsize(cur.path)
        except OSError:
            cur.error_size = -1
        rep.errors.append(error if error.startswith(cur.path) else f"{cur.path}: {error}")

    def _kind_state(self, day: DayState, first) -> KindState:
        kind = first.layout.kind
        ks = day.kinds.get(kind)
        key = layout_key(first)
        if ks is None or ks.layout_key != key:
            # A new experiment shape within the day starts the day's pictures afresh
            # (the heights or pairs no longer line up).
            if ks is not None:
                self.open_bins.reduce(ks)
            ks = day.kinds[kind] = KindState(layout_key=key)
        ks.first = first
        ks.changed = True
        return ks

    def _accumulate(self, day: DayState, cur: FileCursor, got: NewBlocks):
        """Adds the new blocks of one file to the day's sums. Spectra are summed per time
        bin first; the moments of the bins are taken at the end of the pass (or when the
        open bins grow past CHUNK_BYTES), once for many files."""
        first = cur.first
        ks = self._kind_state(day, first)
        h = got.headers[-1]
        ks.tz = zone(int(h["tz"]), int(h["dst"]))
        if first.layout.kind == "raw":
            if ks.bins is None:
                ks.bins = TimeBins(got.raw_power.shape[1:])
            ks.bins.add(got.times, got.raw_power)  # block, channel, height
            return
        self.open_bins.add_bins(
            ks, *bin_sums(first, got.times, got.self_spectra, got.cross_spectra)
        )
        # The latest blocks of the latest file, as views of what was read (no copy per
        # file): the pictures of the latest spectra take them at drawing time.
        if ks.latest_path != cur.path:
            ks.latest_path, ks.latest = cur.path, []
        ks.latest.append((got.times, got.self_spectra, got.cross_spectra))
        while len(ks.latest) > 1 and sum(len(t) for t, _, _ in ks.latest[1:]) >= LATEST_BLOCKS:
            ks.latest.pop(0)

    def _accumulate_batch(self, day: DayState, batch: Batch, n_cursors, past, rep: PassReport):
        """Adds a batch of new files to the day's sums, file after file as ``_accumulate``
        would (the same sums in the same order), and moves their cursors."""
        tpl = batch.tpl
        ks = self._kind_state(day, tpl.first)
        ks.tz = zone(*batch.tz)
        sums_per_file, self._sum_work = batch_bin_sums(batch, self._sum_work)
        for (i, cur), sums, n in zip(batch.cursors, sums_per_file, batch.blocks.tolist()):
            if type(sums[0]) is int:
                self.open_bins.add_bin(ks, *sums)
            else:
                self.open_bins.add_bins(ks, *sums)
            cur.first = tpl.first
            cur.next_block = n
            cur.offset = cur.block_offset(n)
            rep.files_read.append((cur.path, n, cur.offset))
            self._finish(cur, past or i + 1 < n_cursors)
        # The latest blocks, as views of the buffer: the next batch goes into the other
        # buffer, and the views are copied out at the end of the day's reading.
        lay = tpl.first.layout
        ns, H, L = len(lay.self_pairs), lay.heights, lay.positions
        last = len(batch.cursors) - 1
        n = int(batch.blocks[last])
        keep = slice(max(0, n - LATEST_BLOCKS), n)
        ks.latest_path = batch.cursors[last][1].path
        ks.latest = [
            (
                batch.times[last, keep],
                batch.view(0, "<f4", (ns, H, L))[last, keep],
                batch.view(4 * ns * H * L, "<c8", (len(lay.cross_pairs), H, L))[last, keep],
            )
        ]
        self._latest_in_buffer = (ks, ks.latest, batch.buf)

    def _draw_day(self, day: DayState, rep: PassReport):
        out_dir = os.path.join(self.web_dir, day.key)
        os.makedirs(out_dir, exist_ok=True)
        for kind, ks in day.kinds.items():
            if not ks.changed or ks.bins is None or not len(ks.bins):
                continue
            rep.pictures += pictures.draw_day_pictures(
                out_dir, kind, ks, day.key, self.frequency_hz
            )
            if kind == "spectra" and ks.latest:
                times, s, x = (np.concatenate(parts)[-LATEST_BLOCKS:] for parts in zip(*ks.latest))
                rep.pictures += pictures.draw_latest_spectra(
                    os.path.join(self.web_dir, "latest"), ks.latest_path, ks.first, s, x, times
                )
            ks.changed = False
        day.drawn = True

    def write_page(self, rep: PassReport | None = None):
        """The pages, with the station's state now (see ``Pages.write``)."""
        state = self.pages.write(self.clock(), rep.pictures if rep else [])
        for path, why in self.pages.not_written:
            self._not_written(rep, path, why)
        return state

    def _not_written(self, rep, path, why):
        """An output refused or failed: reported in the first pass it happens in, not again
        while it stays so."""
        text = f"{path}: not written: {why}"
        if text not in self._refused:
            self._refused.add(text)
            if rep is not None:
                rep.errors.append(text)
            else:  # a page rewritten between passes
                print(f"ERROR {text}", file=self.out, flush=True)

"""The spectra bins still being summed, and their moments into a day's time bins.

New spectra blocks are summed per time bin (in double precision) into the open bins of
their kind; the moments of complete bins are taken a few at a time, in a worker thread
while the next files are read, and go into the day's bins in the order they were asked
for. The newest bin of a pass is shown as a provisional estimate and taken again from
all its blocks at the next pass.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .bins import TimeBins, moments_of_bins
from .state import KindState

CHUNK_BYTES = 8 << 20  # open bins reduced at once (a job of the moments thread)
MOMENT_BYTES = 4 << 20  # open bins whose moments are taken at once
MOMENT_JOBS = 4  # jobs waiting at most (bounds the memory of a catch-up)


class OpenBins:
    """Sums open spectra bins and takes their moments, for every day and kind a watcher
    keeps; the arrays of bins reduced before are reused for new ones."""

    def __init__(self, frequency_hz=None, remove_dc=False):
        self.frequency_hz = frequency_hz
        self.remove_dc = remove_dc
        self._spare = {}  # (shape, dtype) -> arrays of open bins reduced before
        self._worker = None  # takes the moments of complete bins meanwhile
        self._jobs = []  # (kind state, bins, their sums, future), in order

    def _spare_sum(self, values, dtype):
        """A copy of ``values`` in ``dtype``, in the arrays of bins reduced before when there
        are (new memory costs more to touch than to fill)."""
        spare = self._spare.get((values.shape, np.dtype(dtype)))
        if spare:
            out = spare.pop()
            np.copyto(out, values)
            return out
        return values.astype(dtype)

    def add_bin(self, ks: KindState, b, ssum, xsum, count):
        """``add_bins`` of one bin."""
        entry = ks.open.get(b)
        if entry is not None:
            np.add(entry[0], ssum, out=entry[0])
            np.add(entry[1], xsum, out=entry[1])
            entry[2] += count
            return  # (no new bin: the open bins did not grow)
        ks.open[b] = [
            self._spare_sum(ssum, np.float64),
            self._spare_sum(xsum, np.complex128),
            count,
        ]
        if len(ks.open) * (8 * ssum.size + 16 * xsum.size) > CHUNK_BYTES:
            self.reduce(ks, keep_last=True)

    def add_bins(self, ks: KindState, bins, ssum, xsum, counts):
        """Adds the sums of one file's bins to the open bins (in double precision, whatever
        precision the file's sums are in: a single-precision sum is added exactly as its
        double-precision copy would be)."""
        for k, b in enumerate(bins.tolist()):
            entry = ks.open.get(b)
            if entry is None:
                ks.open[b] = [
                    self._spare_sum(ssum[k], np.float64),
                    self._spare_sum(xsum[k], np.complex128),
                    int(counts[k]),
                ]
            else:
                np.add(entry[0], ssum[k], out=entry[0])
                np.add(entry[1], xsum[k], out=entry[1])
                entry[2] += int(counts[k])
        per_bin = 8 * ssum[0].size + 16 * xsum[0].size
        if len(ks.open) * per_bin > CHUNK_BYTES:
            self.reduce(ks, keep_last=True)

    def reduce(self, ks: KindState, keep_last=False, hold_last=False):
        """Moments of the open spectra bins into the day's sums. With ``keep_last`` the
        latest bin stays open: the next file most likely continues it. With ``hold_last``
        it stays open too, at the end of a pass: its moments so far are shown as a
        provisional estimate, replaced once the next pass has the rest of its blocks (a
        noise level from part of a bin is biased, and a second estimate of the same bin
        would mark every pass boundary in the pictures)."""
        if not ks.open or (hold_last and not ks.changed):
            return  # (nothing new: the held estimate is still current)
        bins = sorted(ks.open)
        last = bins[-1]
        if keep_last or hold_last:
            bins = bins[:-1]
        if bins:
            self._bins_into_day(ks, bins, [ks.open.pop(b) for b in bins])
        if hold_last:
            self.finish_jobs()  # (the held estimate goes in after the bins before it)
            at, values, cross = self._moments(ks.first, [last], [ks.open[last]])
            self._ensure_bins(ks, values, cross)
            ks.bins.hold(at[0], values[0])
            if cross is not None:
                ks.cross_bins.hold(at[0], cross[0])

    def _moments(self, first, bins, entries):
        """moments_of_bins of the open bins, a few at a time: their spectra stay in the
        cache and no large array is made."""
        median = float(np.median(np.asarray([e[2] for e in entries], np.float64)))
        step = max(1, MOMENT_BYTES // (entries[0][0].nbytes + entries[0][1].nbytes))
        parts = []
        for i in range(0, len(bins), step):
            part = entries[i : i + step]
            parts.append(
                moments_of_bins(
                    first,
                    np.array(bins[i : i + step]),
                    np.stack([e[0] for e in part]),
                    np.stack([e[1] for e in part]),
                    [e[2] for e in part],
                    self.frequency_hz,
                    self.remove_dc,
                    median_count=median,
                )
            )
        if len(parts) == 1:
            return parts[0]
        at, values, cross = zip(*parts)
        return (
            np.concatenate(at),
            np.concatenate(values),
            None if cross[0] is None else np.concatenate(cross),
        )

    @staticmethod
    def _ensure_bins(ks, values, cross):
        if ks.bins is None:
            ks.bins = TimeBins(values.shape[1:])
        if cross is not None and ks.cross_bins is None:
            ks.cross_bins = TimeBins(cross.shape[1:])

    def _bins_into_day(self, ks, bins, entries):
        """The final moments of complete bins; they replace a provisional estimate. They are
        taken in a worker thread while this one reads and sums the next files (both spend
        most of their time in system calls and numpy loops, which let the other run); they
        go into the day's bins in the order they were asked for, so the sums are the same
        as when taken here. At most MOMENT_JOBS wait, which bounds the memory of a
        catch-up."""
        if self._worker is None:
            self._worker = ThreadPoolExecutor(1, thread_name_prefix="moments")
        args = (ks.first, bins, entries)
        self._jobs.append([ks, args, self._worker.submit(self._moments, *args)])
        while len(self._jobs) > MOMENT_JOBS:
            self._finish_job()

    def finish_jobs(self):
        """Puts in every job. While the worker goes on with the oldest, this thread takes
        the newest it has not begun, so both cores work until the last."""
        for job in reversed(self._jobs):
            if not job[2].cancel():
                break
            job[2] = self._moments(*job[1])
        while self._jobs:
            self._finish_job()

    def _finish_job(self):
        ks, (_, bins, entries), job = self._jobs.pop(0)
        at, values, cross = job if isinstance(job, tuple) else job.result()
        for e in entries:
            for a in e[:2]:
                spare = self._spare.setdefault((a.shape, a.dtype), [])
                if len(spare) * a.nbytes < CHUNK_BYTES:
                    spare.append(a)
        self._ensure_bins(ks, values, cross)
        ks.bins.release(bins)
        ks.bins.add(at, values)
        if cross is not None:
            ks.cross_bins.release(bins)
            ks.cross_bins.add(at, cross)

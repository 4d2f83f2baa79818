"""Time bins and their moments: per day, running sums of what the day pictures show in
bins of BIN_S seconds, so a pass never reads the day again. The numbers come from the
package's moments (``radarfiles.spectral``), fed binned sums instead of a whole day.
"""

from __future__ import annotations

import numpy as np

from .. import format as fmt

BIN_S = 15.0  # width of a time bin of the day pictures
MAX_COLUMNS = 1500  # columns of a day picture at most (bins merged beyond)
DAY_BINS = int(86400 // BIN_S) + 2  # time bins of a day (one more at each end)

SELF_FIELDS = ("signal", "noise", "doppler", "width", "detected")  # per channel, height
CROSS_FIELDS = ("coherence", "phase_cos", "phase_sin")  # per pair, height


def group_sums(a, starts):
    """Sums over axis 0 of the runs of rows that begin at ``starts`` (a slice sum per run
    is several times faster than numpy's reduceat along a leading axis)."""
    ends = list(starts[1:]) + [a.shape[0]]
    return np.stack([a[i:j].sum(axis=0) for i, j in zip(starts, ends)])


def experiment_attrs(first, frequency_hz):
    """What the package's moments and day pictures read from a Dataset's attributes."""
    pr, lay = first.processing, first.layout
    summed = pr.incoh_int if pr.process_flags & fmt.FLAG_INCOH_INT else 1
    attrs = {
        "prf_hz": float(first.prf_hz),
        "ipp_km": float(first.rc.ipp_km),
        "channels": int(first.system.channels),
        "coherent_integrations": int(pr.coh_int),
        "incoherent_integrations": int(pr.incoh_int),
        "spectra_summed": int(max(1, summed)),
        "fft_points": int(lay.fft_points),
    }
    if frequency_hz:
        attrs["radar_frequency_hz"] = float(frequency_hz)
    return attrs


def bin_sums(first, times, self_spectra, cross_spectra):
    """Sums of new spectra blocks per time bin: (bin numbers, self sums, cross sums, blocks
    per bin). The transforms of a block are summed into one spectrum, as the day pictures
    take it."""
    lay = first.layout
    s, x = self_spectra, cross_spectra  # float32 / complex64 as stored
    if lay.groups > 1:
        s, x = s.sum(axis=3), x.sum(axis=3)
    bins = np.floor(np.asarray(times) / BIN_S).astype(np.int64)
    if bins[0] == bins[-1] and np.all(bins == bins[0]):
        # The usual case: a file's new blocks all fall into one bin.
        x = (
            x.sum(axis=0).astype(np.complex128)[None]
            if x.shape[1]
            else np.zeros((1,) + x.shape[1:], np.complex128)
        )
        return bins[:1], s.sum(axis=0).astype(np.float64)[None], x, np.array([bins.size])
    order = np.argsort(bins, kind="stable")
    bins = bins[order]
    if np.any(order != np.arange(order.size)):  # in time order but for a clock step
        s, x = s[order], x[order]
    starts = np.concatenate([[0], np.nonzero(np.diff(bins))[0] + 1])
    counts = np.diff(np.concatenate([starts, [bins.size]]))
    # Sums of a few dozen blocks: single precision holds them; the moments get doubles.
    s = group_sums(s, starts).astype(np.float64)
    x = (
        group_sums(x, starts).astype(np.complex128)
        if x.shape[1]
        else np.zeros((len(starts),) + x.shape[1:], np.complex128)
    )
    return bins[starts], s, x, counts


def moments_of_bins(
    first,
    bins,
    self_sums,
    cross_sums,
    counts,
    frequency_hz=None,
    remove_dc=False,
    median_count=None,
):
    """The package's moments of the spectra averaged over each time bin (as a longer
    incoherent integration would average them): one estimate per bin instead of one per
    block, and a steadier noise level. Returns the bin times and two arrays ready for
    binning: (bin, channel, height, SELF_FIELDS) and (bin, pair, height, CROSS_FIELDS), or
    None without cross pairs. Doppler and width are NaN where no echo is detected, so a bin
    that a later pass extends averages echoes only. The noise statistics take the median
    of ``counts`` as the blocks per bin, or ``median_count`` when the bins are a part of
    the ones reduced together."""
    from ..spectral import cross_arrays, moment_arrays

    lay = first.layout
    F = lay.fft_points
    counts = np.asarray(counts, np.float64)
    shape = (-1,) + (1,) * (self_sums.ndim - 1)
    s = self_sums / counts.reshape(shape)
    bin_times = (np.asarray(bins) + 0.5) * BIN_S
    attrs = experiment_attrs(first, frequency_hz)
    if median_count is None:
        median_count = float(np.median(counts))
    averages = attrs["spectra_summed"] * lay.groups * median_count
    doppler = np.fft.fftfreq(F, d=1.0 / first.prf_hz)  # transform order
    # The array functions behind the package's moments: the same numbers without a
    # Dataset per pass.
    m = moment_arrays(
        s, doppler, averages, "hildebrand", attrs["prf_hz"], frequency_hz, remove_dc, height_axis=2
    )
    det = m["detected"]
    self_part = np.stack(
        [m["signal"], m["noise"]]
        + [np.where(det, m[v], np.nan) for v in ("doppler", "width")]
        + [det.astype(np.float64)],
        axis=-1,
    )
    if lay.cross_pairs:
        x = cross_sums / counts.reshape(shape)
        coherence, phase = cross_arrays(
            x,
            m["spectra"],
            m["noise"],
            [a for a, _ in lay.self_pairs],
            [a for a, _ in lay.cross_pairs],
            [b for _, b in lay.cross_pairs],
            channel_axis=1,
            pair_axis=1,
            drop_bin=m["dc_bin"],
        )
        phase = np.radians(phase)
        cross_part = np.stack([coherence, np.cos(phase), np.sin(phase)], axis=-1)
    else:
        cross_part = None
    return bin_times, self_part, cross_part


class TimeBins:
    """Running sums of values in time bins of BIN_S seconds: the mean per bin is all the
    day pictures need, so a day's state stays the same size whatever its block rate.

    A bin may also hold a provisional row (``hold``): the estimate of a bin that is still
    filling, shown until ``release`` drops it for the estimate from all its blocks."""

    def __init__(self, shape):
        self.shape = tuple(shape)
        self.rows = {}  # bin number -> row of sums / counts
        self.sums = np.zeros((0,) + self.shape, np.float64)
        self.counts = np.zeros((0,) + self.shape, np.float32)
        self.held = {}  # bin number -> (sums, counts) of a provisional row

    def add(self, times, values):
        values = np.asarray(values, np.float64)
        bins = np.floor(np.asarray(times) / BIN_S).astype(np.int64)
        order = np.argsort(bins, kind="stable")
        bins, values = bins[order], values[order]
        starts = np.concatenate([[0], np.nonzero(np.diff(bins))[0] + 1])
        finite = np.isfinite(values)
        sums = np.where(finite, values, 0.0)
        counts = finite.astype(np.float32)
        if len(starts) < len(bins):  # (moments come one row per bin)
            sums, counts = group_sums(sums, starts), group_sums(counts, starts)
        rows = np.array([self._row(int(b)) for b in bins[starts]])
        self.sums[rows] += sums
        self.counts[rows] += counts

    def hold(self, time, values):
        """The provisional estimate of the bin of ``time`` (one row), in place of the one
        held before."""
        values = np.asarray(values, np.float64)
        b = int(np.floor(time / BIN_S))
        self._row(b)
        finite = np.isfinite(values)
        self.held[b] = (np.where(finite, values, 0.0), finite.astype(np.float32))

    def release(self, bins):
        """Drops the provisional rows of ``bins``."""
        for b in bins:
            self.held.pop(int(b), None)

    def _row(self, b):
        row = self.rows.get(b)
        if row is None:
            row = len(self.rows)
            if row == len(self.sums):
                # Room for a whole day at once: zeros are only memory once written, while
                # every growth copies what is there (bins beyond a day's, after a clock
                # step, grow it further).
                grow = max(DAY_BINS, row)
                sums = np.zeros((row + grow,) + self.shape)
                counts = np.zeros((row + grow,) + self.shape, np.float32)
                sums[:row], counts[:row] = self.sums, self.counts
                self.sums, self.counts = sums, counts
            self.rows[b] = row
        return row

    def __len__(self):
        return len(self.rows)

    def means(self):
        """(times of the bin centres, means) in time order, at most MAX_COLUMNS columns:
        neighbouring bins are merged when there are more."""
        if not self.rows:
            return np.zeros(0), np.zeros((0,) + self.shape)
        bins = np.array(sorted(self.rows))
        rows = np.array([self.rows[b] for b in bins])
        sums, counts = self.sums[rows], self.counts[rows]
        if self.held:
            at = np.searchsorted(bins, list(self.held))
            for k, (hs, hc) in zip(at, self.held.values()):
                sums[k] += hs
                counts[k] += hc
        group = int(np.ceil(len(bins) / MAX_COLUMNS))
        if group > 1:  # merge by fixed groups of bin numbers so columns stay stable
            key = bins // group
            starts = np.concatenate([[0], np.nonzero(np.diff(key))[0] + 1])
            sums = np.add.reduceat(sums, starts, axis=0)
            counts = np.add.reduceat(counts, starts, axis=0)
            t = (key[starts] + 0.5) * group * BIN_S
        else:
            t = (bins + 0.5) * BIN_S
        with np.errstate(divide="ignore", invalid="ignore"):
            return t, np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)

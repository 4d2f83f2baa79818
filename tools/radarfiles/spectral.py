"""Spectral moments: noise level, signal-to-noise ratio, mean Doppler and spectral width
per height and time, and the coherence and phase of cross pairs.

    >>> ds = radarfiles.open_tree("data", kind="spectra", frequency_hz=49.92e6)
    >>> m = radarfiles.moments(ds)
    >>> m.snr.sel(channel=0)            # (time, height), dB
    >>> m.velocity, m.width_velocity    # m/s when the radar frequency is known

Noise: the Hildebrand-Sekhon estimate by default. The stored spectra are sums of a known
number of periodograms, so the bins of pure noise follow a scaled chi-square law whose
spread is fixed by that number; the estimate takes the quietest bins as long as they keep
that spread and averages them. It needs no tuning, is unbiased for white noise, and adapts
when an echo covers many bins, where the median of the quietest bins is pulled up by the
echo and must be corrected for the skew of the chi-square law. ``noise="median"`` is
offered for comparison, and a number or an array sets the level.

The spectra are plain periodograms, without a window: an echo leaks a little of its
power into every bin of its spectrum, and a strong echo raises the whole spectrum's floor
above the noise (by a third for a 12 dB echo two bins wide in 32 bins). Within one spectrum
that leaked power cannot be told from noise, so the noise of a spectrum is taken from the
heights (receiver noise is the same at every height of a profile): the median over the
heights of the Hildebrand-Sekhon floors of the spectra of that time and channel. The SNR
then counts the leaked power as the echo's, as it is; the mean Doppler and the width are
taken from the bins above the spectrum's own floor, so that the leaked tails do not widen
the echo.

Moments: the echo is the run of bins around the strongest bin where the spectrum stays
above the noise level, taken circularly, so an echo that wraps over the Nyquist edge keeps
its shape; its noise-free power, mean frequency and standard deviation are the signal,
the mean Doppler (wrapped into [-prf/2, prf/2)) and the spectral width. SNR is the
signal power over the noise power of the whole band (noise level x number of bins).
"""

from __future__ import annotations

import numpy as np

C_M_PER_S = 299792458.0


def _gamma_median_ratio(n):
    """Median / mean of a sum of n periodograms of white noise (chi-square with 2n degrees
    of freedom; Wilson-Hilferty)."""
    return (1.0 - 1.0 / (9.0 * n)) ** 3


def noise_level(spectra, averages=1, method="hildebrand"):
    """Noise level per spectrum (last axis = bins) of spectra that are sums of ``averages``
    periodograms. ``method`` "hildebrand" (Hildebrand-Sekhon) or "median"."""
    s = np.asarray(spectra, np.float64)
    n = max(1.0, float(averages))
    if method == "median":
        return np.median(s, axis=-1) / _gamma_median_ratio(n)
    if method not in ("hildebrand", "hs"):
        raise ValueError(f'noise method {method!r}: use "hildebrand" or "median"')
    F = s.shape[-1]
    if F == 0 or s.size == 0:
        return np.full(s.shape[:-1], np.nan)
    rows = np.ascontiguousarray(s.reshape(-1, F))
    out = np.empty(rows.shape[0])
    for i, group, work in _groups(rows):
        out[i : i + len(group)] = _hildebrand_rows(group, n, work)
    return out.reshape(s.shape[:-1])


GROUP_BYTES = 512 << 10  # spectra taken at once: their work arrays stay in the cache


def _groups(rows):
    """(first row, rows, work arrays) over groups of rows. The work arrays are made once and
    reused by every group: fresh temporaries of this size would each be new memory from
    the system, and touching new memory costs more than the arithmetic."""
    m, F = rows.shape
    step = max(1, GROUP_BYTES // (8 * F))
    key = (step, F)
    work = _spare_work.pop(key, None) or _Work(*key)
    for i in range(0, m, step):
        yield i, rows[i : i + step], work
    _spare_work.clear()  # (kept for the next call of the same size only)
    _spare_work[key] = work


_spare_work = {}


class _Work:
    def __init__(self, m, F):
        self.F = F
        self.f64 = [np.empty(m * F) for _ in range(4)]
        self.f32 = np.empty(m * F, np.float32)
        self.index = np.empty(m * F, np.intp)
        self.flags = np.empty(m * F, bool)
        self.row_start = np.arange(m, dtype=np.intp) * F
        self.twice = np.empty(2 * m * F)

    def take(self, rows, transposed=False):
        """Work arrays for ``rows`` rows: (row, bin), or (bin, row) when ``transposed``."""
        shape = (self.F, rows) if transposed else (rows, self.F)
        size = rows * self.F
        return (
            [a[:size].reshape(shape) for a in self.f64],
            self.f32[:size].reshape(rows, self.F),
            self.index[:size].reshape(shape),
            self.flags[:size].reshape(shape),
            self.row_start[:rows],
        )


def _cumsum(x, out):
    """Running sums down axis 0, one vector addition per step: the additions numpy's
    cumsum along a row makes, in the same order, but over all rows at once."""
    out[0] = x[0]
    for k in range(1, len(x)):
        np.add(out[k - 1], x[k], out=out[k])


def _hildebrand_rows(rows, n, work):
    """Hildebrand-Sekhon level of every row of a (spectra, bins) float64 array. The work
    runs over (bin, spectrum) arrays: each step of the running sums is then one addition
    over all the spectra."""
    m, F = rows.shape
    (x, total, total_sq, tmp), f32, index, white, row_start = work.take(m, transposed=True)
    _sorted_columns(rows, x, f32, index, white, row_start)
    k = np.arange(1, F + 1, dtype=np.float64)[:, None]
    _cumsum(x, total)
    np.multiply(x, x, out=tmp)
    _cumsum(tmp, total_sq)
    mean = x
    np.divide(total, k, out=mean)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        # var = (total_sq - total * mean) / max(k - 1, 1); white = var * n <= mean ** 2
        np.multiply(total, mean, out=tmp)
        np.subtract(total_sq, tmp, out=tmp)
        np.divide(tmp, np.maximum(k - 1, 1), out=tmp)
        np.multiply(tmp, n, out=tmp)
        np.multiply(mean, mean, out=total)
        np.less_equal(tmp, total, out=white)
    # The largest set of quietest bins that is still white; the quietest tenth always
    # counts, so a chance fluctuation among the first few cannot end the search.
    white[: max(2, F // 10)] = True
    last = (
        (white * np.arange(F, dtype=np.int16 if F < 1 << 15 else np.intp)[:, None])
        .max(axis=0)
        .astype(np.intp)
    )
    return np.take(mean.reshape(-1), last * m + np.arange(m))


def _sorted_columns(rows, out, f32, index, flags, row_start):
    """Every row of a (spectra, bins) float64 array sorted, as numpy's sort gives it, into
    the columns of ``out`` (bin, spectrum).

    A sort of 32-bit integers is many times faster than one of doubles: the key of a value
    is its float32 bit pattern (in the order of the values when they are not negative)
    with the low bits replaced by the value's column, so sorting the keys sorts the values
    up to the precision the low bits leave. The values gathered in that order are then
    checked, and a row that is not in order after all (values too close for the key,
    beyond float32, negative or NaN) is sorted the plain way."""
    m, F = rows.shape
    bits = max(1, (F - 1).bit_length())
    if bits > 12:
        out[...] = np.sort(rows, axis=-1).T
        return
    with np.errstate(over="ignore", invalid="ignore"):
        np.copyto(f32, rows, casting="same_kind")
    key = f32.view(np.int32)
    key &= np.int32(-(1 << bits))
    key |= np.arange(F, dtype=np.int32)
    key.sort(axis=-1)
    key &= np.int32((1 << bits) - 1)
    np.add(key.T, row_start, out=index)
    np.take(rows.reshape(-1), index, out=out, mode="wrap")  # (in range: no checks)
    ordered = flags[1:]
    np.greater_equal(out[1:], out[:-1], out=ordered)
    unordered = ~ordered.all(axis=0)
    if unordered.any():
        out[:, unordered] = np.sort(rows[unordered], axis=-1).T


def spectral_moments(spectra, doppler_hz, noise, prf_hz=None):
    """Moments of spectra whose last axis is the bins at ``doppler_hz`` (any order, evenly
    spaced). ``noise``: the noise level per spectrum (shape of spectra without the last
    axis). Returns a dict of arrays: signal (noise-free power of the echo, same unit as the
    spectra), doppler (Hz), width (standard deviation, Hz), bins (bins in the echo)."""
    s = np.asarray(spectra, np.float64)
    f = np.asarray(doppler_hz, np.float64)
    F = s.shape[-1]
    df = float(np.median(np.abs(np.diff(np.sort(f))))) if F > 1 else 1.0
    prf = float(prf_hz) if prf_hz else F * df
    shape = s.shape[:-1]
    noise = np.broadcast_to(np.asarray(noise, np.float64), shape).reshape(-1)
    rows = np.ascontiguousarray(s.reshape(-1, F))
    out = {
        "signal": np.empty(len(rows)),
        "doppler": np.empty(len(rows)),
        "width": np.empty(len(rows)),
        "bins": np.empty(len(rows), np.intp),
    }
    rel = np.arange(F) - F // 2  # bins relative to the peak
    frel = rel * df
    c = F // 2
    # The echo's bins for every run length left and right of the centre (a table while
    # the spectra are short).
    runs = (
        (
            (np.arange(F) >= c + 1 - np.arange(c + 2)[:, None, None])
            & (np.arange(F) < c + np.arange(F - c + 1)[:, None])
        )
        if F <= 128
        else None
    )
    for i, group, work in _groups(rows):
        part = _moment_rows(group, noise[i : i + len(group)], f, prf, frel, runs, work)
        for name, values in part.items():
            out[name][i : i + len(group)] = values
    return {name: values.reshape(shape) for name, values in out.items()}


def _moment_rows(s, noise, f, prf, frel, runs, work):
    m, F = s.shape
    (_, _, w, tmp), _, _, _, _ = work.take(m)
    # Each spectrum minus its noise, twice over: any F bins in a row of that are the
    # spectrum turned round, here with the peak in the centre.
    twice = work.twice[: 2 * m * F].reshape(m, 2 * F)
    np.subtract(s, noise[:, None], out=twice[:, :F])
    twice[:, F:] = twice[:, :F]
    peak = np.argmax(s, axis=-1)
    turns = np.lib.stride_tricks.as_strided(
        twice, (m, F + 1, F), (twice.strides[0],) + (twice.strides[1],) * 2
    )
    pr = turns[np.arange(m), (peak - F // 2) % F]
    # The echo: the run of bins above the noise through the centre, as far as it goes on
    # either side.
    above = pr > 0
    c = F // 2
    right = np.argmin(above[:, c:], axis=-1)
    right[above[:, c:].all(axis=-1)] = F - c
    left = np.argmin(above[:, c::-1], axis=-1)
    left[above[:, c::-1].all(axis=-1)] = c + 1
    if runs is not None:
        mask = runs[left, right]
    else:
        pos = np.arange(F)
        mask = (pos >= (c + 1 - left)[:, None]) & (pos < (c + right)[:, None])
    np.copyto(w, 0.0)
    np.copyto(w, pr, where=mask)
    power = w.sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_rel = np.multiply(w, frel, out=tmp).sum(axis=-1) / power
        np.subtract(frel, mean_rel[:, None], out=tmp)
        np.square(tmp, out=tmp)
        var = np.multiply(w, tmp, out=tmp).sum(axis=-1) / power
    f_peak = np.take(f, peak)
    doppler = np.mod(f_peak + mean_rel + prf / 2, prf) - prf / 2
    good = power > 0
    return {
        "signal": np.where(good, power, 0.0),
        "doppler": np.where(good, doppler, np.nan),
        "width": np.where(good, np.sqrt(np.maximum(var, 0.0)), np.nan),
        "bins": np.where(left > 0, left + right - 1, 0),
    }


def _zero_bin(doppler):
    return int(np.argmin(np.abs(np.asarray(doppler))))


def moment_arrays(
    spectra,
    doppler_hz,
    averages=1,
    noise="hildebrand",
    prf_hz=None,
    frequency_hz=None,
    remove_dc=False,
    detect_sigma=5.0,
    height_axis=None,
):
    """The numbers of ``moments`` on plain arrays: ``spectra`` (..., bin) with the bins at
    ``doppler_hz``. Returns a dict of arrays over the leading axes with the variables and
    types of ``moments`` (noise, signal, snr, doppler, width, detected, velocity and
    width_velocity with ``frequency_hz``), the name of the noise estimate ("how"), and
    what ``cross_arrays`` needs: the spectra as used ("spectra", zero-Doppler bin
    replaced with ``remove_dc``) and that bin ("dc_bin", None without ``remove_dc``).
    ``height_axis``: the axis of the leading ones that runs over heights; with a noise
    method the noise is then the median over the heights of the spectra's floors (see the
    module's text), without it the floor of each spectrum."""
    doppler = np.asarray(doppler_hz)
    F = doppler.size
    s = np.array(spectra, np.float64) if remove_dc else np.asarray(spectra, np.float64)
    z = _zero_bin(doppler) if F >= 3 else None
    if remove_dc and z is not None:
        s[..., z] = 0.5 * (s[..., (z - 1) % F] + s[..., (z + 1) % F])

    floor = None
    if isinstance(noise, str):
        level = noise_level(s, averages, noise)
        how = noise
        if height_axis is not None and level.ndim > 0:
            floor = level
            level = np.broadcast_to(
                np.median(floor, axis=height_axis, keepdims=True), floor.shape
            ).copy()
            how = noise + ", median over heights"
    else:
        level = np.broadcast_to(np.asarray(noise, np.float64), s.shape[:-1]).copy()
        how = "given"
    mom = spectral_moments(s, doppler, level, prf_hz)
    if floor is not None:
        # Mean and width from the bins above the spectrum's own floor: the leaked tails
        # between the floor and the noise would widen the echo.
        shape = spectral_moments(s, doppler, floor, prf_hz)
        mom["doppler"], mom["width"] = shape["doppler"], shape["width"]
    with np.errstate(divide="ignore", invalid="ignore"):
        snr = 10.0 * np.log10(mom["signal"] / (level * F))
        noise_sd = level * np.sqrt(np.maximum(mom["bins"], 1) / max(1.0, float(averages)))
        detected = mom["signal"] > detect_sigma * noise_sd
    out = {
        "noise": level,
        "signal": mom["signal"],
        "snr": snr.astype(np.float32),
        "doppler": mom["doppler"].astype(np.float32),
        "width": mom["width"].astype(np.float32),
        "detected": detected,
        "how": how,
        "spectra": s,
        "dc_bin": z if remove_dc else None,
    }
    if frequency_hz:
        half_wavelength = C_M_PER_S / float(frequency_hz) / 2.0
        out["velocity"] = (mom["doppler"] * half_wavelength).astype(np.float32)
        out["width_velocity"] = (mom["width"] * half_wavelength).astype(np.float32)
    return out


def moments(
    spectra, noise="hildebrand", frequency_hz=None, averages=None, remove_dc=False, detect_sigma=5.0
):
    """Moments per height and time of an ``open_tree`` spectra Dataset (or a DataArray of
    self spectra with a ``doppler`` dimension).

    noise:        "hildebrand" (default), "median", or a level (number or array that
                  broadcasts against the spectra without the doppler dimension). With a
                  ``height`` dimension the noise of a method is the median over the
                  heights of the spectra's floors (module text).
    frequency_hz: radar frequency for velocities in m/s (default: the Dataset's
                  ``radar_frequency_hz`` attribute); without it velocities are left out.
    averages:     periodograms summed into one stored spectrum (default: the Dataset's
                  ``spectra_summed`` attribute, else 1).
    remove_dc:    replace the zero-Doppler bin by the mean of its two neighbours first
                  (a receiver offset that would otherwise look like an echo at 0 Hz).
    detect_sigma: ``detected`` is true where the echo power exceeds this many standard
                  deviations of the noise summed over the echo's bins.

    Returns a Dataset with, for every dimension of the spectra but doppler: noise,
    signal, snr (dB), doppler (Hz), width (Hz), detected, and velocity / width_velocity
    (m/s) when the frequency is known; for cross pairs (``cross_spectra`` with both self
    spectra present): coherence (noise-corrected, 0 to 1) and phase (degrees) of the
    band-summed cross spectrum. ``moment_arrays`` and ``cross_arrays`` give the same
    numbers on plain arrays.
    """
    import xarray as xr

    ds = spectra if isinstance(spectra, xr.Dataset) else None
    self_sp = ds["self_spectra"] if ds is not None else spectra
    attrs = dict(ds.attrs if ds is not None else self_sp.attrs)
    if frequency_hz is None:
        frequency_hz = attrs.get("radar_frequency_hz")
    if averages is None:
        averages = attrs.get("spectra_summed", 1)
    other = [d for d in self_sp.dims if d != "doppler"]
    s = self_sp.transpose(*other, "doppler").values.astype(np.float64)
    m = moment_arrays(
        s,
        self_sp["doppler"].values,
        averages,
        noise,
        attrs.get("prf_hz"),
        frequency_hz,
        remove_dc,
        detect_sigma,
        other.index("height") if "height" in other else None,
    )
    out = _self_moments(self_sp, other, m, detect_sigma, frequency_hz)
    if ds is not None and "cross_spectra" in ds and ds.sizes.get("pair", 0):
        _add_cross_moments(out, ds, other, m)
    out.attrs = {k: v for k, v in attrs.items()}
    out.attrs.update(
        noise_estimator=m["how"], spectra_summed=int(averages), dc_bin_removed=int(bool(remove_dc))
    )
    return out


def _self_moments(self_sp, other, m, detect_sigma, frequency_hz):
    """The Dataset of the moments of the self spectra (``moment_arrays``' ``m``), with
    the coordinates of the spectra but doppler."""
    import xarray as xr

    how = m["how"]
    coords = {k: v for k, v in self_sp.coords.items() if "doppler" not in v.dims}
    out = xr.Dataset(coords=coords)
    out["noise"] = (
        other,
        m["noise"],
        {"long_name": f"noise level per bin ({how})", "units": self_sp.attrs.get("units", "1")},
    )
    out["signal"] = (
        other,
        m["signal"],
        {"long_name": "echo power, noise removed", "units": self_sp.attrs.get("units", "1")},
    )
    out["snr"] = (
        other,
        m["snr"],
        {
            "long_name": "signal-to-noise ratio (echo power / noise power of the band)",
            "units": "dB",
        },
    )
    out["doppler"] = (other, m["doppler"], {"long_name": "mean Doppler frequency", "units": "Hz"})
    out["width"] = (
        other,
        m["width"],
        {"long_name": "spectral width (standard deviation)", "units": "Hz"},
    )
    out["detected"] = (
        other,
        m["detected"],
        {"long_name": f"echo above {detect_sigma:g} " "standard deviations of the noise"},
    )
    if frequency_hz:
        out["velocity"] = (
            other,
            m["velocity"],
            {
                "long_name": "radial velocity (positive for a positive Doppler "
                "shift, i.e. toward the radar)",
                "units": "m s-1",
            },
        )
        out["width_velocity"] = (
            other,
            m["width_velocity"],
            {"long_name": "spectral width (standard deviation)", "units": "m s-1"},
        )
    return out


def _add_cross_moments(out, ds, other, m):
    """Coherence and phase of the cross pairs (the band-summed cross spectra against
    their self spectra) into ``out``."""
    cross = ds["cross_spectra"]
    xdims = [d for d in cross.dims if d != "doppler"]
    x = cross.transpose(*xdims, "doppler").values
    for name, coord in cross.coords.items():
        if "doppler" not in coord.dims and name not in out.coords:
            out.coords[name] = coord
    coh, phase = cross_arrays(
        x,
        m["spectra"],
        m["noise"],
        list(ds["channel"].values),
        ds["pair_first"].values,
        ds["pair_second"].values,
        other.index("channel"),
        xdims.index("pair"),
        m["dc_bin"],
    )
    out["coherence"] = (
        xdims,
        coh,
        {"long_name": "coherence of the pair (noise removed)", "units": "1"},
    )
    out["phase"] = (
        xdims,
        phase,
        {"long_name": "phase of the band-summed cross spectrum", "units": "degree"},
    )


def cross_arrays(
    cross_spectra,
    spectra,
    level,
    channels,
    pair_first,
    pair_second,
    channel_axis,
    pair_axis,
    drop_bin=None,
):
    """Coherence (float32, 0 to 1, NaN where a channel has no self spectrum or no power
    above the noise) and phase (float32, degrees) of every cross pair, from the band sums:
    ``cross_spectra`` (..., bin) with the pairs on ``pair_axis``, ``spectra`` and
    ``level`` the self spectra and their noise levels as ``moment_arrays`` gives them
    (channels on ``channel_axis``), ``drop_bin`` a bin left out of the sums."""
    x = (
        np.array(cross_spectra, np.complex128)
        if drop_bin is not None
        else np.asarray(cross_spectra, np.complex128)
    )
    if drop_bin is not None:
        x[..., drop_bin] = 0
    xsum = x.sum(axis=-1)
    channels = list(channels)
    # Noise-free band power of each channel: sum of the bins minus the noise of the band.
    bins = spectra.shape[-1]
    if drop_bin is not None:
        s_used = spectra.copy()
        s_used[..., drop_bin] = 0
        bins -= 1
    else:
        s_used = spectra
    band = s_used.sum(axis=-1) - level * bins
    coh = np.full(xsum.shape, np.nan)
    for k, (a, b) in enumerate(zip(pair_first, pair_second)):
        if a not in channels or b not in channels:
            continue
        pa = np.take(band, channels.index(a), axis=channel_axis)
        pb = np.take(band, channels.index(b), axis=channel_axis)
        with np.errstate(invalid="ignore", divide="ignore"):
            c = np.abs(np.take(xsum, k, axis=pair_axis)) / np.sqrt(pa * pb)
        c = np.where((pa > 0) & (pb > 0), np.clip(c, 0.0, 1.0), np.nan)
        idx = [slice(None)] * coh.ndim
        idx[pair_axis] = k
        coh[tuple(idx)] = c
    return coh.astype(np.float32), np.degrees(np.angle(xsum)).astype(np.float32)

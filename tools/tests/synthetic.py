"""Synthetic spectra with known echoes, written as station files for the tests, the
benchmark and a look at the day pictures."""

from __future__ import annotations

import numpy as np

from filewriter import Experiment, file_bytes, spectra_block

C_KM_PER_S = 299792.458


def gaussian_echo(doppler, prf, power, mean, width):
    """Echo of total ``power`` at ``mean`` Hz with standard deviation ``width`` Hz, wrapped
    over the band (an echo near the Nyquist edge comes back on the other side)."""
    d = (np.asarray(doppler) - mean + prf / 2) % prf - prf / 2
    shape = np.exp(-0.5 * (d / width) ** 2)
    return power * shape / shape.sum(axis=-1, keepdims=True)


def spectra_experiment(
    F=32, H=40, incoh=16, ipp=90.0, pairs=((0, 0), (1, 1), (0, 1)), blocks_per_file=10
):
    exp = Experiment(
        samples=H,
        profiles=F * 4,
        channels=2,
        ipp=ipp,
        exp_type=1,
        windows=[(60.0, 0.5, H)],
        data_windows=[(60.0, 0.5, H)],
        flags=0x4 | 0x8 | 0x400,
        pairs=list(pairs),
        out_profiles=F,
        incoh_int=incoh,
        blocks_per_file=blocks_per_file,
    )
    selfs = sum(1 for a, b in pairs if a == b)
    exp.block_bytes = (selfs + 2 * (len(pairs) - selfs)) * H * F * 4
    return exp


def natural_doppler(F, ipp_km, coh=1):
    """Doppler (Hz) of the bins in the stored (transform) order."""
    prf = C_KM_PER_S / (2 * ipp_km) / coh
    return np.fft.fftfreq(F, 1.0 / prf), prf


def spectra_block_of(exp, rng, echo_fn, t, noise=1000.0, phase=0.7):
    """One block: both channels see the same echo (cross pair with ``phase``) and
    independent noise, summed over ``incoh_int`` periodograms (gamma-distributed)."""
    F, H = exp.out_profiles, exp.data_windows[0][2]
    f, prf = natural_doppler(F, exp.ipp)
    n = exp.incoh_int
    echo = echo_fn(t, f, prf)  # (H, F) power of the echo
    s = np.stack([rng.gamma(n, (noise + echo) / n) for _ in range(2)])
    # Cross spectrum: the echo part correlates fully, the noise not at all.
    x = echo * np.exp(1j * phase) + noise * (
        rng.standard_normal((H, F)) + 1j * rng.standard_normal((H, F))
    ) / np.sqrt(2 * n)
    return spectra_block(s.astype(np.float32), x[None].astype(np.complex64))


def write_spectra_day(
    root,
    year=2024,
    day=124,
    t0=1714734000,
    hours=6.0,
    cadence=60.0,
    gap=(2.0, 2.5),
    seed=5,
    exp=None,
    echo_fn=None,
    blocks_per_file=10,
    tz=300,
):
    """A day directory of spectra files: one block every ``cadence`` s from t0 for
    ``hours``, no blocks in ``gap`` (hours from t0; the writer restarts after it with a
    new file). Returns the experiment and the times of the blocks written."""
    exp = exp or spectra_experiment(blocks_per_file=blocks_per_file)
    rng = np.random.default_rng(seed)
    H = exp.data_windows[0][2]

    def default_echo(t, f, prf):
        hours_in = (t - t0) / 3600.0
        mean = 0.4 * prf * np.sin(2 * np.pi * hours_in / 6.0)  # sweeps across the band
        power = np.zeros((H, 1))
        power[10:20, 0] = 1000.0 * exp.out_profiles * 10 ** (np.linspace(0, 20, 10) / 10)
        return gaussian_echo(f, prf, power, mean, 0.03 * prf)

    echo_fn = echo_fn or default_echo
    times = [
        t0 + k * cadence
        for k in range(int(hours * 3600 / cadence))
        if not gap or not gap[0] * 3600 <= k * cadence < gap[1] * 3600
    ]
    directory = root / f"d{year:04d}{day:03d}"
    directory.mkdir(parents=True, exist_ok=True)
    files, current, number = [], [], 0
    for k, t in enumerate(times):
        restart = k > 0 and t - times[k - 1] > 1.5 * cadence
        if current and (len(current) == exp.blocks_per_file or restart):
            files.append(current)
            current = []
        current.append(t)
    if current:
        files.append(current)
    for block_times in files:
        data = [spectra_block_of(exp, rng, echo_fn, t) for t in block_times]
        path = directory / f"P{year:04d}{day:03d}{number:03d}.pdata"
        path.write_bytes(file_bytes(exp, data, t0=int(block_times[0]), dt=int(cadence), tz=tz))
        number += 1
    return exp, times

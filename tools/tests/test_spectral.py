"""Spectral moments against synthetic spectra with a known Gaussian echo in noise that has
the statistics of summed periodograms, and the cross-pair coherence and phase.

Tolerances, for every one of 200 spectra of 64 bins with 32 periodograms summed and an
SNR of 10 dB or more: noise level within 20 % (its mean within 3 %), SNR within 1.5 dB
(its mean within 0.3 dB), mean Doppler within half a bin, width within 20 % (its median
within 10 %). The spread is that of the noise itself: one bin of the sum scatters by
1/sqrt(32) = 18 %."""

import os

import numpy as np
import pytest
import xarray as xr

import radarfiles
from radarfiles.spectral import noise_level
from synthetic import gaussian_echo

F, N_AVG, PRF, NOISE = 64, 32, 1000.0, 2.0
DOPPLER = np.fft.fftshift(np.fft.fftfreq(F, 1.0 / PRF))
BIN = PRF / F


def echo_spectra(rng, mean, width, snr_db, count=200, noise=NOISE):
    power = noise * F * 10 ** (snr_db / 10)
    true = noise + gaussian_echo(DOPPLER, PRF, power, mean, width)
    return rng.gamma(N_AVG, true / N_AVG, size=(count, F))


def as_dataset(s, frequency_hz=None):
    ds = xr.Dataset(
        {"self_spectra": (("time", "doppler"), s)},
        coords={"doppler": DOPPLER},
        attrs={"prf_hz": PRF, "spectra_summed": N_AVG},
    )
    if frequency_hz:
        ds.attrs["radar_frequency_hz"] = frequency_hz
    return ds


@pytest.mark.parametrize(
    "mean,width,snr_db",
    [
        (100.0, 30.0, 10.0),
        (-250.0, 20.0, 15.0),  # negative Doppler
        (480.0, 25.0, 10.0),  # near the Nyquist edge: the echo wraps to the other side
        (-495.0, 15.0, 20.0),  # just inside the negative edge
        (0.0, 60.0, 10.0),  # wide
    ],
)
def test_moments_recover_a_gaussian_echo(mean, width, snr_db):
    rng = np.random.default_rng(int(abs(mean)) + 1)
    m = radarfiles.moments(as_dataset(echo_spectra(rng, mean, width, snr_db)))
    np.testing.assert_allclose(m.noise, NOISE, rtol=0.2)
    np.testing.assert_allclose(m.noise.mean(), NOISE, rtol=0.03)
    np.testing.assert_allclose(m.snr, snr_db, atol=1.5)
    np.testing.assert_allclose(m.snr.mean(), snr_db, atol=0.3)
    error = (m.doppler.values - mean + PRF / 2) % PRF - PRF / 2
    assert np.abs(error).max() < BIN / 2
    np.testing.assert_allclose(np.median(m.width), width, rtol=0.1)
    np.testing.assert_allclose(m.width, width, rtol=0.2)
    assert m.detected.all()
    assert m.snr.attrs["units"] == "dB" and m.doppler.attrs["units"] == "Hz"


def test_noise_estimators_and_given_noise():
    rng = np.random.default_rng(9)
    # A wide, strong echo covers a third of the band: the median is pulled up, the
    # Hildebrand-Sekhon level is not.
    s = echo_spectra(rng, 0.0, 80.0, 20.0)
    hs = noise_level(s, N_AVG)
    med = noise_level(s, N_AVG, "median")
    assert abs(hs.mean() / NOISE - 1) < 0.03 and med.mean() / NOISE > 1.2
    # Pure noise: both are unbiased.
    flat = rng.gamma(N_AVG, NOISE / N_AVG, size=(400, F))
    np.testing.assert_allclose(noise_level(flat, N_AVG).mean(), NOISE, rtol=0.02)
    np.testing.assert_allclose(noise_level(flat, N_AVG, "median").mean(), NOISE, rtol=0.02)
    m = radarfiles.moments(as_dataset(flat), noise=NOISE)
    assert m.detected.mean() < 0.03 and m.attrs["noise_estimator"] == "given"
    with pytest.raises(ValueError, match="noise method 'mean'"):
        radarfiles.moments(as_dataset(flat), noise="mean")


def test_velocity_at_the_radar_wavelength_and_dc_bin():
    rng = np.random.default_rng(4)
    s = echo_spectra(rng, -200.0, 20.0, 15.0)
    s[:, F // 2] += 1e5  # a receiver offset at zero Doppler
    ds = as_dataset(s, frequency_hz=50e6)
    raw = radarfiles.moments(ds)
    assert np.abs(raw.doppler).max() < BIN  # the offset wins without removal
    m = radarfiles.moments(ds, remove_dc=True)
    # lambda = 6 m: v = f lambda / 2.
    np.testing.assert_allclose(m.velocity, -200.0 * 3.0, atol=BIN / 2 * 3.0)
    np.testing.assert_allclose(m.width_velocity, 20.0 * 3.0, rtol=0.15)
    assert m.velocity.attrs["units"] == "m s-1"
    assert "velocity" not in radarfiles.moments(as_dataset(s))


def two_channel_spectra(selfs, cross):
    """Spectra of channels 0 and 1 and their one pair, as open_tree gives them."""
    return xr.Dataset(
        {
            "self_spectra": (("time", "channel", "height", "doppler"), selfs),
            "cross_spectra": (("time", "pair", "height", "doppler"), cross),
        },
        coords={
            "doppler": DOPPLER,
            "channel": [0, 1],
            "pair": ["0-1"],
            "pair_first": ("pair", [0]),
            "pair_second": ("pair", [1]),
        },
        attrs={"prf_hz": PRF, "spectra_summed": N_AVG},
    )


def test_cross_pair_coherence_and_phase():
    rng = np.random.default_rng(6)
    count, H = 100, 3
    echo = gaussian_echo(DOPPLER, PRF, NOISE * F * 10.0, 120.0, 25.0)  # 10 dB
    echo = np.broadcast_to(echo, (count, H, F)) * np.array([1.0, 1.0, 0.0])[None, :, None]
    selfs = np.stack([rng.gamma(N_AVG, (NOISE + echo) / N_AVG) for _ in range(2)], axis=1)
    noise = NOISE * (rng.standard_normal(echo.shape) + 1j * rng.standard_normal(echo.shape))
    cross = (echo * np.exp(-0.6j) + noise / np.sqrt(2 * N_AVG))[:, None]
    ds = two_channel_spectra(selfs, cross)
    m = radarfiles.moments(ds)
    assert m.coherence.dims == ("time", "pair", "height")
    coh = m.coherence.sel(pair="0-1")
    # Heights 0 and 1 carry the same echo on both channels: coherence 1 after the noise
    # is removed, phase -0.6 rad; height 2 is noise only.
    np.testing.assert_allclose(np.median(coh[:, :2]), 1.0, atol=0.05)
    np.testing.assert_allclose(m.phase.sel(pair="0-1")[:, :2], np.degrees(-0.6), atol=5.0)
    assert (
        np.nanmedian(
            np.where(m.detected.values[:, 0, 2], coh[:, 2], np.nan)
            if m.detected.values[:, 0, 2].any()
            else [0.0]
        )
        < 0.5
    )


def test_moments_of_spectra_the_program_made(tmp_path):
    # The simulator's example: every height carries its receiver offset (500 counts) at
    # zero Doppler; heights 40-43 the echo, and noise of deviation 8 counts, the same in
    # the real and imaginary part (so 2 x 64 per sample), four times stronger in the real
    # part inside the echo (17 x 64).
    from test_program import BINARY, REPO, run_program

    if not os.access(BINARY, os.X_OK):
        pytest.skip(f"the program {BINARY} is not built")
    res = run_program(
        tmp_path, "--cbsim", "-rf", os.path.join(REPO, "examples", "spectra.racp"), "--blocks", "2"
    )
    assert res.returncode == 0, res.stdout + res.stderr
    ds = radarfiles.open_tree(tmp_path / "data")
    m = radarfiles.moments(ds)
    F, summed = ds.attrs["fft_points"], ds.attrs["spectra_summed"]
    echo = np.isin(np.arange(ds.sizes["height"]), [40, 41, 42, 43])
    noise_db = 10 * np.log10(m.noise.values)  # (time, channel, height)
    expected = 10 * np.log10(F * 2 * 64 * summed)
    assert abs(np.median(noise_db[..., ~echo]) - expected) < 0.5
    # Its real and imaginary parts are equal, so bins k and -k carry the same value: half
    # as many independent bins as usual, and a wider scatter of single estimates.
    assert np.percentile(np.abs(noise_db[..., ~echo] - expected), 90) < 1.5
    # The noise of a spectrum is that of the heights (their median), so the echo's
    # stronger noise counts as echo there: its white part over the band comes on top of
    # the zero-Doppler line.
    assert abs(np.median(noise_db[..., echo]) - expected) < 0.5
    # The zero-Doppler line is the stored channel DC seen from the spectra: the DC sums
    # the same samples coherently, so its power over the spectra summed is the signal.
    dc_power = np.abs(ds.dc.values) ** 2 / summed
    np.testing.assert_allclose(m.signal.values[..., ~echo], dc_power[..., ~echo], rtol=0.01)
    excess = (m.signal.values - dc_power)[..., echo] / (m.noise.values[..., echo] * F)
    assert abs(np.median(excess) - (17 / 2 - 1)) < 1.0
    np.testing.assert_allclose(m.doppler, 0.0, atol=ds.attrs["prf_hz"] / F / 2)
    assert float(m.width.max()) < ds.attrs["prf_hz"] / F
    np.testing.assert_allclose(m.coherence, 1.0, atol=0.01)
    assert m.detected.all()


# ---------------------------------------------------------------- against plain loops


def plain_noise(row, n):
    """Hildebrand-Sekhon of one spectrum, one bin after the other."""
    x = np.sort(row)
    q = max(2, len(x) // 10)
    total = total_sq = 0.0
    level = None
    for k, v in enumerate(x.tolist(), start=1):
        total += v
        total_sq += v * v
        mean = total / k
        var = (total_sq - total * mean) / max(k - 1, 1)
        if k <= q or var * n <= mean * mean:
            level = mean
    return level


def plain_moments(row, noise, f, prf):
    """The echo around the strongest bin, walked bin by bin either way while it stays
    above the noise."""
    F, c = len(row), len(row) // 2
    peak = int(np.argmax(row))
    df = float(np.median(np.abs(np.diff(np.sort(f)))))
    run = []
    if row[peak] > noise:
        for step in (1, -1):
            j = 0 if step == 1 else -1
            while abs(j) <= (F - c - 1 if step == 1 else c) and row[(peak + j) % F] - noise > 0:
                run.append(j)
                j += step
    power = sum(row[(peak + j) % F] - noise for j in run)
    if not power > 0:
        return 0.0, np.nan, np.nan, len(run)
    mean = sum((row[(peak + j) % F] - noise) * j * df for j in run) / power
    var = sum((row[(peak + j) % F] - noise) * (j * df - mean) ** 2 for j in run) / power
    doppler = (f[peak] + mean + prf / 2) % prf - prf / 2
    return power, doppler, np.sqrt(max(var, 0.0)), len(run)


@pytest.mark.parametrize("bins", [2, 3, 7, 32, 64, 100])
def test_noise_and_moments_match_plain_loops(bins):
    """The vectorised noise level equals the bin-by-bin one exactly, also for spectra with
    ties, zeros, values a single-precision key cannot order (one ulp apart, beyond the
    float32 range), NaN and negative values; the moments agree with a walk along the
    echo."""
    rng = np.random.default_rng(bins)
    s = rng.gamma(4.0, 0.5, (90, bins))
    s[:10, bins // 2] += rng.uniform(5, 50, 10)  # echoes
    s[10] = 1.0  # all tied
    s[11, 1::2] = s[11, : bins // 2 * 2 : 2]  # pairs of ties
    s[12, : bins // 2 + 1] = 0.0  # zeros
    s[13] = 1.0 + np.arange(bins) * np.spacing(1.0)  # one ulp apart
    s[14, 0] = 1e39  # beyond float32
    s[15] = 1e300 * (1 + rng.random(bins))  # squares overflow
    s[16, -1] = np.nan
    s[17, 0] = -3.0
    s[18, :] = 1e-320  # subnormal
    n = 8.0
    with np.errstate(all="ignore"):
        got = noise_level(s, n)
        want = np.array([plain_noise(row, n) for row in s])
    np.testing.assert_array_equal(got, want)
    # Grouping must not matter: spectra split over many groups give the same levels.
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(noise_level(np.tile(s, (40, 1)), n), np.tile(want, 40))

    f = np.fft.fftfreq(bins, 1.0 / PRF)
    fine = np.isfinite(s).all(axis=1) & (np.abs(s) < 1e30).all(axis=1)
    with np.errstate(all="ignore"):
        got = radarfiles.spectral.spectral_moments(s[fine], f, want[fine], PRF)
    for k, row in enumerate(s[fine]):
        power, doppler, width, count = plain_moments(row, want[fine][k], f, PRF)
        assert got["bins"][k] == count
        np.testing.assert_allclose(
            [got["signal"][k], got["doppler"][k], got["width"][k]],
            [power, doppler, width],
            rtol=1e-9,
            atol=1e-9 * PRF,
        )


def test_array_moments_are_the_dataset_moments():
    """The watcher takes moment_arrays and cross_arrays; the Dataset moments wrap them:
    the same numbers and types either way."""
    rng = np.random.default_rng(2)
    selfs = rng.gamma(4.0, 0.5, (5, 2, 3, F))
    selfs[:, :, 1, 5] += 40.0
    cross = rng.normal(size=(5, 1, 3, F)) + 1j * rng.normal(size=(5, 1, 3, F))
    ds = two_channel_spectra(selfs, cross)
    for remove_dc in (False, True):
        m = radarfiles.moments(ds, frequency_hz=50e6, remove_dc=remove_dc)
        a = radarfiles.spectral.moment_arrays(
            selfs, DOPPLER, N_AVG, prf_hz=PRF, frequency_hz=50e6, remove_dc=remove_dc, height_axis=2
        )
        coh, phase = radarfiles.spectral.cross_arrays(
            cross, a["spectra"], a["noise"], [0, 1], [0], [1], 1, 1, a["dc_bin"]
        )
        for name in (
            "noise",
            "signal",
            "snr",
            "doppler",
            "width",
            "detected",
            "velocity",
            "width_velocity",
        ):
            assert a[name].dtype == m[name].dtype, name
            np.testing.assert_array_equal(a[name], m[name].values)
        np.testing.assert_array_equal(coh, m.coherence.values)
        np.testing.assert_array_equal(phase, m.phase.values)
    assert not np.shares_memory(a["spectra"], selfs)  # remove_dc left the input alone

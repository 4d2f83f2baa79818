"""The moments against a known truth: the program's own stored spectra of a simulated sky
(``--sky``) through ``radarfiles.moments`` give back the layers of the sky file, self and
cross spectra alike, and find nothing where the sky has no echo.

Needs build/radar-acq (the build precedes the tools' tests); skipped without it.
"""

import os

import numpy as np
import pytest

import radarfiles
from program import REPO, needs_program, run_program as run

SPECTRA = os.path.join(REPO, "examples", "spectra.racp")
EXAMPLE_SKY = os.path.join(REPO, "examples", "two-layers.sky")

pytestmark = needs_program

# (height km, thickness km, SNR dB, Doppler Hz, width Hz): the example sky's layers.
LAYERS = [(3.0, 1.2, 12.0, 200.0, 90.0), (6.0, 1.2, 8.0, -310.0, 130.0)]


def run_program(cwd, *args, seed="20261213"):
    return run(cwd, *args, env=dict(os.environ, RADAR_SIM_SEED=seed), timeout=120)


@pytest.fixture(scope="module")
def sky_moments(tmp_path_factory):
    """Forty stored blocks of the bundled spectra experiment under the example sky."""
    cwd = tmp_path_factory.mktemp("sky")
    res = run_program(cwd, "--cbsim", "-rf", SPECTRA, "--sky", EXAMPLE_SKY, "--blocks", "40")
    assert res.returncode == 0, res.stdout + res.stderr
    ds = radarfiles.open_tree(str(cwd / "data"), kind="spectra")
    assert ds.sizes["time"] == 40
    return ds, radarfiles.moments(ds)


def test_the_example_sky_is_the_layers_this_test_checks():
    rows = [line.split("#")[0].split() for line in open(EXAMPLE_SKY)]
    assert [tuple(float(v) for v in r) for r in rows if r] == LAYERS


def test_moments_of_the_stored_spectra_give_back_the_sky(sky_moments):
    ds, m = sky_moments
    doppler = ds["doppler"].values
    half_bin = 0.5 * float(np.median(np.diff(np.sort(doppler))))
    height = m["height"].values
    echo = np.zeros(height.shape, bool)
    for h, thick, snr, dop, width in LAYERS:
        # Heights well inside the layer (the edges share the range with their neighbour).
        inside = np.abs(height - h) <= thick / 2 - 0.1
        echo |= np.abs(height - h) <= thick / 2 + 0.2
        assert inside.sum() >= 5
        for ch in m["channel"].values:
            sel = m.sel(channel=ch).isel(height=np.flatnonzero(inside))
            # Over the 40 blocks, at every height of the layer.
            got = dict(
                doppler=sel.doppler.mean("time").values,
                width=sel.width.mean("time").values,
                snr=10 * np.log10((10 ** (sel.snr / 10)).mean("time").values),
            )
            assert np.all(np.abs(got["doppler"] - dop) <= half_bin), (h, ch, got)
            assert np.all(np.abs(got["width"] / width - 1) <= 0.25), (h, ch, got)
            assert np.all(np.abs(got["snr"] - snr) <= 1.5), (h, ch, got)
            assert bool(sel.detected.all()), (h, ch)
    # Heights without an echo: noise alone, rarely taken for one.
    quiet = m.detected.isel(height=np.flatnonzero(~echo))
    assert float(quiet.mean()) < 0.02, float(quiet.mean())


def test_cross_spectra_are_coherent_in_the_layers_and_not_outside(sky_moments):
    ds, m = sky_moments
    height = m["height"].values
    for h, thick, *_ in LAYERS:
        inside = np.flatnonzero(np.abs(height - h) <= thick / 2 - 0.1)
        sel = m.isel(height=inside)
        assert float(sel.coherence.min()) > 0.9, sel.coherence.values
        assert float(np.abs(sel.phase).max()) < 10.0, sel.phase.values
    # Below the layers the channels' noise is independent: the band-summed cross spectrum
    # is small against the self spectra (before any noise correction).
    far = dict(height=np.flatnonzero(height < 1.5))
    cross = np.abs(ds.cross_spectra.isel(**far).sum("doppler"))
    band = ds.self_spectra.isel(**far).sum("doppler")
    raw = cross / np.sqrt(band.sel(channel=0) * band.sel(channel=1))
    assert float(raw.max()) < 0.3, float(raw.max())


def test_check_lists_the_layers_and_bad_sky_files_are_refused(tmp_path):
    res = run_program(tmp_path, "--cbsim", "-rf", SPECTRA, "--sky", EXAMPLE_SKY, "--check")
    assert "Simulated sky " + EXAMPLE_SKY + ": 2 layer(s)" in res.stdout, res.stdout
    assert (
        "layer line 8: 3 km thick 1.2 km (heights 16 to 24, 2.4 to 3.6 km), SNR 12 dB, "
        "Doppler +200 Hz, width 90 Hz"
    ) in res.stdout, res.stdout
    assert "Doppler -310 Hz, width 130 Hz" in res.stdout

    bad = tmp_path / "bad.sky"
    for text, reason in [
        ("3 1 12 200\n", ":1: missing values"),
        ("# fine\n3 1 12 200 90\n3 1 12 1000 90\n", ":3: Doppler 1000 Hz is beyond"),
        ("12 1 12 200 90\n", ":1: layer from 11.5 to 12.5 km lies outside"),
    ]:
        bad.write_text(text)
        for extra in ([], ["--check"]):
            res = run_program(tmp_path, "--cbsim", "-rf", SPECTRA, "--sky", str(bad), *extra)
            assert res.returncode == 255, res.stdout
            assert "Sky file refused: " + str(bad) + reason in res.stdout, res.stdout
    assert not (tmp_path / "data").exists()

    res = run_program(tmp_path, "--zeda", "-rf", SPECTRA, "--sky", EXAMPLE_SKY, "--check")
    assert res.returncode == 255 and "--sky is for the simulated source" in res.stdout

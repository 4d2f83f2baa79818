"""Quick-look pictures: the numbers behind them (power in dB on a time axis with pauses,
coherence and phase of a cross pair) and the pictures written for a small tree."""

import io
import os

import numpy as np
import pytest

import radarfiles
from radarfiles import quicklook, spectra_pictures
from filewriter import file_bytes, raw16_block, raw16_experiment, spectra_block
from filewriter import spectra_experiment

PNG = b"\x89PNG\r\n\x1a\n"


def write_raw(path, t0, dt, blocks=3, ipp=150.0):
    # IPP 150 km: one profile every 1 ms; 4 profiles per block.
    exp = raw16_experiment(6, 4, 5, ipp=ipp)
    amp = np.zeros((4, 6, 2), complex)
    amp[..., 0], amp[..., 1] = 10, 100j  # 20 dB and 40 dB
    path.write_bytes(file_bytes(exp, [raw16_block(amp)] * blocks, t0=t0, dt=dt))
    return path


def test_raw_power_on_a_time_axis_with_pauses(tmp_path):
    a = radarfiles.read_file(write_raw(tmp_path / "D2024124000.r", 1714730400, 2))
    b = radarfiles.read_file(write_raw(tmp_path / "D2024124001.r", 1714730500, 2, blocks=1))
    x, heights, pdb, real_time = quicklook.raw_power([a, b])
    assert real_time
    np.testing.assert_allclose(heights, 0.15 * np.arange(6), rtol=1e-6)
    finite = np.isfinite(pdb[0, 0])
    assert finite.sum() == 16 and (~finite).sum() == 3  # three pauses, one column each
    np.testing.assert_allclose(pdb[0][:, finite], 20.0)
    np.testing.assert_allclose(pdb[1][:, finite], 40.0)
    # The last profile of a block is at its write time, the ones before 1 ms apart each.
    period = 2 * 150.0 / 299792.458
    ends = np.array(
        [a.blocks[k].header.utc_seconds for k in range(3)] + [b.blocks[0].header.utc_seconds]
    )
    want = (ends[:, None] - period * np.arange(4)[::-1]).ravel()
    np.testing.assert_allclose(x[finite], want)
    assert np.all(np.diff(x) > 0)

    # Blocks written faster than they last (a replay): columns are profile numbers. At IPP
    # 10000 km a block lasts 267 ms; the writer fixture puts them 137 ms apart.
    fast = radarfiles.read_file(write_raw(tmp_path / "D2024124002.r", 1714730400, 0, ipp=10000.0))
    x, _, pdb, real_time = quicklook.raw_power([fast])
    assert not real_time and x.tolist() == list(range(12)) and np.isfinite(pdb).all()


def test_coherence_and_phase_of_a_cross_pair():
    rng = np.random.default_rng(3)
    x0 = rng.standard_normal((200, 5, 8)) + 1j * rng.standard_normal((200, 5, 8))
    x1 = x0 * np.exp(1j * np.pi / 4)
    n1 = rng.standard_normal(x0.shape) + 1j * rng.standard_normal(x0.shape)
    s0, s1 = (abs(x0) ** 2).mean(0), (abs(x1) ** 2).mean(0)
    coh, phase = spectra_pictures.coherence_phase(s0, s1, (x0 * np.conj(x1)).mean(0))
    np.testing.assert_allclose(coh, 1.0, rtol=1e-9)
    np.testing.assert_allclose(phase, -45.0)
    coh, _ = spectra_pictures.coherence_phase(
        s0, (abs(n1) ** 2).mean(0), (x0 * np.conj(n1)).mean(0)
    )
    assert coh.max() < 0.35


def write_spectra(path, H=5, F=8):
    exp = spectra_experiment(H, F)
    s = np.ones((2, H, F))
    s[:, 2, 1] = 100.0  # an echo at height 2, bin 1
    x = np.full((1, H, F), 1.0 * np.exp(0.5j))  # coherence 1, phase 28.6 degrees
    path.write_bytes(file_bytes(exp, [spectra_block(s, x)] * 2))
    return path


def test_pictures_of_a_tree(tmp_path, monkeypatch):
    renamed = []
    real_replace = os.replace
    monkeypatch.setattr(
        os, "replace", lambda src, dst: (renamed.append(os.fspath(dst)), real_replace(src, dst))
    )
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    write_raw(day / "D2024124000.r", 1714730400, 2)
    write_raw(day / "D2024124001.r", 1714730406, 2)
    write_spectra(day / "P2024124000.pdata")
    (day / "P2024124001.pdata").write_bytes(b"broken")
    out = io.StringIO()
    result = quicklook.run([str(tmp_path / "data")], str(tmp_path / "png"), out=out)
    assert result == 1 and "ERROR" in out.getvalue() and "P2024124001.pdata" in out.getvalue()
    for name in ("d2024124_power.png", "P2024124000_spectra.png", "P2024124000_cross.png"):
        data = (tmp_path / "png" / name).read_bytes()
        assert data.startswith(PNG) and len(data) > 10000, name
    # Every picture appeared whole: written under another name, then renamed.
    assert sorted(renamed) == sorted(str(p) for p in (tmp_path / "png").iterdir())

    f = radarfiles.read_file(day / "P2024124000.pdata")
    s, x = spectra_pictures.average_spectra(f)
    # Bin 1 lands right of zero Doppler after the shift (F = 8: index 5).
    assert s.shape == (2, 5, 8) and s[0, 2, 5] == 100.0 and s[0, 2, 4] == 1.0
    np.testing.assert_allclose(np.angle(x[0, 0, 0]), 0.5, rtol=1e-6)


@pytest.mark.parametrize("args", [["--help"]])
def test_command_line_help(args, capsys):
    with pytest.raises(SystemExit) as e:
        quicklook.main(args)
    assert e.value.code == 0 and "-o DIR" in capsys.readouterr().out


def test_day_at_a_glance(tmp_path):
    from radarfiles import daily
    from synthetic import write_spectra_day

    write_spectra_day(tmp_path / "data", hours=3, cadence=60, gap=(1.0, 1.5))
    m = daily.day_products(tmp_path / "data", frequency_hz=50e6)
    # The echo (heights 10-19, 0 to 20 dB) stands out of the noise; the pause stays a
    # pause: no block is invented in it.
    snr = m.snr.sel(channel=0).transpose("time", "height").values
    assert np.median(snr[:, 15:20]) > 10 and np.median(snr[:, :8]) < -8
    steps = np.diff(m.time.values) / np.timedelta64(1, "s")
    assert abs(steps.max() - 31 * 60) < 1 and abs(np.median(steps) - 60) < 1
    assert m.detected.sel(channel=0)[:, 15:20].mean() > 0.95
    assert m.detected.sel(channel=0)[:, :8].mean() < 0.05
    out = io.StringIO()
    assert (
        quicklook.main(
            [
                "--day",
                "--date",
                "2024124",
                str(tmp_path / "data"),
                "-o",
                str(tmp_path / "png"),
                "--frequency-mhz",
                "50",
            ]
        )
        == 0
    )
    quicklook.run_day(
        [str(tmp_path / "data")], None, str(tmp_path / "png2"), vmin=-20, vmax=30, out=out
    )
    names = ["d2024124_ch0_moments.png", "d2024124_ch1_moments.png", "d2024124_cross.png"]
    missing = io.StringIO()
    assert (
        quicklook.run_day(
            [str(tmp_path / "data")], "2024-05-05", str(tmp_path / "png2"), out=missing
        )
        == 1
    )
    assert "no data files for day 2024-126" in missing.getvalue()
    assert out.getvalue().split() == [str(tmp_path / "png2" / n) for n in names]
    for name in names:
        data = (tmp_path / "png" / name).read_bytes()
        assert data.startswith(PNG) and len(data) > 20000, name
    # Raw files of a day: power.
    day = tmp_path / "raw" / "d2024124"
    day.mkdir(parents=True)
    write_raw(day / "D2024124000.r", 1714730400, 2)
    write_raw(day / "D2024124001.r", 1714730500, 2)
    (png,) = daily.draw_day(tmp_path / "raw", tmp_path / "png3")
    assert png.endswith("d2024124_power.png")
    p = daily.day_products(tmp_path / "raw")
    np.testing.assert_allclose(p.power.sel(channel=1), 40.0, rtol=1e-5)


def test_spectra_colours_start_at_the_noise_floor():
    # Noise 1 with the scatter of 64 summed periodograms, a receiver offset 60 dB up at
    # zero Doppler, and an echo 7 dB above the noise: the offset must not set the scale.
    rng = np.random.default_rng(2)
    F = 32
    freq = np.fft.fftshift(np.fft.fftfreq(F, 1e-3))
    s = rng.gamma(64, 1 / 64, size=(2, 20, F))
    s[..., F // 2] = 1e6
    s[:, 10, 20] = 5.0
    lo, hi = spectra_pictures.spectra_color_range(s, freq, 64)
    assert -4.5 < lo < -2.5 and hi >= lo + 10
    assert (10 * np.log10(5.0) - lo) / (hi - lo) > 0.6  # the echo in the upper part


def test_a_kept_day_figure_draws_what_a_new_one_draws(tmp_path):
    # The day pictures keep their figures between drawings; nothing of an earlier drawing
    # (its images, pause, colour limits, zone or texts) may show in a later one.
    from matplotlib.image import imread
    from radarfiles import daily
    from synthetic import write_spectra_day

    write_spectra_day(tmp_path / "a", hours=3, cadence=60, gap=(1.0, 1.5), tz=0)
    write_spectra_day(tmp_path / "b", hours=2, cadence=30, gap=(0.2, 0.3), seed=9, tz=-120)
    a = daily.day_products(tmp_path / "a", frequency_hz=50e6)
    b = daily.day_products(tmp_path / "b")
    daily._FRAMES.clear()
    daily.draw_moments(a, tmp_path / "a.png", 1)
    daily.draw_cross(a, tmp_path / "a_cross.png")
    daily.draw_moments(b, tmp_path / "kept.png", 1)
    daily.draw_cross(b, tmp_path / "kept_cross.png")
    daily._FRAMES.clear()
    daily.draw_moments(b, tmp_path / "new.png", 1)
    daily.draw_cross(b, tmp_path / "new_cross.png")
    for kept, new in (("kept.png", "new.png"), ("kept_cross.png", "new_cross.png")):
        np.testing.assert_array_equal(imread(tmp_path / kept), imread(tmp_path / new))
    assert not np.array_equal(imread(tmp_path / "a.png"), imread(tmp_path / "new.png"))


def test_a_kept_spectra_figure_draws_what_a_new_one_draws(tmp_path):
    from matplotlib.image import imread

    write_spectra(tmp_path / "a.pdata", H=5, F=8)
    write_spectra(tmp_path / "b.pdata", H=9, F=16)
    a, b = (radarfiles.read_file(tmp_path / n) for n in ("a.pdata", "b.pdata"))
    # The larger picture first: what it leaves behind would show around the smaller one.
    spectra_pictures._FRAMES.clear()
    spectra_pictures.draw_spectra(b, str(tmp_path / "b"))
    spectra_pictures.draw_spectra(a, str(tmp_path / "kept"))
    spectra_pictures._FRAMES.clear()
    spectra_pictures.draw_spectra(a, str(tmp_path / "new"))
    for what in ("spectra", "cross"):
        np.testing.assert_array_equal(
            imread(tmp_path / f"kept_{what}.png"), imread(tmp_path / f"new_{what}.png")
        )


def test_latest_spectra_of_another_file_draw_over_the_kept_background(tmp_path):
    """The station page draws the latest spectra of file after file: the same shape and
    colour limits, a title naming another file. Only the panels and the title are drawn
    again, and nothing of the file before shows."""
    from pictures import assert_same_picture
    from matplotlib.image import imread

    write_spectra(tmp_path / "P2024124000.pdata")
    write_spectra(tmp_path / "P2024124001.pdata")
    a, b = (radarfiles.read_file(tmp_path / f"P202412400{n}.pdata") for n in (0, 1))
    spectra_pictures._FRAMES.clear()
    limits = {}
    spectra_pictures.draw_spectra(a, str(tmp_path / "kept"), limits)
    spectra_pictures.draw_spectra(b, str(tmp_path / "kept"), limits)
    assert [fr.kept.full_drawings for fr in spectra_pictures._FRAMES.values()] == [1, 1]
    spectra_pictures._FRAMES.clear()
    spectra_pictures.draw_spectra(b, str(tmp_path / "new"))
    for what in ("spectra", "cross"):
        assert_same_picture(
            imread(tmp_path / f"kept_{what}.png"), imread(tmp_path / f"new_{what}.png")
        )


def test_colour_limits_move_in_steps_and_only_widen():
    from radarfiles import daily

    for x, nice in [
        (0.7, 0.8),
        (1.0, 1.0),
        (1.01, 1.5),
        (2.5, 3.0),
        (7.0, 8.0),
        (8.5, 10.0),
        (0.0012, 0.0015),
        (450.0, 500.0),
    ]:
        assert daily.nice_ceiling(x) == pytest.approx(nice), x
    assert daily.db_limits(-3.1, 17.2) == (-4.0, 18.0)
    assert daily.db_limits(-3.1, 17.2, step=1.0) == (-4.0, 18.0)
    assert daily.db_limits(-4.0, 18.0) == (-4.0, 18.0)
    memory = {}
    assert daily.steady_limits(memory, "snr", -4.0, 18.0) == (-4.0, 18.0)
    assert daily.steady_limits(memory, "snr", -2.0, 24.0) == (-4.0, 24.0)
    assert daily.steady_limits(memory, "snr", 0.0, 10.0) == (-4.0, 24.0)
    assert daily.steady_limits(memory, "noise", 0.0, 6.0) == (0.0, 6.0)
    assert daily.steady_limits(None, "snr", 0.0, 10.0) == (0.0, 10.0)


def test_a_picture_name_taken_by_a_link_or_a_strangers_file_is_left_as_it_is(tmp_path):
    # Per file and per day: the picture whose name is taken is named once and left (and
    # what the link leads to); the other pictures are written; the result says so.
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    write_raw(day / "D2024124000.r", 1714730400, 2)
    write_spectra(day / "P2024124000.pdata")
    png, outside = tmp_path / "png", tmp_path / "outside"
    png.mkdir()
    outside.mkdir()
    (outside / "precious").write_bytes(b"never written")
    os.symlink(outside / "precious", png / "d2024124_power.png")
    (png / "P2024124000_spectra.png").write_bytes(b"a stranger's notes")
    out = io.StringIO()
    assert quicklook.run([str(tmp_path / "data")], str(png), out=out) == 1
    errors = [ln for ln in out.getvalue().splitlines() if ln.startswith("ERROR")]
    assert len(errors) == 2, out.getvalue()
    assert any("d2024124_power.png: is a symbolic link" in e for e in errors)
    assert any("P2024124000_spectra.png: is not an earlier .png output" in e for e in errors)
    day_out = io.StringIO()
    os.symlink(outside / "precious", png / "d2024124_cross.png")
    assert quicklook.run_day([str(tmp_path / "data")], None, str(png), out=day_out) == 1
    assert "d2024124_cross.png: is a symbolic link" in day_out.getvalue()
    assert (outside / "precious").read_bytes() == b"never written"
    assert (png / "P2024124000_spectra.png").read_bytes() == b"a stranger's notes"
    assert os.path.islink(png / "d2024124_power.png") and os.path.islink(png / "d2024124_cross.png")
    assert not [n for n in os.listdir(png) if n.startswith(".")]

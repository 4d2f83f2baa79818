"""Export to NetCDF4 and back: the values of the stored files, per day or in one file."""

import os
import subprocess

import numpy as np
import pytest

import radarfiles
from radarfiles import export
from synthetic import write_spectra_day
from test_tree import T0, raw_tree


def test_spectra_round_trip_per_day(tmp_path, capsys):
    write_spectra_day(tmp_path / "data", hours=0.5, gap=None, day=124, t0=1714734000)
    write_spectra_day(tmp_path / "data", hours=0.5, gap=None, day=125, t0=1714820400, seed=8)
    assert (
        export.main(
            [str(tmp_path / "data"), "-o", str(tmp_path / "out.nc"), "--frequency-mhz", "50"]
        )
        == 0
    )
    printed = capsys.readouterr().out
    assert "out_2024124.nc: 30 blocks of spectra data" in printed
    for day in (124, 125):
        back = export.read_export(tmp_path / f"out_2024{day:03d}.nc")
        files = [p for p in radarfiles.data_files(tmp_path / "data") if f"2024{day}" in p]
        ref = np.concatenate([radarfiles.read_file(p).self_spectra for p in files])
        cross = np.concatenate([radarfiles.read_file(p).cross_spectra for p in files])
        np.testing.assert_array_equal(back.self_spectra.values, np.fft.fftshift(ref, axes=-1))
        np.testing.assert_array_equal(back.cross_spectra.values, np.fft.fftshift(cross, axes=-1))
        assert back.cross_spectra.dtype == np.complex64
        times = np.concatenate([radarfiles.read_file(p).times for p in files])
        got = back.time.values.astype("datetime64[ns]").astype(np.int64) / 1e9
        np.testing.assert_allclose(got, times, rtol=0, atol=1e-6)
        assert back.height.attrs["units"] == "km" and back.doppler.attrs["units"] == "Hz"
        assert back.attrs["radar_frequency_hz"] == 50e6
        assert list(back.pair.values) == ["0-1"]
    # Moments from the exported file equal those from the tree.
    tree = radarfiles.open_tree(tmp_path / "data", end="2024-05-04", frequency_hz=50e6)
    np.testing.assert_array_equal(
        radarfiles.moments(tree).snr,
        radarfiles.moments(export.read_export(tmp_path / "out_2024124.nc")).snr,
    )


def test_raw_range_in_one_file(tmp_path):
    raw_tree(tmp_path / "data")
    start, end = "2024-05-03T10:00:03", "2024-05-03T10:02:00"
    (path,) = export.export(tmp_path / "data", str(tmp_path / "raw.nc"), start, end, single=True)
    back = export.read_export(path)
    ref = radarfiles.open_tree(tmp_path / "data", start=start, end=end)
    np.testing.assert_array_equal(back.samples.values, ref.samples.values)
    assert list(back.file.values) == list(ref.file.values)
    np.testing.assert_array_equal(back.local_time.values, ref.local_time.values)
    import xarray as xr

    plain = xr.open_dataset(path)  # any NetCDF reader sees the parts and their units
    assert {"samples_real", "samples_imag"} <= set(plain.data_vars)
    assert "real part" in plain.samples_real.attrs["long_name"]


@pytest.mark.parametrize(
    "args,text",
    [
        (["nowhere", "-o", "x.nc"], "no such file"),
        (["{tree}", "-o", "{tmp}/x.nc", "--start", "yesterday"], "not ISO 8601"),
        (
            ["{tree}", "-o", "{tmp}/x.nc", "--start", "2030-01-01"],
            "no blocks in the range [2030-01-01, the end): {tree} holds blocks from "
            "2024-05-03T10:00:00.000Z to 2024-05-03T10:01:12.000Z",
        ),
    ],
)
def test_command_line_errors(tmp_path, capsys, args, text):
    raw_tree(tmp_path / "data")
    args = [a.format(tree=tmp_path / "data", tmp=tmp_path) for a in args]
    assert export.main(args) != 0
    assert text.format(tree=tmp_path / "data") in capsys.readouterr().err


def _spectra_tree(root):
    write_spectra_day(root, hours=0.5, gap=None)
    return '"2024-05-03 11"', '"2024-05-03 11:29:0.233000"'  # as ncdump -t prints them


def _raw_tree(root):
    raw_tree(root)
    return "2024-05-03 10:00", "2024-05-03 10:01:12"


@pytest.mark.parametrize("make", [_spectra_tree, _raw_tree])
def test_netcdf_that_cf_tools_read(tmp_path, make):
    import netCDF4
    import xarray as xr

    first, last = make(tmp_path / "data")
    path = tmp_path / "out.nc"
    assert export.main([str(tmp_path / "data"), "-o", str(path), "--single"]) == 0
    header = subprocess.run(
        ["ncdump", "-h", str(path)], capture_output=True, text=True, check=True
    ).stdout
    for line in (
        "double time(time) ;",
        'time:units = "seconds since 1970-01-01T00:00:00Z" ;',
        'time:calendar = "standard" ;',
        'height:positive = "up" ;',
        'height:axis = "Z" ;',
        'utc_offset:units = "min" ;',
        ':Conventions = "CF-1.8" ;',
    ):
        assert line in header
    assert "_FillValue" not in header and "local_time" not in header
    dates = subprocess.run(
        ["ncdump", "-t", "-v", "time", str(path)], capture_output=True, text=True, check=True
    ).stdout
    data = dates[dates.index("data:") :]
    assert first in data and last in data, data
    with netCDF4.Dataset(path) as nc:
        for name, var in nc.variables.items():
            assert "long_name" in var.ncattrs(), name
            assert var.dtype is str or "units" in var.ncattrs(), name

    # Read back: the Dataset open_tree gives, and a plain reader sees minutes and UTC.
    back = export.read_export(path)
    ref = radarfiles.open_tree(tmp_path / "data")
    ref.attrs["source"] = os.path.abspath(tmp_path / "data")
    xr.testing.assert_identical(back, ref)
    plain = xr.open_dataset(path)
    assert plain.utc_offset.dtype == np.int32 and set(plain.utc_offset.values) == {-300}
    lag = np.abs(plain.time.values - ref.time.values)
    assert lag.max() < np.timedelta64(1, "us")
    assert {"file", "block", "utc_offset"} <= set(plain.coords)


@pytest.mark.parametrize("kind,F,groups", [("spectra", 5, 1), ("spectra", 4, 2), ("raw", 0, 1)])
def test_streamed_export_equals_open_tree(tmp_path, monkeypatch, kind, F, groups):
    # Slabs of 3 blocks across files of 2: odd transform sizes, groups, the channel DC and
    # float raw samples go through the copy that splits and centres in one pass.
    import xarray as xr
    from radarfiles import tree
    from filewriter import Experiment, dc_spectra_experiment, file_bytes, spectra_block

    H, L = 3, F * groups
    rng = np.random.default_rng(4)
    day = tmp_path / "data" / "d2024124"
    day.mkdir(parents=True)
    if kind == "spectra":
        exp = dc_spectra_experiment(
            H, F, groups, incoh_int=1 if groups == 1 else 0, blocks_per_file=2
        )

        def block():
            return spectra_block(
                rng.random((2, H, L)),
                rng.standard_normal((1, H, L)) * 1j + rng.random((1, H, L)),
                rng.standard_normal(2 * H) + 1j,
            )

    else:
        exp = Experiment(
            samples=H,
            profiles=4,
            channels=2,
            flags=0x400 | 0x8000,
            windows=[(0.0, 0.15, H)],
            data_windows=[(0.0, 0.15, H)],
            blocks_per_file=2,
        )
        exp.block_bytes = 8 * 4 * H * 2 + 8 * 2 * H

        def block():
            z = rng.standard_normal((4 * H * 2 + 2 * H, 2)).astype("<f4")
            return z.tobytes()

    for n in range(4):
        (
            day / f"{'P' if kind == 'spectra' else 'D'}2024124{n:03d}."
            f"{'pdata' if kind == 'spectra' else 'r'}"
        ).write_bytes(file_bytes(exp, [block(), block()], t0=T0 + 10 * n))
    real = tree.stream_files  # a block's arrays take as many bytes as in the file
    monkeypatch.setattr(
        export, "stream_files", lambda *a, **k: real(*a, **dict(k, slab_bytes=3 * exp.block_bytes))
    )
    (path,) = export.export(tmp_path / "data", str(tmp_path / "x.nc"), single=True)
    ref = radarfiles.open_tree(tmp_path / "data")
    ref.attrs["source"] = os.path.abspath(tmp_path / "data")
    xr.testing.assert_identical(export.read_export(path), ref)


def _stranger_netcdf(path):
    import netCDF4

    with netCDF4.Dataset(path, "w") as nc:
        nc.title = "someone else's model output"


@pytest.mark.parametrize(
    "plant,replaced",
    [
        ("nothing", True),
        ("our earlier export", True),
        ("a stranger's file", False),
        ("a stranger's NetCDF file", False),
        ("a link out of the tree", False),
        ("a directory", False),
        ("a link at the old temporary name", True),
    ],
)
def test_output_is_replaced_only_when_proven_ours(tmp_path, capsys, plant, replaced):
    """The output name is written only when nothing or an earlier export stands there;
    whatever else stands there, and anything a link points to, survives byte for byte."""
    _spectra_tree(tmp_path / "data")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.nc").write_bytes(b"\x89HDF\r\n\x1a\n not ours")
    target = tmp_path / "out.nc"
    if plant == "our earlier export":
        assert export.main([str(tmp_path / "data"), "-o", str(target), "--single"]) == 0
    elif plant == "a stranger's file":
        target.write_bytes(b"field notes")
    elif plant == "a stranger's NetCDF file":
        _stranger_netcdf(target)
    elif plant == "a link out of the tree":
        target.symlink_to(outside / "precious.nc")
    elif plant == "a directory":
        target.mkdir()
    elif plant == "a link at the old temporary name":
        (tmp_path / "out.nc.part").symlink_to(outside / "precious.nc")
    capsys.readouterr()
    kept = {
        p: (p.read_bytes() if p.is_file() and not p.is_symlink() else os.readlink(p))
        for p in tmp_path.iterdir()
        if p.name not in ("data", "outside") and not p.is_dir()
    }
    precious = (outside / "precious.nc").read_bytes()

    code = export.main([str(tmp_path / "data"), "-o", str(target), "--single"])

    err = capsys.readouterr().err
    assert (outside / "precious.nc").read_bytes() == precious
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".part") and not p.is_symlink()]
    if replaced:
        assert code == 0 and "ERROR" not in err
        assert not target.is_symlink()
        assert export.read_export(target).sizes["time"] > 0
    else:
        assert code == 1
        assert err.count("ERROR") == 1 and str(target) in err and "not replaced" in err
        for p, before in kept.items():
            assert (os.readlink(p) if p.is_symlink() else p.read_bytes()) == before
        assert target.is_dir() == (plant == "a directory")
    if plant == "a link at the old temporary name":
        assert os.readlink(tmp_path / "out.nc.part") == str(outside / "precious.nc")

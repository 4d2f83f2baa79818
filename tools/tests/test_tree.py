"""Trees read by time: recording order, a range that starts and ends inside files, gaps and
restarts left as they are, the values the single-file reader gives, and the memory a
range costs."""

import io
import os
import sys
import warnings
import tracemalloc

import numpy as np
import pytest

import radarfiles
from radarfiles import recording_key, recording_order
from filewriter import Experiment, dc_spectra_experiment, file_bytes, raw16_block, spectra_block
from synthetic import write_spectra_day


@pytest.mark.parametrize(
    "shuffled,expected",
    [
        # The writer goes on past _99: the suffix is a number, not text.
        (
            [
                "d2026347_100/P2026347000.pdata",
                "d2026347_11/P2026347999.pdata",
                "d2026347_99/P2026347000.pdata",
                "d2026347/P2026347999.pdata",
                "d2026346/P2026346005.pdata",
                "d2027001/P2027001000.pdata",
            ],
            [
                "d2026346/P2026346005.pdata",
                "d2026347/P2026347999.pdata",
                "d2026347_11/P2026347999.pdata",
                "d2026347_99/P2026347000.pdata",
                "d2026347_100/P2026347000.pdata",
                "d2027001/P2027001000.pdata",
            ],
        ),
        # Day and experiment directories: the suffix sits on the experiment directory.
        (
            [
                "d2024123/RUN1_01/D2024123000.r",
                "d2024123/RUN1/D2024123999.r",
                "d2024123/RUN1_100/D2024123000.r",
                "d2024123/RUN1_02/D2024123000.r",
            ],
            [
                "d2024123/RUN1/D2024123999.r",
                "d2024123/RUN1_01/D2024123000.r",
                "d2024123/RUN1_02/D2024123000.r",
                "d2024123/RUN1_100/D2024123000.r",
            ],
        ),
        # Neither per-day nor name directories: files in the base, then "_01", "_02" ...
        (
            ["_02/D2024123000.r", "D2024123999.r", "_01/D2024123000.r", "notes.r"],
            ["D2024123999.r", "_01/D2024123000.r", "_02/D2024123000.r", "notes.r"],
        ),
    ],
)
def test_recording_order(tmp_path, shuffled, expected):
    # The base directory's own name ends in digits: it must not count as a suffix.
    base = tmp_path / "radar_2024"
    for rel in shuffled:
        (base / rel).parent.mkdir(parents=True, exist_ok=True)
        (base / rel).write_bytes(b"")
    got = [os.path.relpath(p, base) for p in radarfiles.data_files(base)]
    assert got == expected
    assert recording_order([str(base / p) for p in shuffled], root=base) == [
        str(base / p) for p in expected
    ]
    assert recording_key("x/d2026347_100/P2026347000.pdata")[:5] == (0, 2026, 347, 100, 0)


T0 = 1714730400  # 2024-05-03 10:00 UTC, 05:00 at the station (300 minutes west)


def raw_tree(root):
    """Two files of 3 raw blocks 2 s apart, a 60 s pause, and a restart in a new file with
    one block. Every sample names its block: real = block index overall."""
    exp = Experiment(samples=6, profiles=4, channels=2, blocks_per_file=3)
    exp.block_bytes = 4 * 6 * 2 * 4
    day = root / "d2024124"
    day.mkdir(parents=True)
    starts, k = [(T0, 3), (T0 + 6, 3), (T0 + 72, 1)], 0
    for n, (t0, count) in enumerate(starts):
        blocks = []
        for _ in range(count):
            blocks.append(raw16_block(np.full((4, 6, 2), k + 1j * np.arange(6)[None, :, None])))
            k += 1
        (day / f"D2024124{n:03d}.r").write_bytes(file_bytes(exp, blocks, t0=t0, dt=2))
    return day


def test_raw_range_inside_files_with_a_gap_and_restart(tmp_path):
    raw_tree(tmp_path)
    everything = radarfiles.open_tree(tmp_path)
    assert everything.samples.shape == (7, 4, 6, 2)
    np.testing.assert_array_equal(everything.samples.real[:, 0, 0, 0], np.arange(7))
    # Blocks at T0+2.137 ... T0+10.274: the range starts in file 0 and ends in file 1.
    ds = radarfiles.open_tree(tmp_path, start=T0 + 1, end="2024-05-03T10:00:09+00:00")
    np.testing.assert_array_equal(ds.samples.real[:, 0, 0, 0], [1, 2, 3, 4])
    assert list(ds.file.values) == ["d2024124/D2024124000.r"] * 2 + ["d2024124/D2024124001.r"] * 2
    assert list(ds.block.values) == [1, 2, 0, 1]
    # The pause stays a pause: times are the blocks' own, nothing is filled in.
    t = (everything.time.values - np.datetime64("2024-05-03T10:00:00")) / np.timedelta64(1, "ms")
    np.testing.assert_array_equal(t, [0, 2137, 4274, 6000, 8137, 10274, 72000])
    local = everything.local_time.values[0]
    assert local == np.datetime64("2024-05-03T05:00:00") and everything.utc_offset[0] == -300
    # The same values as the single-file reader.
    for n in range(3):
        f = radarfiles.read_file(tmp_path / "d2024124" / f"D2024124{n:03d}.r")
        part = everything.samples.values[everything.file.values == f"d2024124/D2024124{n:03d}.r"]
        np.testing.assert_array_equal(part, f.raw)
    assert everything.height.attrs["units"] == "km"
    with pytest.raises(ValueError, match="ends .* before it starts"):
        radarfiles.open_tree(tmp_path, start=T0 + 10, end=T0)
    empty = radarfiles.open_tree(tmp_path, start=T0 + 20, end=T0 + 30)
    assert empty.sizes["time"] == 0 and empty.samples.shape == (0, 4, 6, 2)


@pytest.mark.parametrize("incoh,groups,F", [(True, 1, 4), (False, 2, 4), (True, 1, 5)])
def test_spectra_equal_the_file_reader_shifted(tmp_path, incoh, groups, F):
    H, L = 3, F * groups
    exp = dc_spectra_experiment(H, F, groups, incoh_int=8 if incoh else 0, blocks_per_file=2)
    rng = np.random.default_rng(2)
    day = tmp_path / "d2024124"
    day.mkdir()
    for n in range(2):
        blocks = [
            spectra_block(
                rng.random((2, H, L)),
                rng.standard_normal((1, H, L)) * 1j,
                rng.standard_normal(2 * H) + 0j,
            )
            for _ in range(2)
        ]
        (day / f"P2024124{n:03d}.pdata").write_bytes(file_bytes(exp, blocks, t0=T0 + 10 * n))
    ds = radarfiles.open_tree(tmp_path, kind="spectra")
    files = [radarfiles.read_file(p) for p in radarfiles.data_files(tmp_path)]
    self_ref = np.fft.fftshift(np.concatenate([f.self_spectra for f in files]), axes=-1)
    cross_ref = np.fft.fftshift(np.concatenate([f.cross_spectra for f in files]), axes=-1)
    np.testing.assert_array_equal(ds.self_spectra.values, self_ref)
    np.testing.assert_array_equal(ds.cross_spectra.values, cross_ref)
    np.testing.assert_array_equal(ds.dc.values, np.concatenate([f.dc for f in files]))
    np.testing.assert_allclose(ds.doppler.values, files[0].header.doppler_hz())
    np.testing.assert_allclose(ds.height.values, 1.0 + 0.15 * np.arange(H), rtol=1e-6)
    assert list(ds.channel.values) == [0, 1] and list(ds.pair.values) == ["0-1"]
    assert ("group" in ds.dims) == (groups > 1)
    # Transform order: the stored values as they are, and sorting by Doppler centres them.
    natural = radarfiles.open_tree(tmp_path, kind="spectra", centre=False)
    np.testing.assert_array_equal(
        natural.self_spectra.values, np.concatenate([f.self_spectra for f in files])
    )
    np.testing.assert_array_equal(natural.sortby("doppler").cross_spectra.values, cross_ref)
    assert ds.attrs["fft_points"] == F and ds.attrs["ipp_km"] == 90.0


@pytest.mark.parametrize("kind", ["raw", "spectra"])
def test_dataset_equals_the_one_the_general_constructor_makes(tmp_path, monkeypatch, kind):
    # The reader puts its Dataset together directly; the general constructor must give the
    # same variables, order, indexes and attributes (raw with codes, spectra with groups
    # and the channel DC).
    import xarray as xr
    from radarfiles import tree

    if kind == "raw":
        exp = Experiment(samples=6, profiles=4, channels=2, blocks_per_file=3, code_type=1)
        exp.code_words, exp.bauds = [[0b1101], [0b0010]], 4
        exp.block_bytes = 4 * 6 * 2 * 4
        blocks = [raw16_block(np.full((4, 6, 2), k + 1j)) for k in range(3)]
        name = "D2024124{:03d}.r"
    else:
        H, F = 3, 4
        exp = dc_spectra_experiment(H, F, groups=2)
        rng = np.random.default_rng(3)
        blocks = [
            spectra_block(
                rng.random((2, H, 2 * F)), rng.random((1, H, 2 * F)) + 1j, np.ones(2 * H) + 0j
            )
            for _ in range(3)
        ]
        name = "P2024124{:03d}.pdata"
    day = tmp_path / "d2024124"
    day.mkdir()
    for n in range(2):
        (day / name.format(n)).write_bytes(file_bytes(exp, blocks, t0=T0 + 10 * n, dt=2))
    direct = radarfiles.open_tree(tmp_path)
    monkeypatch.setattr(tree, "_assemble", lambda d, c, a: xr.Dataset(d, c, a))
    general = radarfiles.open_tree(tmp_path)
    xr.testing.assert_identical(direct, general)
    for view in (lambda ds: ds.variables, lambda ds: ds.sizes, lambda ds: ds.xindexes):
        assert list(view(direct)) == list(view(general))
    assert ("code" in direct) == (kind == "raw") and ("dc" in direct) == (kind == "spectra")
    picked = direct.sel(time=direct.time.values[4], height=direct.height.values[1])
    xr.testing.assert_identical(
        picked, general.sel(time=general.time.values[4], height=general.height.values[1])
    )


def test_tree_faults_are_named(tmp_path):
    day = raw_tree(tmp_path)
    (day / "D2024124001.r").write_bytes(b"\x00" * 10)  # cut in its first header
    with pytest.warns(UserWarning, match="D2024124001.r: skipped"):
        ds = radarfiles.open_tree(tmp_path)
    assert ds.sizes["time"] == 4
    with pytest.raises(FileNotFoundError, match="no spectra data files"):
        radarfiles.open_tree(tmp_path, kind="spectra")
    write_spectra_day(tmp_path, hours=0.1, gap=None)
    with pytest.raises(ValueError, match="holds raw and spectra files"):
        radarfiles.open_tree(tmp_path)


def test_an_hour_of_a_day_costs_only_that_hour(tmp_path):
    exp, times = write_spectra_day(tmp_path, hours=6, cadence=30, gap=None, blocks_per_file=20)
    start = np.datetime64(int(times[0] + 2 * 3600), "s")
    tracemalloc.start()
    ds = radarfiles.open_tree(tmp_path, start=start, end=start + np.timedelta64(1, "h"))
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert ds.sizes["time"] == 120
    hour = ds.self_spectra.nbytes + ds.cross_spectra.nbytes
    assert peak < 1.5 * hour + (1 << 20), (peak, hour)


def test_one_block_ranges_over_every_neighbouring_pair(tmp_path):
    # 40 blocks 1.379 s apart in files of 7: milliseconds of every kind, and pairs that
    # straddle two files. [t_i, t_i+1) holds block i and nothing else, whichever way the
    # two times are given: the Dataset's own times, the header seconds as a float, or text.
    exp = Experiment(samples=6, profiles=4, channels=2, blocks_per_file=7)
    exp.block_bytes = 4 * 6 * 2 * 4
    day = tmp_path / "d2024124"
    day.mkdir()
    block = raw16_block(np.zeros((4, 6, 2)))
    for n in range(6):
        t0 = T0 + n * 7 * 1.379
        data = file_bytes(exp, [block] * 7, t0=int(t0), dt=0)
        (day / f"D2024124{n:03d}.r").write_bytes(data)
    # file_bytes gives block k the milliseconds (137 k) % 1000; spread them over the run
    # by rewriting each block's time fields in place.
    want = [T0 * 1000 + 1379 * k for k in range(42)]
    for n in range(6):
        path = day / f"D2024124{n:03d}.r"
        f = radarfiles.read_file(path)
        buf = bytearray(path.read_bytes())
        for k, b in enumerate(f.blocks):
            ms = want[7 * n + k]
            buf[b.offset + 10 : b.offset + 16] = (ms // 1000).to_bytes(4, "little") + (
                ms % 1000
            ).to_bytes(2, "little")
        path.write_bytes(bytes(buf))
    everything = radarfiles.open_tree(tmp_path)
    times = everything.time.values
    np.testing.assert_array_equal(times.astype("datetime64[ms]").astype(np.int64), want)
    seconds = [
        h.utc_seconds
        for p in radarfiles.data_files(tmp_path)
        for h in (b.header for b in radarfiles.read_file(p).blocks)
    ]
    texts = [str(t.astype("datetime64[ms]")) for t in times]
    for given in (times, seconds, texts):
        for i in range(len(times) - 1):
            one = radarfiles.open_tree(tmp_path, start=given[i], end=given[i + 1])
            assert list(one.time.values) == [times[i]], (given[i], i)


def test_heights_are_the_decimals_they_stand_for(tmp_path):
    # A resolution of 0.15 km is 0.15000000596 in single precision; the error must not
    # grow with the height index, and 6.0 km must be selectable by value.
    exp = Experiment(
        samples=40,
        profiles=4,
        channels=2,
        windows=[(1.5, 0.15, 40)],
        data_windows=[(1.5, 0.15, 40)],
        blocks_per_file=1,
    )
    exp.block_bytes = 4 * 40 * 2 * 4
    (tmp_path / "D2024124000.r").write_bytes(
        file_bytes(exp, [raw16_block(np.ones((4, 40, 2)))], t0=T0)
    )
    ds = radarfiles.open_tree(tmp_path)
    assert ds.height.dtype == np.float64
    assert ds.height.values.tolist() == [round(1.5 + 0.15 * k, 6) for k in range(40)]
    assert ds.sel(height=6.0).samples.shape == (1, 4, 2)


@pytest.mark.parametrize("centre", [True, False])
@pytest.mark.parametrize("piece_blocks", [1, 2, 100])
@pytest.mark.parametrize(
    "fault,want",
    [
        (None, 15),
        # Files whose first and last blocks lie in the range have their other headers read
        # with the data; one of those outside the range must still be left out ...
        ("time", 14),
        # ... and a break in the chain still reported, with the blocks from there on.
        ("number", 12),
    ],
)
def test_headers_read_with_the_data_choose_as_reading_them_first(
    tmp_path, monkeypatch, recwarn, centre, piece_blocks, fault, want
):
    F, H = 4, 3
    exp = dc_spectra_experiment(H, F, incoh_int=8, blocks_per_file=5)
    rng = np.random.default_rng(3)
    day = tmp_path / "d2024124"
    day.mkdir()
    for n in range(3):
        blocks = [
            spectra_block(
                rng.random((2, H, F)),
                rng.standard_normal((1, H, F)) * 1j,
                rng.standard_normal(2 * H) + 0j,
            )
            for _ in range(5)
        ]
        (day / f"P2024124{n:03d}.pdata").write_bytes(file_bytes(exp, blocks, t0=T0 + 10 * n))
    middle = day / "P2024124001.pdata"
    if fault:
        b = radarfiles.read_file(middle).blocks[2].offset
        buf = bytearray(middle.read_bytes())
        if fault == "time":
            buf[b + 10 : b + 14] = (T0 + 10**6).to_bytes(4, "little")
        else:
            buf[b + 6 : b + 10] = (9).to_bytes(4, "little")
        middle.write_bytes(bytes(buf))
    stride = 24 + exp.block_bytes
    monkeypatch.setattr(radarfiles.tree, "_PIECE_BYTES", piece_blocks * stride)
    start, end = T0 - 5, T0 + 1000
    reads, read = [], radarfiles.tree._rescanned
    monkeypatch.setattr(
        radarfiles.tree, "_rescanned", lambda fb, *a: reads.append(fb.path) or read(fb, *a)
    )
    ds = radarfiles.open_tree(tmp_path, start=start, end=end, centre=centre)
    # Clean files are read once; a fault found in the headers read with the data costs
    # its file a second read, every header first.
    assert reads == ([] if fault is None else [str(middle)])
    warned = [str(w.message) for w in recwarn]
    assert ds.sizes["time"] == want
    assert len(warned) == (fault == "number"), warned
    files = sorted(set(ds.file.values))
    eager = radarfiles.tree._open_files(
        [tmp_path / f for f in files], start, end, None, centre, tmp_path, defer=False
    )
    for name in ("self_spectra", "cross_spectra", "dc", "time", "block", "file"):
        np.testing.assert_array_equal(ds[name].values, eager[name].values, err_msg=name)
    first = radarfiles.read_file(day / "P2024124000.pdata")
    shifted = np.fft.fftshift(first.self_spectra, axes=-1) if centre else first.self_spectra
    np.testing.assert_array_equal(ds.self_spectra.values[:5], shifted)


def test_reads_share_no_coordinate_a_caller_can_change(tmp_path):
    raw_tree(tmp_path)
    first = radarfiles.open_tree(tmp_path)
    first.height.attrs["units"] = "m"
    first.channel.attrs.clear()
    second = radarfiles.open_tree(tmp_path, start=T0 + 1)
    assert second.height.attrs["units"] == "km" and second.channel.attrs["units"] == "1"
    np.testing.assert_array_equal(second.height.values, first.height.values)
    assert second.sel(channel=1).samples.shape == (6, 4, 6)


def test_files_of_a_range_are_found_from_few_first_headers(tmp_path, monkeypatch):
    # 60 files of a day with a gap, the newest just created (no header yet): every range
    # gives the blocks a read of the whole tree gives, from a handful of first headers.
    exp, times = write_spectra_day(tmp_path, hours=10, cadence=60, blocks_per_file=10)
    day = next(tmp_path.iterdir())
    (day / "P2024124999.pdata").write_bytes(b"")
    everything = radarfiles.open_tree(tmp_path)
    read, first_time = [], radarfiles.tree._first_time
    monkeypatch.setattr(radarfiles.tree, "_first_time", lambda p: read.append(p) or first_time(p))
    for start, end in [(0, 1), (2.2, 3.1), (1.999, 2.6), (9.5, 20), (-1, 0.01), (11, 12)]:
        t0, t1 = (np.datetime64(int((times[0] + h * 3600) * 1e9), "ns") for h in (start, end))
        read.clear()
        ds = radarfiles.open_tree(tmp_path, start=t0, end=t1)
        want = everything.time.values[(everything.time.values >= t0) & (everything.time < t1)]
        np.testing.assert_array_equal(ds.time.values, want)
        assert len(set(read)) <= 2 * np.log2(61) + 2, (start, end, len(set(read)))


@pytest.mark.parametrize("right", [True, False])
def test_the_search_for_a_range_ends_where_a_bisection_does(right):
    import bisect

    from hypothesis import given, settings, strategies as st

    @settings(max_examples=500, deadline=None)
    @given(st.lists(st.integers(0, 10**6)), st.integers(-1, 10**6 + 1), st.booleans())
    def check(keys, value, repeated):
        keys = sorted(keys if not repeated else [k // 10**5 * 10**5 for k in keys])
        want = (bisect.bisect_right if right else bisect.bisect_left)(keys, value)
        assert radarfiles.tree._search(len(keys), keys.__getitem__, value, right) == want

    check()


@pytest.mark.parametrize("centre", [True, False])
@pytest.mark.parametrize("change", ["removed", "cut", "cut on every read"])
def test_a_file_that_changes_between_choice_and_copy(tmp_path, monkeypatch, change, centre):
    # An archive tidied while it is read: a file goes or shrinks after its blocks were
    # chosen. The read chooses again and gives what the tree now holds; a file that keeps
    # changing ends the read with an error that names it.
    exp, times = write_spectra_day(tmp_path, hours=1, cadence=60, gap=None)
    victim = str(next(tmp_path.iterdir()) / "P2024124002.pdata")
    copy = radarfiles.tree._copy_file

    def changing(fb, *args):
        if fb.path == victim and os.path.exists(victim):
            if change == "removed":
                os.unlink(victim)
            else:
                size = os.path.getsize(victim)
                os.truncate(victim, size - 100 if change == "cut" else size // 2)
        return copy(fb, *args)

    monkeypatch.setattr(radarfiles.tree, "_copy_file", changing)
    if change == "cut on every read":
        with pytest.raises(radarfiles.tree.ChangedWhileRead, match="P2024124002.pdata: could"):
            radarfiles.open_tree(tmp_path, centre=centre)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = radarfiles.open_tree(tmp_path, centre=centre)
    monkeypatch.setattr(radarfiles.tree, "_copy_file", copy)
    after = radarfiles.open_tree(tmp_path, centre=centre)
    assert ds.sizes["time"] == after.sizes["time"] == 60 - (10 if change == "removed" else 1)
    for name in ("time", "file", "self_spectra", "cross_spectra"):
        np.testing.assert_array_equal(ds[name].values, after[name].values, err_msg=name)
    assert [str(w.message).count("P2024124002") for w in caught] == (
        [1] if change == "removed" else []
    )


def test_export_names_a_file_that_changes_while_it_is_written_out(tmp_path, monkeypatch):
    from radarfiles import export

    exp, times = write_spectra_day(tmp_path / "tree", hours=1, cadence=60, gap=None)
    out = tmp_path / "day.nc"
    export.export(tmp_path / "tree", out, single=True)
    earlier = out.read_bytes()
    victim = next((tmp_path / "tree").iterdir()) / "P2024124003.pdata"
    copy = radarfiles.tree._copy_file

    def shrinking(fb, *args):
        if fb.path == str(victim):
            os.truncate(victim, 1000)
        return copy(fb, *args)

    monkeypatch.setattr(radarfiles.tree, "_copy_file", shrinking)
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    assert export.main([str(tmp_path / "tree"), "-o", str(out), "--single"]) == 1
    assert err.getvalue().startswith(f"ERROR {victim}: could not be read after"), err.getvalue()
    assert out.read_bytes() == earlier and sorted(os.listdir(tmp_path)) == ["day.nc", "tree"]

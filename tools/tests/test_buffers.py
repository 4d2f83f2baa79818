"""Result memory handed out again: never while any view of an array still uses it, and no
more of it kept than the limit."""

import numpy as np

import radarfiles
from radarfiles import buffers
from synthetic import write_spectra_day


def test_memory_comes_back_only_when_its_last_view_is_gone():
    r = buffers.Recycler(keep_bytes=50_000, smallest=1000)
    a = r.empty((100, 50), np.float32)
    a[...] = 1
    view = a[10:20, ::2].T  # a view of a view: it alone must keep the memory in use
    del a
    assert r.free_bytes() == 0
    b = r.empty((100, 50), np.float32)
    assert not np.shares_memory(b, view)
    b[...] = 2
    assert np.all(view == 1)
    del view
    assert r.free_bytes() == 20_000
    # A block serves requests from half its size up; smaller ones get new memory.
    small = r.empty((10, 50), np.float32)
    assert r.free_bytes() == 20_000 and small.shape == (10, 50)
    c = r.empty((60, 50), np.complex64)
    assert r.free_bytes() == 20_000  # 24 000 bytes: more than the free block holds
    d = r.empty((2, 30, 50), np.float32)
    assert r.free_bytes() == 0 and d.shape == (2, 30, 50)
    # Only the newest blocks up to the limit are kept: of b, c and d's 64 000 bytes, c's
    # and d's.
    del b, c, d
    assert r.free_bytes() == 24_000 + 20_000
    assert r.empty((3, 3), np.int8).base is None  # below the smallest size: numpy's own


def test_a_read_does_not_reuse_what_an_earlier_result_still_holds(tmp_path, monkeypatch):
    monkeypatch.setattr(buffers, "RESULTS", buffers.Recycler(smallest=0))
    exp, times = write_spectra_day(tmp_path, hours=1, cadence=60, gap=None)
    first = radarfiles.open_tree(tmp_path, end=times[0] + 1800)
    kept = first.self_spectra[5:9]
    expected = kept.values.copy()
    del first
    second = radarfiles.open_tree(tmp_path, start=times[0] + 1800)
    assert not np.shares_memory(second.self_spectra.values, kept.values)
    np.testing.assert_array_equal(kept.values, expected)
    del kept, second
    assert buffers.RESULTS.free_bytes() > 0
    again = radarfiles.open_tree(tmp_path, end=times[0] + 1800)
    np.testing.assert_array_equal(again.self_spectra[5:9].values, expected)

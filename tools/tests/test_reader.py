"""The reader against files built field by field from the byte layout: every header field,
raw sample order, both spectra layouts, the channel DC tail and the faults it must name."""

import datetime as dt

import numpy as np
import pytest

import radarfiles
from radarfiles import FormatError, read_file
from filewriter import Experiment, file_bytes, raw16_block, spectra_block

# The 13-baud code +1 +1 +1 +1 +1 -1 -1 +1 +1 -1 +1 -1 +1 packs into the word 0x1F35.
BARKER13 = [1, 1, 1, 1, 1, -1, -1, 1, 1, -1, 1, -1, 1]


def raw_samples(P, H, C, block):
    """Each sample names its position: real = 1000 block + 100 p + 10 h + c, imag = -c - 1."""
    p, h, c = np.meshgrid(np.arange(P), np.arange(H), np.arange(C), indexing="ij")
    return (1000 * block + 100 * p + 10 * h + c) + 1j * (-c - 1)


@pytest.fixture
def raw_file(tmp_path):
    exp = Experiment(
        samples=6,
        profiles=4,
        channels=2,
        ipp=150.0,
        txa=1.2,
        txb=0.5,
        code_type=2,
        bauds=13,
        code_words=[[0x1F35], [0x00CA]],
        windows=[(10.0, 0.15, 6)],
        taus=[15.0, 22.5],
        line5=3,
        line6=4,
        data_windows=[(10.0, 0.15, 6)],
        flags=0x80,
        blocks_per_file=3,
        out_profiles=4,
        coh_int=1,
    )
    exp.block_bytes = 4 * 6 * 2 * 4
    blocks = [raw16_block(raw_samples(4, 6, 2, b)) for b in range(3)]
    path = tmp_path / "D2024124000.r"
    path.write_bytes(file_bytes(exp, blocks, t0=1714730400, dt=2, tz=300, dst=1))
    return path


def test_raw_file_headers_every_field(raw_file):
    f = read_file(raw_file)
    s, rc, pr = f.header.system, f.header.rc, f.header.processing
    assert (s.size, s.samples, s.profiles, s.channels, s.adc_resolution, s.pci_dio_bus_width) == (
        24,
        6,
        4,
        2,
        12,
        32,
    )
    assert rc.size == 116 + 12 + 8 + 8 + 4 * 2
    assert (
        rc.experiments,
        rc.ntx,
        rc.num_windows,
        rc.num_taus,
        rc.code_type,
        rc.line6_function,
        rc.line5_function,
    ) == (1, 1, 1, 2, 2, 4, 3)
    assert (rc.ipp_km, rc.txa, rc.txb, rc.clock) == (150.0, pytest.approx(1.2), 0.5, 8.0)
    assert rc.pulse_sel_tr == b"1\r\n".ljust(20, b"\0")
    assert rc.pulse_sel_txa[:3] == b"2\r\n" and rc.pulse_sel_txb == bytes(20)
    assert rc.windows[0].h0 == 10.0 and rc.windows[0].count == 6
    np.testing.assert_allclose(rc.taus, [15.0, 22.5])
    assert rc.num_codes == 2 and rc.num_bauds == 13
    assert rc.codes[0].tolist() == BARKER13
    assert rc.codes[1].tolist() == [-1] * 5 + [1, 1, -1, -1, 1, -1, 1, -1]  # 0x00CA
    assert pr.size == 52 and pr.exp_type == 0 and pr.data_block_bytes == 192
    assert (
        pr.out_profiles,
        pr.blocks_per_file,
        pr.num_data_windows,
        pr.process_flags,
        pr.coh_int,
        pr.incoh_int,
        pr.pairs,
    ) == (4, 3, 1, 0x80, 1, 1, [])
    assert f.header.size == 24 + 24 + rc.size + pr.size
    np.testing.assert_allclose(f.header.heights_km, 10.0 + 0.15 * np.arange(6), rtol=1e-6)


def test_raw_blocks_times_and_sample_order(raw_file):
    f = read_file(raw_file)
    assert f.kind == "raw" and len(f.blocks) == 3 and f.tail_bytes == 0
    assert [b.header.block_number for b in f.blocks] == [0, 1, 2]
    assert [b.header.header_size for b in f.blocks] == [f.header.size, 24, 24]
    np.testing.assert_allclose(f.times, [1714730400.0, 1714730402.137, 1714730404.274])
    h = f.blocks[1].header
    assert (h.time_zone, h.dst, h.milliseconds) == (300, 1, 137)
    # 300 minutes west with daylight saving in effect: UTC-4.
    assert h.local.utcoffset() == dt.timedelta(hours=-4)
    assert h.utc == dt.datetime(2024, 5, 3, 10, 0, 2, 137000, tzinfo=dt.timezone.utc)

    raw = f.raw
    assert raw.shape == (3, 4, 6, 2) and raw.dtype == np.complex64
    for b in range(3):
        np.testing.assert_array_equal(raw[b], raw_samples(4, 6, 2, b).astype(np.complex64))
    pairs = read_file(raw_file, int16_pairs=True).raw
    assert pairs.dtype == np.int16 and pairs.shape == (3, 4, 6, 2, 2)
    assert pairs[2, 3, 5, 1].tolist() == [2000 + 300 + 50 + 1, -2]


def spectra_experiment(incoh, groups, F=4, H=3, dc=True, proc_codes=True):
    pairs = [(0, 0), (1, 1), (0, 1)]
    flags = (
        0x4 | 0x400 | (0x8 if incoh else 0) | (0x8000 if dc else 0) | (0x20000 if proc_codes else 0)
    )
    exp = Experiment(
        samples=H,
        profiles=F * groups,
        channels=2,
        ipp=90.0,
        windows=[(0.0, 0.15, H)],
        data_windows=[(0.0, 0.15, H)],
        exp_type=1,
        flags=flags,
        pairs=pairs,
        out_profiles=F,
        incoh_int=8 if incoh else 1,
        process_codes=[[1.0, -1.0, 0.5]] if proc_codes else [],
    )
    L = F if incoh else F * groups
    exp.block_bytes = (2 * H * L + 2 * H * L) * 4 + (8 * 2 * H if dc else 0)
    return exp, L


@pytest.mark.parametrize("incoh,groups", [(True, 2), (False, 1), (False, 2)])
def test_spectra_split_by_pairs_with_dc(tmp_path, incoh, groups):
    F, H = 4, 3
    exp, L = spectra_experiment(incoh, groups, F, H)
    rng = np.random.default_rng(7)
    self_part = rng.random((2, H, L)).astype(np.float32)
    cross_part = rng.standard_normal((1, H, L)) + 1j * rng.standard_normal((1, H, L))
    dc = np.arange(2 * H) + 0.5j
    path = tmp_path / "P2024124003.pdata"
    path.write_bytes(file_bytes(exp, [spectra_block(self_part, cross_part, dc)] * 2))

    f = read_file(path)
    lay = f.header.layout
    assert f.kind == "spectra" and lay.self_pairs == [(0, 0), (1, 1)]
    assert lay.cross_pairs == [(0, 1)] and lay.fft_points == F
    assert f.header.processing.process_codes.tolist() == [[1.0, -1.0, 0.5]]
    shape = (H, F) if incoh or groups == 1 else (H, groups, F)
    assert f.self_spectra.shape == (2, 2) + shape
    assert f.cross_spectra.shape == (2, 1) + shape and f.cross_spectra.dtype == np.complex64
    np.testing.assert_array_equal(f.self_spectra[1].reshape(2, H, L), self_part)
    np.testing.assert_allclose(f.cross_spectra[0].reshape(1, H, L), cross_part, rtol=1e-6)
    # DC entry c x H + h -> (channel, height).
    np.testing.assert_array_equal(f.dc[0], dc.reshape(2, H).astype(np.complex64))
    # Doppler axis: prf = c / (2 IPP) / coherent integrations, bins fftshifted.
    prf = 299792.458 / 180.0
    np.testing.assert_allclose(f.header.doppler_hz(), np.array([-2, -1, 0, 1]) * prf / 4)


@pytest.mark.parametrize(
    "bauds,code",
    [
        (13, BARKER13),
        (40, [1, -1, 1, 1, -1, -1, -1, 1] + [1] * 31 + [-1]),
        (32, [-1] * 31 + [1]),
        (33, [1] + [-1] * 32),
    ],
)
def test_code_words_round_trip(bauds, code):
    words = radarfiles.pack_codes([code])
    assert words.shape == (1, (bauds + 31) // 32)
    assert radarfiles.unpack_codes(words, bauds)[0].tolist() == code
    if bauds == 13:
        assert words[0, 0] == 0x1F35
    if bauds == 40:
        assert words[0, 0] == 0b10110001  # the first 8 bauds in the low bits of word 0
    if bauds == 33:
        assert words[0].tolist() == [1, 0]


def test_faults_are_named(raw_file):
    good = raw_file.read_bytes()
    cases = {
        "version": (good[:4] + (7).to_bytes(2, "little") + good[6:], "format version 7"),
        "header size": ((999).to_bytes(4, "little") + good[4:], "first header size 999"),
        "cut": (good[:-10], "block 2 at byte"),
        "block number": None,
    }
    # The second block renumbered 5.
    first_size = int.from_bytes(good[:4], "little")
    second = first_size + 192
    cases["block number"] = (
        good[: second + 6] + (5).to_bytes(4, "little") + good[second + 10 :],
        "numbered 5, expected 1",
    )
    for name, (data, text) in cases.items():
        raw_file.write_bytes(data)
        with pytest.raises(FormatError, match=text):
            read_file(raw_file)
    raw_file.write_bytes(good[:-10])
    f = read_file(raw_file, allow_truncated=True)
    assert len(f.blocks) == 2 and f.tail_bytes == 24 + 192 - 10

"""A small writer of data files for the tests, written from the byte layout field by field
(independent of the reader), so reader and checker can be tried on files with known
contents and on deliberately broken ones."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

import numpy as np


@dataclass
class Experiment:
    samples: int = 6
    profiles: int = 4
    channels: int = 2
    adc: int = 12
    bus: int = 32
    experiments: int = 1
    ntx: int = 1
    ipp: float = 150.0
    txa: float = 1.2
    txb: float = 0.0
    code_type: int = 0
    line6: int = 0
    line5: int = 0
    clock: float = 8.0
    pulse_tr: bytes = b"1\r\n"
    pulse_txa: bytes = b"2\r\n"
    pulse_txb: bytes = b""
    windows: list = field(default_factory=lambda: [(0.0, 0.15, 6)])
    taus: list = field(default_factory=list)
    code_words: list = field(default_factory=list)  # per code, its u32 words
    bauds: int = 0
    exp_type: int = 0
    block_bytes: int = 0  # 0: computed by the caller through data_bytes()
    out_profiles: int = 4
    blocks_per_file: int = 3
    data_windows: list = field(default_factory=lambda: [(0.0, 0.15, 6)])
    flags: int = 0x80
    coh_int: int = 1
    incoh_int: int = 1
    pairs: list = field(default_factory=list)
    process_codes: list = field(default_factory=list)  # rows of floats

    def rc_bytes(self) -> bytes:
        head = struct.pack(
            "<3I3f5If2I",
            0,
            self.experiments,
            self.ntx,
            self.ipp,
            self.txa,
            self.txb,
            len(self.windows),
            len(self.taus),
            self.code_type,
            self.line6,
            self.line5,
            self.clock,
            0,
            0,
        )
        sel = b"".join(s.ljust(20, b"\0") for s in (self.pulse_tr, self.pulse_txa, self.pulse_txb))
        body = b"".join(struct.pack("<ffi", *w) for w in self.windows)
        body += b"".join(struct.pack("<f", t) for t in self.taus)
        if self.code_type:
            body += struct.pack("<2I", len(self.code_words), self.bauds)
            body += b"".join(struct.pack("<I", w) for code in self.code_words for w in code)
        total = head + sel + body
        return struct.pack("<I", len(total)) + total[4:]

    def proc_bytes(self) -> bytes:
        body = b"".join(struct.pack("<ffi", *w) for w in self.data_windows)
        body += b"".join(struct.pack("<2B", *p) for p in self.pairs)
        if self.flags & 0x20000:
            body += struct.pack("<2I", len(self.process_codes), len(self.process_codes[0]))
            body += b"".join(struct.pack("<f", v) for row in self.process_codes for v in row)
        size = 40 + len(body)
        return (
            struct.pack(
                "<10I",
                size,
                self.exp_type,
                self.block_bytes,
                self.out_profiles,
                self.blocks_per_file,
                len(self.data_windows),
                self.flags,
                self.coh_int,
                self.incoh_int,
                len(self.pairs),
            )
            + body
        )

    def first_header_tail(self) -> bytes:
        """System + radar-controller + processing headers."""
        sys_h = struct.pack(
            "<6I", 24, self.samples, self.profiles, self.channels, self.adc, self.bus
        )
        return sys_h + self.rc_bytes() + self.proc_bytes()


def basic_header(size, number, t=1714730400, ms=250, tz=300, dst=0, version=1103) -> bytes:
    return struct.pack("<IHIIHhhI", size, version, number, t, ms, tz, dst, 0)


def file_bytes(exp: Experiment, blocks: list, t0=1714730400, dt=2, tz=300, dst=0) -> bytes:
    """A whole file: block 0 with the experiment headers, then the others. Every data
    block must have exp.block_bytes bytes."""
    tail = exp.first_header_tail()
    out = bytearray()
    for n, data in enumerate(blocks):
        assert len(data) == exp.block_bytes, (len(data), exp.block_bytes)
        size = 24 + len(tail) if n == 0 else 24
        out += basic_header(size, n, t0 + n * dt, (n * 137) % 1000, tz, dst)
        if n == 0:
            out += tail
        out += data
    return bytes(out)


def raw16_block(samples: np.ndarray) -> bytes:
    """(profile, height, channel) complex integers -> channel-fastest int16 pairs."""
    pairs = np.stack([samples.real, samples.imag], axis=-1).astype("<i2")
    return pairs.tobytes()


def spectra_block(self_part: np.ndarray, cross_part: np.ndarray, dc=None) -> bytes:
    out = self_part.astype("<f4").tobytes() + cross_part.astype("<c8").tobytes()
    if dc is not None:
        out += dc.astype("<c8").tobytes()
    return out


def raw16_experiment(heights=6, profiles=4, blocks_per_file=3, **fields) -> Experiment:
    """Two channels of 16-bit samples, every profile stored (blocks of ``raw16_block``)."""
    exp = Experiment(
        samples=heights,
        profiles=profiles,
        channels=2,
        out_profiles=profiles,
        windows=[(0.0, 0.15, heights)],
        data_windows=[(0.0, 0.15, heights)],
        blocks_per_file=blocks_per_file,
        **fields,
    )
    exp.block_bytes = profiles * heights * 2 * 4
    return exp


def spectra_experiment(heights=6, fft_points=8, blocks_per_file=3) -> Experiment:
    """Two channels, their two self pairs and one cross pair, incoherent integration of 4,
    float spectra (blocks of ``spectra_block``)."""
    exp = Experiment(
        samples=heights,
        profiles=fft_points,
        channels=2,
        ipp=90.0,
        exp_type=1,
        windows=[(0.0, 0.15, heights)],
        data_windows=[(0.0, 0.15, heights)],
        flags=0x4 | 0x8 | 0x400,
        pairs=[(0, 0), (1, 1), (0, 1)],
        out_profiles=fft_points,
        incoh_int=4,
        blocks_per_file=blocks_per_file,
    )
    exp.block_bytes = (2 * heights * fft_points + 2 * heights * fft_points) * 4
    return exp


def dc_spectra_experiment(
    heights, fft_points, groups=1, incoh_int=0, blocks_per_file=3
) -> Experiment:
    """Two channels, their two self pairs and one cross pair, then the channel DC: float
    spectra of ``groups`` transforms per block, heights from 1 km; ``incoh_int`` > 0 marks
    them incoherently integrated that many times (blocks of ``spectra_block`` with ``dc``)."""
    exp = Experiment(
        samples=heights,
        profiles=fft_points * groups,
        channels=2,
        ipp=90.0,
        windows=[(0.0, 0.15, heights)],
        data_windows=[(1.0, 0.15, heights)],
        exp_type=1,
        flags=0x4 | 0x400 | 0x8000 | (0x8 if incoh_int else 0),
        pairs=[(0, 0), (1, 1), (0, 1)],
        out_profiles=fft_points,
        incoh_int=max(1, incoh_int),
        blocks_per_file=blocks_per_file,
    )
    exp.block_bytes = 4 * heights * fft_points * groups * 4 + 8 * 2 * heights
    return exp

#!/usr/bin/python3
"""The spectra chain of one block written plainly in numpy: the baseline the chain
benchmarks compare with.

From a raw block of 16-bit complex samples in HPCh order (height fastest, then profile,
then channel) it computes what the program stores for a spectra experiment: conversion
to complex float, the transforms of every group of F profiles per channel and height,
the channel DC (bin 0 summed over the groups), the self and cross products of the channel
pairs summed over the groups, added to the incoherent-integration accumulator.

Usage: spectra_numpy.py C H P F PAIRS [REPEATS]
  PAIRS  "0,0;1,1;0,1": self pairs first, as the program requires.
Prints one line, "seconds_per_block S": the median over REPEATS blocks (default 20),
after one block not timed.
"""

import sys
import time

import numpy as np


def make_block(C, H, P, seed=12345):
    rng = np.random.default_rng(seed)
    raw = rng.integers(-2048, 2048, size=(C, P, H, 2), dtype=np.int16)
    return raw


class Chain:
    def __init__(self, C, H, P, F, pairs):
        self.C, self.H, self.P, self.F = C, H, P, F
        self.G = P // F
        self.self_pairs = [a for a, b in pairs if a == b]
        self.cross_pairs = [(a, b) for a, b in pairs if a != b]
        self.acc_self = np.zeros((len(self.self_pairs), H, F), dtype=np.float32)
        self.acc_cross = np.zeros((len(self.cross_pairs), H, F), dtype=np.complex64)
        self.dc = np.zeros((C, H), dtype=np.complex64)

    def block(self, raw):
        C, H, F, G = self.C, self.H, self.F, self.G
        x = raw.astype(np.float32).view(np.complex64)[..., 0]  # (C, P, H), exact
        # (C, P, H) -> (C, H, G, F): profiles of one height contiguous, cut into groups.
        x = np.ascontiguousarray(x.transpose(0, 2, 1)).reshape(C, H, G, F)
        spec = np.fft.fft(x, axis=-1).astype(np.complex64)
        self.dc += spec[..., 0].sum(axis=-1)
        if self.self_pairs:
            s = spec[self.self_pairs]
            self.acc_self += (s.real * s.real + s.imag * s.imag).sum(axis=2)
        if self.cross_pairs:
            a = spec[[p[0] for p in self.cross_pairs]]
            b = spec[[p[1] for p in self.cross_pairs]]
            self.acc_cross += (a * np.conj(b)).sum(axis=2)


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    C, H, P, F = (int(v) for v in argv[1:5])
    pairs = [tuple(int(c) for c in p.split(",")) for p in argv[5].split(";") if p]
    repeats = int(argv[6]) if len(argv) > 6 else 20
    raw = make_block(C, H, P)
    chain = Chain(C, H, P, F, pairs)
    chain.block(raw)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        chain.block(raw)
        times.append(time.perf_counter() - t0)
    times.sort()
    print("seconds_per_block %.9f" % times[len(times) // 2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

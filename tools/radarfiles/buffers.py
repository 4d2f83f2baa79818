"""Memory for the arrays a read hands out, and the buffer the files are read through.

Memory new to the process costs the kernel a page fault and a page of zeros for every page
a copy first touches; in a virtual machine that costs about as much again as the copy
itself. Reading an hour after an hour, a process would pay it on every read, because the
allocator gives large freed blocks straight back to the system. So the memory of result
arrays is taken back when the last array that uses it is gone and handed out again by the
next read, up to a bounded amount; the read buffer stays with its thread.
"""

from __future__ import annotations

import os
import threading
import weakref

import numpy as np

# Arrays smaller than this are made by numpy as usual: they are not worth keeping.
SMALLEST = 1 << 20
# Freed result memory kept for the next read, at most this much in all (the newest kept).
KEEP_BYTES = 128 << 20


class Recycler:
    """Hands out arrays whose memory comes back to it once no array uses it any more.

    Each array lies in a block of raw memory reached through a memoryview, so that every
    view of the array (slices, reshapes, transposes) keeps the array's owner alive: numpy
    stops its chain of bases at the memoryview. When the owner goes, its block joins the
    free ones. A block serves a request of half its size to all of it."""

    def __init__(self, keep_bytes=KEEP_BYTES, smallest=SMALLEST):
        self.keep_bytes, self.smallest = keep_bytes, smallest
        # Blocks free for reuse, oldest first. Only single dict operations touch it, so it
        # needs no lock (a lock could be asked for again by a block freed during a
        # collection inside the locked section).
        self._free = {}

    def empty(self, shape, dtype) -> np.ndarray:
        """An uninitialised array, as numpy.empty."""
        dtype = np.dtype(dtype)
        nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        if nbytes < self.smallest:
            return np.empty(shape, dtype)
        raw = self._take(nbytes)
        if raw is None:
            raw = np.empty(nbytes, np.uint8)
        owner = np.frombuffer(memoryview(raw), np.uint8, nbytes)
        weakref.finalize(owner, self._give_back, raw).atexit = False
        return owner.view(dtype).reshape(shape)

    def free_bytes(self) -> int:
        return sum(raw.nbytes for raw in list(self._free.values()))

    def _take(self, nbytes):
        fitting = [
            (raw.nbytes, key) for key, raw in list(self._free.items()) if nbytes <= raw.nbytes
        ]
        for size, key in sorted(fitting):
            if size > 2 * nbytes:
                break
            raw = self._free.pop(key, None)
            if raw is not None:  # else another thread took it meanwhile
                return raw
        return None

    def _give_back(self, raw):
        if raw.nbytes > self.keep_bytes:
            return
        self._free[id(raw)] = raw
        while self.free_bytes() > self.keep_bytes:
            oldest = next(iter(list(self._free)), None)
            if oldest is None:
                break
            self._free.pop(oldest, None)


RESULTS = Recycler()


# A read buffer of up to this size stays with its thread for the next read.
_KEEP_SCRATCH = 8 << 20
_local = threading.local()


class Scratch:
    """A read buffer reused by the reads of one thread. Reading a piece of a file into
    memory that is already the process's, and copying it out while it is still in the
    processor's cache, costs less than mapping the file: a fresh mapping pays for every
    page it touches."""

    def __init__(self):
        self.buf = bytearray()

    def buffer(self, size) -> bytearray:
        """The buffer, at least ``size`` bytes long; its contents are the caller's until the
        next call."""
        if len(self.buf) < size:
            self.buf = bytearray(size)
        return self.buf

    def read(self, fd, offset, size):
        """``size`` bytes of ``fd`` from ``offset``, in a buffer valid until the next read."""
        self.buffer(size)
        got = os.preadv(fd, [memoryview(self.buf)[:size]], offset)
        if got != size:
            raise OSError(f"read {got} of {size} bytes at byte {offset}: the file shrank")
        return self.buf

    def trim(self):
        """Lets go of a buffer grown for outsized blocks, once the read is done."""
        if len(self.buf) > _KEEP_SCRATCH:
            self.buf = bytearray()


def scratch() -> Scratch:
    """The calling thread's read buffer."""
    s = getattr(_local, "scratch", None)
    if s is None:
        s = _local.scratch = Scratch()
    return s

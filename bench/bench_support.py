"""What the Python benchmark scripts share."""

import timeit

import numpy as np


def best_us(fn, number, rounds=7):
    """Microseconds per call of `fn`: the best of `rounds` rounds of `number` calls."""
    times = timeit.repeat(fn, number=number, repeat=rounds)
    return min(times) / number * 1e6


def aligned_bytes(nbytes, *, zeroed=True):
    """A uint8 array of `nbytes` at a 64-byte-aligned address.

    zeroed=False takes the memory as NumPy's allocator gives it, so a large
    array's pages stay untouched.
    """
    raw = (np.zeros if zeroed else np.empty)(nbytes + 64, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64
    return raw[start : start + nbytes]

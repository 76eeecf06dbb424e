"""Zero-copy hand-off speed against the peers' own hand-offs, in one run.

Run: PYTHONPATH=build/py .venv/bin/python bench/interop_bench.py
For a 1 KiB and a 1 GiB 64-byte-aligned float32 array `a` and the tensor
`t = quilix.from_numpy(a, copy=False)` over it, it times
  quilix.from_numpy(a, copy=False)  against  torch.from_numpy(a)
  numpy.from_dlpack(t)              against  numpy.from_dlpack(a)
  torch.from_dlpack(t)              against  torch.from_dlpack(a)
and prints microseconds per call (best of several rounds), each hand-off's
ratio to its peer (goal: at most 2) and the 1 GiB figure over the 1 KiB one
(goal: at most 1.5, the cost not depending on the size).
"""

import numpy as np
import torch

import quilix
from bench_support import aligned_bytes, best_us

ROUNDS = 7
NUMBER = 20000
SIZES = {"1 KiB": 1 << 10, "1 GiB": 1 << 30}


def aligned_float32(nbytes):
    """A float32 array of nbytes at a 64-byte-aligned address, untouched."""
    return aligned_bytes(nbytes, zeroed=False).view(np.float32)


def measure(a):
    t = quilix.from_numpy(a, copy=False)
    assert np.from_dlpack(t).ctypes.data == a.ctypes.data
    assert torch.from_dlpack(t).data_ptr() == a.ctypes.data

    def us(fn):
        return best_us(fn, NUMBER, ROUNDS)

    return {
        "from_numpy": (us(lambda: quilix.from_numpy(a, copy=False)),
                       us(lambda: torch.from_numpy(a))),
        "numpy.from_dlpack": (us(lambda: np.from_dlpack(t)),
                              us(lambda: np.from_dlpack(a))),
        "torch.from_dlpack": (us(lambda: torch.from_dlpack(t)),
                              us(lambda: torch.from_dlpack(a))),
    }


def main():
    results = {label: measure(aligned_float32(n)) for label, n in SIZES.items()}
    print(f"{'hand-off':20} {'size':6} {'quilix us':>10} {'peer us':>10} {'ratio':>6}")
    for name in results["1 KiB"]:
        for label in SIZES:
            ours, peer = results[label][name]
            print(f"{name:20} {label:6} {ours:10.3f} {peer:10.3f} {ours / peer:6.2f}")
        small = results["1 KiB"][name][0]
        large = results["1 GiB"][name][0]
        print(f"{name:20} 1 GiB / 1 KiB: {large / small:.2f}")


if __name__ == "__main__":
    main()

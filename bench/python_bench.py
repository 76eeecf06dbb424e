"""Construction and descriptor codec speed, side by side with NumPy.

Run: .venv/bin/python bench/python_bench.py
Each figure is the best of several timing rounds, in microseconds per call.
"""

import io
import os

# No figure here does linear algebra; NumPy's BLAS worker threads would only
# spin on the other cores and make the per-call timings swing from run to run.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import numpy.lib.format as npformat

import quilix
from bench_support import aligned_bytes, best_us

SHAPE = (8, 16, 32, 4)


def main():
    count = int(np.prod(SHAPE))
    nbytes = count * 4
    buf = aligned_bytes(nbytes)
    small = aligned_bytes(4 * 4)

    header = io.BytesIO()
    npformat.write_array_header_1_0(
        header, {"descr": "<f4", "fortran_order": False, "shape": SHAPE}
    )
    header_bytes = header.getvalue()

    def npy_header():
        f = io.BytesIO(header_bytes)
        npformat.read_magic(f)
        return npformat.read_array_header_1_0(f)

    tensor = quilix.Tensor(buf, quilix.float32, list(SHAPE))
    desc = tensor.descriptor
    encoded = desc.encode()

    rows = [
        ("numpy.lib.format header parse (.npy 1.0)", best_us(npy_header, 2000)),
        ("numpy.frombuffer(...).reshape(...)", best_us(lambda: np.frombuffer(small, np.float32).reshape(2, 2), 20000)),
        ("quilix.Descriptor.decode (rank 4)", best_us(lambda: quilix.Descriptor.decode(encoded), 20000)),
        ("quilix.Descriptor.encode (rank 4)", best_us(desc.encode, 20000)),
        ("quilix.Tensor(16-byte buffer, float32, [2, 2])", best_us(lambda: quilix.Tensor(small, quilix.float32, [2, 2]), 20000)),
        (f"numpy copy of {nbytes} bytes", best_us(lambda: np.frombuffer(buf, np.float32).copy(), 2000)),
        (f"quilix.Tensor({nbytes}-byte buffer, float32, {list(SHAPE)})", best_us(lambda: quilix.Tensor(buf, quilix.float32, list(SHAPE)), 2000)),
    ]
    width = max(len(name) for name, _ in rows)
    for name, us in rows:
        print(f"{name:<{width}}  {us:9.3f} us")

    t = dict(rows)
    frombuffer = t["numpy.frombuffer(...).reshape(...)"]
    print()
    print(f"npy header parse / Descriptor.decode: {t['numpy.lib.format header parse (.npy 1.0)'] / t['quilix.Descriptor.decode (rank 4)']:.1f}x (goal >= 100x)")
    print(f"Descriptor.decode / numpy.frombuffer+reshape: {t['quilix.Descriptor.decode (rank 4)'] / frombuffer:.2f} (goal <= 1)")
    print(f"Tensor(...) / numpy.frombuffer+reshape: {t['quilix.Tensor(16-byte buffer, float32, [2, 2])'] / frombuffer:.2f} (goal <= 2)")


if __name__ == "__main__":
    main()

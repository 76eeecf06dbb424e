"""Save and load speed of quilix files, side by side with a plain write and
read of the same buffers and with the formats a user would pick instead.

Run: .venv/bin/python bench/io_bench.py [--rounds N] [--dir DIR]
Needs the benchmark-only packages of requirements-bench.txt (safetensors);
torch and NumPy come with the development requirements. A peer whose
package is missing is skipped.

Two workloads: 512 MiB in 32 float32 tensors, and 64 MiB in 4096. Every
figure is the best of several rounds, in GB/s (10^9 bytes per second) of
tensor bytes, with the files in the page cache (each is written once before
it is timed). Saves are timed in this process; each load in a fresh process,
which is how a program meets it. The ratios compare quilix against the
plain Python write and readinto into fresh NumPy arrays, and against the
fastest peer. The peak memory of quilix.load is the growth of the fresh
process's peak resident set over what it held before the call, against the
bytes loaded.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import quilix

MiB = 1 << 20

WORKLOADS = [
    ("32 x 16 MiB", 32, 512 * MiB),
    ("4096 x 16 KiB", 4096, 64 * MiB),
]


def make_arrays(count, total):
    n = total // count // 4
    rng = np.random.default_rng(7)
    base = rng.standard_normal(n, dtype=np.float32)
    # Distinct contents per tensor without paying for count random draws.
    return {f"layer{i:05d}.weight": base + np.float32(i) for i in range(count)}


def best_seconds(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


# ---------------------------------------------------------------------------
# The contenders. Saving is timed in this process. Loading is timed in a fresh
# process per round, as a program loading its weights meets it: into memory
# the process has never touched, where the allocator has nothing to reuse.

LOADERS = r"""
import sys, time
kind, path, count, nbytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
import numpy as np
if kind == "plain":
    def load(path):
        out = []
        with open(path, "rb", buffering=0) as f:
            for _ in range(count):
                b = np.empty(nbytes // 4, dtype=np.float32)
                f.readinto(memoryview(b).cast("B"))
                out.append(b)
        return out
elif kind == "quilix":
    import quilix
    load = quilix.load
elif kind == "safetensors":
    from safetensors.numpy import load_file as load
elif kind == "torch":
    import torch
    load = torch.load
elif kind == "numpy":
    def load(path):
        with np.load(path) as z:
            return {name: z[name] for name in z.files}
# From /proc: getrusage's peak would also count the parent that was forked
# to start this process, which the exec keeps on the books.
def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
before = status_kib("VmRSS")
start = time.perf_counter()
loaded = load(path)
elapsed = time.perf_counter() - start
print(elapsed, before, status_kib("VmHWM"))
"""


def fresh_load(kind, path, count, nbytes):
    """(seconds, growth of the peak resident set in bytes) of one load."""
    out = subprocess.run([sys.executable, "-c", LOADERS, kind, path, str(count), str(nbytes)],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    seconds, before, peak = out.split()
    return float(seconds), (int(peak) - int(before)) * 1024


def plain_save(arrays):
    def save(path):
        with open(path, "wb") as f:
            for a in arrays.values():
                f.write(memoryview(a).cast("B"))

    return save


def quilix_save(arrays):
    tensors = {name: quilix.Tensor(a, quilix.float32, list(a.shape)) for name, a in arrays.items()}
    return lambda path: quilix.save(path, tensors)


def safetensors_save(arrays):
    try:
        from safetensors.numpy import save_file
    except ImportError:
        return None
    return lambda path: save_file(arrays, path)


def torch_save(arrays):
    try:
        import torch
    except ImportError:
        return None
    tensors = {name: torch.from_numpy(a) for name, a in arrays.items()}
    return lambda path: torch.save(tensors, path)


def numpy_save(arrays):
    return lambda path: np.savez(path, **arrays)


# (label, loader kind, file suffix, saver)
CONTENDERS = [
    ("plain write/readinto", "plain", ".bin", plain_save),
    ("quilix", "quilix", ".qlix", quilix_save),
    ("safetensors", "safetensors", ".safetensors", safetensors_save),
    ("torch", "torch", ".pt", torch_save),
    ("numpy savez", "numpy", ".npz", numpy_save),
]


# ---------------------------------------------------------------------------


def run_workload(label, count, total, rounds, directory):
    arrays = make_arrays(count, total)
    nbytes = sum(a.nbytes for a in arrays.values())
    print(f"\n{label}: {nbytes / MiB:.0f} MiB in {count} tensors (GB/s, best of {rounds})")
    print(f"  {'':22} {'save':>8} {'load':>8}")
    rates = {}
    quilix_growth = None
    for name, kind, suffix, make in CONTENDERS:
        save = make(arrays)
        if save is None:
            continue
        path = os.path.join(directory, kind + suffix)
        save(path)  # the first write allocates the file's pages
        save_s = best_seconds(lambda: save(path), rounds)
        loads = [fresh_load(kind, path, count, nbytes // count) for _ in range(rounds)]
        load_s = min(seconds for seconds, _ in loads)
        if kind == "quilix":
            quilix_growth = max(growth for _, growth in loads)
        rates[name] = (nbytes / save_s / 1e9, nbytes / load_s / 1e9)
        print(f"  {name:22} {rates[name][0]:8.2f} {rates[name][1]:8.2f}")
        os.remove(path)

    q_save, q_load = rates["quilix"]
    p_save, p_load = rates["plain write/readinto"]
    peers = {k: v for k, v in rates.items() if k not in ("quilix", "plain write/readinto")}
    print(f"  quilix / plain:        save {q_save / p_save:5.2f}x   load {q_load / p_load:5.2f}x")
    if peers:
        best_save = max(peers, key=lambda k: peers[k][0])
        best_load = max(peers, key=lambda k: peers[k][1])
        print(f"  quilix / fastest peer: save {q_save / peers[best_save][0]:5.2f}x ({best_save})"
              f"   load {q_load / peers[best_load][1]:5.2f}x ({best_load})")
    print(f"  quilix.load peak memory in a fresh process: {quilix_growth / MiB:.0f} MiB for "
          f"{nbytes / MiB:.0f} MiB loaded ({quilix_growth / nbytes:.3f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary "
                        "directory)")
    args = parser.parse_args()
    print(f"quilix {quilix.__version__}, NumPy {np.__version__}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        for label, count, total in WORKLOADS:
            run_workload(label, count, total, args.rounds, directory)


if __name__ == "__main__":
    main()

"""Save and load speed of quilix files, side by side with a plain write and
read of the same buffers and with the formats a user would pick instead.

Run: .venv/bin/python bench/io_bench.py [--rounds N] [--dir DIR]
Needs the benchmark-only packages of requirements-bench.txt (safetensors);
torch and NumPy come with the development requirements. A peer whose
package is missing is skipped.

Two workloads: 512 MiB in 32 float32 tensors, and 64 MiB in 4096. Every
figure is the median of several rounds, in GB/s (10^9 bytes per second) of
tensor bytes, with the files in the page cache (each is written once before
it is timed). Saves are timed in this process, each round overwriting the
file the one before wrote, as a checkpoint loop does, after a sync so that
no round pays for the writeback of the one before; each load is timed in a
fresh process, which is how a program meets it. A back-to-back loop then
times 10 saves in a row with no sync between them, for quilix and for the
plain write in place, as a training loop that checkpoints often meets them
(the median of --rounds such loops). The ratios compare quilix
against a plain write in place (the file truncated, the same tensor bytes
handed over with writev) and readinto into fresh NumPy arrays, and against
the fastest peer. The peak memory of quilix.load is the growth of the fresh
process's peak resident set over what it held before the call, against the
bytes loaded.

A second part (--members runs it alone) times what a few MB of file or
stream can make the readers build: composites of 10k to 100k one-element
members under partition and group, 100k top-level tensors, 20k heads nested
in one another under a raised depth limit, and 100k key-value pairs. The
files are laid out from the format's bytes, every entry's data at one shared
place, so their size is what the descriptors and index take. Figures are the
best of --rounds in this process, in milliseconds, beside the input's size.

A third part (--stream runs it alone) reads streams with StreamReader from a
file (by path, in the page cache) and from the same bytes in memory: 100k
tensors of 64 bytes, a partition of 1M one-element members, and 32 tensors
of 16 MiB. Figures are the best of --rounds in this process, in
milliseconds, with the file's time over the memory's.
"""

import argparse
import os
import struct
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


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def median_seconds(fn, rounds, before=None):
    times = []
    for _ in range(rounds):
        if before:
            before()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return median(times)


BACK_TO_BACK = 10


def back_to_back_seconds(save, path, rounds):
    """Median over rounds of the time of BACK_TO_BACK saves in a row."""
    def loop():
        for _ in range(BACK_TO_BACK):
            save(path)
    return median_seconds(loop, rounds, before=os.sync)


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
    views = [memoryview(a).cast("B") for a in arrays.values()]
    batch = os.sysconf("SC_IOV_MAX")

    def save(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            for i in range(0, len(views), batch):
                part = views[i:i + batch]
                left = sum(len(v) for v in part)
                while left:
                    written = os.writev(fd, part)
                    left -= written
                    while part and written >= len(part[0]):
                        written -= len(part[0])
                        part = part[1:]
                    if written:
                        part[0] = part[0][written:]
        finally:
            os.close(fd)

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
    ("plain writev/readinto", "plain", ".bin", plain_save),
    ("quilix", "quilix", ".qlix", quilix_save),
    ("safetensors", "safetensors", ".safetensors", safetensors_save),
    ("torch", "torch", ".pt", torch_save),
    ("numpy savez", "numpy", ".npz", numpy_save),
]


# ---------------------------------------------------------------------------


def run_workload(label, count, total, rounds, directory):
    arrays = make_arrays(count, total)
    nbytes = sum(a.nbytes for a in arrays.values())
    print(f"\n{label}: {nbytes / MiB:.0f} MiB in {count} tensors (GB/s, median of {rounds})")
    print(f"  {'':22} {'save':>8} {'load':>8}")
    rates = {}
    loops = {}
    quilix_growth = None
    for name, kind, suffix, make in CONTENDERS:
        save = make(arrays)
        if save is None:
            continue
        path = os.path.join(directory, kind + suffix)
        save(path)  # the first write allocates the file's pages
        save_s = median_seconds(lambda: save(path), rounds, before=os.sync)
        if kind in ("quilix", "plain"):
            loops[kind] = back_to_back_seconds(save, path, rounds)
        loads = [fresh_load(kind, path, count, nbytes // count) for _ in range(rounds)]
        load_s = median(seconds for seconds, _ in loads)
        if kind == "quilix":
            quilix_growth = max(growth for _, growth in loads)
        rates[name] = (nbytes / save_s / 1e9, nbytes / load_s / 1e9)
        print(f"  {name:22} {rates[name][0]:8.2f} {rates[name][1]:8.2f}")
        os.remove(path)

    q_save, q_load = rates["quilix"]
    p_save, p_load = rates["plain writev/readinto"]
    peers = {k: v for k, v in rates.items() if k not in ("quilix", "plain writev/readinto")}
    print(f"  quilix / plain:        save {q_save / p_save:5.2f}x   load {q_load / p_load:5.2f}x")
    print(f"  {BACK_TO_BACK} saves back to back: quilix {loops['quilix']:.3f} s, plain {loops['plain']:.3f} s "
          f"({loops['plain'] / loops['quilix']:5.2f}x)")
    if peers:
        best_save = max(peers, key=lambda k: peers[k][0])
        best_load = max(peers, key=lambda k: peers[k][1])
        print(f"  quilix / fastest peer: save {q_save / peers[best_save][0]:5.2f}x ({best_save})"
              f"   load {q_load / peers[best_load][1]:5.2f}x ({best_load})")
    print(f"  quilix.load peak memory in a fresh process: {quilix_growth / MiB:.0f} MiB for "
          f"{nbytes / MiB:.0f} MiB loaded ({quilix_growth / nbytes:.3f}x)")


# ---------------------------------------------------------------------------
# Many members: what a few MB of input makes the readers build.


def compact_file(entries, kv=b""):
    """A container file of (name, descriptor bytes) entries and a raw
    key-value section. The descriptors lie back to back and every entry's
    data is the same 4 bytes, so the file holds little besides descriptors
    and index; flags 0, so the index carries no checksum."""
    out = bytearray(b"QLIXFILE" + bytes([1, 0, 0, 0]) + struct.pack("<IIQQ", 0, 4096, 64, 2**64 - 1)
                    + bytes(28))
    out += bytes(4096 - len(out))
    shared = len(out)
    out += bytes(8)
    index = [struct.pack("<Q", len(entries))]
    for name, descriptor in entries:
        offset = len(out)
        out += descriptor + bytes(-len(descriptor) % 8)
        index.append(struct.pack("<H", len(name)) + name +
                     struct.pack("<QIQQI", offset, len(descriptor), shared, 4, 0))
    kv_offset = len(out) if kv else 0
    out += kv + bytes(-len(kv) % 8)
    index = b"".join(index)
    index_offset = len(out)
    out += index + struct.pack("<QQQIII", index_offset, len(index), kv_offset, len(kv), 0, 0) + b"QLIX"
    return bytes(out)


def stream_bytes(*items):
    writer = quilix.StreamWriter()
    for item in items:
        writer.write(item)
    writer.finish()
    return writer.getvalue()


def one_element_members(n, sharded):
    return [quilix.Tensor(struct.pack("<f", i), quilix.float32, [1],
                          shard=quilix.Shard([n], [i]) if sharded else None) for i in range(n)]


def composite_inputs(rule, n):
    members = one_element_members(n, rule == "partition")
    comp = quilix.Composite(rule, shape=[n], dtype=quilix.float32, members=members)
    entries = [(b"p", comp.descriptor.encode())]
    entries += [(f"p.{k}".encode(), m.descriptor.encode()) for k, m in enumerate(members)]
    return compact_file(entries), stream_bytes(comp)


def flat_inputs(n):
    tensors = one_element_members(n, False)
    entries = [(f"t{k}".encode(), t.descriptor.encode()) for k, t in enumerate(tensors)]
    return compact_file(entries), stream_bytes(*tensors)


def nested_stream(levels):
    leaf = quilix.Tensor(struct.pack("<f", 7), quilix.float32, [1])
    wrapped = quilix.Composite("group", shape=[1], dtype=quilix.float32, members=[leaf])
    head = stream_bytes(wrapped)[:-len(stream_bytes(leaf))]
    return head * levels + stream_bytes(leaf)


def kv_file(n):
    pairs = b"".join(struct.pack("<H", len(k)) + k + b"\x02" + struct.pack("<q", i)
                     for i, k in ((i, f"k{i}".encode()) for i in range(n)))
    return compact_file([], struct.pack("<I", n) + pairs)


def best_ms(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    return best * 1e3


def run_members(rounds, directory):
    print(f"\nMany members (ms, best of {rounds})")
    path = os.path.join(directory, "members.qlix")

    def file_row(label, data, read):
        with open(path, "wb") as f:
            f.write(data)
        print(f"  {label:34} file   {len(data) / 1e6:5.1f} MB {best_ms(lambda: read(path), rounds):8.0f}")

    def stream_row(label, data, **limits):
        read = lambda: list(quilix.StreamReader(data, **limits))
        print(f"  {label:34} stream {len(data) / 1e6:5.1f} MB {best_ms(read, rounds):8.0f}")

    for rule in ("partition", "group"):
        for n in (10_000, 50_000, 100_000):
            file_data, stream_data = composite_inputs(rule, n)
            file_row(f"{rule} of {n // 1000}k members", file_data, quilix.load)
            stream_row(f"{rule} of {n // 1000}k members", stream_data)
    file_data, stream_data = flat_inputs(100_000)
    file_row("100k top-level tensors", file_data, quilix.load)
    stream_row("100k top-level tensors", stream_data)
    stream_row("20k nested heads", nested_stream(20_000), max_composite_depth=20_000)
    file_row("100k key-value pairs", kv_file(100_000), quilix.load_kv)
    os.remove(path)


# ---------------------------------------------------------------------------
# Streams from a file against the same bytes in memory.


def run_stream(rounds, directory):
    print(f"\nStreams read from a file and from memory (ms, best of {rounds})")
    path = os.path.join(directory, "stream.qlxs")
    small = quilix.Tensor(bytes(64), quilix.uint8, [64])
    rows = [
        ("100k tensors of 64 B", lambda: stream_bytes(*[small] * 100_000)),
        ("partition of 1M members", lambda: stream_bytes(quilix.Composite(
            "partition", shape=[1_000_000], dtype=quilix.float32,
            members=one_element_members(1_000_000, True)))),
        ("32 tensors of 16 MiB", lambda: stream_bytes(*[
            quilix.Tensor(a, quilix.float32, list(a.shape))
            for a in make_arrays(32, 512 * MiB).values()])),
    ]
    print(f"  {'':26} {'MB':>7} {'memory':>8} {'file':>8} {'file/memory':>12}")
    for label, make in rows:
        data = make()
        with open(path, "wb") as f:
            f.write(data)
        memory = best_ms(lambda: list(quilix.StreamReader(data)), rounds)
        from_file = best_ms(lambda: list(quilix.StreamReader(path)), rounds)
        print(f"  {label:26} {len(data) / 1e6:7.1f} {memory:8.0f} {from_file:8.0f} "
              f"{from_file / memory:11.2f}x")
        del data
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary "
                        "directory)")
    parser.add_argument("--members", action="store_true", help="run only the many-members part")
    parser.add_argument("--stream", action="store_true", help="run only the stream part")
    args = parser.parse_args()
    print(f"quilix {quilix.__version__}, NumPy {np.__version__}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        if not args.members and not args.stream:
            for label, count, total in WORKLOADS:
                run_workload(label, count, total, args.rounds, directory)
        if not args.stream:
            run_members(args.rounds, directory)
        if not args.members:
            run_stream(args.rounds, directory)


if __name__ == "__main__":
    main()

"""How long Ctrl-C takes to stop the calls whose work grows with a
composite's member count.

Run: PYTHONPATH=build/dev .venv/bin/python bench/interrupt_bench.py
     [--members N] [--io-members N] [--rounds N] [--dir DIR] [--only KIND ...]

Six workloads, each in a child process of its own: Composite('partition')
and Composite('group') over --members one-element tensors (3,000,000 by
default); and, for one partition of --io-members such members (2,000,000 by
default), next() on a StreamReader over a file holding it, load of a file
holding it, save of it, and StreamWriter.write of it to a file (--only picks
some; a saved file takes 4 KiB per member). The child times two
uninterrupted calls (the faster counts), then makes the call again and
again; for each call this process sends SIGINT at a fixed fraction of that
time (1% to 90%) and the child reports when it caught KeyboardInterrupt. A
delay is the time from the signal to the catch, on the system's monotonic
clock, and so includes whatever the call frees before it returns. Each
fraction runs --rounds times; the table gives the smallest, median and
largest delay in milliseconds, beside the time of the call and of freeing
what it returned, and then the largest delay of all divided by the member
count. The first line names the machine: its cores, CPU model and kernel.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FRACTIONS = (0.01, 0.1, 0.3, 0.5, 0.7, 0.9)
KINDS = ["partition", "group", "read", "load", "save", "write"]

CHILD = """
import signal, sys, time, quilix
from quilix import Composite, Shard, StreamReader, StreamWriter, Tensor
signal.signal(signal.SIGINT, signal.default_int_handler)
kind, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def members(placed):
    shard = (lambda k: Shard([n], [k])) if placed else (lambda k: None)
    return [Tensor(b"a", quilix.uint8, [1], shard=shard(k)) for k in range(n)]

if kind in ("partition", "group"):
    given = members(kind == "partition")
    def call():
        return Composite(kind, shape=[n], dtype=quilix.uint8, members=given)
else:
    whole = Composite("partition", shape=[n], dtype=quilix.uint8, members=members(True))
    if kind == "read":
        with StreamWriter(path) as w:
            w.write(whole)
    elif kind == "load":
        quilix.save(path, {"c": whole})
    if kind in ("read", "load"):
        del whole
    def call():
        if kind == "read":
            with StreamReader(path) as r:
                return next(r)
        if kind == "load":
            return quilix.load(path)
        if kind == "save":
            return quilix.save(path, {"c": whole})
        with StreamWriter(path) as w:
            w.write(whole)

took = freed = float("inf")
for _ in range(2):  # the first call also pays for warming up
    start = time.monotonic()
    done = call()
    took = min(took, time.monotonic() - start)
    start = time.monotonic()
    del done
    freed = min(freed, time.monotonic() - start)
print("calibrated", took, freed, flush=True)
for _ in sys.stdin:
    print("go", time.monotonic(), flush=True)
    outcome = "caught"
    try:
        done = call()
        del done
        # Too late: the signal is on its way, and ends this wait instead.
        outcome = "finished"
        time.sleep(10)
    except KeyboardInterrupt:
        print(outcome, time.monotonic(), flush=True)
"""


def measure(kind, n, rounds, path):
    """(call seconds, freeing seconds, {fraction: [delay ms]}) of one workload."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, str(n), path],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        word, took, freed = child.stdout.readline().split()
        assert word == "calibrated", word
        took, freed = float(took), float(freed)
        delays = {}
        for _ in range(rounds):
            for f in FRACTIONS:
                child.stdin.write("go\n")
                child.stdin.flush()
                word, began = child.stdout.readline().split()
                assert word == "go", word
                time.sleep(max(0.0, float(began) + f * took - time.monotonic()))
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                word, at = child.stdout.readline().split()
                if word == "caught":
                    delays.setdefault(f, []).append((float(at) - sent) * 1e3)
        return took, freed, delays
    finally:
        child.kill()
        child.wait()


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "CPU model unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--members", type=int, default=3_000_000,
                        help="members of the composites built")
    parser.add_argument("--io-members", type=int, default=2_000_000,
                        help="members of the partition read, loaded, saved and written")
    parser.add_argument("--only", nargs="+", choices=KINDS, default=KINDS)
    parser.add_argument("--rounds", type=int, default=3, help="calls per fraction")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary directory)")
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores, {cpu_model()}, {os.uname().sysname} {os.uname().release}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "partition")
        for kind in args.only:
            n = args.members if kind in ("partition", "group") else args.io_members
            took, freed, delays = measure(kind, n, args.rounds, path)
            print(f"{kind} of {n:,} members: call {took * 1e3:.0f} ms, freeing its result "
                  f"{freed * 1e3:.0f} ms")
            for f in FRACTIONS:
                d = delays.get(f)
                if not d:
                    print(f"  SIGINT at {f:4.0%}: the call had finished")
                    continue
                print(f"  SIGINT at {f:4.0%}: {min(d):7.1f} {statistics.median(d):7.1f} "
                      f"{max(d):7.1f} ms")
            worst = max((max(d) for d in delays.values()), default=None)
            if worst is not None:
                print(f"  largest delay {worst:.1f} ms, {worst * 1e3 / n:.3f} µs a member")
            sys.stdout.flush()


if __name__ == "__main__":
    main()

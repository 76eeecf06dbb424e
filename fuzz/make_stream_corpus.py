#!/usr/bin/env python3
"""Writes the seed streams of stream_reader_fuzz, one file each.

Each seed is one byte choosing the reader's limits (0x1C: the defaults)
followed by the stream. The descriptors come from the descriptor seeds'
builder, so both corpora speak the same wire format.

Run once from the repository root: python3 fuzz/make_stream_corpus.py
"""
import pathlib
import struct

from make_descriptor_corpus import SHORT_BUFFERS, descriptor, row, u32, u64

OUT = pathlib.Path(__file__).parent / "corpus" / "stream_reader_fuzz"

DEFAULTS = b"\x1c"        # no extra limits, depth 64
TIGHT = b"\x03"           # 256-byte descriptors, 4096-byte buffers, depth 0
CROSS = b"\x3c"           # defaults, across machines
RAISED = b"\x5c"          # no bound on the depth but the stream's length

GROUP, PARTITION, OVERLAY = 0x03, 0x01, 0x02


def data(n, seed=1):
    return bytes((i * 131 + seed) & 0xFF for i in range(n))


def tensor(shape=(4,), sizes=(16,), seed=1, **kw):
    rows = [row(size=s) for s in sizes]
    body = b"".join(data(s, seed + i) for i, s in enumerate(sizes))
    return descriptor(list(shape), 0x01, rows=rows, **kw) + body


def head(members, rule=GROUP, combine=0, shape=(4,)):
    payload = bytes([rule, combine, 0, 0]) + u32(members)
    return descriptor(list(shape), 0x0B, payload, rows=[])


coo = descriptor([10, 10], 0x06, u64(5) + bytes([1]) + bytes(7),
                 rows=[row(size=16), row(size=80)]) + data(16) + data(80, 9)

def grid(side, overlap=False):
    """A partition of a side x side head into one-element members, enough of
    them that the check splits them instead of comparing every pair; with
    `overlap` the last member sits on the first."""
    cells = [(i, j) for i in range(side) for j in range(side)]
    if overlap:
        cells[-1] = cells[0]
    return head(len(cells), PARTITION, shape=(side, side)) + b"".join(
        tensor((1, 1), (4,), seed=k, shard=([side, side], list(c))) for k, c in enumerate(cells))


SEEDS = {
    "one_tensor": DEFAULTS + tensor(),
    "two_tensors_two_buffers": DEFAULTS + coo + tensor(seed=5),
    "group_of_two": DEFAULTS + head(2) + tensor(seed=2) + tensor(seed=3),
    "nested_group": DEFAULTS + head(2) + head(1) + tensor() + tensor(seed=4),
    "partition_halves": DEFAULTS + head(2, PARTITION, shape=(4, 4))
    + tensor((2, 4), (32,), shard=([4, 4], [0, 0]))
    + tensor((2, 4), (32,), seed=7, shard=([4, 4], [2, 0])),
    "partition_grid": DEFAULTS + grid(7),
    "partition_grid_last_overlaps": DEFAULTS + grid(7, overlap=True),
    "overlay_base_and_correction": DEFAULTS + head(2, OVERLAY, 0x02, shape=(4,))
    + tensor(shard=([4], [0]), member=1) + tensor(seed=3, shard=([4], [0]), member=0),
    "empty_buffer_and_tensor": DEFAULTS + tensor((0,), (0,)) + tensor(),
    "torn_composite": DEFAULTS + head(3) + tensor() + tensor(),
    # As deep as a default reader and both writers take, and one level more.
    "nested_64_deep": DEFAULTS + head(1) * 64 + tensor(),
    "nested_65_deep": DEFAULTS + head(1) * 65 + tensor(),
    # Far deeper than a stack, under a caller's raised limit.
    "nested_2000_deep_raised_limit": RAISED + head(1) * 2000 + tensor(),
    "cut_inside_buffer": DEFAULTS + tensor()[:-5],
    "short_descriptor_length": DEFAULTS + b"QLIX\x01\x00" + u32(5),
    "tight_limits": TIGHT + tensor() + head(1) + tensor(),
    "cross_machine_event": CROSS + descriptor([4], 0x01, rows=[row(size=16, device=1, sync=1)])
    + data(16),
}

for _name, (_desc, _sizes) in SHORT_BUFFERS.items():
    SEEDS["short_" + _name] = DEFAULTS + _desc + b"".join(data(n) for n in _sizes)

if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    for name, stream in SEEDS.items():
        (OUT / name).write_bytes(stream)
    print(f"wrote {len(SEEDS)} seeds to {OUT}")

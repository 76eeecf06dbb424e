#!/usr/bin/env python3
"""Writes the hand-made seed descriptors of descriptor_fuzz, one file each.

Run once from the repository root: python3 fuzz/make_descriptor_corpus.py
"""
import pathlib
import struct

OUT = pathlib.Path(__file__).parent / "corpus" / "descriptor_fuzz"

QUANT, SHARD, EXT, STATS, MEMBER = 0x01, 0x02, 0x04, 0x08, 0x10


def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def i64(v): return struct.pack("<q", v)


def row(size=64, align=64, device=0, sync=0, mem=0):
    return u64(size) + u32(align) + bytes([device, sync, mem, 0])


def descriptor(shape, layout, payload=b"", type_tag=0x03, rows=None, quant=None,
               shard=None, stats=None, ext=None, member=None, minor=0, offset=0):
    rows = [row()] if rows is None else rows
    flags = 0
    tail = b""
    if quant is not None:
        flags |= QUANT
        tail += u32(len(quant)) + quant
    if shard is not None:
        flags |= SHARD
        parent, origin = shard
        tail += b"".join(map(u64, parent)) + b"".join(map(u64, origin))
    if stats is not None:
        flags |= STATS
        tail += stats
    if ext is not None:
        flags |= EXT
        tail += ext
    if member is not None:
        flags |= MEMBER
        tail += bytes([member]) + bytes(15)
    body = (b"".join(map(u64, shape)) + u64(offset) + payload + u8(len(rows)) +
            b"".join(rows) + tail)
    length = 20 + len(body)
    header = (b"QLIX" + bytes([1, minor]) + u32(length) + u32(flags) +
              bytes([type_tag, layout]) + u32(len(shape)))
    return header + body


per_tensor = bytes([0x01, 0x01, 0, 0]) + struct.pack("<fi", 0.5, 3) + bytes(4)
per_block = bytes([0x03, 0x01, 0x01, 0]) + u32(0) + u32(4) + u32(1) + u32(0xFFFFFFFF) + \
    bytes([0x02, 0, 0, 0])
statistics = u32(0x3F) + u32(0) + u64(12) + struct.pack("<6d", 0.25, -1.0, 2.0, 2.0, 0.5, 0.75) + \
    bytes([2, 4, 1, 0]) + u32(0)
ext_int4 = u32(4) + bytes([2, 0, 1, 0, 0, 0, 0, 0]) + u32(0) + bytes(4)

tiled_inner = b"".join(map(u64, [2, 2])) + bytes([0x02, 0x03, 0, 0]) + i64(1) + i64(2)
tiled_outer = b"".join(map(u64, [8, 8])) + bytes([0x03, 0x04, 0, 0]) + i64(8) + i64(1) + tiled_inner
block_paged = u32(4) + u64(16) + u32(0) + u32(2) + u8(1) + u32(0xFFFFFFFF) + u8(0) + bytes(6)

SEEDS = {
    "row_major_f32_vector": descriptor([4], 0x01),
    "col_major_rank0_and_stats": descriptor([], 0x02, stats=statistics),
    "strided_quant_raw": descriptor([2, 3], 0x03, i64(-3) + i64(1), quant=per_tensor, offset=12),
    "tiled_nested_shard": descriptor([64, 64], 0x04, tiled_outer, shard=([128, 64], [64, 0])),
    "morton_member_base": descriptor([8, 8], 0x05, u32(3) + u32(3), member=1),
    "coo_two_buffers": descriptor([10, 10], 0x06, u64(5) + u8(1) + bytes(7),
                                  rows=[row(), row(size=80)]),
    "csr_cuda": descriptor([4, 4], 0x07, u64(3) + bytes(8),
                           rows=[row(device=1, sync=1, mem=2)] * 3),
    "csc_dynamic": descriptor([0xFFFFFFFFFFFFFFFF, 4], 0x08, u64(3) + bytes(8)),
    "csf_rank3": descriptor([2, 3, 4], 0x09, u64(6) + u32(2) + u32(0) + u32(1) + bytes(8)),
    "block_paged_quant": descriptor([8, 2, 4], 0x0A, block_paged, rows=[row(), row()],
                                    quant=per_block),
    "composite_overlay_head": descriptor([4, 4], 0x0B, bytes([0x02, 0x02, 0, 0]) + u32(2), rows=[]),
    "hilbert_ext_type": descriptor([8, 8], 0x40, u32(3) + u32(2), type_tag=0xF2, ext=ext_int4),
    "private_layout_v1_1": descriptor([4], 0xF4, u64(99) + u32(3) + b"abc", minor=1) + bytes(5),
}


def sized_rows(*sizes):
    return [row(size=n, align=64 if n else 1) for n in sizes]


def per_channel(scale):
    """A symmetric per-channel section on axis 0, its scales in buffer `scale`."""
    return bytes([0x02, 0x01, 0x01, 0x00]) + u32(0) + u32(scale) + u32(0xFFFFFFFF) + \
        bytes([0x03, 0, 0, 0])


# Tensors whose buffers cannot hold what the rest of the descriptor says,
# with the buffer sizes their rows declare: each decodes, and every reader
# must refuse it as an item. The file and stream corpora carry them.
SHORT_BUFFERS = {
    "uint8_2e32_by_2e32": (descriptor([2**32, 2**32], 0x01, type_tag=0x11, rows=sized_rows(1)),
                           [1]),
    "uint8_2e22_by_2e21_by_2e21": (descriptor([2**22, 2**21, 2**21], 0x01, type_tag=0x11,
                                              rows=sized_rows(1)), [1]),
    "uint8_2e63_by_2": (descriptor([2**63, 2], 0x01, type_tag=0x11, rows=sized_rows(1)), [1]),
    "strided_before_start": (descriptor([3], 0x03, i64(-1), rows=sized_rows(12), offset=4), [12]),
    "coo_nnz_max": (descriptor([10, 10], 0x06, u64(2**64 - 1) + u8(1) + bytes(7), type_tag=0x11,
                               rows=sized_rows(16, 8)), [16, 8]),
    "coo_nnz_7_short_indices": (descriptor([10, 10], 0x06, u64(7) + u8(1) + bytes(7), type_tag=0x11,
                                           rows=sized_rows(16, 8)), [16, 8]),
    "csr_short_row_ptr": (descriptor([4, 4], 0x07, u64(3) + bytes(8), rows=sized_rows(12, 24, 16)),
                          [12, 24, 16]),
    "csr_one_buffer": (descriptor([4, 4], 0x07, u64(3) + bytes(8), rows=sized_rows(12)), [12]),
    "scale_buffer_missing": (descriptor([4], 0x01, rows=sized_rows(16), quant=per_channel(5)),
                             [16]),
}

if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds to {OUT}")

#!/usr/bin/env python3
"""Writes the seed container files of file_reader_fuzz, one file each.

Every seed uses the smallest data alignment readers accept, 4096, so the
padding stays as short as the format allows.

Run once from the repository root: python3 fuzz/make_file_reader_corpus.py
"""
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from make_descriptor_corpus import SEEDS, SHORT_BUFFERS, descriptor, row, u8, u32, u64  # noqa: E402

OUT = pathlib.Path(__file__).parent / "corpus" / "file_reader_fuzz"


def u16(v): return struct.pack("<H", v)


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def pad(out, m):
    out += bytes(-len(out) % m)


def kv_value(tag, v):
    if tag == 1: return u32(len(v.encode())) + v.encode()
    if tag == 2: return struct.pack("<q", v)
    if tag == 3: return u64(v)
    if tag == 4: return struct.pack("<d", v)
    if tag == 5: return u8(1 if v else 0)
    if tag == 6: return u32(len(v)) + v
    elem, items = v
    return u8(elem) + u32(len(items)) + b"".join(kv_value(elem, i) for i in items)


def container(entries, kv=(), align=4096, flags=4, sort=False):
    """entries: (name, descriptor bytes, [buffers]); kv: (key, tag, value)."""
    out = bytearray(b"QLIXFILE" + bytes([1, 0, 0, 0]) + u32(flags | (2 if sort else 0)) + u32(align) +
                    u64(64) + u64(0xFFFFFFFFFFFFFFFF) + bytes(28))
    index = []
    for name, desc, buffers in entries:
        d_off = len(out)
        out += desc
        pad(out, align)
        data_off = len(out)
        for i, b in enumerate(buffers):
            out += b
            if i + 1 < len(buffers):
                pad(out, align)
        index.append((name.encode(), d_off, len(desc), data_off, len(out) - data_off))
        pad(out, 8)
    kv_off = kv_len = 0
    if kv:
        section = u32(len(kv)) + b"".join(u16(len(k.encode())) + k.encode() + u8(t) + kv_value(t, v)
                                          for k, t, v in kv)
        kv_off, kv_len = len(out), len(section)
        out += section
        pad(out, 8)
    if sort:
        index.sort()
    ix = u64(len(index)) + b"".join(u16(len(n)) + n + u64(d) + u32(dl) + u64(o) + u64(ol) + u32(0)
                                    for n, d, dl, o, ol in index)
    ix_off = len(out)
    out += ix
    out += u64(ix_off) + u64(len(ix)) + u64(kv_off) + u32(kv_len) + u32(crc32c(ix)) + u32(0) + b"QLIX"
    return bytes(out)


def vector(n):
    return descriptor([n], 0x01, rows=[row(size=4 * n)])


def group(members):
    return descriptor([4], 0x0B, bytes([0x03, 0, 0, 0]) + u32(members), rows=[])


def data(n, seed=1):
    return bytes((i * 37 + seed) & 0xFF for i in range(n))


ALL_KV = [("s", 1, "h\u00e9"), ("i", 2, -5), ("u", 3, 2**64 - 1), ("f", 4, 0.5), ("b", 5, True),
          ("y", 6, b"\x00\xff"), ("a", 7, (2, [1, 2, 3])), ("e", 7, (0, []))]

SEEDS_OUT = {
    "empty": container([]),
    "one_tensor_all_kv": container([("a", vector(4), [data(16)])], kv=ALL_KV),
    "page_aligned_two_buffers": container(
        [("coo", SEEDS["coo_two_buffers"], [data(64), data(80, 3)])]),
    "group_composite_sorted": container(
        [("grid", group(2), []), ("grid.0", vector(2), [data(8)]), ("grid.1", vector(3), [data(12, 5)]),
         ("alpha", vector(1), [data(4, 9)])], sort=True),
    "nested_composites": container(
        [("n", group(1), []), ("n.0", group(2), []), ("n.0.0", vector(1), [data(4)]),
         ("n.0.1", vector(2), [data(8, 2)])]),
    # Named so that the sorted index lists every member before its head;
    # without a checksum, so that mutations of the index are read.
    "members_listed_first": container(
        [("z", group(2), []), ("a", group(1), []), ("a0", vector(1), [data(4)]), ("b", vector(2), [data(8, 2)]),
         ("m", vector(1), [data(4, 3)])], flags=0, sort=True),
    "three_buffers_no_crc": container(
        [("csr", SEEDS["csr_cuda"], [data(64), data(64, 4), data(64, 8)]),
         ("blocks", SEEDS["block_paged_quant"], [data(64), data(64, 6)])], flags=0),
    "sections": container(
        [("stats", SEEDS["col_major_rank0_and_stats"], [data(64)]),
         ("tiled", SEEDS["tiled_nested_shard"], [data(64)]),
         ("private", SEEDS["private_layout_v1_1"], [data(64)])]),
}


def with_alignment(blob, align):
    """The file with another data_buffer_alignment in its header."""
    return blob[:16] + u32(align) + blob[20:]


def shared_descriptor(entries, payload):
    """`entries` index entries all naming one descriptor with a private
    layout of `payload` bytes: each entry decodes the same bytes again."""
    desc = descriptor([1], 0xF4, u64(99) + u32(payload) + bytes(payload), type_tag=0x11,
                      rows=[row(size=1)])
    one = container([("e", desc, [b"\x07"])], flags=0)
    ix_off, ix_len = struct.unpack_from("<QQ", one, len(one) - 40)
    name_len = struct.unpack_from("<H", one, ix_off + 8)[0]
    fields = one[ix_off + 10 + name_len:ix_off + ix_len]
    names = [b"e%d" % i for i in range(entries)]
    index = u64(entries) + b"".join(u16(len(n)) + n + fields for n in names)
    trailer = u64(ix_off) + u64(len(index)) + u64(0) + u32(0) + u32(0) + u32(0) + b"QLIX"
    return one[:ix_off] + index + trailer


def with_aliases(blob, aliases):
    """The file with an index entry added per (new name, existing name),
    each naming the existing entry's descriptor and data; the checksum is
    recomputed. The index is the last section, so it grows in place."""
    ix_off, ix_len, kv_off, kv_len = struct.unpack_from("<QQQI", blob, len(blob) - 40)
    count, = struct.unpack_from("<Q", blob, ix_off)
    pos, fields = ix_off + 8, {}
    for _ in range(count):
        n, = struct.unpack_from("<H", blob, pos)
        fields[blob[pos + 2:pos + 2 + n].decode()] = blob[pos + 2 + n:pos + 2 + n + 32]
        pos += 2 + n + 32
    added = b"".join(u16(len(new.encode())) + new.encode() + fields[old] for new, old in aliases)
    index = u64(count + len(aliases)) + blob[ix_off + 8:pos] + added
    flags, = struct.unpack_from("<I", blob, 12)
    crc = crc32c(index) if flags & 4 else 0
    trailer = u64(ix_off) + u64(len(index)) + u64(kv_off) + u32(kv_len) + u32(crc) + u32(0) + b"QLIX"
    return blob[:ix_off] + index + trailer


for _name, (_desc, _sizes) in SHORT_BUFFERS.items():
    SEEDS_OUT["short_" + _name] = container([("x", _desc, [data(n) for n in _sizes])])
SEEDS_OUT["alignment_4097"] = with_alignment(
    container([("csr", SEEDS["csr_cuda"], [data(64), data(64, 4), data(64, 8)])]), 4097)
SEEDS_OUT["shared_descriptor"] = shared_descriptor(64, 4096)
# Second names for a nested head, a member and a plain tensor.
SEEDS_OUT["aliases"] = with_aliases(
    container([("n", group(2), []), ("n.0", group(1), []), ("n.0.0", vector(1), [data(4)]),
               ("n.1", vector(2), [data(8, 2)]), ("t", vector(1), [data(4, 3)])], flags=0),
    [("h", "n.0"), ("m", "n.1"), ("u", "t")])

if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    for name, blob in SEEDS_OUT.items():
        (OUT / name).write_bytes(blob)
    print(f"wrote {len(SEEDS_OUT)} seeds to {OUT}")

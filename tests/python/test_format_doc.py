"""docs/format.md against the code: its worked examples are what the encoder,
save and StreamWriter write, its packed-order table is what the module packs
and sizes, its claims about what a reader checks hold, and the sections that
error messages send readers to exist."""

import math
import re
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import quilix

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "format.md"

# The checksum as the fuzz corpus writer computes it: one implementation
# outside the module for the tests that patch a file's index.
sys.path.insert(0, str(ROOT / "fuzz"))
from make_file_reader_corpus import crc32c  # noqa: E402
POINTER = re.compile(r"\(docs/format\.md \u00a7 ([^)]+)\)")


def headings():
    return {m.group(2): len(m.group(1))
            for m in re.finditer(r"^(#+) (.+)$", DOC.read_text(encoding="utf-8"), re.M)}


def section(title, within=None):
    """The text under a heading (the first one, or the first after the heading
    `within`), up to the next heading of the same or a higher level."""
    lines = DOC.read_text(encoding="utf-8").splitlines()
    level = headings()[title]
    after = lines.index("#" * headings()[within] + " " + within) if within else 0
    start = lines.index("#" * level + " " + title, after) + 1
    end = next((i for i in range(start, len(lines))
                if re.match(rf"#{{1,{level}}} ", lines[i])), len(lines))
    return "\n".join(lines[start:end])


def test_worked_example_is_what_the_encoder_writes():
    text = section("Worked example")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    encoded = eval(code, {"quilix": quilix})
    rows = re.findall(r"^\| (\d+) \| `([0-9A-F ]+)` \|", text, re.M)
    shown = b""
    for offset, hex_bytes in rows:
        assert int(offset) == len(shown), f"row at offset {offset} follows {len(shown)} bytes"
        shown += bytes.fromhex(hex_bytes)
    assert shown == encoded
    assert f"gives these {len(encoded)} bytes" in text
    assert quilix.Descriptor.decode(shown).encode() == shown


def shard_on_csf():
    quilix.Tensor(bytes(8), quilix.float32, [2, 2, 2], layout=quilix.CsfLayout(2, [0, 1, 2]),
                  aux_buffers=[bytes(16), b"", b"", b"", b"", bytes(16)],
                  shard=quilix.Shard([2, 2, 2], [0, 0, 0]))


def shard_on_block_paged():
    quilix.Tensor(bytes(96), quilix.float32, [4, 2, 3], layout=quilix.BlockPagedLayout(2, 2, 0, 1),
                  aux_buffers=[b"", bytes(8)], shard=quilix.Shard([4, 2, 3], [0, 0, 0]))


@pytest.mark.parametrize("refused, heading", [
    (shard_on_csf, "Sharding"),
    (shard_on_block_paged, "Sharding"),
    (lambda: quilix.ExtensionType(3), "Extension type section"),
])
def test_messages_point_at_sections_that_exist(refused, heading):
    with pytest.raises(quilix.InvalidDescriptorError) as info:
        refused()
    assert POINTER.findall(str(info.value)) == [heading]
    assert heading in headings()


def table(title):
    """The rows of the first table under a heading, as lists of cell texts."""
    rows = [line for line in section(title).splitlines() if line.startswith("|")]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows[2:]]


def slug(heading):
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def test_links_within_the_document_lead_somewhere():
    text = DOC.read_text(encoding="utf-8")
    targets = {slug(h) for h in headings()} | set(re.findall(r'<a id="([^"]+)"></a>', text))
    links = set(re.findall(r"\]\(#([^)]+)\)", text))
    assert links and links <= targets, links - targets
    assert "<!--" not in text


# ---------------------------------------------------------------------------
# Element values: the packed-order table


def bits_stream_pack(values, width):
    """The rule the table states, applied by hand: element i at bits i * width
    and up of a little-endian bit stream, in two's complement."""
    word = 0
    for i, v in enumerate(values):
        word |= (v & ((1 << width) - 1)) << (i * width)
    return word.to_bytes((len(values) * width + 7) // 8, "little")


def packed_rows():
    out = []
    for types, width, _, size, example in table("Element values"):
        out.append((types, int(width) if width.isdigit() else None, size, example))
    return out


def size_formula(text):
    """'ceil(n / 8)', '3 × ceil(n / 4): ...', '2n' as a function of n."""
    expr = text.split(":")[0].replace("×", "*").replace("ceil", "math.ceil")
    expr = re.sub(r"(\d)n", r"\1*n", expr)
    return lambda n, w=None: eval(expr, {"math": math, "n": n, "w": w})


def named_types(cell):
    return [name.strip() for name in cell.split(",")]


def test_the_packed_table_covers_every_named_type_once():
    listed = [name for types, *_ in packed_rows() if not types.startswith("extension")
              for name in named_types(types)]
    assert sorted(listed) == sorted(n for n in dir(quilix.dtype) if not n.startswith("_"))


@pytest.mark.parametrize("types, width, size, example", packed_rows(),
                         ids=[row[0] for row in packed_rows()])
def test_packed_sizes_are_what_the_module_requires(types, width, size, example):
    formula = size_formula(size)
    counts = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 1000, 1001, 1002, 1003]
    if types.startswith("extension"):
        for w in [1, 2, 4, 8, 12, 24, 72]:
            ext = quilix.ExtensionType(w)
            assert [ext.buffer_size_bytes(n) for n in counts] == \
                [formula(n, w) for n in counts], w
        return
    for name in named_types(types):
        dtype = quilix.Dtype.from_name(name)
        assert dtype.bit_width == width, name
        assert [quilix.buffer_size_bytes(dtype, n) for n in counts] == \
            [formula(n) for n in counts], name
        # The constructor holds a buffer to the same size, to the byte.
        needed = formula(5)
        quilix.Tensor(bytes(needed), dtype, [5])
        with pytest.raises(quilix.BufferError):
            quilix.Tensor(bytes(needed - 1), dtype, [5])


def example_cases():
    """(types, width, values, bytes) for every example the table gives."""
    for types, width, _, example in packed_rows():
        for m in re.finditer(r"(?:w = (\d+), )?\[([^\]]*)\]: `([0-9A-F ]+)`", example):
            values = [int(v.replace("−", "-"), 0) for v in m.group(2).split(",")]
            yield types, int(m.group(1)) if m.group(1) else width, values, bytes.fromhex(m.group(3))


@pytest.mark.parametrize("types, width, values, expected", list(example_cases()),
                         ids=[f"{case[0]} {case[2]}" for case in example_cases()])
def test_packed_examples_follow_the_stated_bit_order(types, width, values, expected):
    if width == 6:
        # Four elements share three bytes: a partial group is padded whole.
        values = values + [0] * (-len(values) % 4)
    assert bits_stream_pack(values, width) == expected


def test_bool_bits_are_what_the_module_writes_and_reads():
    (_, _, values, expected), = [c for c in example_cases() if c[0] == "bool"]
    flags = [bool(v) for v in values]
    for t in [quilix.from_numpy(np.array(flags)), quilix.asarray(flags)]:
        assert bytes(np.asarray(t.buffer(0))) == expected
    # eye writes the same order: the diagonal of 3 x 3 is bits 0, 4 and 8.
    assert bytes(np.asarray(quilix.eye(3, dtype=quilix.bool).buffer(0))) == b"\x11\x01"
    read = quilix.Tensor(expected, quilix.bool, [len(values)])
    assert re.findall(r"True|False", repr(read)) == [str(f) for f in flags]


# ---------------------------------------------------------------------------
# The container file and the stream: the examples against what save and
# StreamWriter write


def index_entries(data):
    """name -> (descriptor_offset, descriptor_length, data_offset, data_length)."""
    index_offset, index_length = struct.unpack_from("<QQ", data, len(data) - 40)
    count, = struct.unpack_from("<Q", data, index_offset)
    pos, entries = index_offset + 8, {}
    for _ in range(count):
        n, = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n].decode()
        entries[name] = struct.unpack_from("<QIQQ", data, pos + 2 + n)
        pos += 2 + n + 32
    return entries


def hex_dump(text):
    """The bytes of the first code block in `text`: each line's hex pairs
    after an optional decimal offset, up to the comment ("00 x 28" repeats)."""
    block = re.search(r"```\n(.*?)```", text, re.S).group(1)
    out = b""
    for line in block.splitlines():
        m = re.match(r"\s*(?:(?:\d{3,}|\d)\s+|\d+\s{2,})?((?:[0-9A-F]{2} )*[0-9A-F]{2})(?: x (\d+))?",
                     line)
        out += bytes.fromhex(m.group(1)) * int(m.group(2) or 1)
    return out


def test_check_value_of_the_checksum():
    assert f"`123456789` is `0x{crc32c(b'123456789'):08X}`" in section("Trailer")


def test_empty_file_is_what_save_writes(tmp_path):
    path = tmp_path / "empty.qlix"
    quilix.save(str(path), {})
    text = section("Example", within="Container file")
    assert path.read_bytes() == hex_dump(text)
    assert f"is {path.stat().st_size} bytes" in text


def test_key_value_example_is_what_save_writes(tmp_path):
    path = tmp_path / "kv.qlix"
    quilix.save(str(path), {}, kv={"epoch": 3})
    data = path.read_bytes()
    kv_offset, kv_length = struct.unpack_from("<QI", data, len(data) - 40 + 16)
    assert data[kv_offset:kv_offset + kv_length] == hex_dump(section("Key-value section"))


def entry_example_numbers():
    text = " ".join(section("Entries").split())
    m = re.search(r"entry at offset (\d+) with a (\d+)-byte descriptor and buffers of (\d+) and (\d+) "
                  r"bytes takes: descriptor (\d+)-(\d+), zeros to (\d+), buffer 0 at (\d+)-(\d+), "
                  r"zeros to (\d+), buffer 1 at (\d+)-(\d+) \(data_length (\d+)\), (\d+) zeros; "
                  r"the next entry starts at (\d+)", text)
    return [int(g) for g in m.groups()]


def test_entry_example_is_what_save_writes(tmp_path):
    (start, desc_len, len0, len1, d_first, d_last, pad_to, b0_first, b0_last, pad2_to,
     b1_first, b1_last, data_length, tail, next_entry) = entry_example_numbers()
    # A private layout's opaque bytes give the descriptor its length.
    layout = quilix.PrivateExtensionLayout(0xF0, 7, bytes(19))
    t = quilix.Tensor(bytes(range(len0)), quilix.uint8, [len0], aux_buffers=[bytes(len1)],
                      layout=layout)
    assert len(t.descriptor.encode()) == desc_len
    path = tmp_path / "entry.qlix"
    quilix.save(str(path), {"a": t, "b": t})
    data = path.read_bytes()
    entries = index_entries(data)
    assert entries["a"] == (start, desc_len, pad_to, data_length)
    assert (d_first, d_last, b0_first, b0_last) == (start, start + desc_len - 1, pad_to, pad_to + len0 - 1)
    assert (b1_first, b1_last) == (pad2_to, pad2_to + len1 - 1)
    assert data[b0_first:b0_last + 1] == bytes(range(len0))
    assert data[b0_last + 1:b1_first] == bytes(b1_first - b0_last - 1)
    assert entries["b"][0] == next_entry == b1_last + 1 + tail


def test_empty_last_buffer_moves_the_end_and_data_length_is_not_read(tmp_path):
    text = " ".join(section("Entries").split())
    written, refused = re.search(r"quilix writes data_length (\d+), not (\d+)", text).groups()
    t = quilix.Tensor(bytes(range(10)), quilix.uint8, [10], aux_buffers=[b""])
    path = tmp_path / "empty-last.qlix"
    quilix.save(str(path), {"a": t})
    data = bytearray(path.read_bytes())
    assert index_entries(bytes(data))["a"][3] == int(written)
    # The reader accepts the other value, and any other, with a valid checksum.
    index_offset, index_length = struct.unpack_from("<QQ", data, len(data) - 40)
    where = index_offset + 8 + 2 + 1 + 8 + 4 + 8
    for data_length in [int(refused), 0, 1 << 40]:
        struct.pack_into("<Q", data, where, data_length)
        struct.pack_into("<I", data, len(data) - 12, crc32c(data[index_offset:index_offset + index_length]))
        path.write_bytes(data)
        loaded = quilix.load(str(path))["a"]
        assert bytes(np.asarray(loaded.buffer(0))) == bytes(range(10))
        assert [h.byte_size for h in loaded.buffer_handles] == [10, 0]


def test_the_checksum_covers_the_index_only(tmp_path):
    t = quilix.Tensor(bytes(range(16)), quilix.uint8, [16])
    path = tmp_path / "crc.qlix"
    quilix.save(str(path), {"a": t}, kv={"k": "v"})
    clean = path.read_bytes()
    _, _, data_offset, _ = index_entries(clean)["a"]
    index_offset, = struct.unpack_from("<Q", clean, len(clean) - 40)

    flipped = bytearray(clean)
    flipped[data_offset + 3] ^= 0x40
    path.write_bytes(flipped)
    assert np.asarray(quilix.load(str(path))["a"].buffer(0))[3] == 3 ^ 0x40

    flipped = bytearray(clean)
    flipped[index_offset + 1] ^= 0x40
    path.write_bytes(flipped)
    with pytest.raises(quilix.FileError, match="^index CRC-32C mismatch: stored 0x"):
        quilix.load(str(path))


def test_stream_example_is_what_the_writer_writes():
    text = " ".join(section("Stream").split())
    m = re.search(r"is a frame of (\d+) bytes: its (\d+)-byte descriptor .* three frames, "
                  r"(\d+) \+ (\d+) \+ (\d+) = (\d+) bytes: the head \(shape \[4\], layout `0x0B` "
                  r"with payload `([0-9A-F ]+)`", text)
    frame, descriptor, head, *_, total, payload = m.groups()
    t = quilix.Tensor(bytes(16), quilix.float32, [4])
    assert len(t.descriptor.encode()) == int(descriptor)
    writer = quilix.StreamWriter()
    writer.write(t)
    assert len(writer.getvalue()) == int(frame)
    group = quilix.Composite("group", shape=[4], dtype=quilix.float32, members=[t, t])
    writer = quilix.StreamWriter()
    writer.write(group)
    wire = writer.getvalue()
    assert len(wire) == int(total)
    head_bytes = wire[:int(head)]
    assert head_bytes[15] == 0x0B
    assert head_bytes[20 + 8 + 8:20 + 8 + 8 + 8] == bytes.fromhex(payload)
    assert head_bytes[-1] == 0  # buffer_count


def test_a_malformed_scheme_decodes_and_fails_where_it_is_used(tmp_path):
    t = quilix.Tensor(bytes(6), quilix.int8, [2, 3], quantization=quilix.PerTensorAffine(0.5, -3))
    good = t.descriptor.encode()
    bad = bytearray(good)
    bad[bad.index(bytes([16, 0, 0, 0, 0x01, 0x01])) + 4] = 0x06  # an unknown scheme tag
    bad = bytes(bad)
    refused = pytest.raises(quilix.InvalidDescriptorError, match="unknown quantization scheme tag: 0x06")

    descriptor = quilix.Descriptor.decode(bad)
    with refused:
        descriptor.quantization
    # Made into a tensor, the scheme is needed for its buffers at once.
    with refused:
        list(quilix.StreamReader(bad + bytes(6)))
    path = tmp_path / "q.qlix"
    quilix.save(str(path), {"a": t})
    data = path.read_bytes()
    path.write_bytes(data.replace(good, bad))
    with refused:
        quilix.load(str(path))


def test_no_device_index_travels(tmp_path):
    t = quilix.Tensor(bytes(8), quilix.float32, [2], quilix.Device("cuda", 3))
    path = tmp_path / "device.qlix"
    quilix.save(str(path), {"a": t})
    writer = quilix.StreamWriter()
    writer.write(t)
    streamed, = quilix.StreamReader(writer.getvalue())
    for back in [quilix.load(str(path))["a"], streamed]:
        assert (back.device.kind, back.device.device_id) == ("cuda", 0)

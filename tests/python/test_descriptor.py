"""Descriptor: getters over hand-made binary descriptors, encode/decode round
trips, errors with their prefixes, and equality."""

import struct

import pytest

import quilix
from quilix import (
    ColMajorLayout,
    CompositeLayout,
    Descriptor,
    Dtype,
    InvalidDescriptorError,
    PerChannelAffine,
    PerTensorAffine,
    RowMajorLayout,
    Tensor,
    UnknownLayout,
)
from support import check_frozen_and_final, check_unhashable, check_unordered

DYNAMIC = 2**64 - 1
NAN = float("nan")


# ---------------------------------------------------------------------------
# Hand-made descriptors


def row(byte_size=48, alignment=64, device=0x00, sync=0x00, memory_class=0x00):
    return struct.pack("<QIBBBB", byte_size, alignment, device, sync, memory_class, 0)


def statistics_section(mask=0x3F, nnz=5, floats=(0.5, -1.0, 2.0, 2.0, 0.25, 1.0), nm=(2, 4),
                       has_nan=False, has_inf=False):
    return struct.pack("<IIQ6dBBBBI", mask, 0, nnz, *floats, *nm, has_nan, has_inf, 0)


def extension_section(bit_width=24, packing=1, is_signed=True):
    # bit_width, packing, is_float, is_signed, sign/exponent/mantissa bits,
    # reserved, bias, has_nan, has_inf, reserved
    return struct.pack("<IBBBBBBHIBBH", bit_width, packing, 0, is_signed, 0, 0, 0, 0, 0, 0, 0, 0)


COMPOSITE_GROUP_2 = b"\x03\x00\x00\x00\x02\x00\x00\x00"  # rule group, member_count 2


def wire(type_tag=0x03, layout_tag=0x01, shape=(3, 4), byte_offset=0, payload=b"",
         rows=(row(),), quantization=None, shard=None, statistics=None, extension=None,
         role=None, version=(1, 0)):
    """A binary descriptor laid out field by field; the default is float32 (3, 4)
    row-major over one 48-byte host buffer."""
    flags, sections = 0, b""
    if quantization is not None:
        flags |= 0x01
        sections += struct.pack("<I", len(quantization)) + quantization
    if shard is not None:
        flags |= 0x02
        parent, offset = shard
        sections += struct.pack(f"<{len(parent)}Q{len(offset)}Q", *parent, *offset)
    if statistics is not None:
        flags |= 0x08
        sections += statistics
    if extension is not None:
        flags |= 0x04
        sections += extension
    if role is not None:
        flags |= 0x10
        sections += bytes([role]) + bytes(15)
    body = (struct.pack(f"<{len(shape)}QQ", *shape, byte_offset) + payload + bytes([len(rows)])
            + b"".join(rows) + sections)
    header = b"QLIX" + bytes(version) + struct.pack(
        "<IIBBI", 20 + len(body), flags, type_tag, layout_tag, len(shape))
    return header + body


def desc(**fields):
    return Descriptor.decode(wire(**fields))


# ---------------------------------------------------------------------------
# Getters

DEFAULTS = {
    "shape": (3, 4), "ndim": 2, "size": 12, "layout": RowMajorLayout(), "buffer_count": 1,
    "byte_offset": 0, "version": (1, 0), "quantization": None, "shard": None,
    "statistics": None, "extension_type": None,
}

# (id, wire fields, getters that differ from DEFAULTS, text)
GETTER_CASES = [
    ("plain", {}, {}, "quilix.Descriptor(dtype=float32, shape=(3, 4), layout='row_major', buffers=1)"),
    ("dynamic", {"shape": (DYNAMIC, 2)}, {"shape": (None, 2), "size": None},
     "quilix.Descriptor(dtype=float32, shape=(None, 2), layout='row_major', buffers=1)"),
    ("zero then dynamic", {"shape": (0, DYNAMIC)}, {"shape": (0, None), "size": None}, None),
    ("overflow", {"shape": (2**32, 2**32)}, {"shape": (2**32, 2**32), "size": None}, None),
    ("overflow before a zero", {"shape": (2**32, 2**32, 0)},
     {"shape": (2**32, 2**32, 0), "ndim": 3, "size": None}, None),
    ("zero extent", {"shape": (3, 0, 5)}, {"shape": (3, 0, 5), "ndim": 3, "size": 0}, None),
    ("largest count", {"shape": (DYNAMIC - 1,)},
     {"shape": (DYNAMIC - 1,), "ndim": 1, "size": DYNAMIC - 1},
     f"quilix.Descriptor(dtype=float32, shape=({DYNAMIC - 1},), layout='row_major', buffers=1)"),
    ("scalar", {"shape": ()}, {"shape": (), "ndim": 0, "size": 1},
     "quilix.Descriptor(dtype=float32, shape=(), layout='row_major', buffers=1)"),
    ("column-major with offset", {"layout_tag": 0x02, "byte_offset": 16, "version": (0, 7)},
     {"layout": ColMajorLayout(), "byte_offset": 16, "version": (0, 7)}, None),
    ("composite head",
     {"layout_tag": 0x0B, "payload": COMPOSITE_GROUP_2, "rows": ()},
     {"layout": CompositeLayout("group", 2), "buffer_count": 0},
     "quilix.Descriptor(dtype=float32, shape=(3, 4), layout='composite', buffers=0)"),
    ("two buffers", {"rows": (row(), row(byte_size=0, alignment=1))}, {"buffer_count": 2},
     "quilix.Descriptor(dtype=float32, shape=(3, 4), layout='row_major', buffers=2)"),
    ("extension type", {"type_tag": 0xF2, "extension": extension_section(24)},
     {"extension_type": ...},
     "quilix.Descriptor(dtype=extension, shape=(3, 4), layout='row_major', buffers=1)"),
]


@pytest.mark.parametrize("fields, changed, text", [c[1:] for c in GETTER_CASES],
                         ids=[c[0] for c in GETTER_CASES])
def test_getters(fields, changed, text):
    d = desc(**fields)
    for name, expected in {**DEFAULTS, **changed}.items():
        if expected is not ...:
            assert getattr(d, name) == expected, name
    if text is not None:
        assert repr(d) == text


def test_dtype_is_interned_for_named_types_only():
    assert desc().dtype is quilix.float32
    assert desc(type_tag=quilix.int8.tag).dtype is quilix.int8
    ext = desc(type_tag=0xF2, extension=extension_section(24))
    assert ext.dtype == Dtype.from_tag(0xF2)
    assert ext.dtype is not ext.dtype
    assert ext.extension_type.bit_width == 24
    assert ext.extension_type.is_signed is True


def test_sections():
    d = desc(quantization=PerTensorAffine(0.5, 3).encode(), shard=((6, 4), (3, 0)),
             statistics=statistics_section(has_nan=True))
    assert d.quantization == PerTensorAffine(0.5, 3)
    assert (d.shard.parent_shape, d.shard.shard_offset) == ((6, 4), (3, 0))
    s = d.statistics
    assert (s.nnz, s.sparsity_ratio, s.value_min, s.value_max, s.value_mean) == (5, 0.5, -1.0, 2.0, 0.25)
    assert (s.nm_n, s.nm_m, s.has_nan, s.has_inf) == (2, 4, True, False)
    # Section objects compare by identity, so each call must give a new one.
    assert d.shard is not d.shard and d.statistics is not d.statistics


@pytest.mark.parametrize(
    "rows, kind, memory_class, tags",
    [
        ((row(device=0x01, memory_class=0x02),), "cuda", "unified", (0x01, 0x02)),
        ((row(device=0xF3, memory_class=0xF5),), "private", None, (0xF3, 0xF5)),
        ((row(device=0x02, memory_class=0x01), row(byte_size=0, alignment=1, device=0x02,
                                                   memory_class=0x01)),
         "rocm", "host_pinned", (0x02, 0x01)),
    ],
    ids=["cuda unified", "private bytes kept", "two rows"],
)
def test_device_comes_from_row_zero(rows, kind, memory_class, tags):
    device = desc(rows=rows).device
    assert device.kind == kind
    assert (device.tag, device.memory_class_tag, device.device_id) == (*tags, 0)
    if memory_class is not None:
        assert device.memory_class == memory_class


def test_composite_head_is_on_the_host():
    d = desc(layout_tag=0x0B, payload=COMPOSITE_GROUP_2, rows=())
    assert d.buffer_handles == ()
    assert d.device == quilix.Device("cpu", 0, "standard")


def test_device_and_buffer_handles_are_new_each_call():
    d = desc(rows=(row(), row(byte_size=96, alignment=128)))
    assert d.device == d.device and d.device is not d.device
    handles = d.buffer_handles
    assert [(h.byte_size, h.alignment) for h in handles] == [(48, 64), (96, 128)]
    assert handles[0].device is handles[1].device
    assert handles[0].device == d.device
    assert d.buffer_handles is not handles
    assert d.layout is not d.layout


# ---------------------------------------------------------------------------
# encode / decode

ROUND_TRIP = [
    {},
    {"shape": (DYNAMIC, 2)},
    {"layout_tag": 0x0B, "payload": COMPOSITE_GROUP_2, "rows": ()},
    {"type_tag": 0xF2, "extension": extension_section(24)},
    {"quantization": PerTensorAffine(0.5, 3).encode(), "shard": ((6, 4), (3, 0)),
     "statistics": statistics_section(), "role": 0x01},
    {"rows": (row(device=0xF3, memory_class=0xF5), row(byte_size=0, alignment=1, device=0xF3,
                                                        memory_class=0xF5))},
]


@pytest.mark.parametrize("fields", ROUND_TRIP, ids=range(len(ROUND_TRIP)))
def test_encode_gives_back_the_wire_bytes(fields):
    data = wire(**fields)
    d = Descriptor.decode(data)
    assert d.encode() == data
    assert d.encoded_len == len(data)
    assert Descriptor.decode(d.encode()) == d
    assert Descriptor.decode(data + bytes(3)) == d


def test_unknown_layout_is_held_and_compared_but_not_encoded():
    def make(layout):
        return Tensor(bytes(4), quilix.uint8, [4], layout=layout)

    t = make(UnknownLayout(0x20, b"\x01\x02"))
    d = t.descriptor
    assert d.layout == UnknownLayout(0x20, b"\x01\x02") == t.layout
    assert d.layout.buffer_count is None
    assert repr(d) == "quilix.Descriptor(dtype=uint8, shape=(4,), layout='extension', buffers=1)"
    assert d == make(UnknownLayout(0x20, b"\x01\x02")).descriptor
    assert d != make(UnknownLayout(0x20, b"\x01")).descriptor
    assert d != make(UnknownLayout(0x21, b"\x01\x02")).descriptor
    assert d != make(RowMajorLayout()).descriptor
    for encode in (d.encode, lambda: d.encoded_len):
        with pytest.raises(InvalidDescriptorError) as info:
            encode()
        assert str(info.value) == (
            "cannot encode: unknown layout tag: 0x20 is not recognized by this implementation")


def test_decode_takes_bytes_and_subclasses_by_position_or_keyword():
    class Raw(bytes):
        pass

    assert Descriptor.decode(data=wire()) == desc()
    assert Descriptor.decode(Raw(wire())) == desc()


def test_decode_is_a_class_method():
    assert Descriptor.decode.__self__ is Descriptor
    assert Descriptor.decode.__text_signature__ == "($cls, data)"
    assert desc().decode(wire()) == desc()


@pytest.mark.parametrize("data", [bytearray(wire()), memoryview(wire()), "QLIX", None, [1, 2]],
                         ids=["bytearray", "memoryview", "str", "None", "list"])
def test_decode_refuses_other_objects_in_argument_conversion(data):
    with pytest.raises(TypeError) as info:
        Descriptor.decode(data)
    assert "argument 'data'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "descriptor truncated: need 10 bytes at offset 0, have 0"),
        (b"QLIY" + wire()[4:], "invalid magic: expected 51 4C 49 58, got [51, 4C, 49, 59]"),
        (wire(version=(2, 0)), "unsupported descriptor version 2.0"),
        (wire()[:-1], "descriptor truncated: need 1 bytes at offset 60, have 0"),
        (wire(rows=(row(), row(device=0x01))), "device tag mismatch: expected 0x00, found 0x01"),
        (wire(layout_tag=0x0B, payload=COMPOSITE_GROUP_2, rows=(), role=0x00),
         "invalid layout descriptor: composite head MUST NOT carry a Composite Member section "
         "(HAS_COMPOSITE_MEMBER)"),
    ],
    ids=["empty", "magic", "version", "cut short", "mixed devices", "role on a head"],
)
def test_decode_errors(data, message):
    with pytest.raises(InvalidDescriptorError) as info:
        Descriptor.decode(data)
    assert str(info.value) == "cannot decode: " + message


@pytest.mark.parametrize(
    "quantization, message",
    [
        (b"\x07\x00\x00\x00", "unknown quantization scheme tag: 0x07"),
        # A well-formed scheme naming a scale buffer the table does not have.
        (PerChannelAffine.symmetric(0, 3).encode(),
         "quantization parameter buffer index 3 is out of range (buffer_count = 1)"),
    ],
    ids=["undecodable", "missing buffer"],
)
def test_quantization_that_fails_to_decode(quantization, message):
    d = desc(quantization=quantization)  # kept raw, so the descriptor itself decodes
    with pytest.raises(InvalidDescriptorError) as info:
        d.quantization
    assert str(info.value) == "failed to decode quantization: " + message
    assert d.encode() == wire(quantization=quantization)



def test_tensor_descriptor():
    t = Tensor(bytes(48), quilix.float32, [3, 4])
    d = t.descriptor
    assert d.dtype is quilix.float32
    for name, expected in DEFAULTS.items():
        assert getattr(d, name) == expected, name
    assert d.encoded_len == len(d.encode())
    assert repr(d) == "quilix.Descriptor(dtype=float32, shape=(3, 4), layout='row_major', buffers=1)"
    assert t.descriptor is not d and t.descriptor == d


# ---------------------------------------------------------------------------
# Equality

BASE = {"rows": (row(device=0x01),), "quantization": PerTensorAffine(0.5, 3).encode(),
        "shard": ((6, 4), (3, 0)), "statistics": statistics_section(), "role": 0x00}

# Each differs from BASE in one field.
DIFFERENT = {
    "version": {"version": (1, 1)},
    "byte_offset": {"byte_offset": 8},
    "element type": {"type_tag": quilix.int32.tag},
    "shape": {"shape": (4, 3), "shard": ((8, 3), (0, 0))},
    "layout": {"layout_tag": 0x02},
    "buffer size": {"rows": (row(byte_size=64, device=0x01),)},
    "buffer alignment": {"rows": (row(alignment=128, device=0x01),)},
    "device kind": {"rows": (row(),)},
    "buffer sync mode": {"rows": (row(device=0x01, sync=0x01),)},
    "buffer memory class": {"rows": (row(device=0x01, memory_class=0x01),)},
    "buffer count": {"rows": (row(device=0x01), row(device=0x01))},
    "no quantization": {"quantization": None},
    "quantization bytes as stored": {"quantization": PerTensorAffine(0.5, 3).encode() + b"\x00"},
    "no shard": {"shard": None},
    "shard offset": {"shard": ((6, 4), (2, 0))},
    "no statistics": {"statistics": None},
    "statistics field": {"statistics": statistics_section(nnz=6)},
    "no role": {"role": None},
    "role": {"role": 0x01},
}


@pytest.mark.parametrize("change", DIFFERENT.values(), ids=DIFFERENT.keys())
def test_one_field_apart_is_unequal(change):
    a, b = desc(**BASE), desc(**{**BASE, **change})
    assert a == desc(**BASE)
    assert not a == b and a != b
    assert not b == a and b != a


def test_extension_types_compare_tag_and_section():
    base = desc(type_tag=0xF2, extension=extension_section(24))
    assert base == desc(type_tag=0xF2, extension=extension_section(24))
    assert base != desc(type_tag=0xF3, extension=extension_section(24))
    assert base != desc(type_tag=0xF2, extension=extension_section(24, is_signed=False))


def test_private_device_and_memory_class_compare_their_bytes():
    base = desc(rows=(row(device=0xF3, memory_class=0xF5),))
    assert base == desc(rows=(row(device=0xF3, memory_class=0xF5),))
    assert base != desc(rows=(row(device=0xF4, memory_class=0xF5),))
    assert base != desc(rows=(row(device=0xF3, memory_class=0xF6),))


def test_statistics_floats_compare_as_numbers():
    zero = statistics_section(floats=(0.0,) * 6)
    minus_zero = statistics_section(floats=(-0.0,) * 6)
    assert wire(statistics=zero) != wire(statistics=minus_zero)
    assert desc(statistics=zero) == desc(statistics=minus_zero)
    with_nan = desc(statistics=statistics_section(floats=(NAN, 0.0, 0.0, 0.0, 0.0, 0.0)))
    assert not with_nan == with_nan
    assert with_nan != with_nan


def test_other_objects_and_ordering():
    d = desc()
    assert (d == 5) is False and (d != 5) is True
    assert (d == wire()) is False
    check_unordered(d)


# ---------------------------------------------------------------------------
# The class


def test_unhashable_frozen_and_not_instantiable():
    d = desc()
    check_unhashable(d)
    with pytest.raises(TypeError):
        Descriptor()
    check_frozen_and_final(d, "shape", (1,))
    assert f"{Descriptor.__module__}.{Descriptor.__qualname__}" == "builtins.Descriptor"

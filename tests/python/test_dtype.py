import importlib
import sys

import pytest

import quilix
from quilix import Dtype, InvalidDescriptorError
from support import check_frozen_and_final, run_fresh

# name, tag, bits, element alignment, is_float, is_signed, is_integer, is_sub_byte, tier
DTYPES = [
    ("float16", 0x01, 16, 2, True, True, False, False, 1),
    ("bfloat16", 0x02, 16, 2, True, True, False, False, 1),
    ("float32", 0x03, 32, 4, True, True, False, False, 1),
    ("float64", 0x04, 64, 8, True, True, False, False, 1),
    ("int8", 0x10, 8, 1, False, True, True, False, 1),
    ("uint8", 0x11, 8, 1, False, False, True, False, 1),
    ("int16", 0x12, 16, 2, False, True, True, False, 1),
    ("uint16", 0x13, 16, 2, False, False, True, False, 1),
    ("int32", 0x14, 32, 4, False, True, True, False, 1),
    ("uint32", 0x15, 32, 4, False, False, True, False, 1),
    ("int64", 0x16, 64, 8, False, True, True, False, 1),
    ("uint64", 0x17, 64, 8, False, False, True, False, 1),
    ("bool", 0x20, 1, 1, False, False, False, True, 1),
    ("float8_e4m3", 0x40, 8, 1, True, True, False, False, 2),
    ("float8_e5m2", 0x41, 8, 1, True, True, False, False, 2),
    ("float8_e8m0", 0x42, 8, 1, True, False, False, False, 2),
    ("float4_e2m1", 0x43, 4, 1, True, True, False, True, 2),
    ("float6_e2m3", 0x44, 6, 1, True, True, False, True, 2),
    ("float6_e3m2", 0x45, 6, 1, True, True, False, True, 2),
    ("float128", 0x46, 128, 16, True, True, False, False, 2),
    ("int4", 0x48, 4, 1, False, True, True, True, 2),
    ("uint4", 0x49, 4, 1, False, False, True, True, 2),
    ("int2", 0x4A, 2, 1, False, True, True, True, 2),
    ("uint2", 0x4B, 2, 1, False, False, True, True, 2),
    ("complex64", 0x50, 64, 4, True, True, False, False, 2),
    ("complex128", 0x51, 128, 8, True, True, False, False, 2),
]
NAMES = [row[0] for row in DTYPES]


@pytest.mark.parametrize("row", DTYPES, ids=NAMES)
def test_getters(row):
    name, tag, bits, align, is_float, is_signed, is_integer, is_sub_byte, tier = row
    d = getattr(quilix.dtype, name)
    assert type(d) is Dtype
    assert d.name == name
    assert d.tag == tag
    assert d.bit_width == bits
    assert d.element_alignment == align
    assert (d.is_float, d.is_signed, d.is_integer, d.is_sub_byte) == (
        is_float,
        is_signed,
        is_integer,
        is_sub_byte,
    )
    assert d.tier == tier
    assert d.is_array_api is (tier == 1)
    assert str(d) == name
    assert hash(d) == tag
    assert repr(d) == (f"quilix.{name}" if tier == 1 else f"quilix.dtype.{name}")
    assert eval(repr(d), {"quilix": quilix}) is d


@pytest.mark.parametrize("row", DTYPES, ids=NAMES)
def test_named_types_are_interned(row):
    name, tag, *_, tier = row
    d = getattr(quilix.dtype, name)
    assert Dtype.from_name(name) is d
    assert Dtype.from_tag(tag) is d
    assert Dtype.from_tag(tag=tag) is d
    if tier == 1:
        assert getattr(quilix, name) is d
    else:
        assert not hasattr(quilix, name)


def test_spec_examples():
    assert quilix.float32 is quilix.dtype.float32
    assert not hasattr(quilix, "int4")
    assert hash(quilix.bool) == 32
    assert repr(quilix.bool) == "quilix.bool"
    assert repr(quilix.dtype.complex64) == "quilix.dtype.complex64"
    assert str(quilix.dtype.complex64) == "complex64"


@pytest.mark.parametrize("tag", [0xF0, 0xF3, 0xFE])
def test_extension_types(tag):
    a = Dtype.from_tag(tag)
    b = Dtype.from_tag(tag)
    assert a == b and not (a != b)
    assert a is not b
    assert hash(a) == hash(b) == tag
    assert a.name == "extension" and str(a) == "extension"
    assert a.tag == tag
    assert (a.tier, a.is_array_api, a.bit_width, a.element_alignment) == (2, False, 0, 1)
    assert not (a.is_float or a.is_signed or a.is_integer or a.is_sub_byte)
    assert repr(a) == f"quilix.Dtype.from_tag(0x{tag:02X})"
    assert eval(repr(a), {"quilix": quilix}) == a
    assert {a: "x"}[b] == "x"


def test_extension_types_compare_by_tag():
    assert Dtype.from_tag(0xF3) != Dtype.from_tag(0xF4)
    assert repr(Dtype.from_tag(0xF3)) == "quilix.Dtype.from_tag(0xF3)"
    assert Dtype.from_tag(0xF3).tag == 243


PERMANENT = "is permanently reserved and must never appear in a descriptor"
RESERVED = "is reserved for future specification versions"
UNKNOWN = "is not recognized by this implementation"


@pytest.mark.parametrize(
    "tag, text",
    [
        (0x00, f"invalid type tag: 0x00 {PERMANENT}"),
        (0xFF, f"invalid type tag: 0xFF {PERMANENT}"),
        (0x47, f"reserved type tag: 0x47 {RESERVED}"),
        (0x80, f"reserved type tag: 0x80 {RESERVED}"),
        (0xEF, f"reserved type tag: 0xEF {RESERVED}"),
        (0x05, f"unknown type tag: 0x05 {UNKNOWN}"),
        (0x18, f"unknown type tag: 0x18 {UNKNOWN}"),
        (0x21, f"unknown type tag: 0x21 {UNKNOWN}"),
        (0x4C, f"unknown type tag: 0x4C {UNKNOWN}"),
        (0x7F, f"unknown type tag: 0x7F {UNKNOWN}"),
    ],
)
def test_from_tag_refusals(tag, text):
    with pytest.raises(InvalidDescriptorError) as info:
        Dtype.from_tag(tag)
    assert str(info.value) == "invalid element type: " + text


def test_every_tag_is_classified():
    accepted = {row[1] for row in DTYPES} | set(range(0xF0, 0xFF))
    for tag in range(256):
        if tag in accepted:
            assert Dtype.from_tag(tag).tag == tag
        else:
            with pytest.raises(InvalidDescriptorError):
                Dtype.from_tag(tag)


@pytest.mark.parametrize("bad, exc", [(256, OverflowError), (-1, OverflowError), ("3", TypeError), (3.0, TypeError)])
def test_from_tag_argument_conversion(bad, exc):
    with pytest.raises(exc) as info:
        Dtype.from_tag(bad)
    assert info.value.__notes__ == ["argument 'tag'"]


@pytest.mark.parametrize("name", ["Float32", "extension", "", " float32", "float32 ", "int4\x00", "\udc80"])
def test_from_name_refusals(name):
    with pytest.raises(InvalidDescriptorError) as info:
        Dtype.from_name(name)
    shown = name.encode("utf-8", "backslashreplace").decode("utf-8")
    assert str(info.value) == f"unknown element type name: '{shown}'"


def test_from_name_needs_a_str():
    with pytest.raises(TypeError) as info:
        Dtype.from_name(b"float32")
    assert info.value.__notes__ == ["argument 'name'"]
    with pytest.raises(TypeError):
        Dtype.from_name()
    with pytest.raises(TypeError):
        Dtype.from_name("float32", "int8")
    assert Dtype.from_name(name="int8") is quilix.int8


def test_equality_and_ordering():
    assert quilix.float32 == quilix.float32
    assert quilix.float32 != quilix.float64
    assert not (quilix.float32 == quilix.float64)
    assert (quilix.float32 == "float32") is False
    assert (quilix.float32 != "float32") is True
    assert (quilix.float32 == 3) is False
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(NotImplementedError, match="^Dtype does not support ordering$"):
            eval(f"a {op} b", {"a": quilix.float32, "b": quilix.float64})
        with pytest.raises(TypeError):
            eval(f"a {op} 1", {"a": quilix.float32})
        with pytest.raises(TypeError):
            eval(f"1 {op} a", {"a": quilix.float32})


def test_class_is_frozen_and_not_constructible():
    assert type(quilix.float32).__module__ == "builtins"
    assert Dtype.__name__ == "Dtype"
    with pytest.raises(TypeError):
        Dtype()
    with pytest.raises(TypeError):
        Dtype(3)
    check_frozen_and_final(quilix.float32, "tag", 4)
    assert quilix.float32.tag == 3


def test_docstrings_and_signatures():
    assert Dtype.__doc__
    assert Dtype.__text_signature__ is None
    assert Dtype.from_name.__text_signature__ == "($cls, name)"
    assert Dtype.from_tag.__text_signature__ == "($cls, tag)"
    assert quilix.buffer_size_bytes.__text_signature__ == "(dtype, count)"
    assert quilix.buffer_size_bytes.__module__ == "quilix"


def test_submodule_contents():
    sub = quilix.dtype
    assert sub.__name__ == "dtype"
    assert sub.__all__ == NAMES
    for name in NAMES:
        assert getattr(sub, name).name == name


def test_submodule_import_forms():
    assert sys.modules["quilix.dtype"] is quilix.dtype
    import quilix.dtype as by_import

    assert by_import is quilix.dtype
    assert importlib.import_module("quilix.dtype") is quilix.dtype
    from quilix.dtype import float32, int4

    assert float32 is quilix.float32
    assert int4.tag == 0x48


def test_submodule_import_in_a_fresh_interpreter():
    code = (
        "from quilix.dtype import float32, int4\n"
        "import quilix.dtype, quilix.device, sys\n"
        "assert float32 is quilix.float32 and int4 is quilix.dtype.int4\n"
        "assert sys.modules['quilix.device'] is quilix.device\n"
        "print(repr(int4), hash(float32))\n"
    )
    out = run_fresh(code, check=True)
    assert out.stdout.split() == ["quilix.dtype.int4", "3"]


def test_second_initialisation_keeps_the_registry():
    saved = {k: sys.modules[k] for k in ("quilix", "quilix.dtype", "quilix.device")}
    for k in saved:
        del sys.modules[k]
    try:
        second = importlib.import_module("quilix")
        assert second is not saved["quilix"]
        assert second.Dtype is Dtype
        # The second run made fresh objects: equal, hash alike, not identical.
        fresh = second.float32
        assert fresh is not quilix.float32
        assert fresh == quilix.float32 and hash(fresh) == hash(quilix.float32)
        assert {quilix.float32: "f32"}[fresh] == "f32"
        assert second.dtype.int4 == quilix.dtype.int4
        # The registry is the first one, so lookups still give the first objects.
        assert Dtype.from_tag(0x03) is quilix.float32
        assert Dtype.from_name("int4") is quilix.dtype.int4
    finally:
        sys.modules.update(saved)


# ---------------------------------------------------------------------------
# buffer_size_bytes

MAX = 2**64 - 1


def expected_size(name, count):
    """Packed bytes by the published table, in unbounded integers."""
    if name == "bool":
        return -(-count // 8)
    if name in ("int2", "uint2"):
        return -(-count // 4)
    if name in ("float4_e2m1", "int4", "uint4"):
        return -(-count // 2)
    if name in ("float6_e2m3", "float6_e3m2"):
        return -(-count // 4) * 3
    width = {
        "int8": 1, "uint8": 1, "float8_e4m3": 1, "float8_e5m2": 1, "float8_e8m0": 1,
        "float16": 2, "bfloat16": 2, "int16": 2, "uint16": 2,
        "float32": 4, "int32": 4, "uint32": 4,
        "float64": 8, "int64": 8, "uint64": 8, "complex64": 8,
        "float128": 16, "complex128": 16,
    }[name]  # fmt: skip
    return count * width


COUNTS = [0, 1, 2, 3, 4, 5, 7, 8, 9, 100, 2**32 + 1, 2**61, 2**62 - 1, 2**63 - 1, 2**63, MAX]


@pytest.mark.parametrize("name", NAMES)
def test_buffer_size_bytes_table(name):
    d = getattr(quilix.dtype, name)
    for count in COUNTS:
        want = expected_size(name, count)
        if want <= MAX:
            assert quilix.buffer_size_bytes(d, count) == want, count
        else:
            with pytest.raises(OverflowError) as info:
                quilix.buffer_size_bytes(d, count)
            assert info.value.__notes__ == ["argument 'count'"]
            assert name in str(info.value)


def test_buffer_size_bytes_examples():
    assert quilix.buffer_size_bytes(quilix.dtype.int4, 7) == 4
    assert quilix.buffer_size_bytes(quilix.bool, 9) == 2
    assert quilix.buffer_size_bytes(quilix.dtype.float6_e2m3, 5) == 6
    assert quilix.buffer_size_bytes(quilix.float32, 100) == 400
    assert quilix.buffer_size_bytes(dtype=quilix.float32, count=3) == 12
    # Sub-byte sizes are exact at the top of the 64-bit range.
    assert quilix.buffer_size_bytes(quilix.bool, MAX) == 2**61
    assert quilix.buffer_size_bytes(quilix.dtype.float6_e3m2, MAX) == 3 * 2**62
    assert quilix.buffer_size_bytes(quilix.uint8, MAX) == MAX


def test_buffer_size_bytes_whole_byte_overflow_is_refused():
    # 2**63 float16 elements need exactly 2**64 bytes: one past the range.
    assert quilix.buffer_size_bytes(quilix.float16, 2**63 - 1) == 2**64 - 2
    with pytest.raises(OverflowError) as info:
        quilix.buffer_size_bytes(quilix.float16, 2**63)
    assert str(info.value) == (
        "a buffer of 9223372036854775808 float16 elements would exceed 2**64 - 1 bytes"
    )
    with pytest.raises(OverflowError):
        quilix.buffer_size_bytes(quilix.dtype.complex128, 2**60)


def test_buffer_size_bytes_refuses_extension_types():
    with pytest.raises(InvalidDescriptorError) as info:
        quilix.buffer_size_bytes(Dtype.from_tag(0xF0), 4)
    assert str(info.value) == (
        "an extension type's width lives in its ExtensionType section, not its dtype: "
        "use quilix.ExtensionType(...).buffer_size_bytes(count)"
    )


@pytest.mark.parametrize(
    "args, exc, param",
    [
        (("float32", 4), TypeError, "dtype"),
        ((None, 4), TypeError, "dtype"),
        ((quilix.float32, -1), OverflowError, "count"),
        ((quilix.float32, 2**64), OverflowError, "count"),
        ((quilix.float32, 1.0), TypeError, "count"),
    ],
)
def test_buffer_size_bytes_argument_conversion(args, exc, param):
    with pytest.raises(exc) as info:
        quilix.buffer_size_bytes(*args)
    assert info.value.__notes__ == [f"argument '{param}'"]


def test_buffer_size_bytes_arity():
    with pytest.raises(TypeError):
        quilix.buffer_size_bytes(quilix.float32)
    with pytest.raises(TypeError):
        quilix.buffer_size_bytes(quilix.float32, 1, 2)

"""The Layout base class, what the fourteen layout classes share, and the
conversions between layout values and objects."""

import inspect
import os
import struct
import subprocess
import sys

import pytest

import quilix
from quilix import (
    BlockPagedLayout,
    ColMajorLayout,
    CompositeLayout,
    CooLayout,
    CscLayout,
    CsfLayout,
    CsrLayout,
    HilbertLayout,
    InvalidDescriptorError,
    Layout,
    MortonLayout,
    PrivateExtensionLayout,
    RowMajorLayout,
    StridedLayout,
    TiledLayout,
    UnknownLayout,
)

# In the order they are added to the module.
CLASSES = [
    RowMajorLayout,
    ColMajorLayout,
    StridedLayout,
    TiledLayout,
    MortonLayout,
    HilbertLayout,
    CooLayout,
    CsrLayout,
    CscLayout,
    CsfLayout,
    BlockPagedLayout,
    CompositeLayout,
    PrivateExtensionLayout,
    UnknownLayout,
]

# One object of each class with what the base-class getters report:
# (object, tag, name, is_dense, is_virtual, buffer_count).
BASE_GETTERS = [
    (RowMajorLayout(), 0x01, "row_major", True, False, 1),
    (ColMajorLayout(), 0x02, "col_major", True, False, 1),
    (StridedLayout([1]), 0x03, "strided", True, False, 1),
    (TiledLayout([4]), 0x04, "tiled", True, False, 1),
    (MortonLayout([3]), 0x05, "morton", True, False, 1),
    (CooLayout(1), 0x06, "coo", False, False, 2),
    (CsrLayout(1), 0x07, "csr", False, False, 3),
    (CscLayout(1), 0x08, "csc", False, False, 3),
    (CsfLayout(1, [0, 1, 2]), 0x09, "csf", False, False, 7),
    (BlockPagedLayout(16, 64, 0, 2), 0x0A, "block_paged", False, False, 3),
    (CompositeLayout("group", 4), 0x0B, "composite", False, True, 0),
    (HilbertLayout(3, 2), 0x40, "hilbert", True, False, 1),
    (PrivateExtensionLayout(0xF3, 7), 0xF3, "extension", False, False, None),
    (UnknownLayout(0x0C), 0x0C, "extension", False, False, None),
]


@pytest.mark.parametrize("obj, tag, name, dense, virtual, buffers", BASE_GETTERS,
                         ids=[type(row[0]).__name__ for row in BASE_GETTERS])
def test_base_getters(obj, tag, name, dense, virtual, buffers):
    assert isinstance(obj, Layout)
    assert (obj.tag, obj.name, obj.is_dense, obj.is_virtual, obj.buffer_count) == (
        tag, name, dense, virtual, buffers)
    assert Layout.__repr__(obj) == f"Layout(tag=0x{tag:02X}, name='{name}')"


@pytest.mark.parametrize("entries, count", [(0, 1), (3, 7), (126, 253), (127, 255), (200, 255)])
def test_csf_buffer_count_saturates_at_255(entries, count):
    assert CsfLayout(1, list(range(entries))).buffer_count == count


def test_layout_tag_kind_is_a_module_function():
    assert type(quilix.layout_tag_kind).__name__ == "builtin_function_or_method"
    assert quilix.layout_tag_kind.__module__ == "quilix"
    assert Layout.__base__ is object
    assert Layout.__module__ == "builtins"
    for cls in CLASSES:
        assert getattr(quilix, cls.__name__) is cls
        assert cls.__base__ is Layout
        assert cls.__module__ == "builtins"
        assert cls.__doc__


SIGNATURES = {
    RowMajorLayout: "()",
    ColMajorLayout: "()",
    StridedLayout: "(strides)",
    TiledLayout: "(tile_shape, outer_layout='row_major', inner_layout='row_major', "
                 "outer_strides=None, inner_strides=None, inner_tiled=None)",
    MortonLayout: "(morton_bits)",
    HilbertLayout: "(hilbert_order, hilbert_rank)",
    CooLayout: "(nnz, is_sorted=False)",
    CsrLayout: "(nnz)",
    CscLayout: "(nnz)",
    CsfLayout: "(nnz, mode_order)",
    BlockPagedLayout: "(page_size, num_pages, paged_axis, num_seqs, kv_role='key', "
                      "layer_index=None, block_table_index_type='uint32')",
    CompositeLayout: "(composition_rule, member_count, combine_op=None)",
    PrivateExtensionLayout: "(tag, extension_layout_id, extension_data=None)",
    UnknownLayout: "(tag, raw_bytes=None)",
}


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__name__ for c in CLASSES])
def test_signatures(cls):
    assert str(inspect.signature(cls)) == SIGNATURES[cls]


def test_layout_is_not_instantiable_and_classes_are_final():
    with pytest.raises(TypeError):
        Layout()
    with pytest.raises(TypeError):
        Layout.__new__(Layout)
    for cls in CLASSES:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_layouts_are_frozen():
    layout = CsrLayout(4)
    for attr, value in [("nnz", 5), ("tag", 1), ("name", "x"), ("other", 1)]:
        with pytest.raises(AttributeError):
            setattr(layout, attr, value)
    with pytest.raises(TypeError):
        CsrLayout.nnz_default = 3
    with pytest.raises(TypeError):
        Layout.validate_against_shape = None
    assert layout.nnz == 4


# ---------------------------------------------------------------------------
# layout_tag_kind

@pytest.mark.parametrize(
    "tag, kind",
    [(0x00, "invalid"), (0xFF, "invalid"),
     (0x01, "named"), (0x0B, "named"), (0x40, "named"),
     (0x0C, "reserved"), (0x3F, "reserved"), (0x41, "reserved"), (0xEF, "reserved"),
     (0xF0, "private"), (0xFE, "private")],
)
def test_layout_tag_kind(tag, kind):
    assert quilix.layout_tag_kind(tag) == kind
    assert quilix.layout_tag_kind(tag=tag) == kind


def test_layout_tag_kind_agrees_with_every_class():
    for obj, tag, *_ in BASE_GETTERS:
        expected = {PrivateExtensionLayout: "private", UnknownLayout: "reserved"}.get(type(obj),
                                                                                      "named")
        assert quilix.layout_tag_kind(tag) == expected


@pytest.mark.parametrize("arg, error", [(256, OverflowError), (-1, OverflowError),
                                        ("1", TypeError), (1.0, TypeError), (None, TypeError)])
def test_layout_tag_kind_conversion_failures(arg, error):
    with pytest.raises(error) as info:
        quilix.layout_tag_kind(arg)
    assert info.value.__notes__ == ["argument 'tag'"]


# ---------------------------------------------------------------------------
# validate_against_shape

@pytest.mark.parametrize(
    "layout, shape",
    [
        (CsrLayout(5), [4, 5]),
        (CsrLayout(5), (None, 5)),
        (RowMajorLayout(), []),
        (StridedLayout([3, 1]), [2, 3]),
        (MortonLayout([2, 2]), [4, None]),
        (HilbertLayout(2, 2), [4, 4]),
        (CsfLayout(1, [2, 0, 1]), [2, 2, 2]),
        (BlockPagedLayout(16, 64, 0, 2), [64, 8, 128]),
        (CompositeLayout("group", 2), [None]),
        (UnknownLayout(0x0C), [1] * 64),
    ],
)
def test_validate_against_shape_accepts(layout, shape):
    assert layout.validate_against_shape(shape) is None
    assert layout.validate_against_shape(shape=shape) is None


@pytest.mark.parametrize(
    "layout, shape, detail",
    [
        (CsrLayout(5), [2, 3, 4], "CSR layout requires rank 2, got rank 3"),
        (StridedLayout([1]), [2, 3], "strided layout: strides.len() (1) != shape.rank() (2)"),
        (MortonLayout([2]), [5], "Morton layout: shape[0] (5) > 2^morton_bits[0] (4)"),
        (CsfLayout(1, [0, 0, 1]), [2, 2, 2], "CSF layout: mode_order contains duplicate value 0"),
        (BlockPagedLayout(16, 64, 1, 2), [64, 8, 128],
         "block-paged layout: paged_axis must be 0, got 1"),
        (CompositeLayout("partition", 2), [None, 3],
         "composite head: partition/overlay composition requires a fully static shape (no "
         "DYNAMIC dimension)"),
        (PrivateExtensionLayout(0xF0, 1), [], None),
    ],
)
def test_validate_against_shape_refuses(layout, shape, detail):
    if detail is None:  # private layouts fit any shape
        assert layout.validate_against_shape(shape) is None
        return
    with pytest.raises(InvalidDescriptorError) as info:
        layout.validate_against_shape(shape)
    assert str(info.value) == (f"layout '{layout.name}' cannot describe this shape: "
                               f"invalid layout descriptor: {detail}")


def test_validate_against_shape_parses_the_shape_first():
    layout = CsrLayout(nnz=5)
    with pytest.raises(InvalidDescriptorError) as info:
        layout.validate_against_shape([-1, 5])
    assert str(info.value) == (
        "shape dimensions must be non-negative, got -1; use None for a dynamic dimension")
    with pytest.raises(InvalidDescriptorError) as info:
        layout.validate_against_shape([1] * 65)
    assert str(info.value) == "invalid shape: rank 65 exceeds the maximum permitted rank of 64"
    with pytest.raises(OverflowError) as info:
        layout.validate_against_shape([2**63])
    assert info.value.__notes__ == ["argument 'shape'"]
    with pytest.raises(TypeError) as info:
        layout.validate_against_shape("45")
    assert info.value.__notes__ == ["argument 'shape'"]
    with pytest.raises(TypeError):
        layout.validate_against_shape()


# ---------------------------------------------------------------------------
# Equality and hashing

def test_equality():
    assert RowMajorLayout() == RowMajorLayout()
    assert hash(RowMajorLayout()) == hash(RowMajorLayout())
    assert RowMajorLayout() != ColMajorLayout()
    assert not (RowMajorLayout() == ColMajorLayout())
    assert (RowMajorLayout() == 1) is False
    assert (RowMajorLayout() != 1) is True
    assert (1 == RowMajorLayout()) is False
    assert (CsrLayout(4) == CscLayout(4)) is False
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(RowMajorLayout(), op)(RowMajorLayout()) is NotImplemented
    with pytest.raises(TypeError):
        RowMajorLayout() < RowMajorLayout()
    with pytest.raises(TypeError):
        CsrLayout(1) >= CsrLayout(1)


def test_not_equal_goes_through_the_other_operands_eq():
    class Raising:
        def __eq__(self, other):
            raise RuntimeError("boom")

    class Always:
        def __eq__(self, other):
            return True

    # == of a layout never consults the other operand, != uses Python's ==,
    # which tries the reflected operation only after NotImplemented: so both
    # still see the layout's own answer here.
    assert (RowMajorLayout() != Always()) is True
    assert (RowMajorLayout() != Raising()) is True


# Pairs that differ in exactly one field, so each field takes part in equality
# and in the hash.
DIFFERING_PAIRS = [
    (StridedLayout([1, 2]), StridedLayout([1, 3])),
    (StridedLayout([1]), StridedLayout([1, 0])),
    (TiledLayout([4, 4]), TiledLayout([4, 8])),
    (TiledLayout([4]), TiledLayout([4], outer_layout="col_major")),
    (TiledLayout([4], inner_layout="strided", inner_strides=[1]),
     TiledLayout([4], inner_layout="strided", inner_strides=[2])),
    (TiledLayout([4], inner_layout="tiled", inner_tiled=TiledLayout([2])),
     TiledLayout([4], inner_layout="tiled",
                 inner_tiled=TiledLayout([2], inner_layout="col_major"))),
    (MortonLayout([3, 3]), MortonLayout([3, 4])),
    (CooLayout(2), CooLayout(2, is_sorted=True)),
    (CooLayout(2), CooLayout(3)),
    (CsrLayout(4), CsrLayout(5)),
    (CsfLayout(1, [0, 1, 2]), CsfLayout(1, [0, 2, 1])),
    (CsfLayout(1, [0, 1, 2]), CsfLayout(2, [0, 1, 2])),
    (BlockPagedLayout(16, 64, 0, 2), BlockPagedLayout(16, 64, 0, 2, layer_index=0)),
    (BlockPagedLayout(16, 64, 0, 2, layer_index=1), BlockPagedLayout(16, 64, 0, 2, layer_index=2)),
    (BlockPagedLayout(16, 64, 0, 2), BlockPagedLayout(16, 64, 0, 2, kv_role="value")),
    (BlockPagedLayout(16, 64, 0, 2),
     BlockPagedLayout(16, 64, 0, 2, block_table_index_type="uint64")),
    (BlockPagedLayout(16, 64, 0, 2), BlockPagedLayout(16, 65, 0, 2)),
    (CompositeLayout("overlay", 3, "add"), CompositeLayout("overlay", 3, "replace")),
    (CompositeLayout("partition", 3), CompositeLayout("group", 3)),
    (CompositeLayout("group", 3), CompositeLayout("group", 4)),
    (HilbertLayout(3, 2), HilbertLayout(3, 3)),
    (PrivateExtensionLayout(0xF0, 7), PrivateExtensionLayout(0xF1, 7)),
    (PrivateExtensionLayout(0xF0, 7), PrivateExtensionLayout(0xF0, 8)),
    (PrivateExtensionLayout(0xF0, 7, b"\x00"), PrivateExtensionLayout(0xF0, 7, b"\x01")),
    (UnknownLayout(0x0C), UnknownLayout(0x0D)),
    (UnknownLayout(0x0C, b"\x00"), UnknownLayout(0x0C, b"")),
]


@pytest.mark.parametrize("a, b", DIFFERING_PAIRS, ids=[repr(p[1]) for p in DIFFERING_PAIRS])
def test_one_differing_field_makes_layouts_unequal(a, b):
    assert a != b and not (a == b)
    assert hash(a) != hash(b)


# SipHash-1-3 under zero keys of the field stream of each layout, computed
# once with CPython's hash(bytes) under PYTHONHASHSEED=0 from byte strings
# written out by hand.
FIXED_HASHES = [
    (lambda: RowMajorLayout(), -4800647303603446203),
    (lambda: ColMajorLayout(), 2206609067086327257),
    (lambda: StridedLayout([4, -1, 0]), 3643578547317312213),
    (lambda: TiledLayout([4, 4], inner_layout="col_major"), -5590216717779752776),
    (lambda: TiledLayout([8, 8], outer_layout="strided", inner_layout="tiled",
                         outer_strides=[1, 2],
                         inner_tiled=TiledLayout([4, 4], inner_layout="strided",
                                                 inner_strides=[-1, 5])),
     8874685576373777275),
    (lambda: MortonLayout([3, 3]), 9163502767271968533),
    (lambda: CooLayout(nnz=2, is_sorted=True), 304151953325694932),
    (lambda: CsrLayout(nnz=4), 7413743362274160810),
    (lambda: CscLayout(nnz=4), 2478092630279471528),
    (lambda: CsfLayout(nnz=5, mode_order=[2, 0, 1]), 8724096015998673134),
    (lambda: BlockPagedLayout(16, 64, 0, 2), -3613966331491937364),
    (lambda: BlockPagedLayout(16, 64, 0, 2, kv_role="fused", layer_index=3,
                              block_table_index_type="uint64"), -2921461906884230796),
    (lambda: CompositeLayout("overlay", 3, combine_op="add"), 3802598322941553529),
    (lambda: CompositeLayout("group", 4), -6697570952048725348),
    (lambda: HilbertLayout(3, 2), 6937785973911020078),
    (lambda: PrivateExtensionLayout(0xF3, 7, b"\x01\x02"), -6963138237296835690),
    (lambda: UnknownLayout(0x0C, b"\x00\x01"), -8281971565496175527),
]


@pytest.mark.parametrize("make, expected", FIXED_HASHES,
                         ids=[str(i) for i in range(len(FIXED_HASHES))])
def test_fixed_hash_values(make, expected):
    assert hash(make()) == expected
    assert hash(make()) == hash(make())


def test_hash_is_the_same_in_another_process():
    code = "import quilix; print(hash(quilix.CsrLayout(nnz=4)))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONHASHSEED="123")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=env)
    assert int(out.stdout) == hash(CsrLayout(nnz=4)) == 7413743362274160810


def test_layouts_work_as_dict_keys():
    table = {CsrLayout(4): "a", TiledLayout([2, 2]): "b", UnknownLayout(0x0C): "c"}
    assert table[CsrLayout(4)] == "a"
    assert table[TiledLayout([2, 2])] == "b"
    assert table[UnknownLayout(0x0C, b"")] == "c"
    assert CscLayout(4) not in table


# ---------------------------------------------------------------------------
# Round trips: payload bytes -> value -> object -> value -> payload bytes

hooks = pytest.mark.skipif(not hasattr(quilix, "_test_layout_from_payload"),
                           reason="module built without test hooks")


def u32(*v):
    return struct.pack(f"<{len(v)}I", *v)


def u64(*v):
    return struct.pack(f"<{len(v)}Q", *v)


def i64(*v):
    return struct.pack(f"<{len(v)}q", *v)


def tiled_level(tile, outer, inner):
    return u64(*tile) + bytes([outer, inner, 0, 0])


def chain(levels):
    """A tiled chain of `levels` levels of tile (2,), each tiled inside the next."""
    layout = TiledLayout([2])
    for _ in range(levels - 1):
        layout = TiledLayout([2], inner_layout="tiled", inner_tiled=layout)
    return layout


# (object, tag, rank, payload)
ROUND_TRIPS = [
    (RowMajorLayout(), 0x01, 2, b""),
    (ColMajorLayout(), 0x02, 3, b""),
    (StridedLayout([4, -1, 0]), 0x03, 3, i64(4, -1, 0)),
    (StridedLayout([]), 0x03, 0, b""),
    (TiledLayout([4, 4], inner_layout="col_major"), 0x04, 2, tiled_level([4, 4], 1, 2)),
    (TiledLayout([8, 8], outer_layout="strided", inner_layout="tiled", outer_strides=[1, 2],
                 inner_tiled=TiledLayout([4, 4], inner_layout="tiled",
                                         inner_tiled=TiledLayout([2, 2], outer_layout="col_major",
                                                                 inner_layout="strided",
                                                                 inner_strides=[-1, 5]))),
     0x04, 2,
     tiled_level([8, 8], 3, 4) + i64(1, 2)
     + tiled_level([4, 4], 1, 4)
     + tiled_level([2, 2], 2, 3) + i64(-1, 5)),
    (chain(8), 0x04, 1, tiled_level([2], 1, 4) * 7 + tiled_level([2], 1, 1)),
    (MortonLayout([3, 5]), 0x05, 2, u32(3, 5)),
    (CooLayout(2, is_sorted=True), 0x06, 2, u64(2) + b"\x01" + bytes(7)),
    (CooLayout(2**64 - 1), 0x06, 1, u64(2**64 - 1) + bytes(8)),
    (CsrLayout(4), 0x07, 2, u64(4) + bytes(8)),
    (CscLayout(0), 0x08, 2, u64(0) + bytes(8)),
    (CsfLayout(5, [2, 0, 1]), 0x09, 3, u64(5) + u32(2, 0, 1) + bytes(8)),
    (BlockPagedLayout(16, 64, 0, 2), 0x0A, 3,
     u32(16) + u64(64) + u32(0, 2) + b"\x00" + u32(0xFFFFFFFF) + b"\x00" + bytes(6)),
    (BlockPagedLayout(4, 2**40, 0, 7, kv_role="fused", layer_index=0xFFFFFFFE,
                      block_table_index_type="uint64"), 0x0A, 3,
     u32(4) + u64(2**40) + u32(0, 7) + b"\x02" + u32(0xFFFFFFFE) + b"\x01" + bytes(6)),
    (CompositeLayout("partition", 2), 0x0B, 1, b"\x01\x00\x00\x00" + u32(2)),
    (CompositeLayout("overlay", 3, "replace"), 0x0B, 1, b"\x02\x01\x00\x00" + u32(3)),
    (CompositeLayout("overlay", 3, "add"), 0x0B, 1, b"\x02\x02\x00\x00" + u32(3)),
    (CompositeLayout("group", 0xFFFFFFFE), 0x0B, 0, b"\x03\x00\x00\x00" + u32(0xFFFFFFFE)),
    (HilbertLayout(3, 2), 0x40, 2, u32(3, 2)),
    (PrivateExtensionLayout(0xF3, 7, b"\x01\x02"), 0xF3, 1, u64(7) + u32(2) + b"\x01\x02"),
    (PrivateExtensionLayout(0xFE, 2**64 - 1), 0xFE, 0, u64(2**64 - 1) + u32(0)),
]


@hooks
@pytest.mark.parametrize("obj, tag, rank, payload", ROUND_TRIPS,
                         ids=[f"{i}-{type(r[0]).__name__}" for i, r in enumerate(ROUND_TRIPS)])
def test_round_trip(obj, tag, rank, payload):
    decoded = quilix._test_layout_from_payload(tag, rank, payload)
    assert type(decoded) is type(obj)
    assert decoded == obj
    assert hash(decoded) == hash(obj)
    assert repr(decoded) == repr(obj)
    assert decoded.tag == tag
    assert quilix._test_layout_to_payload(decoded, rank) == payload
    assert quilix._test_layout_to_payload(obj, rank) == payload


def test_round_trip_table_covers_every_decodable_kind():
    covered = {type(row[0]) for row in ROUND_TRIPS}
    assert covered == set(CLASSES) - {UnknownLayout}


@hooks
def test_unknown_layouts_cannot_be_encoded_or_decoded():
    with pytest.raises(InvalidDescriptorError) as info:
        quilix._test_layout_to_payload(UnknownLayout(0x0C, b"\x00"), 1)
    assert str(info.value) == "unknown layout tag: 0x0C is not recognized by this implementation"
    with pytest.raises(InvalidDescriptorError) as info:
        quilix._test_layout_from_payload(0x0C, 1, b"")
    assert str(info.value) == (
        "reserved layout tag: 0x0C is reserved for future specification versions")


@hooks
def test_decoded_layouts_are_fresh_objects():
    a = quilix._test_layout_from_payload(0x07, 2, u64(4) + bytes(8))
    b = quilix._test_layout_from_payload(0x07, 2, u64(4) + bytes(8))
    assert a == b and a is not b


@hooks
def test_layout_from_object_refuses_other_objects():
    for obj, name in [(5, "int"), (None, "NoneType"), ("csr", "str"), (CsrLayout, "type"),
                      (quilix.float32, "Dtype")]:
        with pytest.raises(TypeError) as info:
            quilix._test_layout_to_payload(obj, 2)
        assert str(info.value) == (
            "layout must be a quilix.Layout instance (e.g. quilix.CsrLayout(nnz=4)), got " + name)


@hooks
def test_layout_from_object_reports_a_failing_type_name():
    class Meta(type):
        @property
        def __name__(cls):
            raise LookupError("no name")

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(LookupError, match="no name"):
        quilix._test_layout_to_payload(Odd(), 2)

import inspect
import math

import pytest

from quilix import ExtensionType, InvalidDescriptorError, Shard, Statistics
from support import check_frozen_and_final

STAT_FIELDS = [
    "nnz", "sparsity_ratio", "value_min", "value_max", "value_abs_max", "value_mean",
    "value_stddev", "nm_n", "nm_m", "has_nan", "has_inf",
]
STAT_TYPES = dict(
    nnz=int, sparsity_ratio=float, value_min=float, value_max=float, value_abs_max=float,
    value_mean=float, value_stddev=float, nm_n=int, nm_m=int, has_nan=bool, has_inf=bool,
)
ALL_STATS = dict(
    nnz=2**64 - 1, sparsity_ratio=0.25, value_min=-3.5, value_max=2.0, value_abs_max=3.5,
    value_mean=0.125, value_stddev=1.0, nm_n=2, nm_m=255, has_nan=False, has_inf=True,
)

# (arguments, computed_mask, repr)
STATISTICS = [
    ({}, 0x00, "Statistics()"),
    ({"nnz": None, "has_nan": None}, 0x00, "Statistics()"),
    (
        {"nnz": 1024, "value_min": -1.0, "value_max": 1.0, "value_abs_max": 1.0},
        0x05,
        "Statistics(nnz=1024, value_min=-1.0, value_max=1.0, value_abs_max=1.0)",
    ),
    ({"sparsity_ratio": 0.5}, 0x02, "Statistics(sparsity_ratio=0.5)"),
    ({"has_nan": True, "has_inf": False}, 0x20, "Statistics(has_nan=True, has_inf=False)"),
    ({"nm_n": 2, "nm_m": 4}, 0x10, "Statistics(nm_n=2, nm_m=4)"),
    # Values are not checked: a minimum above the maximum, a ratio above 1.
    (
        {"sparsity_ratio": 7, "value_min": 5, "value_max": -5, "value_abs_max": float("nan")},
        0x06,
        "Statistics(sparsity_ratio=7.0, value_min=5.0, value_max=-5.0, value_abs_max=float('nan'))",
    ),
    (
        ALL_STATS,
        0x3F,
        "Statistics(nnz=18446744073709551615, sparsity_ratio=0.25, value_min=-3.5, value_max=2.0, "
        "value_abs_max=3.5, value_mean=0.125, value_stddev=1.0, nm_n=2, nm_m=255, has_nan=False, "
        "has_inf=True)",
    ),
]


@pytest.mark.parametrize("kwargs, mask, text", STATISTICS)
def test_statistics_construction(kwargs, mask, text):
    s = Statistics(**kwargs)
    assert s.computed_mask == mask
    assert repr(s) == text
    for name in STAT_FIELDS:
        supplied, value = kwargs.get(name), getattr(s, name)
        if supplied is None:
            assert value is None, name
            continue
        assert type(value) is STAT_TYPES[name], name
        if isinstance(supplied, float) and math.isnan(supplied):
            assert math.isnan(value), name
        else:
            assert value == supplied, name


GROUP_RANGE = "value_min, value_max and value_abs_max share one validity bit: supply all three or none"
GROUP_MOMENTS = "value_mean and value_stddev share one validity bit: supply both or neither"
GROUP_NM = "nm_n and nm_m share one validity bit: supply both or neither"
GROUP_NON_FINITE = "has_nan and has_inf share one validity bit: supply both or neither"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"value_min": 0.0, "value_max": 1.0}, GROUP_RANGE),
        ({"value_abs_max": 1.0}, GROUP_RANGE),
        # The range group is checked first.
        ({"value_min": 0.0, "value_mean": 1.0}, GROUP_RANGE),
        ({"value_mean": 1.0}, GROUP_MOMENTS),
        ({"value_stddev": 1.0, "nm_n": 1}, GROUP_MOMENTS),
        ({"nm_m": 4}, GROUP_NM),
        ({"nm_n": 2, "has_nan": True}, GROUP_NM),
        ({"has_nan": True}, GROUP_NON_FINITE),
        ({"has_inf": False, "nnz": 3}, GROUP_NON_FINITE),
        ({"value_min": 0.0, "value_max": 1.0, "value_abs_max": None}, GROUP_RANGE),
    ],
)
def test_statistics_groups(kwargs, message):
    with pytest.raises(InvalidDescriptorError) as info:
        Statistics(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, error, parameter",
    [
        ({"nnz": -1}, OverflowError, "nnz"),
        ({"nnz": 2**64}, OverflowError, "nnz"),
        ({"nm_n": 256, "nm_m": 1}, OverflowError, "nm_n"),
        ({"has_nan": 1, "has_inf": 0}, TypeError, "has_nan"),
        ({"has_nan": True, "has_inf": "no"}, TypeError, "has_inf"),
        ({"value_min": "0", "value_max": 1.0, "value_abs_max": 1.0}, TypeError, "value_min"),
        ({"sparsity_ratio": 10**400}, OverflowError, "sparsity_ratio"),
    ],
)
def test_statistics_conversion_failures(kwargs, error, parameter):
    with pytest.raises(error) as info:
        Statistics(**kwargs)
    assert info.value.__notes__ == [f"argument '{parameter}'"]


def test_numpy_booleans_are_accepted_as_flags():
    np = pytest.importorskip("numpy")
    s = Statistics(has_nan=np.bool_(False), has_inf=np.bool_(True))
    assert (s.has_nan, s.has_inf, s.computed_mask) == (False, True, 0x20)
    t = ExtensionType(8, is_float=np.bool_(True), has_inf=np.bool_(False))
    assert t.is_float is True and t.has_inf is False


def test_statistics_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        Statistics(5)
    with pytest.raises(TypeError):
        Statistics(count=5)


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1.0"),
        (0.5, "0.5"),
        (-3.5, "-3.5"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (0.1, "0.1"),
        (1e-4, "0.0001"),
        (1e-5, "1e-5"),
        (2.5e-5, "2.5e-5"),
        (5e-324, "5e-324"),
        (123456.789, "123456.789"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e16, "1e16"),
        (-1.5e300, "-1.5e300"),
        (2.0**70, "1.1805916207174113e21"),
        (float("inf"), "float('inf')"),
        (float("-inf"), "float('-inf')"),
        (float("nan"), "float('nan')"),
    ],
)
def test_statistics_float_text(value, text):
    s = Statistics(value_min=value, value_max=1.0, value_abs_max=1.0)
    assert repr(s) == f"Statistics(value_min={text}, value_max=1.0, value_abs_max=1.0)"
    # The repr is valid Python that rebuilds the same values.
    rebuilt = eval(repr(s), {"Statistics": Statistics})
    if math.isnan(value):
        assert math.isnan(rebuilt.value_min)
    else:
        assert rebuilt.value_min == value and math.copysign(1, rebuilt.value_min) == math.copysign(1, value)


def test_statistics_compare_by_identity():
    a, b = Statistics(nnz=1), Statistics(nnz=1)
    assert a != b and not (a == b)
    assert a == a
    table = {a: 1, b: 2}
    assert table[a] == 1 and table[b] == 2
    with pytest.raises(TypeError):
        a < b


SHARDS = [
    (([1024, 512], [512, 0]), (1024, 512), (512, 0), "Shard(parent_shape=[1024, 512], shard_offset=[512, 0])"),
    # Offsets are not checked against the parent here.
    (([4], [9]), (4,), (9,), "Shard(parent_shape=[4], shard_offset=[9])"),
    (([], []), (), (), "Shard(parent_shape=[], shard_offset=[])"),
    (((2**64 - 1, 3), range(2)), (2**64 - 1, 3), (0, 1),
     "Shard(parent_shape=[18446744073709551615, 3], shard_offset=[0, 1])"),
]


@pytest.mark.parametrize("args, parent, offset, text", SHARDS)
def test_shard_construction(args, parent, offset, text):
    s = Shard(*args)
    assert s.parent_shape == parent and type(s.parent_shape) is tuple
    assert s.shard_offset == offset and type(s.shard_offset) is tuple
    assert repr(s) == text
    assert repr(Shard(parent_shape=args[0], shard_offset=args[1])) == text


@pytest.mark.parametrize("parent, offset", [([1, 2], [0]), ([], [0]), ([1], [0, 0, 0])])
def test_shard_lengths_must_match(parent, offset):
    with pytest.raises(InvalidDescriptorError) as info:
        Shard(parent, offset)
    assert str(info.value) == (
        f"invalid shape or stride: shard: parent_shape.len() ({len(parent)}) != shard_offset.len() ({len(offset)})"
    )


@pytest.mark.parametrize(
    "args, error, parameter",
    [
        (("12", [1, 2]), TypeError, "parent_shape"),
        (([1, 2], b"\x00\x00"), TypeError, "shard_offset"),
        (([1, -2], [0, 0]), OverflowError, "parent_shape"),
        (([1], [2**64]), OverflowError, "shard_offset"),
        (([1.0], [0]), TypeError, "parent_shape"),
        ((5, [0]), TypeError, "parent_shape"),
    ],
)
def test_shard_conversion_failures(args, error, parameter):
    with pytest.raises(error) as info:
        Shard(*args)
    assert info.value.__notes__ == [f"argument '{parameter}'"]


def test_shard_does_not_trust_a_sequence_length():
    class Lying:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return 1

    # The sequence's own error, not an internal fault from sizing a vector.
    with pytest.raises(IndexError):
        Shard(Lying(), [0, 0])


def test_shard_requires_both_arguments():
    with pytest.raises(TypeError):
        Shard([1])


EXT_FIELDS = [
    "bit_width", "packing_factor", "is_float", "is_signed", "sign_bits", "exponent_bits",
    "mantissa_bits", "exponent_bias", "has_nan", "has_inf",
]

# (bit_width, keywords, packing_factor, repr)
EXTENSIONS = [
    (1, {}, 8, "ExtensionType(bit_width=1)"),
    (2, {"is_signed": True}, 4, "ExtensionType(bit_width=2, is_signed=True)"),
    (4, {}, 2, "ExtensionType(bit_width=4)"),
    (8, {}, 1, "ExtensionType(bit_width=8)"),
    (12, {"has_nan": True}, 1, "ExtensionType(bit_width=12, has_nan=True)"),
    (24, {"is_signed": True}, 1, "ExtensionType(bit_width=24, is_signed=True)"),
    (8, {"is_float": True, "sign_bits": 0, "exponent_bits": 8}, 1,
     "ExtensionType(bit_width=8, is_float=True, exponent_bits=8)"),
    (8, {"is_float": True, "exponent_bias": 127}, 1, "ExtensionType(bit_width=8, is_float=True, exponent_bias=127)"),
    (16, {"is_float": True, "sign_bits": 1, "exponent_bits": 5, "mantissa_bits": 10, "exponent_bias": 15,
          "has_nan": True, "has_inf": True}, 1,
     "ExtensionType(bit_width=16, is_float=True, sign_bits=1, exponent_bits=5, mantissa_bits=10, "
     "exponent_bias=15, has_nan=True, has_inf=True)"),
    (2**32 - 1, {"is_float": True, "exponent_bias": 2**32 - 1, "mantissa_bits": 255}, 1,
     "ExtensionType(bit_width=4294967295, is_float=True, mantissa_bits=255, exponent_bias=4294967295)"),
]


@pytest.mark.parametrize("bit_width, kwargs, packing, text", EXTENSIONS)
def test_extension_type_construction(bit_width, kwargs, packing, text):
    t = ExtensionType(bit_width, **kwargs)
    expected = dict(is_float=False, is_signed=False, sign_bits=0, exponent_bits=0, mantissa_bits=0,
                    exponent_bias=0, has_nan=False, has_inf=False)
    expected.update(kwargs)
    expected.update(bit_width=bit_width, packing_factor=packing)
    for name in EXT_FIELDS:
        value = getattr(t, name)
        assert value == expected[name], name
        assert type(value) is (bool if name.startswith(("is_", "has_")) else int), name
    assert repr(t) == text
    assert repr(ExtensionType(bit_width=bit_width, **kwargs)) == text


SUB_BYTE = (
    "sub-byte extension types must be 1, 2 or 4 bits wide, not {}: other widths are reserved to the "
    "built-in type space (docs/format.md \u00a7 Extension type section)"
)
FIELD = "extension type field invalid: "


@pytest.mark.parametrize(
    "bit_width, kwargs, message",
    [
        (0, {}, "bit_width must be greater than 0"),
        (3, {}, SUB_BYTE.format(3)),
        (5, {"is_float": True}, SUB_BYTE.format(5)),
        (6, {}, SUB_BYTE.format(6)),
        (7, {}, SUB_BYTE.format(7)),
        (8, {"is_float": True, "is_signed": True},
         FIELD + "is_signed must be false for float types; a float's sign is carried by sign_bits"),
        (8, {"exponent_bits": 4}, FIELD + "sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types"),
        (8, {"exponent_bias": 127}, FIELD + "sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types"),
        (8, {"is_float": True, "sign_bits": 2}, FIELD + "sign_bits must be 0 or 1"),
        # sign_bits is checked before the integer rule.
        (8, {"sign_bits": 2}, FIELD + "sign_bits must be 0 or 1"),
        # The width is checked before the fields.
        (0, {"sign_bits": 9}, "bit_width must be greater than 0"),
    ],
)
def test_extension_type_refusals(bit_width, kwargs, message):
    with pytest.raises(InvalidDescriptorError) as info:
        ExtensionType(bit_width, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, error, parameter",
    [
        ((8,), {"exponent_bias": -1}, OverflowError, "exponent_bias"),
        ((8,), {"sign_bits": 256}, OverflowError, "sign_bits"),
        ((8,), {"is_float": 1}, TypeError, "is_float"),
        ((8,), {"has_inf": None}, TypeError, "has_inf"),
        ((2**32,), {}, OverflowError, "bit_width"),
        (("8",), {}, TypeError, "bit_width"),
    ],
)
def test_extension_type_conversion_failures(args, kwargs, error, parameter):
    with pytest.raises(error) as info:
        ExtensionType(*args, **kwargs)
    assert info.value.__notes__ == [f"argument '{parameter}'"]


def test_extension_type_flags_are_keyword_only():
    with pytest.raises(TypeError):
        ExtensionType(8, True)
    with pytest.raises(TypeError):
        ExtensionType()


@pytest.mark.parametrize(
    "bit_width, count, size",
    [
        (4, 7, 4),
        (1, 9, 2),
        (1, 8, 1),
        (2, 5, 2),
        (8, 0, 0),
        (24, 10, 30),
        # Widths that are not whole bytes round up over the whole buffer.
        (12, 1, 2),
        (12, 3, 5),
        (12, 4, 6),
        (9, 8, 9),
        (33, 1, 5),
        (1, 2**64 - 1, 2**61),
        (8, 2**64 - 1, 2**64 - 1),
        (12, (2**64 - 1) // 12 * 8, (2**64 - 1) // 12 * 12),
        (2**32 - 1, 2**32, (2**32 - 1) * 2**29),
    ],
)
def test_buffer_size_bytes(bit_width, count, size):
    assert ExtensionType(bit_width).buffer_size_bytes(count) == size
    assert ExtensionType(bit_width).buffer_size_bytes(element_count=count) == size


@pytest.mark.parametrize("bit_width, count", [(16, 2**63), (12, 2**64 - 1), (2**32 - 1, 2**36), (64, 2**61)])
def test_buffer_size_bytes_refuses_overflow(bit_width, count):
    with pytest.raises(OverflowError) as info:
        ExtensionType(bit_width).buffer_size_bytes(count)
    assert str(info.value) == f"a buffer of {count} elements of {bit_width} bits would exceed 2**64 - 1 bytes"
    assert info.value.__notes__ == ["argument 'element_count'"]


def test_buffer_size_bytes_conversion():
    with pytest.raises(OverflowError) as info:
        ExtensionType(8).buffer_size_bytes(-1)
    assert info.value.__notes__ == ["argument 'element_count'"]


@pytest.mark.parametrize(
    "build",
    [lambda: Statistics(nnz=1), lambda: Shard([2], [0]), lambda: ExtensionType(4)],
    ids=["Statistics", "Shard", "ExtensionType"],
)
def test_objects_are_frozen_and_compare_by_identity(build):
    obj = build()
    name = {"Statistics": "nnz", "Shard": "parent_shape", "ExtensionType": "bit_width"}[type(obj).__name__]
    before = getattr(obj, name)
    check_frozen_and_final(obj, name, before)
    assert getattr(obj, name) == before
    other = build()
    assert obj != other and obj == obj
    assert len({obj, other}) == 2


def test_classes_have_no_module_name():
    for cls in (Statistics, Shard, ExtensionType):
        assert cls.__module__ == "builtins"
        assert cls.__doc__
    assert str(inspect.signature(Shard)) == "(parent_shape, shard_offset)"
    assert str(inspect.signature(Statistics)) == (
        "(*, nnz=None, sparsity_ratio=None, value_min=None, value_max=None, value_abs_max=None, "
        "value_mean=None, value_stddev=None, nm_n=None, nm_m=None, has_nan=None, has_inf=None)"
    )
    assert str(inspect.signature(ExtensionType)) == (
        "(bit_width, *, is_float=False, is_signed=False, sign_bits=0, exponent_bits=0, "
        "mantissa_bits=0, exponent_bias=0, has_nan=False, has_inf=False)"
    )
    assert ExtensionType.buffer_size_bytes.__text_signature__ == "($self, element_count)"

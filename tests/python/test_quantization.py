import inspect
import struct

import pytest

import quilix
from quilix import (
    MXFP,
    NF4,
    Dtype,
    InvalidDescriptorError,
    PerBlockAffine,
    PerChannelAffine,
    PerTensorAffine,
    decode_quantization,
)
from support import check_frozen_and_final

NONE = 0xFFFFFFFF
SMALLEST_SUBNORMAL = 2.0**-149


def header(tag, flags=0, version=1):
    return struct.pack("<BBH", tag, version, flags)


# (build, getters, repr, encoded section)
VALID = [
    (
        lambda: PerTensorAffine(0.02, 128),
        {"scale": 0.019999999552965164, "zero_point": 128},
        "PerTensorAffine(scale=0.02, zero_point=128)",
        header(1) + struct.pack("<fiI", 0.02, 128, 0),
    ),
    (
        lambda: PerTensorAffine(1, 0),
        {"scale": 1.0, "zero_point": 0},
        "PerTensorAffine(scale=1, zero_point=0)",
        header(1) + struct.pack("<fiI", 1.0, 0, 0),
    ),
    (
        lambda: PerTensorAffine(scale=-2.5, zero_point=-(2**31)),
        {"scale": -2.5, "zero_point": -(2**31)},
        "PerTensorAffine(scale=-2.5, zero_point=-2147483648)",
        header(1) + struct.pack("<fiI", -2.5, -(2**31), 0),
    ),
    (
        lambda: PerTensorAffine(3e38, 2**31 - 1),
        {"scale": struct.unpack("<f", struct.pack("<f", 3e38))[0], "zero_point": 2**31 - 1},
        "PerTensorAffine(scale=300000000000000000000000000000000000000, zero_point=2147483647)",
        header(1) + struct.pack("<fiI", 3e38, 2**31 - 1, 0),
    ),
    (
        lambda: PerTensorAffine(SMALLEST_SUBNORMAL, 0),
        {"scale": SMALLEST_SUBNORMAL, "zero_point": 0},
        "PerTensorAffine(scale=0." + "0" * 44 + "1, zero_point=0)",
        header(1) + struct.pack("<IiI", 1, 0, 0),
    ),
    (
        lambda: PerChannelAffine.symmetric(0, 1),
        {"axis": 0, "scale_buffer_index": 1, "zero_point_buffer_index": None},
        "PerChannelAffine.symmetric(axis=0, scale_buffer_index=1)",
        header(2, flags=1) + struct.pack("<IIIB3x", 0, 1, NONE, 0x03),
    ),
    (
        lambda: PerChannelAffine.asymmetric(axis=2, scale_buffer_index=1, zero_point_buffer_index=3),
        {"axis": 2, "scale_buffer_index": 1, "zero_point_buffer_index": 3},
        "PerChannelAffine.asymmetric(axis=2, scale_buffer_index=1, zero_point_buffer_index=3)",
        header(2) + struct.pack("<IIIB3x", 2, 1, 3, 0x03),
    ),
    (
        # Indices are not compared with each other here.
        lambda: PerChannelAffine.asymmetric(0, 1, 1),
        {"axis": 0, "scale_buffer_index": 1, "zero_point_buffer_index": 1},
        "PerChannelAffine.asymmetric(axis=0, scale_buffer_index=1, zero_point_buffer_index=1)",
        header(2) + struct.pack("<IIIB3x", 0, 1, 1, 0x03),
    ),
    (
        lambda: PerBlockAffine.symmetric(1, 64, 1, quilix.float32),
        {"axis": 1, "block_size": 64, "scale_buffer_index": 1, "zero_point_buffer_index": None,
         "scale_type": quilix.float32},
        "PerBlockAffine.symmetric(axis=1, block_size=64, scale_buffer_index=1, scale_type=quilix.float32)",
        header(3, flags=1) + struct.pack("<IIIIB3x", 1, 64, 1, NONE, 0x03),
    ),
    (
        lambda: PerBlockAffine.symmetric(0, 2, 1, quilix.bfloat16),
        {"axis": 0, "block_size": 2, "scale_buffer_index": 1, "zero_point_buffer_index": None,
         "scale_type": quilix.bfloat16},
        "PerBlockAffine.symmetric(axis=0, block_size=2, scale_buffer_index=1, scale_type=quilix.bfloat16)",
        header(3, flags=1) + struct.pack("<IIIIB3x", 0, 2, 1, NONE, 0x02),
    ),
    (
        # The per-block scheme keeps any scale index: its decoder does too.
        lambda: PerBlockAffine.asymmetric(7, 2**31, NONE, 5, scale_type=quilix.float16),
        {"axis": 7, "block_size": 2**31, "scale_buffer_index": NONE, "zero_point_buffer_index": 5,
         "scale_type": quilix.float16},
        "PerBlockAffine.asymmetric(axis=7, block_size=2147483648, scale_buffer_index=4294967295, "
        "zero_point_buffer_index=5, scale_type=quilix.float16)",
        header(3) + struct.pack("<IIIIB3x", 7, 2**31, NONE, 5, 0x01),
    ),
    (
        lambda: NF4(0, 8, 1),
        {"axis": 0, "block_size": 8, "scale_buffer_index": 1},
        "NF4(axis=0, block_size=8, scale_buffer_index=1)",
        header(4) + struct.pack("<III", 0, 8, 1),
    ),
    (
        lambda: NF4(axis=NONE, block_size=2**31, scale_buffer_index=0),
        {"axis": NONE, "block_size": 2**31, "scale_buffer_index": 0},
        "NF4(axis=4294967295, block_size=2147483648, scale_buffer_index=0)",
        header(4) + struct.pack("<III", NONE, 2**31, 0),
    ),
    (
        lambda: MXFP(0, 16, 1),
        {"axis": 0, "block_size": 16, "scale_buffer_index": 1},
        "MXFP(axis=0, block_size=16, scale_buffer_index=1)",
        header(5) + struct.pack("<III", 0, 16, 1),
    ),
    (
        lambda: MXFP(3, 2048, 2),
        {"axis": 3, "block_size": 2048, "scale_buffer_index": 2},
        "MXFP(axis=3, block_size=2048, scale_buffer_index=2)",
        header(5) + struct.pack("<III", 3, 2048, 2),
    ),
]
VALID_IDS = [case[2].split("(")[0] + str(i) for i, case in enumerate(VALID)]


@pytest.mark.parametrize("build, getters, text, section", VALID, ids=VALID_IDS)
def test_valid_construction(build, getters, text, section):
    q = build()
    for name, expected in getters.items():
        assert getattr(q, name) == expected, name
    assert repr(q) == text
    assert q.encode() == section


@pytest.mark.parametrize("build, getters, text, section", VALID, ids=VALID_IDS)
def test_encode_decode_round_trip(build, getters, text, section):
    q = build()
    decoded = decode_quantization(q.encode())
    assert type(decoded) is type(q)
    assert decoded == q
    assert decode_quantization(q.encode() + b"extra") == q
    assert decoded is not q


QUANT = "invalid quantization descriptor: "
PER_TENSOR_SCALE = QUANT + "per-tensor affine scale must be finite and non-zero, got "
SCALE_TYPE = QUANT + "per-block affine scale_type must be Float16, BFloat16, or Float32, got "

INVALID = [
    (lambda: PerTensorAffine(0.0, 0), PER_TENSOR_SCALE + "0"),
    (lambda: PerTensorAffine(-0.0, 0), PER_TENSOR_SCALE + "-0"),
    (lambda: PerTensorAffine(1e39, 0), PER_TENSOR_SCALE + "inf"),
    (lambda: PerTensorAffine(-1e39, 0), PER_TENSOR_SCALE + "-inf"),
    (lambda: PerTensorAffine(1e-50, 0), PER_TENSOR_SCALE + "0"),
    (lambda: PerTensorAffine(float("nan"), 0), PER_TENSOR_SCALE + "nan"),
    (lambda: PerChannelAffine.symmetric(0, NONE),
     QUANT + "scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)"),
    (lambda: PerChannelAffine.asymmetric(0, NONE, 1),
     QUANT + "scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)"),
    # Sentinels the decoder would refuse are refused here too, so that
    # everything that encodes also decodes.
    (lambda: PerChannelAffine.asymmetric(0, 1, NONE),
     QUANT + "zero_point_buffer_index must not be 0xFFFFFFFF (reserved sentinel)"),
    (lambda: NF4(0, 64, NONE), QUANT + "NF4 scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)"),
    (lambda: MXFP(0, 32, NONE), QUANT + "MXFP scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)"),
    (lambda: NF4(0, 4, 1), "invalid block_size 4 for scheme 0x04: must be a power of two in [8, 4294967295]"),
    (lambda: NF4(0, 12, 1), "invalid block_size 12 for scheme 0x04: must be a power of two in [8, 4294967295]"),
    (lambda: NF4(0, 0, 1), "invalid block_size 0 for scheme 0x04: must be a power of two in [8, 4294967295]"),
    (lambda: NF4(0, 12, NONE), "invalid block_size 12 for scheme 0x04: must be a power of two in [8, 4294967295]"),
    (lambda: MXFP(0, 8, 1), "invalid block_size 8 for scheme 0x05: must be a power of two in [16, 2048]"),
    (lambda: MXFP(0, 4096, 1), "invalid block_size 4096 for scheme 0x05: must be a power of two in [16, 2048]"),
    (lambda: MXFP(0, 48, 1), "invalid block_size 48 for scheme 0x05: must be a power of two in [16, 2048]"),
    (lambda: PerBlockAffine.symmetric(0, 1, 1, quilix.float32),
     "invalid block_size 1 for scheme 0x03: must be a power of two in [2, 4294967295]"),
    (lambda: PerBlockAffine.asymmetric(0, 6, 1, 2, quilix.float32),
     "invalid block_size 6 for scheme 0x03: must be a power of two in [2, 4294967295]"),
    (lambda: PerBlockAffine.symmetric(0, 64, 1, quilix.float64), SCALE_TYPE + "Float64"),
    (lambda: PerBlockAffine.asymmetric(0, 64, 1, 2, quilix.int8), SCALE_TYPE + "Int8"),
    (lambda: PerBlockAffine.symmetric(0, 64, 1, Dtype.from_tag(0xF3)), SCALE_TYPE + "Extension(243)"),
    # Both wrong: the block size is checked first.
    (lambda: PerBlockAffine.symmetric(0, 3, 1, quilix.float64),
     "invalid block_size 3 for scheme 0x03: must be a power of two in [2, 4294967295]"),
]


@pytest.mark.parametrize("build, message", INVALID)
def test_invalid_construction(build, message):
    with pytest.raises(InvalidDescriptorError) as info:
        build()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "build, error, parameter",
    [
        (lambda: PerTensorAffine(1.0, 2**31), OverflowError, "zero_point"),
        (lambda: PerTensorAffine(1.0, -(2**31) - 1), OverflowError, "zero_point"),
        (lambda: PerTensorAffine("1", 0), TypeError, "scale"),
        (lambda: PerTensorAffine(1.0, 1.5), TypeError, "zero_point"),
        (lambda: PerTensorAffine(10**400, 0), OverflowError, "scale"),
        (lambda: PerChannelAffine.symmetric(-1, 0), OverflowError, "axis"),
        (lambda: PerChannelAffine.asymmetric(0, 1, 2**32), OverflowError, "zero_point_buffer_index"),
        (lambda: PerBlockAffine.symmetric(0, 64, 1, 3), TypeError, "scale_type"),
        (lambda: PerBlockAffine.symmetric(0, 64, 1, "float32"), TypeError, "scale_type"),
        (lambda: PerBlockAffine.asymmetric(0, 64, 1, None, quilix.float32), TypeError, "zero_point_buffer_index"),
        (lambda: NF4(0, 8.0, 1), TypeError, "block_size"),
        # The first failing argument is the one reported, before any check.
        (lambda: MXFP(-1, 7, "x"), OverflowError, "axis"),
        (lambda: NF4(0, 4, -1), OverflowError, "scale_buffer_index"),
    ],
)
def test_argument_conversion_names_the_parameter(build, error, parameter):
    with pytest.raises(error) as info:
        build()
    assert info.value.__notes__ == [f"argument '{parameter}'"]


@pytest.mark.parametrize(
    "build",
    [
        lambda: PerTensorAffine(1.0),
        lambda: NF4(0, 8),
        lambda: MXFP(0, 16, 1, 2),
        lambda: PerChannelAffine.symmetric(0),
        lambda: PerBlockAffine.asymmetric(0, 64, 1, quilix.float32),
        lambda: NF4(0, 8, 1, axis=0),
        lambda: PerTensorAffine(1.0, 0, bias=1),
    ],
)
def test_missing_or_extra_arguments(build):
    with pytest.raises(TypeError):
        build()


@pytest.mark.parametrize("cls", [PerChannelAffine, PerBlockAffine])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0, 1)


def test_scale_type_is_a_fresh_equal_dtype():
    scale_type = PerBlockAffine.symmetric(1, 64, 1, quilix.float32).scale_type
    assert type(scale_type) is Dtype
    assert scale_type == quilix.float32
    assert scale_type is not quilix.float32


DECODE_PREFIX = "cannot decode quantization: "


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "quantization descriptor too short: have 0 bytes, need 4"),
        (b"\x01\x01\x00", "quantization descriptor too short: have 3 bytes, need 4"),
        (b"\x07\x00\x00", "unknown quantization scheme tag: 0x07"),
        (header(1) + bytes(11), "quantization descriptor too short: have 15 bytes, need 16"),
        (header(1, version=2) + struct.pack("<fiI", 1.0, 0, 0), "unsupported scheme version: scheme tag 0x01 version 2 is not supported (highest supported: 1)"),
        (header(1, flags=2) + struct.pack("<fiI", 1.0, 0, 0), "reserved quantization flags bits set: 0x0002 (reserved mask: 0xFFFF)"),
        (header(1) + struct.pack("<IiI", 0x80000000, 0, 0), QUANT + "per-tensor affine scale must be finite and non-zero, got -0"),
        (header(2, flags=1) + struct.pack("<IIIB3x", 0, 1, 5, 3),
         QUANT + "SYMMETRIC flag is set but zero_point_buffer_index is not 0xFFFFFFFF"),
        (header(2) + struct.pack("<IIIB3x", 0, 1, NONE, 3),
         QUANT + "SYMMETRIC flag is not set but zero_point_buffer_index is 0xFFFFFFFF"),
        (header(3, flags=1) + struct.pack("<IIIIB3x", 0, 1, 1, NONE, 3),
         "invalid block_size 1 for scheme 0x03: must be a power of two in [2, 4294967295]"),
        (header(4) + struct.pack("<III", 0, 64, NONE), QUANT + "NF4 scale_buffer_index must not be 0xFFFFFFFF"),
        (header(5) + struct.pack("<III", 0, 32, NONE), QUANT + "MXFP scale_buffer_index must not be 0xFFFFFFFF"),
    ],
)
def test_decode_errors_carry_the_prefix(data, message):
    with pytest.raises(InvalidDescriptorError) as info:
        decode_quantization(data)
    assert str(info.value) == DECODE_PREFIX + message


@pytest.mark.parametrize("tag", [0x00, 0x06, 0x5F, 0x60, 0xEF, 0xF0, 0xFE, 0xFF])
def test_decode_refuses_scheme_tags_outside_the_named_ones(tag):
    with pytest.raises(InvalidDescriptorError, match="^cannot decode quantization: "):
        decode_quantization(bytes([tag]) + bytes(23))


def test_decode_keeps_a_sentinel_zero_point_of_an_asymmetric_block_scheme():
    section = header(3) + struct.pack("<IIIIB3x", 0, 64, 1, NONE, 3)
    q = decode_quantization(section)
    assert type(q) is PerBlockAffine
    assert q.zero_point_buffer_index == NONE
    assert q.encode() == section


def test_decode_accepts_version_zero():
    q = decode_quantization(header(1, version=0) + struct.pack("<fiI", 0.5, 3, 0))
    assert (q.scale, q.zero_point) == (0.5, 3)


@pytest.mark.parametrize("data", [bytearray(NF4(0, 8, 1).encode()), memoryview(NF4(0, 8, 1).encode()), "x", None])
def test_decode_takes_only_bytes(data):
    with pytest.raises(TypeError) as info:
        decode_quantization(data)
    assert str(info.value) == f"'{type(data).__name__}' object cannot be converted to 'bytes'"
    assert info.value.__notes__ == ["argument 'data'"]


EQUALITY = [
    (lambda: PerTensorAffine(0.02, 1), lambda: PerTensorAffine(0.020000000000000001, 1), True),
    # Both round to the same 32-bit float.
    (lambda: PerTensorAffine(0.1, 1), lambda: PerTensorAffine(0.10000000149011612, 1), True),
    (lambda: PerTensorAffine(0.1, 1), lambda: PerTensorAffine(0.1, 2), False),
    (lambda: PerChannelAffine.symmetric(0, 1), lambda: PerChannelAffine.symmetric(0, 1), True),
    (lambda: PerChannelAffine.symmetric(0, 1), lambda: PerChannelAffine.asymmetric(0, 1, 2), False),
    (lambda: PerChannelAffine.asymmetric(0, 1, 2), lambda: PerChannelAffine.asymmetric(0, 1, 3), False),
    (lambda: PerBlockAffine.symmetric(0, 64, 1, quilix.float32),
     lambda: PerBlockAffine.symmetric(0, 64, 1, quilix.dtype.float32), True),
    (lambda: PerBlockAffine.symmetric(0, 64, 1, quilix.float32),
     lambda: PerBlockAffine.symmetric(0, 64, 1, quilix.float16), False),
    (lambda: PerBlockAffine.symmetric(0, 64, 1, quilix.float32),
     lambda: PerBlockAffine.symmetric(0, 32, 1, quilix.float32), False),
    (lambda: NF4(0, 32, 1), lambda: NF4(0, 32, 1), True),
    (lambda: NF4(0, 32, 1), lambda: NF4(1, 32, 1), False),
    (lambda: MXFP(0, 32, 1), lambda: NF4(0, 32, 1), False),
    (lambda: MXFP(0, 32, 1), lambda: 5, False),
    (lambda: PerTensorAffine(1.0, 0), lambda: None, False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY)
def test_equality(left, right, equal):
    a, b = left(), right()
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


@pytest.mark.parametrize("build", [lambda: MXFP(0, 32, 1), lambda: PerTensorAffine(1.0, 0)])
def test_ordering_is_refused(build):
    a, b = build(), build()
    for compare in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
        with pytest.raises(TypeError):
            compare()


# Fixed values: SipHash-1-3 under zero keys over the little-endian field
# stream shown, so they are the same in every process.
HASHES = [
    # axis, block_size, scale_buffer_index: u32 each
    (lambda: NF4(0, 32, 1), -8244306366797398842),
    (lambda: MXFP(0, 32, 1), -8244306366797398842),
    # axis, scale index (u32); absent zero point (u64 0); float32 kind (u64 2)
    (lambda: PerChannelAffine.symmetric(0, 1), -7149342343797619480),
    # axis, scale index (u32); present (u64 1) zero point 3 (u32); u64 2
    (lambda: PerChannelAffine.asymmetric(2, 1, 3), -5727894532993133166),
    (lambda: PerBlockAffine.symmetric(1, 64, 1, quilix.float32), 4348935023539616327),
    (lambda: PerBlockAffine.asymmetric(0, 2, NONE, 5, quilix.bfloat16), -3067101690896721008),
    (lambda: PerBlockAffine.symmetric(0, 16, 4, quilix.float16), -7736239754466747421),
]


@pytest.mark.parametrize("build, expected", HASHES)
def test_hash_values_are_fixed(build, expected):
    assert hash(build()) == expected
    assert hash(decode_quantization(build().encode())) == expected


def test_per_tensor_affine_is_unhashable():
    with pytest.raises(TypeError):
        hash(PerTensorAffine(0.02, 128))
    with pytest.raises(TypeError):
        {PerTensorAffine(0.02, 128)}


def test_hashable_schemes_work_as_keys():
    table = {NF4(0, 32, 1): "nf4", MXFP(0, 32, 1): "mxfp"}
    assert table[NF4(0, 32, 1)] == "nf4"
    assert table[MXFP(0, 32, 1)] == "mxfp"


@pytest.mark.parametrize("build, getters, text, section", VALID, ids=VALID_IDS)
def test_objects_are_frozen(build, getters, text, section):
    q = build()
    name = next(iter(getters))
    check_frozen_and_final(q, name, getters[name])
    assert getattr(q, name) == getters[name]


hooks = pytest.mark.skipif(
    not hasattr(quilix, "_test_quantization_crossing"), reason="module built without test hooks"
)


@hooks
@pytest.mark.parametrize("build, getters, text, section", VALID, ids=VALID_IDS)
def test_crossing_to_a_scheme_and_back(build, getters, text, section):
    q = build()
    back = quilix._test_quantization_crossing(q)
    assert type(back) is type(q) and back == q and back is not q


@hooks
@pytest.mark.parametrize("obj, name", [(5, "int"), (quilix.float32, "Dtype"), (None, "NoneType"), (b"\x04", "bytes")])
def test_crossing_refuses_other_objects(obj, name):
    with pytest.raises(InvalidDescriptorError) as info:
        quilix._test_quantization_crossing(obj)
    assert str(info.value) == (
        "expected a quantization descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, "
        f"or MXFP), got {name}"
    )


def test_type_names():
    assert quilix.decode_quantization.__module__ == "quilix"
    for cls in (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP):
        assert cls.__module__ == "builtins"
        assert cls.__base__ is object


def test_docstrings_and_signatures():
    assert str(inspect.signature(PerTensorAffine)) == "(scale, zero_point)"
    assert str(inspect.signature(NF4)) == "(axis, block_size, scale_buffer_index)"
    assert str(inspect.signature(MXFP)) == "(axis, block_size, scale_buffer_index)"
    assert PerChannelAffine.__text_signature__ is None
    assert PerBlockAffine.__text_signature__ is None
    assert PerChannelAffine.__doc__ and PerBlockAffine.__doc__
    assert PerChannelAffine.symmetric.__text_signature__ == "(axis, scale_buffer_index)"
    assert PerChannelAffine.asymmetric.__text_signature__ == (
        "(axis, scale_buffer_index, zero_point_buffer_index)"
    )
    assert PerBlockAffine.symmetric.__text_signature__ == "(axis, block_size, scale_buffer_index, scale_type)"
    assert PerBlockAffine.asymmetric.__text_signature__ == (
        "(axis, block_size, scale_buffer_index, zero_point_buffer_index, scale_type)"
    )
    assert NF4.encode.__text_signature__ == "($self)"
    assert decode_quantization.__text_signature__ == "(data)"

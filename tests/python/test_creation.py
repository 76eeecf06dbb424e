import struct

import numpy as np
import pytest
from support import check_conversion_failure, check_function_face, check_new_tensor, coo, tensor_hooks

import quilix
from quilix import Device, InvalidDescriptorError, Tensor, UnsupportedError

pytestmark = tensor_hooks

# The constructor element types NumPy can name, with their NumPy type.
NUMPY_TYPES = [
    ("float16", np.float16), ("float32", np.float32), ("float64", np.float64),
    ("int8", np.int8), ("uint8", np.uint8), ("int16", np.int16), ("uint16", np.uint16),
    ("int32", np.int32), ("uint32", np.uint32), ("int64", np.int64), ("uint64", np.uint64),
    ("complex64", np.complex64), ("complex128", np.complex128),
]
NUMPY_IDS = [name for name, _ in NUMPY_TYPES]


def dt(name):
    return getattr(quilix.dtype, name)


def data(t):
    return quilix._test_store_bytes(t, 0)


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("name, np_type", NUMPY_TYPES, ids=NUMPY_IDS)
def test_every_constructor_type_against_numpy(name, np_type):
    shape = [2, 3]
    expected = [
        (quilix.zeros(shape, dtype=dt(name)), np.zeros(shape, np_type)),
        (quilix.empty(shape, dtype=dt(name)), np.zeros(shape, np_type)),
        (quilix.ones(shape, dtype=dt(name)), np.ones(shape, np_type)),
        (quilix.full(shape, 7, dtype=dt(name)), np.full(shape, 7, np_type)),
    ]
    for t, array in expected:
        check_new_tensor(t, dt(name), (2, 3), array.tobytes())


@pytest.mark.parametrize(
    "make, dtype, shape, hexdata",
    [
        (lambda: quilix.zeros([3, 4]), quilix.float64, (3, 4), "00" * 96),
        (lambda: quilix.zeros([]), quilix.float64, (), "00" * 8),
        (lambda: quilix.ones([], dtype=quilix.int8), quilix.int8, (), "01"),
        (lambda: quilix.zeros([0, 5]), quilix.float64, (0, 5), ""),
        (lambda: quilix.ones([0], dtype=quilix.bool), quilix.bool, (0,), ""),
        (lambda: quilix.ones([3], dtype=quilix.bfloat16), quilix.bfloat16, (3,), "803f" * 3),
        (lambda: quilix.ones([10], dtype=quilix.bool), quilix.bool, (10,), "ff03"),
        (lambda: quilix.ones([16], dtype=quilix.bool), quilix.bool, (16,), "ffff"),
        (lambda: quilix.zeros([9], dtype=quilix.bool), quilix.bool, (9,), "0000"),
        (lambda: quilix.full([10], False, dtype=quilix.bool), quilix.bool, (10,), "0000"),
        (lambda: quilix.full([3], True), quilix.bool, (3,), "07"),
        (lambda: quilix.full([2], 3), quilix.int64, (2,), "0300000000000000" * 2),
        (lambda: quilix.full([1], 2.5), quilix.float64, (1,), struct.pack("<d", 2.5).hex()),
        (lambda: quilix.full([2], 1j), quilix.dtype.complex128, (2,), struct.pack("<2d", 0, 1).hex() * 2),
        (lambda: quilix.full([2], 3, dtype=quilix.dtype.complex64), quilix.dtype.complex64, (2,),
         struct.pack("<2f", 3, 0).hex() * 2),
        (lambda: quilix.full([1], 1.5 - 2j, dtype=quilix.dtype.complex64), quilix.dtype.complex64, (1,),
         struct.pack("<2f", 1.5, -2).hex()),
        (lambda: quilix.full([2], -1, dtype=quilix.int8), quilix.int8, (2,), "ffff"),
        (lambda: quilix.full([1], -0.0), quilix.float64, (1,), struct.pack("<d", -0.0).hex()),
        (lambda: quilix.full([1], 2**64 - 1, dtype=quilix.uint64), quilix.uint64, (1,), "ff" * 8),
        (lambda: quilix.full([1], -(2**63), dtype=quilix.int64), quilix.int64, (1,), "00" * 7 + "80"),
        (lambda: quilix.full([1], 0.1, dtype=quilix.float32), quilix.float32, (1,),
         struct.pack("<f", 0.1).hex()),
        # Any object the interpreter converts: __index__ for the integers,
        # __float__ for the floats, real and imag for the complex types.
        (lambda: quilix.full([1], np.int16(5), dtype=quilix.uint32), quilix.uint32, (1,), "05000000"),
        (lambda: quilix.full([1], np.float32(0.5), dtype=quilix.float64), quilix.float64, (1,),
         struct.pack("<d", 0.5).hex()),
        (lambda: quilix.full([1], 2, dtype=quilix.dtype.complex128), quilix.dtype.complex128, (1,),
         struct.pack("<2d", 2, 0).hex()),
        (lambda: quilix.full([1], np.bool_(True), dtype=quilix.bool), quilix.bool, (1,), "01"),
    ],
)
def test_values(make, dtype, shape, hexdata):
    check_new_tensor(make(), dtype, shape, bytes.fromhex(hexdata))


def test_a_large_fill_repeats_the_element_exactly():
    # Sizes that are not a power of two of the element catch a doubling copy
    # that stops short or runs past the end.
    t = quilix.full([1000, 3], 1.25, dtype=quilix.float32)
    check_new_tensor(t, quilix.float32, (1000, 3), np.full(3000, 1.25, np.float32).tobytes())


# float16 from float64, rounded to nearest even on every bit of the value,
# whichever conversion runs.
FLOAT16_VALUES = [
    1.0, -2.5, 65504.0, 65519.0, 65520.0, -65520.0, 1e10, float("inf"), float("-inf"),
    float("nan"), -0.0, 2.0**-24, 2.0**-25, 2.0**-25 + 2.0**-60, 3 * 2.0**-26, 2.0**-14 - 2.0**-30,
    1.0 + 2.0**-11, 1.0 + 3 * 2.0**-11, 1.0 + 2.0**-11 + 2.0**-22, 1.0 + 2.0**-11 + 2.0**-40,
    1.0 + 2.0**-11 - 2.0**-40, 0.1, 1 / 3,
]


@pytest.mark.parametrize("value", FLOAT16_VALUES, ids=[repr(v) for v in FLOAT16_VALUES])
def test_float16_rounding_matches_numpy(value, float16_path):
    with np.errstate(over="ignore"):
        expected = np.array([value]).astype(np.float16).tobytes()
    assert data(quilix.full([1], value, dtype=quilix.float16)) == expected


# bfloat16 has no NumPy type: (value, bits) worked out by hand. 1 + 2^-8 lies
# halfway between 0x3F80 and 0x3F81; the smallest subnormal is 2^-133.
BFLOAT16_CASES = [
    (1.0, 0x3F80), (-2.0, 0xC000), (1.0 + 2.0**-8, 0x3F80), (1.0 + 3 * 2.0**-8, 0x3F82),
    (1.0 + 2.0**-8 + 2.0**-40, 0x3F81), (1.0 + 2.0**-8 - 2.0**-40, 0x3F80),
    (3.3895313892515355e38, 0x7F7F), (3.4e38, 0x7F80), (float("inf"), 0x7F80),
    (float("nan"), 0x7FC0), (-0.0, 0x8000), (2.0**-133, 0x0001), (2.0**-134, 0x0000),
    (2.0**-134 + 2.0**-180, 0x0001),
]


@pytest.mark.parametrize("value, bits", BFLOAT16_CASES, ids=[repr(v) for v, _ in BFLOAT16_CASES])
def test_bfloat16_rounding(value, bits):
    assert data(quilix.full([1], value, dtype=quilix.bfloat16)) == struct.pack("<H", bits)


# ---------------------------------------------------------------------------
# Devices


def test_device_labels_the_buffer_and_its_index_is_dropped():
    t = quilix.zeros([2], device=Device("cuda", 3, "unified"))
    check_new_tensor(t, quilix.float64, (2,), bytes(16), device_kind="cuda")
    assert t.device.memory_class == "unified"
    assert t.buffer_handles[0].device.memory_class == "unified"


def test_private_device_and_memory_class_keep_their_bytes():
    device = Device(0xF5, 2, 0xF7)
    t = quilix.ones([1], dtype=quilix.uint8, device=device)
    assert t.device == Device(0xF5, 0, 0xF7)
    assert t.buffer_handles[0].device == Device(0xF5, 0, 0xF7)


def test_none_means_the_default():
    t = quilix.full([2], 1.5, dtype=None, device=None)
    check_new_tensor(t, quilix.float64, (2,), struct.pack("<2d", 1.5, 1.5))


# ---------------------------------------------------------------------------
# The _like forms


def test_like_forms_take_type_shape_and_device_of_x():
    x = Tensor(bytes(12), quilix.int16, [2, 3], Device("cuda", 3, "host_pinned"))
    cases = [
        (quilix.zeros_like(x), bytes(12)),
        (quilix.empty_like(x), bytes(12)),
        (quilix.ones_like(x), np.ones(6, np.int16).tobytes()),
        (quilix.full_like(x, -2), np.full(6, -2, np.int16).tobytes()),
    ]
    for t, expected in cases:
        check_new_tensor(t, quilix.int16, (2, 3), expected, device_kind="cuda")
        assert t.device.memory_class == "host_pinned"
        assert quilix._test_store_address(t, 0) != quilix._test_store_address(x, 0)


def test_like_forms_with_dtype_and_device():
    x = Tensor(bytes(8), quilix.float32, [2], Device("cuda", 1))
    t = quilix.ones_like(x, dtype=quilix.uint8, device=quilix.device.cpu)
    check_new_tensor(t, quilix.uint8, (2,), b"\x01\x01")
    # full_like never infers its type from the value: True is 1.0 here.
    check_new_tensor(quilix.full_like(x, True), quilix.float32, (2,), struct.pack("<2f", 1, 1),
                     device_kind="cuda")


def test_like_of_a_dynamic_shape_keeps_the_extent_and_has_no_data():
    x = Tensor(b"", quilix.float32, [None, 3])
    t = quilix.zeros_like(x)
    assert t.shape == (None, 3)
    assert data(t) == b"" and t.buffer_handles[0].byte_size == 0


def test_like_of_a_sparse_tensor_is_dense():
    t = quilix.ones_like(coo())
    check_new_tensor(t, quilix.float32, (2, 2), np.ones(4, np.float32).tobytes())
    assert t.buffer_count == 1


def test_like_refuses_a_tier2_type_from_x_unless_dtype_replaces_it():
    x = Tensor(bytes(2), quilix.dtype.float8_e4m3, [2])
    with pytest.raises(UnsupportedError, match="^dtype 'float8_e4m3' is a Tier 2 type and is not "
                                               "supported by tensor constructors$"):
        quilix.zeros_like(x)
    check_new_tensor(quilix.zeros_like(x, dtype=quilix.float32), quilix.float32, (2,), bytes(8))


@pytest.mark.parametrize("fn", ["zeros_like", "ones_like", "empty_like"])
def test_like_refuses_anything_but_a_tensor(fn):
    check_conversion_failure(lambda: getattr(quilix, fn)(np.zeros(2)), TypeError, "x")


# ---------------------------------------------------------------------------
# Errors

DYNAMIC_TAIL = (
    ": it needs a known extent. Build the descriptor with quilix.Tensor(...), which accepts "
    "None, and resolve the shape before allocating."
)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: quilix.zeros([None, 3]), InvalidDescriptorError,
         "quilix.zeros() cannot take a dynamic dimension (None at index 0)" + DYNAMIC_TAIL),
        (lambda: quilix.full([2, None], 1), InvalidDescriptorError,
         "quilix.full() cannot take a dynamic dimension (None at index 1)" + DYNAMIC_TAIL),
        (lambda: quilix.empty([1, 2, None]), InvalidDescriptorError,
         "quilix.empty() cannot take a dynamic dimension (None at index 2)" + DYNAMIC_TAIL),
        (lambda: quilix.ones([-1]), InvalidDescriptorError,
         "shape dimensions must be non-negative, got -1; use None for a dynamic dimension"),
        (lambda: quilix.zeros([1] * 65), InvalidDescriptorError,
         "invalid shape: rank 65 exceeds the maximum permitted rank of 64"),
        (lambda: quilix.zeros([2], dtype="float32"), InvalidDescriptorError,
         "dtype must be a quilix.Dtype, got str"),
        (lambda: quilix.zeros([2], dtype=np.float32), InvalidDescriptorError,
         "dtype must be a quilix.Dtype, got type"),
        (lambda: quilix.zeros([2], dtype=quilix.dtype.int4), UnsupportedError,
         "dtype 'int4' is a Tier 2 type and is not supported by tensor constructors"),
        (lambda: quilix.ones([2], dtype=quilix.Dtype.from_tag(0xF3)), UnsupportedError,
         "dtype 'extension' is a Tier 2 type and is not supported by tensor constructors"),
        (lambda: quilix.zeros([2], device="cpu"), InvalidDescriptorError,
         "device must be a quilix.Device"),
        (lambda: quilix.full([2], "a"), InvalidDescriptorError,
         "cannot infer dtype from fill_value of type 'str'"),
        (lambda: quilix.full([2], np.float32(1)), InvalidDescriptorError,
         "cannot infer dtype from fill_value of type 'float32'"),
        (lambda: quilix.full([2], 300, dtype=quilix.uint8), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: quilix.full([2], -1, dtype=quilix.uint8), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: quilix.full([2], 2**31, dtype=quilix.int32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: quilix.full([2], 2**32, dtype=quilix.uint32), OverflowError,
         "out of range integral type conversion attempted"),
        # The order of the checks: dtype, Tier 2, device, then the shape.
        (lambda: quilix.zeros([None], dtype="x", device="cpu"), InvalidDescriptorError,
         "dtype must be a quilix.Dtype, got str"),
        (lambda: quilix.zeros([None], dtype=quilix.dtype.uint2, device="cpu"), UnsupportedError,
         "dtype 'uint2' is a Tier 2 type and is not supported by tensor constructors"),
        (lambda: quilix.zeros([None], device="cpu"), InvalidDescriptorError,
         "device must be a quilix.Device"),
        (lambda: quilix.full([None], "a"), InvalidDescriptorError,
         "cannot infer dtype from fill_value of type 'str'"),
        (lambda: quilix.zeros_like(Tensor(b"", quilix.float32, [0]), dtype=1, device=2),
         InvalidDescriptorError, "dtype must be a quilix.Dtype, got int"),
        (lambda: quilix.full_like(Tensor(b"", quilix.float32, [0]), "a", device=2),
         InvalidDescriptorError, "device must be a quilix.Device"),
    ],
)
def test_refusals(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: quilix.full([2], 2.5, dtype=quilix.int32), TypeError),
        (lambda: quilix.full([2], -1, dtype=quilix.uint64), OverflowError),
        (lambda: quilix.full([2], 2**64, dtype=quilix.uint64), OverflowError),
        (lambda: quilix.full([2], 2**63, dtype=quilix.int64), OverflowError),
        (lambda: quilix.full([2], "1.0", dtype=quilix.float32), TypeError),
        (lambda: quilix.full([2], "1", dtype=quilix.dtype.complex64), AttributeError),
        (lambda: quilix.full([2], 1, dtype=quilix.bool), TypeError),
        # The value is converted even when there is nothing to fill.
        (lambda: quilix.full([0], "x", dtype=quilix.float64), TypeError),
        (lambda: quilix.full_like(Tensor(b"", quilix.uint8, [0]), 256), OverflowError),
    ],
)
def test_fill_values_the_type_cannot_hold(make, error):
    check_conversion_failure(make, error, None)


@pytest.mark.parametrize("shape", [5, "ab", [1.5], [2**63], None])
def test_shape_conversion_errors_name_the_parameter(shape):
    error = OverflowError if shape == [2**63] else TypeError
    check_conversion_failure(lambda: quilix.zeros(shape), error, "shape")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: quilix.zeros([2**40, 2**40]),
         "cannot allocate a tensor of shape (1099511627776, 1099511627776): its element count "
         "does not fit in 64 bits"),
        (lambda: quilix.ones([2**62]),
         "cannot allocate a tensor of shape (4611686018427387904,): 4611686018427387904 elements "
         "of float64 need more than the largest buffer of 9223372036854775744 bytes"),
    ],
)
def test_sizes_no_buffer_can_have(make, message):
    with pytest.raises(MemoryError) as info:
        make()
    assert str(info.value) == message


def test_a_zero_extent_empties_any_shape():
    t = quilix.full([2**40, 2**40, 0], 1.0)
    check_new_tensor(t, quilix.float64, (2**40, 2**40, 0), b"")


# ---------------------------------------------------------------------------
# Module face

SIGNATURES = [
    ("zeros", "(shape, *, dtype=None, device=None)",
     "Return a new tensor of the given shape, filled with zeros."),
    ("ones", "(shape, *, dtype=None, device=None)",
     "Return a new tensor of the given shape, filled with ones."),
    ("full", "(shape, fill_value, *, dtype=None, device=None)",
     "Return a new tensor of the given shape, filled with `fill_value`."),
    ("empty", "(shape, *, dtype=None, device=None)",
     "Return a new uninitialized tensor of the given shape and type."),
    ("zeros_like", "(x, *, dtype=None, device=None)",
     "Return a zeros tensor with the same shape and dtype as `x`."),
    ("ones_like", "(x, *, dtype=None, device=None)",
     "Return an all-ones tensor with the same shape and dtype as `x`."),
    ("full_like", "(x, fill_value, *, dtype=None, device=None)",
     "Return a tensor filled with `fill_value` with the same shape and dtype as `x`."),
    ("empty_like", "(x, *, dtype=None, device=None)",
     "Return an uninitialized tensor with the same shape and dtype as `x`."),
]


@pytest.mark.parametrize("name, signature, summary", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_and_summary(name, signature, summary):
    check_function_face(name, signature, summary)


def test_keyword_only_arguments_are_refused_by_position():
    with pytest.raises(TypeError):
        quilix.zeros([2], quilix.float32)
    with pytest.raises(TypeError):
        quilix.full_like(quilix.zeros([1]), 1, quilix.float32)




import math
import struct

import numpy as np
import pytest
from support import check_conversion_failure, check_function_face, check_new_tensor, tensor_hooks

import quilix
from quilix import Device, InvalidDescriptorError, UnsupportedError

pytestmark = tensor_hooks

NAN = float("nan")
INF = float("inf")


def data(t):
    return quilix._test_store_bytes(t, 0)


def numpy_bytes(values, np_type):
    return np.asarray(values, dtype=np_type).tobytes()


# ---------------------------------------------------------------------------
# arange


@pytest.mark.parametrize(
    "args, kwargs, dtype, np_type, values",
    [
        ((5,), {}, quilix.int64, np.int64, [0, 1, 2, 3, 4]),
        ((0.0, 1.0, 0.25), {}, quilix.float64, np.float64, [0, 0.25, 0.5, 0.75]),
        ((2, 7, 2), {}, quilix.int64, np.int64, [2, 4, 6]),
        ((5, 0, -1), {}, quilix.int64, np.int64, [5, 4, 3, 2, 1]),
        ((2.5,), {}, quilix.float64, np.float64, [0, 1, 2]),
        ((True,), {}, quilix.int64, np.int64, [0]),
        ((1, 2.0), {}, quilix.float64, np.float64, [1]),
        ((1, 3, 1.0), {}, quilix.float64, np.float64, [1, 2]),
        # A NumPy float64 is a float subclass; a NumPy float32 is not.
        ((np.float64(2),), {}, quilix.float64, np.float64, [0, 1]),
        ((np.float32(2),), {}, quilix.int64, np.int64, [0, 1]),
        ((3, None, None), {"dtype": None}, quilix.int64, np.int64, [0, 1, 2]),
        ((0, 1, 0.25), {"dtype": quilix.int32}, quilix.int32, np.int32, [0, 0, 0, 0]),
        ((-3, 3), {"dtype": quilix.uint8}, quilix.uint8, np.uint8, [0, 0, 0, 0, 1, 2]),
        ((250, 260), {"dtype": quilix.uint8}, quilix.uint8, np.uint8,
         [250, 251, 252, 253, 254, 255, 255, 255, 255, 255]),
        ((-1.5, 2), {"dtype": quilix.int8}, quilix.int8, np.int8, [-1, 0, 0, 1]),
        ((0, 3e9, 1e9), {"dtype": quilix.int32}, quilix.int32, np.int32,
         [0, 1000000000, 2000000000]),
        ((-1e19, 2e19, 1e19), {"dtype": quilix.int64}, quilix.int64, np.int64,
         [-(2**63), 0, 2**63 - 1]),
        ((0, 3e19, 1e19), {"dtype": quilix.uint64}, quilix.uint64, np.uint64,
         [0, 10**19, 2**64 - 1]),
        ((3,), {"dtype": quilix.dtype.complex64}, quilix.dtype.complex64, np.complex64, [0, 1, 2]),
        ((3,), {"dtype": quilix.float32}, quilix.float32, np.float32, [0, 1, 2]),
        ((3, 0), {}, quilix.int64, np.int64, []),
        ((0, 5, -1), {}, quilix.int64, np.int64, []),
        ((0, 1, NAN), {}, quilix.float64, np.float64, []),
        ((NAN,), {}, quilix.float64, np.float64, []),
    ],
)
def test_arange(args, kwargs, dtype, np_type, values):
    t = quilix.arange(*args, **kwargs)
    check_new_tensor(t, dtype, (len(values),), numpy_bytes(values, np_type))


@pytest.mark.parametrize(
    "args",
    [(0.0, 1.0, 0.1), (-3.7, 12.9, 0.3), (1e-3, 7e-3, 1e-4), (10.0, -10.0, -0.7), (0, 0.3, 0.1)],
)
def test_arange_values_follow_from_their_index(args):
    # Each value is i * step + start in float64 (NumPy's differs in the last
    # bit, since it steps by (start + step) - start); adding the step up
    # would drift from these.
    start, stop, step = args
    values = [i * step + start for i in range(math.ceil((stop - start) / step))]
    check_new_tensor(quilix.arange(*args), quilix.float64, (len(values),),
                     struct.pack(f"<{len(values)}d", *values))


def test_arange_float16_rounds_like_numpy(float16_path):
    # Steps of 1/4 up to 4096 pass every kind of float16 tie and rounding.
    expected = np.arange(0, 4096, 0.25).astype(np.float16)
    t = quilix.arange(0, 4096, 0.25, dtype=quilix.float16)
    check_new_tensor(t, quilix.float16, (16384,), expected.tobytes())


def test_arange_bfloat16():
    values = [0.0, 1.0, 2.0, 3.0, 256.0, 257.0, 258.0]
    t = quilix.arange(0, 259, dtype=quilix.bfloat16)
    # 257 lies halfway between 256 and 258 and goes to the even pattern.
    got = struct.unpack(f"<{t.shape[0]}H", data(t))
    assert [got[int(v)] for v in values] == [0, 0x3F80, 0x4000, 0x4040, 0x4380, 0x4380, 0x4381]


# ---------------------------------------------------------------------------
# linspace


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0.0, 1.0, 5), {}),
        ((0, 1, 4), {"endpoint": False}),
        ((2, 3, 1), {}),
        ((2, 3, 1), {"endpoint": False}),
        ((2, 3, 0), {}),
        ((0.2, 0.9, 3), {}),
        ((-1.3, 7.7, 31), {}),
        ((5, -5, 12), {"endpoint": False}),
        ((1, 1, 4), {}),
        ((0, 1, 7), {"endpoint": np.bool_(False)}),
    ],
)
def test_linspace_matches_numpy(args, kwargs):
    expected = np.linspace(*args, **{k: bool(v) for k, v in kwargs.items()})
    t = quilix.linspace(*args, **kwargs)
    check_new_tensor(t, quilix.float64, (args[2],), expected.tobytes())


def test_linspace_ends_exactly_at_stop():
    # 2 * 0.35 + 0.2 is 0.8999999999999999 in float64.
    assert struct.unpack("<3d", data(quilix.linspace(0.2, 0.9, 3)))[2] == 0.9


@pytest.mark.parametrize(
    "args, kwargs, dtype, np_type",
    [
        ((0, 10, 4), {"dtype": quilix.int16}, quilix.int16, np.int16),
        ((-2, 2, 5), {"dtype": quilix.float32}, quilix.float32, np.float32),
        ((0, 1, 3), {"dtype": quilix.dtype.complex128}, quilix.dtype.complex128, np.complex128),
    ],
)
def test_linspace_narrows_to_dtype(args, kwargs, dtype, np_type):
    expected = np.linspace(*args).astype(np_type)
    check_new_tensor(quilix.linspace(*args, **kwargs), dtype, (args[2],), expected.tobytes())


def test_linspace_float16_rounds_like_numpy(float16_path):
    with np.errstate(over="ignore"):
        expected = np.linspace(-70000, 70000, 20001).astype(np.float16)
    t = quilix.linspace(-70000, 70000, 20001, dtype=quilix.float16)
    assert data(t) == expected.tobytes()


def test_linspace_single_value_is_start_itself():
    assert data(quilix.linspace(-0.0, 5, 1)) == struct.pack("<d", -0.0)


# ---------------------------------------------------------------------------
# eye


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((3,), {}),
        ((2, 3), {"k": 1}),
        ((3,), {"k": -1}),
        ((2,), {"k": 5}),
        ((2,), {"k": -5}),
        ((0,), {}),
        ((2, None), {}),
        ((4, 2), {"k": -3}),
        ((3, 5), {"k": 2}),
        ((5, 0), {}),
    ],
)
@pytest.mark.parametrize(
    "dtype, np_type",
    [(None, np.float64), (quilix.float16, np.float16), (quilix.uint32, np.uint32),
     (quilix.dtype.complex64, np.complex64)],
)
def test_eye_matches_numpy(args, kwargs, dtype, np_type):
    expected = np.eye(*args, **kwargs, dtype=np_type)
    t = quilix.eye(*args, **kwargs, dtype=dtype)
    check_new_tensor(t, quilix.float64 if dtype is None else dtype, expected.shape,
                     expected.tobytes())


def test_eye_bfloat16():
    assert data(quilix.eye(2, dtype=quilix.bfloat16)) == bytes.fromhex("803f 0000 0000 803f")


@pytest.mark.parametrize(
    "args, kwargs",
    [((3,), {}), ((5, 7), {"k": 1}), ((7, 5), {"k": -2}), ((4, 4), {"k": 9}), ((1, 9), {"k": 8})],
)
def test_eye_bool_is_packed(args, kwargs):
    expected = np.packbits(np.eye(*args, **kwargs, dtype=bool), bitorder="little")
    t = quilix.eye(*args, **kwargs, dtype=quilix.bool)
    check_new_tensor(t, quilix.bool, np.eye(*args).shape, expected.tobytes())


def test_eye_bool_3():
    assert data(quilix.eye(3, dtype=quilix.bool)) == b"\x11\x01"


@pytest.mark.parametrize("k", [2**63 - 1, -(2**63)])
def test_eye_with_a_diagonal_far_outside(k):
    check_new_tensor(quilix.eye(3, k=k), quilix.float64, (3, 3), bytes(72))


def test_eye_with_no_elements_but_many_rows_returns_at_once():
    check_new_tensor(quilix.eye(2**62, 0, k=-5), quilix.float64, (2**62, 0), b"")


def test_sequences_take_the_device_and_drop_its_index():
    device = Device("cuda", 2)
    for t in (quilix.arange(2, device=device), quilix.linspace(0, 1, 2, device=device),
              quilix.eye(1, device=device)):
        assert t.device.kind == "cuda" and t.device.device_id == 0
        assert t.buffer_handles[0].device.kind == "cuda"


# ---------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: quilix.arange(0, 5, 0), InvalidDescriptorError, "arange: step must not be zero"),
        (lambda: quilix.arange(0, 5, -0.0), InvalidDescriptorError, "arange: step must not be zero"),
        (lambda: quilix.arange(3, dtype=quilix.bool), UnsupportedError,
         "arange does not support dtype=bool; use zeros/ones instead"),
        (lambda: quilix.arange(3, dtype=quilix.bool, device="cpu"), InvalidDescriptorError,
         "device must be a quilix.Device"),
        (lambda: quilix.arange(3, 0, 0, dtype="x"), InvalidDescriptorError,
         "arange: step must not be zero"),
        (lambda: quilix.arange(3, dtype="float32"), InvalidDescriptorError,
         "dtype must be a quilix.Dtype, got str"),
        (lambda: quilix.arange(3, dtype=quilix.dtype.float8_e5m2, device="cpu"), UnsupportedError,
         "dtype 'float8_e5m2' is a Tier 2 type and is not supported by tensor constructors"),
        (lambda: quilix.linspace(0, 1, -1), InvalidDescriptorError,
         "linspace: num must be non-negative, got -1"),
        (lambda: quilix.linspace(0, 1, -1, dtype="x"), InvalidDescriptorError,
         "linspace: num must be non-negative, got -1"),
        (lambda: quilix.linspace(0, 1, 3, dtype=quilix.bool), UnsupportedError,
         "linspace does not support dtype=bool"),
        (lambda: quilix.linspace(0, 1, 3, dtype=quilix.bool, device="cpu"), UnsupportedError,
         "linspace does not support dtype=bool"),
        (lambda: quilix.linspace(0, 1, 3, dtype=quilix.dtype.int4), UnsupportedError,
         "dtype 'int4' is a Tier 2 type and is not supported by tensor constructors"),
        (lambda: quilix.linspace(0, 1, 3, device=0), InvalidDescriptorError,
         "device must be a quilix.Device"),
        (lambda: quilix.eye(-1), InvalidDescriptorError, "eye: n_rows must be non-negative, got -1"),
        (lambda: quilix.eye(-1, -3), InvalidDescriptorError,
         "eye: n_rows must be non-negative, got -1"),
        (lambda: quilix.eye(2, -3), InvalidDescriptorError,
         "eye: n_cols must be non-negative, got -3"),
        (lambda: quilix.eye(2, -3, dtype="x"), InvalidDescriptorError,
         "eye: n_cols must be non-negative, got -3"),
        (lambda: quilix.eye(2, dtype=quilix.Dtype.from_tag(0xF0)), UnsupportedError,
         "dtype 'extension' is a Tier 2 type and is not supported by tensor constructors"),
        (lambda: quilix.eye(2, dtype=quilix.float32, device="cuda"), InvalidDescriptorError,
         "device must be a quilix.Device"),
    ],
)
def test_refusals(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "make, error, param",
    [
        # arange converts with the interpreter's float conversion, no note.
        (lambda: quilix.arange("a"), TypeError, None),
        (lambda: quilix.arange(0, "b"), TypeError, None),
        (lambda: quilix.arange(0, 1, "c"), TypeError, None),
        (lambda: quilix.arange(2**1024), OverflowError, None),
        (lambda: quilix.linspace("a", 1, 2), TypeError, "start"),
        (lambda: quilix.linspace(0, None, 2), TypeError, "stop"),
        (lambda: quilix.linspace(0, 1, 2.0), TypeError, "num"),
        (lambda: quilix.linspace(0, 1, 2**63), OverflowError, "num"),
        (lambda: quilix.linspace(0, 1, 3, endpoint=None), TypeError, "endpoint"),
        (lambda: quilix.linspace(0, 1, 3, endpoint=1), TypeError, "endpoint"),
        (lambda: quilix.eye(2.0), TypeError, "n_rows"),
        (lambda: quilix.eye(2, "3"), TypeError, "n_cols"),
        (lambda: quilix.eye(2, k=None), TypeError, "k"),
        (lambda: quilix.eye(2, k=2**63), OverflowError, "k"),
    ],
)
def test_conversion_errors(make, error, param):
    check_conversion_failure(make, error, param)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: quilix.arange(0, 1e300),
         "cannot allocate a tensor of shape (18446744073709551615,): 18446744073709551615 "
         "elements of float64 need more than the largest buffer of 9223372036854775744 bytes"),
        (lambda: quilix.arange(0, INF, 1.0),
         "cannot allocate a tensor of shape (18446744073709551615,): 18446744073709551615 "
         "elements of float64 need more than the largest buffer of 9223372036854775744 bytes"),
        (lambda: quilix.linspace(0, 1, 2**62),
         "cannot allocate a tensor of shape (4611686018427387904,): 4611686018427387904 elements "
         "of float64 need more than the largest buffer of 9223372036854775744 bytes"),
        (lambda: quilix.eye(2**33),
         "cannot allocate a tensor of shape (8589934592, 8589934592): its element count does "
         "not fit in 64 bits"),
        (lambda: quilix.eye(2**31, 2**31, dtype=quilix.dtype.complex128),
         "cannot allocate a tensor of shape (2147483648, 2147483648): 4611686018427387904 "
         "elements of complex128 need more than the largest buffer of 9223372036854775744 bytes"),
    ],
)
def test_sizes_no_buffer_can_have(make, message):
    with pytest.raises(MemoryError) as info:
        make()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Module face


@pytest.mark.parametrize(
    "name, signature, summary",
    [
        ("arange", "(start, stop=None, step=None, *, dtype=None, device=None)",
         "Return evenly spaced values over a given interval."),
        ("linspace", "(start, stop, num, *, dtype=None, device=None, endpoint=True)",
         "Return `num` evenly spaced values in the closed interval `[start, stop]`."),
        ("eye", "(n_rows, n_cols=None, *, k=0, dtype=None, device=None)",
         "Return a 2-D tensor with ones on the k-th diagonal and zeros elsewhere."),
    ],
)
def test_signature_and_summary(name, signature, summary):
    check_function_face(name, signature, summary)

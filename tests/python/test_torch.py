"""PyTorch on both sides: from_torch and Tensor.to_torch, against the
installed torch, and what happens when torch is missing."""

import functools
import gc
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
import torch

import isolated
import quilix
from quilix import CopyRequiredError, Tensor
from support import store_address, streamed, tensor_hooks

import make_descriptor_corpus as wire_bytes

pytestmark = tensor_hooks

TYPES = [
    (torch.float16, quilix.float16), (torch.float32, quilix.float32),
    (torch.float64, quilix.float64), (torch.int8, quilix.int8), (torch.int16, quilix.int16),
    (torch.int32, quilix.int32), (torch.int64, quilix.int64), (torch.uint8, quilix.uint8),
    (torch.uint16, quilix.uint16), (torch.uint32, quilix.uint32), (torch.uint64, quilix.uint64),
    (torch.complex64, quilix.dtype.complex64), (torch.complex128, quilix.dtype.complex128),
]


@pytest.mark.parametrize("torch_dtype,dtype", TYPES)
def test_from_torch_borrows_every_type(torch_dtype, dtype):
    # PyTorch's CPU allocator hands out 64-byte-aligned storage.
    x = (torch.arange(6) + 1).to(torch_dtype).reshape(2, 3)
    assert x.data_ptr() % 64 == 0
    t = quilix.from_torch(x)
    assert t.dtype == dtype and t.shape == (2, 3)
    assert store_address(t) == x.data_ptr()
    assert (np.asarray(t) == x.numpy()).all()


@pytest.mark.parametrize("torch_dtype,dtype", TYPES + [(torch.bfloat16, quilix.bfloat16)])
def test_to_torch_shares_every_type(torch_dtype, dtype):
    x = (torch.arange(6) + 1).to(torch_dtype)
    t = Tensor(x.numpy().tobytes() if torch_dtype != torch.bfloat16
               else x.view(torch.int16).numpy().tobytes(), dtype, [2, 3])
    y = t.to_torch()
    assert y.dtype == torch_dtype and y.shape == (2, 3)
    assert y.data_ptr() == store_address(t)
    assert torch.equal(y, x.reshape(2, 3))


def test_from_torch_packs_bools():
    t = quilix.from_torch(torch.tensor([True, False, True, True]))
    assert t.dtype == quilix.bool and quilix._test_store_bytes(t, 0) == b"\x0d"


def test_from_torch_copy_rule():
    x = torch.arange(9, dtype=torch.float32)
    assert store_address(quilix.from_torch(x, copy=False)) == x.data_ptr()
    assert store_address(quilix.from_torch(x, copy=True)) != x.data_ptr()
    view = x[1:]  # 4 bytes past an aligned address
    t = quilix.from_torch(view)
    assert store_address(t) != view.data_ptr() and store_address(t) % 64 == 0
    assert np.asarray(t).tolist() == list(range(1, 9))
    with pytest.raises(CopyRequiredError, match=r"^array is 4-byte aligned"):
        quilix.from_torch(view, copy=False)


@pytest.mark.parametrize("function", [quilix.from_torch, quilix.from_dlpack])
def test_bfloat16_enters_under_the_copy_rule(function):
    x = torch.arange(12, dtype=torch.float32).to(torch.bfloat16).reshape(3, 4)
    t = function(x, copy=False)
    assert t.dtype == quilix.bfloat16 and t.shape == (3, 4)
    assert store_address(t) == x.data_ptr()
    assert torch.equal(t.to_torch(), x)
    copied = function(x, copy=True)
    assert store_address(copied) != x.data_ptr() and torch.equal(copied.to_torch(), x)
    view = x.flatten()[1:]  # 2 bytes past an aligned address
    moved = function(view)
    assert store_address(moved) % 64 == 0 and torch.equal(moved.to_torch(), view)
    with pytest.raises(CopyRequiredError, match=r"^array is 2-byte aligned"):
        function(view, copy=False)
    with pytest.raises(quilix.UnsupportedError, match=r"^from_numpy requires a C-contiguous"):
        function(x.t())
    # What no door takes for any type, it does not take for bfloat16.
    with pytest.raises(BufferError, match=rf"^{function.__name__} cannot take a tensor that "
                                          "requires grad"):
        function(x.clone().requires_grad_())


def test_bfloat16_keeps_the_storage_alive():
    x = torch.full((1 << 16,), 3.0, dtype=torch.bfloat16)
    t = quilix.from_torch(x)
    del x
    gc.collect()
    torch.zeros(1 << 16, dtype=torch.bfloat16)  # reuse freed memory if anything was freed
    assert bool((t.to_torch() == 3.0).all())
    assert quilix.from_torch(torch.zeros(0, dtype=torch.bfloat16)).shape == (0,)


def without_numpy_form(name, route):
    return (f"{{}} does not support torch.{name}: NumPy has no such dtype, and {{}} takes tensors "
            f"in through NumPy; {route}take its raw bytes with "
            f"t.contiguous().reshape(-1).view(torch.uint8)")


def route(message, pattern, t):
    """What the route `pattern` picks out of `message` makes of `t`."""
    return eval(re.search(pattern, message).group(1), {"torch": torch, "t": t})


def as_float(dtype):
    return f"convert it first with t.to(torch.{dtype}).contiguous(), or "


# What a caller may hold when a refusal names a route: the route has to work
# on each of them.
SHAPES = {
    "0-d": lambda x: x[0],
    "1-d": lambda x: x,
    "empty": lambda x: x[:0],
    "sliced": lambda x: x[::2],
    "transposed": lambda x: x.reshape(2, 3).t(),
    "expanded": lambda x: x[:1].expand(4),
}


def shaped(torch_dtype):
    """Each of SHAPES over six values of `torch_dtype`."""
    if torch_dtype == torch.float4_e2m1fn_x2:  # PyTorch converts nothing to it
        x = torch.arange(6, dtype=torch.uint8).view(torch_dtype)
    else:
        x = torch.arange(6, dtype=torch.float32).to(torch_dtype)
    return {name: shape(x) for name, shape in SHAPES.items()}


@pytest.mark.parametrize("torch_dtype,message", [
    (torch.float8_e4m3fn, without_numpy_form("float8_e4m3fn", as_float("float32"))),
    (torch.float8_e5m2fnuz, without_numpy_form("float8_e5m2fnuz", as_float("float32"))),
    (torch.float8_e8m0fnu, without_numpy_form("float8_e8m0fnu", as_float("float32"))),
    (torch.complex32, without_numpy_form("complex32", as_float("complex64"))),
    (torch.float4_e2m1fn_x2, without_numpy_form("float4_e2m1fn_x2", "")),
])
@pytest.mark.filterwarnings("ignore:ComplexHalf support is experimental")
def test_types_numpy_lacks_are_refused_with_routes_that_work_on_any_shape(torch_dtype, message):
    for shape, t in shaped(torch_dtype).items():
        for function in (quilix.from_torch, quilix.from_dlpack):
            name = function.__name__
            with pytest.raises(quilix.UnsupportedError) as info:
                function(t)
            assert str(info.value) == message.format(name, name), shape
        # The routes the message names, run as it spells them.
        text = str(info.value)
        raw = quilix.from_torch(route(text, r"take its raw bytes with (\S+)$", t))
        assert raw.dtype == quilix.uint8 and raw.shape == (t.numel() * t.itemsize,), shape
        assert quilix._test_store_bytes(raw, 0) == b"".join(
            e.reshape(1).view(torch.uint8).numpy().tobytes() for e in t.reshape(-1))
        if torch_dtype != torch.float4_e2m1fn_x2:
            converted = quilix.from_torch(route(text, r"convert it first with (\S+), or", t))
            wide = torch.complex64 if torch_dtype.is_complex else torch.float32
            assert converted.shape == tuple(t.shape), shape
            assert torch.equal(converted.to_torch(), t.to(wide)), shape


DOORS = {
    "from_torch": quilix.from_torch,
    "from_dlpack": quilix.from_dlpack,
    "asarray": quilix.asarray,
    "asarray with a dtype": lambda t: quilix.asarray(t, dtype=quilix.dtype.complex128),
}


def refused_at_every_door_with_routes_that_work(x, reason):
    """Every door refuses x with BufferError naming itself and `reason`, and
    each route `reason` names (t.<method>()...) gives what every door takes,
    holding x's values."""
    for door, function in DOORS.items():
        with pytest.raises(BufferError) as info:
            function(x)
        assert type(info.value) is BufferError
        assert str(info.value) == f"{door.split()[0]} cannot take {reason}", door
    for spelled in re.findall(r"\bt(?:\.\w+\([^)]*\))+", reason):
        taken = eval(spelled, {"t": x})
        for part in taken if isinstance(taken, tuple) else [taken]:
            for door, function in DOORS.items():
                assert np.asarray(function(part)).tolist() == part.tolist(), (spelled, door)
    assert re.findall(r"\bt(?:\.\w+\([^)]*\))+", reason)


NESTED = ("a nested tensor: its components differ in shape, and no one buffer holds them; take "
          "t.to_padded_tensor(0) as one padded tensor, or each component of t.unbind()")
GRAD = ("a tensor that requires grad: autograd would not see what is done with its memory; call "
        "t.detach().contiguous() first")
CONJ = ("a tensor with the conjugate bit set: its memory holds the values unconjugated, and the "
        "bit does not travel with it; call t.resolve_conj().contiguous() first")
NEG = ("a tensor with the negative bit set: its memory holds the values with the opposite sign, "
       "and the bit does not travel with it; call t.resolve_neg().contiguous() first")


@pytest.mark.parametrize("make,reason", [
    (lambda: torch.nested.nested_tensor([torch.arange(2.0), torch.arange(3.0)]), NESTED),
    (lambda: torch.nested.nested_tensor([torch.ones(2, 2), torch.ones(3, 2)],
                                        layout=torch.jagged), NESTED),
    (lambda: torch.arange(3.0, requires_grad=True), GRAD),
    (lambda: torch.tensor(2.0, requires_grad=True), GRAD),
    (lambda: torch.nn.Parameter(torch.arange(6.0).reshape(2, 3).t()), GRAD),
    (lambda: (torch.arange(3.0) * (1 + 2j)).conj(), CONJ),
    (lambda: (torch.arange(6.0) * (1 + 2j)).reshape(2, 3).t().conj(), CONJ),
], ids=["nested", "nested jagged", "requires grad", "0-d requiring grad",
        "transposed parameter", "conjugate bit",
        "transposed with the conjugate bit"])
@pytest.mark.filterwarnings("ignore:The PyTorch API of nested tensors is in prototype stage")
def test_what_no_door_takes_from_pytorch_is_refused_naming_a_route(make, reason):
    refused_at_every_door_with_routes_that_work(make(), reason)


@pytest.mark.parametrize("make", [
    lambda shape: shape(torch.arange(1.0, 7.0))._neg_view(),
    # A view with the bit set.
    lambda shape: shape(torch.arange(1.0, 7.0) * (1 + 2j)).conj().imag,
])
@pytest.mark.parametrize("shape", ["0-d", "1-d", "sliced", "transposed"])
def test_a_tensor_with_the_negative_bit_is_refused_not_taken_with_the_wrong_sign(make, shape):
    x = make(SHAPES[shape])
    assert x.is_neg() and x.reshape(-1).tolist()[0] < 0
    refused_at_every_door_with_routes_that_work(x, NEG)


def test_from_torch_keeps_the_storage_alive():
    x = torch.arange(16, dtype=torch.float32)
    t = quilix.from_torch(x)
    base = quilix._test_store_base(t, 0)
    assert isinstance(base, np.ndarray) and base.ctypes.data == x.data_ptr()
    del x, base
    gc.collect()
    assert np.asarray(t).tolist() == list(range(16))
    big = quilix.from_torch(torch.full((1 << 16,), 3.0))
    gc.collect()
    torch.zeros(1 << 16)  # reuse freed memory if anything was freed
    assert (np.asarray(big) == 3.0).all()


def test_to_torch_and_torch_from_dlpack_share_and_keep_the_tensor_alive():
    t = Tensor(struct.pack("4f", 0, 1, 2, 3), quilix.float32, [4])
    gc.collect()
    before = sys.getrefcount(t)
    ys = [t.to_torch(), torch.utils.dlpack.from_dlpack(t), torch.from_dlpack(t)]
    assert sys.getrefcount(t) == before + 3
    for y in ys:
        assert y.data_ptr() == store_address(t)
    ys[0][2] = 9.0
    assert quilix._test_store_bytes(t, 0) == struct.pack("4f", 0, 1, 9, 3)
    del t
    gc.collect()
    assert ys[2].tolist() == [0, 1, 9, 3]


def test_torch_copy_request_reaches_the_export():
    t = Tensor(struct.pack("2f", 1, 2), quilix.float32, [2])
    y = torch.from_dlpack(t, copy=True)
    assert y.data_ptr() != store_address(t)
    y[0] = 5
    assert quilix._test_store_bytes(t, 0) == struct.pack("2f", 1, 2)


# ---------------------------------------------------------------------------
# What PyTorch's DLPack import cannot take without ending the process or
# breaking what the memory promises. Each case runs in a child interpreter:
# a guard that let one through would kill the run.

def floats(n):
    return struct.pack(f"{n}f", *range(n))


def read_only_array():
    with quilix.aligned_allocator():
        a = np.arange(4, dtype=np.float32)
    a.flags.writeable = False
    return quilix.from_numpy(a, copy=False)


def strided(n, shape, strides, byte_offset=0):
    """A float32 tensor over n values with the given strides, as a stream
    reader hands it out."""
    descriptor = wire_bytes.descriptor(shape, 0x03, b"".join(map(wire_bytes.i64, strides)),
                                       rows=[wire_bytes.row(size=4 * n)], offset=byte_offset)
    return streamed(descriptor, floats(n))


READ_ONLY = ("to_torch cannot share read-only memory: PyTorch has no read-only tensors and would "
             "let it be written; take a copy with torch.from_dlpack(tensor, copy=True)")
NEGATIVE = ("to_torch cannot share a tensor with negative strides: PyTorch tensors have none and "
            "its DLPack import would abort the process; copy it with "
            "torch.tensor(numpy.array(tensor))")

TO_TORCH = [
    # (id, make, refusal, or the values PyTorch sees)
    ("read-only array", read_only_array, READ_ONLY, None),
    ("from_quilix", lambda: quilix.from_quilix(Tensor(floats(4), quilix.float32, [4])),
     READ_ONLY, None),
    ("negative stride", lambda: strided(4, [4], [-1], byte_offset=12), NEGATIVE, None),
    ("negative outer stride", lambda: strided(6, [2, 3], [-3, 1], byte_offset=12), NEGATIVE,
     None),
    # A negative stride over an extent of 1 or an empty tensor sizes no
    # storage wrongly, and PyTorch takes both.
    ("negative stride over one element", lambda: strided(4, [1, 2], [-5, 1]), None,
     [[0.0, 1.0]]),
    ("negative stride of an empty tensor", lambda: strided(4, [0, 2], [-1, 1]), None, []),
    ("zero stride", lambda: strided(6, [2, 3], [0, 1]), None, [[0.0, 1.0, 2.0]] * 2),
    ("byte offset", lambda: strided(6, [2], [2], byte_offset=4), None, [1.0, 3.0]),
]


def check_to_torch(make, refusal, expected):
    t = make()
    if refusal:
        with pytest.raises(BufferError, match=f"^{re.escape(refusal)}$"):
            t.to_torch()
        return
    assert t.to_torch().tolist() == expected


TO_TORCH_RUNS = [functools.partial(check_to_torch, *row[1:]) for row in TO_TORCH]


@pytest.fixture(scope="module")
def to_torch_outcomes():
    return isolated.outcomes("test_torch", "TO_TORCH_RUNS", len(TO_TORCH))


@pytest.mark.parametrize("index", range(len(TO_TORCH)), ids=[row[0] for row in TO_TORCH])
def test_to_torch_refuses_what_pytorch_cannot_take(to_torch_outcomes, index):
    assert to_torch_outcomes[index] is None, to_torch_outcomes[index]


def test_refused_tensors_still_reach_pytorch_as_copies():
    # The remedies the refusals name.
    assert torch.from_dlpack(read_only_array(), copy=True).tolist() == [0, 1, 2, 3]
    flipped = strided(4, [4], [-1], byte_offset=12)
    assert torch.tensor(np.array(flipped)).tolist() == [3, 2, 1, 0]


def test_torch_reads_the_legacy_capsule():
    t = Tensor(struct.pack("2f", 1, 2), quilix.float32, [2])
    y = torch.utils.dlpack.from_dlpack(t.__dlpack__())
    assert y.data_ptr() == store_address(t) and y.tolist() == [1, 2]


def test_without_torch_the_hint_comes_first():
    code = (
        "import sys; sys.modules['torch'] = None\n"
        "import quilix\n"
        "for call in (lambda: quilix.from_torch(object()),\n"
        "             lambda: quilix.Tensor(bytes(4), quilix.float32, [1]).to_torch()):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError as e:\n"
        "        print(type(e).__name__, e, isinstance(e.__cause__, ImportError))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    line = "ImportError torch is not installed; install it with: pip install torch True"
    assert out.stdout.splitlines() == [line, line]

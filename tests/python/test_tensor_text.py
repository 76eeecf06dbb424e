"""The text form of a Tensor: values, the metadata fallback, the sparse forms
under both print options (context-local, also across threads), hashing, and
the values of packed and non-row-major tensors in their logical order."""

import struct
import sys
import threading
import types

import pytest

import quilix
from quilix import (
    BlockPagedLayout,
    ColMajorLayout,
    CsfLayout,
    CsrLayout,
    Device,
    HilbertLayout,
    MortonLayout,
    PrivateExtensionLayout,
    StridedLayout,
    Tensor,
    TiledLayout,
)
from support import check_unhashable, coo, csc, csr, q, streamed

import make_descriptor_corpus as wire_bytes

numpy = pytest.importorskip("numpy")

f32 = quilix.float32
CPU = "quilix.Device(kind='cpu', device_id=0, memory_class='standard')"


def floats(*values):
    return struct.pack(f"{len(values)}f", *values)


def metadata(shape, dtype="float32", device=CPU):
    return f"quilix.Tensor(shape={shape}, dtype={dtype}, device={device})"


@pytest.fixture(autouse=True)
def metadata_display():
    # Each test starts from the default, whatever an earlier one left set.
    quilix.set_print_options(sparse_display="metadata")
    yield
    quilix.set_print_options(sparse_display="metadata")


# ---------------------------------------------------------------------------
# Values and the metadata form


def test_values():
    t = Tensor(floats(1, 2, 3, 4, 5, 6), f32, [2, 3])
    assert repr(t) == "quilix.Tensor([[1. 2. 3.]\n [4. 5. 6.]], dtype=float32)"
    assert str(t) == "[[1. 2. 3.]\n [4. 5. 6.]]"


@pytest.mark.parametrize("make, text", [
    (lambda: Tensor(struct.pack("3i", -1, 0, 7), quilix.int32, [3]), "[-1  0  7]"),
    (lambda: Tensor(struct.pack("d", 2.5), quilix.float64, []), "2.5"),
    (lambda: Tensor(b"", f32, [0, 3]), "[]"),
    (lambda: Tensor(struct.pack("2e", 1.0, -2.0), quilix.float16, [2]), "[ 1. -2.]"),
    (lambda: Tensor(struct.pack("4f", 1, 2, 3, 4), quilix.dtype.complex64, [2]), "[1.+2.j 3.+4.j]"),
    (lambda: Tensor(struct.pack("2Q", 0, 2**64 - 1), quilix.uint64, [2]),
     "[                   0 18446744073709551615]"),
])
def test_values_of_other_types(make, text):
    assert str(make()) == text


@pytest.mark.parametrize("make, shape, dtype, device", [
    # One element more than the shape holds: not one array of this shape.
    (lambda: Tensor(floats(1, 2, 3, 4, 5, 6, 7), f32, [2, 3]), "(2, 3)", "float32", CPU),
    (lambda: Tensor(bytes(8), quilix.dtype.bfloat16, [4]), "(4,)", "bfloat16", CPU),
    (lambda: Tensor(b"", f32, [None, 4]), "(None, 4)", "float32", CPU),
    (lambda: Tensor(bytes(4), quilix.dtype.float8_e4m3, [4]), "(4,)", "float8_e4m3", CPU),
    (lambda: Tensor(bytes(2), quilix.dtype.int4, [4]), "(4,)", "int4", CPU),
    (lambda: Tensor(bytes(16), f32, [4], Device("cuda", 2)), "(4,)", "float32",
     "quilix.Device(kind='cuda', device_id=2, memory_class='standard')"),
    (lambda: Tensor(bytes(2), quilix.Dtype.from_tag(0xF2), [4],
                    extension_type=quilix.ExtensionType(4)), "(4,)", "extension", CPU),
])
def test_metadata_form(make, shape, dtype, device):
    t = make()
    assert repr(t) == metadata(shape, dtype, device)
    assert str(t) == repr(t)


@pytest.mark.parametrize("make, shape", [
    (lambda: Tensor(floats(*range(16)), f32, [4, 4], layout=TiledLayout([2, 2])), "(4, 4)"),
    (lambda: Tensor(floats(*range(16)), f32, [4, 4], layout=MortonLayout([2, 2])), "(4, 4)"),
    (lambda: Tensor(floats(*range(16)), f32, [4, 4], layout=HilbertLayout(2, 2)), "(4, 4)"),
    (lambda: Tensor(floats(1, 2), f32, [2, 2, 2], layout=CsfLayout(2, [0, 1, 2]),
                    aux_buffers=[bytes(16), b"", b"", b"", b"", bytes(16)]), "(2, 2, 2)"),
    (lambda: Tensor(floats(*range(24)), f32, [4, 2, 3], layout=BlockPagedLayout(2, 2, 0, 1),
                    aux_buffers=[b"", bytes(8)]), "(4, 2, 3)"),
    (lambda: Tensor(floats(1, 2, 3, 4), f32, [4], layout=PrivateExtensionLayout(0xF0, 1)),
     "(4,)"),
])
def test_layouts_without_a_plain_element_order_show_metadata(make, shape):
    # Their buffers do not hold the elements in C order, so showing the bytes
    # as one array would show wrong values.
    t = make()
    assert repr(t) == metadata(shape)
    assert str(t) == repr(t)


def test_without_numpy_everything_shows_metadata(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy raises ImportError
    assert repr(Tensor(floats(1, 2), f32, [2])) == metadata("(2,)")
    assert str(Tensor(floats(1, 2), f32, [2])) == metadata("(2,)")
    with quilix.print_options(sparse_display="content"):
        assert repr(coo()) == "quilix.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32)"


def test_unhashable():
    t = Tensor(bytes(4), f32, [1])
    check_unhashable(t)
    u = Tensor(bytes(4), f32, [1])
    assert t == t and t != u  # identity


# ---------------------------------------------------------------------------
# Values in their logical order


@pytest.mark.parametrize("data, shape, text", [
    (bytes([0b10110101, 0b1]), [9], "[ True False  True False  True  True False  True  True]"),
    (bytes([0b00101101]), [2, 3], "[[ True False  True]\n [ True False  True]]"),
    (bytes([0b1]), [], "True"),
])
def test_packed_bools_show_their_bits(data, shape, text):
    t = Tensor(data, quilix.bool, shape)
    assert str(t) == text
    assert repr(t) == f"quilix.Tensor({text}, dtype=bool)"


def test_packed_bools_with_a_spare_byte_show_metadata():
    assert repr(Tensor(bytes(3), quilix.bool, [9])) == metadata("(9,)", "bool")


@pytest.mark.parametrize("layout, text", [
    (ColMajorLayout(), "[[1. 3. 5.]\n [2. 4. 6.]]"),
    (StridedLayout([3, 1]), "[[1. 2. 3.]\n [4. 5. 6.]]"),
    (StridedLayout([1, 2]), "[[1. 3. 5.]\n [2. 4. 6.]]"),
    (StridedLayout([0, 1]), "[[1. 2. 3.]\n [1. 2. 3.]]"),
    (StridedLayout([1, 0]), "[[1. 1. 1.]\n [2. 2. 2.]]"),
])
def test_non_row_major_values_are_shown_in_logical_order(layout, text):
    # The buffer holds 1..6 in storage order.
    t = Tensor(floats(1, 2, 3, 4, 5, 6), f32, [2, 3], layout=layout)
    assert str(t) == text
    assert repr(t) == f"quilix.Tensor({text}, dtype=float32)"


def test_strided_bools_pick_their_bits():
    t = Tensor(bytes([0b01010101]), quilix.bool, [2, 2], layout=StridedLayout([4, 2]))
    assert str(t) == "[[ True  True]\n [ True  True]]"
    u = Tensor(bytes([0b00000110]), quilix.bool, [2, 2], layout=StridedLayout([1, 2]))
    assert str(u) == "[[False  True]\n [ True False]]"


@pytest.mark.parametrize("layout, payload, offset, text", [
    (0x03, wire_bytes.i64(-1), 8, "[3. 2. 1.]"),  # strided, from the third value back
    (0x02, b"", 4, "[2. 3. 4.]"),                 # column-major, from the second value
])
def test_values_after_a_byte_offset(layout, payload, offset, text):
    # Only a reader hands out a byte offset.
    descriptor = wire_bytes.descriptor([3], layout, payload, rows=[wire_bytes.row(size=16)],
                                       offset=offset)
    assert str(streamed(descriptor, floats(1, 2, 3, 4))) == text


# ---------------------------------------------------------------------------
# Sparse forms and the print option


SPARSE = [
    (coo, "quilix.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32",
     ", indices=[[0 0]\n [1 1]], values=[1.5 2.5])"),
    (csr, "quilix.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32",
     ", values=[1.5 2.5], col_indices=[0 1], row_ptr=[0 1 2])"),
    (csc, "quilix.Tensor(layout='csc', shape=(2, 3), nnz=2, dtype=float32",
     ", values=[1.5 2.5], row_indices=[0 1], col_ptr=[0 1 2 2])"),
]


@pytest.mark.parametrize("make, head, components", SPARSE, ids=["coo", "csr", "csc"])
def test_sparse_forms(make, head, components):
    t = make()
    assert repr(t) == head + ")"
    assert str(t) == head + ")"
    with quilix.print_options(sparse_display="content"):
        assert repr(t) == head + components
        assert str(t) == head + components
    assert repr(t) == head + ")"
    quilix.set_print_options(sparse_display="content")
    assert repr(t) == head + components


def test_sparse_form_of_a_dynamic_shape():
    t = Tensor(floats(1, 2), f32, [None, 4], layout=CsrLayout(2), aux_buffers=[q(0, 1), b""])
    head = "quilix.Tensor(layout='csr', shape=(None, 4), nnz=2, dtype=float32"
    with quilix.print_options(sparse_display="content"):
        # row_ptr has no length, so the components cannot be shown.
        assert repr(t) == head + ")"


def test_sparse_components_of_a_device_tensor_show_metadata():
    t = Tensor(floats(1.5, 2.5), f32, [2, 2], Device("cuda"), layout=CsrLayout(2),
               aux_buffers=[q(0, 1), q(0, 1, 2)])
    cuda = "quilix.Device(kind='cuda', device_id=0, memory_class='standard')"
    with quilix.print_options(sparse_display="content"):
        assert repr(t) == (
            "quilix.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32, "
            f"values={metadata('(2,)', 'float32', cuda)}, "
            f"col_indices={metadata('(2,)', 'uint64', cuda)}, "
            f"row_ptr={metadata('(3,)', 'uint64', cuda)})")


def test_print_option_is_local_to_each_thread():
    t = coo()
    seen = {}

    def worker():
        quilix.set_print_options(sparse_display="content")
        seen["worker"] = repr(t)

    with quilix.print_options(sparse_display="metadata"):
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        seen["main"] = repr(t)
    head = "quilix.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32"
    assert seen["worker"] == head + ", indices=[[0 0]\n [1 1]], values=[1.5 2.5])"
    assert seen["main"] == head + ")"

    # And the other way round: content in the main thread only.
    out = []
    with quilix.print_options(sparse_display="content"):
        thread = threading.Thread(target=lambda: out.append(repr(t)))
        thread.start()
        thread.join()
        assert repr(t) != out[0]
    assert out[0] == head + ")"


# ---------------------------------------------------------------------------
# What the fallback catches


def fake_numpy(monkeypatch, **overrides):
    fake = types.ModuleType("numpy")
    fake.frombuffer = numpy.frombuffer
    fake.array2string = numpy.array2string
    for name, value in overrides.items():
        setattr(fake, name, value)
    monkeypatch.setitem(sys.modules, "numpy", fake)


def raiser(exc):
    def fn(*args, **kwargs):
        raise exc
    return fn


@pytest.mark.parametrize("exc", [ValueError("no"), MemoryError(), RuntimeError("x"),
                                 ImportError("gone")])
def test_ordinary_errors_fall_back_to_metadata(monkeypatch, exc):
    fake_numpy(monkeypatch, array2string=raiser(exc))
    assert repr(Tensor(floats(1, 2), f32, [2])) == metadata("(2,)")
    with quilix.print_options(sparse_display="content"):
        assert repr(csr()) == "quilix.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32, " \
            f"values={metadata('(2,)')}, col_indices={metadata('(2,)', 'uint64')}, " \
            f"row_ptr={metadata('(3,)', 'uint64')})"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_and_exits_are_not_swallowed(monkeypatch, exc):
    fake_numpy(monkeypatch, array2string=raiser(exc))
    t = Tensor(floats(1, 2), f32, [2])
    with pytest.raises(exc):
        repr(t)
    with pytest.raises(exc):
        str(t)
    with quilix.print_options(sparse_display="content"):
        with pytest.raises(exc):
            repr(csr())


@pytest.mark.skipif(not hasattr(quilix, "_test_raise_internal_fault"),
                    reason="module built without test hooks")
def test_internal_faults_are_not_swallowed(monkeypatch):
    def fault(*args, **kwargs):
        quilix._test_raise_internal_fault("broken invariant")
    fake_numpy(monkeypatch, frombuffer=fault)
    with pytest.raises(BaseException) as info:
        repr(Tensor(floats(1, 2), f32, [2]))
    assert type(info.value).__name__ == "InternalFault"
    assert not isinstance(info.value, Exception)

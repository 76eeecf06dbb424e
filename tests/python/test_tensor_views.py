"""Tensor getters and component views: what each getter gives, which apply to
which layout, how views borrow their parent's memory, and the views that a
producer's capsule could otherwise push past the end of its memory."""

import gc
import struct
import sys

import pytest

import quilix
from quilix import (
    BlockPagedLayout,
    BufferError,
    ColMajorLayout,
    CooLayout,
    CscLayout,
    CsfLayout,
    CsrLayout,
    Device,
    Dtype,
    ExtensionType,
    HilbertLayout,
    InvalidDescriptorError,
    MortonLayout,
    PrivateExtensionLayout,
    RowMajorLayout,
    StridedLayout,
    Tensor,
    TiledLayout,
    UnsupportedError,
)
from support import (
    check_frozen_and_final,
    coo,
    csc,
    csr,
    placed_on,
    q,
    store_address,
    streamed,
    tensor_hooks,
)

import make_descriptor_corpus as wire_bytes

f32 = quilix.float32
u64 = quilix.uint64
CPU = Device("cpu")
hooks = tensor_hooks


def contents(t, index=0):
    return quilix._test_store_bytes(t, index)


def csf():
    return Tensor(bytes(8), f32, [2, 2, 2], layout=CsfLayout(2, [0, 1, 2]),
                  aux_buffers=[bytes(16), b"", b"", b"", b"", bytes(16)])


# ---------------------------------------------------------------------------
# Plain getters


def test_getters_of_a_dense_tensor():
    t = Tensor(bytes(16), f32, [4])
    assert t.buffer_count == 1
    (h,) = t.buffer_handles
    assert h.byte_size == 16 and h.device is t.device
    assert t.dtype is t.dtype and t.device is t.device
    assert t.layout is not t.layout and t.layout == t.layout == RowMajorLayout()
    assert t.buffer_handles is not t.buffer_handles


@pytest.mark.parametrize("shape, size", [
    ([None, 3], None), ([], 1), ([2, 3], 6), ([2**32, 2**32, 0], None), ([0, None], None),
    ([3, 0, 2**63 - 1], 0),
])
def test_size(shape, size):
    t = Tensor(bytes(size or 0), quilix.uint8, shape)
    assert t.size == size
    assert t.shape == tuple(shape)
    assert t.ndim == len(shape)


def test_descriptor_getter_is_a_fresh_copy():
    t = Tensor(bytes(48), f32, [3, 4])
    d = t.descriptor
    assert d is not t.descriptor and d == t.descriptor
    assert d.shape == (3, 4) and d.buffer_count == 1 and d.byte_offset == 0


def test_T_is_not_implemented():
    t = Tensor(bytes(4), f32, [1])
    with pytest.raises(NotImplementedError, match=r"^Tensor\.T is not yet implemented$"):
        t.T


def test_tensor_is_immutable_and_final():
    check_frozen_and_final(Tensor(bytes(4), f32, [1]), "shape", (2,))


# ---------------------------------------------------------------------------
# Which getters apply to which layout

SPARSE_GETTERS = ["nnz", "values", "indices", "col_indices", "row_ptr", "row_indices", "col_ptr"]
APPLIES = {
    "coo": {"nnz", "values", "indices"},
    "csr": {"nnz", "values", "col_indices", "row_ptr"},
    "csc": {"nnz", "values", "row_indices", "col_ptr"},
}
LAYOUTS = [
    ("row_major", lambda: Tensor(bytes(16), f32, [2, 2])),
    ("col_major", lambda: Tensor(bytes(16), f32, [2, 2], layout=ColMajorLayout())),
    ("strided", lambda: Tensor(bytes(16), f32, [2, 2], layout=StridedLayout([2, 1]))),
    ("tiled", lambda: Tensor(bytes(16), f32, [2, 2], layout=TiledLayout([1, 1]))),
    ("morton", lambda: Tensor(bytes(16), f32, [2, 2], layout=MortonLayout([1, 1]))),
    ("hilbert", lambda: Tensor(bytes(16), f32, [2, 2], layout=HilbertLayout(1, 2))),
    ("coo", coo), ("csr", csr), ("csc", csc), ("csf", csf),
    ("block_paged", lambda: Tensor(bytes(96), f32, [4, 2, 3], layout=BlockPagedLayout(2, 2, 0, 1),
                                   aux_buffers=[b"", bytes(8)])),
    ("extension", lambda: Tensor(b"", f32, [2, 2], layout=PrivateExtensionLayout(0xF1, 3))),
]


@pytest.mark.parametrize("name, make", LAYOUTS, ids=[n for n, _ in LAYOUTS])
def test_sparse_getters_apply_only_to_their_layouts(name, make):
    t = make()
    for attribute in SPARSE_GETTERS:
        applies = attribute in APPLIES.get(name, ())
        assert hasattr(t, attribute) is applies, attribute
        if not applies:
            with pytest.raises(AttributeError) as info:
                getattr(t, attribute)
            assert str(info.value) == (
                f"'Tensor' object has no attribute '{attribute}'; this is a {name} tensor")


def test_csf_reaches_its_parts_through_layout_and_buffer():
    t = csf()
    assert t.layout.nnz == 2
    assert [t.buffer(i).shape for i in range(7)] == [(8,), (16,), (0,), (0,), (0,), (0,), (16,)]


# ---------------------------------------------------------------------------
# Sparse component views

# (make, getter, buffer index, dtype, shape)
VIEWS = [
    (coo, "values", 0, f32, (2,)),
    (coo, "indices", 1, u64, (2, 2)),
    (csr, "values", 0, f32, (2,)),
    (csr, "col_indices", 1, u64, (2,)),
    (csr, "row_ptr", 2, u64, (3,)),
    (csc, "values", 0, f32, (2,)),
    (csc, "row_indices", 1, u64, (2,)),
    (csc, "col_ptr", 2, u64, (4,)),
]


@hooks
@pytest.mark.parametrize("make, getter, index, dtype, shape", VIEWS,
                         ids=[f"{m.__name__}.{g}" for m, g, *_ in VIEWS])
def test_component_views(make, getter, index, dtype, shape):
    t = make()
    v = getattr(t, getter)
    assert type(v) is Tensor
    assert v.shape == shape
    assert v.dtype == dtype
    assert v.layout == RowMajorLayout()
    assert v.buffer_count == 1
    # Borrowed, not copied: the same memory, owned by the parent.
    assert store_address(v) == store_address(t, index)
    assert contents(v) == contents(t, index)
    assert quilix._test_store_base(v, 0) is t
    (row,) = v.buffer_handles
    assert row.byte_size == t.buffer_handles[index].byte_size
    assert row.alignment >= 64 and row.alignment <= 4096
    assert row.sync_mode == "producer_synced"


def test_view_dtype_and_device_are_fresh_objects():
    t = Tensor(bytes(16), f32, [4], Device("cuda", 3, "unified"))
    v = t.buffer(0)
    assert v.dtype == quilix.uint8 and v.dtype is not quilix.uint8
    assert v.device == Device("cuda", 0, "unified")
    assert v.device.kind == "cuda" and v.device.device_id == 0
    assert v.device.memory_class == "unified"
    s = csr()
    assert s.values.dtype == f32 and s.values.dtype is not s.dtype


@hooks
def test_view_row_alignment_is_capped_at_a_page():
    t = Tensor(bytes(5000), quilix.uint8, [5000])
    alignment = t.buffer(0).buffer_handles[0].alignment
    a = store_address(t)
    assert alignment == min(a & -a, 4096)


@hooks
def test_a_view_keeps_its_parent_alive():
    t = csr()
    before = sys.getrefcount(t)
    v = t.values
    assert sys.getrefcount(t) == before + 1
    w = v.buffer(0)  # a view of a view holds the first view
    assert quilix._test_store_base(w, 0) is v
    del w
    del v
    assert sys.getrefcount(t) == before


@hooks
def test_a_view_outlives_its_parent():
    def make_view():
        parent = Tensor(struct.pack("4f", 1, 2, 3, 4), f32, [4])
        return parent.buffer(0), store_address(parent)
    view, parent_address = make_view()
    gc.collect()
    # The parent object is gone from every name but lives on in the view.
    parent = quilix._test_store_base(view, 0)
    assert type(parent) is Tensor and sys.getrefcount(parent) == 3  # view, name, argument
    del parent
    junk = [bytes(16) * 4 for _ in range(1000)]  # reuse freed memory if any was freed
    assert store_address(view) == parent_address
    assert contents(view) == struct.pack("4f", 1, 2, 3, 4)
    del junk


# ---------------------------------------------------------------------------
# buffer(index)


@hooks
def test_buffer_method():
    t = Tensor(bytes(16), f32, [4], aux_buffers=[b"", b"abc"])
    assert t.buffer(0).shape == (16,)
    assert t.buffer(1).shape == (0,)
    assert contents(t.buffer(2)) == b"abc"
    assert t.buffer(index=2).shape == (3,)
    assert t.buffer(True).shape == (0,)


@pytest.mark.parametrize("index, exc, message", [
    (3, IndexError, "no buffer at index 3; this tensor has 3"),
    (2**64 - 1, IndexError, "no buffer at index 18446744073709551615; this tensor has 3"),
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    ("0", TypeError, None),
    (1.0, TypeError, None),
])
def test_buffer_method_refusals(index, exc, message):
    t = Tensor(bytes(16), f32, [4], aux_buffers=[b"", b"abc"])
    with pytest.raises(exc) as info:
        t.buffer(index)
    if message is not None:
        assert str(info.value) == message
    else:
        assert "argument 'index'" in info.value.__notes__


def test_buffer_of_a_single_buffer_tensor():
    t = Tensor(bytes(16), f32, [4])
    with pytest.raises(IndexError, match=r"^no buffer at index 1; this tensor has 1$"):
        t.buffer(1)


# ---------------------------------------------------------------------------
# Refusals of views


@pytest.mark.parametrize("mode, name", [(1, "event"), (2, "consumer_stream")])
def test_views_refuse_buffers_behind_a_device_event(mode, name):
    # A cuda CSR tensor whose col_indices wait on the producer's event, as a
    # reader hands one out.
    row = wire_bytes.row
    t = streamed(wire_bytes.descriptor([2, 2], 0x07, wire_bytes.u64(2) + bytes(8),
                                       rows=[row(size=8, device=1),
                                             row(size=16, device=1, sync=mode),
                                             row(size=24, device=1)]),
                 struct.pack("2f", 1, 2), q(0, 1), q(0, 1, 2))
    tail = (f"cannot hand out the bytes of buffer 1: it declares sync_mode '{name}', so a "
            "consumer must wait on the producer's device event first, and this binding cannot. "
            "Relay the tensor instead \u2014 __quilix__ and StreamWriter.write pass it on "
            "unchanged.")
    with pytest.raises(UnsupportedError) as info:
        t.buffer(0)
    assert str(info.value) == "buffer() " + tail
    # Even an index past the end reports the sync mode first.
    with pytest.raises(UnsupportedError):
        t.buffer(9)
    for getter in ["values", "col_indices", "row_ptr"]:
        with pytest.raises(UnsupportedError) as info:
            getattr(t, getter)
        assert str(info.value) == "a component view " + tail
    # The metadata stays readable.
    assert t.nnz == 2 and [h.sync_mode for h in t.buffer_handles][1] == name


def test_view_of_misaligned_borrowed_memory_is_refused():
    # A producer's memory is taken where it lies; only a view asks for the
    # alignment every buffer it hands out declares.
    t = placed_on(CPU, bytes(8), quilix.uint8, [8], at=32)
    with pytest.raises(BufferError) as info:
        t.buffer(0)
    assert str(info.value) == (
        "invalid buffer parameters: alignment 32 is below the minimum of 64 bytes required for "
        "non-empty buffers")
    # An empty misaligned store is fine: nothing will be read.
    e = placed_on(CPU, b"", quilix.uint8, [0], at=32)
    assert e.buffer(0).shape == (0,)


@pytest.mark.parametrize("layout, shape, getter, message", [
    (CsrLayout(2), [None, 4], "row_ptr",
     "row_ptr needs a static shape[0], but this CSR tensor's shape[0] is dynamic (None)"),
    (CscLayout(2), [4, None], "col_ptr",
     "col_ptr needs a static shape[1], but this CSC tensor's shape[1] is dynamic (None)"),
])
def test_pointer_views_refuse_a_dynamic_extent(layout, shape, getter, message):
    # The buffer plan sets no minimum for the pointers here, so the pointer
    # buffer may be anything; a wrapped extent + 1 would view it as (0,).
    t = Tensor(bytes(8), f32, shape, layout=layout, aux_buffers=[bytes(16), bytes(40)])
    with pytest.raises(InvalidDescriptorError) as info:
        getattr(t, getter)
    assert str(info.value) == message
    # The other components are unaffected.
    assert t.values.shape == (2,)


@pytest.mark.parametrize("handed, message", [
    (16, None),
    (8, "buffer 0 is 8 bytes, too short for a view of shape (16,) of uint8, which needs 16"),
])
def test_buffer_view_never_reaches_past_what_a_producer_hands_over(handed, message):
    # The row declares 16 bytes for two float32 values; the producer may
    # hand over fewer, as long as they hold the values.
    t = placed_on(CPU, bytes(16), f32, [2], handed=handed)
    if message is None:
        assert t.buffer(0).shape == (16,)
        return
    with pytest.raises(BufferError) as info:
        t.buffer(0)
    assert str(info.value) == message


def test_view_of_an_extension_tensor_is_refused_at_assembly():
    t = Tensor(bytes(1), Dtype.from_tag(0xF4), [2, 2], layout=CooLayout(2),
               aux_buffers=[bytes(32)], extension_type=ExtensionType(4))
    with pytest.raises(InvalidDescriptorError, match=r"^invalid tensor descriptor: "):
        t.values
    assert t.indices.shape == (2, 2)


@hooks
def test_a_long_chain_of_views_is_freed_without_deep_recursion():
    # Each view holds the previous one; freeing the last must not take one
    # C frame per link.
    v = Tensor(struct.pack("4f", 1, 2, 3, 4), f32, [4])
    for _ in range(200_000):
        v = v.buffer(0)
    assert contents(v) == struct.pack("4f", 1, 2, 3, 4)
    del v
    gc.collect()

"""Tensor construction: valid tensors over every layout kind, every refusal of
the constructor with its exact message, the dense reach of strided layouts,
and what construction copies and keeps."""

import struct
import sys
import types

import pytest

import quilix
from quilix import (
    BlockPagedLayout,
    BufferError,
    ColMajorLayout,
    CompositeLayout,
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
    PerChannelAffine,
    PrivateExtensionLayout,
    RowMajorLayout,
    Shard,
    Statistics,
    StridedLayout,
    Tensor,
    TiledLayout,
    UnknownLayout,
    UnsupportedError,
)
from support import store_address, tensor_hooks

f32 = quilix.float32
hooks = tensor_hooks


def default_cpu():
    # The default device is looked up in sys.modules on every call; another
    # test may have run the module body again and replaced the submodule.
    return sys.modules["quilix.device"].cpu


# ---------------------------------------------------------------------------
# Valid tensors over every layout kind
#
# (id, buffer, dtype, shape, keyword arguments, expected: shape, size, buffer sizes, nnz)
VALID = [
    ("row_major", bytes(24), f32, [2, 3], {}, (2, 3), 6, [24], None),
    ("row_major_longer", bytes(25), f32, [2, 3], {}, (2, 3), 6, [25], None),
    ("scalar", bytes(8), quilix.float64, [], {}, (), 1, [8], None),
    ("dynamic", b"", f32, [None, 3], {}, (None, 3), None, [0], None),
    ("empty", b"", f32, [0, 5], {}, (0, 5), 0, [0], None),
    ("bool_packed", bytes(2), quilix.bool, [9], {}, (9,), 9, [2], None),
    ("int4_packed", bytes(4), quilix.dtype.int4, [7], {}, (7,), 7, [4], None),
    ("float6_packed", bytes(6), quilix.dtype.float6_e2m3, [5], {}, (5,), 5, [6], None),
    ("col_major", bytes(24), f32, [2, 3], {"layout": ColMajorLayout()}, (2, 3), 6, [24], None),
    ("strided", bytes(24), f32, [2, 3], {"layout": StridedLayout([1, 2])}, (2, 3), 6, [24], None),
    ("strided_broadcast", bytes(24), f32, [2, 3], {"layout": StridedLayout([0, 1])}, (2, 3), 6,
     [24], None),
    ("strided_unit_negative", bytes(4), f32, [1], {"layout": StridedLayout([-5])}, (1,), 1, [4],
     None),
    ("tiled", bytes(64), f32, [4, 4], {"layout": TiledLayout([2, 2])}, (4, 4), 16, [64], None),
    ("morton", bytes(64), f32, [4, 4], {"layout": MortonLayout([2, 2])}, (4, 4), 16, [64], None),
    ("hilbert", bytes(64), f32, [4, 4], {"layout": HilbertLayout(2, 2)}, (4, 4), 16, [64], None),
    ("coo", bytes(8), f32, [2, 2], {"layout": CooLayout(2), "aux_buffers": [bytes(32)]}, (2, 2), 4,
     [8, 32], 2),
    ("csr", bytes(8), f32, [2, 2], {"layout": CsrLayout(2), "aux_buffers": [bytes(16), bytes(24)]},
     (2, 2), 4, [8, 16, 24], 2),
    ("csr_dynamic_rows", bytes(8), f32, [None, 4],
     {"layout": CsrLayout(2), "aux_buffers": [bytes(16), b""]}, (None, 4), None, [8, 16, 0], 2),
    ("csc", bytes(8), f32, [2, 3], {"layout": CscLayout(2), "aux_buffers": [bytes(16), bytes(32)]},
     (2, 3), 6, [8, 16, 32], 2),
    ("csf", bytes(8), f32, [2, 2, 2],
     {"layout": CsfLayout(2, [0, 1, 2]),
      "aux_buffers": [bytes(16), b"", b"", b"", b"", bytes(16)]},
     (2, 2, 2), 8, [8, 16, 0, 0, 0, 0, 16], None),
    ("block_paged", bytes(96), f32, [4, 2, 3],
     {"layout": BlockPagedLayout(2, 2, 0, 1), "aux_buffers": [b"", bytes(8)]}, (4, 2, 3), 24,
     [96, 0, 8], None),
    ("block_paged_uint64", bytes(96), f32, [4, 2, 3],
     {"layout": BlockPagedLayout(2, 2, 0, 1, block_table_index_type="uint64"),
      "aux_buffers": [b"", bytes(16)]}, (4, 2, 3), 24, [96, 0, 16], None),
    ("private", b"\x01", f32, [2, 2], {"layout": PrivateExtensionLayout(0xF3, 7, b"ab")}, (2, 2), 4,
     [1], None),
    # A layout defined elsewhere: held as given, buffers not measured against it.
    ("unknown", b"\x01", f32, [2, 2], {"layout": UnknownLayout(0x20, b"\x07")}, (2, 2), 4, [1],
     None),
    ("extra_buffers", bytes(16), f32, [4], {"aux_buffers": [bytes(3), b""]}, (4,), 4, [16, 3, 0],
     None),
    ("extension_dtype", bytes(2), Dtype.from_tag(0xF2), [4],
     {"extension_type": ExtensionType(4)}, (4,), 4, [2], None),
]


@pytest.mark.parametrize(
    "buffer, dtype, shape, kwargs, want_shape, want_size, want_sizes, want_nnz",
    [row[1:] for row in VALID], ids=[row[0] for row in VALID])
def test_valid_tensors(buffer, dtype, shape, kwargs, want_shape, want_size, want_sizes, want_nnz):
    t = Tensor(buffer, dtype, shape, **kwargs)
    assert t.shape == want_shape
    assert t.ndim == len(want_shape)
    assert t.size == want_size
    assert t.dtype is dtype
    assert t.device is default_cpu()
    assert t.buffer_count == len(want_sizes)
    assert [h.byte_size for h in t.buffer_handles] == want_sizes
    assert [h.alignment for h in t.buffer_handles] == [64 if n else 1 for n in want_sizes]
    assert all(h.sync_mode == "producer_synced" for h in t.buffer_handles)
    assert t.layout == kwargs.get("layout", RowMajorLayout())
    assert t.quantization is None and t.statistics is None and t.shard is None
    if want_nnz is None:
        assert not hasattr(t, "nnz")
    else:
        assert t.nnz == want_nnz
    assert type(t) is Tensor


@hooks
def test_every_buffer_is_an_aligned_copy():
    main = bytearray(b"\x01" * 24)
    extra = bytearray(b"\x02" * 100)
    t = Tensor(main, f32, [6], aux_buffers=[extra])
    for index, source in [(0, main), (1, extra)]:
        assert store_address(t, index) % 64 == 0
        assert quilix._test_store_base(t, index) is None  # owned, not borrowed
        assert quilix._test_store_bytes(t, index) == bytes(source)
    main[0] = 0xFF
    extra.append(0)  # no export is left behind on either source
    assert quilix._test_store_bytes(t, 0)[0] == 1


@pytest.mark.parametrize("buffer", [
    bytearray(24), memoryview(bytes(24)), memoryview(bytearray(48))[::2].tobytes(),
    memoryview(struct.pack("6f", *range(6))).cast("f"),
], ids=["bytearray", "memoryview", "bytes_copy", "typed_memoryview"])
def test_buffer_like_arguments(buffer):
    t = Tensor(buffer, f32, [2, 3])
    assert t.buffer_handles[0].byte_size == 24


def test_keyword_and_positional_device():
    gpu = Device("cuda", 3)
    assert Tensor(bytes(4), f32, [1], gpu).device is gpu
    assert Tensor(buffer=bytes(4), dtype=f32, shape=[1], device=gpu).device is gpu
    assert Tensor(bytes(4), f32, [1], None).device is default_cpu()
    h = Tensor(bytes(4), f32, [1], gpu).buffer_handles[0]
    assert h.device is gpu


def test_aux_buffers_none_or_empty():
    assert Tensor(bytes(4), f32, [1], aux_buffers=None).buffer_count == 1
    assert Tensor(bytes(4), f32, [1], aux_buffers=[]).buffer_count == 1
    assert Tensor(bytes(4), f32, [1], aux_buffers=(b"ab",)).buffer_count == 2


def test_sections_are_kept():
    # The section classes compare by identity, so their texts are compared.
    stats = Statistics(nnz=3)
    shard = Shard([4, 3], [2, 0])
    t = Tensor(bytes(24), f32, [2, 3], statistics=stats, shard=shard)
    assert repr(t.statistics) == repr(stats)
    assert t.statistics is not stats and t.statistics is not t.statistics
    assert repr(t.shard) == repr(shard)
    assert t.extension_type is None
    ext = ExtensionType(12)
    e = Tensor(bytes(6), Dtype.from_tag(0xF7), [4], extension_type=ext)
    assert repr(e.extension_type) == repr(ext)
    assert e.dtype == Dtype.from_tag(0xF7)


def test_quantization_is_kept():
    scheme = PerChannelAffine.symmetric(0, 1)
    t = Tensor(bytes(16), quilix.int8, [4, 4], aux_buffers=[bytes(16)], quantization=scheme)
    assert t.quantization == scheme
    assert t.quantization is not t.quantization
    csr = Tensor(bytes(2), quilix.int8, [2, 2], layout=CsrLayout(2),
                 aux_buffers=[bytes(16), bytes(24), bytes(8)],
                 quantization=PerChannelAffine.symmetric(0, 3))
    assert csr.quantization.scale_buffer_index == 3


def test_rank_64_is_accepted():
    assert Tensor(bytes(8), f32, [1] * 62 + [2, 1]).ndim == 64


def test_254_extra_buffers_are_accepted():
    assert Tensor(bytes(4), f32, [1], aux_buffers=[b"x"] * 254).buffer_count == 255


def test_default_device_follows_the_submodule(monkeypatch):
    other = Device("cuda", 1)
    fake = types.SimpleNamespace(cpu=other)
    monkeypatch.setitem(sys.modules, "quilix.device", fake)
    assert Tensor(bytes(4), f32, [1]).device is other
    monkeypatch.setattr(fake, "cpu", "not a device")
    with pytest.raises(TypeError, match="quilix.device.cpu must be a 'Device' object, got 'str'"):
        Tensor(bytes(4), f32, [1])
    monkeypatch.delitem(sys.modules, "quilix.device")
    with pytest.raises(KeyError):
        Tensor(bytes(4), f32, [1])
    # An explicit device needs no lookup.
    assert Tensor(bytes(4), f32, [1], other).device is other


# ---------------------------------------------------------------------------
# Refusals, in check order, with their exact texts

BAD_DTYPE_EXT = Dtype.from_tag(0xF2)

# (id, call arguments, keyword arguments, exception type, exact message, note)
INVALID = [
    ("dtype_type", (bytes(4), "float32", [1]), {}, TypeError,
     "'str' object cannot be converted to 'Dtype'", "argument 'dtype'"),
    ("shape_str", (bytes(4), f32, "ab"), {}, TypeError,
     "'str' object cannot be converted to a sequence of ints", "argument 'shape'"),
    ("shape_overflow", (bytes(4), f32, [2**63]), {}, OverflowError, None, "argument 'shape'"),
    ("device_type", (bytes(4), f32, [1], "cpu"), {}, TypeError,
     "'str' object cannot be converted to 'Device'", "argument 'device'"),
    ("aux_not_sequence", (bytes(4), f32, [1]), {"aux_buffers": 5}, TypeError,
     "'int' object cannot be converted to a sequence of buffers", "argument 'aux_buffers'"),
    ("aux_bytes", (bytes(4), f32, [1]), {"aux_buffers": b"ab"}, TypeError,
     "'bytes' object cannot be converted to a sequence of buffers", "argument 'aux_buffers'"),
    ("statistics_type", (bytes(4), f32, [1]), {"statistics": 1}, TypeError,
     "'int' object cannot be converted to 'Statistics'", "argument 'statistics'"),
    ("shard_type", (bytes(4), f32, [1]), {"shard": 1}, TypeError,
     "'int' object cannot be converted to 'Shard'", "argument 'shard'"),
    ("extension_type_type", (bytes(4), f32, [1]), {"extension_type": 1}, TypeError,
     "'int' object cannot be converted to 'ExtensionType'", "argument 'extension_type'"),
    ("unknown_keyword", (bytes(4), f32, [1]), {"strides": 1}, TypeError,
     "Tensor() got an unexpected keyword argument 'strides'", None),
    ("too_many_positional", (bytes(4), f32, [1], None, None), {}, TypeError,
     "Tensor() takes at most 4 positional arguments (5 given)", None),
    ("negative_extent", (bytes(4), f32, [-1]), {}, InvalidDescriptorError,
     "shape dimensions must be non-negative, got -1; use None for a dynamic dimension", None),
    ("rank_65", (bytes(4), f32, [1] * 65), {}, InvalidDescriptorError,
     "invalid shape: rank 65 exceeds the maximum permitted rank of 64", None),
    ("layout_type", (bytes(4), f32, [1]), {"layout": "row_major"}, TypeError,
     "layout must be a quilix.Layout instance (e.g. quilix.CsrLayout(nnz=4)), got str", None),
    ("composite_layout", (bytes(4), f32, [1]), {"layout": CompositeLayout("group", 2)},
     UnsupportedError,
     "a composite layout cannot be given to quilix.Tensor: a composite head owns no buffers, "
     "which this class cannot represent. Use quilix.Composite, which holds a head and its "
     "members together (ADR-036).", None),
    ("buffer_int", (4, f32, [1]), {}, BufferError,
     "expected bytes, bytearray, or buffer-compatible object", None),
    ("buffer_str", ("abcd", f32, [1]), {}, BufferError,
     "expected bytes, bytearray, or buffer-compatible object", None),
    ("buffer_list", ([0, 0, 0, 0], f32, [1]), {}, BufferError,
     "expected bytes, bytearray, or buffer-compatible object", None),
    ("buffer_strided_view", (memoryview(bytes(8))[::2], quilix.uint8, [4]), {}, BufferError,
     "expected bytes, bytearray, or buffer-compatible object", None),
    ("extension_without_section", (bytes(4), BAD_DTYPE_EXT, [1]), {}, InvalidDescriptorError,
     "dtype 0xF2 is a private extension type, which must describe itself: pass "
     "extension_type=quilix.ExtensionType(...)", None),
    ("section_without_extension", (bytes(4), f32, [1]), {"extension_type": ExtensionType(4)},
     InvalidDescriptorError,
     "extension_type= was given but dtype float32 is not a private extension type (tag "
     "0xF0-0xFE); the section describes the dtype and cannot stand alone", None),
    ("dense_short", (bytes(20), f32, [2, 3]), {}, BufferError,
     "buffer too small: need at least 24 bytes for 6 elements of float32, got 20", None),
    ("dense_scalar", (b"", f32, []), {}, BufferError,
     "buffer too small: need at least 4 bytes for 1 elements of float32, got 0", None),
    ("dense_saturated", (b"", f32, [2**62]), {}, BufferError,
     "buffer too small: need at least 18446744073709551615 bytes for 4611686018427387904 "
     "elements of float32, got 0", None),
    # Too many elements to count: more bytes than any buffer holds.
    ("dense_count_overflows", (bytes(64), f32, [2**32, 2**32, 2]), {}, BufferError,
     "buffer too small: need at least 18446744073709551615 bytes for shape (4294967296, "
     "4294967296, 2) of float32, got 64", None),
    ("dense_count_overflows_uint8", (bytes(1), quilix.uint8, [2**62, 4]), {}, BufferError,
     "buffer too small: need at least 18446744073709551615 bytes for shape "
     "(4611686018427387904, 4) of uint8, got 1", None),
    ("dense_bool", (bytes(1), quilix.bool, [9]), {}, BufferError,
     "buffer too small: need at least 2 bytes for 9 elements of bool, got 1", None),
    ("dense_int4", (bytes(3), quilix.dtype.int4, [7]), {}, BufferError,
     "buffer too small: need at least 4 bytes for 7 elements of int4, got 3", None),
    ("dense_float6", (bytes(5), quilix.dtype.float6_e2m3, [5]), {}, BufferError,
     "buffer too small: need at least 6 bytes for 5 elements of float6_e2m3, got 5", None),
    ("dense_extension", (bytes(1), BAD_DTYPE_EXT, [4]), {"extension_type": ExtensionType(4)},
     BufferError, "buffer too small: need at least 2 bytes for 4 elements of extension, got 1",
     None),
    # 12 bits each: three elements take 36 bits, five bytes.
    ("dense_extension_12_bit", (bytes(4), BAD_DTYPE_EXT, [3]),
     {"extension_type": ExtensionType(12)}, BufferError,
     "buffer too small: need at least 5 bytes for 3 elements of extension, got 4", None),
    ("dense_tiled", (bytes(60), f32, [4, 4]), {"layout": TiledLayout([2, 2])}, BufferError,
     "buffer too small: need at least 64 bytes for 16 elements of float32, got 60", None),
    ("aux_not_buffer", (bytes(4), f32, [1]), {"aux_buffers": [b"", 3]}, BufferError,
     "aux_buffers[1]: expected bytes, bytearray, or a buffer-compatible object", None),
    ("layout_rank", (bytes(32), f32, [2, 2, 2]), {"layout": CsrLayout(1)},
     InvalidDescriptorError,
     "layout does not match this tensor's shape: invalid layout descriptor: CSR layout requires "
     "rank 2, got rank 3", None),
    ("layout_strides_count", (bytes(24), f32, [2, 3]), {"layout": StridedLayout([1])},
     InvalidDescriptorError,
     "layout does not match this tensor's shape: invalid layout descriptor: strided layout: "
     "strides.len() (1) != shape.rank() (2)", None),
    ("too_few_buffers", (bytes(8), f32, [2, 2]),
     {"layout": CsrLayout(2), "aux_buffers": [bytes(16)]}, InvalidDescriptorError,
     "a csr layout needs 3 buffer(s), but 2 were supplied; pass the rest via aux_buffers=[...]",
     None),
    ("too_few_csf", (bytes(8), f32, [2, 2, 2]), {"layout": CsfLayout(2, [0, 1, 2])},
     InvalidDescriptorError,
     "a csf layout needs 7 buffer(s), but 1 were supplied; pass the rest via aux_buffers=[...]",
     None),
    ("row_ptr_short", (bytes(8), f32, [2, 2]),
     {"layout": CsrLayout(2), "aux_buffers": [bytes(16), bytes(16)]}, BufferError,
     "buffer 2 (row_ptr) is 16 bytes, but this csr layout implies at least 24", None),
    ("csr_values_short", (bytes(4), f32, [2, 2]),
     {"layout": CsrLayout(2), "aux_buffers": [bytes(16), bytes(24)]}, BufferError,
     "buffer 0 (values) is 4 bytes, but this csr layout implies at least 8", None),
    ("coo_indices_short", (bytes(8), f32, [2, 2]),
     {"layout": CooLayout(2), "aux_buffers": [bytes(31)]}, BufferError,
     "buffer 1 (indices) is 31 bytes, but this coo layout implies at least 32", None),
    ("csc_col_ptr_short", (bytes(8), f32, [2, 3]),
     {"layout": CscLayout(2), "aux_buffers": [bytes(16), bytes(24)]}, BufferError,
     "buffer 2 (col_ptr) is 24 bytes, but this csc layout implies at least 32", None),
    ("csf_pos_short", (bytes(8), f32, [2, 2, 2]),
     {"layout": CsfLayout(2, [0, 1, 2]), "aux_buffers": [bytes(8)] + [b""] * 5}, BufferError,
     "buffer 1 (pos) is 8 bytes, but this csf layout implies at least 16", None),
    ("csf_crd_short", (bytes(8), f32, [2, 2, 2]),
     {"layout": CsfLayout(2, [0, 1, 2]), "aux_buffers": [bytes(16)] + [b""] * 4 + [bytes(8)]},
     BufferError, "buffer 6 (crd) is 8 bytes, but this csf layout implies at least 16", None),
    ("page_pool_short", (bytes(92), f32, [4, 2, 3]),
     {"layout": BlockPagedLayout(2, 2, 0, 1), "aux_buffers": [b"", bytes(8)]}, BufferError,
     "buffer 0 (page_pool) is 92 bytes, but this block_paged layout implies at least 96", None),
    # A pool past 64 bits: no buffer holds it, so a small one must not pass.
    ("page_pool_past_64_bits", (bytes(64), f32, [1, 16, 16]),
     {"layout": BlockPagedLayout(2**20, 2**40, 0, 1), "aux_buffers": [b"", bytes(8)]}, BufferError,
     "buffer 0 (page_pool) is 64 bytes, but this block_paged layout implies at least "
     "18446744073709551615", None),
    ("seq_ptr_short", (bytes(96), f32, [4, 2, 3]),
     {"layout": BlockPagedLayout(2, 2, 0, 1, block_table_index_type="uint64"),
      "aux_buffers": [b"", bytes(8)]}, BufferError,
     "buffer 2 (seq_ptr) is 8 bytes, but this block_paged layout implies at least 16", None),
    ("quantization_type", (bytes(4), f32, [1]), {"quantization": 1}, InvalidDescriptorError,
     "expected a quantization descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, "
     "NF4, or MXFP), got int", None),
    ("quantization_index_missing", (bytes(16), f32, [2, 2]),
     {"quantization": PerChannelAffine.symmetric(0, 5)}, InvalidDescriptorError,
     "invalid quantization: quantization parameter buffer index 5 is out of range "
     "(buffer_count = 1)",
     None),
    ("quantization_aliases_data", (bytes(16), f32, [2, 2]),
     {"aux_buffers": [bytes(8)], "quantization": PerChannelAffine.symmetric(0, 0)},
     InvalidDescriptorError,
     "invalid quantization: quantization parameter buffer index 0 aliases the tensor data "
     "buffer index", None),
    ("quantization_inside_layout", (bytes(8), f32, [2, 2]),
     {"layout": CsrLayout(2), "aux_buffers": [bytes(16), bytes(24)],
      "quantization": PerChannelAffine.symmetric(0, 1)}, InvalidDescriptorError,
     "quantization buffer index 1 is inside the csr layout's own buffers (indices 0..2); "
     "quantization parameters must come after them", None),
    ("too_many_buffers", (bytes(4), f32, [1]), {"aux_buffers": [b""] * 255},
     InvalidDescriptorError,
     "invalid tensor descriptor: invalid layout descriptor: buffer_count 256 exceeds the maximum "
     "of 255 (uint8 ceiling)", None),
    ("shard_out_of_bounds", (bytes(16), f32, [2, 2]), {"shard": Shard([2, 2], [1, 1])},
     InvalidDescriptorError,
     "invalid tensor descriptor: shard out of bounds on dim 0: offset 1 + size 2 > parent 2",
     None),
]


@pytest.mark.parametrize("args, kwargs, exc, message, note", [row[1:] for row in INVALID],
                         ids=[row[0] for row in INVALID])
def test_invalid_constructions(args, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        Tensor(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert note in getattr(info.value, "__notes__", [])


def test_refusals_leave_arguments_as_they_were():
    main = bytearray(24)
    extra = bytearray(32)
    before = sys.getrefcount(main), sys.getrefcount(extra)
    with pytest.raises(InvalidDescriptorError):
        Tensor(main, f32, [6], layout=CsrLayout(2), aux_buffers=[extra])
    assert (sys.getrefcount(main), sys.getrefcount(extra)) == before
    main.extend(b"1")  # no export survives the failure
    extra.extend(b"1")


# ---------------------------------------------------------------------------
# Where a strided layout's elements really are


@pytest.mark.parametrize("buffer, dtype, shape, strides, message", [
    (bytes(12), f32, [3], [2],
     "buffer too small: need at least 20 bytes for shape (3,) at strides (2,) of float32, "
     "got 12"),
    (bytes(24), f32, [2, 3], [4, 1],
     "buffer too small: need at least 28 bytes for shape (2, 3) at strides (4, 1) of float32, "
     "got 24"),
    (bytes(12), f32, [3], [-1],
     "buffer too small: negative strides reach 8 bytes before the start of the buffer for shape "
     "(3,) at strides (-1,) of float32"),
    (bytes(24), f32, [2, 3], [3, -1],
     "buffer too small: negative strides reach 8 bytes before the start of the buffer for shape "
     "(2, 3) at strides (3, -1) of float32"),
    (bytes(12), f32, [3], [2**62],
     "buffer too small: need at least 18446744073709551615 bytes for shape (3,) at strides "
     "(4611686018427387904,) of float32, got 12"),
    (bytes(12), f32, [3], [-(2**63)],
     "buffer too small: need at least 18446744073709551615 bytes for shape (3,) at strides "
     "(-9223372036854775808,) of float32, got 12"),
    (bytes(1), quilix.bool, [3], [4],
     "buffer too small: need at least 2 bytes for shape (3,) at strides (4,) of bool, got 1"),
    (bytes(2), quilix.dtype.int4, [4], [2],
     "buffer too small: need at least 4 bytes for shape (4,) at strides (2,) of int4, got 2"),
], ids=["past_end", "row_past_end", "negative", "negative_inner", "overflow", "min_stride",
        "bool_bits", "int4_nibbles"])
def test_strides_reaching_outside_the_buffer_are_refused(buffer, dtype, shape, strides, message):
    with pytest.raises(BufferError) as info:
        Tensor(buffer, dtype, shape, layout=StridedLayout(strides))
    assert str(info.value) == message


@pytest.mark.parametrize("size, shape, strides", [
    (20, [3], [2]),             # exactly through the last element
    (24, [2, 3], [1, 2]),       # a transpose
    (24, [3, 2], [2, 1]),
    (24, [0, 3], [1000, -1000]),  # no element at all
    (24, [None, 3], [-7, 1]),     # unknown extent: nothing to check
    (24, [2, 3], [0, 0]),         # every element is the first
])
def test_strides_inside_the_buffer_are_accepted(size, shape, strides):
    Tensor(bytes(size), f32, shape, layout=StridedLayout(strides))



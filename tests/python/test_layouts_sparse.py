"""CooLayout, CsrLayout, CscLayout, CsfLayout and BlockPagedLayout:
construction, getters, text forms and the block-paged checks."""

import pytest

import quilix
from quilix import (
    BlockPagedLayout,
    CooLayout,
    CscLayout,
    CsfLayout,
    CsrLayout,
    InvalidDescriptorError,
)
from support import check_conversion_failure, check_layout

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1

try:
    import numpy
except ImportError:  # pragma: no cover - numpy is optional
    numpy = None

# (make, getters, text)
VALID = [
    (lambda: CooLayout(nnz=2, is_sorted=True), {"nnz": 2, "is_sorted": True},
     "CooLayout(nnz=2, is_sorted=True)"),
    (lambda: CooLayout(7), {"nnz": 7, "is_sorted": False}, "CooLayout(nnz=7, is_sorted=False)"),
    (lambda: CooLayout(U64_MAX, False), {"nnz": U64_MAX},
     f"CooLayout(nnz={U64_MAX}, is_sorted=False)"),
    (lambda: CsrLayout(0), {"nnz": 0}, "CsrLayout(nnz=0)"),
    (lambda: CsrLayout(nnz=U64_MAX), {"nnz": U64_MAX}, f"CsrLayout(nnz={U64_MAX})"),
    (lambda: CscLayout(3), {"nnz": 3}, "CscLayout(nnz=3)"),
    (lambda: CsfLayout(nnz=5, mode_order=[2, 0, 1]), {"nnz": 5, "mode_order": (2, 0, 1)},
     "CsfLayout(nnz=5, mode_order=(2, 0, 1))"),
    # Duplicates, range and rank are checked only against a shape.
    (lambda: CsfLayout(5, [0, 0]), {"mode_order": (0, 0)}, "CsfLayout(nnz=5, mode_order=(0, 0))"),
    (lambda: CsfLayout(0, ()), {"mode_order": ()}, "CsfLayout(nnz=0, mode_order=())"),
    (lambda: CsfLayout(1, [U32_MAX]), {"mode_order": (U32_MAX,)},
     f"CsfLayout(nnz=1, mode_order=({U32_MAX},))"),
    (lambda: BlockPagedLayout(16, 64, 0, 2),
     {"page_size": 16, "num_pages": 64, "paged_axis": 0, "num_seqs": 2, "kv_role": "key",
      "layer_index": None, "block_table_index_type": "uint32"},
     "BlockPagedLayout(page_size=16, num_pages=64, paged_axis=0, num_seqs=2, kv_role='key', "
     "layer_index=None, block_table_index_type='uint32')"),
    (lambda: BlockPagedLayout(page_size=0, num_pages=U64_MAX, paged_axis=5, num_seqs=U32_MAX,
                              kv_role="fused", layer_index=0xFFFFFFFE,
                              block_table_index_type="uint64"),
     {"page_size": 0, "num_pages": U64_MAX, "paged_axis": 5, "num_seqs": U32_MAX,
      "kv_role": "fused", "layer_index": 0xFFFFFFFE, "block_table_index_type": "uint64"},
     f"BlockPagedLayout(page_size=0, num_pages={U64_MAX}, paged_axis=5, num_seqs={U32_MAX}, "
     "kv_role='fused', layer_index=4294967294, block_table_index_type='uint64')"),
    (lambda: BlockPagedLayout(4, 5, 0, 2, "value", 0, "uint32"),
     {"kv_role": "value", "layer_index": 0},
     "BlockPagedLayout(page_size=4, num_pages=5, paged_axis=0, num_seqs=2, kv_role='value', "
     "layer_index=0, block_table_index_type='uint32')"),
    (lambda: BlockPagedLayout(4, 5, 0, 2, layer_index=None), {"layer_index": None},
     "BlockPagedLayout(page_size=4, num_pages=5, paged_axis=0, num_seqs=2, kv_role='key', "
     "layer_index=None, block_table_index_type='uint32')"),
]


@pytest.mark.parametrize("make, getters, text", VALID, ids=[row[2] for row in VALID])
def test_valid(make, getters, text):
    check_layout(make, getters, text)


@pytest.mark.skipif(numpy is None, reason="numpy not installed")
def test_coo_accepts_numpy_booleans():
    assert CooLayout(2, is_sorted=numpy.bool_(True)).is_sorted is True
    assert CooLayout(2, numpy.bool_(False)).is_sorted is False


# (make, exception type, parameter named in the note)
CONVERSION_FAILURES = [
    (lambda: CooLayout(2, is_sorted=1), TypeError, "is_sorted"),
    (lambda: CooLayout(2, is_sorted=None), TypeError, "is_sorted"),
    (lambda: CooLayout(-1), OverflowError, "nnz"),
    (lambda: CooLayout(), TypeError, None),
    (lambda: CsrLayout(-1), OverflowError, "nnz"),
    (lambda: CsrLayout(2**64), OverflowError, "nnz"),
    (lambda: CsrLayout("4"), TypeError, "nnz"),
    (lambda: CscLayout(1.0), TypeError, "nnz"),
    (lambda: CscLayout(1, 2), TypeError, None),
    (lambda: CsfLayout(5, "ab"), TypeError, "mode_order"),
    (lambda: CsfLayout(5, [2**32]), OverflowError, "mode_order"),
    (lambda: CsfLayout(5, [-1]), OverflowError, "mode_order"),
    (lambda: CsfLayout(5), TypeError, None),
    (lambda: BlockPagedLayout(2**32, 64, 0, 2), OverflowError, "page_size"),
    (lambda: BlockPagedLayout(16, 2**64, 0, 2), OverflowError, "num_pages"),
    (lambda: BlockPagedLayout(16, 64, -1, 2), OverflowError, "paged_axis"),
    (lambda: BlockPagedLayout(16, 64, 0, 2**32), OverflowError, "num_seqs"),
    (lambda: BlockPagedLayout(16, 64, 0, 2, kv_role=1), TypeError, "kv_role"),
    (lambda: BlockPagedLayout(16, 64, 0, 2, layer_index=-1), OverflowError, "layer_index"),
    (lambda: BlockPagedLayout(16, 64, 0, 2, layer_index=2**32), OverflowError, "layer_index"),
    (lambda: BlockPagedLayout(16, 64, 0, 2, block_table_index_type=None), TypeError,
     "block_table_index_type"),
    # Every argument is converted before the names are looked at.
    (lambda: BlockPagedLayout(16, 64, 0, 2, kv_role="x", layer_index="3"), TypeError,
     "layer_index"),
    (lambda: BlockPagedLayout(16, 64, 0), TypeError, None),
]


@pytest.mark.parametrize("make, error, param", CONVERSION_FAILURES,
                         ids=[str(i) for i in range(len(CONVERSION_FAILURES))])
def test_conversion_failures(make, error, param):
    check_conversion_failure(make, error, param)


KV_ROLE = "invalid kv_role {}: expected 'key', 'value', or 'fused'"
INDEX_TYPE = "invalid block_table_index_type {}: expected 'uint32' or 'uint64'"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"kv_role": "Key"}, KV_ROLE.format('"Key"')),
        ({"kv_role": ""}, KV_ROLE.format('""')),
        ({"kv_role": 'k"\\\t'}, KV_ROLE.format('"k\\"\\\\\\t"')),
        ({"block_table_index_type": "int8"}, INDEX_TYPE.format('"int8"')),
        ({"block_table_index_type": "UINT32"}, INDEX_TYPE.format('"UINT32"')),
        ({"kv_role": "\ud800"}, KV_ROLE.format('"\\ud800"')),
        ({"block_table_index_type": "u\udc80"}, INDEX_TYPE.format('"u\\udc80"')),
        ({"kv_role": "x", "block_table_index_type": "int8"}, KV_ROLE.format('"x"')),
        # The names are checked before the core looks at layer_index.
        ({"kv_role": "x", "layer_index": 0xFFFFFFFF}, KV_ROLE.format('"x"')),
    ],
)
def test_block_paged_names(kwargs, message):
    with pytest.raises(ValueError) as info:
        BlockPagedLayout(16, 64, 0, 2, **kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_block_paged_refuses_the_absent_layer_marker():
    # 0xFFFFFFFF means "absent" on the wire: accepting it as a present value
    # would give a layout that reads back different from what was built.
    with pytest.raises(InvalidDescriptorError) as info:
        BlockPagedLayout(16, 64, 0, 2, layer_index=0xFFFFFFFF)
    assert str(info.value) == (
        "invalid layout descriptor: block-paged: layer_index 0xFFFFFFFF is reserved on the wire "
        "for an absent layer_index; leave layer_index absent instead")


# ---------------------------------------------------------------------------
# validate_index_buffers


@pytest.mark.parametrize(
    "num_seqs, seq_ptr, block_table",
    [
        (2, [0, 2, 3], [0, 1, 0]),  # a shared prefix page
        (2, (0, 2, 3), (4, 4, 4)),
        (0, [0], []),  # an empty batch
        (3, [0, 0, 0, 0], []),
        (2, [0, 0, 1], [3]),
    ],
)
def test_validate_index_buffers_accepts(num_seqs, seq_ptr, block_table):
    layout = BlockPagedLayout(4, 5, 0, num_seqs)
    assert layout.validate_index_buffers(seq_ptr, block_table) is None
    assert layout.validate_index_buffers(block_table=block_table, seq_ptr=seq_ptr) is None


@pytest.mark.parametrize(
    "seq_ptr, block_table, detail",
    [
        ([0, 2, 3], [0, 5, 0], "block-paged: block_table[1]=5 >= num_pages=5"),
        ([0, 2], [0, 1], "block-paged: seq_ptr length 2 does not equal num_seqs + 1 = 3"),
        ([], [], "block-paged: seq_ptr length 0 does not equal num_seqs + 1 = 3"),
        ([1, 2, 3], [0, 1, 0], "block-paged: seq_ptr[0] must be 0, got 1"),
        ([0, 3, 2], [0, 1, 0],
         "block-paged: seq_ptr is not non-decreasing at index 1: seq_ptr[1]=3 > seq_ptr[2]=2"),
        ([0, 2, 4], [0, 1, 0],
         "block-paged: seq_ptr[num_seqs]=4 does not equal block_table.len()=3"),
    ],
)
def test_validate_index_buffers_refuses(seq_ptr, block_table, detail):
    layout = BlockPagedLayout(4, 5, 0, 2)
    with pytest.raises(InvalidDescriptorError) as info:
        layout.validate_index_buffers(seq_ptr, block_table)
    assert str(info.value) == "invalid index buffers: invalid layout descriptor: " + detail
    assert layout == BlockPagedLayout(4, 5, 0, 2)


def test_validate_index_buffers_conversion_failures():
    layout = BlockPagedLayout(4, 5, 0, 2)
    for args, error, param in [
        (([0, -1, 3], [0]), OverflowError, "seq_ptr"),
        (([0, 1, 3], "abc"), TypeError, "block_table"),
        (([0, 1, 3], [2**64]), OverflowError, "block_table"),
    ]:
        with pytest.raises(error) as info:
            layout.validate_index_buffers(*args)
        assert info.value.__notes__ == [f"argument '{param}'"]
    with pytest.raises(TypeError):
        layout.validate_index_buffers([0, 1, 1])
    with pytest.raises(AttributeError):
        CsrLayout(1).validate_index_buffers


# ---------------------------------------------------------------------------
# validate_quantization_compatibility

PAGED = BlockPagedLayout(4, 5, 0, 2)
NOT_COMPATIBLE = ("quantization is not compatible with this block-paged layout: "
                  "invalid quantization descriptor: block-paged: ")


@pytest.mark.parametrize(
    "make",
    [
        lambda: quilix.PerBlockAffine.symmetric(0, 4, 1, quilix.float32),
        lambda: quilix.PerBlockAffine.asymmetric(0, 4, 1, 2, quilix.float16),
        lambda: quilix.PerChannelAffine.symmetric(1, 1),
        lambda: quilix.PerChannelAffine.asymmetric(2, 1, 2),
        lambda: quilix.PerTensorAffine(0.5, 3),
        lambda: quilix.NF4(0, 8, 1),
        lambda: quilix.MXFP(1, 32, 1),
    ],
)
def test_validate_quantization_compatibility_accepts(make):
    assert PAGED.validate_quantization_compatibility(make()) is None
    assert PAGED.validate_quantization_compatibility(quantization=make()) is None


@pytest.mark.parametrize(
    "make, detail",
    [
        (lambda: quilix.PerBlockAffine.symmetric(0, 8, 1, quilix.float32),
         "per-block-affine quantization (scheme 0x03) requires block_size == page_size (4), "
         "got block_size = 8"),
        (lambda: quilix.PerBlockAffine.symmetric(1, 4, 1, quilix.float32),
         "per-block-affine quantization (scheme 0x03) requires axis = 0, got axis = 1"),
        (lambda: quilix.PerChannelAffine.symmetric(0, 1),
         "per-channel quantization (scheme 0x02) MUST NOT be applied to the paged axis (axis 0); "
         "use axis 1 (num_heads) or axis 2 (head_dim)"),
    ],
)
def test_validate_quantization_compatibility_refuses(make, detail):
    with pytest.raises(InvalidDescriptorError) as info:
        PAGED.validate_quantization_compatibility(make())
    assert str(info.value) == NOT_COMPATIBLE + detail


@pytest.mark.parametrize("obj, name", [(PAGED, "BlockPagedLayout"), (None, "NoneType"),
                                       (b"\x01", "bytes")])
def test_validate_quantization_compatibility_needs_a_scheme(obj, name):
    with pytest.raises(InvalidDescriptorError) as info:
        PAGED.validate_quantization_compatibility(obj)
    assert str(info.value) == (
        "expected a quantization descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, "
        "NF4, or MXFP), got " + name)
    with pytest.raises(TypeError):
        PAGED.validate_quantization_compatibility()

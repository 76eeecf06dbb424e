"""sparse_coo, from_scipy and Tensor.to_scipy against real NumPy and SciPy."""

import functools
import gc
import sys
import weakref

import numpy
import pytest
import scipy.sparse

import isolated
import quilix
from quilix import (
    BufferError as QuilixBufferError,
    CooLayout,
    CopyRequiredError,
    CscLayout,
    CsrLayout,
    InvalidDescriptorError,
    UnsupportedError,
    aligned_allocator,
    from_scipy,
    sparse_coo,
)
from support import at_offset, coo, csc, csr, q, saved_and_loaded, store_address, streamed

import make_descriptor_corpus as wire_bytes

MISSING_SCIPY = "scipy is not installed; install with: pip install scipy"
COO_REFUSAL = (
    "from_scipy does not support COO (SciPy stores row/col as two separate arrays; Quilix "
    "needs a single packed [nnz, rank] uint64 buffer). Repack and use quilix.sparse_coo: "
    "indices = np.stack([m.row, m.col], axis=1).astype(np.uint64); "
    "quilix.sparse_coo(m.data, indices, m.shape)"
)


def address(arr):
    return arr.__array_interface__["data"][0]


def u64(rows):
    return numpy.array(rows, dtype=numpy.uint64).reshape(-1, 2) if rows else numpy.empty(
        (0, 2), dtype=numpy.uint64)


def with_u64_indices(m):
    """m with its index arrays cast the way from_scipy asks, all arrays
    64-byte aligned so that they can be borrowed."""
    with aligned_allocator():
        m = m.copy()
        m.indices = m.indices.astype(numpy.uint64)
        m.indptr = m.indptr.astype(numpy.uint64)
    return m


class Matrix:
    """The attributes from_scipy reads, set independently of each other, as a
    caller who edits a matrix's arrays can leave them."""

    def __init__(self, format, shape, nnz, data, indices, indptr):
        self.format, self.shape, self.nnz = format, shape, nnz
        self.data, self.indices, self.indptr = data, indices, indptr


# ---------------------------------------------------------------------------
# sparse_coo


def test_sparse_coo_builds_a_coo_tensor_over_the_arrays():
    values = at_offset(numpy.array([5.0, 7.0], dtype=numpy.float32), 0)
    indices = at_offset(u64([[0, 0], [1, 1]]), 0)
    t = sparse_coo(values, indices, [2, 2])
    assert t.layout == CooLayout(2) and t.nnz == 2
    assert t.shape == (2, 2) and t.dtype == quilix.float32
    assert t.device == quilix.device.cpu
    assert [h.byte_size for h in t.buffer_handles] == [8, 32]
    assert all(h.alignment >= 64 for h in t.buffer_handles)
    assert numpy.asarray(t.values).tolist() == [5.0, 7.0]
    assert numpy.asarray(t.indices).tolist() == [[0, 0], [1, 1]]
    # Borrowed: the tensor reads the arrays' own memory and keeps them alive.
    assert store_address(t, 0) == address(values) and store_address(t, 1) == address(indices)
    alive = weakref.ref(values)
    values[1] = 9.0
    del values, indices
    gc.collect()
    assert alive() is not None
    assert numpy.asarray(t.values).tolist() == [5.0, 9.0]


@pytest.mark.parametrize(
    "copy, values_offset, values_borrowed, indices_borrowed",
    [
        (None, 0, True, True),
        (False, 0, True, True),
        (True, 0, False, False),
        # Each component follows the rule on its own.
        (None, 16, False, True),
    ],
)
def test_sparse_coo_copy_rule_per_component(copy, values_offset, values_borrowed,
                                            indices_borrowed):
    values = at_offset(numpy.array([1, 2, 3], dtype=numpy.int16), values_offset)
    indices = at_offset(u64([[0, 1], [1, 0], [2, 2]]), 0)
    t = sparse_coo(values, indices, [3, 3], copy=copy)
    assert (store_address(t, 0) == address(values)) == values_borrowed
    assert (store_address(t, 1) == address(indices)) == indices_borrowed
    assert store_address(t, 0) % 64 == 0 and store_address(t, 1) % 64 == 0
    assert numpy.asarray(t.values).tolist() == [1, 2, 3]
    assert numpy.asarray(t.indices).tolist() == [[0, 1], [1, 0], [2, 2]]


def test_sparse_coo_misaligned_with_copy_false_names_the_component():
    indices = at_offset(u64([[0, 0]]), 0)
    with pytest.raises(CopyRequiredError, match=r"^values is 16-byte aligned"):
        sparse_coo(at_offset(numpy.ones(1, dtype=numpy.float64), 16), indices, [1, 1], copy=False)
    values = at_offset(numpy.ones(1, dtype=numpy.float64), 0)
    with pytest.raises(CopyRequiredError, match=r"^indices is 32-byte aligned"):
        sparse_coo(values, at_offset(u64([[0, 0]]), 32), [1, 1], copy=False)


def test_sparse_coo_without_elements():
    t = sparse_coo(numpy.empty(0, dtype=numpy.float32), u64([]), [4, 5])
    assert t.nnz == 0 and t.shape == (4, 5)
    assert [(h.byte_size, h.alignment) for h in t.buffer_handles] == [(0, 1), (0, 1)]


F32 = numpy.array([1.0, 2.0], dtype=numpy.float32)
IDX = u64([[0, 0], [1, 1]])

SPARSE_COO_REFUSALS = [
    ("indices_1d", F32, numpy.zeros(3, dtype=numpy.uint64), [2, 2], InvalidDescriptorError,
     "indices must be a 2-D array of shape [nnz, rank]; got 1-D"),
    ("rank_mismatch", F32, numpy.zeros((2, 3), dtype=numpy.uint64), [4, 4],
     InvalidDescriptorError, "indices.shape[1] (3) must equal the tensor rank (2)"),
    ("int64_indices", F32, IDX.astype(numpy.int64), [2, 2], UnsupportedError,
     "indices must be uint64; got Int64. Cast first: indices.astype(numpy.uint64)"),
    ("values_too_long", numpy.ones(3, dtype=numpy.float32), IDX, [2, 2], InvalidDescriptorError,
     "values must be a 1-D array of length nnz (2); got shape [3]"),
    ("values_2d", numpy.ones((1, 2), dtype=numpy.float32), IDX, [2, 2], InvalidDescriptorError,
     "values must be a 1-D array of length nnz (2); got shape [1, 2]"),
    ("fortran_indices", F32, numpy.asfortranarray(IDX), [2, 2], UnsupportedError,
     "indices must be C-contiguous; call numpy.ascontiguousarray(indices) first"),
    ("strided_values", numpy.ones(4, dtype=numpy.float32)[::2], IDX, [2, 2], UnsupportedError,
     "values must be C-contiguous; call numpy.ascontiguousarray(values) first"),
    ("big_endian_values", F32.astype(">f4"), IDX, [2, 2], UnsupportedError,
     "NumPy dtype '>f4' has no Quilix equivalent"),
    # indices are checked in full before values are looked at.
    ("indices_first", numpy.ones(5, dtype=numpy.float32)[::2], IDX.astype(numpy.int32), [2, 2],
     UnsupportedError, "indices must be uint64; got Int32. Cast first: indices.astype(numpy.uint64)"),
]


@pytest.mark.parametrize("values, indices, shape, error, text",
                         [c[1:] for c in SPARSE_COO_REFUSALS],
                         ids=[c[0] for c in SPARSE_COO_REFUSALS])
def test_sparse_coo_refusals(values, indices, shape, error, text):
    with pytest.raises(error) as info:
        sparse_coo(values, indices, shape)
    assert str(info.value) == text


def test_sparse_coo_shape_refusals():
    with pytest.raises(InvalidDescriptorError,
                       match=r"^quilix\.sparse_coo\(\) cannot take a dynamic dimension \(None at "
                             r"index 0\)"):
        sparse_coo(F32, IDX, [None, 2])
    with pytest.raises(InvalidDescriptorError):
        sparse_coo(F32, IDX, [-1, 2])
    with pytest.raises(TypeError) as info:
        sparse_coo(F32, IDX, [2, 2], copy="yes")
    assert info.value.__notes__ == ["argument 'copy'"]


class Fickle:
    """An array-like whose interface describes `first` on the first read and
    `later` on every read after it, consistent with itself each time."""

    flags = {"C_CONTIGUOUS": True}

    def __init__(self, first, later):
        self.first, self.later, self.reads = first, later, 0

    @property
    def __array_interface__(self):
        self.reads += 1
        return (self.first if self.reads == 1 else self.later).__array_interface__

    @property
    def nbytes(self):
        return self.later.nbytes


def test_sparse_coo_holds_the_stored_bytes_to_the_layout():
    # The shape read for the length check says 4 values; the bytes taken
    # over are one: the tensor would declare 4 values over 8 bytes.
    values = Fickle(numpy.arange(4.0), numpy.arange(1.0))
    with pytest.raises(QuilixBufferError) as info:
        sparse_coo(values, u64([[0, 0], [1, 1], [2, 2], [3, 3]]), [4, 4])
    assert str(info.value) == "buffer 0 (values) is 8 bytes, but this coo layout implies at least 32"
    # The same check holds the layout to the shape: a scalar has no
    # coordinates to list.
    with pytest.raises(InvalidDescriptorError, match="COO layout cannot be used for rank-0"):
        sparse_coo(numpy.ones(3, dtype=numpy.float32), numpy.empty((3, 0), dtype=numpy.uint64), [])


# ---------------------------------------------------------------------------
# from_scipy and to_scipy round trips

DTYPES = [numpy.float32, numpy.float64, numpy.complex64, numpy.int8, numpy.uint16, numpy.int64,
          numpy.complex128]
SHAPES = [(5, 7), (1, 1), (9, 2), (3, 4)]


def dense(shape, dtype, seed):
    rng = numpy.random.default_rng(seed)
    values = rng.integers(-9, 10, size=shape) * (rng.random(shape) < 0.4)
    if shape == (3, 4):
        values[:] = 0  # no stored element at all
    return values.astype(dtype)


@pytest.mark.parametrize("make", [scipy.sparse.csr_matrix, scipy.sparse.csc_matrix,
                                  scipy.sparse.csr_array, scipy.sparse.csc_array],
                         ids=["csr_matrix", "csc_matrix", "csr_array", "csc_array"])
@pytest.mark.parametrize("dtype", DTYPES, ids=[numpy.dtype(d).name for d in DTYPES])
@pytest.mark.parametrize("shape", SHAPES, ids=[f"{r}x{c}" for r, c in SHAPES])
def test_round_trip_gives_the_same_matrix(make, dtype, shape):
    original = dense(shape, dtype, seed=shape[0] * 31 + shape[1])
    m = with_u64_indices(make(original))
    t = from_scipy(m, copy=False)
    fmt = m.format
    assert t.layout == (CsrLayout if fmt == "csr" else CscLayout)(m.nnz)
    assert t.shape == shape and t.nnz == m.nnz and t.dtype == getattr(quilix.dtype, numpy.dtype(dtype).name)
    for index, component in enumerate([m.data, m.indices, m.indptr]):
        assert store_address(t, index) == address(component) or component.nbytes == 0

    back = t.to_scipy()
    assert type(back) is (scipy.sparse.csr_matrix if fmt == "csr" else scipy.sparse.csc_matrix)
    assert back.shape == shape and back.dtype == dtype
    assert (back.toarray() == original).all()
    assert numpy.array_equal(back.indptr, m.indptr) and numpy.array_equal(back.indices, m.indices)
    if m.nnz:
        # The values reach SciPy without a copy, through the tensor's memory.
        assert address(back.data) == address(m.data)


def test_from_scipy_copy_rule_per_component():
    original = dense((4, 6), numpy.float64, seed=3)
    m = with_u64_indices(scipy.sparse.csr_matrix(original))
    m.data = at_offset(m.data, 16)
    with pytest.raises(CopyRequiredError, match=r"^matrix\.data is 16-byte aligned"):
        from_scipy(m, copy=False)
    t = from_scipy(m)
    assert store_address(t, 0) != address(m.data) and store_address(t, 0) % 64 == 0
    assert store_address(t, 1) == address(m.indices)
    assert store_address(t, 2) == address(m.indptr)
    copied = from_scipy(m, copy=True)
    assert all(store_address(copied, i) != address(a)
               for i, a in enumerate([m.data, m.indices, m.indptr]))
    assert (copied.to_scipy().toarray() == original).all()


def test_from_scipy_keeps_the_arrays_it_borrowed():
    original = dense((6, 6), numpy.float32, seed=5)
    m = with_u64_indices(scipy.sparse.csc_matrix(original))
    t = from_scipy(m, copy=False)
    # The matrix lets go of its arrays; the tensor still holds them.
    m.data = numpy.zeros_like(m.data)
    m.indices = numpy.zeros_like(m.indices)
    m.indptr = numpy.zeros_like(m.indptr)
    del m
    gc.collect()
    assert (t.to_scipy().toarray() == original).all()


@pytest.mark.parametrize("dtype", DTYPES, ids=[numpy.dtype(d).name for d in DTYPES])
@pytest.mark.parametrize("shape", SHAPES, ids=[f"{r}x{c}" for r, c in SHAPES])
def test_coo_round_trip_by_the_recipe_of_the_coo_refusal(dtype, shape):
    original = dense(shape, dtype, seed=shape[0] * 17 + shape[1])
    m = scipy.sparse.coo_matrix(original)
    # What from_scipy tells a COO caller to do, word for word.
    indices = numpy.stack([m.row, m.col], axis=1).astype(numpy.uint64)
    t = sparse_coo(m.data, indices, m.shape)
    assert t.layout == CooLayout(m.nnz) and t.shape == shape
    values = numpy.asarray(t.values)
    coords = numpy.asarray(t.indices).reshape(-1, 2)
    back = scipy.sparse.coo_matrix((values, (coords[:, 0], coords[:, 1])), shape=t.shape)
    assert back.dtype == dtype and (back.toarray() == original).all()


def test_to_scipy_of_constructed_tensors_shares_their_memory():
    for t, kind, expected in [
        (csr(), scipy.sparse.csr_matrix, [[1.5, 0], [0, 2.5]]),
        (csc(), scipy.sparse.csc_matrix, [[1.5, 0, 0], [0, 2.5, 0]]),
    ]:
        m = t.to_scipy()
        assert type(m) is kind and m.toarray().tolist() == expected
        assert address(m.data) == store_address(t, 0)
        # The matrix keeps the tensor alive through the arrays it holds.
        del t
        gc.collect()
        assert m.toarray().tolist() == expected


# ---------------------------------------------------------------------------
# from_scipy refusals


def test_from_scipy_refuses_formats_it_cannot_wrap():
    m = scipy.sparse.coo_matrix(numpy.eye(3))
    with pytest.raises(UnsupportedError) as info:
        from_scipy(m)
    assert str(info.value) == COO_REFUSAL
    for fmt in ["lil", "bsr", "dia", "dok"]:
        with pytest.raises(UnsupportedError) as info:
            from_scipy(scipy.sparse.eye(3, format=fmt))
        assert str(info.value) == (
            f"from_scipy does not support '{fmt}' format; only 'csr' and 'csc' are supported")


def test_from_scipy_refuses_index_arrays_that_are_not_uint64():
    m = scipy.sparse.csr_matrix(numpy.eye(3, dtype=numpy.float32))
    with pytest.raises(UnsupportedError) as info:
        from_scipy(m)
    assert str(info.value) == (
        "from_scipy requires uint64 index arrays; got 'Int32' for 'indices'. Cast first: "
        "matrix.indices = matrix.indices.astype(np.uint64)")
    m.indices = m.indices.astype(numpy.uint64)
    with pytest.raises(UnsupportedError) as info:
        from_scipy(m)
    assert str(info.value) == (
        "from_scipy requires uint64 index arrays; got 'Int32' for 'indptr'. Cast first: "
        "matrix.indptr = matrix.indptr.astype(np.uint64)")


def f32(n):
    return at_offset(numpy.arange(n, dtype=numpy.float32), 0)


def idx(n):
    return at_offset(numpy.arange(n, dtype=numpy.uint64), 0)


# Matrices whose parts disagree: each would give a tensor whose layout
# promises more than its buffers hold.
INCONSISTENT = [
    ("data_short", Matrix("csr", (2, 3), 4, f32(3), idx(4), idx(3)), QuilixBufferError,
     "buffer 0 (values) is 12 bytes, but this csr layout implies at least 16"),
    ("indices_short", Matrix("csr", (2, 3), 4, f32(4), idx(2), idx(3)), QuilixBufferError,
     "buffer 1 (col_indices) is 16 bytes, but this csr layout implies at least 32"),
    ("csr_indptr_short", Matrix("csr", (5, 3), 2, f32(2), idx(2), idx(3)), QuilixBufferError,
     "buffer 2 (row_ptr) is 24 bytes, but this csr layout implies at least 48"),
    ("csc_indptr_short", Matrix("csc", (5, 3), 2, f32(2), idx(2), idx(3)), QuilixBufferError,
     "buffer 2 (col_ptr) is 24 bytes, but this csc layout implies at least 32"),
    ("data_strided", Matrix("csr", (1, 2), 2, numpy.arange(4.0)[::2], idx(2), idx(2)),
     UnsupportedError,
     "matrix.data must be C-contiguous; call numpy.ascontiguousarray(matrix.data) first"),
    ("indptr_fortran", Matrix("csc", (1, 1), 1, f32(1), idx(1),
                              numpy.asfortranarray(numpy.zeros((2, 2), dtype=numpy.uint64))),
     UnsupportedError,
     "matrix.indptr must be C-contiguous; call numpy.ascontiguousarray(matrix.indptr) first"),
    ("rank_3", Matrix("csr", (1, 2, 3), 0, f32(0), idx(0), idx(2)), InvalidDescriptorError,
     "scipy sparse matrix must be rank-2"),
    ("negative_extent", Matrix("csc", (2, -1), 0, f32(0), idx(0), idx(1)),
     InvalidDescriptorError, "scipy matrix shape must have non-negative dimensions"),
]


@pytest.mark.parametrize("matrix, error, text", [c[1:] for c in INCONSISTENT],
                         ids=[c[0] for c in INCONSISTENT])
def test_from_scipy_refuses_inconsistent_matrices(matrix, error, text):
    for copy in (None, True):
        with pytest.raises(error) as info:
            from_scipy(matrix, copy=copy)
        assert str(info.value) == text


def test_from_scipy_accepts_longer_arrays_than_the_layout_needs():
    t = from_scipy(Matrix("csr", (2, 3), 1, f32(4), idx(4), idx(3)))
    assert t.nnz == 1 and [h.byte_size for h in t.buffer_handles] == [16, 32, 24]


def test_from_scipy_argument_errors():
    with pytest.raises(TypeError) as info:
        from_scipy(scipy.sparse.csr_matrix(numpy.eye(2)), copy=1)
    assert info.value.__notes__ == ["argument 'copy'"]
    with pytest.raises(AttributeError):
        from_scipy(object())


def test_without_scipy_both_directions_raise_the_install_hint(monkeypatch):
    m = with_u64_indices(scipy.sparse.csr_matrix(numpy.eye(2)))
    t = csr()
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    for call in (lambda: from_scipy(m), t.to_scipy):
        with pytest.raises(ImportError) as info:
            call()
        assert str(info.value) == MISSING_SCIPY


# ---------------------------------------------------------------------------
# to_scipy refusals


def test_to_scipy_refusals():
    int4_csr = quilix.Tensor(bytes(1), quilix.dtype.int4, [2, 2], layout=CsrLayout(2),
                             aux_buffers=[bytes(16), bytes(24)])
    int4_dense = quilix.Tensor(bytes(2), quilix.dtype.int4, [2, 2])
    cases = [
        (int4_csr, UnsupportedError, "to_scipy is not supported for 'int4'; SciPy has no "
                                     "equivalent dtype"),
        # The element type is checked before the layout.
        (int4_dense, UnsupportedError, "to_scipy is not supported for 'int4'; SciPy has no "
                                       "equivalent dtype"),
        (coo(), UnsupportedError, "to_scipy is not supported for COO tensors; access .values "
                                  "and .indices directly and construct scipy.sparse.coo_matrix "
                                  "manually"),
        (quilix.Tensor(bytes(24), quilix.float32, [2, 3]), UnsupportedError,
         "to_scipy is not supported for a row_major tensor; only csr and csc map to "
         "scipy.sparse matrix types"),
    ]
    for t, error, text in cases:
        with pytest.raises(error) as info:
            t.to_scipy()
        assert str(info.value) == text


def test_to_scipy_passes_on_a_component_view_refusal():
    bools = quilix.Tensor(bytes(1), quilix.bool, [2, 2], layout=CsrLayout(2),
                          aux_buffers=[bytes(16), bytes(24)])
    with pytest.raises(BufferError, match="bool"):
        bools.to_scipy()


def test_to_scipy_refuses_descriptors_its_views_cannot_serve():
    # A cuda CSR tensor whose col_indices wait on the producer's event, as a
    # reader hands one out.
    row = wire_bytes.row
    waiting = streamed(wire_bytes.descriptor([2, 2], 0x07, wire_bytes.u64(2) + bytes(8),
                                             rows=[row(size=8, device=1),
                                                   row(size=16, device=1, sync=1),
                                                   row(size=24, device=1)]),
                       bytes(8), bytes(16), bytes(24))
    with pytest.raises(UnsupportedError, match=r"^a component view cannot hand out the bytes of "
                                               r"buffer 1: it declares sync_mode 'event'"):
        waiting.to_scipy()


# ---------------------------------------------------------------------------
# to_scipy checks the index contents SciPy will index with

def compressed(layout, shape, indices, pointers):
    """A float32 CSR or CSC tensor of nnz ones over the given index arrays, as
    the constructor takes it: buffer sizes fit, contents unchecked."""
    nnz = len(indices)
    return quilix.Tensor(numpy.ones(nnz, numpy.float32).tobytes(), quilix.float32, shape,
                         aux_buffers=[q(*indices), q(*pointers)], layout=layout(nnz))


CSC_TAG = 0x08


def huge_extent():
    # A shape the constructor cannot take, as a stream reader hands it out:
    # CSC over 2^63 rows, whose 3 column pointers fit.
    d = wire_bytes.descriptor([2**63, 2], CSC_TAG, wire_bytes.u64(1) + bytes(8),
                              rows=[wire_bytes.row(size=4), wire_bytes.row(size=8),
                                    wire_bytes.row(size=24)])
    return streamed(d, bytes(4), q(0), q(0, 1, 1))


CONTENTS = [
    # (id, make, refusal, or what SciPy's toarray gives)
    ("column index past the matrix, from a file",
     lambda: saved_and_loaded(compressed(CsrLayout, [2, 2], [0, 700000], [0, 1, 2])),
     "col_indices[1] = 700000 is not below shape[1] = 2", None),
    ("row pointer past nnz", lambda: compressed(CsrLayout, [2, 2], [0, 1], [0, 5, 2]),
     "row_ptr[1] = 5 is past nnz (2)", None),
    ("row pointers decrease", lambda: compressed(CsrLayout, [2, 2], [0, 1], [0, 2, 1]),
     "row_ptr[2] = 1 is below the pointer before it (2); the pointers must never decrease",
     None),
    ("pointers not starting at 0", lambda: compressed(CscLayout, [2, 2], [0, 1], [1, 1, 2]),
     "col_ptr[0] = 1; the pointers must start at 0", None),
    ("row index equal to the rows", lambda: compressed(CscLayout, [3, 2], [1, 3], [0, 1, 2]),
     "row_indices[1] = 3 is not below shape[0] = 3", None),
    ("dynamic column count", lambda: compressed(CsrLayout, [2, None], [0, 1], [0, 1, 2]),
     "shape[1] = dynamic cannot be indexed: a csr tensor's extents must be known and below "
     "2^63", None),
    ("row count of 2^63", huge_extent,
     "shape[0] = 9223372036854775808 cannot be indexed: a csc tensor's extents must be known "
     "and below 2^63", None),
    # What the check lets through, SciPy takes: an empty row, repeated
    # indices, and pointers that stop short of nnz.
    ("empty row and repeated index", lambda: compressed(CsrLayout, [3, 2], [1, 1], [0, 2, 2, 2]),
     None, [[0.0, 2.0], [0.0, 0.0], [0.0, 0.0]]),
    ("pointers ending below nnz", lambda: compressed(CsrLayout, [1, 2], [1, 0], [0, 1]),
     None, [[0.0, 1.0]]),
]


def check_contents(make, refusal, expected):
    t = make()
    if refusal:
        with pytest.raises(InvalidDescriptorError) as info:
            t.to_scipy().toarray()  # the matrix's own use is what once crashed
        assert str(info.value) == refusal
        return
    assert t.to_scipy().toarray().tolist() == expected


CONTENTS_RUNS = [functools.partial(check_contents, *row[1:]) for row in CONTENTS]


@pytest.fixture(scope="module")
def contents_outcomes():
    # Unchecked, these reach past SciPy's arrays: each runs in a child
    # interpreter, so a crash fails its own case.
    return isolated.outcomes("test_scipy", "CONTENTS_RUNS", len(CONTENTS))


@pytest.mark.parametrize("index", range(len(CONTENTS)), ids=[row[0] for row in CONTENTS])
def test_to_scipy_refuses_indices_scipy_would_run_past(contents_outcomes, index):
    assert contents_outcomes[index] is None, contents_outcomes[index]


def test_module_surface():
    assert sparse_coo.__text_signature__ == "(values, indices, shape, *, copy=None)"
    assert from_scipy.__text_signature__ == "(matrix, *, copy=None)"
    assert quilix.Tensor.to_scipy.__text_signature__ == "($self)"
    assert sparse_coo.__doc__.splitlines()[0] == (
        "Construct a COO `Tensor` from packed component arrays, zero-copy.")
    assert quilix.Tensor.to_scipy.__doc__.splitlines()[:2] == [
        "Convert a CSR or CSC tensor to the matching `scipy.sparse` matrix",
        "(zero-copy where possible)."]

"""from_numpy: the typestr table, the copy rule, bool packing, lifetimes and
the checks on what an array-like's __array_interface__ claims."""

import gc
import weakref

import numpy as np
import pytest

import quilix
from quilix import CopyRequiredError, InvalidDescriptorError, UnsupportedError
from support import at_offset, store_address, tensor_hooks

pytestmark = tensor_hooks


class Subarray(np.ndarray):
    """A subclass: from_numpy reads it through __array_interface__ rather
    than the buffer export NumPy's own arrays take."""


ROADS = {
    "ndarray": lambda a: a,
    "subclass": lambda a: a.view(Subarray),
}


class ArrayLike:
    """An object offering just what from_numpy reads, claiming `interface`;
    it keeps `memory` (a NumPy array) alive."""

    def __init__(self, memory, nbytes=None, contiguous=True, **interface):
        self.memory = memory
        self.flags = {"C_CONTIGUOUS": contiguous}
        self.nbytes = memory.nbytes if nbytes is None else nbytes
        self.__array_interface__ = {
            "typestr": memory.__array_interface__["typestr"],
            "shape": memory.shape,
            "strides": None,
            "data": (memory.ctypes.data, False),
            "version": 3,
        }
        self.__array_interface__.update(interface)


TYPES = [
    ("f2", quilix.float16), ("f4", quilix.float32), ("f8", quilix.float64),
    ("i1", quilix.int8), ("i2", quilix.int16), ("i4", quilix.int32), ("i8", quilix.int64),
    ("u1", quilix.uint8), ("u2", quilix.uint16), ("u4", quilix.uint32), ("u8", quilix.uint64),
    ("c8", quilix.dtype.complex64), ("c16", quilix.dtype.complex128),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("code,dtype", TYPES)
def test_every_type_is_borrowed_with_its_values(code, dtype, road):
    a = ROADS[road](at_offset(np.arange(6).reshape(2, 3) - 2, dtype=code))
    t = quilix.from_numpy(a)
    assert t.dtype == dtype and t.shape == (2, 3)
    assert t.layout == quilix.RowMajorLayout()
    (row,) = t.buffer_handles
    assert row.byte_size == a.nbytes and row.alignment >= 64
    assert t.device == quilix.Device("cpu")
    assert store_address(t) == a.ctypes.data
    back = np.asarray(t)
    assert back.dtype == a.dtype and (back == a).all()


@pytest.mark.parametrize("road", ROADS)
def test_bool_arrays_are_packed_into_bits(road):
    # 0x02 and 0xFF are true too: NumPy bool memory reached through a view.
    raw = np.array([1, 0, 2, 0, 0, 0, 0, 255, 1, 0, 1], dtype=np.uint8)
    a = ROADS[road](at_offset(raw, dtype=np.uint8).view(np.bool_))
    t = quilix.from_numpy(a)
    assert t.dtype == quilix.bool and t.shape == (11,)
    assert t.buffer_handles[0].byte_size == 2
    assert quilix._test_store_bytes(t, 0) == bytes([0b10000101, 0b101])
    assert store_address(t) != a.ctypes.data
    assert quilix._test_store_base(t, 0) is None
    with pytest.raises(CopyRequiredError, match=r"^array holds NumPy bools, one byte each, "
                       r"while quilix bool is bit-packed; packing them needs a copy"):
        quilix.from_numpy(a, copy=False)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("misalign,copy,shares", [
    (0, None, True), (0, False, True), (0, True, False),
    (16, None, False), (16, True, False),
])
def test_copy_rule(misalign, copy, shares, road):
    a = ROADS[road](at_offset(np.arange(8), misalign, np.float32))
    t = quilix.from_numpy(a, copy=copy)
    assert (store_address(t) == a.ctypes.data) is shares
    assert store_address(t) % 64 == 0 and t.buffer_handles[0].alignment >= 64
    assert (np.asarray(t) == a).all()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("misalign,shown", [(16, 16), (1, 1), (32, 32)])
def test_misaligned_memory_with_copy_false_is_refused(misalign, shown, road):
    a = ROADS[road](at_offset(np.arange(8), misalign, np.uint8))
    with pytest.raises(CopyRequiredError, match=rf"^array is {shown}-byte aligned, below the "
                       r"64-byte minimum"):
        quilix.from_numpy(a, copy=False)


def test_arrays_from_the_aligned_allocator_are_borrowed():
    with quilix.aligned_allocator():
        arrays = [np.arange(n, dtype=np.float32) for n in (1, 3, 100, 1 << 16)]
    for a in arrays:
        t = quilix.from_numpy(a, copy=False)
        assert store_address(t) == a.ctypes.data
        assert np.from_dlpack(t).ctypes.data == a.ctypes.data


def test_copy_accepts_numpy_bools_and_refuses_other_values():
    a = at_offset(np.arange(4), 16, np.float32)
    assert store_address(quilix.from_numpy(a, copy=np.bool_(True))) != a.ctypes.data
    with pytest.raises(CopyRequiredError):
        quilix.from_numpy(a, copy=np.bool_(False))
    with pytest.raises(TypeError) as info:
        quilix.from_numpy(a, copy=1)
    assert info.value.__notes__ == ["argument 'copy'"]
    with pytest.raises(TypeError):
        quilix.from_numpy(a, False)  # copy is keyword-only


@pytest.mark.parametrize("dtype", [np.float32, np.bool_])
@pytest.mark.parametrize("copy", [None, False, True])
def test_empty_array_row(dtype, copy):
    # Nothing to copy, so copy=False holds even for bools, which need packing.
    t = quilix.from_numpy(np.zeros((0, 3), dtype), copy=copy)
    assert t.shape == (0, 3)
    row = t.buffer_handles[0]
    assert (row.byte_size, row.alignment) == (0, 1)


def test_rank_zero_array():
    t = quilix.from_numpy(at_offset(7.5, dtype=np.float64))
    assert t.shape == () and np.asarray(t) == 7.5


def test_a_borrowing_tensor_keeps_the_array_alive():
    a = at_offset(np.arange(16), dtype=np.float32)
    base = a.base
    alive = weakref.ref(base)
    t = quilix.from_numpy(a)
    del a, base
    gc.collect()
    assert alive() is not None
    assert np.asarray(t)[15] == 15
    del t
    gc.collect()
    assert alive() is None


def test_a_copying_tensor_holds_no_reference():
    a = at_offset(np.arange(16), 16, np.float32)
    alive = weakref.ref(a.base)
    t = quilix.from_numpy(a)
    del a
    gc.collect()
    assert alive() is None
    assert np.asarray(t)[15] == 15


def test_read_only_arrays_stay_read_only():
    a = at_offset(np.arange(4), dtype=np.float32)
    a.flags.writeable = False
    t = quilix.from_numpy(a)
    assert store_address(t) == a.ctypes.data
    assert not np.asarray(t).flags.writeable


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("make", [
    lambda: np.zeros((3, 4), np.float32, order="F"),
    lambda: np.arange(10, dtype=np.float32)[::2],
    lambda: np.arange(10, dtype=np.float32)[::-1],
])
def test_non_contiguous_arrays_are_refused(make, road):
    with pytest.raises(UnsupportedError, match=r"^from_numpy requires a C-contiguous array; call "
                       r"numpy\.ascontiguousarray\(arr\) first$"):
        quilix.from_numpy(ROADS[road](make()))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("dtype,typestr", [
    ("f16", "<f16"), ("V8", "|V8"), ("M8[s]", r"<M8\[s\]"), (">f4", ">f4"), ("U2", "<U2"),
    ("O", "|O"),
])
def test_numpy_types_without_equivalent(dtype, typestr, road):
    a = ROADS[road](np.zeros(3, dtype=dtype))
    with pytest.raises(UnsupportedError,
                       match=rf"^NumPy dtype '{typestr}' has no Quilix equivalent$"):
        quilix.from_numpy(a)


@pytest.mark.parametrize("typestr,dtype", [
    ("<f4", quilix.float32), ("<c16", quilix.dtype.complex128), ("|u1", quilix.uint8),
    ("<i8", quilix.int64), ("=f+4", quilix.float32), ("|f004", quilix.float32),
    ("|b1", quilix.bool),
])
def test_typestr_table(typestr, dtype):
    memory = at_offset(np.zeros(16, np.uint8))
    size = int(typestr[2:].lstrip("+"))
    t = quilix.from_numpy(ArrayLike(memory, typestr=typestr, shape=(16 // size,)))
    assert t.dtype == dtype


@pytest.mark.parametrize("typestr", [
    "<f", "f4", "<f-4", "<f 4", "<f4x", "<f18446744073709551620", "<f16", "<i16", "|b2",
    "<c4", "<e2", ">i2",
])
def test_typestrs_without_equivalent(typestr):
    memory = np.zeros(8, np.uint8)
    with pytest.raises(UnsupportedError,
                       match=rf"^NumPy dtype '{typestr}' has no Quilix equivalent$"):
        quilix.from_numpy(ArrayLike(memory, typestr=typestr))


def test_rank_above_64_is_refused():
    memory = np.zeros(4, np.uint8)
    with pytest.raises(InvalidDescriptorError, match=r"^invalid shape: rank 65 exceeds the "
                       r"maximum permitted rank of 64$"):
        quilix.from_numpy(ArrayLike(memory, shape=(1,) * 65))


@pytest.mark.parametrize("interface,nbytes,error,message", [
    ({"shape": (1 << 20,)}, None, quilix.BufferError,
     r"^__array_interface__ shape \(1048576,\) of '\|u1' needs 1048576 bytes, but the "
     r"array's nbytes is 64$"),
    ({"shape": (1 << 40, 1 << 40)}, None, quilix.BufferError, r"needs more than 2\*\*64 bytes"),
    ({"shape": (8,)}, 16, quilix.BufferError, r"needs 8 bytes, but the array's nbytes is 16$"),
    ({"data": (0, False)}, None, quilix.BufferError,
     r"^__array_interface__ gives a NULL data address for 64 bytes$"),
    ({"strides": (-1,)}, None, UnsupportedError,
     r"^array strides \(-1,\) are not C-contiguous for shape \(64,\); call "
     r"numpy\.ascontiguousarray\(arr\) first$"),
    ({"shape": (8, 8), "strides": (1, 8)}, None, UnsupportedError, r"not C-contiguous"),
    ({"shape": (-1,)}, None, OverflowError, None),
    ({"data": [12345, False]}, None, TypeError,
     r"^__array_interface__\['data'\] must be a tuple \(address, read_only\), got 'list'$"),
])
def test_inconsistent_array_interfaces_are_refused(interface, nbytes, error, message):
    # Reading what these claim would reach outside the 64 bytes they own.
    memory = at_offset(np.zeros(64, np.uint8))
    with pytest.raises(error, match=message):
        quilix.from_numpy(ArrayLike(memory, nbytes=nbytes, **interface))


def test_consistent_strides_and_read_only_flag_are_taken():
    memory = at_offset(np.arange(64, dtype=np.uint8))
    like = ArrayLike(memory, shape=(8, 1, 8), strides=(8, 999, 1), data=(memory.ctypes.data, True))
    t = quilix.from_numpy(like)
    assert t.shape == (8, 1, 8) and store_address(t) == memory.ctypes.data
    assert quilix._test_store_base(t, 0)[0] is like
    assert not np.asarray(t).flags.writeable


class DictAnchored:
    """An array-like whose memory is held only by the interface dict it
    hands out, as a NumPy scalar's is (its "__ref" entry)."""

    flags = {"C_CONTIGUOUS": True}
    nbytes = 64

    def __init__(self):
        self.memory = []

    @property
    def __array_interface__(self):
        memory = at_offset(np.arange(16), dtype=np.float32)
        self.memory.append((weakref.ref(memory.base), memory.ctypes.data))
        return {"typestr": "<f4", "shape": (16,), "data": (memory.ctypes.data, False),
                "version": 3, "__ref": memory}


def test_memory_held_by_the_interface_dict_stays_alive():
    like = DictAnchored()
    t = quilix.from_numpy(like, copy=False)
    gc.collect()
    ((memory, address),) = like.memory
    assert memory() is not None and store_address(t) == address
    assert np.asarray(t).tolist() == list(range(16))
    del t
    gc.collect()
    assert memory() is None


def test_numpy_scalars_keep_their_values():
    # A scalar's interface points into a temporary array that only the
    # interface dict holds; the aligned allocator makes it one to borrow.
    tensors, others = [], []
    with quilix.aligned_allocator():
        for i in range(200):
            tensors.append((i + 0.5, quilix.from_numpy(np.float64(i + 0.5))))
            others.append(np.full(1, -1.0))  # takes over whatever was freed
    assert [float(np.asarray(t)) for _, t in tensors] == [v for v, _ in tensors]


def test_empty_extents_skip_the_stride_check():
    memory = np.zeros(0, np.uint8)
    t = quilix.from_numpy(ArrayLike(memory, shape=(0, 4), strides=(-3, 7)))
    assert t.shape == (0, 4)


@pytest.mark.parametrize("obj,error", [
    (object(), AttributeError),
    (ArrayLike(np.zeros(4, np.uint8), contiguous=1), TypeError),
    (b"bytes", AttributeError),
])
def test_errors_of_what_is_read_propagate(obj, error):
    with pytest.raises(error):
        quilix.from_numpy(obj)

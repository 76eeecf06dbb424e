"""asarray and from_dlpack: every route ends in the NumPy import, borrowing
where the memory allows."""

import gc
import struct
import sys

import numpy as np
import pytest
import torch

import quilix
from quilix import CopyRequiredError, InvalidDescriptorError, Tensor, UnsupportedError
from support import at_offset, csr, store_address, tensor_hooks

pytestmark = tensor_hooks


def f32(*values):
    return Tensor(struct.pack(f"{len(values)}f", *values), quilix.float32, [len(values)])


def test_asarray_of_python_sequences():
    t = quilix.asarray([1.0, 2.0])
    assert t.dtype == quilix.float64 and t.shape == (2,)
    assert np.asarray(t).tolist() == [1.0, 2.0]
    t = quilix.asarray([[1, 2], [3, 4]], dtype=quilix.float32)
    assert t.dtype == quilix.float32 and np.asarray(t).tolist() == [[1, 2], [3, 4]]


@pytest.mark.parametrize("dtype", [
    quilix.float16, quilix.float32, quilix.float64, quilix.int8, quilix.uint8, quilix.int16,
    quilix.uint16, quilix.int32, quilix.uint32, quilix.int64, quilix.uint64,
    quilix.dtype.complex64, quilix.dtype.complex128,
])
def test_asarray_dtype_table(dtype):
    t = quilix.asarray([0, 1, 2], dtype=dtype)
    assert t.dtype == dtype
    assert np.asarray(t).tolist() == [0, 1, 2]


def test_asarray_bool_is_packed():
    t = quilix.asarray([1, 0, 1], dtype=quilix.bool)
    assert t.dtype == quilix.bool and quilix._test_store_bytes(t, 0) == b"\x05"


def test_asarray_of_a_tensor_shares_it():
    t = f32(1, 2, 3)
    gc.collect()
    before = sys.getrefcount(t)
    for kwargs in ({}, {"dtype": quilix.float32}, {"copy": False}, {"device": "cuda"}):
        u = quilix.asarray(t, **kwargs)
        assert store_address(u) == store_address(t)
    assert sys.getrefcount(t) == before + 1  # through u's array, until u goes
    del u
    gc.collect()
    assert sys.getrefcount(t) == before


def test_asarray_copy_true_always_copies():
    t = f32(1, 2, 3)
    for obj in (t, at_offset([1, 2, 3], dtype=np.float32)):
        u = quilix.asarray(obj, copy=True)
        assert store_address(u) != store_address(t)
        assert np.asarray(u).tolist() == [1, 2, 3]


def test_asarray_of_a_tensor_with_another_dtype_casts():
    u = quilix.asarray(f32(1, 2), dtype=quilix.int64)
    assert u.dtype == quilix.int64 and np.asarray(u).tolist() == [1, 2]


def test_asarray_borrows_aligned_arrays_and_honours_copy_false():
    a = at_offset([1, 2, 3], dtype=np.float32)
    assert store_address(quilix.asarray(a, copy=False)) == a.ctypes.data
    x = torch.arange(4, dtype=torch.float32)
    assert store_address(quilix.asarray(x)) == x.data_ptr()
    with pytest.raises(CopyRequiredError, match=r"^array is 8-byte aligned"):
        quilix.asarray(at_offset([1, 2, 3], 8, np.float32), copy=False)
    with quilix.aligned_allocator():
        t = quilix.asarray([1.0, 2.0, 3.0], copy=False)
    assert np.asarray(t).tolist() == [1, 2, 3]


@pytest.mark.parametrize("obj,kwargs,error,message", [
    ([1], {"dtype": "float32"}, InvalidDescriptorError, "dtype must be a quilix.Dtype, got str"),
    ([1], {"dtype": quilix.dtype.int4}, UnsupportedError,
     "dtype 'int4' is a Tier 2 type and is not supported by tensor constructors"),
    ([1], {"dtype": quilix.bfloat16}, UnsupportedError,
     "asarray does not support bfloat16: NumPy has no native bfloat16 dtype. Use "
     "quilix.from_numpy on a pre-converted array, or quilix.from_torch."),
    (None, {"dtype": quilix.bfloat16}, UnsupportedError, "asarray does not support bfloat16"),
    (Tensor(b"\x05", quilix.bool, [3]), {}, BufferError, "element type 'bool' cannot be"),
    (csr(), {}, BufferError, "cannot export a csr tensor via DLPack"),
    (np.zeros(3, "M8[s]"), {}, UnsupportedError, "NumPy dtype '<M8[s]' has no Quilix"),
    ([1], {"copy": "no"}, TypeError, "'str' object cannot be converted to 'bool'"),
])
def test_asarray_refusals(obj, kwargs, error, message):
    with pytest.raises(error) as info:
        quilix.asarray(f32(1) if obj is None else obj, **kwargs)
    assert type(info.value) is error and str(info.value).startswith(message)


def test_from_dlpack_borrows_from_any_producer():
    a = at_offset([1, 2, 3], dtype=np.int32)
    x = torch.arange(3, dtype=torch.int64)
    t = f32(4, 5)
    for producer, address in ((a, a.ctypes.data), (x, x.data_ptr()), (t, store_address(t))):
        for kwargs in ({}, {"device": "cuda"}, {"copy": False}):
            assert store_address(quilix.from_dlpack(producer, **kwargs)) == address
        assert store_address(quilix.from_dlpack(producer, copy=True)) != address


def test_from_dlpack_copy_rule_and_errors():
    a = at_offset([1, 2, 3], 4, np.int32)
    assert np.asarray(quilix.from_dlpack(a)).tolist() == [1, 2, 3]
    with pytest.raises(CopyRequiredError, match=r"^array is 4-byte aligned"):
        quilix.from_dlpack(a, copy=False)
    with pytest.raises(AttributeError):
        quilix.from_dlpack(object())
    with pytest.raises(BufferError, match="element type 'bool'"):
        quilix.from_dlpack(Tensor(b"\x05", quilix.bool, [3]))

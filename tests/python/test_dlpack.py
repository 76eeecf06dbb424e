"""Tensor.__dlpack__, __dlpack_device__ and __array__: the capsule forms
consumers ask for, the records inside them (read through ctypes as a plain
DLPack consumer would), copies, refusals and lifetimes."""

import ctypes
import gc
import os
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest
import torch

import quilix
from quilix import CopyRequiredError, Device, Tensor, UnsupportedError
from dlpack_abi import IS_COPIED, READ_ONLY, capsule_name, take
from support import (Forwarding, Placed, csr, placed_on, saved_and_loaded, store_address, streamed,
                     streamed_back, tensor_hooks)

from make_descriptor_corpus import descriptor, row

pytestmark = tensor_hooks


def fields(dl):
    """The DLTensor's fields as Python values (strides None when NULL)."""
    shape = tuple(dl.shape[i] for i in range(dl.ndim))
    strides = tuple(dl.strides[i] for i in range(dl.ndim)) if dl.strides else None
    return {
        "data": dl.data or 0, "device": (dl.device.device_type, dl.device.device_id),
        "ndim": dl.ndim, "dtype": (dl.dtype.code, dl.dtype.bits, dl.dtype.lanes),
        "shape": shape, "strides": strides, "byte_offset": dl.byte_offset,
    }


def floats(*values):
    return struct.pack(f"{len(values)}f", *values)


def f32(shape, layout=None):
    n = int(np.prod(shape))
    return Tensor(floats(*range(n)), quilix.float32, list(shape), layout=layout)


def refcount(o):
    gc.collect()
    return sys.getrefcount(o)


# ---------------------------------------------------------------------------
# Capsule forms

@pytest.mark.parametrize("kwargs,name", [
    ({}, b"dltensor"),
    ({"max_version": None}, b"dltensor"),
    ({"max_version": (0, 8), "stream": 1}, b"dltensor"),
    ({"max_version": (1, 0)}, b"dltensor_versioned"),
    ({"max_version": (1, 3)}, b"dltensor_versioned"),
    ({"max_version": (2, 0), "stream": None, "copy": None}, b"dltensor_versioned"),
])
def test_capsule_form_follows_max_version(kwargs, name):
    t = f32([2, 3])
    capsule = t.__dlpack__(**kwargs)
    assert capsule_name(capsule) == name
    record = take(capsule)
    expected = {
        "data": store_address(t), "device": (1, 0), "ndim": 2, "dtype": (2, 32, 1),
        "shape": (2, 3), "strides": None, "byte_offset": 0,
    }
    assert fields(record.dl_tensor) == expected
    if name == b"dltensor_versioned":
        assert (record.version.major, record.version.minor, record.flags) == (1, 0, 0)
    record.deleter(ctypes.pointer(record))


@pytest.mark.parametrize("value,error", [
    ("1.0", TypeError), ((1,), TypeError), ((1, 0, 0), TypeError), ((1, "0"), TypeError),
    ([1, 0], TypeError),
])
def test_max_version_must_be_a_pair_of_ints(value, error):
    with pytest.raises(error) as info:
        f32([1]).__dlpack__(max_version=value)
    assert info.value.__notes__ == ["argument 'max_version'"]


def test_dlpack_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        f32([1]).__dlpack__(None)


@pytest.mark.parametrize("layout,shape,strides", [
    (quilix.ColMajorLayout(), [2, 3, 4], (1, 2, 6)),
    (quilix.ColMajorLayout(), [5], (1,)),
    (quilix.ColMajorLayout(), [3, 0, 2], (1, 3, 0)),
    (quilix.ColMajorLayout(), [], None),
    (quilix.StridedLayout([1, 2]), [2, 3], (1, 2)),
])
def test_strides_by_layout(layout, shape, strides):
    t = f32(shape, layout)
    record = take(t.__dlpack__(max_version=(1, 0)))
    assert fields(record.dl_tensor)["strides"] == strides
    record.deleter(ctypes.pointer(record))


def test_consumers_see_column_major_and_strided_elements():
    t = f32([2, 3], quilix.ColMajorLayout())
    assert np.from_dlpack(t).tolist() == [[0, 2, 4], [1, 3, 5]]
    t = Tensor(floats(*range(5)), quilix.float32, [2, 2], layout=quilix.StridedLayout([1, 3]))
    assert np.from_dlpack(t).tolist() == [[0, 3], [1, 4]]


TYPES = [
    (quilix.float16, np.float16, (2, 16)), (quilix.float32, np.float32, (2, 32)),
    (quilix.float64, np.float64, (2, 64)), (quilix.int8, np.int8, (0, 8)),
    (quilix.int16, np.int16, (0, 16)), (quilix.int32, np.int32, (0, 32)),
    (quilix.int64, np.int64, (0, 64)), (quilix.uint8, np.uint8, (1, 8)),
    (quilix.uint16, np.uint16, (1, 16)), (quilix.uint32, np.uint32, (1, 32)),
    (quilix.uint64, np.uint64, (1, 64)), (quilix.dtype.complex64, np.complex64, (5, 64)),
    (quilix.dtype.complex128, np.complex128, (5, 128)),
]


@pytest.mark.parametrize("dtype,np_dtype,code", TYPES)
def test_every_type_reaches_numpy_sharing_memory(dtype, np_dtype, code):
    values = (np.arange(6) + 1).astype(np_dtype)
    t = Tensor(values.tobytes(), dtype, [2, 3])
    record = take(t.__dlpack__(max_version=(1, 0)))
    assert fields(record.dl_tensor)["dtype"] == (*code, 1)
    record.deleter(ctypes.pointer(record))
    for a in (np.from_dlpack(t), np.asarray(t)):
        assert a.dtype == np_dtype and a.ctypes.data == store_address(t)
        assert (a == values.reshape(2, 3)).all()


def test_bfloat16_is_exported_as_kdlbfloat():
    t = Tensor(bytes(4), quilix.bfloat16, [2])
    record = take(t.__dlpack__(max_version=(1, 0)))
    assert fields(record.dl_tensor)["dtype"] == (4, 16, 1)
    record.deleter(ctypes.pointer(record))


def test_writes_through_a_consumer_reach_the_tensor():
    t = f32([4])
    np.from_dlpack(t)[1] = 9.5
    assert quilix._test_store_bytes(t, 0) == floats(0, 9.5, 2, 3)


def test_byte_offset_is_carried_into_the_address():
    # Elements start 8 bytes into the buffer: a stream may say so, the
    # constructor cannot.
    data = floats(0, 1, 2, 3, 4, 5)
    wire = bytearray(Tensor(data, quilix.float32, [4]).descriptor.encode())
    struct.pack_into("<Q", wire, 20 + 8, 8)  # the byte offset, after the one extent
    (t,) = list(quilix.StreamReader(bytes(wire) + data))
    assert t.descriptor.byte_offset == 8
    for name in ({}, {"max_version": (1, 0)}):
        record = take(t.__dlpack__(**name))
        assert fields(record.dl_tensor)["data"] == store_address(t) + 8
        assert record.dl_tensor.byte_offset == 0
        record.deleter(ctypes.pointer(record))
    assert np.from_dlpack(t).tolist() == [2, 3, 4, 5]
    assert np.asarray(t).tolist() == [2, 3, 4, 5]


# ---------------------------------------------------------------------------
# copy and dl_device

def test_copy_true_exports_a_private_copy():
    t = f32([3])
    before = refcount(t)
    capsule = t.__dlpack__(max_version=(1, 0), copy=True)
    assert refcount(t) == before  # a copy does not need the tensor
    record = take(capsule)
    assert record.flags == IS_COPIED
    assert record.dl_tensor.data != store_address(t)
    assert (ctypes.c_float * 3).from_address(record.dl_tensor.data)[:] == [0, 1, 2]
    record.deleter(ctypes.pointer(record))

    a = np.from_dlpack(t, copy=True)
    assert a.ctypes.data != store_address(t)
    a[0] = 7
    assert quilix._test_store_bytes(t, 0) == floats(0, 1, 2)
    legacy = take(t.__dlpack__(copy=True))
    assert legacy.dl_tensor.data != store_address(t)
    legacy.deleter(ctypes.pointer(legacy))


@pytest.mark.parametrize("copy", [False, None])
def test_copy_false_and_none_share(copy):
    t = f32([3])
    assert np.from_dlpack(t, copy=copy).ctypes.data == store_address(t)


def test_dl_device_must_be_the_tensors_own():
    t = f32([3])
    assert capsule_name(t.__dlpack__(max_version=(1, 0), dl_device=(1, 0))) == b"dltensor_versioned"
    assert np.from_dlpack(t, device="cpu").ctypes.data == store_address(t)
    with pytest.raises(BufferError, match=r"^cannot export to DLPack device \(2, 0\): the tensor "
                       r"is on \(1, 0\) and this binding does not copy across devices$"):
        t.__dlpack__(max_version=(1, 0), dl_device=(2, 0))
    with pytest.raises(TypeError, match=r"^dl_device must be a tuple of two ints or None, got "
                       r"'str'") as info:
        t.__dlpack__(max_version=(1, 0), dl_device="cpu")
    assert info.value.__notes__ == ["argument 'dl_device'"]
    pinned = placed_on(Device("cuda", 3, "host_pinned"))  # the device id does not cross
    pinned.__dlpack__(max_version=(1, 0), dl_device=(3, 0))
    with pytest.raises(BufferError):
        pinned.__dlpack__(max_version=(1, 0), dl_device=(3, 3))


def test_read_only_memory():
    a = np.arange(4, dtype=np.float32)
    raw = np.zeros(80, np.uint8)
    start = (-raw.ctypes.data) % 64
    a = raw[start : start + 16].view(np.float32)
    a[:] = [0, 1, 2, 3]
    a.flags.writeable = False
    t = quilix.from_numpy(a)
    assert store_address(t) == a.ctypes.data
    with pytest.raises(BufferError, match=r"^cannot export read-only memory through a legacy "
                       r"\"dltensor\" capsule, which cannot mark it read-only; ask for "
                       r"max_version=\(1, 0\) or copy=True$"):
        t.__dlpack__()
    record = take(t.__dlpack__(max_version=(1, 0)))
    assert record.flags == READ_ONLY
    record.deleter(ctypes.pointer(record))
    assert not np.from_dlpack(t).flags.writeable
    copied = take(t.__dlpack__(copy=True, max_version=(1, 0)))
    assert copied.flags == IS_COPIED
    copied.deleter(ctypes.pointer(copied))
    assert np.from_dlpack(t, copy=True).flags.writeable


# ---------------------------------------------------------------------------
# Refusals

def on_cuda(sync=0):
    """A float32 [1] on cuda; with a sync mode other than producer_synced, as
    a reader hands one out (the constructor makes none)."""
    if sync == 0:
        return Tensor(bytes(4), quilix.float32, [1], device=Device("cuda"))
    return streamed(descriptor([1], 0x01, rows=[row(size=4, device=1, sync=sync)]), bytes(4))


def tiled():
    return Tensor(bytes(64), quilix.float32, [4, 4], layout=quilix.TiledLayout([2, 2]))


BOOL_TEXT = ("cannot be represented in DLPack v1.0; bool is 1-bit packed in Quilix but 1-byte "
             "in DLPack \u2014 use __quilix__ instead")


@pytest.mark.parametrize("make,error,message", [
    (lambda: Tensor(b"\x05", quilix.bool, [3]), BufferError, f"element type 'bool' {BOOL_TEXT}"),
    (lambda: Tensor(b"\x05", quilix.dtype.int4, [2]), BufferError,
     f"element type 'int4' {BOOL_TEXT}"),
    (lambda: Tensor(b"\x05", quilix.dtype.float8_e4m3, [1]), BufferError,
     f"element type 'float8_e4m3' {BOOL_TEXT}"),
    (csr, BufferError, "cannot export a csr tensor via DLPack; it has no single dense buffer "
     "\u2014 use __quilix__, or export the component views individually"),
    (tiled, UnsupportedError, "tensor layout cannot be expressed as DLPack strides (e.g. tiled, "
     "Morton); use __quilix__ instead"),
    (lambda: on_cuda(sync=1), BufferError,
     "buffer 0 declares sync_mode 'event'; a consumer must wait on the producer's device event "
     "first, and this binding cannot"),
    (lambda: Tensor(bytes(4), quilix.float32, [None]), BufferError,
     "cannot export a tensor of shape (None,) via DLPack: a dynamic extent has no elements to "
     "hand over"),
    (lambda: Tensor(bytes(0), quilix.float32, [2**40, 0, 2**40]), BufferError,
     "cannot export a tensor of shape (1099511627776, 0, 1099511627776) via DLPack: its extents "
     "multiply past the signed 64-bit sizes consumers compute with"),
    (lambda: Tensor(bytes(0), quilix.float32, [2**61, 0]), BufferError,
     "cannot export a tensor of shape (2305843009213693952, 0) via DLPack: its extents "
     "multiply past the signed 64-bit sizes consumers compute with"),
])
def test_export_refusals(make, error, message):
    t = make()
    before = refcount(t)
    for kwargs in ({}, {"max_version": (1, 0)}):
        with pytest.raises(error) as info:
            t.__dlpack__(**kwargs)
        assert type(info.value) is error and str(info.value) == message
    assert refcount(t) == before


@pytest.mark.parametrize("shape", [[2**40, 0, 3], [2**60, 0], [0, 2**61 - 1]])
def test_empty_tensors_with_large_extents_are_exported(shape):
    t = Tensor(b"", quilix.float32, shape)
    assert np.from_dlpack(t).shape == tuple(shape)
    assert tuple(t.to_torch().shape) == tuple(shape)


# Devices are those of memory a producer handed in: only that memory may lie
# anywhere but the host, and it crosses with device id 0.
@pytest.mark.parametrize("make,expected", [
    (lambda: Tensor(bytes(4), quilix.float32, [1], device=Device("cpu", 2)), (1, 2)),
    (lambda: placed_on(Device("cpu", 0, "host_pinned")), (1, 0)),
    (lambda: placed_on(Device("cuda", 3, "host_pinned")), (3, 0)),
    (lambda: placed_on(Device("cuda", 1)), (2, 0)),
    (lambda: placed_on(Device("cuda", 0, "unified")), (13, 0)),
    (lambda: placed_on(Device("rocm", 2)), (10, 0)),
    (lambda: placed_on(Device("rocm", 0, "host_pinned")), (11, 0)),
    (lambda: placed_on(Device("metal", 0, "peer")), (8, 0)),
    (lambda: placed_on(Device("vulkan", 0, 0xF0)), (7, 0)),
    (lambda: placed_on(Device("webgpu")), (15, 0)),
    (lambda: placed_on(Device("hexagon")), (16, 0)),
    (lambda: placed_on(Device("level_zero", 4)), (14, 0)),
    (lambda: placed_on(Device("opencl")), (4, 0)),
    (lambda: placed_on(Device("cuda")).buffer(0), (2, 0)),
    # Handed on by wrappers and by a tensor that took it in, the memory keeps
    # the producer's placement.
    (lambda: quilix.from_quilix(Forwarding(Placed(Device("cuda", 1)))), (2, 0)),
    (lambda: quilix.from_quilix(Forwarding(Forwarding(placed_on(Device("rocm"))))), (10, 0)),
    (lambda: quilix.from_quilix(quilix.from_quilix(placed_on(Device("metal")))), (8, 0)),
])
def test_dlpack_device(make, expected):
    t = make()
    assert t.__dlpack_device__() == expected
    record = take(t.__dlpack__(max_version=(1, 0)))
    assert fields(record.dl_tensor)["device"] == expected
    assert record.dl_tensor.data == store_address(t)
    record.deleter(ctypes.pointer(record))


@pytest.mark.parametrize("device,message", [
    (Device("cuda", 0, "peer"), "CUDA PEER/Private memory has no DLPack equivalent"),
    (Device("cuda", 0, 0xF1), "CUDA PEER/Private memory has no DLPack equivalent"),
    (Device("rocm", 0, "unified"), "ROCm UNIFIED/PEER/Private memory has no DLPack equivalent"),
    (Device("vulkan", 0, "peer"), "Vulkan PEER memory has no DLPack equivalent"),
    (Device("level_zero", 0, "peer"), "Level Zero PEER memory has no DLPack equivalent"),
    (Device(0xF5), "private device tags have no DLPack mapping"),
])
def test_devices_without_dlpack_form(device, message):
    t = placed_on(device)
    for call in (t.__dlpack_device__, lambda: t.__dlpack__(max_version=(1, 0))):
        with pytest.raises(UnsupportedError, match="^" + message):
            call()


def host_memory_text(device):
    return (f"cannot export a tensor on {device!r} via DLPack: quilix holds its bytes in host "
            "memory, and a consumer would take them for memory on that device \u2014 use "
            "__quilix__, which carries the device label with the bytes")


# Each door to memory that quilix holds itself.
HOST_MEMORY = {
    "constructed": lambda d: Tensor(floats(0, 1), quilix.float32, [2], device=d),
    "created": lambda d: quilix.zeros([2], dtype=quilix.float32, device=d),
    "loaded": lambda d: saved_and_loaded(Tensor(floats(0, 1), quilix.float32, [2], device=d)),
    "streamed": lambda d: streamed_back(Tensor(floats(0, 1), quilix.float32, [2], device=d)),
    "from_quilix of one": lambda d: quilix.from_quilix(Tensor(floats(0, 1), quilix.float32, [2],
                                                              device=d)),
    # The capsule says the memory is quilix's, whoever hands it over.
    "forwarded once": lambda d: quilix.from_quilix(Forwarding(Tensor(floats(0, 1), quilix.float32,
                                                                     [2], device=d))),
    "forwarded twice": lambda d: quilix.from_quilix(Forwarding(Forwarding(
        quilix.from_quilix(Forwarding(Tensor(floats(0, 1), quilix.float32, [2], device=d)))))),
    "component of one forwarded": lambda d: quilix.from_quilix(Forwarding(Tensor(
        floats(0, 1), quilix.float32, [2, 2], d, layout=quilix.CsrLayout(2),
        aux_buffers=[bytes(16), bytes(24)]))).values,
    "view forwarded": lambda d: quilix.from_quilix(Forwarding(
        Tensor(floats(0, 1), quilix.float32, [2], device=d).buffer(0))),
    "buffer view of one": lambda d: Tensor(floats(0, 1), quilix.float32, [2], device=d).buffer(0),
}


@pytest.mark.parametrize("device", [
    Device("cuda"), Device("cuda", 3, "host_pinned"), Device("rocm", 1, "peer"), Device(0xF5),
], ids=repr)
@pytest.mark.parametrize("door", HOST_MEMORY)
def test_host_memory_is_not_exported_under_a_device_label(door, device):
    t = HOST_MEMORY[door](device)
    assert t.device.kind == device.kind
    message = host_memory_text(t.device)
    before = refcount(t)
    for call in (t.__dlpack_device__, t.__dlpack__, lambda: t.__dlpack__(max_version=(1, 0)),
                 lambda: t.__dlpack__(max_version=(1, 0), dl_device=(2, 0)),
                 lambda: t.__dlpack__(max_version=(1, 0), copy=True),
                 t.to_torch, lambda: np.from_dlpack(t), lambda: torch.from_dlpack(t),
                 lambda: quilix.from_dlpack(t), lambda: quilix.asarray(t)):
        with pytest.raises(BufferError) as info:
            call()
        assert type(info.value) is BufferError and str(info.value) == message
    assert refcount(t) == before
    # The route the message names carries the label.
    assert quilix.from_quilix(t).device.kind == device.kind
    # The bytes are host memory: a copy may go out as such.
    assert np.from_dlpack(t, device="cpu", copy=True).shape == t.shape


# ---------------------------------------------------------------------------
# Lifetimes

def test_an_unconsumed_capsule_drops_its_reference():
    t = f32([2])
    before = refcount(t)
    capsules = [t.__dlpack__(), t.__dlpack__(max_version=(1, 0))]
    assert refcount(t) == before + 2
    del capsules
    assert refcount(t) == before


def test_a_consumed_capsule_leaves_deletion_to_the_consumer():
    t = f32([2])
    before = refcount(t)
    for kwargs in ({}, {"max_version": (1, 0)}):
        capsule = t.__dlpack__(**kwargs)
        record = take(capsule)
        del capsule  # renamed: its destructor must not delete the record
        assert refcount(t) == before + 1
        record.deleter(ctypes.pointer(record))
        assert refcount(t) == before


def test_the_deleter_may_run_on_a_thread_without_the_interpreter_lock():
    # ctypes releases the lock around the foreign call, so the deleter runs
    # without it, here on another thread.
    t = f32([2])
    before = refcount(t)
    record = take(t.__dlpack__(max_version=(1, 0)))
    worker = threading.Thread(target=record.deleter, args=(ctypes.pointer(record),))
    worker.start()
    worker.join()
    assert refcount(t) == before


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="starts a thread through pthreads")
def test_a_deleter_on_a_thread_python_never_saw_queues_the_release():
    # The reference is dropped at the next call into the module, so the
    # consumer's thread never waits for the interpreter lock.
    libc = ctypes.CDLL(None)
    t = f32([2])
    before = refcount(t)
    record = take(t.__dlpack__(max_version=(1, 0)))
    thread = ctypes.c_ulong()
    deleter = ctypes.cast(record.deleter, ctypes.c_void_p)
    assert libc.pthread_create(ctypes.byref(thread), None, deleter, ctypes.byref(record)) == 0
    assert libc.pthread_join(thread, None) == 0
    assert refcount(t) == before + 1
    quilix.Device("cpu")  # any call into the module
    assert refcount(t) == before


# Runs in its own process: done twice, the deletion frees the record twice.
DELETED_BEFORE_RENAMING = r"""
import ctypes, gc, sys
import quilix, torch
get_name = ctypes.pythonapi.PyCapsule_GetName
get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
t = quilix.Tensor(bytes(8), quilix.float32, [2])
before = sys.getrefcount(t)
# The deleter's offset in DLManagedTensor and in DLManagedTensorVersioned.
for kwargs, offset in (({}, 56), ({"max_version": (1, 0)}, 16)):
    capsule = t.__dlpack__(**kwargs)
    record = get_pointer(capsule, get_name(capsule))
    address = ctypes.c_void_p.from_address(record + offset).value
    ctypes.CFUNCTYPE(None, ctypes.c_void_p)(address)(record)
    del capsule
    print(sys.getrefcount(t) - before)
# PyTorch, failing on a device it was not built for, deletes the record
# without renaming the capsule.
sys.path.insert(0, sys.argv[1])
from support import placed_on
opencl = placed_on(quilix.Device("opencl"), bytes(8), quilix.float32, [2])
try:
    torch.from_dlpack(opencl)
except RuntimeError:
    print("refused")
gc.collect()
print(sys.getrefcount(opencl))
"""


def test_a_record_deleted_before_its_capsule_is_renamed_is_deleted_once():
    out = subprocess.run([sys.executable, "-c", DELETED_BEFORE_RENAMING,
                          os.path.dirname(os.path.abspath(__file__))], capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0", "refused", "2"]


@pytest.mark.parametrize("consume", [np.from_dlpack, np.asarray])
def test_numpy_keeps_the_tensor_alive(consume):
    t = f32([4])
    before = refcount(t)
    a = consume(t)
    assert refcount(t) == before + 1
    del t
    gc.collect()
    assert a.tolist() == [0, 1, 2, 3]
    b = a[1:]
    del a
    gc.collect()
    assert b.tolist() == [1, 2, 3]


def test_the_deleter_runs_exactly_once():
    t = f32([4])
    before = refcount(t)
    arrays = [np.from_dlpack(t) for _ in range(5)] + [np.asarray(t)]
    assert refcount(t) == before + len(arrays)
    del arrays
    assert refcount(t) == before


# ---------------------------------------------------------------------------
# __array__

def test_array_shares_unless_a_cast_or_copy_is_asked():
    t = f32([3])
    address = store_address(t)
    assert t.__array__().ctypes.data == address
    assert t.__array__(np.float32, copy=False).ctypes.data == address
    assert t.__array__(dtype="float32").ctypes.data == address
    cast = t.__array__(np.float64)
    assert cast.dtype == np.float64 and cast.tolist() == [0, 1, 2]
    for copied in (t.__array__(copy=True), t.__array__(np.float32, copy=True),
                   np.array(t, copy=True)):
        assert copied.ctypes.data != address and copied.tolist() == [0, 1, 2]
        copied[0] = 5
        assert quilix._test_store_bytes(t, 0) == floats(0, 1, 2)
    with pytest.raises(CopyRequiredError, match=r"^copy=False was requested but a dtype cast is "
                       r"required; remove copy=False or pass dtype=None to allow the cast$"):
        t.__array__(np.float64, copy=False)


@pytest.mark.parametrize("make,error,message", [
    (lambda: Tensor(b"\x05", quilix.bool, [3]), BufferError,
     "element type 'bool' cannot be represented in DLPack v1.0; use __quilix__ instead"),
    (lambda: Tensor(b"\x05", quilix.dtype.int4, [2]), UnsupportedError,
     "__array__ is not supported for 'int4'; NumPy has no equivalent dtype"),
    (lambda: Tensor(bytes(4), quilix.bfloat16, [2]), UnsupportedError,
     "__array__ is not supported for 'bfloat16'; NumPy has no equivalent dtype"),
    (csr, UnsupportedError, "cannot convert a csr tensor to a NumPy array; it has no dense "
     "element buffer \u2014 use .values / .indices, or .to_scipy() for a sparse matrix"),
    (lambda: Tensor(bytes(4), quilix.float32, [1], device=Device("cuda")), UnsupportedError,
     "__array__ requires a CPU tensor; non-CPU tensors cannot be converted to NumPy without a "
     "device\u2192host copy"),
    (lambda: on_cuda(sync=2),
     UnsupportedError, "__array__ cannot hand out the bytes of buffer 0: it declares sync_mode "
     "'consumer_stream'"),
    (tiled, UnsupportedError, "tensor layout cannot be expressed as DLPack strides"),
])
def test_array_refusals(make, error, message):
    with pytest.raises(error) as info:
        np.asarray(make())
    assert type(info.value) is error and str(info.value).startswith(message)

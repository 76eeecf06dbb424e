"""asarray and from_dlpack: a Tensor is shared as it is, every other route
ends in the NumPy import, borrowing where the memory allows."""

import ctypes
import functools
import gc
import mmap
import re
import struct
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest
import torch

import isolated
import quilix
from quilix import (BlockPagedLayout, ColMajorLayout, CopyRequiredError, CsfLayout, Device,
                    HilbertLayout, InvalidDescriptorError, MortonLayout, PrivateExtensionLayout,
                    TiledLayout,
                    PerChannelAffine, StridedLayout, Tensor, UnsupportedError)
from dlpack_abi import RECORDS, Producer, capsule_name, capsule_pointer, heap
from support import (at_offset, capsule_buffers, coo, csc, csr, placed_on, run_fresh,
                     store_address, streamed, tensor_hooks)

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


@pytest.mark.parametrize("copy", [None, False, True])
def test_asarray_refuses_an_array_that_is_not_c_contiguous_whatever_copy_says(copy):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    for array in (a.T, a[:, ::2], np.asfortranarray(a)):
        with pytest.raises(UnsupportedError, match=r"^from_numpy requires a C-contiguous array"):
            quilix.asarray(array, copy=copy)


@pytest.mark.parametrize("torch_dtype", [torch.bfloat16, torch.float8_e4m3fn, torch.float8_e5m2,
                                         torch.float4_e2m1fn_x2, torch.complex32])
def test_asarray_lets_pytorchs_refusal_of_types_numpy_lacks_through(torch_dtype):
    x = torch.zeros(8, dtype=torch.uint8).view(torch_dtype)
    with pytest.raises(TypeError, match=r"^Got unsupported ScalarType "):
        quilix.asarray(x)


def test_from_torch_of_a_pytorch_tensor_needs_numpy_which_the_torch_extra_brings():
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None  # any import of it fails\n"
        "import torch, quilix\n"
        "for copy in (None, True):\n"
        "    try:\n"
        "        quilix.from_torch(torch.arange(6.0), copy=copy)\n"
        "    except ModuleNotFoundError as e:\n"
        "        print(e.name)\n"
        "print(quilix.from_torch(quilix.zeros([2])).shape, quilix.zeros([2]).to_torch().shape)\n"
    )
    out = run_fresh(code)
    assert (out.returncode, out.stdout) == (0, "numpy\nnumpy\n(2,) torch.Size([2])\n"), out.stderr
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    extras = tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]
    torch_extra = extras["optional-dependencies"]["torch"]
    assert "numpy" in [re.match(r"[\w.-]+", req).group() for req in torch_extra]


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


# ---------------------------------------------------------------------------
# A Tensor handed to a DLPack importer is shared as it is, without NumPy

def bf16(*values):
    """bfloat16 bytes of float32 values that bfloat16 holds exactly."""
    return b"".join(struct.pack("<f", v)[2:] for v in values)


def with_byte_offset():
    """A bfloat16 tensor whose elements start 4 bytes into its buffer, as a
    stream may say and the constructor cannot."""
    data = bf16(0, 0, 1, 2, 3)
    wire = bytearray(Tensor(data, quilix.bfloat16, [5]).descriptor.encode())
    struct.pack_into("<Q", wire, 20 + 8, 4)  # the byte offset, after the one extent
    struct.pack_into("<Q", wire, 20, 3)  # and three elements after it
    return streamed(bytes(wire), data)


SOURCES = {
    "row-major": lambda: Tensor(bf16(1, 2, 3, 4, 5, 6), quilix.bfloat16, [2, 3]),
    "column-major": lambda: Tensor(bf16(1, 2, 3, 4, 5, 6), quilix.bfloat16, [2, 3],
                                   layout=ColMajorLayout()),
    "strided": lambda: Tensor(bf16(1, 2, 3, 4, 5), quilix.bfloat16, [3],
                              layout=StridedLayout([2])),
    "0-d": lambda: Tensor(bf16(1.5), quilix.bfloat16, []),
    "empty": lambda: Tensor(b"", quilix.bfloat16, [2, 0]),
    "byte offset": with_byte_offset,
    "float16": lambda: Tensor(bytes(12), quilix.float16, [2, 3]),
    "quantized, two buffers": lambda: Tensor(bytes(64), quilix.int8, [8, 8],
                                             aux_buffers=[struct.pack("<8f", *range(8))],
                                             quantization=PerChannelAffine.symmetric(0, 1)),
}

IMPORTERS = {
    "asarray": quilix.asarray,
    "from_dlpack": quilix.from_dlpack,
    "from_torch": quilix.from_torch,
}


def buffers(t):
    return [quilix._test_store_bytes(t, i) for i in range(t.buffer_count)]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("importer", IMPORTERS)
def test_a_tensor_is_shared_as_it_is(importer, source):
    t = SOURCES[source]()
    for kwargs in ({}, {"copy": False}, {"copy": None}):
        u = IMPORTERS[importer](t, **kwargs)
        assert u is not t and u.descriptor == t.descriptor and u.dtype == t.dtype
        assert u.device == t.device and u.dtype is not t.dtype
        for i in range(t.buffer_count):
            assert store_address(u, i) == store_address(t, i)
            assert quilix._test_store_base(u, i) is t  # keeps the source alive
    copied = IMPORTERS[importer](t, copy=True)
    assert copied.descriptor == t.descriptor and buffers(copied) == buffers(t)
    for i in range(t.buffer_count):
        assert quilix._test_store_base(copied, i) is None
        if quilix._test_store_bytes(t, i):
            assert store_address(copied, i) != store_address(t, i)


WITHOUT_STRIDES = {
    "tiled": lambda: Tensor(bytes(64), quilix.float32, [4, 4], layout=TiledLayout([2, 2])),
    "morton": lambda: Tensor(bytes(64), quilix.float32, [4, 4], layout=MortonLayout([2, 2])),
    "hilbert": lambda: Tensor(bytes(64), quilix.float32, [4, 4], layout=HilbertLayout(2, 2)),
    "coo": coo,
    "csr": csr,
    "csc": csc,
    "csf": lambda: Tensor(bytes(8), quilix.float32, [2, 2, 2], layout=CsfLayout(2, [0, 1, 2]),
                          aux_buffers=[bytes(16), b"", b"", b"", b"", bytes(16)]),
    "block-paged": lambda: Tensor(bytes(96), quilix.float32, [4, 2, 3],
                                  layout=BlockPagedLayout(2, 2, 0, 1),
                                  aux_buffers=[b"", struct.pack("2I", 1, 0)]),
    "extension": lambda: Tensor(b"\x01", quilix.float32, [2, 2],
                                layout=PrivateExtensionLayout(0xF3, 7, b"ab")),
}


@pytest.mark.parametrize("layout", WITHOUT_STRIDES)
@pytest.mark.parametrize("importer", IMPORTERS)
def test_a_tensor_dlpack_cannot_describe_is_refused_as_its_export_refuses_it(importer, layout):
    t = WITHOUT_STRIDES[layout]()
    with pytest.raises(Exception) as exported:
        t.__dlpack__()
    with pytest.raises(Exception) as imported:
        IMPORTERS[importer](t)
    assert type(imported.value) is type(exported.value)
    assert str(imported.value) == str(exported.value)
    shared = quilix.from_quilix(t)  # the door that takes every layout
    assert shared.descriptor == t.descriptor and store_address(shared) == store_address(t)


def page_aligned():
    """A tensor over page-aligned memory, its row declaring alignment 4096,
    which that memory has."""
    t = quilix.from_numpy(np.frombuffer(mmap.mmap(-1, 2 * 4096), np.uint8))
    assert t.buffer_handles[0].alignment == 4096
    return t


@pytest.mark.parametrize("source", [page_aligned, lambda: page_aligned().buffer(0)],
                         ids=["borrowed array", "component view"])
@pytest.mark.parametrize("importer", IMPORTERS)
def test_a_copy_states_the_alignment_it_has(importer, source):
    t = source()
    shared = IMPORTERS[importer](t)
    assert store_address(shared) == store_address(t) and shared.descriptor == t.descriptor
    # A copy lies wherever the allocator put it: at most a few of them land
    # on a page boundary.
    for _ in range(8):
        copied = IMPORTERS[importer](t, copy=True)
        address = store_address(copied)
        (row,) = copied.buffer_handles
        assert row.alignment == min(4096, address & -address)
        assert capsule_buffers(copied.__quilix__()) == [(address, 8192, row.alignment)]


def test_a_shared_bfloat16_tensor_reads_back_its_values():
    t = Tensor(bf16(1, -2, 3.5, 0.25), quilix.bfloat16, [2, 2])
    for importer in IMPORTERS.values():
        assert importer(t).to_torch().tolist() == [[1, -2], [3.5, 0.25]]


def test_sharing_a_tensor_needs_no_numpy():
    code = (
        "import sys, struct\n"
        "sys.modules['numpy'] = None  # any import of it fails\n"
        "import quilix\n"
        "t = quilix.Tensor(bytes(12), quilix.bfloat16, [2, 3])\n"
        "for u in (quilix.asarray(t), quilix.from_dlpack(t), quilix.asarray(t, copy=True)):\n"
        "    assert u.descriptor == t.descriptor\n"
        "print('ok')\n"
    )
    out = run_fresh(code)
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")


@pytest.mark.parametrize("importer", IMPORTERS)
def test_a_shared_tensor_keeps_where_its_memory_lies(importer):
    function = IMPORTERS[importer]
    # A producer's device memory stays the producer's, on its device.
    placed = placed_on(Device("cuda", 0), bf16(1, 2), quilix.bfloat16, (2,))
    shared = function(placed)
    assert shared.device == placed.device
    assert shared.__dlpack_device__() == (2, 0)
    # A copy of memory the host may read is memory quilix holds, whatever
    # its label: it is not handed on as device memory.
    pinned = placed_on(Device("cuda", 0, "host_pinned"), bf16(1, 2), quilix.bfloat16, (2,))
    assert function(pinned).__dlpack_device__() == (3, 0)
    copied = function(pinned, copy=True)
    assert copied.device == pinned.device and buffers(copied) == [bf16(1, 2)]
    with pytest.raises(BufferError, match=r"^cannot export a tensor on .* quilix holds its bytes"):
        copied.__dlpack_device__()


@pytest.mark.parametrize("importer", IMPORTERS)
def test_a_misaligned_tensor_is_copied_under_the_copy_rule(importer):
    function = IMPORTERS[importer]
    t = placed_on(Device("cpu"), bf16(1, 2, 3), quilix.bfloat16, (3,), at=16)
    assert store_address(t) % 64 == 16
    copied = function(t)
    assert store_address(copied) % 64 == 0 and buffers(copied) == [bf16(1, 2, 3)]
    with pytest.raises(CopyRequiredError, match=r"^tensor is 16-byte aligned, below the 64-byte"):
        function(t, copy=False)


# ---------------------------------------------------------------------------
# A PyTorch tensor of any layout but strided meets PyTorch's own refusal,
# whatever its type: bfloat16, which crosses as its int16 view, included.

TORCH_LAYOUTS = {
    "sparse COO": lambda x: x.to_sparse(),
    "sparse CSR": lambda x: x.to_sparse_csr(),
    "mkldnn": lambda x: x.float().to_mkldnn(x.dtype),
}


@pytest.mark.parametrize("layout", TORCH_LAYOUTS)
@pytest.mark.parametrize("importer", ["from_torch", "from_dlpack"])
@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta state")
def test_a_bfloat16_tensor_of_another_layout_is_refused_as_its_float16_twin(importer, layout):
    def refusal(dtype):
        x = TORCH_LAYOUTS[layout](torch.tensor([[1.0, 0.0], [0.0, 2.0]], dtype=dtype))
        assert x.layout is not torch.strided and x.dtype == dtype
        with pytest.raises(BaseException) as info:
            IMPORTERS[importer](x)
        return type(info.value), str(info.value)

    assert refusal(torch.float16)[0] is BufferError
    assert refusal(torch.bfloat16) == refusal(torch.float16)


# ---------------------------------------------------------------------------
# What NumPy cannot take from a foreign producer is refused by quilix

class Rewritten:
    """A DLPack producer handing over what `change` makes of a uint8
    tensor's record: a foreign producer with another type, device or shape."""

    def __init__(self, change):
        self.source = Tensor(bytes(16), quilix.uint8, [16])
        self.change = change

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self, **kwargs):
        capsule = self.source.__dlpack__(**kwargs)
        name = capsule_name(capsule)
        record = ctypes.cast(capsule_pointer(capsule, name), ctypes.POINTER(RECORDS[name]))
        self.change(record.contents)
        return capsule


def setting(field, *values):
    """A change of the record's dl_tensor.<field> (or of its version)."""
    def change(record):
        if field == "version":
            record.version.major, record.version.minor = values
        elif field == "extent":
            record.dl_tensor.shape[0] = values[0]
        else:
            target = getattr(record.dl_tensor, field)
            if isinstance(target, int):
                setattr(record.dl_tensor, field, values[0])
            else:
                for (name, _), value in zip(target._fields_, values):
                    setattr(target, name, value)
    return change


def lacks_type(shown):
    return (UnsupportedError,
            f"{{}} does not support the DLPack element type {shown}: NumPy has no such dtype, "
            "and {} takes DLPack producers in through NumPy; convert the tensor in the framework "
            "that owns it first")


def off_host(shown):
    return (UnsupportedError,
            f"{{}} takes memory the host can read, but the producer's lies on {shown}; bring the "
            "tensor to the host in the framework that owns it first")


@pytest.mark.parametrize("change,refusal", [
    (setting("dtype", 4, 16, 1), lacks_type("bfloat16 (code 4, bits 16, lanes 1)")),
    (setting("dtype", 2, 8, 1), lacks_type("float8 (code 2, bits 8, lanes 1)")),
    (setting("dtype", 10, 8, 1), lacks_type("(code 10, bits 8, lanes 1)")),
    (setting("dtype", 5, 32, 1), lacks_type("complex32 (code 5, bits 32, lanes 1)")),
    (setting("dtype", 0, 4, 1), lacks_type("int4 (code 0, bits 4, lanes 1)")),
    (setting("dtype", 1, 8, 4), lacks_type("uint8x4 (code 1, bits 8, lanes 4)")),
    (setting("device", 2, 1), off_host("cuda device 1 (DLPack device (2, 1))")),
    (setting("device", 8, 0), off_host("metal device 0 (DLPack device (8, 0))")),
    (setting("device", 99, 0), off_host("DLPack device (99, 0)")),
    (setting("ndim", 65), (InvalidDescriptorError,
                           "invalid shape: rank 65 exceeds the maximum permitted rank of 64")),
    (setting("ndim", -1), (quilix.BufferError,
                           "the DLPack record handed to {} declares -1 dimensions")),
    (setting("extent", -5), (quilix.BufferError,
                             "the DLPack record handed to {} declares extent -5 in dimension 0")),
    (setting("version", 2, 0), (UnsupportedError, "{} reads DLPack 1.x records, but the "
                                                  "producer handed over version 2.0")),
    (setting("data", 2**63), (quilix.BufferError,
                              "the DLPack record handed to {} places 16 bytes at data "
                              "0x8000000000000000 + byte_offset 0, which reaches address 2**63 "
                              "or beyond, where no user-space memory lies")),
], ids=lambda v: "" if isinstance(v, tuple) else None)
@pytest.mark.parametrize("importer", ["from_dlpack", "from_torch"])
def test_what_numpy_cannot_take_is_refused_naming_it(importer, change, refusal):
    error, message = refusal
    producer = Rewritten(change)
    gc.collect()
    before = sys.getrefcount(producer.source)
    with pytest.raises(error) as info:
        IMPORTERS[importer](producer)
    assert type(info.value) is error and str(info.value) == message.format(importer, importer)
    del info
    gc.collect()
    after = sys.getrefcount(producer.source)
    assert after == before  # the refused capsule went back to its producer


@pytest.mark.parametrize("returned,shown", [(5, "'int'"), (None, "'NoneType'"),
                                            (f32(1).__quilix__(), "'quilix_tensor'")])
def test_a_dlpack_method_returning_no_dlpack_capsule(returned, shown):
    class Producer:
        def __dlpack_device__(self):
            return (1, 0)

        def __dlpack__(self, **kwargs):
            return returned

    with pytest.raises(quilix.BufferError) as info:
        quilix.from_dlpack(Producer())
    assert str(info.value) == ("__dlpack__() must return a 'dltensor_versioned' or 'dltensor' "
                               f"PyCapsule, got {shown}")


@pytest.mark.parametrize("change,dtype,values", [
    (setting("dtype", 6, 8, 1), quilix.bool, None),  # NumPy's one-byte bools, packed
    (setting("device", 3, 0), quilix.uint8, list(range(16))),  # pinned host memory
    (setting("device", 13, 0), quilix.uint8, list(range(16))),  # managed memory
])
def test_what_numpy_takes_still_goes_through(change, dtype, values):
    producer = Rewritten(change)
    producer.source = Tensor(bytes(range(16)), quilix.uint8, [16])
    t = quilix.from_dlpack(producer)
    assert t.dtype == dtype and t.shape == (16,)
    if values:
        assert list(quilix._test_store_bytes(t, 0)) == values


# ---------------------------------------------------------------------------
# A foreign record whose address, shape or strides cannot describe memory is
# refused before NumPy makes an array of it, so no byte is read. Before, a
# wrapped misaligned address was copied from and ended the process, so the
# cases run in a child interpreter (see isolated).

FLOAT32, FLOAT64, UINT8 = (2, 32), (2, 64), (1, 8)
TOP = 2**64
ONE_FLOAT64 = heap(bytes(8))
WRAPS = "which reach past the signed 64-bit offsets NumPy computes with"
UNMAPPED = "which reaches address 2**63 or beyond, where no user-space memory lies"


def record_refused(producer, fault):
    for importer in ("from_dlpack", "from_torch"):
        with pytest.raises(quilix.BufferError) as info:
            IMPORTERS[importer](producer)
        assert str(info.value) == f"the DLPack record handed to {importer} {fault}"


MALFORMED = {
    "an address wrapping to a misaligned one": (
        Producer(TOP - 60, [4], FLOAT32, byte_offset=64),
        "places 16 bytes at data 0xFFFFFFFFFFFFFFC4 + byte_offset 64, which wraps past the end "
        "of the address space"),
    "an address wrapping to an aligned one": (
        Producer(TOP - 64, [4], FLOAT32, byte_offset=128),
        "places 16 bytes at data 0xFFFFFFFFFFFFFFC0 + byte_offset 128, which wraps past the end "
        "of the address space"),
    "elements running past the end": (
        Producer(TOP - 8, [4], FLOAT32),
        "places 16 bytes at data 0xFFFFFFFFFFFFFFF8 + byte_offset 0, which wraps past the end of "
        "the address space"),
    "a wrapping legacy record": (
        Producer(TOP - 60, [4], FLOAT32, byte_offset=64, versioned=False),
        "places 16 bytes at data 0xFFFFFFFFFFFFFFC4 + byte_offset 64, which wraps past the end "
        "of the address space"),
    "NULL data with elements": (
        Producer(None, [2, 3], FLOAT32),
        "has a NULL data pointer for the 6 elements of shape (2, 3)"),
    "extents past 2**63 bytes": (
        Producer(None, [2**62], FLOAT32),
        "declares shape (4611686018427387904,) of 4-byte elements, which multiply past the "
        "signed 64-bit sizes NumPy computes with"),
    "a zero extent among extents past 2**63 bytes": (
        Producer(None, [2] * 63 + [0], FLOAT32),
        f"declares shape ({'2, ' * 63}0) of 4-byte elements, which multiply past the signed "
        "64-bit sizes NumPy computes with"),
    # NumPy multiplies strides out in signed 64 bits, where a product that
    # wraps makes elements far apart look C-contiguous: element 1 of the
    # next case lies (2**61 + 1) * 8 bytes on, which NumPy took for 8, and
    # the import read 16 bytes of an 8-byte block.
    "a stride whose bytes wrap onto the next element": (
        Producer(ONE_FLOAT64, [2], FLOAT64, strides=[2**61 + 1]),
        f"declares strides (2305843009213693953,) for shape (2,) of 8-byte elements, {WRAPS}"),
    "a negative stride whose bytes wrap onto the next element": (
        Producer(ONE_FLOAT64, [2], FLOAT64, strides=[1 - 2**61]),
        f"declares strides (-2305843009213693951,) for shape (2,) of 8-byte elements, {WRAPS}"),
    "a wrapping stride in a legacy record": (
        Producer(ONE_FLOAT64, [2], FLOAT64, strides=[2**61 + 1], versioned=False),
        f"declares strides (2305843009213693953,) for shape (2,) of 8-byte elements, {WRAPS}"),
    "strides whose reaches add up past 2**63": (
        Producer(ONE_FLOAT64, [2, 2], UINT8, strides=[2**62, 2**62]),
        f"declares strides ({2**62}, {2**62}) for shape (2, 2) of 1-byte elements, {WRAPS}"),
    "strides reaching 2**62 each way": (
        Producer(ONE_FLOAT64, [2, 2], UINT8, strides=[2**62, -2**62]),
        f"declares strides ({2**62}, {-2**62}) for shape (2, 2) of 1-byte elements, {WRAPS}"),
    "a stride reaching past the end of the address space": (
        Producer(TOP - 64, [2], UINT8, strides=[100]),
        "places 101 bytes at data 0xFFFFFFFFFFFFFFC0 + byte_offset 0, which wraps past the end "
        "of the address space"),
    "a negative stride reaching below address 0": (
        Producer(64, [2], UINT8, byte_offset=35, strides=[-100]),
        "places its elements from byte -100 to byte 1 of data 0x0000000000000040 + byte_offset "
        "35, which wraps below the start of the address space"),
    # No process has memory at or above 2**63: such a record was taken, and
    # the first read of it ended the process.
    "a last byte at address 2**63": (
        Producer(2**62, [2**62 + 1], UINT8),
        f"places {2**62 + 1} bytes at data 0x4000000000000000 + byte_offset 0, {UNMAPPED}"),
    "a byte_offset of 2**63 on a real block": (
        Producer(ONE_FLOAT64, [1], FLOAT64, byte_offset=2**63),
        f"places 8 bytes at data 0x{ONE_FLOAT64:016X} + byte_offset {2**63}, {UNMAPPED}"),
}
MALFORMED_RUNS = [functools.partial(record_refused, *case) for case in MALFORMED.values()]


@pytest.fixture(scope="module")
def malformed_outcomes():
    return isolated.outcomes("test_asarray", "MALFORMED_RUNS", len(MALFORMED))


@pytest.mark.parametrize("index", range(len(MALFORMED)), ids=list(MALFORMED))
def test_a_record_that_cannot_describe_memory_is_refused(malformed_outcomes, index):
    assert malformed_outcomes[index] is None, malformed_outcomes[index]


@pytest.mark.parametrize("importer", ["from_dlpack", "from_torch"])
def test_strides_within_reach_are_taken_as_numpy_sees_them(importer):
    function = IMPORTERS[importer]
    sixteen = heap(bytes(range(16)))
    # Strides in step with the shape describe the one run of bytes it covers,
    # and the stride of an extent of one is never taken, however large.
    for shape, strides in (([2, 8], [8, 1]), ([4, 1, 4], [4, 2**62, 1]), ([1], [-2**63])):
        t = function(Producer(sixteen, shape, UINT8, strides=strides))
        assert t.shape == tuple(shape), strides
        assert quilix._test_store_bytes(t, 0) == bytes(range(t.size)), strides
    # Elements that lie apart, or in reverse, are read by no one.
    for strides, offset in (([2], 0), ([-1], 8)):
        with pytest.raises(UnsupportedError, match=r"^from_numpy requires a C-contiguous"):
            function(Producer(sixteen, [4], UINT8, byte_offset=offset, strides=strides))


@pytest.mark.parametrize("importer", ["from_dlpack", "from_torch"])
def test_a_record_whose_last_byte_lies_just_below_2_63_is_taken(importer):
    # Borrowed and never read, so a forged address serves.
    t = IMPORTERS[importer](Producer(2**63 - 64, [64], UINT8), copy=False)
    assert t.shape == (64,) and store_address(t) == 2**63 - 64


# A record the checks take may still be too large to copy: its copy then
# fails as any allocation the system refuses does, whatever its size. The
# address 1 is misaligned, so the default copies too, and leaves every size
# up to 2**63 - 1 within the address space.
@pytest.mark.parametrize("nbytes", [2**63 - 64, 2**63 - 63, 2**63 - 1])
@pytest.mark.parametrize("copy", [None, True])
@pytest.mark.parametrize("importer", ["from_dlpack", "from_torch"])
def test_a_copy_no_allocation_can_hold_is_a_memory_error(importer, copy, nbytes):
    with pytest.raises(MemoryError) as info:
        IMPORTERS[importer](Producer(1, [nbytes], UINT8), copy=copy)
    assert type(info.value) is MemoryError


def test_a_refusal_outlives_a_producer_whose_deleter_is_python_code():
    # NumPy hands the record back while the refusal is on its way out, and
    # the ctypes deleter, run with it pending, would take it for its own.
    producer = Producer(heap(bytes(17)) + 1, [16], UINT8)
    with pytest.raises(CopyRequiredError, match=r"^array is 1-byte aligned"):
        quilix.from_dlpack(producer, copy=False)


@pytest.mark.parametrize("shape,dtype", [
    ([0], FLOAT32),
    ([2] * 62 + [0], (1, 8)),  # 2**62 bytes of nonzero extents: NumPy sizes them
    ([0, 2**30, 2**30], FLOAT32),
])
def test_an_empty_record_is_an_empty_tensor_whatever_its_address(shape, dtype):
    for data in (None, 64, 2**63, TOP - 64):
        t = quilix.from_dlpack(Producer(data, shape, dtype))
        assert t.shape == tuple(shape) and t.buffer_handles[0].byte_size == 0

"""The __quilix__ capsule protocol: Tensor.__quilix__ and from_quilix.

Foreign producers and consumers are played through ctypes against the C
functions the extension module itself exports, as another extension would
call them."""

import ctypes
import doctest
import gc
import mmap
import struct
import sys
import weakref
from ctypes import byref, c_char_p, c_int32, c_uint64, c_void_p

import numpy as np
import pytest

import quilix
from quilix import BufferError, CsrLayout, InvalidDescriptorError, Tensor, UnsupportedError
from support import (capi, capsule_buffers, csr, placed_on, saved_and_loaded, store_address,
                     streamed_back, tensor_hooks)

# ---------------------------------------------------------------------------
# The C interface and the capsule functions through ctypes

lib = capi

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.argtypes = [c_void_p, c_char_p, c_void_p]
capsule_new.restype = ctypes.py_object
capsule_set_context = ctypes.pythonapi.PyCapsule_SetContext
capsule_set_context.argtypes = [ctypes.py_object, c_void_p]
capsule_set_context.restype = ctypes.c_int
capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.argtypes = [ctypes.py_object]
capsule_name.restype = c_char_p
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.argtypes = [ctypes.py_object, c_char_p]
capsule_pointer.restype = c_void_p
capsule_context = ctypes.pythonapi.PyCapsule_GetContext
capsule_context.argtypes = [ctypes.py_object]
capsule_context.restype = c_void_p

# Capsules keep a pointer to their name, so the names live as long as the module.
NAMES = {name: ctypes.create_string_buffer(name)
         for name in (b"quilix_tensor", b"dltensor", b"\xffbad")}

BufferRelease = ctypes.CFUNCTYPE(None, c_void_p, c_void_p)
ContextRelease = ctypes.CFUNCTYPE(None, c_void_p)
releases = {"buffer": 0, "context": 0}
on_buffer_release = BufferRelease(lambda data, ctx: releases.__setitem__("buffer",
                                                                         releases["buffer"] + 1))
on_context_release = ContextRelease(lambda user: releases.__setitem__("context",
                                                                      releases["context"] + 1))


def ok(status):
    assert status == 0, status


class Foreign:
    """A producer written against the C interface alone: its buffers are
    ctypes arrays it owns, each with a counting release callback, and its
    context a counting release callback."""

    def __init__(self, descriptor, payloads, abi=4, name=b"quilix_tensor", context=True):
        self.memory = [ctypes.create_string_buffer(p, len(p) or 1) for p in payloads]
        self.sizes = [len(p) for p in payloads]
        self.descriptor, self.abi, self.name, self.context = descriptor, abi, name, context

    def __quilix__(self):
        lst = c_void_p()
        ok(lib.quilix_buffer_list_new(len(self.memory), byref(lst)))
        for mem, size in zip(self.memory, self.sizes):
            buf = c_void_p()
            ok(lib.quilix_buffer_from_ptr(ctypes.addressof(mem), size, 64 if size else 1, 0, 0, 0,
                                          ctypes.cast(on_buffer_release, c_void_p), None,
                                          byref(buf)))
            ok(lib.quilix_buffer_list_push(lst, buf))
        # No destructor: what a refusal before consumption leaves behind is
        # freed by free_unconsumed().
        capsule = capsule_new(lst, NAMES[self.name], None)
        if self.context:
            ctx = c_void_p()
            ok(lib.quilix_tensor_context_new(self.abi, self.descriptor, len(self.descriptor), None,
                                             ctypes.cast(on_context_release, c_void_p),
                                             byref(ctx)))
            assert capsule_set_context(capsule, ctx) == 0
        self.last = capsule
        return capsule

    def free_unconsumed(self):
        lst = c_void_p(capsule_pointer(self.last, capsule_name(self.last)))
        ctx = c_void_p(capsule_context(self.last))
        ok(lib.quilix_buffer_list_destroy(byref(lst)))
        ok(lib.quilix_tensor_context_destroy(byref(ctx)))


@pytest.fixture
def counted():
    """The release counters, zeroed, checked to settle after the test."""
    releases.update(buffer=0, context=0)
    yield releases
    gc.collect()


class Returning:
    """An object whose __quilix__ hands back a prepared value."""

    def __init__(self, value):
        self.value = value

    def __quilix__(self):
        return self.value


def dense():
    return Tensor(struct.pack("6f", *range(6)), quilix.float32, [2, 3])


# ---------------------------------------------------------------------------
# Round trip


@pytest.mark.parametrize("make", [
    dense,
    lambda: Tensor(b"", quilix.float32, [0, 4]),
    lambda: Tensor(bytes(3), quilix.dtype.int4, [5]),
    csr,
    lambda: Tensor(bytes(8), quilix.float32, [None, 2]),
    lambda: Tensor(bytes(6), quilix.uint8, [2, 3], quantization=quilix.PerTensorAffine(0.5, 3),
                   shard=quilix.Shard([4, 3], [2, 0]),
                   statistics=quilix.Statistics(value_mean=1.0, value_stddev=2.0)),
], ids=["dense", "empty", "int4", "csr", "dynamic", "sections"])
def test_round_trip_shares_every_buffer(make):
    t = make()
    u = quilix.from_quilix(t)
    assert u.descriptor == t.descriptor
    assert (u.shape, u.dtype, u.layout) == (t.shape, t.dtype, t.layout)
    for i in range(t.buffer_count):
        assert store_address(u, i) == store_address(t, i)
        assert quilix._test_store_bytes(u, i) == quilix._test_store_bytes(t, i)
    assert u.dtype is not t.dtype


def test_capsule_contents_as_a_native_consumer_reads_them():
    t = Tensor(b"", quilix.float32, [0], aux_buffers=[bytes(100)])
    capsule = t.__quilix__()
    assert capsule_name(capsule) == b"quilix_tensor"
    ctx = capsule_context(capsule)
    seen = capsule_buffers(capsule)
    assert len(seen) == 2
    # The empty main buffer still has an address, and declares alignment 1.
    assert seen[0][0] != 0 and seen[0][1:] == (0, 1)
    assert seen[1] == (store_address(t, 1), 100, 64)
    abi, data, length = c_int32(), c_void_p(), c_uint64()
    ok(lib.quilix_tensor_context_abi_version(ctx, byref(abi)))
    ok(lib.quilix_tensor_context_descriptor(ctx, byref(data), byref(length)))
    assert abi.value == 4
    assert ctypes.string_at(data, length.value) == t.descriptor.encode()


@pytest.mark.parametrize("read", [saved_and_loaded, streamed_back])
def test_a_capsule_promises_only_the_alignment_a_pointer_has(read):
    # A row of alignment 4096, over memory that has it.
    t = quilix.from_numpy(np.frombuffer(mmap.mmap(-1, 4096), np.uint8))
    ((_, _, promised),) = capsule_buffers(t.__quilix__())
    assert promised == t.buffer_handles[0].alignment == 4096
    # Read back, the row is the format's record and keeps 4096, while the
    # bytes lie in a copy aligned to 64 and possibly more.
    back = read(t)
    assert back.descriptor == t.descriptor
    ((address, size, promised),) = capsule_buffers(back.__quilix__())
    assert (address, size) == (store_address(back), 4096)
    assert promised == min(4096, address & -address)
    # The capsule's descriptor still carries the row, so a consumer builds
    # the same tensor.
    assert quilix.from_quilix(back).descriptor == t.descriptor


def test_a_producers_memory_goes_on_with_the_producers_promise():
    t = placed_on(quilix.Device("cpu"), bytes(4), at=16)
    ((address, _, promised),) = capsule_buffers(t.__quilix__())
    assert address % 64 == 16 and promised == 64


def test_stream_is_accepted_and_ignored():
    t = dense()
    for capsule in (t.__quilix__(None), t.__quilix__(stream=7), t.__quilix__(object())):
        assert capsule_name(capsule) == b"quilix_tensor"
    with pytest.raises(TypeError):
        t.__quilix__(1, 2)


@pytest.mark.parametrize("kind, memory_class", [("cpu", "host_pinned"), ("cuda", "unified")])
def test_device_id_is_not_carried(kind, memory_class):
    t = Tensor(bytes(8), quilix.float32, [2], quilix.Device(kind, 3, memory_class))
    u = quilix.from_quilix(t)
    assert (u.device.kind, u.device.device_id, u.device.memory_class) == (kind, 0, memory_class)


def test_from_quilix_twice_and_passed_on():
    t = dense()
    first, second = quilix.from_quilix(t), quilix.from_quilix(t)
    passed_on = quilix.from_quilix(quilix.from_quilix(first))
    del t, first
    gc.collect()
    assert store_address(second) == store_address(passed_on)
    assert quilix._test_store_bytes(passed_on, 0) == struct.pack("6f", *range(6))


# ---------------------------------------------------------------------------
# Consumption and names


def test_consuming_renames_and_a_second_use_is_refused():
    capsule = dense().__quilix__()
    holder = Returning(capsule)
    u = quilix.from_quilix(holder)
    assert capsule_name(capsule) == b"used_quilix_tensor"
    with pytest.raises(BufferError, match=r"^quilix_tensor capsule has already been consumed; "
                                          r"call __quilix__\(\) again to get a fresh capsule$"):
        quilix.from_quilix(holder)
    del capsule, holder
    gc.collect()
    # The renamed capsule's destructor left the list alone: the tensor's
    # memory is still the producer's.
    assert quilix._test_store_bytes(u, 0) == struct.pack("6f", *range(6))


@pytest.mark.parametrize("value, shown", [
    (5, "null or not a capsule"),
    (None, "null or not a capsule"),
    (capsule_new(ctypes.addressof(NAMES[b"dltensor"]), NAMES[b"dltensor"], None), "dltensor"),
    (capsule_new(ctypes.addressof(NAMES[b"\xffbad"]), NAMES[b"\xffbad"], None), "\ufffdbad"),
])
def test_objects_that_are_not_our_capsule(value, shown):
    with pytest.raises(BufferError,
                       match=rf"^expected a 'quilix_tensor' PyCapsule, got '{shown}'$"):
        quilix.from_quilix(Returning(value))


def test_objects_without_the_protocol():
    with pytest.raises(TypeError, match=r"^argument does not support the __quilix__ protocol; "
                                        r"use hasattr\(obj, '__quilix__'\) to check"):
        quilix.from_quilix(5)

    class Broken:
        @property
        def __quilix__(self):
            raise KeyError("looked up")

    class Raising:
        def __quilix__(self):
            raise ValueError("producer failed")

    with pytest.raises(KeyError):
        quilix.from_quilix(Broken())
    with pytest.raises(ValueError, match="producer failed"):
        quilix.from_quilix(Raising())


@pytest.mark.parametrize("abi, shown", [(3, "3"), (-1, "4294967295")])
def test_abi_mismatch_leaves_the_capsule_unconsumed(counted, abi, shown):
    producer = Foreign(dense().descriptor.encode(), [bytes(24)], abi=abi)
    with pytest.raises(UnsupportedError, match=(
            rf"^ABI version mismatch: capsule was produced with quilix ABI v{shown}, this "
            r"consumer has ABI v4; ensure producer and consumer use the same quilix build$")):
        quilix.from_quilix(producer)
    assert capsule_name(producer.last) == b"quilix_tensor"
    assert counted == {"buffer": 0, "context": 0}
    producer.free_unconsumed()
    assert counted == {"buffer": 1, "context": 1}


def test_capsule_without_context_is_malformed(counted):
    producer = Foreign(b"", [bytes(24)], context=False)
    with pytest.raises(BufferError,
                       match=r"^quilix_tensor capsule is malformed \(null list or context\)$"):
        quilix.from_quilix(producer)
    assert capsule_name(producer.last) == b"quilix_tensor"
    producer.free_unconsumed()


# ---------------------------------------------------------------------------
# Foreign producers: refusals after consumption release everything once


def composite_head_bytes():
    part = Tensor(bytes(8), quilix.float32, [2])
    return quilix.Composite("group", shape=[2], dtype=quilix.float32,
                            members=[part]).descriptor.encode()


@pytest.mark.parametrize("descriptor, payloads, error, message", [
    (b"QLIX garbage", [bytes(24)], InvalidDescriptorError, r"^failed to decode descriptor: "),
    (b"", [bytes(24)], InvalidDescriptorError, r"^failed to decode descriptor: "),
    (dense().descriptor.encode(), [bytes(24), bytes(8)], InvalidDescriptorError,
     r"^capsule carries 2 buffers but its descriptor declares 1$"),
    (dense().descriptor.encode(), [bytes(20)], BufferError,
     r"^buffer too small: need at least 24 bytes for 6 elements of float32, got 20$"),
    (composite_head_bytes(), [], BufferError, r"^quilix_tensor capsule carries no buffers$"),
    # The buffers' own sizes are judged, whatever the descriptor's rows say.
    (csr().descriptor.encode(), [bytes(8), bytes(8), bytes(24)], BufferError,
     r"^buffer 1 \(col_indices\) is 8 bytes, but this csr layout implies at least 16$"),
], ids=["garbage", "no-bytes", "count", "short", "no-buffers", "short-indices"])
def test_refusals_after_consumption(counted, descriptor, payloads, error, message):
    producer = Foreign(descriptor, payloads)
    with pytest.raises(error, match=message):
        quilix.from_quilix(producer)
    gc.collect()
    assert capsule_name(producer.last) == b"used_quilix_tensor"
    assert counted == {"buffer": len(payloads), "context": 1}
    del producer
    gc.collect()
    assert counted == {"buffer": len(payloads), "context": 1}


def test_foreign_buffers_are_released_only_when_the_tensor_is_gone(counted):
    t = csr()
    payloads = [quilix._test_store_bytes(t, i) for i in range(3)]
    producer = Foreign(t.descriptor.encode(), payloads)
    u = quilix.from_quilix(producer)
    del producer
    gc.collect()
    # A producer may free its memory in these callbacks: none may run while
    # the tensor borrows it.
    assert counted == {"buffer": 0, "context": 0}
    assert u.layout == CsrLayout(2)
    assert [quilix._test_store_bytes(u, i) for i in range(3)] == payloads
    del u
    gc.collect()
    assert counted == {"buffer": 3, "context": 1}


# ---------------------------------------------------------------------------
# Lifetimes of the producing tensor


def test_an_unconsumed_capsule_holds_one_reference():
    t = dense()
    before = sys.getrefcount(t)
    capsule = t.__quilix__()
    assert sys.getrefcount(t) == before + 1
    del capsule
    assert sys.getrefcount(t) == before


def test_an_unconsumed_capsule_released_during_an_exception():
    t = dense()
    before = sys.getrefcount(t)
    try:
        capsule = t.__quilix__()
        raise LookupError("in flight")
    except LookupError as e:
        del capsule
        assert str(e) == "in flight"
    assert sys.getrefcount(t) == before


def test_the_producer_lives_as_long_as_the_consumer():
    t = dense()
    before = sys.getrefcount(t)
    u = quilix.from_quilix(t)
    view = u.buffer(0)
    del u
    gc.collect()
    assert sys.getrefcount(t) > before
    del view
    gc.collect()
    assert sys.getrefcount(t) == before


@tensor_hooks
def test_a_capsule_from_a_temporary_tensor():
    numpy = pytest.importorskip("numpy")
    with quilix.aligned_allocator():  # borrowed, not copied
        memory = numpy.array([0.5, 1.5, 2.5, 3.5, 4.5, 5.5], numpy.float32)
    alive = weakref.ref(memory)

    class Wrapper:
        # Asked for the capsule, it gives up its memory to a tensor that
        # nothing else holds and hands out that tensor's capsule: the
        # consumer alone can keep the tensor alive.
        def __init__(self, memory):
            self.memory = memory

        def __quilix__(self):
            memory = self.__dict__.pop("memory")
            return quilix.from_numpy(memory, copy=False).__quilix__()

    wrapper = Wrapper(memory)
    del memory
    u = quilix.from_quilix(wrapper)
    del wrapper
    gc.collect()
    assert alive() is not None
    with quilix.aligned_allocator():
        for _ in range(100):  # would reuse freed memory of the same size
            numpy.full(6, 9.0, numpy.float32)
    assert quilix._test_store_bytes(u, 0) == struct.pack("6f", 0.5, 1.5, 2.5, 3.5, 4.5, 5.5)
    del u
    gc.collect()
    assert alive() is None


def test_an_object_holding_the_tensor_of_its_own_capsule_is_collected():
    class Wrapper:
        def __init__(self):
            self.tensor = dense()

        def __quilix__(self):
            return self.tensor.__quilix__()

    wrapper = Wrapper()
    wrapper.view = quilix.from_quilix(wrapper)
    alive = weakref.ref(wrapper)
    del wrapper
    gc.collect()
    assert alive() is None


def test_protocol_signatures():
    assert quilix.from_quilix.__text_signature__ == "(obj)"
    assert Tensor.__quilix__.__text_signature__ == "($self, stream=None)"


def test_from_quilix_docstring_example_runs():
    [test] = doctest.DocTestFinder().find(quilix.from_quilix, "from_quilix", globs={"quilix": quilix})
    assert test.examples
    result = doctest.DocTestRunner().run(test)
    assert result.failed == 0

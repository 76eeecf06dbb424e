"""aligned_allocator and AlignedAllocatorCtx against the installed NumPy."""

import contextvars
import ctypes
import gc
import threading

import numpy
import pytest
from numpy._core import multiarray

import quilix
from quilix import AlignedAllocatorCtx, UnsupportedError, aligned_allocator

ALREADY_ACTIVE = (
    "this quilix.aligned_allocator() is already active; call it again to nest, "
    "rather than re-entering the same object"
)
MAX_REQUEST = (1 << 63) - 128


@pytest.fixture(autouse=True)
def own_context():
    """Each test runs in a copy of the current context, and NumPy keeps its
    handler in a context variable: a test that leaves a handler installed
    cannot leak it into the next one."""
    yield
    assert multiarray.get_handler_name() == "default_allocator"


def in_fresh_context(fn):
    return contextvars.copy_context().run(fn)


def handler_name(arr=None):
    return multiarray.get_handler_name() if arr is None else multiarray.get_handler_name(arr)


def address(arr):
    return arr.__array_interface__["data"][0]


ALLOCATIONS = [
    ("zeros", lambda: numpy.zeros(1 << 20, dtype=numpy.float32)),
    ("empty", lambda: numpy.empty((3, 5), dtype=numpy.int16)),
    ("ones_one_byte", lambda: numpy.ones(1, dtype=numpy.uint8)),
    ("arange", lambda: numpy.arange(1000)),
    ("copy", lambda: numpy.asarray([1.0, 2.0, 3.0]).copy()),
    ("result", lambda: numpy.arange(100.0) * 2),
    ("empty_array", lambda: numpy.empty(0)),
]


@pytest.mark.parametrize("make", [m for _, m in ALLOCATIONS], ids=[n for n, _ in ALLOCATIONS])
def test_arrays_made_inside_the_block_are_64_byte_aligned(make):
    def run():
        with aligned_allocator():
            arr = make()
            assert handler_name() == "quilix_aligned"
            assert handler_name(arr) == "quilix_aligned"
            assert address(arr) % 64 == 0
        assert handler_name() == "default_allocator"

    in_fresh_context(run)


def test_arrays_outlive_the_block_and_resize_and_free_through_the_handler():
    def run():
        with aligned_allocator():
            grown = numpy.arange(10, dtype=numpy.int64)
            shrunk = numpy.arange(100_000, dtype=numpy.int64)
            same_block = numpy.arange(5, dtype=numpy.int8)
            cycle = [numpy.full(4096, 7, dtype=numpy.uint8)]
            cycle.append(cycle)
        # NumPy keeps the handler with each array, so these go through our
        # realloc and free although the block has ended; a header read wrong
        # would move the wrong bytes or free a pointer the C library never
        # handed out.
        grown.resize(200_000, refcheck=False)
        assert handler_name(grown) == "quilix_aligned"
        assert address(grown) % 64 == 0
        assert (grown[:10] == numpy.arange(10)).all() and (grown[10:] == 0).all()
        shrunk.resize(3, refcheck=False)
        assert list(shrunk) == [0, 1, 2] and address(shrunk) % 64 == 0
        same_block.resize(7, refcheck=False)
        assert list(same_block) == [0, 1, 2, 3, 4, 0, 0]
        del grown, shrunk, same_block, cycle
        gc.collect()

    in_fresh_context(run)
    # Arrays made after the block come from NumPy's own handler again.
    assert handler_name(numpy.zeros(3)) == "default_allocator"


def test_from_numpy_borrows_arrays_made_inside_the_block():
    def run():
        with aligned_allocator():
            arr = numpy.zeros(1 << 20, dtype=numpy.float32)
        t = quilix.from_numpy(arr, copy=False)
        shared = numpy.asarray(t)
        assert address(shared) == address(arr)
        arr[123] = 4.5
        del arr
        gc.collect()
        # The tensor keeps the array, and so the handler's block, alive.
        assert shared[123] == 4.5 and numpy.asarray(t)[123] == 4.5

    in_fresh_context(run)


def test_blocks_nest_and_each_restores_what_it_replaced():
    def run():
        outer = aligned_allocator()
        with outer:
            with aligned_allocator():
                assert handler_name() == "quilix_aligned"
            # The inner block restored the outer one's handler, not NumPy's.
            assert handler_name() == "quilix_aligned"
            assert address(numpy.ones(33, dtype=numpy.float32)) % 64 == 0
        assert handler_name() == "default_allocator"

    in_fresh_context(run)


def test_an_active_object_refuses_reentry_and_can_be_reused_after_its_block():
    def run():
        ctx = AlignedAllocatorCtx()
        with ctx:
            with pytest.raises(RuntimeError) as info:
                with ctx:
                    pass
            assert str(info.value) == ALREADY_ACTIVE
            # The refused entry changed nothing.
            assert handler_name() == "quilix_aligned"
        assert handler_name() == "default_allocator"
        with ctx as entered:
            assert entered is None
            assert handler_name() == "quilix_aligned"
        assert handler_name() == "default_allocator"
        # Exiting an inactive object does nothing and lets exceptions through.
        assert ctx.__exit__(None, None, None) is False
        assert handler_name() == "default_allocator"

    in_fresh_context(run)


def test_an_exception_in_the_block_propagates_and_the_handler_is_restored():
    def run():
        with pytest.raises(KeyError):
            with aligned_allocator():
                raise KeyError("inside")
        assert handler_name() == "default_allocator"

    in_fresh_context(run)


def test_the_handler_belongs_to_the_thread_and_context_that_entered():
    seen = {}

    def worker():
        seen["name"] = handler_name()

    def run():
        with aligned_allocator():
            thread = threading.Thread(target=worker)
            thread.start()
            thread.join()
            # A context copied inside the block sees the handler; entering a
            # block in such a copy does not reach back here.
            assert contextvars.copy_context().run(handler_name) == "quilix_aligned"
        contextvars.copy_context().run(aligned_allocator().__enter__)
        assert handler_name() == "default_allocator"

    in_fresh_context(run)
    assert seen["name"] == "default_allocator"


def test_dropping_an_active_object_leaves_its_handler_installed():
    def run():
        ctx = aligned_allocator()
        ctx.__enter__()
        del ctx
        gc.collect()
        assert handler_name() == "quilix_aligned"
        assert address(numpy.zeros(17)) % 64 == 0

    in_fresh_context(run)


def test_numpy_older_than_1_22_is_refused_with_its_version(monkeypatch):
    monkeypatch.setattr(numpy, "__version__", "1.21.6")
    ctx = aligned_allocator()
    with pytest.raises(UnsupportedError) as info:
        ctx.__enter__()
    assert str(info.value) == (
        "quilix.aligned_allocator needs NumPy >= 1.22 for the pluggable data-memory "
        "allocator (NEP 49); this is NumPy 1.21.6"
    )
    monkeypatch.undo()
    # The refused object stayed inactive: it can be entered and exited normally.
    in_fresh_context(lambda: ctx.__enter__() or ctx.__exit__(None, None, None))


def test_class_surface():
    assert isinstance(aligned_allocator(), AlignedAllocatorCtx)
    assert aligned_allocator() is not aligned_allocator()
    assert aligned_allocator.__text_signature__ == "()"
    assert AlignedAllocatorCtx.__text_signature__ == "()"
    with pytest.raises(TypeError):
        AlignedAllocatorCtx(1)
    with pytest.raises(TypeError):
        aligned_allocator().__exit__(None, None)
    with pytest.raises(TypeError):
        type("Sub", (AlignedAllocatorCtx,), {})


# ---------------------------------------------------------------------------
# The handler record as NumPy sees it, reached through NumPy's own API table.

capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

Malloc = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
Calloc = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t)
Realloc = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
Free = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class Allocator(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("malloc", Malloc), ("calloc", Calloc),
                ("realloc", Realloc), ("free", Free)]


class Handler(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 127), ("version", ctypes.c_uint8),
                ("allocator", Allocator)]


@pytest.fixture
def handler():
    """The record NumPy holds while a block is active (PyDataMem_GetHandler
    is entry 305 of the API table)."""
    table = (ctypes.c_void_p * 306).from_address(capsule_pointer(multiarray._ARRAY_API, None))
    get_handler = ctypes.PYFUNCTYPE(ctypes.py_object)(table[305])

    def current():
        with aligned_allocator():
            return get_handler()

    capsule = in_fresh_context(current)
    record = Handler.from_address(capsule_pointer(capsule, b"mem_handler"))
    yield record
    del capsule


def test_handler_record_names_itself(handler):
    assert handler.name == b"quilix_aligned"
    assert handler.version == 1
    assert handler.allocator.ctx is None


def test_handler_functions_refuse_impossible_sizes_and_keep_old_blocks(handler):
    a = handler.allocator
    assert a.malloc(None, MAX_REQUEST + 1) is None
    assert a.malloc(None, (1 << 64) - 1) is None
    assert a.calloc(None, 1 << 32, 1 << 32) is None  # product overflows
    assert a.calloc(None, 1, MAX_REQUEST + 1) is None
    a.free(None, None, 123)  # nothing to free

    block = a.calloc(None, 16, 4)
    assert block % 64 == 0 and ctypes.string_at(block, 64) == bytes(64)
    ctypes.memmove(block, b"abcdefgh", 8)
    # A refused resize leaves the block valid and unchanged.
    assert a.realloc(None, block, MAX_REQUEST + 1) is None
    assert ctypes.string_at(block, 8) == b"abcdefgh"
    moved = a.realloc(None, block, 1 << 16)
    assert moved % 64 == 0 and ctypes.string_at(moved, 8) == b"abcdefgh"
    # The size NumPy passes to free is not trusted; the header decides.
    a.free(None, moved, 1)

    fresh = a.realloc(None, None, 10)  # NULL data: a plain allocation
    empties = [a.malloc(None, 0) for _ in range(3)]
    assert fresh % 64 == 0
    assert all(e and e % 64 == 0 for e in empties) and len(set(empties)) == 3
    for p in [fresh, *empties]:
        a.free(None, p, 0)

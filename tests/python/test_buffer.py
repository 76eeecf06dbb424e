import array
import gc
import sys
import weakref

import pytest

import quilix

pytestmark = pytest.mark.skipif(
    not hasattr(quilix, "_test_buffer_store"), reason="module built without test hooks"
)

# The two ways foreign memory becomes a store: through a held export of the
# object's buffer (the export is the owner), and with the object itself as
# the owner, as the array imports do.
HOOKS = ["view", "foreign"]


def store(hook, obj, copy=None, what="buffer"):
    fn = quilix._test_buffer_store if hook == "view" else quilix._test_borrow_foreign
    return fn(obj, copy, what=what)


def address_of(obj):
    np = pytest.importorskip("numpy")
    return np.frombuffer(obj, dtype=np.uint8).ctypes.data if len(memoryview(obj)) else 0


def placed(source, n, offset):
    """A memoryview of n bytes of `source` whose address is `offset` past a
    multiple of 64 (source must have n + 128 bytes)."""
    view = memoryview(source)
    start = (-address_of(view)) % 64 + offset
    window = view[start : start + n]
    assert n == 0 or address_of(window) % 64 == offset % 64
    return window


def pattern(n):
    return bytes(i * 7 % 251 for i in range(n))


def refused_message(what, alignment):
    return (
        f"{what} is {alignment}-byte aligned, below the 64-byte minimum the format requires; "
        "pass copy=None (the default) to copy it into an aligned allocation, or allocate the "
        "source inside a `with quilix.aligned_allocator():` block so no copy is needed"
    )


# --- owned storage ----------------------------------------------------------


@pytest.mark.parametrize(
    "n, block", [(0, 0), (1, 64), (63, 64), (64, 64), (65, 128), (100, 128), (2**63 - 64, 2**63 - 64)]
)
def test_owned_block_is_length_rounded_up_to_64(n, block):
    assert quilix._test_aligned_block_size(n) == block


@pytest.mark.parametrize("n", [2**63 - 63, 2**64 - 1])
def test_owned_block_beyond_signed_64_bit_is_an_internal_fault(n):
    with pytest.raises(BaseException) as info:
        quilix._test_aligned_block_size(n)
    assert type(info.value).__name__ == "InternalFault"
    assert str(n) in str(info.value)


@pytest.mark.parametrize("n", [0, 1, 63, 64, 100, 4097])
@pytest.mark.parametrize("source_type", [bytes, bytearray])
def test_owned_copy_is_aligned_with_zero_padding(n, source_type):
    source = source_type(pattern(n))
    info = quilix._test_buffer_store(source, copy=True)
    assert not info["borrowed"]
    assert info["length"] == n
    assert info["data"] == pattern(n)
    if n == 0:
        assert info["block_size"] == 0
        assert info["address"] != 0
    else:
        assert info["address"] % 64 == 0
        assert info["block_size"] == (n + 63) // 64 * 64
        assert info["address"] != address_of(source)
    assert info["padding"] == bytes(info["block_size"] - n)


# --- the copy rule ----------------------------------------------------------

BORROW, COPY = "borrow", "copy"


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize(
    "offset, copy, outcome",
    [
        (0x00, None, BORROW),
        (0x40, None, BORROW),
        (0x40, False, BORROW),
        (0x40, True, COPY),  # True copies even aligned memory
        (0x20, None, COPY),
        (0x20, True, COPY),
        (0x01, None, COPY),
        (0x20, False, 32),
        (0x30, False, 16),
        (0x08, False, 8),
        (0x04, False, 4),
        (0x02, False, 2),
        (0x01, False, 1),
        (0x3F, False, 1),
    ],
)
def test_copy_rule(hook, offset, copy, outcome):
    n = 200
    source = bytearray(pattern(n + 256))
    window = placed(source, n, offset)
    expected = bytes(window)
    if isinstance(outcome, int):
        with pytest.raises(quilix.CopyRequiredError) as info:
            store(hook, window, copy)
        assert str(info.value) == refused_message("buffer", outcome)
        return
    info = store(hook, window, copy)
    assert info["data"] == expected
    assert info["length"] == n
    if outcome == BORROW:
        assert info["borrowed"]
        assert info["address"] == address_of(window)
    else:
        assert not info["borrowed"]
        assert info["address"] != address_of(window)
        assert info["address"] % 64 == 0


@pytest.mark.parametrize("hook", HOOKS)
def test_refusal_names_the_source(hook):
    window = placed(bytearray(300), 100, 8)
    with pytest.raises(ValueError, match=r"^the NumPy array is 8-byte aligned, below"):
        store(hook, window, False, what="the NumPy array")


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("copy", [None, False])
@pytest.mark.parametrize("offset", [0, 1, 0x20])
def test_empty_foreign_buffer_is_borrowed_wherever_it_is(hook, copy, offset):
    window = placed(bytearray(200), 0, offset)
    info = store(hook, window, copy)
    assert info["borrowed"]
    assert info["length"] == 0
    assert info["data"] == b""


@pytest.mark.parametrize("hook", HOOKS)
def test_empty_foreign_buffer_with_copy_true_is_owned_and_lets_go_of_the_owner(hook):
    window = placed(bytearray(200), 0, 1)
    before = sys.getrefcount(window)
    info = store(hook, window, True)
    assert not info["borrowed"]
    assert info["length"] == 0
    assert info["block_size"] == 0
    assert sys.getrefcount(window) == before


# --- owners and exports -----------------------------------------------------


@pytest.mark.parametrize("hook", HOOKS)
def test_owner_reference_is_taken_only_by_a_borrow(hook):
    source = bytearray(pattern(400))
    for offset, copy, held in [(0, None, True), (0, True, False), (8, None, False), (8, False, False)]:
        window = placed(source, 100, offset)
        before = sys.getrefcount(window)
        try:
            info = store(hook, window, copy)
        except quilix.CopyRequiredError:
            info = None
        assert sys.getrefcount(window) == before + held, (offset, copy)
        del info
        assert sys.getrefcount(window) == before


@pytest.mark.parametrize("hook", HOOKS)
def test_borrowed_numpy_array_outlives_every_other_reference(hook):
    np = pytest.importorskip("numpy")
    big = np.arange(1024 + 128, dtype=np.uint8)
    start = (-big.ctypes.data) % 64
    window = big[start : start + 1024]
    expected = window.tobytes()
    alive = weakref.ref(big)

    info = store(hook, window, False)
    assert info["borrowed"]
    assert info["address"] == window.ctypes.data
    del big, window
    gc.collect()
    assert alive() is not None
    assert info["data"] == expected

    del info
    gc.collect()
    assert alive() is None


def test_copy_does_not_keep_the_source_alive():
    np = pytest.importorskip("numpy")
    big = np.arange(300, dtype=np.uint8)
    start = (-big.ctypes.data) % 64 + 1
    alive = weakref.ref(big)
    info = quilix._test_buffer_store(big[start : start + 100])
    assert not info["borrowed"]
    del big
    gc.collect()
    assert alive() is None
    assert info["data"] == bytes(range(start, start + 100))


def test_held_export_stops_the_exporter_from_resizing():
    source = bytearray(pattern(400))
    window = placed(source, 128, 0)
    info = quilix._test_buffer_store(window, copy=False)
    assert info["borrowed"]
    del window
    with pytest.raises(BufferError):
        source.append(1)  # the memory the store points at cannot move
    del info
    source.append(1)


@pytest.mark.parametrize("offset, copy", [(8, False), (8, None), (0, True)])
def test_export_is_given_back_when_not_borrowed(offset, copy):
    source = bytearray(pattern(400))
    window = placed(source, 128, offset)
    try:
        info = quilix._test_buffer_store(window, copy=copy)
    except quilix.CopyRequiredError:
        info = None
    window.release()  # raises BufferError if the store still held an export of it
    source.append(1)
    assert info is None or not info["borrowed"]


def borrowed_window(borrow):
    """A store borrowing an aligned window of a NumPy array no one else holds,
    and a weak reference to that array."""
    np = pytest.importorskip("numpy")
    big = np.zeros(256, dtype=np.uint8)
    start = (-big.ctypes.data) % 64
    info = borrow(big[start : start + 128], copy=False)
    assert info["borrowed"]
    return info, weakref.ref(big)


def test_release_without_the_interpreter_lock_is_deferred():
    info, alive = borrowed_window(quilix._test_buffer_store)
    gc.collect()

    assert quilix._test_release_store(info["store"], off_thread=True) is True
    assert alive() is not None  # queued, not dropped, and not lost
    quilix._test_parse_shape([])  # any entry through the binding layer drains the queue
    assert alive() is None


def test_release_on_the_calling_thread_is_immediate():
    info, alive = borrowed_window(quilix._test_borrow_foreign)
    assert quilix._test_release_store(info["store"]) is False
    assert alive() is None


def test_owned_store_released_off_thread():
    # A copy holds no Python reference, so releasing it without the lock
    # leaves nothing for the interpreter to finish; releasing twice is harmless.
    info = quilix._test_buffer_store(pattern(1000), copy=True)
    assert info["borrowed"] is False
    assert quilix._test_release_store(info["store"], off_thread=True) is False
    assert quilix._test_release_store(info["store"]) is False


# --- sources and access -----------------------------------------------------


def numpy_bytes(n, writable):
    np = pytest.importorskip("numpy")
    a = np.frombuffer(pattern(n), dtype=np.uint8).copy()
    a.flags.writeable = writable
    return a


SOURCES = {
    "bytes": (lambda n: pattern(n), True),
    "bytearray": (lambda n: bytearray(pattern(n)), False),
    "read-only memoryview": (lambda n: memoryview(bytearray(pattern(n))).toreadonly(), True),
    "array.array": (lambda n: array.array("B", pattern(n)), False),
    "numpy": (lambda n: numpy_bytes(n, True), False),
    "read-only numpy": (lambda n: numpy_bytes(n, False), True),
}


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("copy", [False, True])
@pytest.mark.parametrize("name", list(SOURCES))
def test_access_follows_the_source(hook, copy, name):
    make, read_only = SOURCES[name]
    window = placed(make(400), 200, 0)
    assert window.readonly == read_only
    info = store(hook, window, copy)
    assert info["borrowed"] == (not copy)
    assert info["read_only"] == read_only
    assert info["data"] == bytes(window)


@pytest.mark.parametrize("name", list(SOURCES))
def test_direct_sources_are_accepted(name):
    make, read_only = SOURCES[name]
    source = make(100)
    info = quilix._test_buffer_store(source)
    assert info["data"] == pattern(100)
    assert info["read_only"] == read_only
    if info["borrowed"]:
        assert info["address"] % 64 == 0


def test_multibyte_items_are_measured_in_bytes():
    source = array.array("d", [1.0, 2.0, 3.0])
    info = quilix._test_buffer_store(source, copy=True)
    assert info["length"] == 24
    assert info["data"] == source.tobytes()


def test_fortran_ordered_array_is_one_contiguous_run():
    np = pytest.importorskip("numpy")
    a = np.asfortranarray(np.arange(12, dtype=np.uint16).reshape(3, 4))
    info = quilix._test_buffer_store(a, copy=True)
    assert info["data"] == a.tobytes(order="F")


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("obj", [3, "text", [1, 2], None, memoryview(bytes(8))[::2]])
def test_non_buffers_are_refused(hook, obj):
    with pytest.raises(quilix.BufferError, match="^expected bytes, bytearray, or buffer-compatible object$"):
        store(hook, obj)


def test_non_contiguous_numpy_array_is_refused():
    np = pytest.importorskip("numpy")
    with pytest.raises(quilix.BufferError):
        quilix._test_buffer_store(np.arange(10, dtype=np.uint8)[::2])


@pytest.mark.parametrize("copy", [1, "yes", 0])
def test_copy_argument_is_none_or_bool(copy):
    with pytest.raises(TypeError) as info:
        quilix._test_buffer_store(b"x", copy)
    assert info.value.__notes__ == ["argument 'copy'"]

import pytest

import quilix
from quilix import BufferHandle, Device
from support import check_frozen_and_final, check_unordered

pytestmark = pytest.mark.skipif(
    not hasattr(quilix, "_test_buffer_handle"), reason="module built without test hooks"
)

SYNC_MODES = ["producer_synced", "event", "consumer_stream"]


def handle(byte_size=16, alignment=64, sync_mode=0, device=None, row_device=None):
    device = quilix.device.cpu if device is None else device
    return quilix._test_buffer_handle(byte_size, alignment, sync_mode, device, row_device)


def test_getters():
    device = Device("cuda", 3, "unified")
    h = handle(16, 64, 0, device)
    assert h.byte_size == 16
    assert h.alignment == 64
    assert h.sync_mode == "producer_synced"
    assert h.is_empty is False
    assert h.device is device
    assert h.device is h.device


@pytest.mark.parametrize("mode, name", list(enumerate(SYNC_MODES)), ids=SYNC_MODES)
def test_sync_mode_text(mode, name):
    assert handle(sync_mode=mode, device=Device("cuda")).sync_mode == name


@pytest.mark.parametrize("byte_size, empty", [(0, True), (1, False), (2**64 - 1, False)])
def test_is_empty(byte_size, empty):
    h = handle(byte_size=byte_size, alignment=1)
    assert h.is_empty is empty
    assert h.byte_size == byte_size


def test_repr():
    assert repr(handle(16, 64, 0)) == (
        "BufferHandle(byte_size=16, alignment=64, sync_mode='producer_synced', "
        "device=quilix.Device(kind='cpu', device_id=0, memory_class='standard'))"
    )
    assert repr(handle(0, 4096, 2, Device(0xF2, 7, "peer"))) == (
        "BufferHandle(byte_size=0, alignment=4096, sync_mode='consumer_stream', "
        "device=quilix.Device(kind='private' (0xF2), device_id=7, memory_class='peer'))"
    )


def test_reported_device_and_row_are_independent():
    # The handle reports the object it was built with, whatever the row says.
    reported = Device("cpu")
    h = handle(device=reported, row_device=Device("cuda", 0, "unified"))
    assert h.device is reported
    assert h == handle(device=Device("cuda", 5, "unified"))
    assert h != handle(device=reported)


def test_equal_rows_with_different_device_ids_compare_and_hash_alike():
    a = handle(device=Device("cuda", 0))
    b = handle(device=Device("cuda", 1))
    assert a.device != b.device
    assert a == b and not (a != b)
    assert hash(a) == hash(b)


@pytest.mark.parametrize(
    "other",
    [
        dict(byte_size=17),
        dict(alignment=128),
        dict(sync_mode=1),
        dict(device=Device("rocm")),
        dict(device=Device("cuda", 0, "host_pinned")),
        dict(device=Device(0xF3)),
        dict(device=Device("cuda", 0, 0xF5)),
    ],
)
def test_rows_that_differ_compare_unequal(other):
    base = dict(byte_size=16, alignment=64, sync_mode=0, device=Device("cuda"))
    a = handle(**base)
    b = handle(**{**base, **other})
    assert a != b and not (a == b)


def test_private_values_compare_by_their_raw_byte():
    assert handle(device=Device(0xF2)) == handle(device=Device(0xF2))
    assert handle(device=Device(0xF2)) != handle(device=Device(0xF3))
    assert hash(handle(device=Device(0xF2))) != hash(handle(device=Device(0xF3)))
    assert handle(device=Device("cuda", 0, 0xF1)) != handle(device=Device("cuda", 0, 0xF2))
    assert hash(handle(device=Device("cuda", 0, 0xF1))) != hash(handle(device=Device("cuda", 0, 0xF2)))


def test_comparison_with_other_objects_and_ordering():
    h = handle()
    assert (h == 5) is False
    assert (h != 5) is True
    assert (h == quilix.device.cpu) is False
    check_unordered(h)
    assert {h: 1}[handle(device=Device("cpu", 2))] == 1


# Fixed values: SipHash-1-3 under zero keys over byte_size (u64), alignment
# (u32), the device kind's index (u64, then the raw byte if private), the
# sync mode's index (u64), the memory class's index (u64, then the raw byte
# if private), all little-endian; the same in every process.
@pytest.mark.parametrize(
    "args, expected",
    [
        ((16, 64, 0, Device("cpu")), -7275240294093682958),
        ((0, 1, 1, Device("cuda", 1, "unified")), -3217829306576206793),
        ((4096, 4096, 2, Device(0xF2, 0, 0xF5)), 3950368520542633146),
    ],
)
def test_hash_values_are_fixed(args, expected):
    assert hash(handle(*args)) == expected


def test_not_constructible_and_frozen():
    with pytest.raises(TypeError):
        BufferHandle()
    with pytest.raises(TypeError):
        BufferHandle(16, 64, "producer_synced", quilix.device.cpu)
    h = handle()
    check_frozen_and_final(h, "byte_size", 32)
    assert h.byte_size == 16


def test_class_has_no_module_name():
    assert BufferHandle.__module__ == "builtins"
    assert BufferHandle.__doc__

import importlib
import inspect
import sys

import pytest

import quilix
from quilix import Device, InvalidDescriptorError
from support import check_frozen_and_final

KINDS = ["cpu", "cuda", "rocm", "metal", "vulkan", "webgpu", "hexagon", "level_zero", "opencl"]
MEMORY_CLASSES = ["standard", "host_pinned", "unified", "peer"]

ACCEPTED_KINDS = (
    "accepted: cpu, cuda, rocm, metal, vulkan, webgpu, hexagon, level_zero, opencl "
    "\u2014 or a wire byte, for a private tag in 0xF0-0xFE"
)
ACCEPTED_CLASSES = (
    "accepted: standard, host_pinned, unified, peer "
    "\u2014 or a wire byte, for a private class in 0xF0-0xFE"
)


@pytest.mark.parametrize("tag, kind", list(enumerate(KINDS)), ids=KINDS)
def test_constants_and_kinds(tag, kind):
    constant = getattr(quilix.device, kind)
    assert type(constant) is Device
    assert (constant.kind, constant.tag, constant.device_id) == (kind, tag, 0)
    assert (constant.memory_class, constant.memory_class_tag) == ("standard", 0)
    assert constant.is_private is False
    by_name, by_tag = Device(kind), Device(tag)
    assert by_name == constant and by_tag == constant
    assert by_name is not constant
    assert hash(by_name) == hash(by_tag) == hash(constant)
    assert repr(constant) == f"quilix.Device(kind='{kind}', device_id=0, memory_class='standard')"
    assert str(constant) == repr(constant)


@pytest.mark.parametrize("tag, name", list(enumerate(MEMORY_CLASSES)), ids=MEMORY_CLASSES)
def test_memory_classes(tag, name):
    by_name = Device("cuda", 1, name)
    by_tag = Device("cuda", 1, tag)
    assert by_name == by_tag and hash(by_name) == hash(by_tag)
    assert (by_name.memory_class, by_name.memory_class_tag) == (name, tag)
    assert repr(by_tag) == f"quilix.Device(kind='cuda', device_id=1, memory_class='{name}')"


def test_defaults_and_keywords():
    assert Device("cuda", None, None) == Device("cuda") == Device("cuda", 0, "standard")
    d = Device(kind="rocm", device_id=7, memory_class="peer")
    assert (d.kind, d.device_id, d.memory_class) == ("rocm", 7, "peer")
    assert Device("cuda", 2**31 - 1).device_id == 2**31 - 1
    assert repr(Device("cuda", 1, "unified")) == (
        "quilix.Device(kind='cuda', device_id=1, memory_class='unified')"
    )


@pytest.mark.parametrize("tag", [0xF0, 0xF2, 0xFE])
def test_private_kinds(tag):
    d = Device(tag)
    assert (d.kind, d.tag, d.is_private) == ("private", tag, True)
    assert repr(d) == (
        f"quilix.Device(kind='private' (0x{tag:02X}), device_id=0, memory_class='standard')"
    )
    assert d == Device(tag) and hash(d) == hash(Device(tag))


def test_private_values_compare_by_their_byte():
    assert Device(0xF1) != Device(0xF2)
    assert Device("cuda", 0, 0xF1) != Device("cuda", 0, 0xF2)
    d = Device("cuda", 0, 0xF1)
    assert (d.memory_class, d.memory_class_tag) == ("private", 0xF1)
    assert repr(d) == "quilix.Device(kind='cuda', device_id=0, memory_class='private' (0xF1))"


@pytest.mark.parametrize(
    "args, text",
    [
        ((0xFF,), "invalid device tag 0xFF: invalid device tag: 0xFF is permanently reserved"),
        ((9,), "invalid device tag 0x09: reserved device tag: 0x09 is reserved for future specification versions"),
        ((0xEF,), "invalid device tag 0xEF: reserved device tag: 0xEF is reserved for future specification versions"),
        (("CPU",), f"unknown device kind 'CPU'; {ACCEPTED_KINDS}"),
        (("private",), f"unknown device kind 'private'; {ACCEPTED_KINDS}"),
        (("",), f"unknown device kind ''; {ACCEPTED_KINDS}"),
        (("cpu\x00",), f"unknown device kind 'cpu\x00'; {ACCEPTED_KINDS}"),
        (("\udc80",), f"unknown device kind '\\udc80'; {ACCEPTED_KINDS}"),
        ((1.0,), "device kind must be a name or a wire byte, got float"),
        ((300,), "device kind must be a name or a wire byte, got int"),
        ((-1,), "device kind must be a name or a wire byte, got int"),
        ((2**70,), "device kind must be a name or a wire byte, got int"),
        ((None,), "device kind must be a name or a wire byte, got NoneType"),
        ((b"cpu",), "device kind must be a name or a wire byte, got bytes"),
        (("cuda", 0, "pinned"), f"unknown memory_class 'pinned'; {ACCEPTED_CLASSES}"),
        (("cuda", 0, "private"), f"unknown memory_class 'private'; {ACCEPTED_CLASSES}"),
        (("cuda", 0, 4), "invalid memory_class 0x04: reserved memory class: 0x04 is reserved for future specification versions"),
        (("cuda", 0, 0xFF), "invalid memory_class 0xFF: invalid memory class: 0xFF is permanently reserved"),
        (("cuda", 0, 2.0), "memory_class must be a name or a wire byte, got float"),
        (("cuda", 0, 256), "memory_class must be a name or a wire byte, got int"),
        (("cuda", -1), "device_id must be non-negative, got -1"),
        (("cuda", -(2**31)), "device_id must be non-negative, got -2147483648"),
        # The kind is checked before the memory class, the memory class before the index.
        (("bogus", -1, "bogus"), f"unknown device kind 'bogus'; {ACCEPTED_KINDS}"),
        (("cuda", -1, "bogus"), f"unknown memory_class 'bogus'; {ACCEPTED_CLASSES}"),
    ],
)
def test_refusals(args, text):
    with pytest.raises(InvalidDescriptorError) as info:
        Device(*args)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "args, exc",
    [
        (("cuda", 2**31), OverflowError),
        (("cuda", -(2**31) - 1), OverflowError),
        (("cuda", "0"), TypeError),
        (("cuda", 1.0), TypeError),
        # device_id is converted before the kind is looked at.
        (("bogus", "0"), TypeError),
    ],
)
def test_device_id_conversion(args, exc):
    with pytest.raises(exc) as info:
        Device(*args)
    assert info.value.__notes__ == ["argument 'device_id'"]


def test_argument_count():
    with pytest.raises(TypeError):
        Device()
    with pytest.raises(TypeError):
        Device("cpu", 0, "standard", 1)
    with pytest.raises(TypeError):
        Device("cpu", kind="cuda")
    with pytest.raises(TypeError):
        Device("cpu", index=0)


def test_equality_and_ordering():
    assert Device("cuda", 1) != Device("cuda", 2)
    assert Device("cuda", 0, "unified") != Device("cuda")
    assert Device("cuda") != Device("rocm")
    assert (Device("cpu") == "cpu") is False
    assert (Device("cpu") != "cpu") is True
    assert (Device("cpu") == 0) is False
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(NotImplementedError, match="^Device does not support ordering$"):
            eval(f"a {op} b", {"a": Device("cpu"), "b": Device("cuda")})
        with pytest.raises(TypeError):
            eval(f"a {op} 1", {"a": Device("cpu")})


def test_dict_key():
    assert {Device("cpu"): 1}[quilix.device.cpu] == 1
    assert len({Device("cuda", 1), Device(1, 1), Device("cuda", 1, 0)}) == 1


# Expected values of the documented mix, computed once outside the module:
# (kind byte * 0x9E3779B1) ^ 0x9E3779B97F4A7C15 ^ (class byte * 0x85EBCA77) ^ device_id
@pytest.mark.parametrize(
    "args, value",
    [
        (("cpu",), -7046029254386353131),
        (("cuda",), -7046029252738873948),
        (("cuda", 1, "unified"), -7046029256879861429),
        (("opencl", 7, "peer"), -7046029243113607425),
        ((0xF2,), -7046029858098678457),
        (("cuda", 0, 0xF1), -7046029192306843741),
        ((0xFE, 2**31 - 1, 0xFE), -7046029358992073626),
    ],
)
def test_hash_values(args, value):
    assert hash(Device(*args)) == value


def test_class_traits():
    assert Device.__module__ == "builtins"
    assert Device.__text_signature__ == "(kind, device_id=None, memory_class=None)"
    assert str(inspect.signature(Device)) == "(kind, device_id=None, memory_class=None)"
    d = Device("cpu")
    check_frozen_and_final(d, "device_id", 3)
    assert d.device_id == 0


def test_submodule():
    sub = quilix.device
    assert sub.__name__ == "device"
    assert sub.__all__ == KINDS
    assert sys.modules["quilix.device"] is sub
    assert importlib.import_module("quilix.device") is sub
    import quilix.device as by_import
    from quilix.device import cuda

    assert by_import is sub
    assert cuda is sub.cuda
    for kind in KINDS:
        assert not hasattr(quilix, kind)

"""Checks, stand-ins and small tensors shared by several test modules."""

import ctypes
import inspect
import mmap
import operator
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
from ctypes import POINTER, byref, c_char_p, c_int32, c_uint8, c_uint32, c_uint64, c_void_p

import pytest

import quilix
from quilix import CooLayout, CscLayout, CsrLayout, InvalidDescriptorError, Tensor


def fresh_interpreter(code, *args, prefix=()):
    """The command line and environment that run `code` (with `args` in
    sys.argv[1:]) in a new interpreter that imports this quilix, behind the
    command `prefix` when one is given."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(quilix.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    return [*prefix, sys.executable, "-c", code, *args], env


def run_fresh(code, *args, prefix=(), **kwargs):
    """Runs `code` in a new interpreter that imports this quilix, and returns
    the completed process (stdout and stderr as text)."""
    command, env = fresh_interpreter(code, *args, prefix=prefix)
    return subprocess.run(command, env=env, capture_output=True, text=True, **kwargs)


def interrupt_child(setup, wait, *args):
    """Runs `setup` and then `wait` in a new interpreter, sends it SIGINT once
    it waits, and returns the finished process and how long it took to end
    after the signal."""
    # A child started from a shell's background job inherits SIGINT ignored,
    # and an interpreter then installs no handler: put back the one a
    # terminal's Ctrl-C meets.
    code = ("import os, signal, sys, threading, quilix\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            f"{setup}\nprint('waiting', flush=True)\n{wait}\n")
    command, env = fresh_interpreter(code, *args)
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "waiting\n", child.stderr.read()
        time.sleep(0.3)  # well inside the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        return child, out, err, time.monotonic() - sent
    finally:
        child.kill()
        child.wait()


# Code for a fresh interpreter: peak() is its peak resident memory in bytes.
# VmHWM, since ru_maxrss carries the parent's peak over fork and exec and so
# hides any growth below it.
PEAK_MEMORY = (
    "def peak():\n"
    "    for line in open('/proc/self/status'):\n"
    "        if line.startswith('VmHWM:'):\n"
    "            return int(line.split()[1]) * 1024\n"
)


class Index:
    """An int-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def check_conversion_failure(make, error, param):
    """make() fails converting an argument: the conversion's own exception,
    never InvalidDescriptorError, noted with the parameter's name (no note is
    looked at when param is None)."""
    with pytest.raises(error) as info:
        make()
    assert not isinstance(info.value, InvalidDescriptorError)
    if param is not None:
        assert info.value.__notes__ == [f"argument '{param}'"]


def check_layout(make, getters, text):
    """make() builds a layout whose getters answer `getters` (value and type),
    whose repr is `text`, and which equals a second one made the same way."""
    layout = make()
    for name, value in getters.items():
        got = getattr(layout, name)
        assert got == value and type(got) is type(value), name
    assert repr(layout) == text
    assert layout == make()


def check_frozen_and_final(obj, getter, value):
    """Neither the getter `getter` (set to `value`) nor a new attribute can be
    set on obj, and obj's class cannot be subclassed."""
    with pytest.raises(AttributeError):
        setattr(obj, getter, value)
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (type(obj),), {})


def check_unordered(obj):
    """Every ordering comparison of obj with itself raises TypeError."""
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(obj, obj)


def check_unhashable(obj):
    """obj can be neither hashed nor kept in a set, and the refusal names its
    class."""
    message = rf"^unhashable type: '{type(obj).__name__}'$"
    with pytest.raises(TypeError, match=message):
        hash(obj)
    with pytest.raises(TypeError, match=message):
        {obj}


# ---------------------------------------------------------------------------
# Tensors

tensor_hooks = pytest.mark.skipif(
    not hasattr(quilix, "_test_store_address"), reason="module built without test hooks"
)


# The fuzz corpora's builders of descriptors, files and streams, for inputs
# made from the format's own bytes.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz"))


def streamed(descriptor, *buffers):
    """The one tensor a stream of `descriptor` (wire bytes) and its buffers
    reads back as: a record as a reader hands it out, with whatever device
    and sync modes its rows declare."""
    (t,) = quilix.StreamReader(descriptor + b"".join(buffers))
    return t


def saved_and_loaded(t):
    """`t` saved to a file and loaded back, as `load` hands it out."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "t.qlix")
        quilix.save(path, {"t": t})
        return quilix.load(path)["t"]


def streamed_back(t):
    """`t` written to a stream and read back, as StreamReader hands it out."""
    w = quilix.StreamWriter()
    w.write(t)
    w.finish()
    (back,) = quilix.StreamReader(w.getvalue())
    return back


def at_offset(values, offset=0, dtype=None):
    """A C-contiguous NumPy array of `values` (as `dtype`) whose data lies
    `offset` bytes past a 64-byte boundary."""
    import numpy

    arr = numpy.asarray(values, dtype=dtype)
    raw = numpy.zeros(arr.nbytes + 128, dtype=numpy.uint8)
    start = (offset - raw.ctypes.data) % 64
    out = raw[start : start + arr.nbytes].view(arr.dtype).reshape(arr.shape)
    out[...] = arr
    return out


def store_address(t, index=0):
    """The address of the memory a tensor's buffer `index` is stored in."""
    return quilix._test_store_address(t, index)


def q(*values):
    """uint64 values as bytes."""
    return struct.pack(f"{len(values)}Q", *values)


# The three sparse matrices of two float32 values 1.5 and 2.5: COO and CSR
# of shape (2, 2) on the diagonal, CSC of shape (2, 3).
def coo():
    return Tensor(struct.pack("2f", 1.5, 2.5), quilix.float32, [2, 2], layout=CooLayout(2),
                  aux_buffers=[q(0, 0, 1, 1)])


def csr():
    return Tensor(struct.pack("2f", 1.5, 2.5), quilix.float32, [2, 2], layout=CsrLayout(2),
                  aux_buffers=[q(0, 1), q(0, 1, 2)])


def csc():
    return Tensor(struct.pack("2f", 1.5, 2.5), quilix.float32, [2, 3], layout=CscLayout(2),
                  aux_buffers=[q(0, 1), q(0, 1, 2, 2)])


def check_function_face(name, signature, summary):
    """quilix.<name> is a module function with this text signature whose
    docstring begins with the summary line."""
    fn = getattr(quilix, name)
    assert fn.__module__ == "quilix"
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.splitlines()[0] == summary


def check_new_tensor(t, dtype, shape, data, device_kind="cpu"):
    """t is what a creation function makes: a dense row-major tensor of
    `dtype` and `shape` owning one buffer that holds exactly `data`, 64-byte
    aligned (alignment 1 when empty), on a fresh device with device_id 0."""
    assert t.dtype == dtype and t.dtype is not dtype  # a fresh Dtype object
    assert t.shape == shape
    assert isinstance(t.layout, quilix.RowMajorLayout)
    assert t.buffer_count == 1
    (handle,) = t.buffer_handles
    assert handle.byte_size == len(data)
    assert handle.alignment == (64 if data else 1)
    assert handle.sync_mode == "producer_synced"
    assert handle.device.kind == t.device.kind == device_kind
    assert t.device.device_id == 0
    assert quilix._test_store_base(t, 0) is None  # owned, never borrowed
    if data:
        assert store_address(t) % 64 == 0
    assert quilix._test_store_bytes(t, 0) == data


# ---------------------------------------------------------------------------
# The C interface through ctypes, as an extension written against its header
# alone calls it.

capi = ctypes.CDLL(quilix.__file__)
for name, args in {
    "quilix_buffer_from_ptr": [c_void_p, c_uint64, c_uint32, c_uint8, c_uint8, c_uint8, c_void_p,
                               c_void_p, POINTER(c_void_p)],
    "quilix_buffer_list_new": [c_uint64, POINTER(c_void_p)],
    "quilix_buffer_list_push": [c_void_p, c_void_p],
    "quilix_buffer_list_len": [c_void_p, POINTER(c_uint64)],
    "quilix_buffer_list_get": [c_void_p, c_uint64, POINTER(c_void_p)],
    "quilix_buffer_list_destroy": [POINTER(c_void_p)],
    "quilix_buffer_data_ptr": [c_void_p, POINTER(c_void_p)],
    "quilix_buffer_byte_size": [c_void_p, POINTER(c_uint64)],
    "quilix_buffer_alignment": [c_void_p, POINTER(c_uint32)],
    "quilix_tensor_context_new": [c_int32, c_char_p, c_uint64, c_void_p, c_void_p,
                                  POINTER(c_void_p)],
    "quilix_tensor_context_abi_version": [c_void_p, POINTER(c_int32)],
    "quilix_tensor_context_descriptor": [c_void_p, POINTER(c_void_p), POINTER(c_uint64)],
    "quilix_tensor_context_destroy": [POINTER(c_void_p)],
}.items():
    getattr(capi, name).argtypes = args
    getattr(capi, name).restype = c_int32

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.argtypes = [c_void_p, c_char_p, c_void_p]
_capsule_new.restype = ctypes.py_object
_capsule_set_context = ctypes.pythonapi.PyCapsule_SetContext
_capsule_set_context.argtypes = [ctypes.py_object, c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.argtypes = [ctypes.py_object, c_char_p]
_capsule_pointer.restype = c_void_p
# A capsule keeps a pointer to its name.
_CAPSULE_NAME = ctypes.create_string_buffer(b"quilix_tensor")


def capsule_buffers(capsule):
    """(address, byte size, alignment) of each buffer of a "quilix_tensor"
    capsule, as a native consumer reads them."""
    lst, n = _capsule_pointer(capsule, b"quilix_tensor"), c_uint64()
    assert capi.quilix_buffer_list_len(lst, byref(n)) == 0
    seen = []
    for i in range(n.value):
        buf, data, size, align = c_void_p(), c_void_p(), c_uint64(), c_uint32()
        assert capi.quilix_buffer_list_get(lst, i, byref(buf)) == 0
        assert capi.quilix_buffer_data_ptr(buf, byref(data)) == 0
        assert capi.quilix_buffer_byte_size(buf, byref(size)) == 0
        assert capi.quilix_buffer_alignment(buf, byref(align)) == 0
        seen.append((data.value or 0, size.value, align.value))
    return seen


class Placed:
    """A producer of the capsule protocol, written against the C interface
    alone, whose memory lies on `device` as its descriptor says: how a device
    library hands its memory in. (The bytes are host memory all the same, so
    a test may look at them; Unreadable's cannot be looked at.) Its memory starts `at` bytes
    past a 64-byte boundary, and it hands over the first `handed` bytes of
    `data` (all of them by default) while its descriptor's row declares
    them all."""

    def __init__(self, device, data=bytes(4), dtype=quilix.float32, shape=(1,), at=0,
                 handed=None, **tensor_args):
        self.descriptor = Tensor(data, dtype, list(shape), device=device,
                                 **tensor_args).descriptor.encode()
        self.kept = []  # what holds the memory
        self.buffers = [self.place(data, at)]
        self.buffers += [self.place(aux, 0) for aux in tensor_args.get("aux_buffers", ())]
        self.address = self.buffers[0][0]
        if handed is not None:
            self.buffers[0] = (self.address, handed)

    def place(self, data, at):
        """(address, size) of memory holding `data`, `at` bytes past a
        64-byte boundary."""
        memory = ctypes.create_string_buffer(len(data) + 128)
        self.kept.append(memory)
        address = ctypes.addressof(memory) + (at - ctypes.addressof(memory)) % 64
        ctypes.memmove(address, data, len(data))
        return address, len(data)

    def __quilix__(self):
        lst, ctx = c_void_p(), c_void_p()
        assert capi.quilix_buffer_list_new(len(self.buffers), byref(lst)) == 0
        for address, size in self.buffers:
            buf = c_void_p()
            assert capi.quilix_buffer_from_ptr(address, size, 64, 0, 0, 0, None, None,
                                               byref(buf)) == 0
            assert capi.quilix_buffer_list_push(lst, buf) == 0
        assert capi.quilix_tensor_context_new(4, self.descriptor, len(self.descriptor), None, None,
                                              byref(ctx)) == 0
        capsule = _capsule_new(lst, _CAPSULE_NAME, None)
        assert _capsule_set_context(capsule, ctx) == 0
        return capsule


def placed_on(device, *args, **kwargs):
    """A tensor over a producer's memory that lies on `device`."""
    return quilix.from_quilix(Placed(device, *args, **kwargs))


_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = c_void_p
_libc.mmap.argtypes = [c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                       ctypes.c_long]
_libc.munmap.argtypes = [c_void_p, ctypes.c_size_t]
_PROT_NONE = 0  # the mmap module names every protection but this one


class Unreadable(Placed):
    """A producer like Placed whose memory the host cannot touch at all, as
    real device memory is not: a mapping with no access, so any read or
    write of it ends the process. Cases that hand it in run in a child
    interpreter (see isolated). Its bytes are never there to be read, so
    `data` only sizes them."""

    def place(self, data, at):
        length = max(len(data), 1) + at % 64
        address = _libc.mmap(None, length, _PROT_NONE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
                             -1, 0)
        assert address not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
        self.kept.append((address, length))
        return address + at % 64, len(data)

    def __del__(self):
        for address, length in self.kept:
            _libc.munmap(address, length)


class Forwarding:
    """An object whose __quilix__ hands on the capsule of what it wraps (a
    tensor, a producer or another Forwarding): how a framework's own tensor
    type passes quilix's capsule on."""

    def __init__(self, inner):
        self.inner = inner

    def __quilix__(self, stream=None):
        return self.inner.__quilix__()

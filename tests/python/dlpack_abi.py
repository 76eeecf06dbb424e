"""The DLPack ABI as a consumer written in C sees it, through ctypes: the
records inside the capsules, and taking a capsule over as the protocol
prescribes."""

import ctypes


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DLManagedTensor._fields_ = [
    ("dl_tensor", DLTensor),
    ("manager_ctx", ctypes.c_void_p),
    ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))),
]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    pass


DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion),
    ("manager_ctx", ctypes.c_void_p),
    ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensorVersioned))),
    ("flags", ctypes.c_uint64),
    ("dl_tensor", DLTensor),
]

READ_ONLY, IS_COPIED = 1, 2

capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
set_capsule_name = ctypes.pythonapi.PyCapsule_SetName
set_capsule_name.argtypes = [ctypes.py_object, ctypes.c_char_p]

# The capsule keeps a pointer to its name, so the renamed names live here.
USED = {b"dltensor": b"used_dltensor", b"dltensor_versioned": b"used_dltensor_versioned"}
RECORDS = {b"dltensor": DLManagedTensor, b"dltensor_versioned": DLManagedTensorVersioned}


def take(capsule):
    """Consumes a capsule as the DLPack protocol prescribes: reads its record
    and renames it, so the record is the consumer's to delete."""
    name = capsule_name(capsule)
    record = ctypes.cast(capsule_pointer(capsule, name), ctypes.POINTER(RECORDS[name])).contents
    set_capsule_name(capsule, USED[name])
    return record


_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]


def heap(data):
    """The address of a copy of `data` in a block of exactly its size from
    the C allocator, where a sanitizer reports a read past its end. Never
    freed: a consumer may borrow it for the rest of the process."""
    address = _libc.malloc(len(data))
    ctypes.memmove(address, data, len(data))
    return address


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

# What a Producer handed out lives for the process: a consumer reads the
# deleter out of the record whenever it lets its array go, and the memory
# may be borrowed for as long.
_handed_out = []
_DELETERS = {kind: dict(kind._fields_)["deleter"](lambda managed: None)
             for kind in RECORDS.values()}


class Producer:
    """A DLPack producer written against the ABI alone, whose record says
    exactly what it is given, right or wrong, as a native library's may:
    `data` an address (None for NULL), `dtype` a (code, bits) pair, `strides`
    in elements or None. `versioned=False` hands out a legacy "dltensor"
    capsule."""

    def __init__(self, data, shape, dtype=(1, 8), byte_offset=0, strides=None, device=(1, 0),
                 versioned=True):
        self.data, self.shape, self.dtype = data, list(shape), dtype
        self.byte_offset, self.strides, self.device = byte_offset, strides, device
        self.versioned = versioned

    def __dlpack_device__(self):
        return self.device

    def __dlpack__(self, **kwargs):
        shape = (ctypes.c_int64 * len(self.shape))(*self.shape)
        strides = None if self.strides is None else (ctypes.c_int64 * len(self.strides))(
            *self.strides)
        tensor = DLTensor(self.data, DLDevice(*self.device), len(self.shape),
                          DLDataType(*self.dtype, 1), shape, strides, self.byte_offset)
        kind = DLManagedTensorVersioned if self.versioned else DLManagedTensor
        record = kind(dl_tensor=tensor, deleter=_DELETERS[kind])
        if self.versioned:
            record.version = DLPackVersion(1, 0)
        _handed_out.append((record, shape, strides))
        name = next(name for name, kind_of in RECORDS.items() if kind_of is kind)
        return _capsule_new(ctypes.addressof(record), name, None)

"""A short tour of quilix: tensors over your own bytes, their descriptors,
layouts, composites, the text form, and memory shared with NumPy and
PyTorch."""

import struct

import numpy as np
import torch

import quilix


def main() -> None:
    print(f"quilix {quilix.__version__}")

    # A tensor over six float32 values; the bytes are copied once into
    # 64-byte-aligned storage the tensor owns.
    data = struct.pack("6f", 1, 2, 3, 4, 5, 6)
    t = quilix.Tensor(data, quilix.float32, [2, 3])
    print(repr(t))
    print("shape", t.shape, "dtype", t.dtype, "device", t.device)

    # The descriptor is what the tensor declares about itself; it encodes to
    # a self-delimiting byte string and decodes back to an equal record.
    d = t.descriptor
    wire = d.encode()
    print(d, f"encodes to {len(wire)} bytes; round trip equal:", quilix.Descriptor.decode(wire) == d)

    # A sparse tensor: CSR needs values, column indices and row pointers.
    values = struct.pack("2f", 7, 8)
    cols = struct.pack("2Q", 0, 1)
    rows = struct.pack("3Q", 0, 1, 2)
    csr = quilix.Tensor(values, quilix.float32, [2, 2], aux_buffers=[cols, rows],
                        layout=quilix.CsrLayout(nnz=2))
    print(repr(csr))
    with quilix.print_options(sparse_display="content"):
        print(repr(csr))

    # Two halves of an 8x8 tensor, assembled as one partition composite.
    half = bytes(8 * 4 * 4)
    left = quilix.Tensor(half, quilix.float32, [8, 4], shard=quilix.Shard([8, 8], [0, 0]))
    right = quilix.Tensor(half, quilix.float32, [8, 4], shard=quilix.Shard([8, 8], [0, 4]))
    comp = quilix.Composite("partition", shape=[8, 8], dtype=quilix.float32, members=[left, right])
    print(repr(comp))

    # A NumPy array enters without a copy when its memory is 64-byte aligned,
    # which every array allocated inside aligned_allocator() is ...
    with quilix.aligned_allocator():
        arr = np.arange(12, dtype=np.float32).reshape(3, 4)
    shared = quilix.from_numpy(arr, copy=False)
    print("from_numpy shares the array's memory:", np.shares_memory(np.asarray(shared), arr))

    # ... and leaves through DLPack: PyTorch writes into that same memory.
    pt = torch.from_dlpack(shared)
    pt[0, 0] = 42.0
    print("written through PyTorch, seen by NumPy:", arr[0, 0])

    # Every failure is one of the module's exception types.
    try:
        quilix.Tensor(bytes(20), quilix.float32, [2, 3])
    except quilix.BufferError as e:
        print("refused:", e)


if __name__ == "__main__":
    main()

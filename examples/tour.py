"""A short tour of quilix: tensors over your own bytes, their descriptors,
layouts, composites, the text form, memory shared with NumPy through its
array and DLPack protocols, and tensors saved to a file and sent through a
stream. It needs NumPy and nothing else besides quilix."""

import os
import struct
import tempfile

import numpy as np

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

    # ... and leaves through DLPack (PyTorch's torch.from_dlpack takes it the
    # same way): a write through the view lands in that same memory.
    view = np.from_dlpack(shared)
    view[0, 0] = 42.0
    print("written through DLPack, seen by the array:", arr[0, 0])

    # Every failure is one of the module's exception types.
    try:
        quilix.Tensor(bytes(20), quilix.float32, [2, 3])
    except quilix.BufferError as e:
        print("refused:", e)


def files_and_streams() -> None:
    """Save a dict of NumPy-made tensors with metadata to a file, load it
    back, write and read a stream, and check that every byte came back."""
    rng = np.random.default_rng(0)
    arrays = {
        "layer.weight": rng.standard_normal((4, 8), dtype=np.float32),
        "layer.bias": np.arange(8, dtype=np.float32),
    }
    tensors = {name: quilix.from_numpy(a) for name, a in arrays.items()}

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "model.qlix")
        # The buffers are written straight from the tensors' memory, with the
        # interpreter lock released; an existing file is replaced only once
        # the new one is complete.
        quilix.save(path, tensors, kv={"epoch": 3, "lr": 1e-3, "tags": ["tour", "demo"]})
        loaded = quilix.load(path)
        print("loaded", {name: t.shape for name, t in loaded.items()}, "from",
              os.path.getsize(path), "bytes")
        print("metadata", quilix.load_kv(path))
        print("only the bias:", list(quilix.load(path, names=["layer.bias"])))

    # A stream is frames back to back, read one item at a time: here in
    # memory; a path, a pipe or a socket work the same way.
    with quilix.StreamWriter() as writer:
        for t in loaded.values():
            writer.write(t)
    wire = writer.getvalue()
    streamed = {name: t for name, t in zip(loaded, quilix.StreamReader(wire))}
    print(f"streamed {len(streamed)} tensors in {len(wire)} bytes")

    # Every byte survived both trips, into storage NumPy can view in place.
    same = all(np.asarray(streamed[name]).tobytes() == a.tobytes() for name, a in arrays.items())
    assert same
    print("bytes match:", same)


if __name__ == "__main__":
    main()
    files_and_streams()

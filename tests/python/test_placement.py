"""Memory a producer placed on a device: quilix passes it on with its device,
and where the host cannot read it, refuses every path that would read, copy
or write its bytes before touching them.

The producer's memory in the cases below is a mapping with no access at all
(support.Unreadable), standing in for device memory: a read of it ends the
process, so those cases run in child interpreters (see isolated)."""

import ctypes
import functools
import os
import struct
import tempfile

import numpy as np
import pytest
import torch

import isolated
import quilix
from dlpack_abi import take
from quilix import Composite, CsrLayout, Device, StreamReader, StreamWriter, Tensor, \
    UnsupportedError
from support import Forwarding, Unreadable, placed_on, q, saved_and_loaded, tensor_hooks

pytestmark = tensor_hooks

f32 = quilix.float32
CUDA = Device("cuda")
VALUES = struct.pack("6f", *range(6))


def refusal(device):
    return (f"the bytes of this tensor lie on {device!r}, which the host cannot read; bring the "
            "tensor to the host in the framework that owns it, then hand it to quilix again")


ARRAY_REFUSAL = ("__array__ requires a CPU tensor; non-CPU tensors cannot be converted to NumPy "
                 "without a device\u2192host copy")


def unreadable(device=CUDA):
    return quilix.from_quilix(Unreadable(device, VALUES, f32, [2, 3]))


def unreadable_csr():
    return quilix.from_quilix(Unreadable(CUDA, struct.pack("2f", 1.5, 2.5), f32, [2, 2],
                                         layout=CsrLayout(2), aux_buffers=[q(0, 1), q(0, 1, 2)]))


def exported(t, **kwargs):
    """(data address, DLPack device) of t's export, its record deleted."""
    record = take(t.__dlpack__(max_version=(1, 0), **kwargs))
    dl = record.dl_tensor
    out = dl.data, (dl.device.device_type, dl.device.device_id)
    record.deleter(ctypes.pointer(record))
    return out


def raises(call, message, error=UnsupportedError):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message, str(info.value)


def group(*members):
    return Composite("group", shape=[len(members)], dtype=f32, members=list(members))


def readable():
    return Tensor(struct.pack("f", 7), f32, [1])


# ---------------------------------------------------------------------------
# Paths that read a tensor's bytes, each refused before it touches them.

def refused_by_writers(make):
    t = make()
    message = refusal(t.device)
    w = StreamWriter()
    for item in (t, group(readable(), t), group(group(t))):
        raises(lambda: w.write(item), message)
    # Nothing reached the stream: the writer goes on as if never asked.
    w.write(readable())
    w.finish()
    assert [back.buffer_count for back in StreamReader(w.getvalue())] == [1]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "t.qlix")
        for tensors in ({"ok": readable(), "t": t}, {"g": group(readable(), t)}):
            raises(lambda: quilix.save(path, tensors), message)
            assert not os.listdir(folder)


def refused_by_copies(make):
    t = make()
    message = refusal(t.device)
    for call in (lambda: t.__dlpack__(max_version=(1, 0), copy=True),
                 lambda: t.__dlpack__(copy=True),
                 lambda: t.__dlpack__(max_version=(1, 0), dl_device=(1, 0), copy=True),
                 lambda: np.from_dlpack(t, copy=True),
                 lambda: np.from_dlpack(t, device="cpu", copy=True),
                 lambda: quilix.asarray(t, copy=True),
                 lambda: quilix.from_dlpack(t, copy=True),
                 lambda: quilix.from_torch(t, copy=True)):
        raises(call, message)
    raises(lambda: np.asarray(t), ARRAY_REFUSAL)


def misaligned_refused_where_the_copy_rule_copies():
    t = quilix.from_quilix(Unreadable(CUDA, VALUES, f32, [2, 3], at=16))
    for importer in (quilix.asarray, quilix.from_dlpack, quilix.from_torch):
        raises(lambda: importer(t), refusal(t.device))
        raises(lambda: importer(t, copy=False), "tensor is 16-byte aligned, below the 64-byte "
               "minimum the format requires; pass copy=None (the default) to copy it into an "
               "aligned allocation, or allocate the source inside a `with "
               "quilix.aligned_allocator():` block so no copy is needed",
               quilix.CopyRequiredError)


def shown_without_values(make):
    t = make()
    metadata = f"quilix.Tensor(shape=(2, 3), dtype=float32, device={t.device!r})"
    assert repr(t) == str(t) == metadata


def csr_refused_and_shown_without_values():
    t = unreadable_csr()
    raises(t.to_scipy, refusal(t.device))
    raises(lambda: StreamWriter().write(t), refusal(t.device))
    # The components show their metadata, as any tensor off the cpu does.
    device = f"device={Device('cuda')!r})"
    with quilix.print_options(sparse_display="content"):
        assert repr(t) == str(t) == (
            "quilix.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32, "
            f"values=quilix.Tensor(shape=(2,), dtype=float32, {device}, "
            f"col_indices=quilix.Tensor(shape=(2,), dtype=uint64, {device}, "
            f"row_ptr=quilix.Tensor(shape=(3,), dtype=uint64, {device})")
    # The component views only borrow, and take the placement along.
    for view in (t.values, t.col_indices, t.row_ptr, t.buffer(1)):
        assert view.device.kind == "cuda"
        raises(lambda: StreamWriter().write(view), refusal(view.device))
        raises(lambda: view.__dlpack__(max_version=(1, 0), copy=True), refusal(view.device))


# Hand-offs that pass the memory on with its device keep working: none of
# them reads it.
def handed_on_with_its_device():
    producer = Unreadable(CUDA, VALUES, f32, [2, 3])
    t = quilix.from_quilix(producer)
    address = producer.address
    assert exported(t) == (address, (2, 0))
    for u in (quilix.from_quilix(t), quilix.from_quilix(Forwarding(Forwarding(t))),
              quilix.from_quilix(Forwarding(producer)), t.buffer(0), quilix.asarray(t),
              quilix.from_dlpack(t, copy=False), quilix.from_torch(t)):
        assert u.device.kind == "cuda" and u.__dlpack_device__() == (2, 0)
        assert quilix._test_store_address(u, 0) == address
        raises(lambda: StreamWriter().write(u), refusal(u.device))


CASES = {
    "writers refuse cuda memory": functools.partial(refused_by_writers, unreadable),
    "writers refuse it handed on twice": functools.partial(
        refused_by_writers, lambda: quilix.from_quilix(Forwarding(Forwarding(unreadable())))),
    "writers refuse a private device": functools.partial(
        refused_by_writers, lambda: unreadable(Device(0xF5, 0, "host_pinned"))),
    "copies refuse cuda memory": functools.partial(refused_by_copies, unreadable),
    "copies refuse its view": functools.partial(refused_by_copies, lambda: unreadable().buffer(0)),
    "copies of misaligned memory": misaligned_refused_where_the_copy_rule_copies,
    "text shows no values": functools.partial(shown_without_values, unreadable),
    "a csr matrix": csr_refused_and_shown_without_values,
    "hand-offs keep the device": handed_on_with_its_device,
}
CASE_RUNS = list(CASES.values())


@pytest.fixture(scope="module")
def outcomes():
    return isolated.outcomes("test_placement", "CASE_RUNS", len(CASE_RUNS))


@pytest.mark.parametrize("index", range(len(CASES)), ids=list(CASES))
def test_memory_the_host_cannot_read_is_never_read(outcomes, index):
    assert outcomes[index] is None, outcomes[index]


# ---------------------------------------------------------------------------
# Which memory the host can read. The memory here is host memory under every
# label, so a wrong decision shows as a refusal or as bytes read, never as a
# crash.

@pytest.mark.parametrize("device", [
    Device("cuda"), Device("cuda", 0, "peer"), Device("cuda", 0, 0xF1), Device("rocm", 2),
    Device("metal"), Device("vulkan"), Device("opencl"), Device(0xF5),
    Device(0xF5, 0, "host_pinned"), Device(0xF5, 0, "unified"),
], ids=repr)
def test_device_memory_is_refused(device):
    t = placed_on(device, VALUES, f32, [2, 3])
    raises(lambda: StreamWriter().write(t), refusal(t.device))


@pytest.mark.parametrize("device", [
    Device("cpu"), Device("cpu", 0, "peer"), Device("cpu", 0, 0xF1),
    Device("cuda", 0, "host_pinned"), Device("cuda", 0, "unified"),
    Device("rocm", 0, "host_pinned"), Device("level_zero", 0, "unified"),
], ids=repr)
def test_memory_the_host_can_read_is_read(device):
    t = placed_on(device, VALUES, f32, [2, 3])
    back = saved_and_loaded(t)
    assert back.device == Device(device.tag, 0, device.memory_class_tag)
    assert quilix._test_store_bytes(back, 0) == VALUES
    (streamed,) = StreamReader(_streamed(t))
    assert quilix._test_store_bytes(streamed, 0) == VALUES
    # A DLPack copy lies in host memory, so it goes out as cpu memory.
    assert np.from_dlpack(t, device="cpu", copy=True).tobytes() == VALUES
    if device.kind == "cpu":
        assert np.from_dlpack(t, copy=True).tobytes() == VALUES
    else:
        raises(lambda: t.__dlpack__(max_version=(1, 0), copy=True),
               f"cannot copy a tensor on {t.device!r} via DLPack: the copy would lie in host "
               "memory, not on that device; ask for dl_device=(1, 0) to take it as host memory",
               BufferError)


def _streamed(t):
    w = StreamWriter()
    w.write(t)
    w.finish()
    return w.getvalue()


def test_memory_quilix_holds_is_read_under_any_label():
    t = Tensor(VALUES, f32, [2, 3], device=CUDA)
    assert np.from_dlpack(t, device="cpu", copy=True).tobytes() == VALUES
    assert quilix._test_store_bytes(saved_and_loaded(t), 0) == VALUES
    (back,) = StreamReader(_streamed(quilix.from_quilix(Forwarding(t))))
    assert back.device.kind == "cuda" and quilix._test_store_bytes(back, 0) == VALUES

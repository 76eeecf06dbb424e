"""Hand-offs between quilix and the frameworks it shares memory with: every
producer chained through every consumer and back, released in either order,
and many threads handing one tensor around at once.

A fault in a reference drop kills the interpreter rather than failing an
assertion, so the cases run in child interpreters: a crash fails the case
that was running and the rest go on in a fresh child."""

import ctypes
import functools
import gc
import struct
import sys
import threading
import time

import numpy as np
import pytest
import torch

import isolated
import quilix
from dlpack_abi import take
from support import run_fresh, saved_and_loaded, tensor_hooks

pytestmark = tensor_hooks

VALUES = struct.pack("16f", *range(16))


# ---------------------------------------------------------------------------
# Producers: each makes a quilix tensor holding VALUES and lets go of
# whatever it made it from, so the tensor alone keeps that alive.

def aligned_arange():
    with quilix.aligned_allocator():
        return np.arange(16, dtype=np.float32)


def torch_arange():
    return torch.arange(16, dtype=torch.float32)


PRODUCERS = {
    "arange": lambda: quilix.arange(16, dtype=quilix.float32),
    "load": lambda: saved_and_loaded(quilix.arange(16, dtype=quilix.float32)),
    "from_numpy": lambda: quilix.from_numpy(aligned_arange(), copy=False),
    "from_torch": lambda: quilix.from_torch(torch_arange(), copy=False),
    "from_quilix": lambda: quilix.from_quilix(quilix.arange(16, dtype=quilix.float32)),
    "from_dlpack": lambda: quilix.from_dlpack(torch_arange(), copy=False),
    "asarray": lambda: quilix.asarray(torch_arange(), copy=False),
}


# ---------------------------------------------------------------------------
# Consumers of a quilix tensor, and the ways back into quilix from what each
# hands out.

class LegacyConsumer:
    """A consumer written in C against the legacy DLPack ABI alone: it takes
    the "dltensor" capsule over, shows the memory to NumPy through
    __array_interface__ and runs the record's deleter when it goes. ctypes
    lets go of the interpreter lock around that call, as PyTorch does around
    its own."""

    def __init__(self, capsule):
        self.record = take(capsule)
        dl = self.record.dl_tensor
        self.__array_interface__ = {
            "version": 3, "typestr": "<f4", "data": (dl.data, False),
            "shape": tuple(dl.shape[i] for i in range(dl.ndim)),
        }

    def __del__(self):
        self.record.deleter(ctypes.pointer(self.record))


CONSUMERS = {
    "numpy.asarray": np.asarray,
    "numpy.from_dlpack": np.from_dlpack,
    "torch.from_dlpack": torch.from_dlpack,
    "to_torch": lambda t: t.to_torch(),
    "legacy capsule": lambda t: LegacyConsumer(t.__dlpack__()),
    "from_quilix": quilix.from_quilix,
}

IMPORTS = {
    "from_numpy": lambda x: quilix.from_numpy(x, copy=False),
    "from_torch": lambda x: quilix.from_torch(x, copy=False),
    "from_dlpack": lambda x: quilix.from_dlpack(x, copy=False),
    "asarray": lambda x: quilix.asarray(x, copy=False),
    "from_quilix": quilix.from_quilix,
}

# The second hop takes what the consumer handed out back into quilix; the
# producers take turns over the routes that fit.
SECOND_HOPS = {
    "numpy.asarray": ["from_numpy", "asarray", "from_dlpack"],
    "numpy.from_dlpack": ["from_dlpack", "from_numpy", "asarray"],
    "torch.from_dlpack": ["from_torch", "from_dlpack", "asarray"],
    "to_torch": ["from_torch", "asarray", "from_dlpack"],
    "legacy capsule": ["asarray"],
    "from_quilix": ["from_quilix", "asarray", "from_dlpack"],
}

# from_quilix makes read-only tensors, which neither PyTorch nor a legacy
# capsule can be trusted with.
REFUSED = {
    ("from_quilix", "to_torch"): "to_torch cannot share read-only memory",
    ("from_quilix", "legacy capsule"): "cannot export read-only memory through a legacy",
}

ORDERS = ["producer first", "consumer first"]

CASES = [
    (producer, consumer, SECOND_HOPS[consumer][i % len(SECOND_HOPS[consumer])], order)
    for i, producer in enumerate(PRODUCERS)
    for consumer in CONSUMERS
    for order in ORDERS
]


def live_objects():
    """How many quilix tensors, PyTorch tensors and legacy consumers are
    alive; every one of them takes part in garbage collection."""
    gc.collect()
    kinds = (quilix.Tensor, torch.Tensor, LegacyConsumer)
    return sum(1 for o in gc.get_objects() if isinstance(o, kinds))


def values(t):
    return quilix._test_store_bytes(t, 0)


def run_case(producer, consumer, second, order):
    before = live_objects()
    t = PRODUCERS[producer]()
    assert values(t) == VALUES
    refusal = REFUSED.get((producer, consumer))
    if refusal:
        with pytest.raises(BufferError, match=f"^{refusal}"):
            CONSUMERS[consumer](t)
        assert values(t) == VALUES
        del t
        assert live_objects() == before
        return
    handed = CONSUMERS[consumer](t)
    back = IMPORTS[second](handed)
    assert values(back) == VALUES
    if order == "producer first":
        del t
        gc.collect()
        assert values(back) == VALUES
        del handed
        gc.collect()
        assert values(back) == VALUES
        del back
    else:
        del back
        gc.collect()
        del handed
        gc.collect()
        assert values(t) == VALUES
        del t
    assert live_objects() == before


# The cases as the child interpreters run them.
CASE_RUNS = [functools.partial(run_case, *case) for case in CASES]


@pytest.fixture(scope="module")
def matrix():
    return isolated.outcomes("test_handoffs", "CASE_RUNS", len(CASES))


@pytest.mark.parametrize("index", range(len(CASES)),
                         ids=["-".join(case).replace(" ", "_") for case in CASES])
def test_two_hops_released_in_either_order(matrix, index):
    assert matrix[index] is None, matrix[index]


# ---------------------------------------------------------------------------
# Threads

def hand_off_once(shared, route, libc):
    """One hand-off of `shared` through `route`, released at once."""
    if route == 0:
        quilix.from_torch(shared.to_torch(), copy=False)
    elif route == 1:
        quilix.from_dlpack(torch.from_dlpack(shared), copy=False)
    elif route == 2:
        quilix.from_numpy(np.asarray(shared), copy=False)
    elif route == 3:
        quilix.asarray(np.from_dlpack(shared), copy=False)
    elif route == 4:
        quilix.asarray(LegacyConsumer(shared.__dlpack__()), copy=False)
    elif route == 5:
        quilix.from_quilix(quilix.from_quilix(shared))
    elif route == 6:
        quilix.asarray(shared, copy=False)
    elif route == 7:
        quilix.from_dlpack(shared, copy=False)
    else:
        # The deleter on a thread the interpreter never saw: the reference
        # is queued for whichever thread next calls into the module.
        record = take(shared.__dlpack__(max_version=(1, 0)))
        thread = ctypes.c_ulong()
        deleter = ctypes.cast(record.deleter, ctypes.c_void_p)
        assert libc.pthread_create(ctypes.byref(thread), None, deleter, ctypes.byref(record)) == 0
        assert libc.pthread_join(thread, None) == 0


ROUTES = 9


def stress(seconds, threads=8):
    """Hands one tensor around on `threads` threads for `seconds`, switching
    threads as often as the interpreter allows; prints the change in the
    tensor's reference count and how many hand-offs ran."""
    libc = ctypes.CDLL(None)
    shared = quilix.arange(1024, dtype=quilix.float32)
    expected = quilix._test_store_bytes(shared, 0)
    gc.collect()
    before = sys.getrefcount(shared)
    sys.setswitchinterval(1e-6)
    deadline = time.monotonic() + seconds
    done = [0] * threads
    failures = []

    def work(k):
        try:
            while time.monotonic() < deadline:
                hand_off_once(shared, (done[k] + k) % ROUTES, libc)
                done[k] += 1
        except BaseException as e:  # noqa: B036 - reported by the main thread
            failures.append(repr(e))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    sys.setswitchinterval(0.005)
    gc.collect()
    quilix.Device("cpu")  # drops what foreign threads queued
    assert quilix._test_store_bytes(shared, 0) == expected
    print(sys.getrefcount(shared) - before, min(done), failures)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="starts a thread through pthreads")
def test_threads_handing_one_tensor_through_every_route():
    code = (f"import sys; sys.path.insert(0, {isolated.HERE!r}); import test_handoffs; "
            f"test_handoffs.stress(10)")
    out = run_fresh(code, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    drift, fewest, failures = out.stdout.split(maxsplit=2)
    assert (drift, failures.strip()) == ("0", "[]")
    # Every thread got through every route several times.
    assert int(fewest) >= 3 * ROUTES


# ---------------------------------------------------------------------------
# Shutdown

# Every kind of hand-off still alive when the interpreter ends, one of them
# in a reference cycle: their drops run while modules are torn down, where
# references are abandoned rather than dropped into a dying interpreter.
ALIVE_AT_EXIT = """
import numpy as np, torch, quilix
from test_handoffs import LegacyConsumer
shared = quilix.arange(16, dtype=quilix.float32)
alive = [shared.to_torch(), torch.from_dlpack(shared), np.from_dlpack(shared),
         quilix.from_torch(shared.to_torch(), copy=False), quilix.from_quilix(shared),
         LegacyConsumer(shared.__dlpack__()), shared.__dlpack__(max_version=(1, 0))]
cycle = [quilix.from_torch(torch.from_dlpack(quilix.arange(4, dtype=quilix.float32)), copy=False)]
cycle.append(cycle)
del shared
print("exiting")
"""


def test_hand_offs_alive_at_exit():
    out = run_fresh(f"import sys; sys.path.insert(0, {isolated.HERE!r})\n" + ALIVE_AT_EXIT,
                    timeout=300)
    assert (out.returncode, out.stdout, out.stderr) == (0, "exiting\n", "")

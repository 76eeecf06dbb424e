"""StreamWriter and StreamReader: streams in memory, in files and through
descriptors (pipes, sockets, open files), item by item; the limits; the
writer's states; the error mapping; the binding to the creating thread;
and Ctrl-C during every kind of wait."""

import errno
import faulthandler
import io
import os
import re
import select
import signal
import socket
import struct
import sys
import threading

import pytest

import quilix
from quilix import (
    Composite,
    FileError,
    InvalidDescriptorError,
    Shard,
    StreamError,
    StreamReader,
    StreamWriter,
    Tensor,
    UnsupportedError,
)
from support import (check_conversion_failure, interrupt_child, run_fresh, streamed,
                     tensor_hooks)

from make_descriptor_corpus import descriptor, row

f32 = quilix.float32


def vec(*values):
    return Tensor(struct.pack(f"{len(values)}f", *values), f32, [len(values)])


def halves():
    left = Tensor(struct.pack("2f", 1, 2), f32, [1, 2], shard=Shard([1, 4], [0, 0]))
    right = Tensor(struct.pack("2f", 3, 4), f32, [1, 2], shard=Shard([1, 4], [0, 2]))
    return Composite("partition", shape=[1, 4], dtype=f32, members=[left, right])


def wire(*items):
    """The stream bytes of `items`: equal bytes mean equal descriptors and
    equal buffers."""
    w = StreamWriter()
    for item in items:
        w.write(item)
    w.finish()
    return w.getvalue()


def same(a, b):
    assert type(a) is type(b)
    assert wire(a) == wire(b)


# ---------------------------------------------------------------------------
# Round trips


def test_in_memory_with_block():
    t = vec(1, 2, 3, 4)
    with StreamWriter() as w:
        assert w.write(t) is None
    data = w.getvalue()
    assert isinstance(data, bytes) and len(data) > 16
    assert w.getvalue() == data
    items = list(StreamReader(data))
    assert len(items) == 1
    same(items[0], t)
    assert items[0].dtype == f32 and items[0].device.kind == "cpu"


def test_path_round_trip_of_tensors_and_composites(tmp_path):
    path = str(tmp_path / "s.qlxs")
    nested = Composite("group", shape=[2], dtype=f32, members=[halves(), vec(9)])
    items = [vec(1), halves(), nested, vec(5, 6)]
    with StreamWriter(path) as w:
        for item in items:
            w.write(item)
    with StreamReader(path) as r:
        back = list(r)
    assert [type(b) for b in back] == [Tensor, Composite, Composite, Tensor]
    for a, b in zip(back, items):
        same(a, b)
    assert isinstance(back[2].members[0], Composite)
    assert open(path, "rb").read() == wire(*items)


def test_write_composite_and_bytes_like_sources():
    w = StreamWriter()
    w.write_composite(halves())
    data = w.getvalue()
    assert data == wire(halves())
    for source in (bytearray(data), list(data), memoryview(data)):
        (item,) = StreamReader(source)
        same(item, halves())
    check_conversion_failure(lambda: w.write_composite(vec(1)), TypeError, "composite")


@tensor_hooks
def test_read_tensors_own_aligned_storage():
    data = wire(Tensor(bytes(range(100)), quilix.uint8, [100], aux_buffers=[b"abc"]))
    (t,) = StreamReader(data)
    for i, want in enumerate([bytes(range(100)), b"abc"]):
        assert quilix._test_store_bytes(t, i) == want
        assert quilix._test_store_address(t, i) % 64 == 0
        assert quilix._test_store_base(t, i) is None


def test_concatenated_streams_and_the_clean_end():
    data = wire(vec(1)) + wire(vec(2), vec(3))
    r = StreamReader(data)
    assert [item.shape for item in r] == [(1,), (1,), (1,)]
    # The end is probed again, and stays the end.
    assert next(r, "end") == "end"


def test_empty_source_and_close():
    r = StreamReader(b"")
    assert list(r) == []
    r = StreamReader(wire(vec(1)))
    r.close()
    r.close()
    assert list(r) == []
    with StreamReader(wire(vec(1))) as r2:
        pass
    assert list(r2) == []


# ---------------------------------------------------------------------------
# Descriptors: pipes, sockets and open files


def test_pipe_yields_each_item_as_it_arrives():
    read_fd, write_fd = os.pipe()
    sent = [vec(1, 2), halves(), vec(3)]
    reached = []
    go_on = [threading.Event() for _ in sent]

    waited = []

    def produce():
        with os.fdopen(write_fd, "wb", buffering=0) as f:
            for item, event in zip(sent, go_on):
                f.write(wire(item))
                # The next item is written only once this one was read, so
                # the reader must not wait for more than its own bytes.
                waited.append(event.wait(10))

    producer = threading.Thread(target=produce)
    producer.start()
    try:
        with os.fdopen(read_fd, "rb", buffering=0) as f:
            with StreamReader(f) as r:
                for expected, event in zip(sent, go_on):
                    item = next(r)
                    same(item, expected)
                    reached.append(item)
                    event.set()
                assert next(r, "end") == "end"
    finally:
        for event in go_on:
            event.set()
        producer.join()
    assert len(reached) == 3
    assert waited == [True, True, True]


def test_pipe_writer_hands_each_item_on_before_finish():
    # Each write reaches the pipe at once: a reader at the other end gets
    # the item while the writer is still open.
    read_fd, write_fd = os.pipe()
    with os.fdopen(read_fd, "rb", buffering=0) as rf, os.fdopen(write_fd, "wb") as wf:
        w = StreamWriter(wf)
        r = StreamReader(rf)
        for item in (vec(1, 2), halves()):
            w.write(item)
            assert select.select([read_fd], [], [], 5)[0] == [read_fd]
            same(next(r), item)
        w.finish()
        wf.close()
        assert next(r, "end") == "end"


def test_socket_both_ways():
    a, b = socket.socketpair()
    with a, b:
        with StreamWriter(a) as w:
            w.write(vec(7))
            w.write(halves())
        a.shutdown(socket.SHUT_WR)
        got = list(StreamReader(b))
    assert len(got) == 2
    same(got[0], vec(7))
    same(got[1], halves())


def test_open_file_objects(tmp_path):
    path = tmp_path / "f.qlxs"
    with open(path, "wb") as f:
        # Still in the file object's own buffer: it must reach the file
        # before the stream's bytes do.
        f.write(wire(vec(0)))
        with StreamWriter(f) as w:
            w.write(vec(1))
        # The caller's own object stays open and usable.
        f.write(wire(vec(2)))
    with open(path, "rb") as f:
        got = list(StreamReader(f))
        assert not f.closed
    assert path.read_bytes() == wire(vec(0), vec(1), vec(2))
    assert len(got) == 3
    same(got[1], vec(1))


def test_file_object_read_from_where_its_reader_stands(tmp_path):
    path = tmp_path / "f.qlxs"
    first = wire(vec(1))
    path.write_bytes(first + wire(vec(2), vec(3)))
    with open(path, "rb") as f:
        # The file object reads ahead into its own buffer; the stream must
        # still begin right after the bytes handed out.
        assert f.read(len(first)) == first
        got = list(StreamReader(f))
    assert len(got) == 2
    same(got[0], vec(2))


# Larger than the block a file is read ahead by, so that the block ends
# inside it.
BIG = Tensor(bytes(range(256)) * (3 << 11), quilix.uint8, [3 << 19])


@pytest.mark.parametrize("how", ["close", "drop"])
@pytest.mark.parametrize("behind, error", [
    (b"after", None),
    # The position a failure stopped at: past the ten bytes of a frame start
    # whose descriptor_length is 0.
    (bytes(10) + b"after", r"^invalid frame header: descriptor_length 0 is below minimum 10$"),
], ids=["items taken", "a frame start refused"])
def test_a_callers_file_is_left_just_past_what_the_reader_took(tmp_path, how, behind, error):
    path = tmp_path / "s.qlxs"
    items = [vec(1), BIG, halves()]
    path.write_bytes(b"head" + wire(*items) + behind)
    with open(path, "rb", buffering=0) as f:
        assert f.read(4) == b"head"
        r = StreamReader(f)
        got = [next(r) for _ in items]
        if error:
            with pytest.raises(StreamError, match=error):
                next(r)
        if how == "close":
            r.close()
        else:
            del r
        assert f.read() == b"after"
    for a, b in zip(got, items):
        same(a, b)


def test_a_pipe_keeps_what_follows_the_stream():
    read_fd, write_fd = os.pipe()
    os.write(write_fd, wire(vec(1), halves()) + b"after")
    with os.fdopen(read_fd, "rb", buffering=0) as f:
        r = StreamReader(f)
        same(next(r), vec(1))
        same(next(r), halves())
        r.close()
        os.close(write_fd)
        assert f.read() == b"after"


@pytest.mark.parametrize("where", ["in a descriptor", "in a buffer, past a block",
                                   "in the last buffer"])
def test_a_file_cut_short_is_an_unexpected_end(tmp_path, where):
    data = wire(vec(1), BIG, vec(2))
    cut = {"in a descriptor": len(wire(vec(1))) + 20, "in a buffer, past a block": 1 << 20,
           "in the last buffer": len(data) - 3}[where]
    path = tmp_path / "s.qlxs"
    path.write_bytes(data[:cut])
    r = StreamReader(str(path))
    with pytest.raises(StreamError, match=r"^unexpected end of stream$"):
        list(r)


def test_unusable_sources_and_destinations(tmp_path):
    with pytest.raises(TypeError, match=r"\(io\.BytesIO\) must be passed as \.getvalue\(\)$"):
        StreamReader(io.BytesIO(wire(vec(1))))
    # A sequence that does not hold bytes is no source: resolution goes on
    # to the general refusal instead of stopping at the item conversion.
    for source in (1.5, [1, 300], ["a"], (0, -1)):
        with pytest.raises(TypeError, match=r"^expected a path, bytes, or an object with "
                                            r"fileno\(\)"):
            StreamReader(source)
    with pytest.raises(TypeError, match=r"^expected a path or an object with fileno\(\); omit "):
        StreamWriter(b"out")
    with pytest.raises(TypeError, match=r"^expected a path or an object with fileno\(\)"):
        StreamWriter(io.BytesIO())
    with pytest.raises(FileError, match=r"^could not open .*missing: "):
        StreamReader(str(tmp_path / "missing"))
    with pytest.raises(FileError, match=r"^could not create .*nowhere.*: "):
        StreamWriter(str(tmp_path / "nowhere" / "x"))


def test_path_writer_creates_the_file_at_once(tmp_path):
    path = tmp_path / "out.qlxs"
    path.write_bytes(b"old contents")
    w = StreamWriter(str(path))
    assert path.read_bytes() == b""
    with pytest.raises(StreamError, match=r"^this writer has a destination; its bytes were "
                                          r"written there, not buffered in memory$"):
        w.getvalue()
    w.finish()


# ---------------------------------------------------------------------------
# Writer states


def test_finished_writer():
    w = StreamWriter()
    w.write(vec(1))
    w.finish()
    w.finish()
    with pytest.raises(StreamError, match=r"^this stream has been finished; create a new "
                                          r"StreamWriter to write more$"):
        w.write(vec(2))
    with pytest.raises(StreamError, match="has been finished"):
        w.write_composite(halves())
    with pytest.raises(TypeError, match=r"^expected a quilix\.Tensor or a quilix\.Composite$"):
        w.write(3)
    assert w.getvalue() == wire(vec(1))


def test_empty_writer_and_two_writers_alternately():
    assert StreamWriter().getvalue() == b""
    a, b = StreamWriter(), StreamWriter()
    for i in range(3):
        a.write(vec(i))
        b.write(vec(10 + i))
    assert a.getvalue() == wire(vec(0), vec(1), vec(2))
    assert b.getvalue() == wire(vec(10), vec(11), vec(12))


def test_exit_finishes_even_when_the_block_raised():
    with pytest.raises(KeyError):
        with StreamWriter() as w:
            w.write(vec(1))
            raise KeyError("x")
    with pytest.raises(StreamError, match="has been finished"):
        w.write(vec(2))


def test_cross_machine_refusal_leaves_the_writer_usable():
    # A cuda buffer whose producer's event must be waited on, as a reader
    # hands one out.
    event_synced = streamed(descriptor([1], 0x01, rows=[row(size=4, device=1, sync=1)]), bytes(4))
    w = StreamWriter(cross_machine=True)
    with pytest.raises(StreamError, match=r"^buffer\[0\] sync_mode 0x01 is invalid for "
                                          r"cross-machine transport"):
        w.write(event_synced)
    assert w.getvalue() == b""
    w.write(vec(2))
    assert w.getvalue() == wire(vec(2))
    # Without cross_machine the same tensor goes out, and a cross-machine
    # reader refuses it.
    data = wire(event_synced)
    assert len(list(StreamReader(data))) == 1
    with pytest.raises(StreamError, match=r"^buffer\[0\] sync_mode 0x01"):
        next(StreamReader(data, cross_machine=True))


# ---------------------------------------------------------------------------
# Limits and errors


def descriptor_length(data):
    return struct.unpack_from("<I", data, 6)[0]


@pytest.mark.parametrize("limits, message", [
    ({"max_descriptor_bytes": "len - 1"},
     r"^frame too large: descriptor = (\d+), limit = \d+$"),
    ({"max_buffer_bytes": 15}, r"^frame too large: buffer = 16, limit = 15$"),
])
def test_limits(limits, message):
    data = wire(vec(1, 2, 3, 4))
    n = descriptor_length(data)
    limits = {k: (n - 1 if v == "len - 1" else v) for k, v in limits.items()}
    with pytest.raises(StreamError, match=message):
        next(StreamReader(data, **limits))
    # At the limit the frame is read.
    at_limit = {k: v + 1 for k, v in limits.items()}
    assert len(list(StreamReader(data, **at_limit))) == 1


def test_composite_depth_limit():
    data = wire(halves(), vec(1))
    with pytest.raises(StreamError, match=r"^composite nesting too deep: exceeded limit of 0$"):
        next(StreamReader(data, max_composite_depth=0))
    r = StreamReader(wire(vec(1)), max_composite_depth=0)
    assert len(list(r)) == 1
    assert len(list(StreamReader(data, max_composite_depth=1))) == 2


def test_deep_nesting_under_a_raised_limit_converts_without_recursing():
    # 20k group heads of one member each, then the leaf: about 740 KB.
    levels = 20_000
    leaf = vec(7)
    head = wire(Composite("group", shape=[1], dtype=f32, members=[leaf]))[:-len(wire(leaf))]
    data = head * levels + wire(leaf)
    with pytest.raises(StreamError, match=r"^composite nesting too deep: exceeded limit of 64$"):
        next(StreamReader(data))
    (item,) = StreamReader(data, max_composite_depth=levels)
    for _ in range(levels):
        assert type(item) is Composite and item.member_count == 1 and item.shape == (1,)
        item = item.members[0]
    same(item, leaf)


@pytest.mark.parametrize("kwargs, param", [
    ({"cross_machine": None}, "cross_machine"),
    ({"max_buffer_bytes": -1}, "max_buffer_bytes"),
    ({"max_descriptor_bytes": "1"}, "max_descriptor_bytes"),
    ({"max_composite_depth": 2**64}, "max_composite_depth"),
])
def test_reader_argument_conversions(kwargs, param):
    check_conversion_failure(lambda: StreamReader(b"", **kwargs),
                             TypeError if param in ("cross_machine", "max_descriptor_bytes")
                             else OverflowError, param)


def test_writer_argument_conversions():
    check_conversion_failure(lambda: StreamWriter(cross_machine=None), TypeError, "cross_machine")
    assert len(list(StreamReader(wire(vec(1)), max_buffer_bytes=None))) == 1


def test_broken_streams():
    data = wire(vec(1, 2))
    cut = StreamReader(data[:-3])
    with pytest.raises(StreamError, match=r"^unexpected end of stream$"):
        next(cut)
    short = bytearray(data[:10])
    short[6:10] = struct.pack("<I", 5)
    with pytest.raises(StreamError,
                       match=r"^invalid frame header: descriptor_length 5 is below minimum 10$"):
        next(StreamReader(bytes(short)))
    bad = bytearray(data)
    bad[0:4] = b"XXXX"
    with pytest.raises(InvalidDescriptorError) as info:
        next(StreamReader(bytes(bad)))
    assert not str(info.value).startswith("format error")
    torn = wire(halves())[: -len(wire(halves().members[1]))]
    with pytest.raises(StreamError, match=r"^torn composite: head declares 2 member\(s\), "
                                          r"stream ended after 1$"):
        next(StreamReader(torn))


def test_io_failure_is_a_file_error(tmp_path):
    # A directory opens for reading, and fails on the first read.
    r = StreamReader(str(tmp_path))
    with pytest.raises(FileError) as info:
        next(r)
    assert not str(info.value).startswith("I/O error")


def test_closed_pipe_writer_reports_a_file_error():
    read_fd, write_fd = os.pipe()
    os.close(read_fd)
    with os.fdopen(write_fd, "wb") as f:
        w = StreamWriter(f)
        with pytest.raises(FileError, match="Broken pipe"):
            w.write(vec(1))


def stopped(failure):
    return f"the stream is incomplete: a write failed ({failure}), so the writer takes nothing more"


# Writes to streams at argv[1] with files limited to argv[2] bytes (SIGXFSZ
# ignored, so a write past the limit fails instead of killing the process)
# until a frame is cut short; the limit is then lifted, as a full disk is
# freed, and every later call is tried. Prints what each call raised.
WRITE_PAST_A_LIMIT = """
import resource, signal, sys, quilix
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, limit = sys.argv[1], int(sys.argv[2])
_, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
small = quilix.Tensor(bytes(4), quilix.uint8, [4])
big = quilix.Tensor(bytes(1 << 20), quilix.uint8, [1 << 20])
group = quilix.Composite("group", shape=[4], dtype=quilix.uint8, members=[small])

def attempt(call):
    try:
        call()
        print("accepted")
    except (quilix.FileError, quilix.StreamError) as e:
        print(type(e).__name__, e)

w = quilix.StreamWriter(path)
attempt(lambda: w.write(small))
attempt(lambda: w.write(big))
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
for call in (lambda: w.write(small), lambda: w.write_composite(group), w.finish, w.finish):
    attempt(call)
# A block left on the failure ends on it, not on the stream it left.
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
def block():
    with quilix.StreamWriter(path + "2") as w:
        w.write(big)
attempt(block)
"""


def test_a_writer_cut_short_by_a_file_size_limit_takes_nothing_more(tmp_path):
    path = str(tmp_path / "s.qlxs")
    limit = 64 << 10
    out = run_fresh(WRITE_PAST_A_LIMIT, path, str(limit))
    assert out.returncode == 0, out.stderr
    cut = f"write {path}: {os.strerror(errno.EFBIG)}"
    assert out.stdout.splitlines() == [
        "accepted",
        f"FileError {cut}",
        f"FileError {stopped(cut)}",
        f"FileError {stopped(cut)}",
        f"FileError {stopped(cut)}",
        "accepted",  # finishing again does nothing, as for every writer
        f"FileError write {path}2: {os.strerror(errno.EFBIG)}",
    ]
    # Nothing went out after the frame that was cut short.
    assert os.path.getsize(path) == limit


def test_a_writer_on_a_full_device_takes_nothing_more():
    with open("/dev/full", "wb") as f:
        w = StreamWriter(f)
        full = f"write fd {f.fileno()}: {os.strerror(errno.ENOSPC)}"
        with pytest.raises(FileError) as info:
            w.write(vec(1))
        assert str(info.value) == full
        for call in (lambda: w.write(vec(2)), lambda: w.write_composite(halves()), w.finish):
            with pytest.raises(FileError) as info:
                call()
            assert str(info.value) == stopped(full)
    w.finish()
    with pytest.raises(StreamError, match="has been finished"):
        w.write(vec(3))


def descriptors_open_on(path):
    """This process's descriptors open on `path`."""
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == str(path):
                found.add(int(name))
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return found


@pytest.mark.parametrize("through_file_object", [False, True])
def test_finish_reports_a_failed_close(tmp_path, through_file_object):
    # An error that shows only at close (NFS, a quota) stands in as the
    # writer's own close failing with EBADF, its descriptor closed behind
    # its back.
    path = tmp_path / "out.qlxs"
    path.touch()
    with open(path, "ab") as f:
        before = descriptors_open_on(path)
        w = StreamWriter(f if through_file_object else str(path))
        w.write(vec(1))
        (writers,) = descriptors_open_on(path) - before
        os.close(writers)
        shown = f"fd {f.fileno()}" if through_file_object else str(path)
        with pytest.raises(FileError, match=rf"^close {re.escape(shown)}: Bad file descriptor$"):
            w.finish()
    w.finish()  # finished all the same
    with pytest.raises(StreamError, match="has been finished"):
        w.write(vec(2))


# ---------------------------------------------------------------------------
# Threads


def run_in_thread(fn):
    outcome = {}

    def target():
        try:
            fn()
        except BaseException as e:  # the internal-fault type is a BaseException
            # Without its traceback: the frames would hold this dict and the
            # object used, a cycle the collector may free on any thread,
            # which for a stream object is a drop on the wrong thread.
            outcome["error"] = e.with_traceback(None)

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return outcome.get("error")


@pytest.mark.parametrize("make, use, name", [
    (lambda: StreamReader(b""), lambda r: next(r, None), "StreamReader"),
    (lambda: StreamReader(b""), lambda r: r.close(), "StreamReader"),
    (StreamWriter, lambda w: w.write(vec(1)), "StreamWriter"),
    (StreamWriter, lambda w: w.getvalue(), "StreamWriter"),
])
def test_objects_are_bound_to_their_thread(make, use, name):
    obj = make()
    error = run_in_thread(lambda: use(obj))
    assert error is not None and not isinstance(error, Exception)
    assert f"quilix::stream::{name} is unsendable, but sent to another thread" in str(error)
    use(obj)  # still fine on its own thread


def test_the_thread_is_checked_before_the_arguments():
    w = StreamWriter()
    error = run_in_thread(lambda: w.write_composite())
    assert not isinstance(error, Exception)
    assert "StreamWriter is unsendable, but sent to another thread" in str(error)


def test_dropped_on_another_thread_is_reported_and_released(monkeypatch):
    read_fd, write_fd = os.pipe()
    made = {}

    def make():
        with os.fdopen(write_fd, "wb") as f:  # the caller's end closes here
            made["writer"] = StreamWriter(f)

    thread = threading.Thread(target=make)
    thread.start()
    thread.join()
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(str(u.exc_value)))
    del made["writer"]
    assert reports == [
        "quilix::stream::StreamWriter is unsendable, but is being dropped on another thread"]
    # The writer's own descriptor went with it, so the pipe shows its end
    # instead of leaving a reader waiting for ever.
    try:
        assert select.select([read_fd], [], [], 5)[0] == [read_fd]
        assert os.read(read_fd, 1) == b""
    finally:
        os.close(read_fd)


def test_dropped_on_another_thread_while_an_exception_unwinds():
    # The last reference goes from the stack of a frame whose exception is
    # being handled: the report must leave that exception in flight, or the
    # interpreter finds none where it expects one. In a child process, so
    # that a fault ends that process and not the test run.
    code = (
        "import sys, threading, quilix\n"
        "reports = []\n"
        "sys.unraisablehook = lambda u: reports.append(str(u.exc_value))\n"
        "held = [quilix.StreamWriter(), quilix.StreamReader(b'')]\n"
        "caught = []\n"
        "def drop():\n"
        "    for _ in range(2):\n"
        "        try:\n"
        "            (held.pop(), 1 / 0)\n"
        "        except ZeroDivisionError as e:\n"
        "            caught.append(type(e).__name__)\n"
        "t = threading.Thread(target=drop)\n"
        "t.start()\n"
        "t.join()\n"
        "print(*caught, len(reports))\n"
    )
    out = run_fresh(code, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ZeroDivisionError", "ZeroDivisionError", "2"]


def test_other_threads_run_while_a_reader_waits():
    # The reader blocks on an empty pipe; only another thread can fill it,
    # which it can do only while the reader has let go of the lock.
    read_fd, write_fd = os.pipe()

    def produce():
        with os.fdopen(write_fd, "wb") as f:
            f.write(wire(vec(4)))

    # Were the lock held, nothing could ever fill the pipe: end the process
    # with the tracebacks rather than hang.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        with os.fdopen(read_fd, "rb") as f:
            r = StreamReader(f)
            producer = threading.Timer(0.05, produce)
            producer.start()
            item = next(r)
            producer.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    same(item, vec(4))


# ---------------------------------------------------------------------------
# Ctrl-C


PIPE_READER = "r, w = os.pipe()\nreader = quilix.StreamReader(os.fdopen(r, 'rb'))"
PIPE_WRITER = ("r, w = os.pipe()\nwriter = quilix.StreamWriter(os.fdopen(w, 'wb'))\n"
               "big = quilix.Tensor(bytes(1 << 20), quilix.uint8, [1 << 20])")
# The main thread blocks SIGINT, so the kernel hands it to another thread and
# the main thread's wait is not interrupted: only its slices notice.
ELSEWHERE = ("threading.Thread(target=threading.Event().wait, daemon=True).start()\n"
             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])\n")


@pytest.mark.parametrize("setup, wait", [
    (PIPE_READER, "next(reader)"),
    (ELSEWHERE + PIPE_READER, "next(reader)"),
    (PIPE_WRITER, "writer.write(big)"),
    (PIPE_WRITER, "with writer:\n    writer.write(big)"),
    (ELSEWHERE + PIPE_WRITER, "writer.write(big)"),
    ("", "quilix.StreamReader(sys.argv[1])"),
    ("", "quilix.StreamWriter(sys.argv[1])"),
    ("", "quilix.load(sys.argv[1])"),
    ("", "quilix.save(sys.argv[1], {})"),
], ids=["empty pipe", "empty pipe, signal elsewhere", "full pipe", "full pipe in a with-block",
        "full pipe, signal elsewhere",
        "FIFO no one writes", "FIFO no one reads", "load of a FIFO", "save to a FIFO"])
def test_ctrl_c_ends_a_wait(tmp_path, setup, wait):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    child, _, err, took = interrupt_child(setup, wait, fifo)
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert child.returncode == -signal.SIGINT
    assert took < 1.0


def test_an_interrupted_writer_takes_nothing_more():
    # The write stopped part-way into a frame: whatever came after would be
    # read as that frame's missing bytes.
    wait = (
        "try:\n"
        "    writer.write(big)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
        "for call in (lambda: writer.write(big), lambda: writer.write_composite(\n"
        "        quilix.Composite('group', shape=[1], dtype=quilix.uint8, members=[big])),\n"
        "        writer.finish, writer.finish):\n"
        "    try:\n"
        "        call()\n"
        "        print('accepted')\n"
        "    except quilix.StreamError as e:\n"
        "        print(e)\n"
    )
    child, out, err, _ = interrupt_child(PIPE_WRITER, wait)
    assert child.returncode == 0, err
    refused = "a write to this stream was interrupted part-way, so the stream may end inside a frame"
    assert out.splitlines() == [
        "interrupted",
        refused + "; create a new StreamWriter to write more",
        refused + "; create a new StreamWriter to write more",
        refused,
        "accepted",  # finishing again does nothing, as for every writer
    ]


def test_class_names():
    assert StreamReader.__name__ == "StreamReader" and StreamReader.__module__ == "builtins"

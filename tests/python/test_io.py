"""save, load and load_kv: round trips of every layout kind, sections and
nested composites; the key-value kinds both ways; names and composite
members; every error mapping; what a failed save leaves behind, on a full
disk, under a size limit and in a directory that takes no new file; what a
save does to the file it replaces (its rights, its owner, its teardown); and
the interpreter lock while a file is read."""

import contextlib
import errno
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import quilix
from quilix import (
    BlockPagedLayout,
    ColMajorLayout,
    Composite,
    CooLayout,
    CscLayout,
    CsfLayout,
    CsrLayout,
    Dtype,
    ExtensionType,
    FileError,
    HilbertLayout,
    InvalidDescriptorError,
    MortonLayout,
    PerChannelAffine,
    PrivateExtensionLayout,
    Shard,
    Statistics,
    StreamReader,
    StreamWriter,
    StridedLayout,
    Tensor,
    TiledLayout,
    UnsupportedError,
)
from support import check_conversion_failure, run_fresh, store_address, tensor_hooks

# The checksum as the fuzz corpus writer computes it, for the tests that
# patch a file's index.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fuzz"))
from make_file_reader_corpus import crc32c, with_aliases  # noqa: E402

f32 = quilix.float32


def filled(n, seed):
    """n bytes that differ from tensor to tensor."""
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(n))


def buffers_of(t):
    return [quilix._test_store_bytes(t, i) for i in range(t.buffer_count)]


def same_tensor(a, b):
    """Equal descriptors and byte-identical buffers (Tensor compares by
    identity)."""
    assert type(a) is type(b)
    if isinstance(a, Composite):
        assert a.descriptor == b.descriptor
        assert len(a.members) == len(b.members)
        for x, y in zip(a.members, b.members):
            same_tensor(x, y)
        return
    assert a.descriptor == b.descriptor
    assert buffers_of(a) == buffers_of(b)


def every_kind():
    """A tensor of every layout kind a Tensor can hold, with the optional
    sections, plus a composite holding a nested composite."""
    left = Tensor(filled(32, 1), f32, [2, 4], shard=Shard([2, 8], [0, 0]))
    right = Tensor(filled(32, 2), f32, [2, 4], shard=Shard([2, 8], [0, 4]))
    inner = Composite("partition", shape=[2, 8], dtype=f32, members=[left, right])
    extra = Tensor(filled(64, 3), f32, [2, 8])
    return {
        "row_major": Tensor(filled(24, 4), f32, [2, 3], statistics=Statistics(nnz=3)),
        "col_major": Tensor(filled(24, 5), f32, [2, 3], layout=ColMajorLayout()),
        "strided": Tensor(filled(24, 6), f32, [2, 3], layout=StridedLayout([1, 2])),
        "tiled": Tensor(filled(64, 7), f32, [4, 4], layout=TiledLayout([2, 2])),
        "morton": Tensor(filled(64, 8), f32, [4, 4], layout=MortonLayout([2, 2])),
        "hilbert": Tensor(filled(64, 9), f32, [4, 4], layout=HilbertLayout(2, 2)),
        "coo": Tensor(filled(8, 10), f32, [2, 2], layout=CooLayout(2),
                      aux_buffers=[struct.pack("4Q", 0, 0, 1, 1)]),
        "csr": Tensor(filled(8, 11), f32, [2, 2], layout=CsrLayout(2),
                      aux_buffers=[struct.pack("2Q", 0, 1), struct.pack("3Q", 0, 1, 2)]),
        "csc": Tensor(filled(8, 12), f32, [2, 3], layout=CscLayout(2),
                      aux_buffers=[struct.pack("2Q", 0, 1), struct.pack("4Q", 0, 1, 2, 2)]),
        "csf": Tensor(filled(8, 13), f32, [2, 2, 2], layout=CsfLayout(2, [0, 1, 2]),
                      aux_buffers=[filled(16, 14), b"", b"", b"", b"", filled(16, 15)]),
        "block_paged": Tensor(filled(96, 16), f32, [4, 2, 3], layout=BlockPagedLayout(2, 2, 0, 1),
                              aux_buffers=[b"", struct.pack("2I", 1, 0)]),
        "private": Tensor(b"\x01", f32, [2, 2], layout=PrivateExtensionLayout(0xF3, 7, b"ab")),
        "quantized": Tensor(filled(16, 17), quilix.int8, [4, 4], aux_buffers=[filled(16, 18)],
                            quantization=PerChannelAffine.symmetric(0, 1)),
        "extension": Tensor(filled(6, 19), Dtype.from_tag(0xF7), [4],
                            extension_type=ExtensionType(12)),
        "odd_sizes": Tensor(filled(100, 20), quilix.uint8, [100], aux_buffers=[b"", filled(3, 21)]),
        "empty": Tensor(b"", f32, [0, 5]),
        "dynamic": Tensor(b"", f32, [None, 3]),
        "nested": Composite("group", shape=[3], dtype=f32, members=[inner, extra]),
    }


@tensor_hooks
def test_every_kind_round_trips(tmp_path):
    path = str(tmp_path / "all.qlix")
    tensors = every_kind()
    assert quilix.save(path, tensors) is None
    loaded = quilix.load(path)
    assert list(loaded) == list(tensors)
    for name, original in tensors.items():
        same_tensor(loaded[name], original)
    # Sections come back as well; they compare by identity, so by their text.
    assert repr(loaded["row_major"].statistics) == repr(tensors["row_major"].statistics)
    assert loaded["quantized"].quantization == PerChannelAffine.symmetric(0, 1)
    assert repr(loaded["extension"].extension_type) == repr(ExtensionType(12))
    nested = loaded["nested"]
    assert isinstance(nested.members[0], Composite)
    assert repr(nested.members[0].members[1].shard) == repr(Shard([2, 8], [0, 4]))


@tensor_hooks
def test_loaded_tensors_own_aligned_storage(tmp_path):
    path = str(tmp_path / "t.qlix")
    t = Tensor(filled(100, 1), quilix.uint8, [100], aux_buffers=[filled(3, 2)])
    quilix.save(path, {"t": t})
    loaded = quilix.load(path)["t"]
    for i in range(2):
        assert store_address(loaded, i) % 64 == 0
        assert quilix._test_store_base(loaded, i) is None
    assert buffers_of(loaded) == [filled(100, 1), filled(3, 2)]
    assert loaded.dtype == quilix.uint8 and loaded.dtype is not quilix.uint8
    assert loaded.device.kind == "cpu" and loaded.device.device_id == 0


def test_empty_dict(tmp_path):
    path = str(tmp_path / "empty.qlix")
    quilix.save(path, {})
    assert os.path.getsize(path) == 112
    assert quilix.load(path) == {}
    assert quilix.load_kv(path) == {}


# ---------------------------------------------------------------------------
# Names and composite members


@pytest.fixture
def grid(tmp_path):
    """A file holding a tensor `a` and a composite `w` of two tensors."""
    path = str(tmp_path / "grid.qlix")
    w = Composite("group", shape=[2], dtype=f32,
                  members=[Tensor(filled(8, 1), f32, [2]), Tensor(filled(8, 2), f32, [2])])
    quilix.save(path, {"a": Tensor(filled(4, 3), f32, [1]), "w": w})
    return path


@pytest.mark.parametrize("names, keys", [
    (None, ["a", "w"]),
    (["w.0"], ["w.0"]),
    (["w.0", "w"], ["w.0", "w"]),
    (["w", "w.0"], ["w"]),
    (("a", "a"), ["a"]),
    ([], []),
])
def test_names_select_and_skip(grid, names, keys):
    loaded = quilix.load(grid) if names is None else quilix.load(grid, names=names)
    assert list(loaded) == keys
    if "w" in loaded:
        assert isinstance(loaded["w"], Composite)
        assert [m.shape for m in loaded["w"].members] == [(2,), (2,)]
    if "w.0" in loaded:
        assert isinstance(loaded["w.0"], Tensor)


def test_member_names_are_taken(grid, tmp_path):
    # The members of w are stored under w.0 and w.1: a tensor of that name
    # saved before the composite clashes with them.
    path = str(tmp_path / "clash.qlix")
    w = quilix.load(grid)["w"]
    with pytest.raises(FileError, match=r'^duplicate tensor name: "w\.0"$'):
        quilix.save(path, {"w.0": Tensor(bytes(4), f32, [1]), "w": w})
    # Refused half-way, the save leaves nothing behind.
    assert not os.path.exists(path)


def list_index_in(path, order):
    """Rewrites the file's index to list its entries in `order`; offsets and
    the file order stay as they are, the checksum is recomputed."""
    data = bytearray(Path(path).read_bytes())
    index_offset, index_length = struct.unpack_from("<QQ", data, len(data) - 40)
    count, = struct.unpack_from("<Q", data, index_offset)
    pos, entries = index_offset + 8, {}
    for _ in range(count):
        n, = struct.unpack_from("<H", data, pos)
        entries[data[pos + 2:pos + 2 + n].decode()] = bytes(data[pos:pos + 2 + n + 32])
        pos += 2 + n + 32
    index = struct.pack("<Q", count) + b"".join(entries[name] for name in order)
    assert len(index) == index_length
    data[index_offset:index_offset + index_length] = index
    struct.pack_into("<I", data, len(data) - 12, crc32c(index))
    Path(path).write_bytes(bytes(data))


def test_members_listed_before_their_composite_come_back_only_inside_it(grid, tmp_path):
    before = quilix.load(grid)
    list_index_in(grid, ["w.1", "w.0", "a", "w"])
    loaded = quilix.load(grid)
    assert list(loaded) == ["a", "w"]
    for name in loaded:
        same_tensor(loaded[name], before[name])
    # What load returned saves again as it is.
    again = str(tmp_path / "again.qlix")
    quilix.save(again, loaded)
    back = quilix.load(again)
    assert list(back) == ["a", "w"]
    for name in back:
        same_tensor(back[name], before[name])


@pytest.fixture
def aliased(tmp_path):
    """A file holding a composite c of [1.0] and [2.0] and a tensor b of
    [3.0], as written; the test adds second names to its index."""
    path = tmp_path / "aliased.qlix"

    def one(v):
        return Tensor(struct.pack("<f", v), f32, [1])

    c = Composite("group", shape=[2], dtype=f32, members=[one(1.0), one(2.0)])
    quilix.save(str(path), {"c": c, "b": one(3.0)})
    return path


def values(t):
    if isinstance(t, Composite):
        return [values(m) for m in t.members]
    return list(struct.unpack("<f", buffers_of(t)[0]))


def test_a_second_name_for_a_members_bytes_does_not_take_another_members_place(aliased):
    aliased.write_bytes(with_aliases(aliased.read_bytes(), [("x", "c.0")]))
    loaded = quilix.load(str(aliased))
    assert list(loaded) == ["c", "b", "x"]
    assert values(loaded["c"]) == [[1.0], [2.0]]
    assert values(loaded["x"]) == [1.0]
    assert list(quilix.load(str(aliased), names=["x", "c"])) == ["x", "c"]


@pytest.mark.parametrize("of, value", [("b", [3.0]), ("c", [[1.0], [2.0]])])
def test_a_tensor_or_composite_with_two_names_loads_under_both(aliased, of, value):
    aliased.write_bytes(with_aliases(aliased.read_bytes(), [("y", of)]))
    loaded = quilix.load(str(aliased))
    assert list(loaded) == ["c", "b", "y"]
    assert values(loaded[of]) == values(loaded["y"]) == value
    assert values(quilix.load(str(aliased), names=["y"])["y"]) == value


def test_missing_name(grid):
    with pytest.raises(FileError, match=r'^tensor not found: "nope\\"x"$'):
        quilix.load(grid, names=["a", 'nope"x'])


# ---------------------------------------------------------------------------
# Key-value metadata


def test_every_kv_kind_round_trips(tmp_path):
    path = str(tmp_path / "kv.qlix")
    kv = {
        "s": "héllo", "i": -(2**63), "big": 2**63 - 1, "f": 0.25, "t": True, "n": False,
        "b": b"\x00\xff", "ints": [1, 2], "strs": ["a", ""], "floats": [1.5],
        "bools": [True, False], "blobs": [b"", b"x"], "np": __import__("numpy").float64(2.5),
    }
    quilix.save(path, {"x": Tensor(bytes(4), f32, [1])}, kv=kv)
    back = quilix.load_kv(path)
    assert back == kv
    assert list(back) == list(kv)
    assert back["t"] is True and back["n"] is False
    assert type(back["i"]) is int and type(back["np"]) is float
    assert type(back["bools"][0]) is bool
    # Metadata does not show up among the tensors.
    assert list(quilix.load(path)) == ["x"]


def test_unsigned_kv_values_come_back_as_int(tmp_path):
    # save never writes the unsigned kind; turn its signed value into one.
    path = tmp_path / "u.qlix"
    quilix.save(str(path), {}, kv={"u": -1})
    data = bytearray(path.read_bytes())
    at = data.index(b"u\x02" + b"\xff" * 8)
    data[at + 1] = 3
    path.write_bytes(bytes(data))
    assert quilix.load_kv(str(path)) == {"u": 2**64 - 1}


def test_a_changed_metadata_value_reads_back_as_it_stands(tmp_path):
    # The checksum covers the index, not the key-value section.
    path = tmp_path / "kv.qlix"
    quilix.save(str(path), {}, kv={"epoch": 3})
    data = bytearray(path.read_bytes())
    data[data.index(b"epoch\x02") + 6] = 7
    path.write_bytes(bytes(data))
    assert quilix.load_kv(str(path)) == {"epoch": 7}


class Text(str):
    pass


@pytest.mark.parametrize("value, exc, message", [
    (2**63, OverflowError, None),
    (None, FileError,
     r"^unsupported KV value type: NoneType \(expected bool, int, float, str, bytes, or list\)$"),
    (bytearray(b"x"), FileError, r"^unsupported KV value type: bytearray "),
    ((1, 2), FileError, r"^unsupported KV value type: tuple "),
    ([], FileError, r"^KV array must not be empty$"),
    ([1, []], FileError, r"^KV array must not be empty$"),
    ([1, None], FileError, r"^unsupported KV value type: NoneType "),
])
def test_kv_values_refused_before_the_file_is_touched(tmp_path, value, exc, message):
    path = tmp_path / "kv.qlix"
    with pytest.raises(exc, match=message):
        quilix.save(str(path), {"x": Tensor(bytes(4), f32, [1])}, kv={"k": value})
    assert not path.exists()


def test_kv_subclasses_are_accepted(tmp_path):
    path = str(tmp_path / "kv.qlix")
    quilix.save(path, {}, kv={Text("k"): Text("v")})
    assert quilix.load_kv(path) == {"k": "v"}


@pytest.mark.parametrize("kv, exc, message", [
    ({1: 2}, TypeError, None),
    ({"": 1}, FileError, r"^KV key must not be empty$"),
    ({"k": [1, "a"]}, FileError, r"KV array elements must all have the same type"),
    ({"k": [[1]]}, FileError, r"KV array elements must not be arrays"),
])
def test_kv_refused_by_the_writer(tmp_path, kv, exc, message):
    with pytest.raises(exc, match=message):
        quilix.save(str(tmp_path / "kv.qlix"), {"x": Tensor(bytes(4), f32, [1])}, kv=kv)


# ---------------------------------------------------------------------------
# A failed save


def test_failed_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "keep.qlix"
    quilix.save(str(path), {"x": Tensor(filled(64, 1), f32, [16])}, kv={"v": 1})
    before = path.read_bytes()
    # The mixed array passes the conversion and is refused only once the
    # tensors have been written.
    with pytest.raises(FileError, match="same type"):
        quilix.save(str(path), {"y": Tensor(bytes(4096), f32, [1024])}, kv={"v": [1, "a"]})
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["keep.qlix"]
    assert quilix.load_kv(str(path)) == {"v": 1}


class Stop(Exception):
    """What the test's SIGINT handler raises in place of KeyboardInterrupt."""


@tensor_hooks
@pytest.mark.parametrize(
    "at, stops",
    [
        # The new file is complete and has a hidden name: the old one is
        # still in place, and a Ctrl-C now stops the save.
        ("named", True),
        # Only the rename is left: the save is as good as done and returns,
        # and the interrupt comes as the call returns, with the new file there.
        ("placing", False),
    ],
)
def test_ctrl_c_stops_a_save_until_the_new_file_takes_the_name(tmp_path, at, stops):
    import signal

    path = tmp_path / "model.qlix"
    quilix.save(str(path), {"old": Tensor(filled(64, 1), f32, [16])})
    seen = []

    def handler(signum, frame):
        # What readers of the path see at the moment the signal is handled.
        seen.append(list(quilix.load(str(path))))
        raise Stop

    previous = signal.signal(signal.SIGINT, handler)
    quilix._test_signal_at_save_step(at)
    try:
        with pytest.raises(Stop):
            quilix.save(str(path), {"new": Tensor(filled(64, 2), f32, [16])})
    finally:
        quilix._test_signal_at_save_step(None)
        signal.signal(signal.SIGINT, previous)
    # What the handler saw stays: a save it stopped changed nothing.
    assert seen == [["old"] if stops else ["new"]]
    assert list(quilix.load(str(path))) == seen[0]
    assert os.listdir(tmp_path) == ["model.qlix"]


def test_composites_nest_as_deep_as_a_load_takes(tmp_path):
    def nested(depth):
        c = Tensor(filled(4, 1), f32, [1])
        for _ in range(depth):
            c = Composite("group", shape=[1], dtype=f32, members=[c])
        return c

    path = str(tmp_path / "deep.qlix")
    quilix.save(path, {"n": nested(64)})
    before = open(path, "rb").read()
    # A 65th level would be written and then refused by every load.
    with pytest.raises(FileError, match=r"^composite nesting too deep: exceeded limit of 64$"):
        quilix.save(path, {"n": nested(65)})
    assert open(path, "rb").read() == before
    assert list(quilix.load(path)) == ["n"]


def test_save_into_a_missing_directory(tmp_path):
    # The message names the path given, not the temporary file beside it.
    path = str(tmp_path / "no" / "such.qlix")
    with pytest.raises(FileError) as info:
        quilix.save(path, {})
    assert str(info.value) == f"I/O error: create {path}: {os.strerror(errno.ENOENT)}"


# Saves a tensor of argv[2] bytes at argv[1] with files limited to argv[3]
# bytes (SIGXFSZ ignored, so a write past the limit fails instead of killing
# the process), and prints what the save raised.
SAVE_UNDER_A_LIMIT = """
import resource, signal, sys, quilix
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, size, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    quilix.save(path, {"new": quilix.Tensor(bytes(size), quilix.uint8, [size])})
    print("saved")
except quilix.FileError as e:
    print(e)
"""


def without_root_override():
    """The command prefix under which file permissions hold for this process:
    as root, the permission override capabilities are dropped."""
    if os.geteuid() != 0:
        return ()
    if not shutil.which("setpriv"):
        pytest.skip("running as root without setpriv to drop the permission override")
    return ("setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown")


def cannot_replace(path, directory):
    return (f"I/O error: cannot replace {path}: no new file can be created in {directory} "
            f"({os.strerror(errno.EACCES)})")


@pytest.mark.parametrize("arrange, message", [
    # Nowhere to build the new file beside the old: refused before a byte is
    # written, where writing over the file would have lost it at the limit.
    (lambda d: os.chmod(d, 0o555), lambda d, p: cannot_replace(p, d)),
    (lambda d: None, lambda d, p: f"I/O error: write {p}: {os.strerror(errno.EFBIG)}"),
    # Written in place, as a file with a second name is: refused before its
    # first byte is written over.
    (lambda d: os.link(d / "m.qlix", d / "second"),
     lambda d, p: f"I/O error: write {p}: {os.strerror(errno.EFBIG)}"),
], ids=["read-only directory", "writable directory", "a file written in place"])
def test_a_save_that_fails_leaves_the_old_file(tmp_path, arrange, message):
    d = tmp_path / "d"
    d.mkdir()
    path = str(d / "m.qlix")
    quilix.save(path, {"old": Tensor(filled(64, 1), f32, [16])})
    before = open(path, "rb").read()
    arrange(d)
    listed = sorted(os.listdir(d))
    try:
        out = run_fresh(SAVE_UNDER_A_LIMIT, path, str(1 << 20), str(64 << 10),
                        prefix=without_root_override())
    finally:
        os.chmod(d, 0o755)
    assert out.returncode == 0, out.stderr
    assert out.stdout == message(str(d), path) + "\n"
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(d)) == listed


def test_a_save_through_a_dangling_link_that_fails_leaves_nothing(tmp_path):
    link = str(tmp_path / "link.qlix")
    os.symlink(tmp_path / "real.qlix", link)
    out = run_fresh(SAVE_UNDER_A_LIMIT, link, str(1 << 20), str(64 << 10))
    assert out.stdout == f"I/O error: write {link}: {os.strerror(errno.EFBIG)}\n", out.stderr
    assert os.listdir(tmp_path) == ["link.qlix"] and os.path.islink(link)
    # Without the limit the file is made where the link leads, and the link
    # stays a link.
    quilix.save(link, {"t": Tensor(filled(64, 1), f32, [16])})
    assert os.path.islink(link) and list(quilix.load(str(tmp_path / "real.qlix"))) == ["t"]


def test_a_save_onto_a_full_disk_leaves_the_old_file(tmp_path):
    # A small file system of its own, in a mount namespace of its own, so
    # nothing outside the child sees it.
    code = """
import os, subprocess, sys, quilix
d = sys.argv[1]
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", d],
                  capture_output=True).returncode != 0:
    print("no mount")
    sys.exit()
path = os.path.join(d, "m.qlix")
quilix.save(path, {"old": quilix.Tensor(bytes(4096), quilix.uint8, [4096])})
before = open(path, "rb").read()
try:
    quilix.save(path, {"new": quilix.Tensor(bytes(1 << 20), quilix.uint8, [1 << 20])})
except quilix.FileError as e:
    print(e)
print(open(path, "rb").read() == before, os.listdir(d))
"""
    if not shutil.which("unshare"):
        pytest.skip("no unshare to mount a file system in")
    d = tmp_path / "small"
    d.mkdir()
    out = run_fresh(code, str(d), prefix=("unshare", "--mount", "--propagation", "private"))
    if out.returncode != 0 and "unshare" in out.stderr or out.stdout == "no mount\n":
        pytest.skip("no permission to mount a file system here")
    path = str(d / "m.qlix")
    assert out.stdout.splitlines() == [
        f"I/O error: write {path}: {os.strerror(errno.ENOSPC)}",
        "True ['m.qlix']",
    ], out.stderr


# ---------------------------------------------------------------------------
# The file a save replaces


# Saves a small tensor at argv[1] and prints what the save raised.
SAVE_ONCE = """
import sys, quilix
try:
    quilix.save(sys.argv[1], {"new": quilix.Tensor(bytes(64), quilix.uint8, [64])})
    print("saved")
except quilix.FileError as e:
    print(e)
"""


def test_a_save_to_stdout_once_it_is_closed_is_refused_as_the_open_is():
    # The first save of a process sets up what it keeps for later saves:
    # none of that may take the number of a closed stdout, where /dev/stdout
    # (and any write to 1) would reach it.
    out = run_fresh("import os, sys\n"
                    "os.close(1)\n"
                    "os.dup2(2, 3)\n"
                    "sys.stdout = os.fdopen(3, 'w')\n" + SAVE_ONCE +
                    "try:\n    os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT)\n"
                    "except OSError as e:\n    print(e.strerror)\n"
                    "print(os.path.exists('/proc/self/fd/1'))\n",
                    "/dev/stdout")
    missing = os.strerror(errno.ENOENT)
    assert out.stderr == f"I/O error: create /dev/stdout: {missing}\n{missing}\nFalse\n"


def test_a_file_the_caller_may_not_write_is_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "m.qlix"
    quilix.save(str(path), {"old": Tensor(filled(64, 1), f32, [16])})
    path.chmod(0o444)
    before, inode = path.read_bytes(), path.stat().st_ino
    out = run_fresh(SAVE_ONCE, str(path), prefix=without_root_override())
    assert out.stdout == f"I/O error: create {path}: {os.strerror(errno.EACCES)}\n", out.stderr
    assert path.read_bytes() == before and path.stat().st_ino == inode
    assert os.listdir(tmp_path) == ["m.qlix"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another user")
def test_a_replaced_file_keeps_its_owner_group_and_mode(tmp_path):
    path = tmp_path / "m.qlix"
    quilix.save(str(path), {"old": Tensor(filled(64, 1), f32, [16])})
    os.chown(path, 12345, 23456)
    path.chmod(0o2640)
    quilix.save(str(path), {"new": Tensor(filled(64, 2), f32, [16])})
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o2640)
    assert list(quilix.load(str(path))) == ["new"]


def sticky_directories_guarded():
    """Whether the system guards sticky directories against files planted in
    them (fs.protected_regular)."""
    try:
        with open("/proc/sys/fs/protected_regular") as f:
            return int(f.read()) != 0
    except OSError:
        return False


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another user")
@pytest.mark.parametrize("directory_owner, directory_mode", [(23456, 0o1777), (0, 0o755)],
                         ids=["sticky directory", "owner the caller cannot give a file to"])
def test_a_file_a_new_one_could_not_replace_as_it_stands_is_written_in_place(
        tmp_path, directory_owner, directory_mode):
    # Another user's file that the caller may write. Renamed over, it would
    # be refused once the whole new file was written (a sticky directory
    # lets only the owners replace a file), or change hands.
    d = tmp_path / "d"
    d.mkdir()
    path = d / "m.qlix"
    quilix.save(str(path), {"old": Tensor(filled(64, 1), f32, [16])})
    os.chown(path, 12345, 12345)
    path.chmod(0o666)
    os.chown(d, directory_owner, directory_owner)
    d.chmod(directory_mode)
    before, inode = path.read_bytes(), path.stat().st_ino
    out = run_fresh(SAVE_ONCE, str(path), prefix=without_root_override())
    if directory_mode & stat.S_ISVTX and sticky_directories_guarded():
        # Opening another user's file in a world-writable sticky directory to
        # create or truncate it is refused, and so is the save.
        assert out.stdout == f"I/O error: create {path}: {os.strerror(errno.EACCES)}\n", out.stderr
        assert path.read_bytes() == before
        return
    assert out.stdout == "saved\n", out.stderr
    st = path.stat()
    assert (st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (inode, 12345, 12345, 0o666)
    assert list(quilix.load(str(path))) == ["new"]
    assert os.listdir(d) == ["m.qlix"]


@contextlib.contextmanager
def system_guard(name, level):
    """One of the system's guards of shared directories (fs.protected_*) set
    to `level` while the block runs, and put back as it was."""
    setting = f"/proc/sys/fs/protected_{name}"
    try:
        with open(setting) as f:
            before = f.read().strip()
        with open(setting, "w") as f:
            f.write(str(level))
    except OSError:
        pytest.skip(f"fs.protected_{name} cannot be set here")
    try:
        yield
    finally:
        with open(setting, "w") as f:
            f.write(before)


def as_user(uid):
    """The command prefix that runs a command as user and group `uid`, with
    no supplementary groups."""
    if not shutil.which("setpriv"):
        pytest.skip("no setpriv to run a command as another user")
    return ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")


@pytest.mark.skipif(os.geteuid() != 0, reason="another user's FIFO can be made, and the guard set, by root only")
@pytest.mark.parametrize("saver", [0, 65534], ids=["root", "another user"])
def test_another_users_fifo_in_a_shared_directory_receives_no_save(saver):
    # A sticky, world-writable directory as /tmp is, where user 12345 keeps
    # a FIFO and reads it: under fs.protected_fifos the system refuses
    # open(path, "wb") of it to anyone else, and save must too.
    if saver and run_fresh("import quilix", prefix=as_user(saver)).returncode != 0:
        pytest.skip("this interpreter and quilix do not run as another user here")
    top = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(top, 0o755)
        shared = os.path.join(top, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        fifo = os.path.join(shared, "ckpt.qlix")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o666)
        os.chown(fifo, 12345, 12345)
        with system_guard("fifos", 1):
            reader = subprocess.Popen([*as_user(12345), "cat", fifo], stdout=subprocess.PIPE)
            try:
                out = run_fresh(SAVE_ONCE + "import os\n"
                                "try:\n    os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK)\n"
                                "except OSError as e:\n    print(e.strerror)\n",
                                fifo, prefix=as_user(saver) if saver else ())
            finally:
                # Nothing came, so the reader waits (or is yet to open the
                # FIFO): a writer that writes nothing lets it end.
                give_up = time.monotonic() + 30
                while reader.poll() is None and time.monotonic() < give_up:
                    try:
                        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                        break
                    except OSError:
                        time.sleep(0.01)
                received = reader.communicate(timeout=30)[0]
        denied = os.strerror(errno.EACCES)
        assert out.stdout == f"I/O error: create {fifo}: {denied}\n{denied}\n", out.stderr
        assert received == b""
    finally:
        shutil.rmtree(top)


def open_in(directory):
    """The files in `directory`, removed ones included, that this process
    holds a descriptor on."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor listdir itself read through
        if target.startswith(f"{directory}/"):
            held.append(target)
    return held


def released(directory):
    """Whether every file in `directory` is let go within a generous bound:
    a bound on liveness, not a measure of speed."""
    give_up = time.monotonic() + 30
    while open_in(directory):
        if time.monotonic() > give_up:
            return False
        time.sleep(0.005)
    return True


def test_a_loop_of_saves_over_one_path_leaves_one_file_and_no_descriptor(tmp_path):
    path = str(tmp_path / "m.qlix")
    t = Tensor(bytes(1 << 20), quilix.uint8, [1 << 20])
    for i in range(200):
        quilix.save(path, {"t": t}, kv={"i": i})
    assert released(tmp_path), open_in(tmp_path)
    assert os.listdir(tmp_path) == ["m.qlix"]
    assert quilix.load_kv(path) == {"i": 199}


# Replaces a file a few times and forks at once, while the replaced files may
# still wait to be closed: the child must hold none of them, and saves again.
# The parent then saves once more and exits at once, closes pending.
FORK_AND_EXIT = """
import os, sys, quilix
d = sys.argv[1]
path = os.path.join(d, "m.qlix")
t = quilix.Tensor(bytes(32 << 20), quilix.uint8, [32 << 20])
for _ in range(4):
    quilix.save(path, {"t": t})
pid = os.fork()
if pid == 0:
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            held += [os.readlink(f"/proc/self/fd/{fd}")]
        except OSError:
            pass
    quilix.save(path, {"t": t})
    os._exit(1 if any(h.startswith(d + "/") for h in held) else 0)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
quilix.save(path, {"t": t})
print("exiting")
"""


def test_a_fork_right_after_a_save_and_an_exit_with_closes_pending_end_cleanly(tmp_path):
    out = run_fresh(FORK_AND_EXIT, str(tmp_path), timeout=300)
    assert (out.returncode, out.stdout, out.stderr) == (0, "child 0\nexiting\n", "")
    assert os.listdir(tmp_path) == ["m.qlix"]
    assert list(quilix.load(str(tmp_path / "m.qlix"))) == ["t"]


# ---------------------------------------------------------------------------
# Argument and error mapping


# The messages name what a Python caller passes, never a C-API type.
@pytest.mark.parametrize("call, exc, param, message", [
    (lambda p: quilix.save(p.encode(), {}), TypeError, "path",
     "'bytes' object cannot be converted to 'str'"),
    (lambda p: quilix.save(p, [("a", Tensor(b"", f32, [0]))]), TypeError, "tensors",
     "'list' object cannot be converted to 'dict'"),
    (lambda p: quilix.save(p, {}, kv=[("a", 1)]), TypeError, "kv",
     "'list' object cannot be converted to 'dict'"),
    (lambda p: quilix.load(p, names="a"), TypeError, "names",
     "'str' object cannot be converted to a list or tuple of str"),
    (lambda p: quilix.load(p, names=3), TypeError, "names",
     "'int' object cannot be converted to a list or tuple of str"),
    (lambda p: quilix.load(p, names=[1]), TypeError, "names",
     "'int' object cannot be converted to 'str'"),
    (lambda p: quilix.load_kv(__import__("pathlib").Path(p)), TypeError, "path",
     "'PosixPath' object cannot be converted to 'str'"),
])
def test_argument_conversions(tmp_path, call, exc, param, message):
    with pytest.raises(exc) as info:
        call(str(tmp_path / "f.qlix"))
    assert str(info.value) == message
    assert info.value.__notes__ == [f"argument '{param}'"]


@pytest.mark.parametrize("call, param", [
    (lambda p: quilix.save(p, {}), "path"),
    (lambda p: quilix.load(p), "path"),
    (lambda p: quilix.load_kv(p), "path"),
    (lambda p: quilix.StreamReader(p), "source"),
    (lambda p: quilix.StreamWriter(p), "destination"),
])
def test_a_path_with_a_nul_is_refused(tmp_path, call, param):
    # The system calls would end the path at the NUL and reach another file.
    cut = tmp_path / "f.qlix"
    quilix.save(str(cut), {"x": Tensor(bytes(4), f32, [1])})
    before = cut.read_bytes()
    check_conversion_failure(lambda: call(str(cut) + "\0.tmp"), ValueError, param)
    assert cut.read_bytes() == before
    assert os.listdir(tmp_path) == ["f.qlix"]


def test_a_name_that_is_not_utf8_on_disk(tmp_path):
    # The interpreter hands such names out with their undecodable bytes as
    # lone surrogates (os.listdir, os.fsdecode); they must name the same file.
    path = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9.qlix"))
    quilix.save(path, {"x": Tensor(filled(4, 1), f32, [1])}, kv={"k": 1})
    assert os.listdir(os.fsencode(str(tmp_path))) == [b"caf\xe9.qlix"]
    assert list(quilix.load(path)) == ["x"] and quilix.load_kv(path) == {"k": 1}
    stream = os.path.join(str(tmp_path), os.fsdecode(b"s\xff"))
    with StreamWriter(stream) as w:
        w.write(Tensor(filled(4, 2), f32, [1]))
    assert len(list(StreamReader(stream))) == 1


def test_tensors_values_and_keys(tmp_path):
    path = tmp_path / "v.qlix"
    with pytest.raises(UnsupportedError, match=r"^quilix\.save\(\) only accepts quilix\.Tensor "
                                               r"and quilix\.Composite values$"):
        quilix.save(str(path), {"a": 1})
    with pytest.raises(TypeError):
        quilix.save(str(path), {1: Tensor(b"", f32, [0])})
    assert not path.exists()


@pytest.fixture
def good(tmp_path):
    path = tmp_path / "good.qlix"
    quilix.save(str(path), {"x": Tensor(filled(16, 1), f32, [4])})
    return path


def corrupt_index(data):
    data[-10] ^= 0xFF  # inside the CRC field of the trailer


def corrupt_descriptor(data):
    data[64:68] = b"XXXX"  # the descriptor's magic, not covered by the checksum


@pytest.mark.parametrize("damage, exc, message", [
    (lambda d: d[:40], FileError, r"^unexpected end of stream$"),
    (lambda d: d[:80], FileError,
     r"^invalid frame header: file too small to contain a valid trailer$"),
    (lambda d: b"NOTAFILE" + d[8:], FileError, r"^invalid file magic: expected QLIXFILE$"),
    (lambda d: (corrupt_index(d), d)[1], FileError,
     r"^index CRC-32C mismatch: stored 0x[0-9A-F]{8}, computed 0x[0-9A-F]{8}$"),
    (lambda d: (corrupt_descriptor(d), d)[1], InvalidDescriptorError, r"^(?!format error)"),
])
def test_corrupted_files(good, damage, exc, message):
    good.write_bytes(bytes(damage(bytearray(good.read_bytes()))))
    with pytest.raises(exc, match=message):
        quilix.load(str(good))
    if exc is FileError:
        with pytest.raises(exc, match=message):
            quilix.load_kv(str(good))


def test_shape_beyond_the_stored_bytes_is_refused(good):
    # The descriptor's one extent (4, at the first shape slot) is raised to
    # 8: the 16 bytes stored cannot back it, and a tensor over them would
    # hand its consumers memory past the end of its buffer.
    data = bytearray(good.read_bytes())
    assert struct.unpack_from("<Q", data, 64 + 20)[0] == 4
    struct.pack_into("<Q", data, 64 + 20, 8)
    good.write_bytes(bytes(data))
    with pytest.raises(quilix.BufferError, match=r"^buffer too small: "):
        quilix.load(str(good))


@pytest.mark.parametrize("fn", [quilix.load, quilix.load_kv])
def test_missing_file_and_directory(tmp_path, fn):
    with pytest.raises(FileError, match=r"^I/O error: .*No such file"):
        fn(str(tmp_path / "missing.qlix"))
    with pytest.raises(FileError, match=r"^I/O error: "):
        fn(str(tmp_path))
    # The failure leaves the interpreter able to go on at once.
    assert quilix.load_kv.__name__ == "load_kv"


def test_function_surface():
    assert quilix.save.__module__ == "quilix"
    assert quilix.load.__text_signature__ == "(path, *, names=None)"


def test_errors_are_oserrors(tmp_path):
    with pytest.raises(OSError):
        quilix.load(str(tmp_path / "missing.qlix"))


# ---------------------------------------------------------------------------
# The interpreter lock


def test_other_threads_run_while_a_file_loads(tmp_path):
    path = str(tmp_path / "big.qlix")
    block = bytes(16 << 20)
    quilix.save(path, {f"t{i}": Tensor(block, quilix.uint8, [len(block)]) for i in range(16)})
    del block
    quilix.load(path)  # into the page cache

    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.01)
        longest_gap = 0.0
        for _ in range(3):
            start = time.perf_counter()
            quilix.load(path)
            end = time.perf_counter()
            inside = [start] + [s for s in stamps if start <= s <= end] + [end]
            longest_gap = max(b - a for a, b in zip(inside, inside[1:]))
            # Held throughout, the lock would leave the ticker one gap as
            # long as the load itself.
            if longest_gap < (end - start) / 2:
                break
        assert longest_gap < (end - start) / 2
    finally:
        stop.set()
        ticker.join()

"""Composite: construction for each rule and every refusal, getters, text
form, equality, and the walk that hands a composite to the writers."""

import gc
import os
import signal
import struct
import weakref

import pytest

import quilix
from quilix import (
    Composite,
    CompositeLayout,
    Descriptor,
    Dtype,
    InvalidDescriptorError,
    PerChannelAffine,
    PerTensorAffine,
    Shard,
    Tensor,
)
from support import PEAK_MEMORY, check_unhashable, check_unordered, interrupt_child, run_fresh

hooks = pytest.mark.skipif(not hasattr(quilix, "_test_composite_write_item"),
                           reason="module built without test hooks")

f32 = quilix.float32
U64_MAX = 2**64 - 1


def tensor(shape, offset=None, parent=(8, 8), dtype=f32, fill=0, **kwargs):
    """A tensor filled with `fill`, sharded at `offset` of `parent` when given."""
    count = 1
    for extent in shape:
        count *= extent
    width = {quilix.float16: 2, quilix.int8: 1}.get(dtype, 4)
    if offset is not None:
        kwargs["shard"] = Shard(list(parent), list(offset))
    return Tensor(bytes([fill]) * (count * width), dtype, list(shape), **kwargs)


def halves(fill=0):
    """The left and right [8, 4] halves of an [8, 8] partition."""
    return tensor((8, 4), (0, 0), fill=fill), tensor((8, 4), (0, 4), fill=fill)


def group(*members, shape=(4,)):
    return Composite("group", shape=list(shape), dtype=f32, members=list(members))


# ---------------------------------------------------------------------------
# Construction


def test_partition():
    a, b = halves()
    comp = Composite("partition", shape=[8, 8], dtype=f32, members=[a, b])
    assert comp.member_count == 2
    assert comp.member_roles == (None, None)
    assert comp.layout == CompositeLayout("partition", 2)
    assert comp.layout.composition_rule == "partition"
    assert (comp.shape, comp.ndim) == ((8, 8), 2)
    assert repr(comp) == "quilix.Composite(rule='partition', shape=(8, 8), members=[Tensor, Tensor])"
    assert comp.members == (a, b) and comp.members[0] is a and comp.members[1] is b
    assert comp.dtype is f32
    # Order is free in a partition.
    assert Composite("partition", shape=[8, 8], dtype=f32, members=[b, a]).member_count == 2


@pytest.mark.parametrize("combine_op", ["add", "replace"])
def test_overlay_gives_roles_in_its_own_copies(combine_op):
    base = tensor((8, 8), (0, 0))
    corrections = [tensor((2, 2), (3, 3)), tensor((8, 8), (0, 0))]
    comp = Composite("overlay", shape=[8, 8], dtype=f32, members=[base, *corrections],
                     combine_op=combine_op)
    assert comp.member_roles == ("base", "correction", "correction")
    assert comp.layout == CompositeLayout("overlay", 3, combine_op=combine_op)
    assert repr(comp) == ("quilix.Composite(rule='overlay', shape=(8, 8), "
                          "members=[Tensor, Tensor, Tensor])")
    # The members themselves are untouched: their descriptors carry no role.
    plain = Composite("group", shape=[1], dtype=f32, members=[base, *corrections])
    assert plain.member_roles == (None, None, None)
    assert Composite("overlay", shape=[8, 8], dtype=f32, members=[base],
                     combine_op=combine_op).member_roles == ("base",)


def test_partition_member_may_differ_in_type_when_quantized():
    left = tensor((8, 4), (0, 0), dtype=quilix.int8, quantization=PerTensorAffine(0.5, 0))
    right = tensor((8, 4), (0, 4))
    comp = Composite("partition", shape=[8, 8], dtype=f32, members=[left, right])
    assert comp.members[0].descriptor.dtype is quilix.int8


def test_group_takes_anything_and_nothing():
    mixed = [tensor((3,), dtype=quilix.int8), tensor((2, 2), dtype=quilix.float16), group()]
    comp = group(*mixed, shape=[5, 7])
    assert comp.member_count == 3 and comp.member_roles == (None, None, None)
    assert comp.members[2] is mixed[2]
    empty = group()
    assert (empty.member_count, empty.members, empty.member_roles) == (0, (), ())
    assert repr(empty) == "quilix.Composite(rule='group', shape=(4,), members=[])"
    scalar = group(shape=())
    assert (scalar.shape, scalar.ndim) == ((), 0)
    assert repr(scalar) == "quilix.Composite(rule='group', shape=(), members=[])"


def test_keywords_and_the_rule_by_keyword():
    comp = Composite(composition_rule="group", shape=(2,), dtype=f32, members=(tensor((1,)),),
                     combine_op=None)
    assert comp.member_count == 1
    assert Composite.__doc__.startswith("One logical tensor")
    assert Composite.__text_signature__ == (
        "(composition_rule, *, shape, dtype, members, combine_op=None)")


RULE_TEXT = "invalid composition rule \"{}\": expected 'partition', 'overlay', or 'group'"
DYNAMIC_TEXT = ("quilix.Composite() cannot take a dynamic dimension (None at index {}): it needs a "
                "known extent. Build the descriptor with quilix.Tensor(...), which accepts None, "
                "and resolve the shape before allocating.")

# (id, arguments over a valid partition, exception type, message)
REFUSED = [
    ("rule", {"composition_rule": "Partition"}, ValueError, RULE_TEXT.format("Partition")),
    ("rule before everything", {"composition_rule": "x", "shape": [None], "members": [5]},
     ValueError, RULE_TEXT.format("x")),
    ("overlay without combine_op", {"composition_rule": "overlay"}, ValueError,
     "an overlay composition requires combine_op='replace' or combine_op='add'"),
    ("overlay with another combine_op", {"composition_rule": "overlay", "combine_op": "sum"},
     ValueError, "invalid combine_op \"sum\": expected 'replace' or 'add'"),
    ("surrogate rule", {"composition_rule": "\ud800"}, ValueError, RULE_TEXT.format("\\ud800")),
    ("surrogate combine_op", {"composition_rule": "overlay", "combine_op": "\udfff"}, ValueError,
     "invalid combine_op \"\\udfff\": expected 'replace' or 'add'"),
    ("combine_op on a partition", {"combine_op": "add"}, ValueError,
     "combine_op does not apply to a \"partition\" composition; it is only meaningful for 'overlay'"),
    ("combine_op on a group", {"composition_rule": "group", "combine_op": "replace"}, ValueError,
     "combine_op does not apply to a \"group\" composition; it is only meaningful for 'overlay'"),
    ("dynamic dimension", {"composition_rule": "group", "shape": [None]}, InvalidDescriptorError,
     DYNAMIC_TEXT.format(0)),
    ("dynamic before negative", {"shape": [-1, None]}, InvalidDescriptorError,
     DYNAMIC_TEXT.format(1)),
    ("negative dimension", {"shape": [8, -1]}, InvalidDescriptorError,
     "shape dimensions must be non-negative, got -1; use None for a dynamic dimension"),
    ("rank 65", {"composition_rule": "group", "shape": [1] * 65}, InvalidDescriptorError,
     "invalid shape: rank 65 exceeds the maximum permitted rank of 64"),
    ("shape before members", {"shape": [None], "members": [5]}, InvalidDescriptorError,
     DYNAMIC_TEXT.format(0)),
    ("an int member", {"composition_rule": "group", "shape": [2], "members": "halves+5"},
     TypeError, "members[2] must be a quilix.Tensor or a quilix.Composite, got int"),
    ("a Dtype member", {"members": [f32]}, TypeError,
     "members[0] must be a quilix.Tensor or a quilix.Composite, got Dtype"),
    ("members before the head", {"dtype": Dtype.from_tag(0xF0), "members": [None]}, TypeError,
     "members[0] must be a quilix.Tensor or a quilix.Composite, got NoneType"),
    ("extension dtype", {"composition_rule": "group", "dtype": Dtype.from_tag(0xF0)},
     InvalidDescriptorError,
     "invalid composite head: HAS_EXTENSION_TYPE flag is false but type_tag 0xF0 is in 0xF0-0xFE"),
    ("overlap", {"members": "left twice"}, InvalidDescriptorError,
     "partition composite: member 0 and member 1 boxes overlap"),
    ("gap", {"members": "left only"}, InvalidDescriptorError,
     "partition composite: member boxes do not exactly cover the head's index space (gap detected)"),
    ("member without a shard", {"members": "left and unsharded"}, InvalidDescriptorError,
     "composite member 1 is missing a shard section (partition/overlay members MUST carry "
     "HAS_SHARD)"),
    ("parent shape", {"members": "wrong parent"}, InvalidDescriptorError,
     "composite member 0: shard parent_shape does not equal the head's shape"),
    ("element type", {"members": "float16 left"}, InvalidDescriptorError,
     "composite member 0: decoded type 0x01 does not equal head type_tag 0x03"),
    ("empty overlay", {"composition_rule": "overlay", "combine_op": "replace", "members": []},
     InvalidDescriptorError,
     "overlay composite MUST have at least one member (the base); member_count = 0 is rejected"),
    ("base not spanning", {"composition_rule": "overlay", "combine_op": "add"},
     InvalidDescriptorError,
     "overlay composite: the base member MUST span the whole index space (zero shard_offset, "
     "shape == head shape)"),
]


def members_for(spec):
    left, right = halves()
    return {
        "halves+5": [left, right, 5],
        "left twice": [left, tensor((8, 4), (0, 0))],
        "left only": [left],
        "left and unsharded": [left, tensor((8, 4))],
        "wrong parent": [tensor((8, 4), (0, 0), parent=(8, 16)), right],
        "float16 left": [tensor((8, 4), (0, 0), dtype=quilix.float16), right],
    }[spec]


@pytest.mark.parametrize("changes, error, message", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_refused(changes, error, message):
    args = {"composition_rule": "partition", "shape": [8, 8], "dtype": f32,
            "members": list(halves()), **changes}
    if isinstance(args["members"], str):
        args["members"] = members_for(args["members"])
    with pytest.raises(error) as info:
        Composite(**args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, error, parameter",
    [
        ({"composition_rule": 5}, TypeError, "composition_rule"),
        ({"shape": "ab"}, TypeError, "shape"),
        ({"shape": 8}, TypeError, "shape"),
        ({"shape": [2**64]}, OverflowError, "shape"),
        ({"dtype": "float32"}, TypeError, "dtype"),
        ({"members": "ab"}, TypeError, "members"),
        ({"members": 5}, TypeError, "members"),
        ({"members": {1: 2}}, TypeError, "members"),
        ({"combine_op": 5}, TypeError, "combine_op"),
    ],
)
def test_argument_conversion_names_the_parameter(args, error, parameter):
    full = {"composition_rule": "group", "shape": [2], "dtype": f32, "members": [], **args}
    with pytest.raises(error) as info:
        Composite(**full)
    assert f"argument '{parameter}'" in getattr(info.value, "__notes__", [])


def test_call_shape():
    with pytest.raises(TypeError, match="missing required argument 'shape'"):
        Composite("group")
    with pytest.raises(TypeError, match="at most 1 positional argument"):
        Composite("group", [2], f32, [])


@hooks
@pytest.mark.parametrize(
    "count, message",
    [
        (2**32 - 2, None),
        (2**32 - 1, "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"),
        (2**32, "a composite cannot have more than 2^32-1 members"),
        (2**64 - 1, "a composite cannot have more than 2^32-1 members"),
    ],
)
def test_member_count_limit(count, message):
    if message is None:
        quilix._test_composite_member_total(count)
        return
    with pytest.raises(InvalidDescriptorError) as info:
        quilix._test_composite_member_total(count)
    assert str(info.value) == message


# Ten thousand slabs peeled off a rank-64 head in random dimensions, each
# with a member of an empty extent on one of its faces, the last member a
# copy of the one before: the check takes many seconds to name that pair.
LONG_CHECK = """
import random
from quilix import CooLayout, Shard, Tensor
rank, n = 64, 10_000
rng = random.Random(0)
side = (n - 1 + rank - 1) // rank + 1
head, high, boxes = [side] * rank, [side] * rank, []
while len(boxes) + 1 < n:
    d = rng.randrange(rank)
    if high[d] > 1:
        origin, extent = [0] * rank, list(high)
        origin[d], extent[d] = high[d] - 1, 1
        high[d] -= 1
        boxes.append((origin, extent))
boxes.append(([0] * rank, high))
placed = []
for origin, extent in boxes:
    face = list(extent)
    face[rng.randrange(rank)] = 0
    placed += [(origin, extent), (origin, face)]
placed[-1] = placed[-2]
members = [Tensor(b"", quilix.uint8, extent, layout=CooLayout(0), aux_buffers=[b""],
                  shard=Shard(head, origin)) for origin, extent in placed]
"""


# Two million corrections over one base, then a member of another dtype:
# the overlay checks nothing across its members, but placing each member
# with its role takes seconds, during which nothing asked the signal
# handlers, so Ctrl-C waited for the refusal of the last member.
MANY_MEMBERS = """
from quilix import Shard, Tensor
base = Tensor(b"ab", quilix.uint8, [2], shard=Shard([2], [0]))
correction = Tensor(b"a", quilix.uint8, [1], shard=Shard([2], [1]))
members = [base] + [correction] * 2_000_000 + [Tensor(b"a", quilix.int8, [1], shard=Shard([2], [1]))]
"""


@pytest.mark.parametrize("setup, build", [
    (LONG_CHECK, "Composite('partition', shape=head, dtype=quilix.uint8, members=members)"),
    (MANY_MEMBERS, "Composite('overlay', shape=[2], dtype=quilix.uint8, members=members, combine_op='replace')"),
], ids=["checking the members as a whole", "gathering the members"])
def test_ctrl_c_stops_building_a_large_composite(setup, build):
    # Had it run to its end, the check would have refused the members before
    # the pending Ctrl-C was raised; once stopped, the next check runs as
    # usual.
    wait = ("try:\n"
            f"    {build}\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n"
            "except quilix.InvalidDescriptorError as e:\n"
            "    print(e)\n"
            "whole = Tensor(b'ab', quilix.uint8, [2], shard=Shard([2], [0]))\n"
            "print(Composite('partition', shape=[2], dtype=quilix.uint8, members=[whole]).member_count)\n")
    child, out, err, _ = interrupt_child("from quilix import Composite\n" + setup, wait)
    assert child.returncode == 0, err
    assert out.splitlines() == ["interrupted", "1"]


def with_sigint_pending(fn, *args, **kwargs):
    """fn(*args, **kwargs) as if Ctrl-C came just as it began: only the
    call's own asks of the signal handlers can take it, and what the call
    leaves untaken is dropped once it returns."""
    # Without the interpreter's handler, the signal would end the process.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    return quilix._test_call_with_sigint_pending(fn, args, kwargs)


@hooks
def test_ctrl_c_stops_gathering_the_members():
    # Taken as the members are read and their types checked, before any is
    # checked against the head: had it waited, the last one's type would
    # have been refused.
    t = tensor((1,))
    build = dict(shape=[4], dtype=f32, members=[t, t, 5])
    with pytest.raises(KeyboardInterrupt):
        with_sigint_pending(Composite, "group", **build)
    with pytest.raises(TypeError, match=r"^members\[2\] must be"):
        Composite("group", **build)


@hooks
def test_ctrl_c_stops_converting_what_the_readers_read(tmp_path):
    # Taken once the whole item has been read and checked, as its members
    # become tensors; the item is consumed, as by any failed conversion, and
    # a stream goes on with the next one.
    comp = Composite("partition", shape=[8, 8], dtype=f32, members=list(halves()))
    path = str(tmp_path / "c.qlix")
    quilix.save(path, {"c": comp})
    with pytest.raises(KeyboardInterrupt):
        with_sigint_pending(quilix.load, path)
    w = quilix.StreamWriter()
    w.write(comp)
    w.write(tensor((4,)))
    r = quilix.StreamReader(w.getvalue())
    with pytest.raises(KeyboardInterrupt):
        with_sigint_pending(next, r)
    assert next(r).shape == (4,)
    assert quilix.load(path)["c"] == comp


@hooks
def test_ctrl_c_stops_the_writers_walk_before_anything_is_written(tmp_path):
    comp = Composite("partition", shape=[8, 8], dtype=f32, members=list(halves()))
    path = str(tmp_path / "c.qlix")
    w = quilix.StreamWriter()
    for fn, args in [(quilix.save, (path, {"c": comp})), (w.write, (comp,)),
                     (w.write_composite, (comp,))]:
        with pytest.raises(KeyboardInterrupt):
            with_sigint_pending(fn, *args)
    assert not os.path.exists(path)
    assert w.getvalue() == b""
    # Stopped before their first byte, the writers go on as usual.
    quilix.save(path, {"c": comp})
    w.write(comp)
    assert quilix.load(path)["c"] == comp
    assert list(quilix.StreamReader(w.getvalue())) == [comp]


# ---------------------------------------------------------------------------
# Getters and text


def test_descriptor_is_a_copy_of_the_head():
    comp = Composite("overlay", shape=[8, 8], dtype=f32, members=[tensor((8, 8), (0, 0))],
                     combine_op="add")
    d = comp.descriptor
    assert d is not comp.descriptor and d == comp.descriptor
    assert (d.shape, d.buffer_count, d.byte_offset, d.version) == ((8, 8), 0, 0, (1, 0))
    assert d.layout == CompositeLayout("overlay", 1, combine_op="add")
    assert d.dtype is f32
    assert Descriptor.decode(d.encode()) == d
    assert comp.layout is not comp.layout


def test_members_tuple_keeps_the_objects_alive():
    t = tensor((2,))
    comp = group(t)
    members = comp.members
    assert isinstance(members, tuple) and members[0] is t
    del t, members
    gc.collect()
    assert comp.members[0].descriptor.shape == (2,)
    # The garbage collector sees the members and the dtype.
    referents = gc.get_referents(comp)
    assert f32 in referents and comp.members[0] in referents


def test_repr_elides_below_the_second_level():
    t = tensor((1,))
    inner = group(t, shape=[1])
    middle = group(inner, t, shape=[2])
    outer = group(middle, shape=[4, 4])
    assert repr(middle) == ("quilix.Composite(rule='group', shape=(2,), members=["
                            "quilix.Composite(rule='group', shape=(1,), members=[Tensor]), Tensor])")
    assert repr(outer) == ("quilix.Composite(rule='group', shape=(4, 4), members=["
                           "quilix.Composite(rule='group', shape=(2,), members=["
                           "quilix.Composite(rule='group', shape=(1,), members=[\u2026]), Tensor])])")
    assert str(outer) == repr(outer)


# ---------------------------------------------------------------------------
# Equality


def partition(left_fill=0, right_fill=0, order=(0, 1)):
    parts = [tensor((8, 4), (0, 0), fill=left_fill), tensor((8, 4), (0, 4), fill=right_fill)]
    return Composite("partition", shape=[8, 8], dtype=f32, members=[parts[i] for i in order])


def overlay(op):
    return Composite("overlay", shape=[8, 8], dtype=f32, members=[tensor((8, 8), (0, 0))],
                     combine_op=op)


def test_equal_descriptors_whatever_the_bytes():
    assert partition(0, 0) == partition(1, 2)
    assert not partition(0, 0) != partition(1, 2)
    assert group(group(tensor((2,), fill=1))) == group(group(tensor((2,), fill=7)))


@pytest.mark.parametrize(
    "a, b",
    [
        (lambda: partition(), lambda: partition(order=(1, 0))),
        (lambda: overlay("add"), lambda: overlay("replace")),
        (lambda: group(tensor((2,))), lambda: group(tensor((3,)))),
        (lambda: group(tensor((2,))), lambda: group(tensor((2,)), shape=[5])),
        (lambda: group(tensor((2,))), lambda: group(tensor((2,)), tensor((2,)))),
        (lambda: group(tensor((2,))), lambda: group(group())),
        (lambda: group(group(tensor((2,)))), lambda: group(group(tensor((3,))))),
        (lambda: group(), lambda: Composite("group", shape=[4], dtype=quilix.int8, members=[])),
    ],
    ids=["member order", "combine op", "member descriptor", "head shape", "member count",
         "tensor against composite", "nested member", "dtype"],
)
def test_unequal(a, b):
    x, y = a(), b()
    assert not x == y and x != y
    assert not y == x and y != x


def test_other_objects_ordering_and_hash():
    comp = group(tensor((2,)))
    assert (comp == comp.members[0]) is False and (comp != comp.members[0]) is True
    assert (comp == 5) is False
    check_unordered(comp)
    check_unhashable(comp)


def test_member_with_nan_statistics_is_unequal_to_itself():
    stats = quilix.Statistics(value_mean=float("nan"), value_stddev=1.0)
    comp = group(tensor((2,), statistics=stats))
    assert not comp == comp


# ---------------------------------------------------------------------------
# Deep nesting


def chain(depth):
    comp = group()
    for _ in range(depth):
        comp = group(comp)
    return comp


def test_deep_nesting_is_released_without_recursing():
    comp = chain(200_000)
    del comp  # would overflow the C stack if each level released the next
    gc.collect()


def test_deep_nesting_compares_into_recursion_error():
    a, b = chain(100_000), chain(100_000)
    with pytest.raises(RecursionError):
        a == b
    assert chain(3) == chain(3) and chain(3) != chain(4)


# ---------------------------------------------------------------------------
# Garbage collection


def test_what_can_close_no_cycle_is_left_out_of_collection():
    # Walked by every collection while they live, a load of many small
    # tensors would pay for each again and again.
    t = tensor((2,))
    nested = group(group(t))
    w = quilix.StreamWriter()
    w.write(nested)
    (loaded,) = quilix.StreamReader(w.getvalue())
    for o in (t, nested, nested.members[0], loaded, loaded.members[0],
              loaded.members[0].members[0]):
        assert not gc.is_tracked(o)


@pytest.mark.parametrize("hold", [lambda t: t, lambda t: group(group(t))],
                         ids=["tensor", "composite"])
def test_a_cycle_through_a_borrowed_store_is_collected(hold):
    np = pytest.importorskip("numpy")

    class Owner(np.ndarray):
        pass

    big = np.zeros(256, dtype=np.uint8)
    start = (-big.ctypes.data) % 64
    owner = big[start : start + 64].view(Owner)
    owner.keep = hold(quilix.from_numpy(owner, copy=False))
    alive = weakref.ref(owner)
    del big, owner
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------
# The readers' constructor

COMPOSITE_GROUP_1 = b"\x03\x00\x00\x00\x01\x00\x00\x00"


def decoded_head(shape, payload=COMPOSITE_GROUP_1):
    body = struct.pack(f"<{len(shape)}QQ", *shape, 0) + payload + b"\x00"
    header = b"QLIX\x01\x00" + struct.pack("<IIBBI", 20 + len(body), 0, 0x03, 0x0B, len(shape))
    return Descriptor.decode(header + body)


@hooks
def test_from_decoded_keeps_the_head_and_takes_a_fresh_dtype():
    t = tensor((2,))
    comp = quilix._test_composite_from_decoded(decoded_head([U64_MAX, 3]), [t])
    # A group head may keep a dynamic extent; Composite.shape shows it as an int.
    assert comp.shape == (U64_MAX, 3)
    assert comp.descriptor.shape == (None, 3)
    assert comp.dtype == f32 and comp.dtype is not f32
    assert comp.members[0] is t and comp.member_roles == (None,)
    assert repr(comp) == f"quilix.Composite(rule='group', shape=({U64_MAX}, 3), members=[Tensor])"


@hooks
def test_from_decoded_checks_member_objects():
    with pytest.raises(TypeError) as info:
        quilix._test_composite_from_decoded(decoded_head([2]), ["x"])
    assert str(info.value) == "members[0] must be a quilix.Tensor or a quilix.Composite, got str"


@hooks
def test_overlay_refuses_a_nested_head_even_with_a_shard():
    # A decoded head may carry a shard, so only its missing role keeps it out
    # of an overlay: it is never given one.
    body = (struct.pack("<2QQ", 8, 8, 0) + COMPOSITE_GROUP_1 + b"\x00"
            + struct.pack("<4Q", 8, 8, 0, 0))
    header = b"QLIX\x01\x00" + struct.pack("<IIBBI", 20 + len(body), 0x02, 0x03, 0x0B, 2)
    nested = quilix._test_composite_from_decoded(Descriptor.decode(header + body), [tensor((1,))])
    assert nested.descriptor.shard is not None
    with pytest.raises(InvalidDescriptorError) as info:
        Composite("overlay", shape=[8, 8], dtype=f32,
                  members=[tensor((8, 8), (0, 0)), nested], combine_op="add")
    assert str(info.value) == (
        "composite member HAS_COMPOSITE_MEMBER presence (false) disagrees with composition rule 0x02")


# ---------------------------------------------------------------------------
# The writers' walk


def role_of(descriptor):
    data = descriptor.encode()
    return data[-16] if data[10] & 0x10 else None


@hooks
def test_write_tree_names_members_by_position_and_borrows_their_buffers():
    a = tensor((2,), fill=1)
    b = tensor((3,), fill=2)
    c = tensor((1,), fill=3)
    inner = group(b, c, shape=[2])
    comp = group(a, inner)
    name, head, members = quilix._test_composite_write_item(comp, "w")
    assert name == "w" and head == comp.descriptor
    assert [(kind, n) for kind, n, *_ in members] == [("tensor", "w.0"), ("composite", "w.1")]
    kind, n, descriptor, buffers, nested = members[0]
    assert descriptor == a.descriptor
    # (bytes, whether the view is the member tensor's own store)
    assert buffers == [(b"\x01" * 8, True)]
    assert nested == []
    kind, n, descriptor, buffers, nested = members[1]
    assert descriptor == inner.descriptor and buffers == []
    assert [(k, n, bufs) for k, n, _, bufs, _ in nested] == [
        ("tensor", "w.1.0", [(b"\x02" * 12, True)]), ("tensor", "w.1.1", [(b"\x03" * 4, True)])]
    # Without a name, as the stream takes it, nothing is named.
    name, _, members = quilix._test_composite_write_item(comp)
    assert name is None
    assert [n for _, n, *_ in members] == [None, None]
    assert [n for _, n, *_ in members[1][4]] == [None, None]


@hooks
def test_write_tree_holds_every_buffer_and_keeps_roles():
    scales = struct.pack("<8f", *range(8))
    quantized = tensor((8, 8), (0, 0), dtype=quilix.int8, fill=9, aux_buffers=[scales],
                       quantization=PerChannelAffine.symmetric(0, 1))
    correction = tensor((8, 8), (0, 0), fill=4)
    comp = Composite("overlay", shape=[8, 8], dtype=f32, members=[quantized, correction],
                     combine_op="add")
    _, _, members = quilix._test_composite_write_item(comp, "layer.weight")
    assert [m[1] for m in members] == ["layer.weight.0", "layer.weight.1"]
    assert members[0][3] == [(b"\x09" * 64, True), (scales, True)]
    assert members[1][3] == [(b"\x04" * 256, True)]
    # The tree holds the composite's copies, roles included; the tensors
    # themselves carry none.
    assert [role_of(m[2]) for m in members] == [0x01, 0x00]
    assert [role_of(t.descriptor) for t in comp.members] == [None, None]
    assert members[0][2] != quantized.descriptor


@pytest.mark.parametrize("levels", [65, 100_000])
def test_writers_refuse_nesting_deeper_than_a_reader_takes(tmp_path, levels):
    # The walk does not recurse, so even an absurd depth reaches the writers'
    # one check, which refuses it before anything is written.
    deep = chain(levels - 1)
    message = r"^composite nesting too deep: exceeded limit of 64$"
    path = tmp_path / "deep.qlix"
    with pytest.raises(quilix.FileError, match=message):
        quilix.save(str(path), {"d": deep})
    assert not path.exists()
    w = quilix.StreamWriter()
    with pytest.raises(quilix.StreamError, match=message):
        w.write(deep)
    assert w.getvalue() == b""


DEEP_SAVE = PEAK_MEMORY + f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import quilix
from test_composite import chain
deep = chain(20_000)
before = peak()
try:
    quilix.save(sys.argv[1], {{"d": deep}})
except quilix.FileError as e:
    print(e)
print((peak() - before) // (1 << 20))
"""


def test_a_save_stops_walking_where_the_writer_refuses(tmp_path):
    # Every member's name is its composite's and more, so naming each level
    # of a chain costs the square of its depth: 400 MiB at this depth, 10 GiB
    # at 100 000, all before the refusal. A fresh interpreter's peak memory
    # shows it.
    proc = run_fresh(DEEP_SAVE, str(tmp_path / "deep.qlix"))
    assert proc.returncode == 0, proc.stderr
    refusal, grown_mib = proc.stdout.splitlines()
    assert refusal == "composite nesting too deep: exceeded limit of 64"
    assert int(grown_mib) < 64

"""CompositeLayout, PrivateExtensionLayout and UnknownLayout: construction,
getters and text forms."""

import pytest

from quilix import (
    CompositeLayout,
    InvalidDescriptorError,
    PrivateExtensionLayout,
    UnknownLayout,
)
from support import check_conversion_failure, check_layout

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1

# (make, getters, text)
VALID = [
    (lambda: CompositeLayout("overlay", member_count=3, combine_op="add"),
     {"composition_rule": "overlay", "combine_op": "add", "member_count": 3, "buffer_count": 0,
      "is_virtual": True},
     "CompositeLayout(composition_rule='overlay', member_count=3, combine_op='add')"),
    (lambda: CompositeLayout("overlay", 1, "replace"),
     {"composition_rule": "overlay", "combine_op": "replace"},
     "CompositeLayout(composition_rule='overlay', member_count=1, combine_op='replace')"),
    (lambda: CompositeLayout("partition", 2),
     {"composition_rule": "partition", "combine_op": None, "member_count": 2},
     "CompositeLayout(composition_rule='partition', member_count=2)"),
    (lambda: CompositeLayout(composition_rule="group", member_count=0, combine_op=None),
     {"composition_rule": "group", "combine_op": None, "member_count": 0},
     "CompositeLayout(composition_rule='group', member_count=0)"),
    (lambda: CompositeLayout("group", U32_MAX - 1), {"member_count": U32_MAX - 1},
     f"CompositeLayout(composition_rule='group', member_count={U32_MAX - 1})"),
    (lambda: PrivateExtensionLayout(0xF0, extension_layout_id=7, extension_data=b"\x01"),
     {"tag": 0xF0, "extension_layout_id": 7, "extension_data": b"\x01", "buffer_count": None,
      "name": "extension"},
     "PrivateExtensionLayout(tag=0xF0, extension_layout_id=7, extension_data=1 bytes)"),
    (lambda: PrivateExtensionLayout(0xF0, 7, [1, 2, 3]), {"extension_data": b"\x01\x02\x03"},
     "PrivateExtensionLayout(tag=0xF0, extension_layout_id=7, extension_data=3 bytes)"),
    (lambda: PrivateExtensionLayout(0xFE, U64_MAX, bytearray(b"ab")),
     {"tag": 0xFE, "extension_layout_id": U64_MAX, "extension_data": b"ab"},
     f"PrivateExtensionLayout(tag=0xFE, extension_layout_id={U64_MAX}, extension_data=2 bytes)"),
    (lambda: PrivateExtensionLayout(0xF3, 0), {"extension_data": b""},
     "PrivateExtensionLayout(tag=0xF3, extension_layout_id=0, extension_data=0 bytes)"),
    (lambda: PrivateExtensionLayout(0xF3, 0, None), {"extension_data": b""},
     "PrivateExtensionLayout(tag=0xF3, extension_layout_id=0, extension_data=0 bytes)"),
    (lambda: UnknownLayout(0x0C, b"\x00\x01"),
     {"tag": 0x0C, "raw_bytes": b"\x00\x01", "name": "extension", "buffer_count": None},
     "UnknownLayout(tag=0x0C, raw_bytes=2 bytes)"),
    (lambda: UnknownLayout(0x0C), {"raw_bytes": b""}, "UnknownLayout(tag=0x0C, raw_bytes=0 bytes)"),
    (lambda: UnknownLayout(tag=0x41, raw_bytes=memoryview(b"xyz")),
     {"tag": 0x41, "raw_bytes": b"xyz"},
     "UnknownLayout(tag=0x41, raw_bytes=3 bytes)"),
    (lambda: UnknownLayout(0x3F), {"tag": 0x3F}, "UnknownLayout(tag=0x3F, raw_bytes=0 bytes)"),
    (lambda: UnknownLayout(0xEF), {"tag": 0xEF}, "UnknownLayout(tag=0xEF, raw_bytes=0 bytes)"),
]


@pytest.mark.parametrize("make, getters, text", VALID, ids=[row[2] for row in VALID])
def test_valid(make, getters, text):
    check_layout(make, getters, text)


def test_byte_getters_return_new_objects():
    layout = PrivateExtensionLayout(0xF0, 7, b"\x01\x02")
    assert layout.extension_data is not layout.extension_data
    unknown = UnknownLayout(0x0C, b"\x01\x02")
    assert unknown.raw_bytes is not unknown.raw_bytes
    data = bytearray(b"\x01")
    layout = PrivateExtensionLayout(0xF0, 7, data)
    data[0] = 9
    assert layout.extension_data == b"\x01"


DOES_NOT_APPLY = (
    "combine_op does not apply to a {} composition; it is only meaningful for 'overlay'")
OVERLAY = "an overlay composition requires combine_op='replace' or combine_op='add'"
RULE = "invalid composition rule {}: expected 'partition', 'overlay', or 'group'"
OP = "invalid combine_op {}: expected 'replace' or 'add'"


@pytest.mark.parametrize(
    "args, message",
    [
        (("overlay", 3), OVERLAY),
        (("overlay", 3, None), OVERLAY),
        (("group", 3, "add"), DOES_NOT_APPLY.format('"group"')),
        (("partition", 3, "replace"), DOES_NOT_APPLY.format('"partition"')),
        (("partition", 3, "sum"), DOES_NOT_APPLY.format('"partition"')),
        (("Overlay", 3, "add"), RULE.format('"Overlay"')),
        (("stack", 3), RULE.format('"stack"')),
        (('q"\\\n', 3), RULE.format('"q\\"\\\\\\n"')),
        (("overlay", 3, "sum"), OP.format('"sum"')),
        (("overlay", 3, "Add"), OP.format('"Add"')),
        (("\udfff", 3), RULE.format('"\\udfff"')),
        (("overlay", 3, "\ud800"), OP.format('"\\ud800"')),
        # The rule is checked before member_count.
        (("unlisted", U32_MAX), RULE.format('"unlisted"')),
        (("overlay", U32_MAX), OVERLAY),
    ],
)
def test_composite_names(args, message):
    with pytest.raises(ValueError) as info:
        CompositeLayout(*args)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_composite_open_member_count_is_reserved():
    for args in [("group", U32_MAX), ("overlay", U32_MAX, "add")]:
        with pytest.raises(InvalidDescriptorError) as info:
            CompositeLayout(*args)
        assert str(info.value) == (
            "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0")


NAMED = "tag 0x{:02X} is the {} layout, not an unknown one; use quilix.{} instead"


@pytest.mark.parametrize(
    "tag, name, cls",
    [
        (0x01, "row_major", "RowMajorLayout"),
        (0x02, "col_major", "ColMajorLayout"),
        (0x03, "strided", "StridedLayout"),
        (0x04, "tiled", "TiledLayout"),
        (0x05, "morton", "MortonLayout"),
        (0x06, "coo", "CooLayout"),
        (0x07, "csr", "CsrLayout"),
        (0x08, "csc", "CscLayout"),
        (0x09, "csf", "CsfLayout"),
        (0x0A, "block_paged", "BlockPagedLayout"),
        (0x0B, "composite", "CompositeLayout"),
        (0x40, "hilbert", "HilbertLayout"),
        (0xF0, "private extension", "PrivateExtensionLayout"),
        (0xF3, "private extension", "PrivateExtensionLayout"),
        (0xFE, "private extension", "PrivateExtensionLayout"),
    ],
)
def test_unknown_refuses_tags_of_other_classes(tag, name, cls):
    with pytest.raises(ValueError) as info:
        UnknownLayout(tag, b"\x00")
    assert type(info.value) is ValueError
    assert str(info.value) == NAMED.format(tag, name, cls)


@pytest.mark.parametrize("tag", [0x00, 0xFF])
def test_unknown_refuses_permanently_reserved_tags(tag):
    with pytest.raises(InvalidDescriptorError) as info:
        UnknownLayout(tag)
    assert str(info.value) == f"invalid layout tag: 0x{tag:02X} is permanently reserved"


@pytest.mark.parametrize("tag", [0x05, 0x00, 0xEF, 0xFF, 0x0B])
def test_private_refuses_tags_outside_its_range(tag):
    with pytest.raises(InvalidDescriptorError) as info:
        PrivateExtensionLayout(tag, 7)
    assert str(info.value) == (
        f"invalid layout descriptor: private extension layout tag 0x{tag:02X} is outside the "
        "valid range 0xF0\u20130xFE")


# (make, exception type, parameter named in the note)
CONVERSION_FAILURES = [
    (lambda: CompositeLayout(1, 3), TypeError, "composition_rule"),
    (lambda: CompositeLayout("group", -1), OverflowError, "member_count"),
    (lambda: CompositeLayout("group", 2**32), OverflowError, "member_count"),
    (lambda: CompositeLayout("overlay", 3, combine_op=1), TypeError, "combine_op"),
    # Conversions come before the name checks.
    (lambda: CompositeLayout("bad", "3"), TypeError, "member_count"),
    (lambda: CompositeLayout("group"), TypeError, None),
    (lambda: PrivateExtensionLayout(0xF0, 7, "ab"), TypeError, "extension_data"),
    (lambda: PrivateExtensionLayout(0xF0, 7, [256]), OverflowError, "extension_data"),
    (lambda: PrivateExtensionLayout(0xF0, -7), OverflowError, "extension_layout_id"),
    (lambda: PrivateExtensionLayout(256, 7), OverflowError, "tag"),
    (lambda: PrivateExtensionLayout(0xF0), TypeError, None),
    (lambda: UnknownLayout(0x0C, "ab"), TypeError, "raw_bytes"),
    (lambda: UnknownLayout(0x07, "ab"), TypeError, "raw_bytes"),
    (lambda: UnknownLayout(-1), OverflowError, "tag"),
    (lambda: UnknownLayout("0x0C"), TypeError, "tag"),
]


@pytest.mark.parametrize("make, error, param", CONVERSION_FAILURES,
                         ids=[str(i) for i in range(len(CONVERSION_FAILURES))])
def test_conversion_failures(make, error, param):
    check_conversion_failure(make, error, param)

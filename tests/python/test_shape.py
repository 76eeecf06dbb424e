import pytest

import quilix
from support import Index

pytestmark = pytest.mark.skipif(
    not hasattr(quilix, "_test_parse_shape"), reason="module built without test hooks"
)

DYNAMIC = 2**64 - 1
I64_MAX = 2**63 - 1


@pytest.mark.parametrize(
    "shape, expected",
    [
        ([2, None, 0], [2, DYNAMIC, 0]),
        ([], []),
        ((), []),
        ((3, 4), [3, 4]),
        ([None], [DYNAMIC]),
        ([I64_MAX], [I64_MAX]),
        ([Index(7)], [7]),
        (range(64), list(range(64))),
        ([None] * 64, [DYNAMIC] * 64),
    ],
)
def test_parse_shape_accepts(shape, expected):
    assert quilix._test_parse_shape(shape) == expected


NEGATIVE = "shape dimensions must be non-negative, got {}; use None for a dynamic dimension"


@pytest.mark.parametrize(
    "shape, message",
    [
        ([3, -1], NEGATIVE.format(-1)),
        ([-(2**63)], NEGATIVE.format(-(2**63))),
        ([None, Index(-5)], NEGATIVE.format(-5)),
        ([1] * 65, "invalid shape: rank 65 exceeds the maximum permitted rank of 64"),
        ([None] * 1000, "invalid shape: rank 1000 exceeds the maximum permitted rank of 64"),
        # Every item is converted before the rank is looked at.
        ([1] * 65 + [-3], NEGATIVE.format(-3)),
        # The first refused item is the one reported.
        ([4, -7, -8], NEGATIVE.format(-7)),
    ],
)
def test_parse_shape_refuses(shape, message):
    with pytest.raises(quilix.InvalidDescriptorError) as info:
        quilix._test_parse_shape(shape)
    assert type(info.value) is quilix.InvalidDescriptorError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "shape, error",
    [
        ([2**63], OverflowError),
        ([-(2**63) - 1], OverflowError),
        ([2**64 - 1], OverflowError),
        ("23", TypeError),
        (b"\x02\x03", TypeError),
        (bytearray(b"\x02"), TypeError),
        (5, TypeError),
        ({1: 2}, TypeError),
        ([1.0], TypeError),
        ([1, "2"], TypeError),
        ([[1]], TypeError),
    ],
)
def test_shape_conversion_failures_name_the_parameter(shape, error):
    with pytest.raises(error) as info:
        quilix._test_parse_shape(shape)
    assert not isinstance(info.value, quilix.InvalidDescriptorError)
    assert info.value.__notes__ == ["argument 'shape'"]

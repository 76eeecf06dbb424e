"""RowMajorLayout, ColMajorLayout, StridedLayout, TiledLayout, MortonLayout and
HilbertLayout: construction, getters and text forms."""

import pytest

from quilix import (
    ColMajorLayout,
    HilbertLayout,
    InvalidDescriptorError,
    MortonLayout,
    RowMajorLayout,
    StridedLayout,
    TiledLayout,
)
from support import Index, check_conversion_failure

U32_MAX = 2**32 - 1


# (make, getters, text)
VALID = [
    (lambda: RowMajorLayout(), {}, "RowMajorLayout()"),
    (lambda: ColMajorLayout(), {}, "ColMajorLayout()"),
    (lambda: StridedLayout([]), {"strides": ()}, "StridedLayout(strides=())"),
    (lambda: StridedLayout([4, -1, 0]), {"strides": (4, -1, 0)},
     "StridedLayout(strides=(4, -1, 0))"),
    (lambda: StridedLayout(strides=(7,)), {"strides": (7,)}, "StridedLayout(strides=(7,))"),
    (lambda: StridedLayout(range(3)), {"strides": (0, 1, 2)}, "StridedLayout(strides=(0, 1, 2))"),
    (lambda: StridedLayout([2**63 - 1, -(2**63)]), {"strides": (2**63 - 1, -(2**63))},
     f"StridedLayout(strides=({2**63 - 1}, {-(2**63)}))"),
    (lambda: MortonLayout([3, 3]), {"morton_bits": (3, 3)}, "MortonLayout(morton_bits=(3, 3))"),
    (lambda: MortonLayout(morton_bits=[5]), {"morton_bits": (5,)},
     "MortonLayout(morton_bits=(5,))"),
    (lambda: MortonLayout([U32_MAX, Index(1)]), {"morton_bits": (U32_MAX, 1)},
     f"MortonLayout(morton_bits=({U32_MAX}, 1))"),
    (lambda: HilbertLayout(3, 2), {"hilbert_order": 3, "hilbert_rank": 2},
     "HilbertLayout(hilbert_order=3, hilbert_rank=2)"),
    (lambda: HilbertLayout(hilbert_rank=U32_MAX, hilbert_order=U32_MAX),
     {"hilbert_order": U32_MAX, "hilbert_rank": U32_MAX},
     f"HilbertLayout(hilbert_order={U32_MAX}, hilbert_rank={U32_MAX})"),
    (lambda: TiledLayout([4, 4], inner_layout="col_major"),
     {"tile_shape": (4, 4), "outer_layout": "row_major", "inner_layout": "col_major",
      "outer_strides": None, "inner_strides": None, "inner_tiled": None},
     "TiledLayout(tile_shape=(4, 4), outer_layout='row_major', inner_layout='col_major')"),
    (lambda: TiledLayout([8]),
     {"tile_shape": (8,), "outer_layout": "row_major", "inner_layout": "row_major"},
     "TiledLayout(tile_shape=(8,), outer_layout='row_major', inner_layout='row_major')"),
    (lambda: TiledLayout((2, 3), "strided", "strided", [6, 1], [-1, 0]),
     {"outer_strides": (6, 1), "inner_strides": (-1, 0), "outer_layout": "strided",
      "inner_layout": "strided"},
     "TiledLayout(tile_shape=(2, 3), outer_layout='strided', inner_layout='strided')"),
    (lambda: TiledLayout([2**64 - 1], outer_layout="col_major", outer_strides=None),
     {"tile_shape": (2**64 - 1,), "outer_layout": "col_major", "outer_strides": None},
     f"TiledLayout(tile_shape=({2**64 - 1},), outer_layout='col_major', inner_layout='row_major')"),
]


@pytest.mark.parametrize("make, getters, text", VALID, ids=[row[2] for row in VALID])
def test_valid(make, getters, text):
    layout = make()
    for name, value in getters.items():
        assert getattr(layout, name) == value, name
        got = getattr(layout, name)
        if isinstance(value, tuple) and value:  # () is a singleton
            assert type(got) is tuple
            assert got is not getattr(layout, name)  # a new tuple each time
    assert repr(layout) == text
    assert str(layout) == text
    assert layout == make()


# (make, message)
CORE_REFUSALS = [
    (lambda: MortonLayout([]), "invalid layout descriptor: morton_bits must not be empty"),
    (lambda: MortonLayout([3, 0]), "invalid layout descriptor: morton_bits[1] must be > 0, got 0"),
    (lambda: HilbertLayout(0, 1), "invalid layout descriptor: hilbert_order must be > 0"),
    (lambda: HilbertLayout(3, 1), "invalid layout descriptor: hilbert_rank must be >= 2, got 1"),
    (lambda: TiledLayout([]), "invalid layout descriptor: tile_shape must not be empty"),
    (lambda: TiledLayout([4, 0]), "invalid layout descriptor: tile_shape[1] must be > 0, got 0"),
    (lambda: TiledLayout([4], outer_layout="tiled"),
     "invalid layout descriptor: outer_layout 0x04 is invalid: must be 0x01, 0x02, or 0x03"),
    (lambda: TiledLayout([4], outer_layout="strided"),
     "invalid layout descriptor: outer_strides must be present when outer_layout is 0x03 "
     "(strided)"),
    (lambda: TiledLayout([4], outer_strides=[1]),
     "invalid layout descriptor: outer_strides present but outer_layout is 0x01 (not strided)"),
    (lambda: TiledLayout([4], inner_layout="strided"),
     "invalid layout descriptor: inner_strides must be present when inner_layout is 0x03 "
     "(strided)"),
    (lambda: TiledLayout([4], inner_layout="col_major", inner_strides=[]),
     "invalid layout descriptor: inner_strides present but inner_layout is 0x02 (not strided)"),
    (lambda: TiledLayout([4], inner_layout="tiled"),
     "invalid layout descriptor: inner_tiled must be present when inner_layout is 0x04 (tiled)"),
    (lambda: TiledLayout([4], inner_tiled=TiledLayout([2])),
     "invalid layout descriptor: inner_tiled present but inner_layout is 0x01 (not tiled)"),
    # Every list of a level is read back with the descriptor's rank, so lists
    # whose length differs from the tile rank are refused when built.
    (lambda: TiledLayout([4, 4], outer_layout="strided", outer_strides=[1]),
     "invalid layout descriptor: outer_strides.len() (1) != tile_shape.len() (2)"),
    (lambda: TiledLayout([4], inner_layout="strided", inner_strides=[1, 2]),
     "invalid layout descriptor: inner_strides.len() (2) != tile_shape.len() (1)"),
    (lambda: TiledLayout([4, 4], inner_layout="tiled", inner_tiled=TiledLayout([2])),
     "invalid layout descriptor: inner_tiled.tile_shape.len() (1) != tile_shape.len() (2)"),
]


@pytest.mark.parametrize("make, message", CORE_REFUSALS, ids=[row[1] for row in CORE_REFUSALS])
def test_core_refusals(make, message):
    with pytest.raises(InvalidDescriptorError) as info:
        make()
    assert type(info.value) is InvalidDescriptorError
    assert str(info.value) == message


# (make, exception type, parameter named in the note)
CONVERSION_FAILURES = [
    (lambda: RowMajorLayout(1), TypeError, None),
    (lambda: ColMajorLayout(x=1), TypeError, None),
    (lambda: StridedLayout(), TypeError, None),
    (lambda: StridedLayout("ab"), TypeError, "strides"),
    (lambda: StridedLayout(b"\x01"), TypeError, "strides"),
    (lambda: StridedLayout(5), TypeError, "strides"),
    (lambda: StridedLayout([1.5]), TypeError, "strides"),
    (lambda: StridedLayout([2**63]), OverflowError, "strides"),
    (lambda: MortonLayout([-1]), OverflowError, "morton_bits"),
    (lambda: MortonLayout([2**32]), OverflowError, "morton_bits"),
    (lambda: MortonLayout("3"), TypeError, "morton_bits"),
    (lambda: HilbertLayout(3), TypeError, None),
    (lambda: HilbertLayout(-1, 2), OverflowError, "hilbert_order"),
    (lambda: HilbertLayout(3, 2**32), OverflowError, "hilbert_rank"),
    (lambda: HilbertLayout(3.0, 2), TypeError, "hilbert_order"),
    (lambda: TiledLayout([-4]), OverflowError, "tile_shape"),
    (lambda: TiledLayout([4], outer_layout=1), TypeError, "outer_layout"),
    (lambda: TiledLayout([4], inner_layout=None), TypeError, "inner_layout"),
    (lambda: TiledLayout([4], outer_strides="1"), TypeError, "outer_strides"),
    (lambda: TiledLayout([4], inner_strides=[2**63]), OverflowError, "inner_strides"),
    (lambda: TiledLayout([4], inner_layout="tiled", inner_tiled=RowMajorLayout()), TypeError,
     "inner_tiled"),
    (lambda: TiledLayout([4], inner_layout="tiled", inner_tiled=[4]), TypeError, "inner_tiled"),
    # Every argument is converted before any name is looked at.
    (lambda: TiledLayout([4], outer_layout="morton", inner_tiled=5), TypeError, "inner_tiled"),
    (lambda: TiledLayout([4], foo=1), TypeError, None),
]


@pytest.mark.parametrize("make, error, param", CONVERSION_FAILURES,
                         ids=[str(i) for i in range(len(CONVERSION_FAILURES))])
def test_conversion_failures(make, error, param):
    check_conversion_failure(make, error, param)


@pytest.mark.parametrize(
    "kwargs, shown",
    [
        ({"outer_layout": "morton"}, '"morton"'),
        ({"inner_layout": "hilbert"}, '"hilbert"'),
        ({"outer_layout": "Row_Major"}, '"Row_Major"'),
        ({"inner_layout": ""}, '""'),
        ({"outer_layout": 'a"b\\c\n\x01'}, '"a\\"b\\\\c\\n\\x01"'),
        # A lone surrogate is still a str: refused as a name, not by the codec.
        ({"inner_layout": "a\ud800"}, '"a\\ud800"'),
        # The outer name is checked first.
        ({"outer_layout": "x", "inner_layout": "y"}, '"x"'),
    ],
)
def test_unknown_tile_ordering(kwargs, shown):
    with pytest.raises(ValueError) as info:
        TiledLayout([4], **kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == (
        f"invalid tile ordering {shown}: expected 'row_major', 'col_major', 'strided', or 'tiled'")


def tiled_chain(levels):
    layout = TiledLayout([2, 2])
    for i in range(levels - 1):
        layout = TiledLayout([2, 2 + i], inner_layout="tiled", inner_tiled=layout)
    return layout


def test_nested_getters_and_copies():
    inner = TiledLayout([2, 2], outer_layout="col_major", inner_layout="strided",
                        inner_strides=[2, 1])
    outer = TiledLayout([8, 8], outer_layout="strided", outer_strides=[64, 1],
                        inner_layout="tiled", inner_tiled=inner)
    assert outer.inner_tiled == inner
    assert outer.inner_tiled == outer.inner_tiled
    assert outer.inner_tiled is not outer.inner_tiled
    assert type(outer.inner_tiled) is TiledLayout
    assert outer.inner_tiled.inner_strides == (2, 1)
    assert outer.outer_strides == (64, 1)
    assert outer.inner_strides is None
    assert repr(outer) == (
        "TiledLayout(tile_shape=(8, 8), outer_layout='strided', inner_layout='tiled', "
        "inner_tiled=TiledLayout(tile_shape=(2, 2), outer_layout='col_major', "
        "inner_layout='strided'))")


def test_text_form_prints_four_levels():
    five = tiled_chain(5)
    text = repr(five)
    assert text.count("TiledLayout(") == 4
    assert text.endswith(", inner_tiled=...))))")
    assert text.startswith("TiledLayout(tile_shape=(2, 5), outer_layout='row_major', "
                           "inner_layout='tiled', inner_tiled=TiledLayout(tile_shape=(2, 4)")
    four = tiled_chain(4)
    assert "..." not in repr(four)
    assert repr(four).count("TiledLayout(") == 4


def test_nesting_depth_limit():
    eight = tiled_chain(8)
    depth = 0
    level = eight
    while level is not None:
        depth += 1
        level = level.inner_tiled
    assert depth == 8
    with pytest.raises(InvalidDescriptorError) as info:
        TiledLayout([2, 2], inner_layout="tiled", inner_tiled=eight)
    assert str(info.value) == (
        "invalid layout descriptor: tiled layout recursion depth 8 exceeds maximum of 8")


def test_inner_tiled_argument_is_copied():
    inner = TiledLayout([2])
    outer = TiledLayout([4], inner_layout="tiled", inner_tiled=inner)
    assert outer.inner_tiled == inner
    assert outer.inner_tiled is not inner
    assert inner.inner_tiled is None

"""Checks and stand-ins shared by several test modules."""

import pytest

from quilix import InvalidDescriptorError


class Index:
    """An int-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def check_conversion_failure(make, error, param):
    """make() fails converting an argument: the conversion's own exception,
    never InvalidDescriptorError, noted with the parameter's name (no note is
    looked at when param is None)."""
    with pytest.raises(error) as info:
        make()
    assert not isinstance(info.value, InvalidDescriptorError)
    if param is not None:
        assert info.value.__notes__ == [f"argument '{param}'"]


def check_layout(make, getters, text):
    """make() builds a layout whose getters answer `getters` (value and type),
    whose repr is `text`, and which equals a second one made the same way."""
    layout = make()
    for name, value in getters.items():
        got = getattr(layout, name)
        assert got == value and type(got) is type(value), name
    assert repr(layout) == text
    assert layout == make()

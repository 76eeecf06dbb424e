import pytest

# The shared checks assert like the tests themselves, so their failures are
# reported with the compared values.
pytest.register_assert_rewrite("support")

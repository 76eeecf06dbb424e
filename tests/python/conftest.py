import pytest

import quilix

# The shared checks assert like the tests themselves, so their failures are
# reported with the compared values.
pytest.register_assert_rewrite("support")


@pytest.fixture(params=["native", "portable"])
def float16_path(request):
    """Runs a test on the processor's float16 conversion (where it has F16C)
    and on the portable one (test builds only)."""
    if request.param == "native" and quilix._test_float16_path() != "f16c":
        pytest.skip("no F16C on this processor")
    quilix._test_float16_path(request.param)
    yield request.param
    quilix._test_float16_path("native")

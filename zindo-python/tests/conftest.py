import sys

import pytest


@pytest.fixture
def fast_switching():
    """The interpreter switches threads every microsecond while the test runs."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)

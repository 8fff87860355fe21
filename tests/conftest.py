"""Shared test fixtures."""

import pytest

from analytic_quorvin.testing.problems import random_problem


@pytest.fixture
def make_problem():
    """The random problem builder, `make_problem(seed, **options)`."""
    return random_problem

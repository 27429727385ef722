"""The physics validation cases on the real solver: every measured figure within its tolerance."""

import pytest

from quillow.validation import CASES, Context


@pytest.mark.parametrize("name", list(CASES))
def test_case_meets_its_tolerances(name, solver, tmp_path, record_figures):
    figures = CASES[name](Context(tmp_path, solver))
    record_figures(figures)
    failures = [figure.describe() for figure in figures if not figure.passed]
    assert not failures, "\n".join(failures)

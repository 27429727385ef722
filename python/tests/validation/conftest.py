"""Collects the figures the validation cases measure and prints them as one table after the run."""

import pytest

from quillow.validation import format_table

FIGURES = pytest.StashKey[list]()


@pytest.fixture
def record_figures(request):
    """Call with a list of figures to add them to the table printed at the end of the session."""
    return request.config.stash.setdefault(FIGURES, []).extend


def pytest_terminal_summary(terminalreporter, config):
    figures = config.stash.get(FIGURES, [])
    if figures:
        terminalreporter.section("physics validation: measured figures")
        terminalreporter.write_line(format_table(figures))

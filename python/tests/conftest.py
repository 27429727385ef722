import sys
from pathlib import Path

import matplotlib
import pytest

matplotlib.use("Agg")

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))


@pytest.fixture(scope="session")
def solver():
    """The built solver executable; tests that run it are skipped when there is none."""
    import quillow

    try:
        return quillow.find_solver()
    except quillow.SolverNotFoundError as missing:
        pytest.skip(f"solver executable not built: {missing}")

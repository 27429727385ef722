"""What every validation case reports: measured figures against their tolerances, and where it runs."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..results import Results
from ..runner import SolverError, run
from ..stencil import DEFAULT_DESIGN_KH

FIXED_TIMING = dict(cfl=0.3, design_kh=DEFAULT_DESIGN_KH)
"""The CFL number and optimisation band the homogeneous cases measure with: what the toolkit used before it chose
them from an accuracy target, kept so that these figures stay comparable from version to version."""

FIXED_LAYER_POINTS = 20
"""The layer thickness those cases measure with."""


@dataclass(frozen=True)
class Figure:
    """One measured quantity of a case, with the bounds it must lie within.

    ``lower`` and ``upper`` are inclusive bounds in the figure's ``unit``
    (None: unbounded on that side); ``reference`` says what the bounds come
    from (an analytic value, a published figure), in words.
    """

    case: str
    quantity: str
    measured: float
    unit: str = ""
    lower: float | None = None
    upper: float | None = None
    reference: str = ""

    @property
    def passed(self) -> bool:
        """True when the measured value is a number within both bounds."""
        if math.isnan(self.measured):
            return False
        return (self.lower is None or self.measured >= self.lower) and (self.upper is None or self.measured <= self.upper)

    @property
    def tolerance(self) -> str:
        """The bounds as text, e.g. "<= 0.001 dB" or "[0.97, 1.03]"."""
        unit = f" {self.unit}" if self.unit else ""
        if self.lower is not None and self.upper is not None:
            return f"[{_number(self.lower)}, {_number(self.upper)}]{unit}"
        if self.upper is not None:
            return f"<= {_number(self.upper)}{unit}"
        if self.lower is not None:
            return f">= {_number(self.lower)}{unit}"
        return "reported"

    def describe(self) -> str:
        """One line for a failure report: case, quantity, measured value and tolerance."""
        reference = f" ({self.reference})" if self.reference else ""
        unit = f" {self.unit}" if self.unit else ""
        verdict = "within" if self.passed else "OUTSIDE"
        return (f"{self.case}: {self.quantity} measured {_number(self.measured)}{unit}, "
                f"{verdict} tolerance {self.tolerance}{reference}")


def _number(value: float) -> str:
    if value == 0.0:
        return "0"
    if math.isnan(value) or math.isinf(value):
        return str(value)
    magnitude = abs(value)
    return f"{value:.3g}" if 1e-3 <= magnitude < 1e4 else f"{value:.2e}"


def format_table(figures: list[Figure], markdown: bool = False) -> str:
    """The figures as a table: case, quantity, measured, expected / tolerance, pass.

    Plain text with aligned columns, or a Markdown table with ``markdown``.
    """
    header = ("case", "quantity", "measured", "expected / tolerance", "pass")
    rows = []
    for figure in figures:
        unit = f" {figure.unit}" if figure.unit else ""
        expected = figure.tolerance + (f"; {figure.reference}" if figure.reference else "")
        rows.append((figure.case, figure.quantity, _number(figure.measured) + unit, expected,
                     "yes" if figure.passed else "NO"))
    if markdown:
        lines = ["| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |" for row in [header] + rows]
        lines.insert(1, "|" + "---|" * len(header))
        return "\n".join(lines)
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in [header] + rows]
    lines.insert(1, "  ".join("-" * width for width in widths))
    return "\n".join(lines)


@dataclass(frozen=True)
class Context:
    """Where a case writes its decks and how it runs the solver.

    ``workdir`` holds one deck directory per run; ``solver`` is the
    executable (None: found as :func:`quillow.find_solver` does);
    ``threads`` the host threads per run.  One thread is the default: on a
    machine whose cores are busy with other work, threads that wait for
    each other slow a run down several times.
    """

    workdir: Path
    solver: str | os.PathLike | None = None
    threads: int = 1

    def deck(self, name: str) -> Path:
        """Directory (created) for the deck called ``name``."""
        path = Path(self.workdir) / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def run(self, directory: str | os.PathLike, devices: int = 1, check: bool = True) -> None:
        """Run the solver on the deck in ``directory`` with ``devices`` virtual devices."""
        run(directory, devices=devices, solver=self.solver, progress=False, check=check, threads=self.threads)

    def largest_pressure(self, directory: str | os.PathLike) -> float:
        """Run the deck in ``directory`` unchecked; the largest |p| recorded (Pa), infinite once it overflowed."""
        try:
            self.run(directory, check=False)
        except SolverError as stopped:
            # The solver stops a run at the first frame whose field is no longer finite.
            if "no longer finite" not in str(stopped):
                raise
            return math.inf
        pressure = np.abs(Results.load(directory).pressure)
        return math.inf if not np.all(np.isfinite(pressure)) else float(np.max(pressure))

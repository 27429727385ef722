"""Stability: the predicted CFL limit of a coefficient set is sharp on the solver.

Leapfrog with the staggered stencil is stable while r |Phi| <= 1 for every
wavenumber, r = c dt / h; the toolkit predicts the limit from the symbol at
the grid's Nyquist point.  A deck just below it stays bounded for thousands
of steps; one just above it grows from rounding alone (the grid-scale mode
it excites grows by about exp(2 acosh(r/r_max)) per step), and the toolkit's
check refuses it.
"""

from __future__ import annotations

from ..absorbing import AbsorbingLayer
from ..checks import check_deck
from ..grid import Grid
from ..medium import Medium
from ..receivers import ReceiverPoints
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import PointSource
from ..stencil import stability_limit
from .figures import FIXED_TIMING, Context, Figure

CASE = "5 stability"
SPEED = 1500.0
SPACING = 1e-4
STEPS = 4000
FRACTIONS = (0.995, 1.005)
"""Time steps as fractions of the predicted limit: just below and just above."""

BOUNDED_LIMIT = 10.0
"""Largest |p| (Pa) a bounded run may reach: the source's peak is 1 Pa."""

GROWN_LIMIT = 1e6
"""Smallest |p| (Pa) at the end of a run that counts as grown (non-finite counts too)."""


def stability_run(context: Context, stencil: str, fraction: float) -> tuple[float, bool, float]:
    """Run ``STEPS`` steps at ``fraction`` of the limit of ``stencil``'s set.

    Returns (largest |p| recorded in Pa, infinite when it overflowed;
    whether the toolkit's check accepts the deck; the predicted limit).
    """
    grid = Grid.for_region(6e-3, 6e-3, SPACING, layer_points=0)
    simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED), duration=1e-6, stencil=stencil, **FIXED_TIMING,
                            layer=AbsorbingLayer(thickness=0), nonlinear=False)
    simulation.add_source(PointSource((3e-3, 3e-3), tone_burst(2e6, 2), hard=True))
    simulation.add_receivers(ReceiverPoints("probe", [(1e-3, 1e-3), (2e-3, 1.3e-3)]))
    built = simulation.build()
    deck = built.deck
    limit = stability_limit(built.coefficient_sets[0])
    deck.dT = fraction * limit * SPACING / SPEED
    deck.nT = STEPS
    deck.modT = 50
    accepted = check_deck(deck).ok
    directory = context.deck(f"stability-{stencil}-{fraction:g}")
    deck.write(directory)
    return context.largest_pressure(directory), accepted, limit


def run(context: Context) -> list[Figure]:
    """Case 5: the Taylor set and the optimised set for r = 0.3, just below and just above their limits."""
    figures = []
    for stencil in ("taylor", "optimised"):
        for fraction in FRACTIONS:
            largest, accepted, limit = stability_run(context, stencil, fraction)
            below = fraction < 1.0
            label = f"{stencil} set, r = {fraction:g} x {limit:.4f}"
            bounds = dict(upper=BOUNDED_LIMIT) if below else dict(lower=GROWN_LIMIT)
            figures.append(Figure(CASE, f"{label}: max |p| over {STEPS} steps", largest, "Pa", **bounds,
                                  reference="bounded" if below else "grows"))
            figures.append(Figure(CASE, f"{label}: toolkit check accepts", float(accepted), "",
                                  lower=1.0 if below else None, upper=None if below else 0.0,
                                  reference="1 accepted, 0 refused"))
    return figures

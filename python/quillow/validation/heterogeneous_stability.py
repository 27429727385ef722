"""Stability of heterogeneous media: the check's limits against the solver, gas beside water, a cell-scale checkerboard.

Three parts.

- The limit of the step operator, computed by the check from the deck's
  own maps (its largest eigenvalue, :mod:`quillow.stability`), is sharp on
  the solver for media where no point's own sqrt(K / rho) tells it: a water
  slab beside air, an air pocket, a bone layer, a 2-cell checkerboard and
  random voxels.  Just below it a run stays bounded for 20,000 steps, just
  above it grows from rounding alone.  The cheap pairing bound is reported
  against it: it must never exceed the exact limit.
- Water with air on each side of the grid in turn, at the time step the
  toolkit chooses, stays bounded for 20,000 steps.
- A 2-cell checkerboard of 1482 and 2964 m/s (equal density) at the
  largest time step the check accepts stays bounded for 20,000 steps.
"""

from __future__ import annotations

import numpy as np

from ..checks import check_deck
from ..grid import Grid, grid_spacing
from ..medium import TISSUES, Medium
from ..receivers import ReceiverRegion
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import PointSource
from ..stability import stability_figures
from .figures import Context, Figure

CASE = "9 heterogeneous stability"
WATER = TISSUES["water"]
AIR = dict(sound_speed=343.0, density=1.2, alpha0=0.0, exponent=2.0, b_over_a=0.4)
FREQUENCY = 1e6
POINTS_PER_WAVELENGTH = 6
CELLS = 48
"""Interior side of the grids, in cells."""

BOUNDED_STEPS = 20_000
"""Steps every deck the check accepts runs: bounded that long."""

GROWN_STEPS = 3000
"""Steps a deck just above the limit runs: it grows past any bound well before."""

FRACTIONS = (0.98, 1.02)
"""Time steps as fractions of the exact limit: just below and just above."""

BOUNDED_LIMIT = 10.0
"""Largest |p| (Pa) a bounded run may reach: the source's peak is 1 Pa."""

GROWN_LIMIT = 1e6
"""Smallest largest |p| (Pa) that counts as grown (non-finite counts too)."""


def _indices(grid: Grid) -> tuple[np.ndarray, np.ndarray]:
    return np.meshgrid(np.arange(grid.nx), np.arange(grid.ny), indexing="ij")


def _slab(grid: Grid, medium: Medium) -> None:
    i, _ = _indices(grid)
    medium.set(i >= grid.nx // 2, **AIR)


def _pocket(grid: Grid, medium: Medium) -> None:
    i, j = _indices(grid)
    medium.set((i - grid.nx // 2) ** 2 + (j - grid.ny // 2) ** 2 < 30, **AIR)


def _bone_layer(grid: Grid, medium: Medium) -> None:
    i, _ = _indices(grid)
    medium.set(np.abs(i - grid.nx // 2) < 5, **TISSUES["bone"])


def _checkerboard(grid: Grid, medium: Medium) -> None:
    i, j = _indices(grid)
    medium.set((i // 2 + j // 2) % 2 == 1, sound_speed=2964.0)


def _voxels(grid: Grid, medium: Medium) -> None:
    rng = np.random.default_rng(7)
    medium.set(np.ones(grid.shape, dtype=bool), sound_speed=rng.uniform(1400.0, 3000.0, grid.shape),
               density=rng.uniform(900.0, 2000.0, grid.shape))


MEDIA = {
    "water slab beside air": _slab,
    "air pocket in water": _pocket,
    "bone layer in water": _bone_layer,
    "2-cell checkerboard 1482/2964 m/s": _checkerboard,
    "random voxels 1400-3000 m/s, 900-2000 kg/m^3": _voxels,
}
"""The media whose limits are measured, each a function that puts it into a water medium on a grid."""


def _simulation(fill) -> Simulation:
    """A lossless linear deck of the interior ``CELLS`` square filled by ``fill``, with a hard point source."""
    spacing = grid_spacing(FREQUENCY, WATER["sound_speed"], POINTS_PER_WAVELENGTH)
    grid = Grid.for_region(CELLS * spacing, CELLS * spacing, spacing)
    medium = Medium.homogeneous(grid, **dict(WATER, alpha0=0.0))
    fill(grid, medium)
    simulation = Simulation(grid, medium, duration=1e-6, nonlinear=False)
    simulation.add_source(PointSource((0.5 * CELLS * spacing, 0.4 * CELLS * spacing), tone_burst(FREQUENCY, 2),
                                      hard=True))
    simulation.add_receivers(ReceiverRegion("field", (0.0, CELLS * spacing), (0.0, CELLS * spacing), every=4))
    return simulation


def _largest_pressure(context: Context, deck, name: str, steps: int) -> float:
    deck.nT = steps
    deck.modT = 50
    directory = context.deck(name)
    deck.write(directory)
    return context.largest_pressure(directory)


def sharpness(context: Context) -> list[Figure]:
    """Exact limit against the solver just below and above it; the bound's limit against the exact one."""
    figures = []
    for number, (label, fill) in enumerate(MEDIA.items()):
        deck = _simulation(fill).build().deck
        exact = stability_figures(deck, exact=True).largest_stable_time_step
        bound = stability_figures(deck, exact=False).largest_stable_time_step
        figures.append(Figure(CASE, f"{label}: pairing bound's limit / exact limit", bound / exact, "", upper=1.0,
                              reference="the bound never allows more than the operator"))
        for fraction in FRACTIONS:
            deck.dT = fraction * exact
            accepted = check_deck(deck).ok
            below = fraction < 1.0
            steps = BOUNDED_STEPS if below else GROWN_STEPS
            largest = _largest_pressure(context, deck, f"heterogeneous-{number}-{fraction:g}", steps)
            figures.append(Figure(CASE, f"{label}, dT = {fraction:g} x exact limit: max |p| over {steps} steps",
                                  largest, "Pa", **(dict(upper=BOUNDED_LIMIT) if below else dict(lower=GROWN_LIMIT)),
                                  reference="bounded" if below else "grows"))
            figures.append(Figure(CASE, f"{label}, dT = {fraction:g} x exact limit: check accepts", float(accepted), "",
                                  **(dict(lower=1.0) if below else dict(upper=0.0)), reference="1 accepted, 0 refused"))
    return figures


def gas_on_each_side(context: Context) -> list[Figure]:
    """Water with air filling a third of the grid on each side in turn, at the toolkit's time step, 10,000 steps."""
    figures = []
    for side in ("low x", "high x", "low y", "high y"):
        def fill(grid, medium, side=side):
            i, j = _indices(grid)
            third = CELLS // 3
            where = {"low x": i < third, "high x": i >= grid.nx - third,
                     "low y": j < third, "high y": j >= grid.ny - third}[side]
            medium.set(where, **AIR)

        built = _simulation(fill).build()
        largest = _largest_pressure(context, built.deck, f"gas-{side.replace(' ', '-')}", BOUNDED_STEPS)
        figures.append(Figure(CASE, f"air on the {side} side, toolkit's dT = {built.deck.dT:.3e} s: "
                                    f"max |p| over {BOUNDED_STEPS} steps", largest, "Pa", upper=BOUNDED_LIMIT,
                              reference="bounded"))
    return figures


def checkerboard(context: Context) -> list[Figure]:
    """The 2-cell checkerboard at the largest time step the check accepts, 20,000 steps."""
    deck = _simulation(_checkerboard).build().deck
    deck.dT = stability_figures(deck).largest_stable_time_step
    while not check_deck(deck).ok:
        deck.dT = float(np.nextafter(np.float32(deck.dT), np.float32(0.0)))
    cfl = 2964.0 * deck.dT / deck.dX
    largest = _largest_pressure(context, deck, "checkerboard", BOUNDED_STEPS)
    return [Figure(CASE, f"2-cell checkerboard at the largest dT the check accepts (CFL {cfl:.4f} at 2964 m/s): "
                         f"max |p| over {BOUNDED_STEPS} steps", largest, "Pa", upper=BOUNDED_LIMIT,
                   reference="bounded")]


def run(context: Context) -> list[Figure]:
    """Case 8: the check's limits against the solver, water beside air, the checkerboard."""
    return sharpness(context) + gas_on_each_side(context) + checkerboard(context)

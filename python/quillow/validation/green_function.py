"""Point source in a homogeneous lossless medium against the 2-D Green's function.

Two receivers on one ray from a hard point source; the transfer between
them, divided by H0(2)(k r2) / H0(2)(k r1), leaves only what the grid adds:

    Q(f) = [P(r2) / P(r1)] / [H0(2)(k r2) / H0(2)(k r1)]

|Q| must be 1 (the scheme spreads energy exactly as the continuum does) and
arg Q must be -k (r2 - r1) (c/v - 1), with v/c the phase-speed ratio that
the discrete dispersion relation of the coefficient set gives at that angle.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.special import hankel2

from ..grid import Grid, grid_spacing
from ..medium import Medium
from ..receivers import ReceiverPoints
from ..results import Results
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import PointSource
from ..stencil import phase_speed_ratio
from .figures import FIXED_LAYER_POINTS, FIXED_TIMING, Context, Figure

CASE = "1 point source"
SPEED = 1500.0
FREQUENCY = 1e6
POINTS_PER_WAVELENGTH = 6
CYCLES = 3
BAND = (0.5 * FREQUENCY, 1.5 * FREQUENCY)
INTERIOR_CELLS = 330
"""Interior side: the first echo from the layer reaches the far receiver no sooner than the record ends."""

RAYS = {"axis": ((40, 0), (120, 0)), "diagonal": ((28, 28), (85, 85))}
"""Near and far receiver of each ray, in cells from the source: 80 cells apart, the near one 6.7 wavelengths out."""

TAPER_PERIODS = 8.0
"""Length of the cosine taper that ends the record, in periods of the centre frequency."""

SETTLE_PERIODS = 4.0
"""Periods after the burst has passed the far receiver before the taper starts (room for the dispersed tail)."""

AMPLITUDE_TOLERANCE_DB = 1e-3
PHASE_TOLERANCE = 0.03
"""Largest deviation of arg Q from the dispersion relation, as a fraction of the predicted phase error."""

OPTIMISED_PHASE_LIMIT = 0.02
TAYLOR_PHASE_RANGE = (1.0, 1.4)
"""The Taylor set's phase error over the 80 cells, about 1.2 rad."""


def tapered_spectra(traces: np.ndarray, times: np.ndarray, taper_start: float, pad: int = 8):
    """Spectra of ``traces`` (frames, receivers) after a cosine taper from ``taper_start`` (s) to the last frame.

    The 2-D Green's function leaves a wake that decays like 1/t; cutting it
    off abruptly puts a step into the record whose spectrum reaches into the
    band.  The same taper on every trace keeps the arrivals untouched and
    the wake smooth.  Returns (frequencies in Hz, complex spectra).
    """
    window = np.ones_like(times)
    late = times > taper_start
    window[late] = 0.5 + 0.5 * np.cos(math.pi * (times[late] - taper_start) / (times[-1] - taper_start))
    length = pad * len(times)
    interval = float(times[1] - times[0])
    return np.fft.rfftfreq(length, interval), np.fft.rfft(traces * window[:, None], n=length, axis=0)


def measure(context: Context, stencil: str) -> list[Figure]:
    """Run the point source with ``stencil`` ("optimised" or "taylor") and measure Q on both rays."""
    spacing = grid_spacing(FREQUENCY, SPEED, POINTS_PER_WAVELENGTH)
    far_distance = max(math.hypot(*far) for _, far in RAYS.values()) * spacing
    taper_start = far_distance / SPEED + (CYCLES + SETTLE_PERIODS) / FREQUENCY
    grid = Grid.for_region(INTERIOR_CELLS * spacing, INTERIOR_CELLS * spacing, spacing, FIXED_LAYER_POINTS)
    simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED),
                            duration=taper_start + TAPER_PERIODS / FREQUENCY, stencil=stencil, nonlinear=False,
                            **FIXED_TIMING)
    centre = np.full(2, INTERIOR_CELLS // 2) * spacing
    simulation.add_source(PointSource(tuple(centre), tone_burst(FREQUENCY, CYCLES), hard=True))
    for ray, ends in RAYS.items():
        simulation.add_receivers(ReceiverPoints(ray, [tuple(centre + np.array(cells) * spacing) for cells in ends]))
    directory = context.deck(f"green-{stencil}")
    built = simulation.write(directory)
    context.run(directory)
    results = Results.load(directory)
    cfl = SPEED * float(built.deck.dT) / spacing
    figures = []
    for ray, (near, far) in RAYS.items():
        frequencies, spectra = tapered_spectra(results.traces(ray), results.times, taper_start)
        band = (frequencies >= BAND[0]) & (frequencies <= BAND[1])
        k = 2.0 * math.pi * frequencies[band] / SPEED
        r1, r2 = math.hypot(*near) * spacing, math.hypot(*far) * spacing
        transfer = (spectra[band, 1] / spectra[band, 0]) / (hankel2(0, k * r2) / hankel2(0, k * r1))
        ratio = phase_speed_ratio(built.coefficient_sets[0], cfl, k * spacing, math.atan2(near[1], near[0]))
        predicted = -k * (r2 - r1) * (1.0 / ratio - 1.0)
        measured = np.angle(transfer)
        label = f"{stencil}, {ray}"
        worst_predicted = float(np.max(np.abs(predicted)))
        figures.append(Figure(CASE, f"{label}: max |20 log10 |Q||", float(np.max(np.abs(20 * np.log10(np.abs(transfer))))),
                              "dB", upper=AMPLITUDE_TOLERANCE_DB, reference="2-D Green's function"))
        figures.append(Figure(CASE, f"{label}: max |arg Q - dispersion relation| / max |predicted|",
                              float(np.max(np.abs(measured - predicted))) / worst_predicted, "",
                              upper=PHASE_TOLERANCE, reference=f"predicted max |arg Q| {worst_predicted:.4g} rad"))
        bounds = dict(upper=OPTIMISED_PHASE_LIMIT) if stencil == "optimised" else dict(
            lower=TAYLOR_PHASE_RANGE[0], upper=TAYLOR_PHASE_RANGE[1])
        figures.append(Figure(CASE, f"{label}: max |arg Q| over {r2 / spacing - r1 / spacing:.0f} cells",
                              float(np.max(np.abs(measured))), "rad", **bounds,
                              reference=f"{BAND[0] / 1e6:g}-{BAND[1] / 1e6:g} MHz at {POINTS_PER_WAVELENGTH} points per wavelength"))
    return figures


def run(context: Context) -> list[Figure]:
    """Case 1: amplitude and phase of the transfer along the axis and the diagonal, optimised and Taylor sets."""
    return measure(context, "optimised") + measure(context, "taylor")

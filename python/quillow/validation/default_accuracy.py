"""Accuracy with the defaults: a waveform carried 27 wavelengths against the exact 2-D propagation.

A point source in water at 6 points per wavelength, nothing chosen by hand
(stencil, coefficient design, time step); a receiver 3 mm from it and one
40 mm (27 wavelengths at 1 MHz) further along the same ray.  The exact
propagation from the first to the second is

    P2(f) = P1(f) H0(2)(k r2) / H0(2)(k r1),

and the figure is the relative L2 error of the recorded P2 against it over
the band where the burst's spectrum is within 40 dB of its peak, after the
same taper of both records (see :func:`green_function.tapered_spectra`).
The toolkit's expected waveform error for the deck, from the dispersion of
its coefficient sets, is reported beside it, and the same run with the time
step and design the toolkit used before it chose them.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.special import hankel2

from ..grid import Grid, grid_spacing
from ..medium import TISSUES, Medium
from ..receivers import ReceiverPoints
from ..results import Results
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import PointSource
from .figures import FIXED_TIMING, Context, Figure
from .green_function import tapered_spectra

CASE = "11 default accuracy"
WATER = dict(TISSUES["water"], alpha0=0.0)
FREQUENCY = 1e6
POINTS_PER_WAVELENGTH = 6
CYCLES = 3
NEAR, TRAVEL = 3e-3, 40e-3
"""Near receiver's distance from the source and the distance to the far one beyond it (m)."""

TAIL = 12.0 / FREQUENCY
"""Time after the burst has passed the far receiver that the record keeps, the last two thirds tapered (s)."""

ACCURACY_TOLERANCE = 0.01


def waveform_error(context: Context, name: str, **timing) -> tuple[float, float]:
    """(measured relative L2 error of the far waveform, the toolkit's expected error) with ``timing``."""
    speed = WATER["sound_speed"]
    spacing = grid_spacing(FREQUENCY, speed, POINTS_PER_WAVELENGTH)
    # Source and receivers on grid points, so that the distances are exact.
    near = round(NEAR / spacing) * spacing
    far = near + round(TRAVEL / spacing) * spacing
    burst = tone_burst(FREQUENCY, CYCLES)
    record = far / speed + burst.duration + TAIL
    # The side layers' echoes reach the far receiver after the record; so does the layer's behind it.
    half_height = math.ceil(0.5 * math.sqrt((speed * record) ** 2 - far**2) / spacing + 1) * spacing
    behind = math.ceil(0.5 * (speed * record - far) / spacing + 1) * spacing
    grid = Grid.for_region(behind + far + behind, 2.0 * half_height, spacing)
    simulation = Simulation(grid, Medium.homogeneous(grid, **WATER), duration=record, nonlinear=False, **timing)
    source = np.array([behind, half_height])
    simulation.add_source(PointSource(tuple(source), burst))
    simulation.add_receivers(ReceiverPoints("ray", [tuple(source + [near, 0.0]), tuple(source + [far, 0.0])]))
    directory = context.deck(f"default-accuracy-{name}")
    built = simulation.write(directory)
    context.run(directory)
    results = Results.load(directory)
    frequencies, spectra = tapered_spectra(results.traces("ray"), results.times, record - 2.0 * TAIL / 3.0)
    strong = np.abs(spectra[:, 1]) >= 1e-2 * np.max(np.abs(spectra[:, 1]))
    k = 2.0 * math.pi * frequencies[strong] / speed
    exact = spectra[strong, 0] * hankel2(0, k * far) / hankel2(0, k * near)
    error = np.linalg.norm(spectra[strong, 1] - exact) / np.linalg.norm(spectra[strong, 1])
    return float(error), built.timing.error.waveform


def run(context: Context) -> list[Figure]:
    """Case 10: the defaults carry a waveform 27 wavelengths within 1 %; the former fixed choices reported."""
    measured, expected = waveform_error(context, "defaults")
    wavelengths = TRAVEL * FREQUENCY / WATER["sound_speed"]
    figures = [
        Figure(CASE, f"defaults, {POINTS_PER_WAVELENGTH} points per wavelength: relative L2 error over "
                     f"{wavelengths:.0f} wavelengths", measured, "", upper=ACCURACY_TOLERANCE,
               reference="exact 2-D propagation from the near receiver"),
        Figure(CASE, "defaults: the toolkit's expected waveform error over the domain", expected, "",
               upper=ACCURACY_TOLERANCE, reference="dispersion of the coefficient sets, worst angle"),
    ]
    fixed, _ = waveform_error(context, "fixed", **FIXED_TIMING)
    figures.append(Figure(CASE, f"CFL 0.3, design 2 pi / 3: relative L2 error over {wavelengths:.0f} wavelengths", fixed,
                          "", reference="reported: the choice before the accuracy target"))
    return figures

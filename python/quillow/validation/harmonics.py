"""Nonlinear plane wave against the Fubini solution below the shock distance.

A column of hard sources drives p0 sin(omega t) after a three-cycle ramp.
In a lossless medium the wave steepens with the cumulative coefficient
1 + B/2A; before the shock distance x_sh = rho c^3 / ((1 + B/2A) omega p0)
its harmonics at sigma = x / x_sh are the Fubini amplitudes

    p(x, t) = p0 sum_n B_n sin(n omega (t - x/c)),   B_n = 2 J_n(n sigma) / (n sigma)

all positive: compressions travel faster, so the second harmonic has the
sign of the fundamental's steepening front.  A medium with B/A = -2 has no
cumulative nonlinearity at all (its ``beta`` map is 0), so the second
harmonic must vanish there.  Receivers on the middle row at several sigma
record a whole number of periods of the steady wave before the diffraction
from the column's ends reaches them.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.special import jv

from ..grid import Grid, grid_spacing
from ..medium import Medium
from ..nonlinearity import bulk_modulus
from ..receivers import ReceiverPoints
from ..results import Results
from ..signals import SampledSignal
from ..simulation import Simulation
from ..sources import LineSource
from .figures import FIXED_LAYER_POINTS, FIXED_TIMING, Context, Figure

CASE = "4 harmonics"
SPEED = 1500.0
DENSITY = 1000.0
FREQUENCY = 1e6
B_OVER_A = 5.0
PRESSURE_OVER_MODULUS = 2.7e-3
POINTS_PER_WAVELENGTH = 24
"""Per wavelength of the fundamental; the third harmonic has 4, inside the optimised sets' band."""

CFL = 0.3
RAMP_PERIODS = 3
SETTLE_PERIODS = 0.5
"""After the ramp has passed a receiver, the wave it sees left the source at most sigma/omega earlier."""

ANALYSIS_PERIODS = 1
SIGMAS = (0.2, 0.4, 0.6, 0.8)
HARMONIC_TOLERANCE = 0.01
"""Relative, for B1, B2 and B3."""

CANCELLED_LIMIT = 1e-3
"""|B2| where the cumulative coefficient is 0: what is left is the local (non-cumulative) term, O(p0/K)."""


def fubini(sigma: float, orders=(1, 2, 3)) -> np.ndarray:
    """Fubini amplitudes B_n = 2 J_n(n sigma) / (n sigma) (dimensionless, relative to p0)."""
    return np.array([2.0 * jv(n, n * sigma) / (n * sigma) for n in orders])


def signed_harmonics(trace: np.ndarray, times: np.ndarray, frequency: float, amplitude: float, orders=(1, 2, 3)):
    """Amplitudes B_n of ``trace`` = amplitude * sum B_n sin(n (omega t - phi)) over a whole number of periods.

    ``times`` (s) must span whole periods of ``frequency`` (Hz).  The phase
    phi is the fundamental's, so each B_n carries its sign relative to it:
    the Fubini solution has every B_n positive.
    """
    omega = 2.0 * math.pi * frequency
    complex_amplitudes = [2.0 * np.mean(trace * np.exp(-1j * n * omega * times)) / amplitude for n in orders]
    fundamental_phase = 1j * complex_amplitudes[0] / abs(complex_amplitudes[0])
    return np.array([(1j * c * fundamental_phase ** (-n)).real for n, c in zip(orders, complex_amplitudes)])


def plane_wave_harmonics(context: Context, b_over_a: float, nonlinear: bool = True):
    """Run the ramped sine with ``b_over_a``; returns the sigma of each receiver and its B_1..B_3."""
    spacing = grid_spacing(FREQUENCY, SPEED, POINTS_PER_WAVELENGTH)
    modulus = float(bulk_modulus(DENSITY, SPEED))
    amplitude = PRESSURE_OVER_MODULUS * modulus
    shock_distance = DENSITY * SPEED**3 / ((1.0 + B_OVER_A / 2.0) * 2.0 * math.pi * FREQUENCY * amplitude)
    cells = [int(round(sigma * shock_distance / spacing)) for sigma in SIGMAS]
    period = 1.0 / FREQUENCY
    steady = (RAMP_PERIODS + SETTLE_PERIODS) * period
    record = cells[-1] * spacing / SPEED + steady + ANALYSIS_PERIODS * period
    # Tall enough that the column ends' diffraction reaches the farthest receiver only after its record.
    half_height = math.sqrt((SPEED * record) ** 2 - (cells[-1] * spacing) ** 2)
    width = cells[-1] * spacing + 0.5 * SPEED * (steady + ANALYSIS_PERIODS * period)
    grid = Grid.for_region(width, 2.0 * half_height, spacing, FIXED_LAYER_POINTS)
    medium = Medium.homogeneous(grid, sound_speed=SPEED, density=DENSITY, b_over_a=b_over_a)
    # A whole number of steps per period, so that the analysis windows hold whole periods.
    steps_per_period = round(POINTS_PER_WAVELENGTH / CFL)
    simulation = Simulation(grid, medium, duration=record, cfl=POINTS_PER_WAVELENGTH / steps_per_period,
                            design_kh=FIXED_TIMING["design_kh"],
                            nonlinear=nonlinear)
    dt = simulation.time_step
    times = np.arange(simulation.steps) * dt
    signal = amplitude * np.clip(times / (RAMP_PERIODS * period), 0.0, 1.0) * np.sin(2.0 * math.pi * FREQUENCY * times)
    simulation.add_source(LineSource((0.0, 0.0), (0.0, 2.0 * half_height), SampledSignal(signal, dt), hard=True))
    simulation.add_receivers(ReceiverPoints("row", [(c * spacing, half_height) for c in cells]))
    directory = context.deck(f"harmonics-b-over-a-{b_over_a:g}{'' if nonlinear else '-linear'}")
    simulation.write(directory)
    context.run(directory)
    results = Results.load(directory)
    traces = results.traces("row")
    window_frames = ANALYSIS_PERIODS * steps_per_period
    amplitudes = []
    for column, c in enumerate(cells):
        start = int(math.ceil((c * spacing / SPEED + steady) / results.sampling_interval))
        window = slice(start, start + window_frames)
        amplitudes.append(signed_harmonics(traces[window, column], results.times[window], FREQUENCY, amplitude))
    return np.array(cells) * spacing / shock_distance, np.array(amplitudes)


def run(context: Context) -> list[Figure]:
    """Case 4: B1..B3 against Fubini at sigma up to 0.8 for water-like B/A = 5; B2 with B/A = -2."""
    figures = []
    sigmas, measured = plane_wave_harmonics(context, B_OVER_A)
    for sigma, amplitudes in zip(sigmas, measured):
        expected = fubini(sigma)
        for order, value, reference in zip((1, 2, 3), amplitudes, expected):
            figures.append(Figure(CASE, f"B/A {B_OVER_A:g}, sigma {sigma:.2f}: B{order} / Fubini - 1",
                                  float(value / reference - 1.0), "", lower=-HARMONIC_TOLERANCE,
                                  upper=HARMONIC_TOLERANCE, reference=f"Fubini B{order} = {reference:.4f}"))
    figures.append(Figure(CASE, f"B/A {B_OVER_A:g}, sigma {sigmas[-1]:.2f}: B2 (sign)", float(measured[-1][1]), "",
                          lower=0.0, reference="positive: compressions travel faster"))
    sigmas, cancelled = plane_wave_harmonics(context, -2.0)
    figures.append(Figure(CASE, f"B/A -2 (beta map 0), sigma {sigmas[-1]:.2f}: |B2|", float(abs(cancelled[-1][1])),
                          "", upper=CANCELLED_LIMIT, reference=f"Fubini with B/A {B_OVER_A:g}: {fubini(sigmas[-1])[1]:.3f}"))
    return figures

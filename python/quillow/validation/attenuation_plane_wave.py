"""Plane wave through a power-law medium: measured attenuation and phase speed against alpha0 f^y.

A column of hard sources launches a plane pulse along x; two receivers on
the middle row, ``SEPARATION`` cells apart, give

    alpha(f) = ln|P1/P2| / dx,     c(f) = 2 pi f dx / unwrapped arg(P1/P2)

to compare with the power law and the phase speed that causality ties to
it (Szabo's form).  The column ends at the absorbing layer above and below;
what they diffract reaches the middle row only after the record of each
receiver ends (a tall domain and a time window), and the layer to the right
returns its echo after that too.
"""

from __future__ import annotations

import math

import numpy as np

from ..grid import Grid, grid_spacing
from ..medium import Medium
from ..receivers import ReceiverPoints
from ..results import Results
from ..signals import SampledSignal
from ..simulation import Simulation
from ..sources import LineSource
from .figures import FIXED_LAYER_POINTS, FIXED_TIMING, Context, Figure

CASE = "2 attenuation"
SPEED = 1540.0
DENSITY = 1000.0
BAND = (0.5e6, 3.0e6)
REFERENCE_FREQUENCY = 1e6
ALPHA0 = 0.5
"""dB/(MHz^y cm), soft tissue."""

POINTS_PER_WAVELENGTH = 8
"""At the top of the band."""

PULSE_CENTRE, PULSE_WIDTH, PULSE_FREQUENCY = 1.2e-6, 0.25e-6, 1.7e6
"""A Gaussian-windowed cosine (s, s, Hz) whose spectrum spans the band within 10 dB."""

NEAR_CELLS, SEPARATION = 40, 160
"""Near receiver's distance from the source column and the receivers' separation, in cells."""

WINDOW_MARGIN = 0.5e-6
"""Time (s) kept before each receiver's arrival and after the pulse has passed it."""

EXTRA_TOLERANCE = 0.01
"""Allowed relative attenuation error beyond the fit's own."""

PHASE_SPEED_TOLERANCE = 5e-4
"""Allowed relative phase-speed error beyond the fit's own: the grid's dispersion, below 2e-4 here."""

LOSSLESS_LIMIT_DB_PER_CM = 1e-3


def decibels_per_cm(nepers_per_metre):
    """Attenuation in dB/cm from Np/m."""
    return np.asarray(nepers_per_metre) * 20.0 * math.log10(math.e) / 100.0


def target_attenuation(frequency, alpha0: float, exponent: float) -> np.ndarray:
    """alpha0 f_MHz^y in Np/m."""
    return alpha0 * (np.asarray(frequency) / 1e6) ** exponent * 100.0 / (20.0 * math.log10(math.e))


def target_phase_speed(frequency, alpha0: float, exponent: float) -> np.ndarray:
    """Causal phase speed (m/s) of a power law with exponent y != 1 (Szabo 1994; Waters et al. 2005)."""
    omega = 2.0 * math.pi * np.asarray(frequency)
    omega_ref = 2.0 * math.pi * REFERENCE_FREQUENCY
    alpha_per_omega_y = target_attenuation(1.0, alpha0, exponent) / (2.0 * math.pi) ** exponent
    slowness = 1.0 / SPEED + alpha_per_omega_y * math.tan(math.pi * exponent / 2.0) * (
        omega ** (exponent - 1.0) - omega_ref ** (exponent - 1.0))
    return 1.0 / slowness


def pulse(times: np.ndarray) -> np.ndarray:
    """Source pressure (Pa) at ``times`` (s)."""
    shifted = times - PULSE_CENTRE
    return np.exp(-(shifted / PULSE_WIDTH) ** 2) * np.cos(2.0 * math.pi * PULSE_FREQUENCY * shifted)


def plane_wave_run(context: Context, alpha0: float, exponent: float):
    """Record the pulse at both receivers; returns (frequencies in Hz, near and far spectra, the fit or None)."""
    spacing = grid_spacing(BAND[1], SPEED, POINTS_PER_WAVELENGTH)
    far_cells = NEAR_CELLS + SEPARATION
    pulse_end = 2.0 * PULSE_CENTRE
    record = far_cells * spacing / SPEED + pulse_end + WINDOW_MARGIN
    # Tall enough that the column ends' diffraction reaches the far receiver only after its record.
    half_height = math.sqrt((SPEED * record) ** 2 - (far_cells * spacing) ** 2)
    width = far_cells * spacing + 0.5 * SPEED * (pulse_end + WINDOW_MARGIN)
    grid = Grid.for_region(width, 2.0 * half_height, spacing, FIXED_LAYER_POINTS)
    medium = Medium.homogeneous(grid, sound_speed=SPEED, density=DENSITY, alpha0=alpha0, exponent=exponent)
    simulation = Simulation(grid, medium, duration=record, band=BAND, reference_frequency=REFERENCE_FREQUENCY, **FIXED_TIMING,
                            nonlinear=False)
    dt = simulation.time_step
    samples = np.arange(int(math.ceil(pulse_end / dt)) + 1) * dt
    simulation.add_source(LineSource((0.0, 0.0), (0.0, 2.0 * half_height), SampledSignal(pulse(samples), dt), hard=True))
    simulation.add_receivers(ReceiverPoints("pair", [(cells * spacing, half_height) for cells in (NEAR_CELLS, far_cells)]))
    directory = context.deck(f"plane-wave-{alpha0:g}-{exponent:g}")
    built = simulation.write(directory)
    context.run(directory)
    results = Results.load(directory)
    traces = results.traces("pair").copy()
    for column, cells in enumerate((NEAR_CELLS, far_cells)):
        arrival = cells * spacing / SPEED
        outside = (results.times < arrival - WINDOW_MARGIN) | (results.times > arrival + pulse_end + WINDOW_MARGIN)
        traces[outside, column] = 0.0
    length = 8 * len(traces)
    frequencies = np.fft.rfftfreq(length, results.sampling_interval)
    spectra = np.fft.rfft(traces, n=length, axis=0)
    fit = next(iter(built.fits.values())) if built.fits else None
    return frequencies, spectra[:, 0], spectra[:, 1], SEPARATION * spacing, fit


def measured_wave(frequencies, near, far, distance):
    """(attenuation in Np/m, phase speed in m/s) within the band, from the transfer between the receivers."""
    band = (frequencies >= BAND[0]) & (frequencies <= BAND[1])
    transfer = near[band] / far[band]
    attenuation = np.log(np.abs(transfer)) / distance
    phase = np.unwrap(np.angle(transfer))
    # Anchor the unwrapped phase at the delay the nominal speed predicts at the band's lowest frequency.
    turns = np.round((2.0 * math.pi * frequencies[band][0] * distance / SPEED - phase[0]) / (2.0 * math.pi))
    speed = 2.0 * math.pi * frequencies[band] * distance / (phase + 2.0 * math.pi * turns)
    return frequencies[band], attenuation, speed


def run(context: Context) -> list[Figure]:
    """Case 2: power laws with y = 1.1 and 1.5, and a lossless medium."""
    figures = []
    for exponent in (1.1, 1.5):
        frequencies, near, far, distance, fit = plane_wave_run(context, ALPHA0, exponent)
        band, attenuation, speed = measured_wave(frequencies, near, far, distance)
        attenuation_error = float(np.max(np.abs(attenuation / target_attenuation(band, ALPHA0, exponent) - 1.0)))
        speed_error = float(np.max(np.abs(speed / target_phase_speed(band, ALPHA0, exponent) - 1.0)))
        label = f"y = {exponent:g}, {ALPHA0:g} dB/(MHz^y cm), {BAND[0] / 1e6:g}-{BAND[1] / 1e6:g} MHz"
        figures.append(Figure(CASE, f"{label}: max relative attenuation error", attenuation_error, "",
                              upper=fit.attenuation_error + EXTRA_TOLERANCE,
                              reference=f"fit error {fit.attenuation_error:.4f} + {EXTRA_TOLERANCE:g}"))
        figures.append(Figure(CASE, f"{label}: max relative phase-speed error", speed_error, "",
                              upper=fit.phase_speed_error + PHASE_SPEED_TOLERANCE,
                              reference=f"fit error {fit.phase_speed_error:.1e} + {PHASE_SPEED_TOLERANCE:g}"))
    frequencies, near, far, distance, _ = plane_wave_run(context, 0.0, 1.1)
    band, attenuation, speed = measured_wave(frequencies, near, far, distance)
    figures.append(Figure(CASE, "lossless: max |attenuation|", float(np.max(np.abs(decibels_per_cm(attenuation)))),
                          "dB/cm", upper=LOSSLESS_LIMIT_DB_PER_CM, reference="0 dB/cm"))
    figures.append(Figure(CASE, "lossless: max relative phase-speed error", float(np.max(np.abs(speed / SPEED - 1.0))),
                          "", upper=PHASE_SPEED_TOLERANCE, reference="grid dispersion only"))
    return figures

"""What sources radiate, against theory and against the grid spacing.

A point source states the free-field pressure at its reference distance
r_ref (1 mm), delayed by the travel time; at r = 5 mm the 2-D Green's
function then gives

    P(r, f) = S(f) exp(-i k r_ref) H0(2)(k r) / H0(2)(k r_ref),    k = 2 pi f / c,

whose peak the recorded one must match at 6, 12 and 24 points per
wavelength.  The same signal imposed as a hard source is reported: its level
falls with the spacing.  A line across the domain launches a plane wave
whose amplitude at the centre frequency must be the signal's, at 6 and 12
points per wavelength; the hard line's launch factor is reported.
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
from ..sources import DEFAULT_REFERENCE_DISTANCE, LineSource, PointSource
from .figures import Context, Figure

CASE = "10 source level"
SPEED = 1500.0
FREQUENCY = 1e6
AMPLITUDE = 1e3
"""Pa."""

RESOLUTIONS = (6, 12, 24)
"""Points per wavelength at the centre frequency."""

DISTANCE = 5e-3
"""Receiver's distance from the point source (m)."""

HALF_WIDTH = 10e-3
"""Half the side of the square region around the point source (m): the layers' echoes come after the record."""

LEVEL_TOLERANCE_DB = 0.2
SPREAD_TOLERANCE_DB = 0.2
LINE_TOLERANCE = 0.003

LINE_CYCLES = 10
LINE_RESOLUTIONS = (6, 12)
LINE_RECEIVER_CELLS = 30
"""Cells from the line to the receiver, at 6 points per wavelength (scaled with the resolution)."""


def expected_peak(signal, reference_distance: float, distance: float) -> float:
    """Peak |p| (Pa) of the free field ``distance`` m from a point source defined by ``signal`` at ``reference_distance``."""
    interval = 1.0 / (40.0 * FREQUENCY)
    length = int(round((signal.duration + 4.0 * distance / SPEED) / interval))
    times = np.arange(8 * length) * interval
    spectrum = np.fft.rfft(signal(times))
    k = 2.0 * math.pi * np.fft.rfftfreq(len(times), interval)[1:] / SPEED
    transfer = np.exp(-1j * k * reference_distance) * hankel2(0, k * distance) / hankel2(0, k * reference_distance)
    return float(np.max(np.abs(np.fft.irfft(np.concatenate([[0.0], spectrum[1:] * transfer]), n=len(times)))))


def point_peak(context: Context, points_per_wavelength: int, hard: bool) -> float:
    """Recorded peak |p| (Pa) ``DISTANCE`` from a point source at ``points_per_wavelength``."""
    spacing = grid_spacing(FREQUENCY, SPEED, points_per_wavelength)
    grid = Grid.for_region(2 * HALF_WIDTH, 2 * HALF_WIDTH, spacing)
    burst = tone_burst(FREQUENCY, 3, AMPLITUDE)
    # The record ends before the nearest layer's echo can reach the receiver.
    duration = (2.0 * HALF_WIDTH - DISTANCE) / SPEED
    simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED), duration=duration, nonlinear=False)
    simulation.add_source(PointSource((HALF_WIDTH, HALF_WIDTH), burst, hard=hard))
    simulation.add_receivers(ReceiverPoints("receiver", [(HALF_WIDTH + DISTANCE, HALF_WIDTH)]))
    directory = context.deck(f"source-level-{points_per_wavelength}-ppw{'-hard' if hard else ''}")
    simulation.write(directory)
    context.run(directory)
    return float(np.max(np.abs(Results.load(directory).traces("receiver"))))


def line_launch(context: Context, points_per_wavelength: int, hard: bool) -> float:
    """Amplitude at the centre frequency of the plane wave a line launches, over the signal's."""
    spacing = grid_spacing(FREQUENCY, SPEED, points_per_wavelength)
    scale = points_per_wavelength / RESOLUTIONS[0]
    along = LINE_RECEIVER_CELLS * scale * spacing
    burst = tone_burst(FREQUENCY, LINE_CYCLES, AMPLITUDE)
    record = along / SPEED + burst.duration + 2.0 / FREQUENCY
    # Tall enough that the line ends' diffraction reaches the receiver only after its record.
    half_height = math.sqrt((SPEED * record) ** 2 - along**2) + spacing
    grid = Grid.for_region(along + 0.5 * SPEED * record, 2.0 * half_height, spacing)
    simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED), duration=record, nonlinear=False)
    simulation.add_source(LineSource((0.0, 0.0), (0.0, 2.0 * half_height), burst, hard=hard))
    simulation.add_receivers(ReceiverPoints("receiver", [(along, half_height)]))
    directory = context.deck(f"line-launch-{points_per_wavelength}-ppw{'-hard' if hard else ''}")
    simulation.write(directory)
    context.run(directory)
    results = Results.load(directory)
    trace = results.traces("receiver")[:, 0]
    measured = abs(np.sum(trace * np.exp(-2j * math.pi * FREQUENCY * results.times)))
    times = np.arange(0.0, burst.duration, 1.0 / (40.0 * FREQUENCY))
    launched = abs(np.sum(burst(times) * np.exp(-2j * math.pi * FREQUENCY * times)))
    return measured * results.sampling_interval / (launched / (40.0 * FREQUENCY))


def run(context: Context) -> list[Figure]:
    """Case 9: point-source level at 5 mm for 6, 12, 24 points per wavelength; plane-wave amplitude of a line."""
    figures = []
    expected = expected_peak(tone_burst(FREQUENCY, 3, AMPLITUDE), DEFAULT_REFERENCE_DISTANCE, DISTANCE)
    levels = []
    for resolution in RESOLUTIONS:
        level = 20.0 * math.log10(point_peak(context, resolution, False) / expected)
        levels.append(level)
        figures.append(Figure(CASE, f"point source, {resolution} points per wavelength: peak at 5 mm against theory",
                              level, "dB", lower=-LEVEL_TOLERANCE_DB, upper=LEVEL_TOLERANCE_DB,
                              reference=f"{expected:.1f} Pa for {AMPLITUDE:g} Pa at 1 mm"))
    figures.append(Figure(CASE, "point source: spread of the level over 6, 12, 24 points per wavelength",
                          max(levels) - min(levels), "dB", upper=SPREAD_TOLERANCE_DB, reference="grid-independent"))
    for resolution in RESOLUTIONS:
        level = 20.0 * math.log10(point_peak(context, resolution, True) / expected)
        figures.append(Figure(CASE, f"hard point source, {resolution} points per wavelength: peak at 5 mm against theory",
                              level, "dB", reference="reported: the level the imposed pressure gives"))
    for resolution in LINE_RESOLUTIONS:
        figures.append(Figure(CASE, f"line, {resolution} points per wavelength: launched / asked - 1",
                              line_launch(context, resolution, False) - 1.0, "", lower=-LINE_TOLERANCE,
                              upper=LINE_TOLERANCE, reference="launch factor compensated"))
        figures.append(Figure(CASE, f"hard line, {resolution} points per wavelength: launched / imposed",
                              line_launch(context, resolution, True), "", reference="reported: the launch factor"))
    return figures

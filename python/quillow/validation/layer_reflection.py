"""Reflection of the absorbing layer at oblique incidence, against a run with the boundary out of reach.

A point source at height ``HEIGHT`` above the layer's inner edge and
receivers at the same height, 2 HEIGHT tan(theta) to the side, see the
layer's echo arrive at incidence theta.  The same deck with the grid
extended downwards (the layer moved beyond what the record can reach) gives
the field without the echo, and the field at the mirror images of the
receivers below the old edge: the incident wave at the unfolded path
length.  Every other boundary is where it was in both runs, so the
difference of the two records is the bottom layer's echo alone:

    R(theta) = max |p - p_reference| / max |p_incident at the mirror image|

within a window from the echo's arrival.  The window holds the burst, the
layer's ringing, and the wave that crosses the layer, meets the frozen
margin behind it and crosses back: at normal incidence that round trip is
the largest part of the echo, and the design reflection R0 sets it (R0
itself in the continuum without frequency shift, a little above R0 with it).
A long burst measures the layer at its centre frequency, as the notes'
table does; a short burst adds the low frequencies, for which the same
layer is fewer wavelengths thick: its figures are what a broadband pulse sees.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ..absorbing import FROZEN_MARGIN, AbsorbingLayer
from ..grid import Grid, grid_spacing
from ..medium import Medium
from ..receivers import ReceiverPoints
from ..results import Results
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import PointSource
from .figures import FIXED_TIMING, Context, Figure

CASE = "3 absorbing layer"
SPEED = 1500.0
FREQUENCY = 1e6
POINTS_PER_WAVELENGTH = 6
LAYER_POINTS = 20
ANGLES = (0, 30, 45, 60)
"""Incidence angles in degrees."""

HEIGHT = 60
"""Source and receivers above the layer's inner edge, in cells (10 wavelengths)."""

LEFT_MARGIN, RIGHT_MARGIN = 120, 70
"""Cells from the side layers to the source and to the farthest receiver: the echo of the bottom layer's
corners (where the two runs differ too) reaches each receiver after its reflection window."""

TOP_MARGIN = 60
"""Cells between the receivers and the top layer."""

RINGING_PERIODS = 2
"""Periods the reflection window runs on after the burst has come back from the frozen margin."""

MARGIN_ECHO = "the round trip to the frozen margin, set by R0, stays above it"


@dataclass(frozen=True)
class LayerCase:
    """One row of the table: a layer design, the burst that probes it, and the bounds per angle (dB).

    ``notes`` are the notes' figures at the centre frequency (None: not
    listed there); ``limits`` the bounds asserted, equal to the notes'
    figures wherever the solver reaches them.
    """

    reflection: float
    cycles: int
    notes: tuple
    limits: tuple
    label: str
    points_per_wavelength: int = POINTS_PER_WAVELENGTH
    layer_points: int | None = LAYER_POINTS
    """None: the layer the toolkit sizes in wavelengths, outside the grid."""


LAYER_CASES = (
    LayerCase(1e-3, 10, (-72.0, -73.0, -65.0, -49.0), (-63.5, -67.0, -65.0, -49.0), "R0 1e-3 (default)"),
    LayerCase(1e-4, 10, (-85.0, -77.0, -63.0, -46.0), (-82.5, -77.0, -63.0, -46.0), "R0 1e-4"),
    # Measured -65.2, -66.1, -56.9, -41.7 dB; held 1.5 dB above.
    LayerCase(1e-3, 3, (None, None, None, None), (-63.5, -64.5, -55.5, -40.0), "R0 1e-3 (default)"),
    # Measured -61.8, -65.5, -66.0, -50.3 dB; held 1.5 dB above.
    LayerCase(1e-3, 10, (None, None, None, None), (-60.0, -64.0, -64.5, -48.5),
              "default 3.3 wavelengths (40 points) at 12 points per wavelength", points_per_wavelength=12, layer_points=None),
)


def reflections(context: Context, case: LayerCase) -> np.ndarray:
    """Reflection (dB) at ``ANGLES`` of the layer of ``case``, probed by its burst.

    The geometry, set out in cells at 6 points per wavelength, scales with
    the resolution so that it is the same in wavelengths.
    """
    reflection, cycles = case.reflection, case.cycles
    scale = case.points_per_wavelength / POINTS_PER_WAVELENGTH
    height, left, right, top = (int(round(scale * cells)) for cells in (HEIGHT, LEFT_MARGIN, RIGHT_MARGIN, TOP_MARGIN))
    spacing = grid_spacing(FREQUENCY, SPEED, case.points_per_wavelength)
    layer = AbsorbingLayer(reflection=reflection)
    thickness = case.layer_points if case.layer_points is not None else layer.points(SPEED / FREQUENCY, spacing)
    angles = np.radians(ANGLES)
    offsets = 2 * height * np.tan(angles)
    paths = 2 * height / np.cos(angles) * spacing
    # Unfolded path to the receiver's mirror image in the frozen margin: where the round trip through the layer ends.
    margin_paths = np.hypot(2 * (height + thickness + FROZEN_MARGIN), offsets) * spacing
    windows = (margin_paths - paths) / SPEED + (cycles + RINGING_PERIODS) / FREQUENCY
    duration = float(np.max(paths / SPEED + windows))
    # Moved this far down, the layer's echo reaches neither the receivers nor their mirror images in the record.
    extension = int(math.ceil(0.5 * SPEED * duration / spacing)) + height

    def run(name: str, extra_cells: int) -> Results:
        grid = Grid.for_region((left + offsets[-1] + right) * spacing, (extra_cells + height + top) * spacing, spacing,
                               case.layer_points)
        simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED), duration=duration, **FIXED_TIMING,
                                nonlinear=False, layer=layer)
        base = (extra_cells + height) * spacing
        simulation.add_source(PointSource((left * spacing, base), tone_burst(FREQUENCY, cycles), hard=True))
        receivers = [((left + x) * spacing, base) for x in offsets]
        simulation.add_receivers(ReceiverPoints("receivers", receivers))
        if extra_cells:
            simulation.add_receivers(ReceiverPoints("images", [(x, y - 2 * height * spacing) for x, y in receivers]))
        directory = context.deck(f"layer-{reflection:g}-{cycles:g}-cycles-{case.points_per_wavelength}-ppw-{name}")
        built = simulation.write(directory)
        assert built.layer_points == thickness
        context.run(directory)
        return Results.load(directory)

    near = run("near", 0)
    reference = run("reference", extension)
    echoes = np.abs(near.traces("receivers") - reference.traces("receivers"))
    arrivals = paths / SPEED
    in_window = (near.times[:, None] >= arrivals) & (near.times[:, None] <= arrivals + windows)
    incident = np.max(np.abs(reference.traces("images")), axis=0)
    return 20.0 * np.log10(np.max(np.where(in_window, echoes, 0.0), axis=0) / incident)


SOURCE_DISTANCES = (0, 5, 10, 20, 40)
"""Cells between a point source and the layer's inner edge, at 6 points per wavelength."""

SOURCE_RECEIVERS = (20, 40, 60)
"""Cells from the source to the receivers along its row, parallel to the layer."""

SOURCE_MARGIN = 40
"""Cells from the source and the farthest receiver to the side layers, and above the row to the top layer."""

SOURCE_LIMITS = (-14.0, -25.0, -37.0, -53.0, -70.0)
"""Bounds (dB) of the error the layer makes along a source at ``SOURCE_DISTANCES``: measured -16.8, -28.0, -39.6,
-55.7 and -73.2 dB, held about 3 dB above."""


def source_near_layer(context: Context) -> np.ndarray:
    """Error (dB) the layer makes in a source's field along it, with the source ``SOURCE_DISTANCES`` cells away.

    The same deck with the layer moved far below gives the field without
    it; the error is the largest difference at the receivers over the
    record, against the largest field there.  Everything but the bottom
    layer is where it was in both runs, relative to the source.
    """
    spacing = grid_spacing(FREQUENCY, SPEED, POINTS_PER_WAVELENGTH)
    record = SOURCE_RECEIVERS[-1] + 2 * SOURCE_DISTANCES[-1] + 30
    duration = record * spacing / SPEED
    width = SOURCE_MARGIN + SOURCE_RECEIVERS[-1] + SOURCE_MARGIN

    def run(name: str, below: int) -> np.ndarray:
        grid = Grid.for_region(width * spacing, (below + SOURCE_MARGIN) * spacing, spacing)
        simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED), duration=duration, **FIXED_TIMING,
                                nonlinear=False)
        row = below * spacing
        simulation.add_source(PointSource((SOURCE_MARGIN * spacing, row), tone_burst(FREQUENCY, 3)))
        simulation.add_receivers(ReceiverPoints("along", [((SOURCE_MARGIN + x) * spacing, row) for x in SOURCE_RECEIVERS]))
        directory = context.deck(f"layer-source-{name}")
        simulation.write(directory)
        context.run(directory)
        return Results.load(directory).traces("along")

    reference = run("reference", record)
    errors = []
    for distance in SOURCE_DISTANCES:
        near = run(f"{distance}-cells", distance)
        errors.append(20.0 * math.log10(np.max(np.abs(near - reference)) / np.max(np.abs(reference))))
    return np.array(errors)


def run(context: Context) -> list[Figure]:
    """Case 3: a 20-point layer at 0, 30, 45 and 60 degrees; the notes' table and a broadband pulse; the default
    layer at 12 points per wavelength; the layer's error along a source close to it."""
    figures = []
    for case in LAYER_CASES:
        measured = reflections(context, case)
        for angle, value, note, limit in zip(ANGLES, measured, case.notes, case.limits):
            if note is None:
                reference = "regression bound" + (", broadband" if case.cycles < 10 else "")
            elif limit == note:
                reference = f"notes {note:g} dB"
            else:
                reference = f"notes {note:g} dB: {MARGIN_ECHO}"
            figures.append(Figure(CASE, f"{case.label}, {case.cycles}-cycle burst, {angle} degrees", float(value),
                                  "dB", upper=limit, reference=reference))
    for distance, error, limit in zip(SOURCE_DISTANCES, source_near_layer(context), SOURCE_LIMITS):
        figures.append(Figure(CASE, f"point source {distance} points from the layer: largest error along it", float(error),
                              "dB", upper=limit, reference="against the layer far away; 6 points per wavelength"))
    return figures

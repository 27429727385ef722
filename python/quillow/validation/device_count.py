"""Device-count invariance: a realistic deck gives the same receiver values on 1, 2 and 4 virtual devices.

The deck uses everything a study would: a focused, apodised array firing
through water, fat, muscle and a bone-like layer (one coefficient set per
CFL class, attenuation fits per tissue, nonlinearity), an absorbing layer
combined with attenuation, a pressure-release line and a field image.
Every device count splits the grid differently, so every kernel runs on
different slabs and every halo exchange moves different columns; the values
must still be the same bits.
"""

from __future__ import annotations

import numpy as np

from ..grid import Grid, grid_spacing
from ..medium import TISSUES, Medium
from ..receivers import ReceiverPoints, ReceiverRegion
from ..results import OUTPUT_FILE, Results
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import LinearArray
from .figures import FIXED_LAYER_POINTS, FIXED_TIMING, Context, Figure

CASE = "6 device count"
DEVICE_COUNTS = (1, 2, 4)
SOURCE_PRESSURE = 0.5e6
"""Pa at the elements."""


def realistic_simulation() -> Simulation:
    """A small focused-array study: 8 mm x 9 mm of layered tissue, 10 us."""
    spacing = grid_spacing(2e6, TISSUES["fat"]["sound_speed"])
    grid = Grid.for_region(8e-3, 9e-3, spacing, FIXED_LAYER_POINTS)
    medium = Medium.homogeneous(grid, **TISSUES["water"])
    _, depth = grid.meshgrid()
    medium.set(depth > 2e-3, **TISSUES["fat"])
    medium.set(depth > 3.5e-3, **TISSUES["muscle"])
    medium.set((depth > 6e-3) & (depth < 7e-3), **TISSUES["bone"])
    simulation = Simulation(grid, medium, duration=10e-6, output_interval=2, **FIXED_TIMING)
    array = LinearArray(16, 0.3e-3, 0.25e-3, (4e-3, 0.3e-3), tone_burst(1e6, 3, SOURCE_PRESSURE), hard=True)
    simulation.add_source(array.focus((4e-3, 5e-3), sound_speed=1500.0).apodize("hann"))
    release = np.zeros(grid.shape, dtype=bool)
    release[:, grid.index_of((0.0, 8.5e-3))[1]] = True
    simulation.hold_at_zero(release)
    simulation.add_receivers(ReceiverRegion("field", (0.0, 8e-3), (0.0, 9e-3), every=2))
    simulation.add_receivers(ReceiverPoints("focus", [(4e-3, 5e-3)]))
    return simulation


def run(context: Context) -> list[Figure]:
    """Case 6: genout.dat and the receiver values with 2 and 4 devices against 1 device."""
    built = realistic_simulation().build()
    outputs, pressures = {}, {}
    for devices in DEVICE_COUNTS:
        directory = context.deck(f"devices-{devices}")
        built.write(directory)
        context.run(directory, devices=devices)
        outputs[devices] = (directory / OUTPUT_FILE).read_bytes()
        pressures[devices] = Results.load(directory, devices=devices).pressure
    single = pressures[DEVICE_COUNTS[0]]
    figures = [Figure(CASE, "peak |p| over all receivers, 1 device", float(np.max(np.abs(single))), "Pa",
                      lower=0.1 * SOURCE_PRESSURE, reference="a field worth comparing")]
    for devices in DEVICE_COUNTS[1:]:
        differing = np.count_nonzero(pressures[devices].astype(np.float32).view(np.uint32)
                                     != single.astype(np.float32).view(np.uint32))
        figures.append(Figure(CASE, f"{devices} devices: receiver values differing from 1 device", float(differing),
                              "", upper=0.0, reference=f"same bits in all {single.size} values"))
        figures.append(Figure(CASE, f"{devices} devices: genout.dat identical to 1 device",
                              float(outputs[devices] == outputs[DEVICE_COUNTS[0]]), "", lower=1.0,
                              reference="1 identical"))
    return figures

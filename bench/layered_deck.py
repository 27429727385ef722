#!/usr/bin/env python3
"""Writes a layered-tissue deck for timing: the focused-array example's media
(water, fat, muscle, a bone-like layer, muscle) on an NX x NY grid.

    bench/layered_deck.py DIRECTORY NX NY STEPS

The grid's interior spans the example's region in depth with square cells;
each row takes the tissue the example has at that depth, with an absorbing
layer of 20 points inside the grid, the example's attenuation fits and
coefficient sets, and a 64-element array focused at the example's focus
depth as the source. Needs the toolkit's dependencies (numpy, scipy), as
scripts/setup installs them.
"""

import argparse
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "examples")]

import focused_array_layers as example  # noqa: E402
import quillow as q  # noqa: E402
from quillow.absorbing import FROZEN_MARGIN  # noqa: E402

LAYER_POINTS = 20
"""Thickness of the absorbing layer, inside the grid.  Sized in wavelengths like the example's, it would take over a
fifth of a 4096 x 4096 grid on each side, and its profile would add hundreds of distinct values to the model."""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory")
    parser.add_argument("size", nargs=3, type=int, metavar="NX NY STEPS")
    arguments = parser.parse_args()
    nx, ny, steps = arguments.size

    reference = example.describe()
    region = reference.grid
    padding = FROZEN_MARGIN + LAYER_POINTS
    spacing = (region.y[-1] - region.y[0]) / (ny - 2 * padding - 1)
    grid = q.Grid(nx, ny, spacing, (-padding * spacing, region.y[0] - padding * spacing), padding)
    # Each row of the new grid samples the example's medium at the same depth.
    nearest = np.clip(np.rint((grid.y - region.origin[1]) / region.spacing).astype(int), 0, region.ny - 1)
    column = region.nx // 2
    maps = {}
    for name in ("sound_speed", "density", "alpha0", "exponent", "b_over_a"):
        maps[name] = np.broadcast_to(getattr(reference.medium, name)[column, nearest], grid.shape).copy()
    medium = q.Medium(**maps)
    del maps

    simulation = q.Simulation(grid, medium, duration=1.0, output_interval=10, layer=q.AbsorbingLayer(LAYER_POINTS))
    burst = q.tone_burst(example.FREQUENCY, cycles=3, amplitude=example.SOURCE_PRESSURE)
    centre = (grid.x[nx // 2], 1e-3)
    focus = (grid.x[nx // 2], example.FOCUS[1])
    pitch = max(0.3e-3, 2 * spacing)
    array = q.LinearArray(elements=64, pitch=pitch, width=0.8 * pitch, centre=centre, signal=burst)
    simulation.add_source(array.focus(focus, sound_speed=1500.0))
    # The time step follows from the sources' spectrum.
    simulation.duration = steps * simulation.time_step
    simulation.add_receivers(q.ReceiverPoints("focus", [focus]))
    simulation.write(arguments.directory)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a layered-tissue deck for timing: the focused-array example's media
(water, fat, muscle, a bone-like layer, muscle) on an NX x NY grid.

    bench/layered_deck.py DIRECTORY NX NY STEPS

The grid spans the example's depth with square cells; each row takes the
tissue the example has at that depth, with the example's absorbing layer of
20 points, attenuation fits and coefficient sets, and a 64-element array
focused at the example's focus depth as the source. Needs the toolkit's
dependencies (numpy, scipy), as scripts/setup installs them.
"""

import argparse
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "examples")]

import focused_array_layers as example  # noqa: E402
import quillow as q  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory")
    parser.add_argument("size", nargs=3, type=int, metavar="NX NY STEPS")
    arguments = parser.parse_args()
    nx, ny, steps = arguments.size

    reference = example.describe()
    layers = reference.grid.layer_points
    inner = ny - 2 * reference.grid.padding
    depth_range = reference.grid.y[-1 - reference.grid.padding] - reference.grid.y[reference.grid.padding]
    spacing = depth_range / (inner - 1)
    padding = reference.grid.padding
    grid = q.Grid(nx, ny, spacing, (-padding * spacing, -padding * spacing), padding)
    # Each row of the new grid samples the example's medium at the same depth.
    nearest = np.clip(np.rint((grid.y - reference.grid.origin[1]) / reference.grid.spacing).astype(int),
                      0, reference.grid.ny - 1)
    column = reference.grid.nx // 2
    maps = {}
    for name in ("sound_speed", "density", "alpha0", "exponent", "b_over_a"):
        maps[name] = np.broadcast_to(getattr(reference.medium, name)[column, nearest], grid.shape).copy()
    medium = q.Medium(**maps)
    del maps

    simulation = q.Simulation(grid, medium, duration=1.0, output_interval=10, layer=q.AbsorbingLayer(layers))
    simulation.duration = steps * simulation.time_step
    burst = q.tone_burst(example.FREQUENCY, cycles=3, amplitude=example.SOURCE_PRESSURE)
    centre = (grid.x[nx // 2], 1e-3)
    focus = (grid.x[nx // 2], example.FOCUS[1])
    pitch = max(0.3e-3, 2 * spacing)
    array = q.LinearArray(elements=64, pitch=pitch, width=0.8 * pitch, centre=centre, signal=burst)
    simulation.add_source(array.focus(focus, sound_speed=1500.0))
    simulation.add_receivers(q.ReceiverPoints("focus", [focus]))
    simulation.write(arguments.directory)


if __name__ == "__main__":
    main()

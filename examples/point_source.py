"""A point source in water: traces at three distances and the spectrum at the nearest.

    python examples/point_source.py [--devices N] [--directory DIR]

The pulse arrives at each receiver after distance / 1482 m/s and falls off
like 1/sqrt(distance), as a 2-D (line-source) field does.
"""

import argparse
from pathlib import Path

import numpy as np

import quillow as q
from quillow import plotting

FREQUENCY = 1.0e6  # Hz


def describe() -> q.Simulation:
    spacing = q.grid_spacing(2.0 * FREQUENCY, 1482.0, points_per_wavelength=8)
    grid = q.Grid.for_region(width=20e-3, height=20e-3, spacing=spacing)
    medium = q.Medium.homogeneous(grid, **q.TISSUES["water"])
    simulation = q.Simulation(grid, medium, duration=14e-6)
    # 100 kPa in free field 1 mm from the source (its reference distance), whatever the grid spacing.
    simulation.add_source(q.PointSource((10e-3, 10e-3), q.tone_burst(FREQUENCY, cycles=3, amplitude=1e5)))
    simulation.add_receivers(q.ReceiverPoints("probes", [(13e-3, 10e-3), (16e-3, 10e-3), (19e-3, 10e-3)]))
    return simulation


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devices", type=int, default=1, help="virtual devices (1..8)")
    parser.add_argument("--directory", type=Path, default=Path("point-source-run"), help="deck directory")
    parser.add_argument("--solver", help="solver executable (default: found automatically)")
    arguments = parser.parse_args()

    simulation = describe()
    built = simulation.write(arguments.directory)
    print(q.summarize(built.deck, devices=arguments.devices))
    q.run(arguments.directory, devices=arguments.devices, solver=arguments.solver)
    results = q.Results.load(arguments.directory)
    traces = results.traces("probes")
    for k, distance in enumerate((3e-3, 6e-3, 9e-3)):
        arrival = results.times[np.argmax(np.abs(traces[:, k]))]
        print(f"{distance * 1e3:.0f} mm: peak {np.max(np.abs(traces[:, k])) / 1e3:.2f} kPa at {arrival * 1e6:.2f} us")
    plotting.plot_traces(results, "probes", path=arguments.directory / "traces.png")
    plotting.plot_spectrum(results, "probes", 0, path=arguments.directory / "spectrum.png")
    print(f"wrote {arguments.directory / 'traces.png'} and {arguments.directory / 'spectrum.png'}")


if __name__ == "__main__":
    main()

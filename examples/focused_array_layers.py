"""A focused linear array through water, fat, muscle and a bone-like layer: the peak-pressure field.

    python examples/focused_array_layers.py [--devices N] [--directory DIR] [--picture FILE]

Builds the deck in DIR, runs the solver with a progress bar, and draws the
peak pressure over the run in dB, with the tissue boundaries on top.
"""

import argparse
from pathlib import Path

import numpy as np

import quillow as q
from quillow import plotting

FREQUENCY = 1.0e6  # Hz, array centre frequency
SOURCE_PRESSURE = 0.5e6  # Pa at the elements
ARRAY_CENTRE = (15e-3, 5e-3)  # m: 3.3 wavelengths clear of the absorbing layer, as the check asks
FOCUS = (15e-3, 29e-3)  # m, 24 mm in front of the array


def describe() -> q.Simulation:
    spacing = q.grid_spacing(2.0 * FREQUENCY, q.TISSUES["fat"]["sound_speed"], points_per_wavelength=6)
    # The absorbing layer goes around this region, sized in wavelengths.
    grid = q.Grid.for_region(width=30e-3, height=44e-3, spacing=spacing)
    medium = q.Medium.homogeneous(grid, **q.TISSUES["water"])
    x, depth = grid.meshgrid()
    medium.set(depth > 9e-3, **q.TISSUES["fat"])
    medium.set(depth > 14e-3, **q.TISSUES["muscle"])
    medium.set((depth > 34e-3) & (depth < 38e-3), **q.TISSUES["bone"])

    simulation = q.Simulation(grid, medium, duration=34e-6, output_interval=5)
    burst = q.tone_burst(FREQUENCY, cycles=3, amplitude=SOURCE_PRESSURE)
    array = q.LinearArray(elements=64, pitch=0.3e-3, width=0.25e-3, centre=ARRAY_CENTRE, signal=burst)
    simulation.add_source(array.focus(FOCUS, sound_speed=1500.0).apodize("hann"))
    simulation.add_receivers(q.ReceiverRegion("field", (0.0, 30e-3), (0.0, 44e-3), every=3))
    simulation.add_receivers(q.ReceiverPoints("focus", [FOCUS]))
    return simulation


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devices", type=int, default=2, help="virtual devices (1..8)")
    parser.add_argument("--directory", type=Path, default=Path("focused-array-run"), help="deck directory")
    parser.add_argument("--picture", type=Path, default=Path("focused_array_layers.png"), help="output figure")
    parser.add_argument("--solver", help="solver executable (default: found automatically)")
    arguments = parser.parse_args()

    simulation = describe()
    built = simulation.write(arguments.directory)
    print(q.summarize(built.deck, devices=arguments.devices))
    for warning in built.report.warnings:
        print("warning:", warning)
    for (speed, alpha0, exponent), fit in built.fits.items():
        print(f"attenuation fit c = {speed:.0f} m/s, alpha0 = {alpha0:g} dB/(MHz^{exponent:g} cm): "
              f"error {100 * fit.attenuation_error:.1f} % in attenuation, "
              f"{100 * fit.phase_speed_error:.3f} % in phase speed")

    q.run(arguments.directory, devices=arguments.devices, solver=arguments.solver)
    results = q.Results.load(arguments.directory)
    focus_peak = float(results.peak_pressure("focus")[0])
    print(f"peak pressure at the focus: {focus_peak / 1e6:.3f} MPa")
    figure = plotting.plot_peak_pressure(
        results, "field", grid=simulation.grid, medium=simulation.medium,
        title="Peak pressure: 1 MHz array focused 24 mm deep\nwater | fat | muscle | bone | muscle",
    )
    figure.axes[0].plot(*(np.array(FOCUS) * 1e3), "c+", markersize=10)
    figure.savefig(arguments.picture, dpi=120)
    print(f"wrote {arguments.picture}")


if __name__ == "__main__":
    main()

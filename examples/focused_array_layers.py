"""A focused linear array through water, fat, muscle and a bone-like layer: the peak-pressure field.

    python examples/focused_array_layers.py [--devices N] [--directory DIR] [--picture FILE]

Builds the deck in DIR, runs the solver with a progress bar, and draws the
peak positive pressure (in dB) and the peak negative pressure (in MPa) over
the run, which the solver keeps at every grid point and every step, with the
tissue boundaries on top; prints both at the focus with the mechanical index.
"""

import argparse
import math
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

    simulation = q.Simulation(grid, medium, duration=34e-6)
    burst = q.tone_burst(FREQUENCY, cycles=3, amplitude=SOURCE_PRESSURE)
    array = q.LinearArray(elements=64, pitch=0.3e-3, width=0.25e-3, centre=ARRAY_CENTRE, signal=burst)
    simulation.add_source(array.focus(FOCUS, sound_speed=1500.0).apodize("hann"))
    simulation.record_field("p_max", "p_min", x_range=(0.0, 30e-3), y_range=(0.0, 44e-3))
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
    peak_positive, peak_negative = results.field("p_max"), results.field("p_min")
    i, j = np.unravel_index(np.argmax(peak_positive.values), peak_positive.shape)
    print(f"largest peak positive pressure: {peak_positive.values[i, j] / 1e6:.3f} MPa "
          f"at ({peak_positive.x[i] * 1e3:.1f} mm, {peak_positive.y[j] * 1e3:.1f} mm)")
    rarefaction = -peak_negative.at(FOCUS)
    # Mechanical index: peak rarefaction in MPa over the square root of the
    # centre frequency in MHz, here in situ (the tissue's losses are simulated).
    mechanical_index = rarefaction / 1e6 / math.sqrt(FREQUENCY / 1e6)
    print(f"at the focus: peak positive pressure {peak_positive.at(FOCUS) / 1e6:.3f} MPa, "
          f"peak negative pressure {rarefaction / 1e6:.3f} MPa, mechanical index {mechanical_index:.2f}")
    plotting.plot_field(
        results, "p_max", "p_min", decibels=(True, False), grid=simulation.grid, medium=simulation.medium,
        marker=FOCUS, path=arguments.picture,
        title=f"1 MHz array focused 24 mm deep through water | fat | muscle | bone | muscle: "
              f"mechanical index {mechanical_index:.2f} at the focus (+)",
    )
    print(f"wrote {arguments.picture}")


if __name__ == "__main__":
    main()

"""B-mode image of a tissue phantom with a 64-element 2 MHz linear array: one deck per image line, run as an ensemble.

    python examples/bmode.py [--directory DIR] [--picture FILE] [--lines N] [--scheduler ADDRESS]
                             [--threads N] [--devices N]

The phantom is soft tissue with speckle, an anechoic cyst and six point
targets.  For every image line the 32 elements nearest it fire a 3-cycle
burst focused at 15 mm and all 64 elements record the echoes: one deck per
line under DIR, all run by quillow.run_many on a local Dask cluster sized to
this machine, or on the cluster behind --scheduler (the decks must then be
on a file system the workers share).  Decks already finished are skipped,
so running the script again only beamforms and draws.  It prints where each
point target lands against its true position and the cyst's contrast.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import quillow as q
from quillow import plotting
from quillow.imaging import ChannelData, Scan

FREQUENCY = 2.0e6  # Hz, the burst's centre frequency
SPEED = q.phantom.SOFT_TISSUE["sound_speed"]  # m/s, also the beamformer's
WIDTH, DEPTH = 20e-3, 30e-3  # m, the region imaged
ARRAY_Y = 0.5e-3  # m, depth of the array's face
CLEARANCE = 2.6e-3  # m of phantom beyond the array on every side: 3.3 wavelengths to the absorbing layer
FOCAL_DEPTH = 15e-3  # m
APERTURE = 32  # elements firing per line
CYST = ((13e-3, 15e-3), 3.5e-3)  # centre (m) and radius (m)
TARGETS = [(5e-3, 8e-3), (5e-3, 14e-3), (5e-3, 20e-3), (5e-3, 26e-3), (11e-3, 25e-3), (15e-3, 25e-3)]  # m


def medium(grid: q.Grid) -> q.Medium:
    """The phantom over ``grid``."""
    return q.Phantom(cysts=[CYST], point_targets=TARGETS, seed=1).medium(grid)


def grid() -> q.Grid:
    """6 points per wavelength at the top of the burst's band."""
    burst = q.tone_burst(FREQUENCY, cycles=3)
    spacing = q.grid_spacing(burst.band[1], SPEED, points_per_wavelength=6.05)
    # The layer, sized in wavelengths, goes around this region.
    return q.Grid.for_region(width=WIDTH + 2 * CLEARANCE, height=DEPTH - ARRAY_Y + CLEARANCE, spacing=spacing,
                             corner=(-CLEARANCE, ARRAY_Y - CLEARANCE))


def scan(lines: int) -> Scan:
    """``lines`` focused lines across the array, 1 mm clear of its ends."""
    array = q.LinearArray(elements=64, pitch=0.3e-3, width=0.25e-3, centre=(WIDTH / 2, ARRAY_Y),
                          signal=q.tone_burst(FREQUENCY, cycles=3, amplitude=1e5))
    positions = np.linspace(-WIDTH / 2 + 1e-3, WIDTH / 2 - 1e-3, lines)
    return Scan.focused_lines(array, positions, focal_depth=FOCAL_DEPTH, aperture=APERTURE, sound_speed=SPEED)


def simulations(the_scan: Scan) -> list[q.Simulation]:
    """One linear simulation per line, listening for echoes from the bottom of the region."""
    the_grid = grid()
    return the_scan.simulations(the_grid, medium(the_grid), depth=DEPTH, nonlinear=False)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--directory", type=Path, default=Path("bmode-run"), help="directory of the decks")
    parser.add_argument("--picture", type=Path, default=Path("bmode.png"), help="output figure")
    parser.add_argument("--lines", type=int, default=64, help="image lines, one deck each")
    parser.add_argument("--scheduler", help="Dask scheduler address (default: a local cluster)")
    parser.add_argument("--threads", type=int, help="host threads per deck")
    parser.add_argument("--devices", type=int, default=1, help="virtual devices per deck")
    parser.add_argument("--solver", help="solver executable (default: found automatically)")
    arguments = parser.parse_args()

    the_scan = scan(arguments.lines)
    directories = the_scan.deck_directories(arguments.directory)
    report = q.run_many(dict(zip(directories, simulations(the_scan))), client=arguments.scheduler,
                        devices=arguments.devices, threads=arguments.threads, solver=arguments.solver)
    print(report)
    report.raise_for_failures()
    ran = [o.seconds for o in report.outcomes if o.status == "ran"]
    if ran:
        print(f"one deck took {np.mean(ran):.1f} s on average on its worker ({report.workers} workers)")

    started = time.monotonic()
    x = np.arange(1e-3, WIDTH - 1e-3, 0.1e-3)
    y = np.arange(3e-3, DEPTH - 1e-3, 0.1e-3)
    image = the_scan.beamform(ChannelData.load(directories), x, y)
    print(f"beamforming and scan conversion took {time.monotonic() - started:.1f} s")

    wavelength = SPEED / FREQUENCY
    for target in TARGETS:
        found = image.brightest_point(target, within=1.5e-3)
        error = found - np.asarray(target)
        print(f"target at ({target[0] * 1e3:4.1f}, {target[1] * 1e3:4.1f}) mm imaged at "
              f"({found[0] * 1e3:5.2f}, {found[1] * 1e3:5.2f}) mm: off by {error[0] * 1e3:+.2f} mm laterally, "
              f"{error[1] * 1e3:+.2f} mm in depth ({abs(error[0]) / wavelength:.2f} and "
              f"{abs(error[1]) / wavelength:.2f} wavelengths)")
    print(f"cyst contrast: {image.contrast(*CYST):.1f} dB (inside against the ring around it)")
    plotting.plot_bmode(image, dynamic_range=50.0, marks=TARGETS, path=arguments.picture,
                        title=f"B-mode, {FREQUENCY / 1e6:g} MHz, {arguments.lines} focused lines "
                              f"(one simulation each)\ncircles: true positions of the point targets")
    print(f"wrote {arguments.picture}")


if __name__ == "__main__":
    main()

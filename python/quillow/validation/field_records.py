"""Whole-field records: the maps against every-step receivers, and a point source's maps against the 2-D Green's function.

1. The realistic focused-array deck of the device-count case, with a
   receiver at every second grid point sampled every step and all field
   records over the same region.  The largest and smallest pressure must be
   exactly the receivers' largest and smallest sample, the final pressure
   exactly the last frame, the RMS the receivers' RMS to single-precision
   rounding, and the maps the same bits on 3 devices as on 1.  The same
   receivers read every fifth step show how low a sampled peak can come out.
2. A hard point source in lossless water: one receiver 12 cells out,
   sampled every step, gives the source's spectrum; the 2-D Green's
   function carries it to every map point 15 to 60 cells out, at every
   angle, and gives the peak positive, peak negative and RMS pressure there
   on the solver's own time steps.  A focused array of hard sources has no
   such closed form (each source point also scatters the others' waves), so
   the point source is the analytic field that fits.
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
from ..sources import PointSource
from .device_count import realistic_simulation
from .figures import FIXED_LAYER_POINTS, FIXED_TIMING, Context, Figure

CASE = "7 field records"
MAPS = ("p_max", "p_min", "p_rms", "p_final", "ux_final", "uy_final")
SPARSE_STEPS = 5
"""The sampling interval of the every-fifth-step reading of the peak."""

SPEED = 1500.0
FREQUENCY = 1e6
CELLS = 150
"""Interior side of the point-source grid, in cells; the source sits in the middle."""
CALIBRATION_CELLS = 12
ANNULUS_CELLS = (15, 60)
GREEN_TOLERANCE = 0.01
"""Largest relative deviation from the Green's-function field: grid dispersion and the wake cut off at the
end of the record leave a few tenths of a per cent."""


def receivers_every_step(context: Context) -> list[Figure]:
    """Part 1: maps against the every-step receivers of the same points, on 1 and 3 devices."""
    simulation = realistic_simulation()
    simulation.output_interval = 1
    field = next(group for group in simulation.receiver_groups if group.name == "field")
    simulation.record_field(*MAPS, x_range=field.x_range, y_range=field.y_range)
    built = simulation.build()
    maps = {}
    for devices in (1, 3):
        directory = context.deck(f"records-{devices}")
        built.write(directory)
        context.run(directory, devices=devices)
        results = Results.load(directory, devices=devices)
        maps[devices] = {name: results.field(name).values for name in MAPS}
    single = maps[1]
    traces = results.traces("field")
    at_receivers = {name: values[:: field.every, :: field.every] for name, values in single.items()}
    steps = len(traces)
    differing = (np.count_nonzero(at_receivers["p_max"] != traces.max(axis=0))
                 + np.count_nonzero(at_receivers["p_min"] != traces.min(axis=0)))
    rms = np.sqrt(np.mean(traces.astype(np.float64) ** 2, axis=0))
    loud = rms > 1e-3 * np.max(rms)
    rms_deviation = float(np.max(np.abs(at_receivers["p_rms"][loud] / rms[loud] - 1.0)))
    final_differing = np.count_nonzero(at_receivers["p_final"] != traces[-1])
    device_differing = sum(np.count_nonzero(maps[3][name].astype(np.float32).view(np.uint32)
                                            != single[name].astype(np.float32).view(np.uint32)) for name in MAPS)
    peak = at_receivers["p_max"]
    strong = peak > 0.1 * np.max(peak)
    shortfall = float(np.max(1.0 - traces[::SPARSE_STEPS].max(axis=0)[strong] / peak[strong]))
    receivers = traces.shape[1] * traces.shape[2]
    rounding = (steps + 2) * 2.0**-24
    return [
        Figure(CASE, f"p_max, p_min at {receivers} receivers: values differing from their every-step extremes",
               float(differing), "", upper=0.0, reference=f"exact, over {steps} steps"),
        Figure(CASE, "p_rms: largest relative deviation from the receivers' RMS", rms_deviation, "",
               upper=rounding, reference=f"(steps + 2) x 2^-24, single-precision sum of {steps} squares"),
        Figure(CASE, "p_final: values differing from the last frame", float(final_differing), "", upper=0.0,
               reference="exact"),
        Figure(CASE, "3 devices: map values differing from 1 device", float(device_differing), "", upper=0.0,
               reference=f"same bits in all {sum(v.size for v in single.values())} values"),
        Figure(CASE, f"peak read every {SPARSE_STEPS}th step: largest shortfall from p_max", 100.0 * shortfall, "%",
               reference="what the records avoid (points above -20 dB)"),
    ]


def point_source_field(context: Context) -> list[Figure]:
    """Part 2: a point source's maps against the 2-D Green's function carried from one receiver."""
    spacing = grid_spacing(FREQUENCY, SPEED, 6)
    grid = Grid.for_region(CELLS * spacing, CELLS * spacing, spacing, FIXED_LAYER_POINTS)
    centre = (0.5 * CELLS * spacing, 0.5 * CELLS * spacing)
    reach = ANNULUS_CELLS[1] * spacing
    duration = (reach + 2 * spacing) / SPEED + 6.0 / FREQUENCY
    simulation = Simulation(grid, Medium.homogeneous(grid, sound_speed=SPEED), duration=duration, nonlinear=False,
                            **FIXED_TIMING)
    simulation.add_source(PointSource(centre, tone_burst(FREQUENCY, 3, 1e4), hard=True))
    calibration = CALIBRATION_CELLS * spacing
    simulation.add_receivers(ReceiverPoints("near", [(centre[0] + calibration, centre[1])]))
    simulation.record_field("p_max", "p_min", "p_rms", x_range=(centre[0] - reach, centre[0] + reach),
                            y_range=(centre[1] - reach, centre[1] + reach))
    directory = context.deck("records-point-source")
    simulation.write(directory)
    context.run(directory)
    results = Results.load(directory)

    trace = results.traces("near")[:, 0].astype(np.float64)
    steps = len(trace)
    padded = 8 * steps
    spectrum = np.fft.rfft(trace, n=padded)[1:]
    wavenumber = 2.0 * math.pi * np.fft.rfftfreq(padded, results.sampling_interval)[1:] / SPEED
    maps = {name: results.field(name) for name in ("p_max", "p_min", "p_rms")}
    x, y = np.meshgrid(maps["p_max"].x - centre[0], maps["p_max"].y - centre[1], indexing="ij")
    squared_cells = np.rint((x**2 + y**2) / spacing**2).astype(np.int64)
    inside = (squared_cells >= ANNULUS_CELLS[0] ** 2) & (squared_cells <= ANNULUS_CELLS[1] ** 2)
    # One prediction per distinct distance, on the solver's own time steps.
    distances, which = np.unique(squared_cells[inside], return_inverse=True)
    transfer = hankel2(0, np.outer(np.sqrt(distances) * spacing, wavenumber)) / hankel2(0, wavenumber * calibration)
    predicted = np.fft.irfft(np.pad(spectrum * transfer, ((0, 0), (1, 0))), n=padded, axis=1)[:, :steps]
    expected = {"p_max": predicted.max(axis=1), "p_min": predicted.min(axis=1),
                "p_rms": np.sqrt(np.mean(predicted**2, axis=1))}
    figures = []
    for name, values in expected.items():
        deviation = float(np.max(np.abs(maps[name].values[inside] / values[which] - 1.0)))
        figures.append(Figure(CASE, f"point source {name} at {int(inside.sum())} points {ANNULUS_CELLS[0]} to "
                                    f"{ANNULUS_CELLS[1]} cells out: largest deviation from the 2-D Green's function",
                              100.0 * deviation, "%", upper=100.0 * GREEN_TOLERANCE,
                              reference="carried from a receiver at 12 cells"))
    return figures


def run(context: Context) -> list[Figure]:
    """Case 7: both parts."""
    return receivers_every_step(context) + point_source_field(context)

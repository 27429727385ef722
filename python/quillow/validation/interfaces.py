"""Reflection and transmission at a planar interface between lossless media against the Fresnel coefficients.

A line source across the beam, all points in phase, launches a plane burst
at incidence theta onto an interface along y between medium A (water) and
medium B (fat or bone).  Two receivers sit d cells before and d cells
beyond the interface on one row, the second on the beam's axis.  The same
deck with water everywhere gives the incident field alone; the interface
lies halfway between two columns, so the receiver beyond it is the mirror
image of the one before it, and

    R = [P(before) - P_water(before)] / P_water(beyond)   (the echo over the incident wave at the unfolded path)
    |T| = |P(beyond)| / |P_water(beyond)|                   (a lossless plane wave keeps its amplitude)

at the centre frequency, 10 points per wavelength in water.  The Fresnel
coefficients for pressure are R = (Z_B cos theta - Z_A cos theta_t) /
(Z_B cos theta + Z_A cos theta_t) and T = 1 + R.

The line's points hold their pressure until the burst ends, and the line is
far enough from the interface that the echo finds them free.  Its ends send
cylindrical waves, into bone as head waves along the interface: the line is
long enough that the earliest of them, over the fastest path through either
medium, reaches each receiver after the analysis window.

The same runs with the density read at each point instead of its
velocity-side mean, or with the harmonic instead of the arithmetic
four-point mean, give the figures that chose the sampling (see
:mod:`quillow.staggered`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.optimize import minimize_scalar

from ..grid import Grid, grid_spacing
from ..medium import TISSUES, Medium
from ..receivers import ReceiverPoints
from ..results import Results
from ..signals import tone_burst
from ..simulation import Simulation
from ..sources import LineSource
from ..staggered import velocity_side
from .figures import Context, Figure

CASE = "8 interfaces"
FREQUENCY = 1e6
POINTS_PER_WAVELENGTH = 10
CYCLES = 4
PARTNERS = ("fat", "bone")
ANGLES = (0, 20)
"""Incidence angles in degrees."""

RECEIVER_DEPTH = 5
"""Cells from the interface to each receiver."""

WINDOW_CELLS = 55
"""Analysis window in cells of travel in water: the burst (40 cells) and its ringing."""

LAYER_CLEARANCE = 70
"""Cells between the receivers and the absorbing layer ahead of the beam: its weak echo returns after the window."""

BEHIND_LINE = 35
"""Cells of water behind the line: the line's backward burst meets the layer and its echo returns after the window."""

SAMPLINGS = ("velocity side", "point", "harmonic")
"""The toolkit's density sampling and the two it was measured against."""

MAGNITUDE_TOLERANCE, PHASE_TOLERANCE_DEGREES, CONTINUITY_TOLERANCE = 0.01, 2.0, 0.005

SHARED_DENSITY = ("the velocity update reads one density for both components: the one along the interface "
                  "gets the interface's mean half a cell early")
STENCIL_ACROSS = "the 16-point stencil across a jump of 8.6 in modulus: 0.5 % in a plain model of the kernels"

WIDER_BOUNDS = {("fat", 20, "|R|"): (0.025, SHARED_DENSITY), ("bone", 20, "arg R"): (4.0, SHARED_DENSITY),
                ("bone", 0, "continuity"): (0.01, STENCIL_ACROSS)}
"""Bounds, and their reasons, of the figures the kernels limit.  At 20 degrees a plain numpy model of the kernels
with a density per velocity component gives +0.3 % and +0.3 degrees where the toolkit's decks give about +1.2 to
+1.8 % and -2.4 to -3.4 degrees (depending on the time step and the line's geometry); at normal incidence the same model with one coefficient set everywhere gives
|T| / |1 + R| - 1 = -0.52 % (CFL 0.3) and -0.60 % (0.45) for water on bone, second order in the spacing."""


def lossless(name: str) -> dict:
    """A tissue's properties without attenuation: the Fresnel coefficients are those of impedances."""
    return dict(TISSUES[name], alpha0=0.0)


WATER = lossless("water")


@dataclass(frozen=True)
class InterfaceFigures:
    """Measured R (complex) and |T| at the centre frequency, with the Fresnel R."""

    reflection: complex
    transmission: float
    fresnel_reflection: float


def fresnel(partner: str, angle: float) -> float:
    """Pressure reflection coefficient (real) of water on ``partner`` at ``angle`` (rad) below the critical angle."""
    b = TISSUES[partner]
    impedance_a = WATER["density"] * WATER["sound_speed"]
    impedance_b = b["density"] * b["sound_speed"]
    transmitted = math.asin(math.sin(angle) * b["sound_speed"] / WATER["sound_speed"])
    return ((impedance_b * math.cos(angle) - impedance_a * math.cos(transmitted))
            / (impedance_b * math.cos(angle) + impedance_a * math.cos(transmitted)))


def earliest_arrival(start: np.ndarray, end: np.ndarray, slowness_beyond: float) -> float:
    """Shortest travel time, in cells of travel in water, from ``start`` in water to ``end`` (cells, (x, y)).

    Water lies below x = 0, a medium of relative slowness ``slowness_beyond``
    (c_water / c) beyond it.  Into that medium the path refracts where the
    time is least; between two points in water a faster medium beyond offers
    the head wave, which runs along the interface at its speed.
    """
    if end[0] > 0.0:
        def time(crossing):
            return math.hypot(start[0], crossing - start[1]) + slowness_beyond * math.hypot(end[0], end[1] - crossing)
        low, high = sorted((start[1], end[1]))
        return float(minimize_scalar(time, bounds=(low, high), method="bounded",
                                     options={"xatol": 1e-6}).fun)
    direct = math.hypot(*(end - start))
    if slowness_beyond >= 1.0:
        return direct
    depths = -start[0] - end[0]
    along = abs(end[1] - start[1])
    cosine = math.sqrt(1.0 - slowness_beyond**2)
    if along < depths * slowness_beyond / cosine:
        return direct
    return min(direct, along * slowness_beyond + depths * cosine)


@dataclass(frozen=True)
class Geometry:
    """Cells of the line's half-length and of its centre's distance from the interface."""

    half_length: int
    distance: int


def line_geometry(angle: float, partner_speed: float) -> Geometry:
    """The shortest line, and its distance from the interface, that keep the window clean at ``angle`` (rad)."""
    slowness = WATER["sound_speed"] / partner_speed
    normal = np.array([math.cos(angle), math.sin(angle)])
    along = np.array([-math.sin(angle), math.cos(angle)])
    burst = CYCLES * POINTS_PER_WAVELENGTH
    for half_length in range(10, 2000):
        # The echo meets the line's point nearest the interface only after the burst.
        distance = int(math.ceil(0.5 * burst / math.cos(angle) + half_length * math.sin(angle))) + 1
        centre = np.array([-float(distance), 0.0])
        beyond = centre + (distance + RECEIVER_DEPTH) / math.cos(angle) * normal
        before = np.array([-RECEIVER_DEPTH, beyond[1]])
        arrival = (beyond - centre) @ normal
        ends = (centre + half_length * along, centre - half_length * along)
        # Each window against the waves from the line's ends: the water run at the receiver beyond (the echo's
        # unfolded path), the interface run at the receiver before (the echo's window opens at the same time)
        # and at the receiver beyond (the transmitted wave, sooner through a faster medium).
        transmitted = _transmitted_arrival(centre, beyond, normal, slowness)
        clearances = (min(math.hypot(*(beyond - e)) for e in ends) - arrival,
                      min(earliest_arrival(e, before, slowness) for e in ends) - arrival,
                      min(earliest_arrival(e, beyond, slowness) for e in ends) - transmitted)
        if min(clearances) >= WINDOW_CELLS:
            return Geometry(half_length, distance)
    raise ValueError("no line long enough")


def _transmitted_arrival(centre, receiver, normal, slowness) -> float:
    """Plane burst's arrival at ``receiver`` beyond the interface at x = 0, in cells of travel in water."""
    in_water = -centre[0] / normal[0]
    sine = min(1.0, normal[1] / slowness)
    return in_water + receiver[0] * slowness / math.cos(math.asin(sine))


def measure(context: Context, partner: str, angle_degrees: float, sampling: str = "velocity side") -> InterfaceFigures:
    """R and |T| of water on ``partner`` at ``angle_degrees``; ``sampling`` names the density map (``SAMPLINGS``)."""
    angle = math.radians(angle_degrees)
    spacing = grid_spacing(FREQUENCY, WATER["sound_speed"], POINTS_PER_WAVELENGTH)
    geometry = line_geometry(angle, TISSUES[partner]["sound_speed"])
    normal = np.array([math.cos(angle), math.sin(angle)])
    along = np.array([-math.sin(angle), math.cos(angle)])
    # Cells relative to the interface (x = 0, halfway between two columns) and the line's centre (y = 0).
    centre = np.array([-float(geometry.distance), 0.0])
    ends = [centre - geometry.half_length * along, centre + geometry.half_length * along]
    beyond = centre + (geometry.distance + RECEIVER_DEPTH) / math.cos(angle) * normal
    row = round(float(beyond[1]))
    receivers = np.array([[-RECEIVER_DEPTH + 0.5, row], [RECEIVER_DEPTH - 0.5, row]])
    low = np.floor(np.min([ends[0], ends[1], receivers[0]], axis=0)) - 1
    low[0] -= BEHIND_LINE
    high = np.ceil(np.max([ends[0], ends[1], receivers[1] + LAYER_CLEARANCE * normal], axis=0)) + 1
    high[0] = max(high[0], receivers[1][0] + LAYER_CLEARANCE)
    # Grid columns sit at integer cells from the region's origin; the interface halfway between two of them.
    offset = np.array([-low[0] + 0.5, -low[1]])
    arrival = (geometry.distance + RECEIVER_DEPTH) / math.cos(angle)
    duration = (arrival + WINDOW_CELLS) * spacing / WATER["sound_speed"]

    def cells_to_metres(points):
        return (np.asarray(points) + offset) * spacing

    def run(name: str, with_partner: bool, time_step: float | None = None) -> Results:
        grid = Grid.for_region((high[0] - low[0]) * spacing, (high[1] - low[1]) * spacing, spacing)
        medium = Medium.homogeneous(grid, **WATER)
        if with_partner:
            x, _ = grid.meshgrid()
            medium.set(x > offset[0] * spacing, **lossless(partner))
        # The water run keeps the interface run's time step, so that their records can be subtracted.
        timing = {} if time_step is None else {"cfl": time_step * WATER["sound_speed"] / spacing}
        simulation = Simulation(grid, medium, duration=duration, nonlinear=False, **timing)
        start, end = cells_to_metres(ends)
        simulation.add_source(LineSource(tuple(start), tuple(end), tone_burst(FREQUENCY, CYCLES)))
        simulation.add_receivers(ReceiverPoints("receivers", [tuple(p) for p in cells_to_metres(receivers)]))
        built = simulation.build()
        if with_partner:
            # The deck's medium is the grid's, continued through the absorbing layer around it.
            padded = medium.extended((built.grid.nx - grid.nx) // 2)
            built.deck.rho = _density(padded.density, sampling)
        directory = context.deck(f"interface-{name}")
        built.write(directory)
        context.run(directory)
        return Results.load(directory)

    label = f"{partner}-{angle_degrees:g}"
    interface = run(f"{label}-{sampling.replace(' ', '-')}", True)
    incident = run(f"{label}-water", False, float(interface.scalars["dT"]))
    frames = min(len(interface.times), len(incident.times))
    times = interface.times[:frames]
    traces, water = interface.traces("receivers")[:frames], incident.traces("receivers")[:frames]
    window_start = arrival * spacing / WATER["sound_speed"]
    echo = _centre_spectrum(traces[:, 0] - water[:, 0], times, window_start, spacing)
    reference = _centre_spectrum(water[:, 1], times, window_start, spacing)
    peak = times[int(np.argmax(np.abs(traces[:, 1])))]
    transmitted = _centre_spectrum(traces[:, 1], times, peak - 0.5 * CYCLES / FREQUENCY, spacing)
    return InterfaceFigures(echo / reference, abs(transmitted) / abs(reference), fresnel(partner, angle))


def _density(density: np.ndarray, sampling: str) -> np.ndarray:
    if sampling == "velocity side":
        return velocity_side(density)
    if sampling == "point":
        return density
    return 1.0 / velocity_side(1.0 / density)


def _centre_spectrum(trace: np.ndarray, times: np.ndarray, start: float, spacing: float) -> complex:
    """Spectrum at the centre frequency of ``trace`` within the analysis window from ``start`` (s)."""
    duration = WINDOW_CELLS * spacing / WATER["sound_speed"]
    inside = (times >= start - 0.1 * duration) & (times <= start + duration)
    return complex(np.sum(trace[inside] * np.exp(-2j * math.pi * FREQUENCY * times[inside])))


def run(context: Context) -> list[Figure]:
    """Case 7: |R|, arg R and |T| against Fresnel for water on fat and on bone at 0 and 20 degrees.

    Reported besides: |R| and arg R with the density read at each point
    and with the harmonic four-point mean, the samplings the toolkit's was
    chosen against.
    """
    figures = []
    for partner in PARTNERS:
        for angle in ANGLES:
            label = f"water/{partner}, {angle} degrees"
            for sampling in SAMPLINGS:
                measured = measure(context, partner, angle, sampling)
                expected = measured.fresnel_reflection
                magnitude = abs(measured.reflection) / abs(expected) - 1
                phase = math.degrees(np.angle(measured.reflection / expected))
                if sampling != SAMPLINGS[0]:
                    figures.append(Figure(CASE, f"{label}, density {sampling}: |R| / |R Fresnel| - 1", magnitude,
                                          reference="reported: the sampling not chosen"))
                    figures.append(Figure(CASE, f"{label}, density {sampling}: arg R - arg R Fresnel", phase,
                                          "degrees", reference="reported: the sampling not chosen"))
                    continue
                rows = [("|R| / |R Fresnel| - 1", magnitude, "", "|R|", MAGNITUDE_TOLERANCE, f"Fresnel R = {expected:.4f}"),
                        ("arg R - arg R Fresnel", phase, "degrees", "arg R", PHASE_TOLERANCE_DEGREES, "same phase"),
                        ("|T| / |T Fresnel| - 1", measured.transmission / abs(1 + expected) - 1, "", "|T|",
                         MAGNITUDE_TOLERANCE, f"Fresnel T = {1 + expected:.4f}")]
                if angle == 0:
                    rows.append(("|T| / |1 + R| - 1", measured.transmission / abs(1 + measured.reflection) - 1, "",
                                 "continuity", CONTINUITY_TOLERANCE, "pressure continuous"))
                for quantity, value, unit, key, tolerance, reference in rows:
                    if (partner, angle, key) in WIDER_BOUNDS:
                        tolerance, reason = WIDER_BOUNDS[(partner, angle, key)]
                        reference = f"{reference}; wider: {reason}"
                    figures.append(Figure(CASE, f"{label}: {quantity}", value, unit, lower=-tolerance, upper=tolerance,
                                          reference=reference))
    return figures

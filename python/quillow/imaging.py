"""B-mode imaging with a linear array: one simulation per transmit event, delay-and-sum beamforming, the image.

A :class:`Scan` is a set of transmit events of one array, each a deck of
its own: focused lines (for every image line the elements nearest it fire
focused at one depth) or plane waves (every element fires, the wave steered
by an angle).  Every element receives the echoes.  The beamformer turns the
elements' traces into analytic signals (Hilbert transform), delays each by
the time the transmit event needs to reach a point (worked out from the
same delays the elements fired with) plus the way back to the element, sums
them over a receive aperture that grows with depth, and takes the magnitude
as the envelope: along each line for focused lines, then scan-converted onto
the image grid, or on the image grid directly for plane waves, whose images
add up coherently.  :meth:`BModeImage.decibels` log-compresses the result
and :func:`quillow.plotting.plot_bmode` draws it with its physical axes.

Sound speed, times and positions are in m/s, s and m, in the grid's
coordinates; the array lies along x (angle 0) and fires towards +y, so y
is depth.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np
from scipy.interpolate import griddata
from scipy.signal import hilbert

from .grid import Grid
from .medium import Medium
from .receivers import ReceiverPoints
from .results import Results
from .simulation import Simulation
from .sources import LinearArray
from .windows import taper

RECEIVER_GROUP = "elements"
"""Name of the receiver group at the element centres in every deck of a scan."""

SAMPLES_PER_PERIOD = 8
"""Recorded samples per period at the top of the signal's band.

Linear interpolation of the analytic signal between samples then loses under 8 % of the amplitude.
"""


def envelope_peak_time(signal) -> float:
    """Time (s) after its start at which ``signal`` (with a ``duration``) is loudest: the echo's reference point."""
    times = np.linspace(0.0, signal.duration, 4001)
    return float(times[np.argmax(np.abs(hilbert(signal(times))))])


@dataclass(frozen=True)
class FocusedTransmit:
    """Elements firing focused at ``focus``; their echoes form the image line from ``origin`` along ``direction``."""

    source: LinearArray
    origin: np.ndarray
    direction: np.ndarray
    focus: np.ndarray
    sound_speed: float

    def arrival_time(self, points: np.ndarray) -> np.ndarray:
        """Time (s) the transmitted wave passes ``points`` (n, 2), from the moment the first element starts its signal.

        The wave converges on the focus and then spreads from it as if from
        a source there: a point at distance d from the focus is passed d/c
        before the focus if it lies short of it, d/c after if beyond.
        """
        centres = self.source.element_centres()
        at_focus = np.mean(self.source.delays + np.linalg.norm(centres - self.focus, axis=1) / self.sound_speed)
        offset = points - self.focus
        beyond = offset @ self.direction >= 0.0
        distance = np.linalg.norm(offset, axis=1)
        return at_focus + np.where(beyond, distance, -distance) / self.sound_speed


@dataclass(frozen=True)
class PlaneWaveTransmit:
    """All elements firing a plane wave steered ``angle`` (rad) off the array's normal, towards +axis for angle > 0."""

    source: LinearArray
    angle: float
    sound_speed: float

    @property
    def direction(self) -> np.ndarray:
        """Unit vector along which the wave travels."""
        return np.cos(self.angle) * self.source.normal + np.sin(self.angle) * self.source.axis

    def arrival_time(self, points: np.ndarray) -> np.ndarray:
        """Time (s) the wavefront passes ``points`` (n, 2), from the moment the first element starts its signal."""
        centre = np.asarray(self.source.centre, dtype=np.float64)
        along = (self.source.element_centres() - centre) @ self.direction
        at_centre = np.mean(self.source.delays - along / self.sound_speed)
        return at_centre + (points - centre) @ self.direction / self.sound_speed


@dataclass
class ChannelData:
    """Pressure (Pa) received by every element for every transmit event.

    ``signals`` has shape (transmits, elements, samples), sampled at ``times`` (s).
    """

    times: np.ndarray
    signals: np.ndarray

    @classmethod
    def load(cls, directories) -> "ChannelData":
        """Read the element traces of the decks in ``directories``, one per transmit event, in order."""
        times, signals = None, []
        for directory in directories:
            results = Results.load(directory)
            if times is not None and len(results.times) != len(times):
                raise ValueError(f"{directory} holds {len(results.times)} frames, the decks before it {len(times)}: "
                                 "its run did not finish or it belongs to another scan; run it again")
            times = results.times
            signals.append(results.traces(RECEIVER_GROUP).T)
        if times is None:
            raise ValueError("no deck directories given")
        return cls(times, np.stack(signals))


@dataclass
class BModeImage:
    """Envelope of the beamformed echoes, shape (len(x), len(y)), indexed [i, j] like a grid; ``x`` and ``y`` in m."""

    envelope: np.ndarray
    x: np.ndarray
    y: np.ndarray

    def decibels(self, dynamic_range: float = 50.0) -> np.ndarray:
        """Log compression: the envelope in dB re its maximum, floored at -``dynamic_range``."""
        peak = float(np.max(self.envelope)) or 1.0
        with np.errstate(divide="ignore"):
            level = 20.0 * np.log10(self.envelope / peak)
        return np.maximum(level, -dynamic_range)

    def brightest_point(self, near, within: float) -> np.ndarray:
        """Position (x, y) in m of the envelope's maximum within ``within`` m of ``near``, refined between pixels.

        A parabola through the maximum and its neighbours along each axis
        places the peak to a fraction of a pixel.
        """
        x, y = np.meshgrid(self.x, self.y, indexing="ij")
        close = np.hypot(x - near[0], y - near[1]) <= within
        if not np.any(close):
            raise ValueError(f"no pixel within {within} m of {tuple(near)}")
        i, j = np.unravel_index(np.argmax(np.where(close, self.envelope, -np.inf)), self.envelope.shape)
        return np.array([_parabolic_peak(self.x, self.envelope[:, j], i),
                         _parabolic_peak(self.y, self.envelope[i, :], j)])

    def contrast(self, centre, radius: float) -> float:
        """Mean envelope inside 0.7 ``radius`` of ``centre`` over the mean in the ring from 1.3 to 2 radii, in dB.

        An anechoic cyst of that radius images well below 0 dB.
        """
        x, y = np.meshgrid(self.x, self.y, indexing="ij")
        distance = np.hypot(x - centre[0], y - centre[1])
        inside = self.envelope[distance <= 0.7 * radius]
        around = self.envelope[(distance >= 1.3 * radius) & (distance <= 2.0 * radius)]
        if inside.size == 0 or around.size == 0:
            raise ValueError(f"the image holds no pixel inside or around the disc at {tuple(centre)} "
                             f"of radius {radius} m")
        return float(20.0 * np.log10(np.mean(inside) / np.mean(around)))


def _parabolic_peak(axis: np.ndarray, values: np.ndarray, k: int) -> float:
    if k == 0 or k == len(values) - 1:
        return float(axis[k])
    left, middle, right = values[k - 1], values[k], values[k + 1]
    curvature = left - 2.0 * middle + right
    # A neighbour outside the search disc may be brighter: the peak then stays within half a pixel of k.
    shift = 0.0 if curvature >= 0.0 else float(np.clip(0.5 * (left - right) / curvature, -0.5, 0.5))
    return float(axis[k] + shift * (axis[1] - axis[0]))


@dataclass(frozen=True)
class Scan:
    """The transmit events of one linear ``array`` (whose every element receives) in a medium of ``sound_speed`` (m/s).

    Make one with :meth:`focused_lines` or :meth:`plane_waves`.
    """

    array: LinearArray
    transmits: tuple
    sound_speed: float

    @classmethod
    def focused_lines(cls, array: LinearArray, lines, focal_depth: float, aperture: int, sound_speed: float,
                      window: str = "hann") -> "Scan":
        """One transmit per image line: the ``aperture`` elements nearest the line fire focused at ``focal_depth`` (m).

        ``lines`` are the lines' positions (m) along the array from its
        centre; near the ends of the array the firing elements stay the
        ``aperture`` nearest, so the aperture slides rather than shrinks.
        """
        if not 1 <= aperture <= array.elements:
            raise ValueError(f"aperture must be 1 to {array.elements} elements, not {aperture}")
        centres = array.element_centres()
        offsets = (centres - np.asarray(array.centre)) @ array.axis
        transmits = []
        for line in np.atleast_1d(np.asarray(lines, dtype=np.float64)):
            firing = np.sort(np.argsort(np.abs(offsets - line), kind="stable")[:aperture])
            origin = np.asarray(array.centre) + line * array.axis
            focus = origin + focal_depth * array.normal
            source = replace(array, elements=aperture, centre=tuple(centres[firing].mean(axis=0)), delays=None,
                             weights=None)
            source = source.focus(tuple(focus), sound_speed).apodize(window)
            transmits.append(FocusedTransmit(source, origin, array.normal, focus, float(sound_speed)))
        return cls(array, tuple(transmits), float(sound_speed))

    @classmethod
    def plane_waves(cls, array: LinearArray, angles, sound_speed: float, window: str = "tukey") -> "Scan":
        """One transmit per steering angle (rad): every element fires, the plane wave tilted by the angle."""
        transmits = tuple(
            PlaneWaveTransmit(array.steer(float(angle), sound_speed).apodize(window), float(angle), float(sound_speed))
            for angle in np.atleast_1d(np.asarray(angles, dtype=np.float64))
        )
        return cls(array, transmits, float(sound_speed))

    @property
    def focused(self) -> bool:
        """True for a scan of focused lines, False for plane waves."""
        return isinstance(self.transmits[0], FocusedTransmit)

    def listening_time(self, depth: float) -> float:
        """Duration (s) a run needs until the echo from any point up to ``depth`` (m) in front of the array is in."""
        span = (self.array.elements - 1) * self.array.pitch
        latest_start = max(float(np.max(t.source.delays)) for t in self.transmits)
        return latest_start + self.array.signal.duration + (depth + np.hypot(depth, span)) / self.sound_speed

    def simulations(self, grid: Grid, medium: Medium, depth: float, output_interval: int | None = None,
                    **options) -> list[Simulation]:
        """One simulation per transmit event, listening for echoes from up to ``depth`` (m), every element a receiver.

        ``options`` go to :class:`~quillow.simulation.Simulation` (cfl,
        stencil, nonlinear, ...); ``output_interval`` defaults to the
        longest that records at least 8 samples per period at the top of
        the signal's band.
        """
        receivers = ReceiverPoints(RECEIVER_GROUP, tuple(map(tuple, self.array.element_centres())))
        simulations = []
        for transmit in self.transmits:
            simulation = Simulation(grid, medium, duration=self.listening_time(depth), **options)
            simulation.add_source(transmit.source)
            if output_interval is None:
                # The time step follows from the source's band: it is known once the source is there.
                period = 1.0 / self.array.signal.band[1]
                output_interval = max(1, int(period / (SAMPLES_PER_PERIOD * simulation.time_step)))
            simulation.output_interval = output_interval
            simulation.add_receivers(receivers)
            simulations.append(simulation)
        return simulations

    def deck_directories(self, root: str | os.PathLike) -> list[Path]:
        """A directory under ``root`` for each transmit event's deck."""
        name = "line" if self.focused else "angle"
        return [Path(root) / f"{name}-{k:03d}" for k in range(len(self.transmits))]

    def beamform(self, channels: ChannelData, x, y, f_number: float = 1.5, window: str = "hann") -> BModeImage:
        """The B-mode envelope on the image grid ``x`` by ``y`` (m) from the scan's ``channels``.

        The receive aperture at a point spans depth / ``f_number`` across
        the array, weighted by ``window`` (see :func:`quillow.windows.taper`).
        """
        if channels.signals.shape[:2] != (len(self.transmits), self.array.elements):
            raise ValueError(f"channel data for {channels.signals.shape[0]} transmits and {channels.signals.shape[1]} "
                             f"elements; the scan has {len(self.transmits)} and {self.array.elements}")
        x = np.asarray(x, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64)
        pixels = np.stack([c.ravel() for c in np.meshgrid(x, y, indexing="ij")], axis=1)
        reference = envelope_peak_time(self.array.signal)
        receive = _ReceiveAperture(self.array, self.sound_speed, f_number, window)
        if not self.focused:
            summed = np.zeros(len(pixels), dtype=np.complex128)
            for transmit, traces in zip(self.transmits, channels.signals):
                summed += receive.delay_and_sum(hilbert(traces, axis=-1), channels.times, pixels,
                                                transmit.arrival_time(pixels) + reference)
            return BModeImage(np.abs(summed).reshape(len(x), len(y)), x, y)
        step = min(np.min(np.diff(x)) if len(x) > 1 else np.inf, np.min(np.diff(y)) if len(y) > 1 else np.inf)
        line_points, line_envelopes = [], []
        for transmit, traces in zip(self.transmits, channels.signals):
            reach = np.max(np.linalg.norm(pixels - transmit.origin, axis=1))
            points = transmit.origin + np.arange(0.0, reach + step, step)[:, None] * transmit.direction
            summed = receive.delay_and_sum(hilbert(traces, axis=-1), channels.times, points,
                                           transmit.arrival_time(points) + reference)
            line_points.append(points)
            line_envelopes.append(np.abs(summed))
        return BModeImage(scan_convert(np.concatenate(line_points), np.concatenate(line_envelopes), x, y), x, y)


def scan_convert(points: np.ndarray, values: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Values at scattered ``points`` (n, 2), such as along image lines, interpolated onto the grid ``x`` by ``y``.

    Linear interpolation between the nearest samples; 0 outside the region the lines cover.
    """
    xx, yy = np.meshgrid(x, y, indexing="ij")
    return griddata(points, values, (xx, yy), method="linear", fill_value=0.0)


@dataclass(frozen=True)
class _ReceiveAperture:
    """The elements of ``array`` as receivers: their positions and the weight each gives to a point."""

    array: LinearArray
    sound_speed: float
    f_number: float
    window: str

    def delay_and_sum(self, analytic: np.ndarray, times: np.ndarray, points: np.ndarray,
                      echo_start: np.ndarray) -> np.ndarray:
        """Sum of ``analytic`` (elements, samples) over the elements, each at ``echo_start`` plus the way back."""
        start, interval = float(times[0]), float(times[1] - times[0])
        summed = np.zeros(len(points), dtype=np.complex128)
        for element, trace in zip(self.array.element_centres(), analytic):
            offset = points - element
            depth = offset @ self.array.normal
            half_width = np.maximum(depth, 0.0) / (2.0 * self.f_number)
            with np.errstate(divide="ignore", invalid="ignore"):
                position = np.where(half_width > 0.0, (offset @ self.array.axis) / half_width, np.inf)
            weight = taper(self.window, position)
            arrival = echo_start + np.linalg.norm(offset, axis=1) / self.sound_speed
            summed += weight * _sample(trace, (arrival - start) / interval)
        return summed


def _sample(trace: np.ndarray, index: np.ndarray) -> np.ndarray:
    """``trace`` linearly interpolated at fractional sample ``index``; 0 outside the record."""
    below = np.floor(index)
    inside = (below >= 0) & (below < len(trace) - 1)
    k = np.where(inside, below, 0).astype(np.int64)
    fraction = np.where(inside, index - below, 0.0)
    return np.where(inside, trace[k] * (1.0 - fraction) + trace[k + 1] * fraction, 0.0)

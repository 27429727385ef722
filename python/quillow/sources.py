"""Sources: grid points whose pressure the solver overwrites with a signal at every step.

The solver's sources are hard: it imposes a pressure at grid points.  What
that radiates depends on the grid (a point radiates 1.9 dB less for every
halving of the spacing, a line launches 0.98 of its pressure at 6 points
per wavelength), so by default each source here states what it radiates
and the simulation works out the pressure to impose (:mod:`quillow.launch`).
``hard=True`` imposes the signal as it is.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Callable, Sequence

import numpy as np

from .grid import Grid
from .windows import taper

Signal = Callable[[np.ndarray], np.ndarray]
"""Any callable mapping times (s) to pressure (Pa); see :mod:`quillow.signals`."""


@dataclass(frozen=True)
class SourcePoints:
    """Grid points (int array (n, 2)) with their signals (Pa), array (n, steps), and what the signals mean.

    ``launch`` is "hard" (the pressure imposed at the points), "point" (the
    free-field pressure at ``reference_distance`` m from a point source,
    delayed by the travel time) or "line" (the pressure of the plane wave a
    line launches).
    """

    points: np.ndarray
    signals: np.ndarray
    launch: str = "hard"
    reference_distance: float = 0.0


def _segment_points(grid: Grid, start, end) -> np.ndarray:
    start = np.asarray(start, dtype=np.float64)
    end = np.asarray(end, dtype=np.float64)
    samples = max(2, int(math.ceil(2.0 * np.linalg.norm(end - start) / grid.spacing)) + 1)
    along = start + np.linspace(0.0, 1.0, samples)[:, None] * (end - start)
    indices = grid.index_of(along)
    _, first = np.unique(indices, axis=0, return_index=True)
    return indices[np.sort(first)]


DEFAULT_REFERENCE_DISTANCE = 1e-3
"""Distance (m) from a point source at which its signal is the free-field pressure."""


@dataclass(frozen=True)
class PointSource:
    """A point source at the grid point nearest ``position`` (x, y) in m.

    ``signal`` (Pa over s) is the pressure the source produces in free
    field ``reference_distance`` m away, delayed by the travel time there:
    p(r_ref, t) = signal(t - r_ref / c), with c the speed at the source.
    In 2-D this is a line source; its field is the same whatever the grid
    spacing.  ``hard=True`` instead imposes ``signal`` at the grid point,
    which radiates a level that depends on the spacing.
    """

    position: tuple[float, float]
    signal: Signal
    reference_distance: float = DEFAULT_REFERENCE_DISTANCE
    hard: bool = False

    def sample(self, grid: Grid, times: np.ndarray) -> SourcePoints:
        """The source's grid point and its signal at ``times`` (s)."""
        point = grid.index_of(self.position)[None, :]
        samples = np.asarray(self.signal(times), dtype=np.float64)[None, :]
        if self.hard:
            return SourcePoints(point, samples)
        return SourcePoints(point, samples, "point", float(self.reference_distance))

    def frequency_band(self) -> tuple[float, float]:
        """Frequency band of the signal in Hz."""
        return self.signal.band


@dataclass(frozen=True)
class LineSource:
    """All grid points on the segment from ``start`` to ``end`` (m), in phase.

    A line across the whole interior launches a plane wave on either side
    whose pressure is ``signal`` (Pa over s) as it leaves the line.
    ``hard=True`` imposes ``signal`` at the points instead, which launches
    slightly less (0.981 of it at 6 points per wavelength, 0.995 at 12).
    """

    start: tuple[float, float]
    end: tuple[float, float]
    signal: Signal
    hard: bool = False

    def sample(self, grid: Grid, times: np.ndarray) -> SourcePoints:
        """The line's grid points and their signal at ``times`` (s)."""
        points = _segment_points(grid, self.start, self.end)
        samples = np.asarray(self.signal(times), dtype=np.float64)
        return SourcePoints(points, np.tile(samples, (len(points), 1)), "hard" if self.hard else "line")

    def frequency_band(self) -> tuple[float, float]:
        """Frequency band of the signal in Hz."""
        return self.signal.band


@dataclass(frozen=True)
class LinearArray:
    """A linear transducer array of ``elements`` elements, ``pitch`` (m) apart, each ``width`` (m) wide.

    The array's centre is at ``centre`` (m); its elements lie along the
    direction ``angle`` (rad from the x axis; 0 puts them along x, firing
    towards +y).  Each element drives the grid points within its width with
    ``signal`` scaled by its apodisation weight and shifted by its delay (s):
    the pressure at the element's face, which an aperture wide against the
    wavelength launches as it is (a hard line's launch factor compensated,
    as for :class:`LineSource`).  ``hard=True`` imposes it at the points.
    """

    elements: int
    pitch: float
    width: float
    centre: tuple[float, float]
    signal: Signal
    angle: float = 0.0
    delays: np.ndarray | None = None
    weights: np.ndarray | None = None
    hard: bool = False

    @property
    def axis(self) -> np.ndarray:
        """Unit vector along the array."""
        return np.array([math.cos(self.angle), math.sin(self.angle)])

    @property
    def normal(self) -> np.ndarray:
        """Unit vector in the firing direction."""
        return np.array([-math.sin(self.angle), math.cos(self.angle)])

    def element_centres(self) -> np.ndarray:
        """Centres (m) of the elements, shape (elements, 2)."""
        offsets = (np.arange(self.elements) - 0.5 * (self.elements - 1)) * self.pitch
        return np.asarray(self.centre, dtype=np.float64) + offsets[:, None] * self.axis

    def focus(self, point: tuple[float, float], sound_speed: float) -> "LinearArray":
        """A copy with delays (s) that focus on ``point`` (m) in a medium of ``sound_speed`` (m/s).

        The element farthest from the focus fires first (delay 0).
        """
        distances = np.linalg.norm(self.element_centres() - np.asarray(point, dtype=np.float64), axis=1)
        return replace(self, delays=(distances.max() - distances) / sound_speed)

    def steer(self, angle: float, sound_speed: float) -> "LinearArray":
        """A copy with delays (s) that steer a plane wave ``angle`` (rad) off the array normal, in ``sound_speed`` (m/s)."""
        offsets = (np.arange(self.elements) - 0.5 * (self.elements - 1)) * self.pitch
        delays = offsets * math.sin(angle) / sound_speed
        return replace(self, delays=delays - delays.min())

    def apodize(self, window: str | Sequence[float] = "hann") -> "LinearArray":
        """A copy with element weights: "rect", "hann", "tukey" (half cosine edges) or one weight per element."""
        n = self.elements
        if isinstance(window, str):
            # Element k covers the k-th of n equal parts of the aperture, which runs from -1 to 1.
            weights = taper(window, (2.0 * np.arange(n) + 1.0) / n - 1.0)
        else:
            weights = np.asarray(window, dtype=np.float64)
            if weights.shape != (n,):
                raise ValueError(f"need {n} apodisation weights, got shape {weights.shape}")
        return replace(self, weights=weights)

    def element_points(self, grid: Grid) -> list[np.ndarray]:
        """Grid points (n_k, 2) of each element: the width/spacing points (at least one) nearest its centre.

        Counting points rather than testing which lie within the width keeps
        every element equally wide whether or not its centre falls on a grid point.
        """
        count = max(1, int(round(self.width / grid.spacing)))
        reach = (0.5 * self.width + 2.0 * grid.spacing) * self.axis
        elements = []
        for centre in self.element_centres():
            candidates = _segment_points(grid, centre - reach, centre + reach)
            along = (grid.position_of(candidates) - centre) @ self.axis
            nearest = np.lexsort((along, np.round(np.abs(along) / grid.spacing, 9)))[:count]
            elements.append(candidates[np.sort(nearest)])
        return elements

    def sample(self, grid: Grid, times: np.ndarray) -> SourcePoints:
        """All element points and their delayed, weighted samples at ``times`` (s)."""
        delays = np.zeros(self.elements) if self.delays is None else np.asarray(self.delays)
        weights = np.ones(self.elements) if self.weights is None else np.asarray(self.weights)
        points, signals = [], []
        for k, element in enumerate(self.element_points(grid)):
            samples = weights[k] * np.asarray(self.signal(times - delays[k]), dtype=np.float64)
            points.append(element)
            signals.append(np.tile(samples, (len(element), 1)))
        return SourcePoints(np.concatenate(points), np.concatenate(signals), "hard" if self.hard else "line")

    def frequency_band(self) -> tuple[float, float]:
        """Frequency band of the signal in Hz."""
        return self.signal.band

    def signal_end(self) -> float:
        """Time (s) after which every element is silent."""
        longest = 0.0 if self.delays is None else float(np.max(self.delays))
        return longest + self.signal.duration

"""Sources: grid points whose pressure the solver overwrites with a signal at every step."""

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
    """Grid points (int array (n, 2)) with the pressure (Pa) imposed at each time step, array (n, steps)."""

    points: np.ndarray
    signals: np.ndarray


def _segment_points(grid: Grid, start, end) -> np.ndarray:
    start = np.asarray(start, dtype=np.float64)
    end = np.asarray(end, dtype=np.float64)
    samples = max(2, int(math.ceil(2.0 * np.linalg.norm(end - start) / grid.spacing)) + 1)
    along = start + np.linspace(0.0, 1.0, samples)[:, None] * (end - start)
    indices = grid.index_of(along)
    _, first = np.unique(indices, axis=0, return_index=True)
    return indices[np.sort(first)]


@dataclass(frozen=True)
class PointSource:
    """One grid point nearest ``position`` (x, y) in m driven by ``signal`` (Pa over s)."""

    position: tuple[float, float]
    signal: Signal

    def sample(self, grid: Grid, times: np.ndarray) -> SourcePoints:
        """The source's grid point and its samples at ``times`` (s)."""
        point = grid.index_of(self.position)[None, :]
        return SourcePoints(point, np.asarray(self.signal(times), dtype=np.float64)[None, :])

    def frequency_band(self) -> tuple[float, float]:
        """Frequency band of the signal in Hz."""
        return self.signal.band


@dataclass(frozen=True)
class LineSource:
    """All grid points on the segment from ``start`` to ``end`` (m), driven in phase by ``signal``.

    A line across the whole interior launches a plane wave.
    """

    start: tuple[float, float]
    end: tuple[float, float]
    signal: Signal

    def sample(self, grid: Grid, times: np.ndarray) -> SourcePoints:
        """The line's grid points and their samples at ``times`` (s)."""
        points = _segment_points(grid, self.start, self.end)
        samples = np.asarray(self.signal(times), dtype=np.float64)
        return SourcePoints(points, np.tile(samples, (len(points), 1)))

    def frequency_band(self) -> tuple[float, float]:
        """Frequency band of the signal in Hz."""
        return self.signal.band


@dataclass(frozen=True)
class LinearArray:
    """A linear transducer array of ``elements`` elements, ``pitch`` (m) apart, each ``width`` (m) wide.

    The array's centre is at ``centre`` (m); its elements lie along the
    direction ``angle`` (rad from the x axis; 0 puts them along x, firing
    towards +y).  Each element drives the grid points within its width with
    ``signal`` scaled by its apodisation weight and shifted by its delay (s).
    """

    elements: int
    pitch: float
    width: float
    centre: tuple[float, float]
    signal: Signal
    angle: float = 0.0
    delays: np.ndarray | None = None
    weights: np.ndarray | None = None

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
        return SourcePoints(np.concatenate(points), np.concatenate(signals))

    def frequency_band(self) -> tuple[float, float]:
        """Frequency band of the signal in Hz."""
        return self.signal.band

    def signal_end(self) -> float:
        """Time (s) after which every element is silent."""
        longest = 0.0 if self.delays is None else float(np.max(self.delays))
        return longest + self.signal.duration

"""Receivers: grid points whose pressure the solver records every output step."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .grid import Grid


@dataclass(frozen=True)
class ReceiverPoints:
    """Receivers at the grid points nearest ``positions`` (m), a sequence of (x, y)."""

    name: str
    positions: tuple

    def points(self, grid: Grid) -> np.ndarray:
        """Grid indices (n, 2)."""
        return grid.index_of(np.asarray(self.positions, dtype=np.float64).reshape(-1, 2))

    def image_shape(self, grid: Grid) -> tuple[int, ...]:
        """Shape of one frame of this group: (n,)."""
        return (len(self.points(grid)),)


@dataclass(frozen=True)
class ReceiverLine:
    """``count`` receivers evenly spaced from ``start`` to ``end`` (m), snapped to the grid."""

    name: str
    start: tuple[float, float]
    end: tuple[float, float]
    count: int

    def points(self, grid: Grid) -> np.ndarray:
        """Grid indices (count, 2); neighbours may share a point when count exceeds the grid resolution."""
        fraction = np.linspace(0.0, 1.0, self.count)[:, None]
        along = np.asarray(self.start, dtype=np.float64) + fraction * (np.asarray(self.end) - np.asarray(self.start))
        return grid.index_of(along)

    def image_shape(self, grid: Grid) -> tuple[int, ...]:
        """Shape of one frame of this group: (count,)."""
        return (self.count,)


@dataclass(frozen=True)
class ReceiverRegion:
    """Every ``every``-th grid point in x and in y over [x_range] x [y_range] (m): a field image.

    Frames of this group reshape to (nx_image, ny_image), indexed [i, j] like the grid.
    """

    name: str
    x_range: tuple[float, float]
    y_range: tuple[float, float]
    every: int = 1

    def _axes(self, grid: Grid) -> tuple[np.ndarray, np.ndarray]:
        low = grid.index_of((self.x_range[0], self.y_range[0]))
        high = grid.index_of((self.x_range[1], self.y_range[1]))
        low = np.maximum(low, 0)
        high = np.minimum(high, np.array(grid.shape) - 1)
        return np.arange(low[0], high[0] + 1, self.every), np.arange(low[1], high[1] + 1, self.every)

    def points(self, grid: Grid) -> np.ndarray:
        """Grid indices (nx_image * ny_image, 2), y fastest."""
        xs, ys = self._axes(grid)
        ix, iy = np.meshgrid(xs, ys, indexing="ij")
        return np.stack([ix.ravel(), iy.ravel()], axis=1)

    def image_shape(self, grid: Grid) -> tuple[int, ...]:
        """(nx_image, ny_image)."""
        xs, ys = self._axes(grid)
        return (len(xs), len(ys))

    def coordinates(self, grid: Grid) -> tuple[np.ndarray, np.ndarray]:
        """x and y coordinates (m) of the image columns and rows."""
        xs, ys = self._axes(grid)
        return grid.x[xs], grid.y[ys]


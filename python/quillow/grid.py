"""The computational grid and its coordinates."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .absorbing import FROZEN_MARGIN
from .deck import INT32_LIMIT, SMALLEST_GRID
from .parameters import check_allocation, require_count, require_range


def grid_spacing(frequency: float, sound_speed: float, points_per_wavelength: float = 6.0) -> float:
    """Grid spacing (m) that resolves ``frequency`` (Hz) in the slowest ``sound_speed`` (m/s)."""
    require_range("frequency", frequency, above=0, unit="Hz")
    require_range("sound_speed", sound_speed, above=0, unit="m/s")
    require_range("points_per_wavelength", points_per_wavelength, above=0)
    return sound_speed / (frequency * points_per_wavelength)


@dataclass(frozen=True)
class Grid:
    """A square-cell grid of ``nx`` by ``ny`` points, ``spacing`` metres apart.

    Point (i, j) sits at (origin[0] + i*spacing, origin[1] + j*spacing) m;
    arrays over the grid have shape (nx, ny) and are indexed [i, j].
    ``padding`` is the number of points on every side reserved for the
    frozen margin and the absorbing layer (0 if not built that way).  With
    ``layer_outside`` the grid is the region alone: the simulation adds the
    frozen margin and an absorbing layer sized in wavelengths around it,
    continuing the medium at the grid's edge outwards.
    """

    nx: int
    ny: int
    spacing: float
    origin: tuple[float, float] = (0.0, 0.0)
    padding: int = 0
    layer_outside: bool = False

    def __post_init__(self) -> None:
        # Checked before anything of the grid's size is allocated: the
        # solver indexes a grid in 32-bit arithmetic and updates nothing on
        # one narrower than 17 points (a region with the layer outside gets
        # its margin and layer yet).
        smallest = 1 if self.layer_outside else SMALLEST_GRID
        for name in ("nx", "ny"):
            object.__setattr__(self, name, require_count(name, getattr(self, name), at_least=smallest))
        if self.nx * self.ny > INT32_LIMIT:
            raise ValueError(f"a grid of {self.nx} x {self.ny} = {self.nx * self.ny} points is more than the "
                             f"{INT32_LIMIT} the solver can index: use a coarser spacing or a smaller region")
        require_range("spacing", self.spacing, above=0, unit="m")
        require_range("origin", self.origin)
        object.__setattr__(self, "padding", require_count("padding", self.padding, at_least=0))

    @classmethod
    def for_region(cls, width: float, height: float, spacing: float, layer_points: int | None = None,
                   corner: tuple[float, float] = (0.0, 0.0)) -> "Grid":
        """Grid whose interior, clear of the absorbing layer, covers [x0, x0 + width] x [y0, y0 + height] (m).

        ``corner`` is (x0, y0), (0, 0) by default.

        ``layer_points`` None (the default): the simulation adds the layer
        outside the region, its thickness in wavelengths at the run's centre
        frequency (:class:`~quillow.absorbing.AbsorbingLayer`), so that it
        absorbs alike at any resolution.  A number of points reserves them
        inside the grid, with the solver's frozen margin of 8 points outside
        them.
        """
        require_range("width", width, above=0, unit="m")
        require_range("height", height, above=0, unit="m")
        require_range("spacing", spacing, above=0, unit="m")
        require_range("corner", corner, unit="m")
        points_x = int(math.ceil(width / spacing - 1e-9)) + 1
        points_y = int(math.ceil(height / spacing - 1e-9)) + 1
        x0, y0 = (float(c) for c in corner)
        if layer_points is None:
            return cls(points_x, points_y, float(spacing), (x0, y0), layer_outside=True)
        padding = FROZEN_MARGIN + require_count("layer_points", layer_points, at_least=0)
        return cls(points_x + 2 * padding, points_y + 2 * padding, float(spacing),
                   (x0 - padding * spacing, y0 - padding * spacing), padding)

    def extended(self, cells: int) -> "Grid":
        """The grid with ``cells`` more points on every side, reserved as padding."""
        return Grid(self.nx + 2 * cells, self.ny + 2 * cells, self.spacing,
                    (self.origin[0] - cells * self.spacing, self.origin[1] - cells * self.spacing), self.padding + cells)

    def volume_fraction(self, inside, subdivisions: int = 8) -> np.ndarray:
        """Fraction (nx, ny) of each point's cell, the square of side ``spacing`` centred on it, where ``inside`` holds.

        ``inside(x, y)`` takes coordinate arrays (m) and returns a boolean
        array: the geometry of a region.  Cells whose corners and centre
        agree count as wholly inside or outside; the others are sampled at
        ``subdivisions`` x ``subdivisions`` points.  The result serves
        :meth:`quillow.medium.Medium.set`, which mixes the media of a cut
        cell as an effective medium.
        """
        half = 0.5 * self.spacing
        corner_x = np.append(self.x - half, self.x[-1] + half)
        corner_y = np.append(self.y - half, self.y[-1] + half)
        corners = np.asarray(inside(*np.meshgrid(corner_x, corner_y, indexing="ij")), dtype=bool)
        centres = np.asarray(inside(*self.meshgrid()), dtype=bool)
        fraction = centres.astype(np.float64)
        agree = ((corners[:-1, :-1] == centres) & (corners[1:, :-1] == centres)
                 & (corners[:-1, 1:] == centres) & (corners[1:, 1:] == centres))
        cut_x, cut_y = np.nonzero(~agree)
        if cut_x.size:
            offsets = ((np.arange(subdivisions) + 0.5) / subdivisions - 0.5) * self.spacing
            x = self.x[cut_x][:, None, None] + offsets[None, :, None]
            y = self.y[cut_y][:, None, None] + offsets[None, None, :]
            x, y = np.broadcast_arrays(x, y)
            fraction[cut_x, cut_y] = np.mean(np.asarray(inside(x, y), dtype=bool), axis=(1, 2))
        return fraction

    @property
    def shape(self) -> tuple[int, int]:
        """(nx, ny)."""
        return (self.nx, self.ny)

    @property
    def layer_points(self) -> int:
        """Points available for the absorbing layer on each side."""
        return max(self.padding - FROZEN_MARGIN, 0)

    @property
    def x(self) -> np.ndarray:
        """x coordinate (m) of each grid column."""
        return self.origin[0] + self.spacing * np.arange(self.nx)

    @property
    def y(self) -> np.ndarray:
        """y coordinate (m) of each grid row."""
        return self.origin[1] + self.spacing * np.arange(self.ny)

    def meshgrid(self) -> tuple[np.ndarray, np.ndarray]:
        """(X, Y) coordinate arrays (m) of shape (nx, ny)."""
        check_allocation(f"the coordinates of a {self.nx} x {self.ny} grid", 2 * 8 * self.nx * self.ny)
        return np.meshgrid(self.x, self.y, indexing="ij")

    def index_of(self, positions) -> np.ndarray:
        """Nearest grid indices (i, j) of ``positions`` (m), shape (..., 2) in, int array of the same shape out."""
        positions = np.asarray(positions, dtype=np.float64)
        return np.rint((positions - np.asarray(self.origin)) / self.spacing).astype(np.int64)

    def position_of(self, indices) -> np.ndarray:
        """Coordinates (m) of grid ``indices`` (i, j), shape (..., 2)."""
        return np.asarray(self.origin) + self.spacing * np.asarray(indices, dtype=np.float64)

    def contains(self, indices) -> np.ndarray:
        """True for indices inside the grid."""
        indices = np.asarray(indices)
        return (indices[..., 0] >= 0) & (indices[..., 0] < self.nx) & (indices[..., 1] >= 0) & (indices[..., 1] < self.ny)

    def extent(self) -> tuple[float, float, float, float]:
        """(x_min, x_max, y_min, y_max) in m, for plotting."""
        return float(self.x[0]), float(self.x[-1]), float(self.y[0]), float(self.y[-1])

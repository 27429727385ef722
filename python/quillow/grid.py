"""The computational grid and its coordinates."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .absorbing import FROZEN_MARGIN
from .deck import INT32_LIMIT, SMALLEST_GRID
from .parameters import check_allocation, require_count, require_range


CHUNK_POINTS = 1 << 20
"""Grid points worked on at a time where whole-grid float64 temporaries are not needed: building and
checking a deck then hold little beyond its float32 maps."""


def column_chunks(shape: tuple[int, int]):
    """Slices of whole columns (the first axis) of an (nx, ny) grid, about CHUNK_POINTS points each, in order."""
    nx, ny = shape
    step = max(1, CHUNK_POINTS // max(ny, 1))
    for start in range(0, nx, step):
        yield slice(start, min(nx, start + step))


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
    frozen margin and the absorbing layer (0 if not built that way).
    """

    nx: int
    ny: int
    spacing: float
    origin: tuple[float, float] = (0.0, 0.0)
    padding: int = 0

    def __post_init__(self) -> None:
        # Checked before anything of the grid's size is allocated: the
        # solver indexes a grid in 32-bit arithmetic and updates nothing on
        # one narrower than 17 points.
        for name in ("nx", "ny"):
            object.__setattr__(self, name, require_count(name, getattr(self, name), at_least=SMALLEST_GRID))
        if self.nx * self.ny > INT32_LIMIT:
            raise ValueError(f"a grid of {self.nx} x {self.ny} = {self.nx * self.ny} points is more than the "
                             f"{INT32_LIMIT} the solver can index: use a coarser spacing or a smaller region")
        require_range("spacing", self.spacing, above=0, unit="m")
        require_range("origin", self.origin)
        object.__setattr__(self, "padding", require_count("padding", self.padding, at_least=0))

    @classmethod
    def for_region(cls, width: float, height: float, spacing: float, layer_points: int = 20) -> "Grid":
        """Grid whose interior, clear of the absorbing layer, covers [0, width] x [0, height] (m).

        ``layer_points`` is the absorbing-layer thickness in grid points (20
        points, 3.3 wavelengths at 6 points per wavelength, reflect about
        -65 dB at normal incidence and -50 dB at 60 degrees at the centre
        frequency with the default profile, as measured by
        ``python -m quillow.validation layer``); the solver's frozen margin
        of 8 points is added outside it.
        """
        require_range("width", width, above=0, unit="m")
        require_range("height", height, above=0, unit="m")
        require_range("spacing", spacing, above=0, unit="m")
        padding = FROZEN_MARGIN + require_count("layer_points", layer_points, at_least=0)
        nx = int(math.ceil(width / spacing - 1e-9)) + 1 + 2 * padding
        ny = int(math.ceil(height / spacing - 1e-9)) + 1 + 2 * padding
        return cls(nx, ny, float(spacing), (-padding * spacing, -padding * spacing), padding)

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

"""A tissue phantom for imaging: speckle, anechoic cysts, point targets and optional layers."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .grid import Grid
from .medium import Medium

SOFT_TISSUE = dict(sound_speed=1540.0, density=1000.0, alpha0=0.5, exponent=1.1, b_over_a=6.0)
"""Average soft tissue (speed m/s, density kg/m^3, alpha0 dB/(MHz^y cm), y, B/A), the usual imaging assumption."""


@dataclass
class Phantom:
    """A medium that images like tissue.

    ``background``: the tissue's properties (keywords of
    :meth:`Medium.homogeneous`).  ``layers``: ``(top, bottom, tissue)``
    bands between two depths y (m) with other properties, over the
    background.  Speckle comes from random scatterers, ``scatterers_per_mm2``
    of them per square millimetre at random grid points (a grid cell is far
    below a wavelength), each changing the density there by a relative
    amount drawn from a normal distribution of deviation
    ``scatterer_strength``; the sound speed, and so the time step and the
    attenuation fits, stay as the tissue's.  ``cysts``: ``((x, y), radius)``
    discs (m) without scatterers, which image dark.  ``point_targets``:
    positions (x, y) (m) around which the grid points within
    ``target_radius`` (m), and at least the nearest one, have their density
    raised by the relative amount ``target_strength``: far brighter than
    the speckle, and still well below a wavelength across.
    ``seed`` fixes the scatterers, so the same phantom is the same medium.
    """

    background: dict = field(default_factory=lambda: dict(SOFT_TISSUE))
    layers: list = field(default_factory=list)
    scatterers_per_mm2: float = 40.0
    scatterer_strength: float = 0.03
    cysts: list = field(default_factory=list)
    point_targets: list = field(default_factory=list)
    target_strength: float = 1.0
    target_radius: float = 0.1e-3
    seed: int = 0

    def medium(self, grid: Grid) -> Medium:
        """The phantom's maps over ``grid``."""
        medium = Medium.homogeneous(grid, **self.background)
        x, y = grid.meshgrid()
        for top, bottom, tissue in self.layers:
            medium.set((y >= top) & (y < bottom), **tissue)
        medium.density *= 1.0 + self.scattering(grid)
        return medium

    def scattering(self, grid: Grid) -> np.ndarray:
        """Relative change of density (dimensionless) at every grid point: speckle, cysts and point targets."""
        rng = np.random.default_rng(self.seed)
        area_mm2 = grid.nx * grid.ny * (grid.spacing * 1e3) ** 2
        count = rng.poisson(self.scatterers_per_mm2 * area_mm2)
        where = (rng.integers(0, grid.nx, count), rng.integers(0, grid.ny, count))
        change = np.zeros(grid.shape)
        np.add.at(change, where, self.scatterer_strength * rng.standard_normal(count))
        # A rare pile-up of scatterers must not make the density vanish.
        change = np.maximum(change, -0.5)
        x, y = grid.meshgrid()
        for (cx, cy), radius in self.cysts:
            change[(x - cx) ** 2 + (y - cy) ** 2 <= radius**2] = 0.0
        for position in self.point_targets:
            index = grid.index_of(position)
            if not grid.contains(index):
                raise ValueError(f"point target at {tuple(position)} m lies outside the grid {grid.extent()}")
            change[(x - position[0]) ** 2 + (y - position[1]) ** 2 <= self.target_radius**2] = self.target_strength
            change[tuple(index)] = self.target_strength
        return change

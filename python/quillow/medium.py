"""Acoustic properties of the medium, one value per grid point."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .grid import Grid
from .parameters import check_allocation, require_range

PROPERTY_RANGES = {
    "sound_speed": dict(above=0, unit="m/s"),
    "density": dict(above=0, unit="kg/m^3"),
    "alpha0": dict(at_least=0, unit="dB/(MHz^y cm)"),
    "exponent": dict(above=0, below=3),
    "b_over_a": {},
}
"""Valid range of each property (finite always): the power law's exponent y must lie in (0, 3)."""

MAPS = tuple(PROPERTY_RANGES)
"""The maps of a medium, in the order of its fields."""


@dataclass
class Medium:
    """Per-point maps of shape (nx, ny).

    ``sound_speed`` (m/s, phase speed at the reference frequency),
    ``density`` (kg/m^3), ``alpha0`` (dB/(MHz^y cm)), ``exponent`` y of the
    power law (dimensionless, 0 < y < 3), ``b_over_a`` the parameter of
    nonlinearity B/A (dimensionless).  The cumulative coefficient is
    1 + B/2A, so even B/A = 0 steepens a loud wave; a linear run needs
    ``Simulation(nonlinear=False)``.
    """

    sound_speed: np.ndarray
    density: np.ndarray
    alpha0: np.ndarray
    exponent: np.ndarray
    b_over_a: np.ndarray

    def __post_init__(self) -> None:
        for name in PROPERTY_RANGES:
            require_range(name, getattr(self, name), **PROPERTY_RANGES[name])

    @classmethod
    def homogeneous(
        cls,
        grid: Grid,
        sound_speed: float = 1500.0,
        density: float = 1000.0,
        alpha0: float = 0.0,
        exponent: float = 1.1,
        b_over_a: float = 0.0,
    ) -> "Medium":
        """Uniform medium over ``grid``; units as in the class description."""
        given = dict(sound_speed=sound_speed, density=density, alpha0=alpha0, exponent=exponent, b_over_a=b_over_a)
        for name, value in given.items():
            require_range(name, value, **PROPERTY_RANGES[name])
        check_allocation(f"the medium maps of a {grid.nx} x {grid.ny} grid", 5 * 8 * grid.nx * grid.ny)

        def fill(value):
            return np.full(grid.shape, float(value))
        return cls(fill(sound_speed), fill(density), fill(alpha0), fill(exponent), fill(b_over_a))

    def set(self, where, **properties) -> "Medium":
        """Put a medium with ``properties`` (keyword names of the maps, SI units as above; numbers or (nx, ny) maps)
        where ``where`` says.

        ``where`` is a boolean mask of shape (nx, ny): the points that take
        the new medium, their interfaces halfway between points; or a map of
        volume fractions in [0, 1] (:meth:`quillow.grid.Grid.volume_fraction`
        of a geometry), which mixes old and new medium in each cut cell as
        an effective medium: densities by volume, bulk moduli harmonically
        (strain adds up across a cut cell, the pressure being common),
        attenuation, its exponent and B/A by volume.  Properties not named
        keep their old values in the new medium.
        """
        for name, value in properties.items():
            if name not in PROPERTY_RANGES:
                raise TypeError(f"unknown medium property {name!r}")
            require_range(name, value, **PROPERTY_RANGES[name])
        where = np.asarray(where)
        if where.dtype == bool:
            for name, value in properties.items():
                getattr(self, name)[where] = np.broadcast_to(np.asarray(value, dtype=np.float64), where.shape)[where]
            return self
        fraction = where.astype(np.float64)
        outside = ~((fraction >= 0.0) & (fraction <= 1.0))
        if outside.any():
            first = np.unravel_index(int(np.argmax(outside)), fraction.shape)
            raise ValueError(f"volume fractions must lie in [0, 1], not {fraction[first]:g} at point "
                             f"{tuple(int(i) for i in first)}")
        new = {name: np.broadcast_to(np.asarray(properties.get(name, getattr(self, name)), dtype=np.float64),
                                     fraction.shape) for name in MAPS}
        cut = fraction > 0.0
        old_modulus = self.density * self.sound_speed**2
        new_modulus = new["density"] * new["sound_speed"] ** 2
        density = (1.0 - fraction) * self.density + fraction * new["density"]
        modulus = 1.0 / ((1.0 - fraction) / old_modulus + fraction / new_modulus)
        whole = fraction >= 1.0
        mixed = {
            "density": density,
            "sound_speed": np.sqrt(modulus / density),
            **{name: (1.0 - fraction) * getattr(self, name) + fraction * new[name] for name in ("alpha0", "exponent", "b_over_a")},
        }
        for name in MAPS:
            values = getattr(self, name)
            # Whole cells take the new values exactly, so a mask and a geometry agree where no cell is cut.
            values[cut] = np.where(whole, new[name], mixed[name])[cut]
        return self

    def extended(self, cells: int) -> "Medium":
        """The medium continued ``cells`` points beyond every edge, each edge value repeated outwards."""
        return Medium(*(np.pad(getattr(self, name), cells, mode="edge") for name in MAPS))

    @property
    def shape(self) -> tuple[int, int]:
        """(nx, ny) of the maps."""
        return self.sound_speed.shape


TISSUES = {
    "water": dict(sound_speed=1482.0, density=998.0, alpha0=0.0022, exponent=2.0, b_over_a=5.0),
    "fat": dict(sound_speed=1450.0, density=950.0, alpha0=0.6, exponent=1.0, b_over_a=10.0),
    "muscle": dict(sound_speed=1580.0, density=1050.0, alpha0=1.1, exponent=1.0, b_over_a=7.4),
    "bone": dict(sound_speed=3000.0, density=1900.0, alpha0=3.5, exponent=1.1, b_over_a=7.0),
}
"""Textbook values for common media (speed m/s, density kg/m^3, alpha0 dB/(MHz^y cm), y, B/A)."""

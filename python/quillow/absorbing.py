"""The absorbing layer: a complex coordinate stretch s = kappa + d/(alpha + i omega) near the edges.

The solver applies one (kappa, a, b) per point to both derivatives, so the
layer is an isotropic stretch: reflectionless at normal incidence in the
continuum, and increasingly reflective towards grazing incidence.  The
recursive convolution uses the current derivative, which is what the
kernels do when they update the memory variable and use it in the same
half step:

    b = exp(-(d/kappa + alpha) dt),   a = d (b - 1) / (kappa (d + kappa alpha))
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

FROZEN_MARGIN = 8
"""Rows and columns at each edge that the solver never updates (pressure and velocity stay 0)."""


@dataclass(frozen=True)
class AbsorbingLayer:
    """Profile of the absorbing layer.

    ``thickness`` is in grid points (None: the grid's own padding, or, for
    a grid made with the layer outside, ``thickness_wavelengths`` at the
    centre frequency of the run in the fastest medium at the grid's edge:
    3.3 wavelengths reflect -65/-68/-67/-50 dB at 0/30/45/60 degrees at 6
    points per wavelength and about the same at 12, as
    ``python -m quillow.validation layer`` measures).  ``reflection`` is the design
    normal-incidence reflection R0 (dimensionless), ``order`` the profile
    exponent N, ``kappa_max`` the real stretch at the outer edge and
    ``alpha_max`` the frequency shift at the inner edge in rad/s (None: pi f0).
    Keeping kappa_max = 1 is best here: a real stretch shortens the
    wavelength inside the layer and costs several dB.
    """

    thickness: int | None = None
    thickness_wavelengths: float = 3.3
    reflection: float = 1e-3
    order: float = 2.0
    kappa_max: float = 1.0
    alpha_max: float | None = None

    def points(self, wavelength: float, spacing: float) -> int:
        """Layer thickness in grid points for ``wavelength`` (m) on a grid of ``spacing`` (m)."""
        if self.thickness is not None:
            return int(self.thickness)
        return max(1, int(math.ceil(self.thickness_wavelengths * wavelength / spacing - 1e-9)))

    def profile(self, depth: np.ndarray, thickness_m: float, max_speed: float, centre_frequency: float):
        """(d in 1/s, kappa, alpha in rad/s) at ``depth`` (m) into a layer of ``thickness_m`` (m).

        ``depth`` is 0 at the inner edge and ``thickness_m`` at the outer edge;
        ``max_speed`` (m/s) sizes d0 so that a normal wave at that speed
        returns with amplitude R0; ``centre_frequency`` (Hz) sets the default
        alpha_max = pi f0.
        """
        fraction = np.clip(np.asarray(depth, dtype=np.float64) / thickness_m, 0.0, None)
        d0 = -(self.order + 1.0) * max_speed * math.log(self.reflection) / (2.0 * thickness_m)
        alpha_max = math.pi * centre_frequency if self.alpha_max is None else self.alpha_max
        damping = np.where(fraction > 0.0, d0 * fraction**self.order, 0.0)
        kappa = 1.0 + (self.kappa_max - 1.0) * np.minimum(fraction, 1.0) ** self.order
        alpha = alpha_max * (1.0 - np.minimum(fraction, 1.0))
        return damping, kappa, alpha


def recursive_convolution_coefficients(damping, kappa, alpha, time_step: float):
    """(a, b) of the memory variable for the stretch kappa + d/(alpha + i omega).

    ``damping`` d and ``alpha`` in 1/s, ``kappa`` dimensionless, ``time_step`` in s.
    a = b = 0 where d = 0, so the layer leaves the interior untouched.
    """
    damping = np.asarray(damping, dtype=np.float64)
    kappa = np.asarray(kappa, dtype=np.float64)
    alpha = np.asarray(alpha, dtype=np.float64)
    b = np.exp(-(damping / kappa + alpha) * time_step)
    with np.errstate(invalid="ignore", divide="ignore"):
        a = damping * (b - 1.0) / (kappa * (damping + kappa * alpha))
    inactive = damping <= 0.0
    return np.where(inactive, 0.0, a), np.where(inactive, 0.0, b)


def layer_depth(shape: tuple[int, int], thickness: int, half_offset: float, columns: slice = slice(None)) -> np.ndarray:
    """Depth into the layer, in grid cells, of every point of an (nX, nY) grid, or of its ``columns``.

    The layer fills the ``thickness`` points just inside the frozen margin on
    every side.  Depth is the Euclidean distance to the inner rectangle, so a
    corner sees a rounded layer (for N = 2 this is the sum of the x and y
    profiles).  ``half_offset`` 0.5 samples the velocity side of the
    staggered grid at (x + 1/2, y + 1/2), 0 the pressure side at (x, y).
    """
    nx, ny = shape
    inner_low = FROZEN_MARGIN + thickness
    x = np.arange(nx) + half_offset
    y = np.arange(ny) + half_offset

    def depth_1d(coordinate, count):
        inner_high = count - 1 - FROZEN_MARGIN - thickness
        return np.maximum(np.maximum(inner_low - coordinate, coordinate - inner_high), 0.0)

    depth_x = depth_1d(x, nx)[columns]
    depth_y = depth_1d(y, ny)
    return np.hypot(depth_x[:, None], depth_y[None, :])

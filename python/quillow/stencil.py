"""Stencil coefficient sets of the staggered derivative, their dispersion and stability.

Every derivative the solver takes at a grid point is

    D = (sum_n c_n * (f(x + n - 1/2) - f(x - n + 1/2)) + c_t * T) / h

with eight axial orders n = 1..8 and a transverse term T (the one-cell
difference in the two neighbouring rows, or columns).  A plane wave of
wavenumber k at angle theta sees the symbol 2i*Phi/h with

    Phi_x = sum_n c_n sin((n - 1/2) xi) + 2 c_t cos(eta) sin(xi/2),  xi = kh cos(theta)
    Phi_y = sum_n c_n sin((n - 1/2) eta) + 2 c_t cos(xi) sin(eta/2), eta = kh sin(theta)

and the leapfrog time step then gives sin(omega dt / 2) = r |Phi| with the
CFL number r = c dt / h.  Everything below follows from these two lines.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

AXIAL_ORDERS = 8
"""Number of axial coefficients c_1..c_8 the solver reads per set."""

DEFAULT_DESIGN_KH = 2.0 * math.pi / 3.0
"""Upper end of the optimised wavenumber band, in radians per cell (3 points per wavelength)."""


@dataclass(frozen=True)
class CoefficientSet:
    """One column of the coefficient table: axial weights c_1..c_8 and the transverse weight c_t.

    The weights are dimensionless; the solver divides the weighted sum by the
    grid spacing h (m).  ``design_cfl`` is the CFL number r the set was made
    for (0 for sets that do not depend on it).
    """

    axial: tuple[float, ...]
    transverse: float = 0.0
    design_cfl: float = 0.0
    name: str = ""

    def __post_init__(self) -> None:
        if len(self.axial) != AXIAL_ORDERS:
            raise ValueError(f"a coefficient set needs {AXIAL_ORDERS} axial weights, got {len(self.axial)}")

    @property
    def consistency(self) -> float:
        """sum c_n (2n - 1) + 2 c_t: the derivative of a linear field in units of its slope (1 when exact)."""
        odd = 2.0 * np.arange(1, AXIAL_ORDERS + 1) - 1.0
        return float(np.dot(self.axial, odd) + 2.0 * self.transverse)

    def table_column(self) -> np.ndarray:
        """The set as the (9, 2) slice of the solver's coefficient table: [n, 0] = c_n, [1, 1] = c_t."""
        column = np.zeros((9, 2), dtype=np.float64)
        column[1:, 0] = self.axial
        column[1, 1] = self.transverse
        return column

    @classmethod
    def from_table_column(cls, column: np.ndarray, name: str = "") -> "CoefficientSet":
        """Inverse of :meth:`table_column` for a (9, 2) slice read from a coefficient table."""
        column = np.asarray(column, dtype=np.float64)
        return cls(tuple(float(v) for v in column[1:, 0]), float(column[1, 1]), name=name)


# ---------------------------------------------------------------------------
# Taylor sets


def taylor_fractions(orders: int = AXIAL_ORDERS) -> list[Fraction]:
    """Exact staggered Taylor weights c_1..c_M (dimensionless) of order 2M.

    Closed form of the Vandermonde system sum_n c_n (2n-1)^(2k-1) = delta_k1:
    c_m = (-1)^(m+1) / (2m-1) * prod_{n != m} |(2n-1)^2 / ((2n-1)^2 - (2m-1)^2)|.
    """
    weights = []
    for m in range(1, orders + 1):
        odd_m = (2 * m - 1) ** 2
        product = Fraction(1)
        for n in range(1, orders + 1):
            if n != m:
                odd_n = (2 * n - 1) ** 2
                product *= abs(Fraction(odd_n, odd_n - odd_m))
        weights.append(Fraction((-1) ** (m + 1), 2 * m - 1) * product)
    return weights


def taylor_set() -> CoefficientSet:
    """The standard 16th-order staggered Taylor set, no transverse term; independent of the CFL number."""
    return CoefficientSet(tuple(float(c) for c in taylor_fractions()), 0.0, 0.0, "taylor")


def time_space_taylor_set(cfl: float) -> CoefficientSet:
    """Time-space Taylor set for CFL number ``cfl`` (dimensionless).

    c_t = r^2/24 removes the leading angle-dependent time error; the axial
    weights then make the axial dispersion exact to order 2M in kh:
    c_m = (-1)^(m+1)/(2m-1) prod_{n != m} |((2n-1)^2 - r^2)/((2n-1)^2 - (2m-1)^2)| - 2 c_t delta_m1.
    """
    r2 = float(cfl) ** 2
    transverse = r2 / 24.0
    axial = []
    for m in range(1, AXIAL_ORDERS + 1):
        odd_m = (2 * m - 1) ** 2
        product = 1.0
        for n in range(1, AXIAL_ORDERS + 1):
            if n != m:
                odd_n = (2 * n - 1) ** 2
                product *= abs((odd_n - r2) / (odd_n - odd_m))
        axial.append((-1) ** (m + 1) / (2 * m - 1) * product)
    axial[0] -= 2.0 * transverse
    return CoefficientSet(tuple(axial), transverse, float(cfl), "time-space taylor")


# ---------------------------------------------------------------------------
# Dispersion


def _as_arrays(coefficients: CoefficientSet) -> tuple[np.ndarray, float]:
    return np.asarray(coefficients.axial, dtype=np.float64), float(coefficients.transverse)


def stencil_symbol(coefficients: CoefficientSet, xi, eta) -> tuple[np.ndarray, np.ndarray]:
    """(Phi_x, Phi_y) of the staggered stencil for phase steps xi = k_x h and eta = k_y h (radians per cell)."""
    axial, transverse = _as_arrays(coefficients)
    xi = np.asarray(xi, dtype=np.float64)
    eta = np.asarray(eta, dtype=np.float64)
    half_orders = np.arange(1, AXIAL_ORDERS + 1) - 0.5
    phi_x = np.sin(xi[..., None] * half_orders) @ axial + 2.0 * transverse * np.cos(eta) * np.sin(xi / 2.0)
    phi_y = np.sin(eta[..., None] * half_orders) @ axial + 2.0 * transverse * np.cos(xi) * np.sin(eta / 2.0)
    return phi_x, phi_y


def phase_speed_ratio(coefficients: CoefficientSet, cfl: float, kh, theta, loss_factor: float = 1.0) -> np.ndarray:
    """Numerical over physical phase speed v/c of a lossless plane wave.

    ``kh`` is the wavenumber times the grid spacing (radians per cell),
    ``theta`` the propagation angle to the x axis (radians), ``cfl`` = c dt/h.
    ``loss_factor`` scales r like sqrt(sigma_x sigma_u) of the memory maps.
    Returns NaN where the wave is beyond the scheme's temporal Nyquist limit.
    """
    kh = np.asarray(kh, dtype=np.float64)
    theta = np.asarray(theta, dtype=np.float64)
    phi_x, phi_y = stencil_symbol(coefficients, kh * np.cos(theta), kh * np.sin(theta))
    argument = cfl * loss_factor * np.hypot(phi_x, phi_y)
    with np.errstate(invalid="ignore"):
        return 2.0 * np.arcsin(np.where(argument <= 1.0, argument, np.nan)) / (cfl * kh)


def max_phase_speed_error(
    coefficients: CoefficientSet, cfl: float, kh_max: float = DEFAULT_DESIGN_KH, kh_points: int = 400, angles: int = 91
) -> float:
    """max |v/c - 1| over 0 < kh <= kh_max (radians per cell) and all angles, on a grid finer than any fit."""
    kh = np.linspace(kh_max / kh_points, kh_max, kh_points)
    theta = np.linspace(0.0, math.pi / 4.0, angles)
    ratio = phase_speed_ratio(coefficients, cfl, kh[:, None], theta[None, :])
    return float(np.nanmax(np.abs(ratio - 1.0))) if np.all(np.isfinite(ratio)) else math.inf


# ---------------------------------------------------------------------------
# Least-squares optimisation

_FIT_KH_SAMPLES = 48
_FIT_ANGLE_SAMPLES = 10
_CONSISTENCY_WEIGHT = 1.0e3


def _residuals_and_jacobian(parameters: np.ndarray, cfl: float, kh: np.ndarray, theta: np.ndarray):
    axial, transverse = parameters[:AXIAL_ORDERS], parameters[AXIAL_ORDERS]
    xi = (kh[:, None] * np.cos(theta)[None, :]).ravel()
    eta = (kh[:, None] * np.sin(theta)[None, :]).ravel()
    kh_flat = np.repeat(kh, theta.size)
    half_orders = np.arange(1, AXIAL_ORDERS + 1) - 0.5
    sin_x = np.sin(xi[:, None] * half_orders)
    sin_y = np.sin(eta[:, None] * half_orders)
    trans_x = 2.0 * np.cos(eta) * np.sin(xi / 2.0)
    trans_y = 2.0 * np.cos(xi) * np.sin(eta / 2.0)
    phi_x = sin_x @ axial + transverse * trans_x
    phi_y = sin_y @ axial + transverse * trans_y
    magnitude = np.hypot(phi_x, phi_y)
    argument = cfl * magnitude
    residual = 2.0 * np.arcsin(argument) / (cfl * kh_flat) - 1.0
    d_residual_d_magnitude = 2.0 / (kh_flat * np.sqrt(1.0 - argument**2))
    d_magnitude = np.empty((xi.size, AXIAL_ORDERS + 1))
    d_magnitude[:, :AXIAL_ORDERS] = (phi_x[:, None] * sin_x + phi_y[:, None] * sin_y) / magnitude[:, None]
    d_magnitude[:, AXIAL_ORDERS] = (phi_x * trans_x + phi_y * trans_y) / magnitude
    jacobian = d_residual_d_magnitude[:, None] * d_magnitude
    odd = np.append(2.0 * np.arange(1, AXIAL_ORDERS + 1) - 1.0, 2.0)
    consistency = _CONSISTENCY_WEIGHT * (odd @ parameters - 1.0)
    return np.append(residual, consistency), np.vstack([jacobian, _CONSISTENCY_WEIGHT * odd])


@functools.lru_cache(maxsize=512)
def least_squares_set(cfl: float, kh_max: float = DEFAULT_DESIGN_KH) -> CoefficientSet:
    """Set that minimises the phase-speed error of this scheme at CFL number ``cfl``.

    Gauss-Newton on the residual v/c - 1 at kh = kh_max*i/48 (i = 1..48,
    radians per cell) and theta = (pi/4)*j/9 (j = 0..9), with the consistency
    sum c_n(2n-1) + 2c_t = 1 as a heavily weighted extra row, starting from
    the time-space Taylor set.  Each linearised step is solved by QR.
    """
    if not 0.0 < cfl < 1.0:
        raise ValueError(f"CFL number {cfl} outside (0, 1)")
    kh = kh_max * np.arange(1, _FIT_KH_SAMPLES + 1) / _FIT_KH_SAMPLES
    theta = (math.pi / 4.0) * np.arange(_FIT_ANGLE_SAMPLES) / (_FIT_ANGLE_SAMPLES - 1)
    start = time_space_taylor_set(cfl)
    parameters = np.append(start.axial, start.transverse)
    previous_cost = math.inf
    for _ in range(50):
        residual, jacobian = _residuals_and_jacobian(parameters, cfl, kh, theta)
        cost = float(residual @ residual)
        q, r = np.linalg.qr(jacobian)
        step = np.linalg.solve(r, -(q.T @ residual))
        parameters = parameters + step
        if previous_cost - cost <= 1e-12 * cost and np.max(np.abs(step)) < 1e-13:
            break
        previous_cost = cost
    return CoefficientSet(tuple(float(v) for v in parameters[:AXIAL_ORDERS]), float(parameters[AXIAL_ORDERS]), float(cfl), "least squares")


# ---------------------------------------------------------------------------
# Stability


@functools.lru_cache(maxsize=1024)
def stability_limit(coefficients: CoefficientSet) -> float:
    """Largest stable CFL number c dt / h (dimensionless) of a lossless medium with this set.

    The symbol peaks at xi = eta = pi for every set of practical interest,
    where |Phi| = sqrt(2) |sum (-1)^(n+1) c_n - 2 c_t|; a set tuned for a
    narrow band can peak inside the zone instead, so the scan of
    :func:`stability_limit_scan` has the last word where it finds more.
    """
    signs = (-1.0) ** np.arange(AXIAL_ORDERS)
    peak = math.sqrt(2.0) * abs(float(np.dot(signs, coefficients.axial)) - 2.0 * coefficients.transverse)
    return min(1.0 / peak, stability_limit_scan(coefficients))


def stability_limit_scan(coefficients: CoefficientSet, samples: int = 181) -> float:
    """Largest stable CFL number from a scan of |Phi| over the whole Brillouin zone (slow, exact to the scan)."""
    phase = np.linspace(0.0, math.pi, samples)
    phi_x, phi_y = stencil_symbol(coefficients, phase[:, None], phase[None, :])
    return 1.0 / float(np.max(np.hypot(phi_x, phi_y)))

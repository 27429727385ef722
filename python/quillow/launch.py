"""What a hard source launches on the grid, and the signal that makes it launch what the user asks for.

The solver imposes the pressure s at a source point; the field elsewhere is
then s G(x) / G(0), with G the discrete Green's function of the scheme.  In
cells (h = 1), at angular frequency w, CFL number r and with the coefficient
set's symbol Phi (:mod:`quillow.stencil`), leapfrog in time gives

    G(0) = 1/(4 pi^2) integral over [-pi, pi]^2 of d xi d eta / (4 |Phi|^2 - kappa^2 + i0),
    kappa = (2 / r) sin(w dt / 2),

and far away, along a ray on which the symbol reaches kappa at the radius
rho_0 with slope u' = d(4 |Phi|^2)/d rho, G(x) = (-i/2) (rho_0 / u')
H0(2)(rho_0 |x|) (the continuum has rho_0 / u' = 1/2).  A point source
thus radiates like a 2-D monopole of strength s / (2 a G(0)) with
a = rho_0 / u', and that strength depends on h: -1.9 dB per halving of the
spacing for a fixed s.  A hard line of points launches the plane wave
s L with the 1-D counterparts, L = (-i / u') / G_1(0): 0.981 at 6 points
per wavelength, 0.995 at 12.

The integrals follow rays from the origin: along each, the principal value
with the pole's part taken out analytically plus -i pi times its residue;
the symbol is symmetric under the eight reflections of the square, so rays
over 0 to 45 degrees suffice.  Numpy's FFT convention (time dependence
exp(+i w t)) puts outgoing waves in H0(2).
"""

from __future__ import annotations

import functools
import math

import numpy as np
from scipy.special import hankel2

from .stencil import AXIAL_ORDERS, CoefficientSet

_RAYS = 24
_RADIAL_NODES = 64
_BISECTIONS = 44
_FILTER_FREQUENCIES = 80
_HIGHEST_KH = 2.5
"""Radians per cell up to which the launch is compensated; above, the scheme hardly propagates anything."""


def _symbol_squared(coefficients: CoefficientSet, xi: np.ndarray, eta: np.ndarray) -> np.ndarray:
    """4 |Phi(xi, eta)|^2."""
    axial = np.asarray(coefficients.axial)
    half_orders = np.arange(1, AXIAL_ORDERS + 1) - 0.5
    phi_x = np.sin(xi[..., None] * half_orders) @ axial + 2.0 * coefficients.transverse * np.cos(eta) * np.sin(xi / 2.0)
    phi_y = np.sin(eta[..., None] * half_orders) @ axial + 2.0 * coefficients.transverse * np.cos(xi) * np.sin(eta / 2.0)
    return 4.0 * (phi_x**2 + phi_y**2)


@functools.lru_cache(maxsize=4)
def _gauss_legendre(count: int) -> tuple[np.ndarray, np.ndarray]:
    return np.polynomial.legendre.leggauss(count)


def _ray_integral(symbol, kappa: np.ndarray, reach: float, jacobian: bool):
    """Principal value and residue of the integral of rho^j / (symbol(rho) - kappa^2) over 0 < rho < reach.

    ``jacobian`` True includes the polar factor rho (j = 1).  Returns
    (principal value, rho_0 / u' or 1 / u', rho_0), one per ``kappa``.
    """
    low, high = np.zeros_like(kappa), np.full_like(kappa, reach)
    for _ in range(_BISECTIONS):
        middle = 0.5 * (low + high)
        above = symbol(middle) > kappa**2
        high, low = np.where(above, middle, high), np.where(above, low, middle)
    root = 0.5 * (low + high)
    step = 1e-6 * root
    slope = (symbol(root + step) - symbol(root - step)) / (2.0 * step)
    weight = (root if jacobian else 1.0) / slope
    nodes, node_weights = _gauss_legendre(_RADIAL_NODES)

    def smooth_part(start, end):
        rho = start[:, None] + (end - start)[:, None] * (nodes[None, :] + 1.0) / 2.0
        numerator = rho if jacobian else 1.0
        f = numerator / (symbol(rho) - kappa[:, None] ** 2) - weight[:, None] / (rho - root[:, None])
        return (f * node_weights).sum(axis=1) * (end - start) / 2.0

    principal = (smooth_part(np.zeros_like(root), root) + smooth_part(root, np.full_like(root, reach))
                 + weight * np.log((reach - root) / root))
    return principal, weight, root


def point_green(coefficients: CoefficientSet, kappa: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(G(0), a = rho_0 / u' averaged over directions) of the 2-D scheme at ``kappa`` (array, 0 < kappa)."""
    kappa = np.asarray(kappa, dtype=np.float64)
    angles, angle_weights = _gauss_legendre(_RAYS)
    angles = (angles + 1.0) * math.pi / 8.0
    angle_weights = angle_weights * math.pi / 8.0
    total = np.zeros(kappa.shape, dtype=np.complex128)
    spread = np.zeros(kappa.shape)
    for angle, angle_weight in zip(angles, angle_weights):
        c, s = math.cos(angle), math.sin(angle)

        def symbol(rho, c=c, s=s):
            return _symbol_squared(coefficients, rho * c, rho * s)

        principal, weight, _ = _ray_integral(symbol, kappa, math.pi / c, jacobian=True)
        total += angle_weight * (principal - 1j * math.pi * weight)
        spread += angle_weight * weight
    return total * 8.0 / (4.0 * math.pi**2), spread / (math.pi / 4.0)


def line_launch(coefficients: CoefficientSet, kappa: np.ndarray) -> np.ndarray:
    """L: the plane wave a hard line along a grid axis launches, per unit imposed pressure, at ``kappa``."""
    kappa = np.asarray(kappa, dtype=np.float64)

    def symbol(xi):
        return _symbol_squared(coefficients, xi, np.zeros_like(xi))

    principal, weight, _ = _ray_integral(symbol, kappa, math.pi, jacobian=False)
    green = 2.0 * (principal - 1j * math.pi * weight) / (2.0 * math.pi)
    return -1j * weight / green


def _kappa(frequency: np.ndarray, time_step: float, cfl: float) -> np.ndarray:
    return (2.0 / cfl) * np.sin(math.pi * frequency * time_step)


@functools.lru_cache(maxsize=256)
def _point_response(coefficients: CoefficientSet, cfl: float, time_step: float, reference_cells: float):
    frequencies = _filter_frequencies(coefficients, time_step, cfl)
    green, spread = point_green(coefficients, _kappa(frequencies, time_step, cfl))
    kh = 2.0 * math.pi * frequencies * time_step / cfl
    far = -0.25j * hankel2(0, kh * reference_cells) * np.exp(1j * kh * reference_cells)
    return frequencies, green / (2.0 * spread) / far


@functools.lru_cache(maxsize=256)
def _line_response(coefficients: CoefficientSet, cfl: float, time_step: float):
    frequencies = _filter_frequencies(coefficients, time_step, cfl)
    return frequencies, 1.0 / line_launch(coefficients, _kappa(frequencies, time_step, cfl))


def _filter_frequencies(coefficients: CoefficientSet, time_step: float, cfl: float) -> np.ndarray:
    """Frequencies (Hz) at which the launch is compensated, up to the highest one the scheme carries well.

    That is kh = 2.5, and below 95 % of the largest kappa the symbol reaches
    along the axis while it still rises: above it the wave hardly
    propagates, and a set tuned for a narrow band may turn back down.
    """
    xi = np.linspace(0.0, math.pi, 1025)
    rising = np.sqrt(_symbol_squared(coefficients, xi, np.zeros_like(xi)))
    turn = np.flatnonzero(np.diff(rising) <= 0.0)
    peak = rising[turn[0]] if turn.size else rising[-1]
    highest = min(_HIGHEST_KH * cfl / (2.0 * math.pi * time_step),
                  math.asin(min(1.0, 0.95 * peak * cfl / 2.0)) / (math.pi * time_step))
    return np.geomspace(highest * 1e-4, highest, _FILTER_FREQUENCIES)


def point_source_signal(samples: np.ndarray, time_step: float, coefficients: CoefficientSet, cfl: float,
                        reference_cells: float) -> np.ndarray:
    """The pressure to impose at a point so that it radiates ``samples`` at ``reference_cells`` from it.

    ``samples`` (Pa, every ``time_step`` s) is the free-field pressure
    ``reference_cells`` grid spacings away, delayed by the travel time;
    ``coefficients`` and ``cfl`` are those of the source's point.
    """
    frequencies, response = _point_response(coefficients, float(cfl), float(time_step), float(reference_cells))
    return _filtered(samples, time_step, frequencies, response)


def line_source_signal(samples: np.ndarray, time_step: float, coefficients: CoefficientSet, cfl: float) -> np.ndarray:
    """The pressure to impose along a line so that the plane wave it launches carries ``samples``."""
    frequencies, response = _line_response(coefficients, float(cfl), float(time_step))
    return _filtered(samples, time_step, frequencies, response)


def _filtered(samples: np.ndarray, time_step: float, frequencies: np.ndarray, response: np.ndarray) -> np.ndarray:
    """``samples`` (along the last axis) through the frequency ``response``, held below and above its frequencies."""
    samples = np.asarray(samples, dtype=np.float64)
    length = 4 * samples.shape[-1]
    grid = np.fft.rfftfreq(length, time_step)
    real = np.interp(grid, frequencies, response.real)
    imaginary = np.interp(grid, frequencies, response.imag)
    spectrum = np.fft.rfft(samples, n=length, axis=-1) * (real + 1j * imaginary)
    return np.fft.irfft(spectrum, n=length, axis=-1)[..., : samples.shape[-1]]

"""Power-law attenuation with causal dispersion, fitted by two relaxation mechanisms.

The solver multiplies every derivative by the discrete memory response

    sigma(omega) = 1/kappa + sum_j a_j / (1 - b_j exp(-i omega dt))

(``kappa*``, ``apml*j``, ``bpml*j`` maps, equal in both equations).  A plane
wave then has k = omega / (c sigma), so the maps reproduce a target wave
number k_t when sigma = omega / (c_ref k_t).  The target is alpha0 f^y with
the dispersion that causality ties to it (Kramers-Kronig, Szabo's form).
"""

from __future__ import annotations

import functools
import itertools
import math
from dataclasses import dataclass

import numpy as np
from scipy.optimize import lsq_linear, minimize

NEPER_PER_DECIBEL = 1.0 / (20.0 * math.log10(math.e))
"""Conversion factor from dB to Np (1/8.685889638)."""

_INVERSE_KAPPA_BOUNDS = (0.8, 1.25)
_FIT_FREQUENCIES = 40
_CHECK_FREQUENCIES = 200


def power_law_attenuation(frequency, alpha0_db_mhz_cm: float, exponent: float) -> np.ndarray:
    """Attenuation alpha0 * f_MHz^y of a medium, in Np/m, at ``frequency`` (Hz).

    ``alpha0_db_mhz_cm`` is in dB/(MHz^y cm), ``exponent`` is y (dimensionless).
    """
    frequency_mhz = np.asarray(frequency, dtype=np.float64) / 1e6
    return alpha0_db_mhz_cm * 100.0 * NEPER_PER_DECIBEL * frequency_mhz**exponent


def power_law_phase_speed(
    frequency, sound_speed: float, reference_frequency: float, alpha0_db_mhz_cm: float, exponent: float
) -> np.ndarray:
    """Phase speed (m/s) at ``frequency`` (Hz) that causality requires with power-law attenuation.

    ``sound_speed`` (m/s) is the phase speed at ``reference_frequency`` (Hz).
    1/c(w) = 1/c_ref + alpha_w tan(pi y/2) (w^(y-1) - w_ref^(y-1)), or
    1/c_ref - (2/pi) alpha_w ln(w/w_ref) for y = 1, with alpha_w = alpha/w^y.
    """
    omega = 2.0 * math.pi * np.asarray(frequency, dtype=np.float64)
    omega_ref = 2.0 * math.pi * reference_frequency
    alpha_w = power_law_attenuation(1.0, alpha0_db_mhz_cm, exponent) / (2.0 * math.pi) ** exponent
    if abs(exponent - 1.0) < 1e-9:
        slowness = 1.0 / sound_speed - (2.0 / math.pi) * alpha_w * np.log(omega / omega_ref)
    else:
        slowness = 1.0 / sound_speed + alpha_w * math.tan(math.pi * exponent / 2.0) * (
            omega ** (exponent - 1.0) - omega_ref ** (exponent - 1.0)
        )
    return 1.0 / slowness


def target_response(frequency, sound_speed, reference_frequency, alpha0_db_mhz_cm, exponent) -> np.ndarray:
    """sigma_t = omega / (c_ref k_t), k_t = omega/c_p - i alpha: the memory response a medium needs (dimensionless)."""
    omega = 2.0 * math.pi * np.asarray(frequency, dtype=np.float64)
    phase_speed = power_law_phase_speed(frequency, sound_speed, reference_frequency, alpha0_db_mhz_cm, exponent)
    alpha = power_law_attenuation(frequency, alpha0_db_mhz_cm, exponent)
    return omega / (sound_speed * (omega / phase_speed - 1j * alpha))


def memory_response(frequency, time_step: float, kappa: float, a, b) -> np.ndarray:
    """Discrete response 1/kappa + sum_j a_j / (1 - b_j e^{-i omega dt}) of the memory maps (dimensionless).

    ``frequency`` in Hz, ``time_step`` in s; ``a`` and ``b`` hold one value per mechanism.
    """
    omega = 2.0 * math.pi * np.asarray(frequency, dtype=np.complex128)
    response = np.full(omega.shape, 1.0 / kappa, dtype=np.complex128)
    for a_j, b_j in zip(np.atleast_1d(a), np.atleast_1d(b)):
        response += a_j / (1.0 - b_j * np.exp(-1j * omega * time_step))
    return response


def wave_properties(frequency, sound_speed: float, response) -> tuple[np.ndarray, np.ndarray]:
    """(attenuation in Np/m, phase speed in m/s) of a plane wave in a medium with memory response ``response``."""
    omega = 2.0 * math.pi * np.asarray(frequency, dtype=np.float64)
    wavenumber = omega / (sound_speed * np.asarray(response))
    return -wavenumber.imag, omega / wavenumber.real


@dataclass(frozen=True)
class RelaxationFit:
    """Two relaxation mechanisms that follow a power law over a frequency band.

    ``kappa``, ``a`` and ``b`` are the dimensionless map values; ``band`` is
    the fitted band in Hz; the errors are the largest relative deviations of
    attenuation and of phase speed from the target over the band.
    """

    kappa: float
    a: tuple[float, float]
    b: tuple[float, float]
    band: tuple[float, float]
    time_step: float
    attenuation_error: float
    phase_speed_error: float

    @property
    def lossless(self) -> bool:
        """True for the trivial fit of a medium without attenuation."""
        return self.a == (0.0, 0.0) and self.kappa == 1.0

    def response(self, frequency) -> np.ndarray:
        """Memory response of this fit at ``frequency`` (Hz)."""
        return memory_response(frequency, self.time_step, self.kappa, self.a, self.b)


def _weighted_linear_fit(basis: np.ndarray, target: np.ndarray, weight: np.ndarray):
    """(1/kappa, a1, a2) for fixed poles, by bounded least squares on Re and Im of the weighted misfit."""
    matrix = np.vstack([(basis * weight[:, None]).real, (basis * weight[:, None]).imag])
    rhs = np.concatenate([(target * weight).real, (target * weight).imag])
    lower = np.array([_INVERSE_KAPPA_BOUNDS[0], -np.inf, -np.inf])
    upper = np.array([_INVERSE_KAPPA_BOUNDS[1], 0.0, 0.0])
    solution = lsq_linear(matrix, rhs, bounds=(lower, upper), method="bvls")
    return solution.x, float(np.sum((matrix @ solution.x - rhs) ** 2))


def _pole_basis(frequency: np.ndarray, time_step: float, rates: np.ndarray) -> np.ndarray:
    omega = 2.0 * math.pi * frequency
    columns = [np.ones_like(omega, dtype=np.complex128)]
    for rate in rates:
        columns.append(1.0 / (1.0 - math.exp(-rate * time_step) * np.exp(-1j * omega * time_step)))
    return np.stack(columns, axis=1)


@functools.lru_cache(maxsize=4096)
def fit_relaxation(
    alpha0_db_mhz_cm: float,
    exponent: float,
    sound_speed: float,
    time_step: float,
    band: tuple[float, float],
    reference_frequency: float | None = None,
) -> RelaxationFit:
    """Fit two relaxation mechanisms to alpha0 f^y (dB/(MHz^y cm)) with causal dispersion over ``band`` (Hz).

    ``sound_speed`` (m/s) is the phase speed at ``reference_frequency`` (Hz,
    default the geometric centre of the band), ``time_step`` the solver's dt
    in s.  For fixed pole rates Omega_j (b_j = exp(-Omega_j dt)) the weights
    (1/kappa, a_1, a_2) follow from bounded linear least squares on the
    misfit relative to Im sigma_t; the rates come from a grid search in
    [omega_min/30, 2/dt] refined by Nelder-Mead.  a_j <= 0 and 0 <= b_j < 1
    keep the medium passive; 0.8 < 1/kappa < 1.25 keeps the weights small
    enough for single precision.
    """
    f_low, f_high = sorted(float(f) for f in band)
    if reference_frequency is None:
        reference_frequency = math.sqrt(f_low * f_high)
    if alpha0_db_mhz_cm <= 0.0:
        return RelaxationFit(1.0, (0.0, 0.0), (0.0, 0.0), (f_low, f_high), time_step, 0.0, 0.0)
    frequency = np.geomspace(f_low, f_high, _FIT_FREQUENCIES)
    target = target_response(frequency, sound_speed, reference_frequency, alpha0_db_mhz_cm, exponent)
    weight = 1.0 / target.imag

    def cost(log_rates: np.ndarray) -> float:
        basis = _pole_basis(frequency, time_step, np.exp(log_rates))
        return _weighted_linear_fit(basis, target, weight)[1]

    log_low = math.log(2.0 * math.pi * f_low / 30.0)
    log_high = math.log(2.0 / time_step)
    candidates = np.linspace(log_low, log_high, 24)
    best = min(
        (np.array(pair) for pair in itertools.combinations(candidates, 2)),
        key=cost,
    )
    refined = minimize(cost, best, method="Nelder-Mead", options={"xatol": 1e-6, "fatol": 1e-14, "maxiter": 2000})
    log_rates = np.clip(np.sort(refined.x), log_low - 2.0, log_high)
    rates = np.exp(log_rates)
    weights, _ = _weighted_linear_fit(_pole_basis(frequency, time_step, rates), target, weight)
    kappa = 1.0 / weights[0]
    a = (float(weights[1]), float(weights[2]))
    b = (math.exp(-rates[0] * time_step), math.exp(-rates[1] * time_step))

    check = np.geomspace(f_low, f_high, _CHECK_FREQUENCIES)
    fitted_alpha, fitted_speed = wave_properties(check, sound_speed, memory_response(check, time_step, kappa, a, b))
    target_alpha = power_law_attenuation(check, alpha0_db_mhz_cm, exponent)
    target_speed = power_law_phase_speed(check, sound_speed, reference_frequency, alpha0_db_mhz_cm, exponent)
    return RelaxationFit(
        kappa=float(kappa),
        a=a,
        b=b,
        band=(f_low, f_high),
        time_step=time_step,
        attenuation_error=float(np.max(np.abs(fitted_alpha / target_alpha - 1.0))),
        phase_speed_error=float(np.max(np.abs(fitted_speed / target_speed - 1.0))),
    )


def fit_one_mechanism_error(alpha0_db_mhz_cm, exponent, sound_speed, time_step, band, reference_frequency=None) -> float:
    """Largest relative attenuation error over ``band`` (Hz) of the best fit with a single mechanism.

    Shows what the second mechanism buys; arguments as :func:`fit_relaxation`.
    """
    f_low, f_high = sorted(float(f) for f in band)
    if reference_frequency is None:
        reference_frequency = math.sqrt(f_low * f_high)
    frequency = np.geomspace(f_low, f_high, _FIT_FREQUENCIES)
    target = target_response(frequency, sound_speed, reference_frequency, alpha0_db_mhz_cm, exponent)
    weight = 1.0 / target.imag

    def solve(log_rate):
        basis = _pole_basis(frequency, time_step, np.exp(np.atleast_1d(log_rate)))
        basis = np.column_stack([basis, np.zeros(frequency.size)])
        return _weighted_linear_fit(basis, target, weight)

    grid = np.linspace(math.log(2.0 * math.pi * f_low / 30.0), math.log(2.0 / time_step), 60)
    best = min(grid, key=lambda g: solve(g)[1])
    log_rate = minimize(lambda v: solve(v[0])[1], [best], method="Nelder-Mead").x[0]
    weights, _ = solve(log_rate)
    check = np.geomspace(f_low, f_high, _CHECK_FREQUENCIES)
    response = memory_response(check, time_step, 1.0 / weights[0], [weights[1]], [math.exp(-math.exp(log_rate) * time_step)])
    fitted_alpha, _ = wave_properties(check, sound_speed, response)
    return float(np.max(np.abs(fitted_alpha / power_law_attenuation(check, alpha0_db_mhz_cm, exponent) - 1.0)))

"""Maps of the bulk modulus and the nonlinearity coefficient."""

from __future__ import annotations

import numpy as np


def bulk_modulus(density, sound_speed) -> np.ndarray:
    """K = rho c^2 in Pa from density (kg/m^3) and sound speed (m/s).

    The sound speed is the phase speed at the reference frequency of the
    attenuation fit: the memory maps leave the impedance rho c unchanged and
    only bend the wavenumber around it.
    """
    return np.asarray(density, dtype=np.float64) * np.asarray(sound_speed, dtype=np.float64) ** 2


def beta_map(b_over_a) -> np.ndarray:
    """The solver's ``beta`` map, -(1 + B/2A), from the parameter of nonlinearity B/A (dimensionless).

    The pressure update carries the factor 1 + (1 - 2 beta) p/K and the
    velocity update 1/(1 + p/K), so a simple wave travels at
    c (1 - beta p/K) and the cumulative coefficient is -beta.  Physical
    steepening (compressions faster) needs it to equal +(1 + B/2A).
    Water, B/A = 5: -3.5.  A map of 0 removes cumulative nonlinearity;
    0.5 is not linear.
    """
    return -(1.0 + 0.5 * np.asarray(b_over_a, dtype=np.float64))


def cumulative_nonlinearity(beta) -> np.ndarray:
    """Coefficient of nonlinearity 1 + B/2A that a ``beta`` map value produces (dimensionless)."""
    return -np.asarray(beta, dtype=np.float64)

"""The beta map's sign, proved on the model against the Fubini solution."""

import math

import numpy as np
import pytest

from kernel_model import KernelModel
from quillow.nonlinearity import beta_map, bulk_modulus, cumulative_nonlinearity
from quillow.stencil import time_space_taylor_set
from quillow.validation.harmonics import fubini, signed_harmonics

SPEED, DENSITY, FREQUENCY = 1500.0, 1000.0, 1e6
POINTS_PER_WAVELENGTH = 24
PRESSURE_OVER_MODULUS = 2.7e-3


def test_bulk_modulus_and_beta_of_water():
    assert bulk_modulus(998.0, 1482.0) == pytest.approx(998.0 * 1482.0**2)
    assert beta_map(5.0) == -3.5
    np.testing.assert_array_equal(beta_map(np.array([0.0, 5.0, 10.0])), [-1.0, -3.5, -6.0])
    assert cumulative_nonlinearity(beta_map(7.4)) == pytest.approx(1 + 7.4 / 2)


def harmonics_at(beta, shock_fraction):
    """Signed harmonic amplitudes B_1..B_3 / p0 of a sine source after shock_fraction of the shock distance."""
    modulus = bulk_modulus(DENSITY, SPEED)
    p0 = PRESSURE_OVER_MODULUS * modulus
    spacing = SPEED / (FREQUENCY * POINTS_PER_WAVELENGTH)
    dt = 0.3 * spacing / SPEED
    omega = 2 * math.pi * FREQUENCY
    shock_distance = DENSITY * SPEED**3 / (3.5 * omega * p0)
    cells = int(round(shock_fraction * shock_distance / spacing))
    coefficients = time_space_taylor_set(0.3)
    n = 1024
    model = KernelModel((n, 1), spacing, dt, coefficients.axial, coefficients.transverse,
                        rho=DENSITY, K=modulus, beta=beta)
    source = 40
    period_steps = POINTS_PER_WAVELENGTH / 0.3
    steps = int(cells / 0.3 + 9 * period_steps)
    t = dt * np.arange(steps)
    ramp = np.clip(t * FREQUENCY / 3, 0, 1)
    signal = p0 * ramp * np.sin(omega * t)
    trace = np.zeros(steps)
    for step in range(steps):
        model.step((np.array([source]), np.array([0])), signal[step])
        trace[step] = model.p[source + cells, 0]
    # Four whole periods of the steady state, projected on the harmonics.
    window = slice(steps - int(round(4 * period_steps)), steps)
    return signed_harmonics(trace[window], dt * np.arange(steps)[window], FREQUENCY, p0), shock_fraction


def test_physical_beta_generates_harmonics_of_the_physical_sign():
    measured, sigma = harmonics_at(beta_map(5.0), 0.6)
    expected = fubini(sigma)
    assert measured[1] > 0
    np.testing.assert_allclose(measured, expected, rtol=0.03)


def test_opposite_sign_inverts_the_second_harmonic_and_zero_cancels_it():
    inverted, sigma = harmonics_at(-beta_map(5.0), 0.6)
    assert inverted[1] == pytest.approx(-fubini(sigma)[1], rel=0.03)
    cancelled, _ = harmonics_at(0.0, 0.6)
    assert abs(cancelled[1]) < 2e-3

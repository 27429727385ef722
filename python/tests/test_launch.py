"""What a hard source launches on the grid, and the signals that make sources launch what they state."""

import math

import numpy as np
import pytest

from kernel_model import KernelModel
from quillow.launch import line_launch, line_source_signal
from quillow.stencil import least_squares_set

SPEED = 1500.0
CFL = 0.3


def amplitude(trace, frequency):
    """|sum of trace * exp(-i 2 pi f t)| over the steps: the amplitude of ``frequency`` in it, up to a common factor."""
    times = np.arange(len(trace)) * CFL / SPEED
    return abs(np.sum(trace * np.exp(-2j * math.pi * frequency * times)))


def plane_wave(signal, coefficients, cells=20):
    """Pressure ``cells`` from a hard line imposing ``signal``, in a 1-D model of the kernels (h = 1)."""
    model = KernelModel((800, 1), 1.0, CFL / SPEED, coefficients.axial, coefficients.transverse,
                        rho=1000.0, K=1000.0 * SPEED**2)
    source = (np.array([400]), np.array([0]))
    trace = []
    for value in signal:
        model.step(source, value)
        trace.append(model.p[400 + cells, 0])
    return np.array(trace)


def test_a_compensated_line_launches_what_it_is_asked_and_a_hard_one_less():
    coefficients = least_squares_set(CFL)
    frequency, cycles = SPEED / 6.0, 10  # 6 points per wavelength
    times = np.arange(int(1.5 * cycles / frequency / (CFL / SPEED))) * CFL / SPEED
    duration = cycles / frequency
    burst = np.where(times <= duration, np.sin(math.pi * times / duration) ** 2 * np.sin(2 * math.pi * frequency * times), 0)
    asked = amplitude(burst, frequency)
    assert amplitude(plane_wave(burst, coefficients), frequency) / asked == pytest.approx(0.981, abs=0.001)
    launched = line_source_signal(burst, CFL / SPEED, coefficients, CFL)
    assert amplitude(plane_wave(launched, coefficients), frequency) / asked == pytest.approx(1.0, abs=0.001)


def test_launch_factor_tends_to_one_as_the_grid_resolves_the_wave():
    coefficients = least_squares_set(CFL)
    kh = 2 * math.pi / np.array([6.0, 12.0, 24.0])
    kappa = (2 / CFL) * np.sin(kh * CFL / 2)
    factors = np.abs(line_launch(coefficients, kappa))
    np.testing.assert_allclose(factors, [0.981, 0.9953, 0.9988], atol=5e-4)

"""The absorbing layer: profile, recursive-convolution coefficients, and its reflection on the model."""

import math

import numpy as np
import pytest
from scipy.integrate import quad

from kernel_model import KernelModel
from quillow.absorbing import AbsorbingLayer, layer_depth, recursive_convolution_coefficients
from quillow.attenuation import memory_response
from quillow.signals import tone_burst
from quillow.stencil import least_squares_set


@pytest.mark.parametrize("order, reflection", [(2, 1e-3), (3, 1e-4), (2, 1e-6)])
def test_damping_profile_returns_the_design_reflection_at_normal_incidence(order, reflection):
    # Continuum, kappa = 1, alpha = 0: a normal wave crossing the layer twice keeps exp(-2/c * integral of d).
    layer = AbsorbingLayer(order=order, reflection=reflection)
    thickness, speed = 5e-3, 1540.0
    integral, _ = quad(lambda depth: float(layer.profile(np.array(depth), thickness, speed, 1e6)[0]), 0, thickness)
    assert math.exp(-2 * integral / speed) == pytest.approx(reflection, rel=1e-9)


def test_recursive_convolution_tends_to_the_continuous_stretch():
    damping, kappa, alpha, dt = 2e6, 1.5, 3e6, 1e-10
    a, b = recursive_convolution_coefficients(damping, kappa, alpha, dt)
    frequency = np.array([1e5, 1e6, 3e6])
    omega = 2 * math.pi * frequency
    stretch = kappa + damping / (alpha + 1j * omega)
    discrete = memory_response(frequency, dt, kappa, [float(a)], [float(b)])
    np.testing.assert_allclose(discrete, 1 / stretch, rtol=2e-4)


def test_no_memory_where_there_is_no_damping():
    a, b = recursive_convolution_coefficients(np.array([0.0, 1e6]), np.array([1.0, 1.0]), np.array([1e6, 0.0]), 1e-8)
    assert a[0] == 0 and b[0] == 0 and a[1] < 0 and 0 < b[1] < 1


def test_layer_fills_the_points_inside_the_frozen_margin():
    nx, ny, thickness = 60, 50, 10
    pressure = layer_depth((nx, ny), thickness, 0.0)
    velocity = layer_depth((nx, ny), thickness, 0.5)
    middle = ny // 2
    # Pressure side: depth L at column 8, falling by one cell per column to 0 at column 8 + L, mirrored.
    np.testing.assert_array_equal(pressure[8:19, middle], np.arange(10, -1, -1))
    np.testing.assert_array_equal(pressure[:, middle], pressure[::-1, middle])
    assert np.count_nonzero(pressure[8:nx - 8, middle]) == 2 * thickness
    assert not pressure[18:nx - 18, 18:ny - 18].any()
    # Velocity side is half a cell further on in x and y.
    assert velocity[8, middle] == pytest.approx(9.5)
    assert velocity[nx - 9, middle] == pytest.approx(10.5)
    # Corners: Euclidean distance to the inner rectangle.
    assert pressure[8, 8] == pytest.approx(math.hypot(10, 10))


def normal_incidence_trace(columns, thickness, layer, speed, spacing, dt, frequency):
    """Pressure at a receiver in 1-D with absorbing layers inside an 8-point margin at both ends."""
    rows = 2 * (8 + thickness) + 3
    maps = {}
    for side, offset in (("u", 0.0), ("x", 0.5)):
        depth = layer_depth((columns, rows), thickness, offset)[:, rows // 2] * spacing
        damping, kappa, alpha = layer.profile(depth, thickness * spacing, speed, frequency)
        a, b = recursive_convolution_coefficients(damping, kappa, alpha, dt)
        maps[f"kappa{side}"] = kappa[:, None]
        maps[f"apml{side}1"] = a[:, None]
        maps[f"bpml{side}1"] = b[:, None]
    coefficients = least_squares_set(round(speed * dt / spacing, 6))
    model = KernelModel((columns, 1), spacing, dt, coefficients.axial, coefficients.transverse,
                        rho=1000.0, K=1000.0 * speed**2, **maps)
    burst = tone_burst(frequency, 3)
    source, receiver = 8 + thickness + 100, 8 + thickness + 200
    steps = int((receiver - source + 2 * 130 + 40) * spacing / (speed * dt))
    trace = np.zeros(steps)
    for step in range(steps):
        model.step((np.array([source]), np.array([0])), burst(step * dt))
        trace[step] = model.p[receiver, 0]
    return trace


def test_layer_reflects_less_than_the_design_value_at_normal_incidence():
    speed, frequency = 1500.0, 1e6
    spacing = speed / (frequency * 6)
    dt = 0.3 * spacing / speed
    thickness = 20
    layer = AbsorbingLayer(thickness=thickness, reflection=1e-3)
    near = normal_incidence_trace(2 * (8 + thickness) + 330, thickness, layer, speed, spacing, dt, frequency)
    far = normal_incidence_trace(2 * (8 + thickness) + 1400, thickness, layer, speed, spacing, dt, frequency)
    reflection_db = 20 * math.log10(np.max(np.abs(near - far)) / np.max(np.abs(far)))
    assert reflection_db < -65

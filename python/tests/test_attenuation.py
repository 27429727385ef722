"""The relaxation fit against the power law, and a plane wave through the fitted maps on the model."""

import math

import numpy as np
import pytest

from kernel_model import KernelModel
from quillow.attenuation import (
    fit_one_mechanism_error,
    fit_relaxation,
    memory_response,
    power_law_attenuation,
    power_law_phase_speed,
)
from quillow.stencil import time_space_taylor_set

TISSUE = dict(alpha0_db_mhz_cm=0.5, sound_speed=1540.0, time_step=16.67e-9, reference_frequency=1e6)


def test_power_law_units_and_causal_dispersion_limits():
    # 1 dB/(MHz cm) at 1 MHz is 100/8.6859 Np/m; 0.5 dB/(MHz^1.1 cm) at 2 MHz is 0.5 * 2^1.1 dB/cm.
    assert power_law_attenuation(1e6, 1.0, 1.3) == pytest.approx(100 / 8.685889638, rel=1e-9)
    assert power_law_attenuation(2e6, 0.5, 1.1) == pytest.approx(0.5 * 2**1.1 * 100 / 8.685889638, rel=1e-9)
    frequency = np.array([0.5e6, 2e6, 5e6])
    # y = 2 (water) needs no dispersion; y -> 1 tends to the logarithmic form.
    np.testing.assert_allclose(power_law_phase_speed(frequency, 1500.0, 1e6, 0.0022, 2.0), 1500.0, rtol=1e-12)
    np.testing.assert_allclose(
        power_law_phase_speed(frequency, 1540.0, 1e6, 0.5, 1.0 + 1e-7),
        power_law_phase_speed(frequency, 1540.0, 1e6, 0.5, 1.0), rtol=1e-9)
    # Speed rises with frequency for 1 <= y < 3 and equals c_ref at f_ref.
    speeds = power_law_phase_speed(np.array([0.5e6, 1e6, 2e6]), 1540.0, 1e6, 0.5, 1.5)
    assert speeds[0] < speeds[1] < speeds[2]
    assert speeds[1] == pytest.approx(1540.0, rel=1e-12)


def test_fit_reproduces_the_reference_tissue_coefficients():
    fit = fit_relaxation(exponent=1.1, band=(0.5e6, 3e6), **TISSUE)
    assert fit.kappa == pytest.approx(0.996136972, abs=2e-6)
    np.testing.assert_allclose(fit.a, [-9.790157e-5, -1.322128e-3], rtol=2e-3)
    np.testing.assert_allclose(fit.b, [0.952433011, 0.632527920], atol=2e-4)
    assert fit.attenuation_error == pytest.approx(0.027, abs=0.001)
    assert fit.phase_speed_error < 1e-4


# band (Hz), exponent, largest attenuation error reached by the reference fit
FIT_ERRORS = [
    ((0.5e6, 3e6), 1.1, 0.027),
    ((1e6, 2e6), 1.1, 0.007),
    ((0.3e6, 5e6), 1.1, 0.067),
    ((0.5e6, 3e6), 1.5, 0.038),
]


@pytest.mark.parametrize("band, exponent, reference_error", FIT_ERRORS)
def test_fit_error_against_the_target_curve(band, exponent, reference_error):
    fit = fit_relaxation(exponent=exponent, band=band, **TISSUE)
    assert fit.attenuation_error <= reference_error * 1.05
    # The reported error is the true one: recompute it against the power law on a grid of its own.
    frequency = np.linspace(*band, 301)
    response = memory_response(frequency, fit.time_step, fit.kappa, fit.a, fit.b)
    wavenumber = 2 * math.pi * frequency / (TISSUE["sound_speed"] * response)
    measured = np.max(np.abs(-wavenumber.imag / power_law_attenuation(frequency, 0.5, exponent) - 1))
    assert measured <= fit.attenuation_error * 1.01
    assert measured >= fit.attenuation_error * 0.8
    assert all(a <= 0 for a in fit.a) and all(0 <= b < 1 for b in fit.b)
    assert 0.8 < 1 / fit.kappa < 1.25


def test_two_mechanisms_are_needed():
    one = fit_one_mechanism_error(0.5, 1.1, 1540.0, 16.67e-9, (0.5e6, 3e6), 1e6)
    two = fit_relaxation(exponent=1.1, band=(0.5e6, 3e6), **TISSUE).attenuation_error
    assert one > 0.25 and one > 8 * two


def test_fitted_medium_is_passive_at_every_frequency_the_grid_carries():
    fit = fit_relaxation(exponent=1.1, band=(0.5e6, 3e6), **TISSUE)
    frequency = np.linspace(0, 0.5 / fit.time_step, 2001)
    assert np.all(fit.response(frequency).imag >= -1e-15)
    assert np.max(np.abs(fit.response(frequency))) == pytest.approx(1.003, abs=5e-4)


def test_weights_scale_nearly_linearly_with_alpha0():
    base = fit_relaxation(exponent=1.1, band=(0.5e6, 3e6), **TISSUE)
    strong = fit_relaxation(5.0, 1.1, 1540.0, 16.67e-9, (0.5e6, 3e6), 1e6)
    assert strong.a[1] / base.a[1] == pytest.approx(10.6, abs=0.3)


def test_lossless_medium_gets_the_identity_maps():
    fit = fit_relaxation(0.0, 1.1, 1540.0, 1e-8, (1e6, 2e6))
    assert (fit.kappa, fit.a, fit.b, fit.attenuation_error) == (1.0, (0.0, 0.0), (0.0, 0.0), 0.0)


def plane_wave_transfer(fit, sound_speed, spacing, dt, separation_cells):
    """Spectra at two receivers of a pulse crossing a 1-D medium with the fitted maps."""
    coefficients = time_space_taylor_set(sound_speed * dt / spacing)
    maps = {}
    if fit is not None:
        for side in "xu":
            maps[f"kappa{side}"] = fit.kappa
            for j in range(2):
                maps[f"apml{side}{j + 1}"] = fit.a[j]
                maps[f"bpml{side}{j + 1}"] = fit.b[j]
    n = 2048
    model = KernelModel((n, 1), spacing, dt, coefficients.axial, coefficients.transverse,
                        rho=1000.0, K=1000.0 * sound_speed**2, **maps)
    source, first = 40, 140
    second = first + separation_cells
    steps = int((second - source + 260) * spacing / (sound_speed * dt))
    t = dt * np.arange(steps)
    centre, width = 1.2e-6, 0.25e-6
    pulse = np.exp(-((t - centre) / width) ** 2) * np.cos(2 * math.pi * 1.7e6 * (t - centre))
    traces = np.zeros((2, steps))
    for step in range(steps):
        model.step((np.array([source]), np.array([0])), pulse[step] if t[step] < 2 * centre else 0.0)
        traces[:, step] = model.p[[first, second], 0]
    frequency = np.fft.rfftfreq(4 * steps, dt)
    spectra = np.fft.rfft(traces, n=4 * steps, axis=1)
    return frequency, spectra[0], spectra[1]


@pytest.mark.parametrize("exponent", [1.1, 1.5])
def test_plane_wave_on_the_scheme_follows_the_power_law(exponent):
    sound_speed, band = 1540.0, (0.5e6, 3e6)
    spacing = sound_speed / (3e6 * 8)
    dt = 0.3 * spacing / sound_speed
    fit = fit_relaxation(0.5, exponent, sound_speed, dt, band, 1e6)
    separation = 160
    frequency, near, far = plane_wave_transfer(fit, sound_speed, spacing, dt, separation)
    inside = (frequency > 0.7e6) & (frequency < 2.8e6)
    distance = separation * spacing
    alpha = np.log(np.abs(near / far))[inside] / distance
    phase = np.unwrap(np.angle(near / far))[inside]
    speed = 2 * math.pi * frequency[inside] * distance / phase
    target_alpha = power_law_attenuation(frequency[inside], 0.5, exponent)
    target_speed = power_law_phase_speed(frequency[inside], sound_speed, 1e6, 0.5, exponent)
    assert np.max(np.abs(alpha / target_alpha - 1)) <= fit.attenuation_error + 0.01
    assert np.max(np.abs(speed / target_speed - 1)) <= 5e-4


def test_lossless_plane_wave_keeps_its_amplitude():
    sound_speed = 1540.0
    spacing = sound_speed / (3e6 * 8)
    dt = 0.3 * spacing / sound_speed
    frequency, near, far = plane_wave_transfer(None, sound_speed, spacing, dt, 160)
    inside = (frequency > 0.7e6) & (frequency < 2.8e6)
    decibels = 20 * np.log10(np.abs(near / far))[inside]
    assert np.max(np.abs(decibels)) < 1e-3

"""Coefficient sets against exact arithmetic, and their dispersion and stability against a model of the scheme."""

import math
from fractions import Fraction

import numpy as np
import pytest

from kernel_model import KernelModel
from quillow.stencil import (
    CoefficientSet,
    least_squares_set,
    max_phase_speed_error,
    phase_speed_ratio,
    stability_limit,
    stability_limit_scan,
    taylor_fractions,
    taylor_set,
    time_space_taylor_set,
)


def solve_exactly(matrix, rhs):
    """Gauss-Jordan elimination over the rationals."""
    n = len(rhs)
    rows = [list(map(Fraction, row)) + [Fraction(value)] for row, value in zip(matrix, rhs)]
    for col in range(n):
        pivot = next(r for r in range(col, n) if rows[r][col] != 0)
        rows[col], rows[pivot] = rows[pivot], rows[col]
        for r in range(n):
            if r != col and rows[r][col] != 0:
                factor = rows[r][col] / rows[col][col]
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[col])]
    return [rows[i][n] / rows[i][i] for i in range(n)]


def odd_power_system(orders):
    return [[(2 * n - 1) ** (2 * k - 1) for n in range(1, orders + 1)] for k in range(1, orders + 1)]


def test_taylor_weights_are_the_exact_solution_of_the_moment_equations():
    exact = solve_exactly(odd_power_system(8), [1] + [0] * 7)
    assert taylor_fractions() == exact
    assert taylor_fractions() == [
        Fraction(41409225, 33554432), Fraction(-3578575, 33554432), Fraction(3864861, 167772160),
        Fraction(-1254825, 234881024), Fraction(325325, 301989888), Fraction(-61425, 369098752),
        Fraction(7425, 436207616), Fraction(-143, 167772160),
    ]
    assert taylor_set().axial == tuple(float(c) for c in exact)


@pytest.mark.parametrize("orders", [1, 2, 4])
def test_taylor_closed_form_holds_for_other_orders(orders):
    assert taylor_fractions(orders) == solve_exactly(odd_power_system(orders), [1] + [0] * (orders - 1))


@pytest.mark.parametrize("cfl", [Fraction(1, 10), Fraction(3, 10), Fraction(1, 2)])
def test_time_space_taylor_matches_the_axial_time_step_exactly(cfl):
    # sin(r xi/2) = r Phi(xi, 0) order by order: sum c'_n (2n-1)^(2k-1) = r^(2k-2), c'_1 = c_1 + 2 c_t.
    effective = solve_exactly(odd_power_system(8), [cfl ** (2 * k - 2) for k in range(1, 9)])
    coefficients = time_space_taylor_set(float(cfl))
    assert coefficients.transverse == pytest.approx(float(cfl) ** 2 / 24, rel=1e-15)
    got = list(coefficients.axial)
    got[0] += 2 * coefficients.transverse
    np.testing.assert_allclose(got, [float(c) for c in effective], rtol=1e-12, atol=1e-16)


def test_time_space_taylor_error_is_fourth_order_in_every_direction():
    # c_t = r^2/24 cancels the kh^2 term at all angles; Taylor alone keeps it.
    theta = np.linspace(0, math.pi / 4, 10)
    for coefficients, expected_order in ((time_space_taylor_set(0.3), 4), (taylor_set(), 2)):
        coarse = np.max(np.abs(phase_speed_ratio(coefficients, 0.3, 0.2, theta) - 1))
        fine = np.max(np.abs(phase_speed_ratio(coefficients, 0.3, 0.1, theta) - 1))
        assert math.log2(coarse / fine) == pytest.approx(expected_order, abs=0.1)


def measured_cos_omega_dt(coefficients, cfl, modes, n=48):
    """cos(omega dt) of a periodic plane-wave mode, from three time levels of the model."""
    model = KernelModel((n, n), h=1.0, dt=cfl / 1500.0, axial=coefficients.axial,
                        transverse=coefficients.transverse, K=1500.0**2 * 1e3 * 1e12, rho=1e3 * 1e12)
    x, y = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    mx, my = modes
    model.p = np.cos(2 * math.pi * (mx * x + my * y) / n)
    levels = [model.p.copy()]
    for _ in range(2):
        model.step()
        levels.append(model.p.copy())
    where = np.unravel_index(np.argmax(np.abs(levels[1])), levels[1].shape)
    return (levels[2][where] + levels[0][where]) / (2 * levels[1][where])


def model_phase_speed_error(coefficients, cfl, kh_max, n=48):
    worst = 0.0
    limit = int(kh_max * n / (2 * math.pi))
    for mx in range(1, limit + 1):
        for my in range(0, mx + 1):
            kh = 2 * math.pi * math.hypot(mx, my) / n
            if kh > kh_max + 1e-12:
                continue
            omega_dt = math.acos(measured_cos_omega_dt(coefficients, cfl, (mx, my), n))
            worst = max(worst, abs(omega_dt / (cfl * kh) - 1))
    return worst


@pytest.mark.parametrize("coefficients", [taylor_set(), time_space_taylor_set(0.3), least_squares_set(0.3)],
                         ids=["taylor", "time-space", "least-squares"])
@pytest.mark.parametrize("modes", [(3, 0), (5, 5), (11, 4), (15, 2)])
def test_dispersion_relation_predicts_the_frequency_of_every_mode(coefficients, modes):
    n = 48
    kh = 2 * math.pi * math.hypot(*modes) / n
    theta = math.atan2(modes[1], modes[0])
    predicted = phase_speed_ratio(coefficients, 0.3, kh, theta)
    measured = math.acos(measured_cos_omega_dt(coefficients, 0.3, modes, n)) / (0.3 * kh)
    assert measured == pytest.approx(float(predicted), rel=1e-10)


def test_optimised_set_beats_taylor_on_the_scheme_itself():
    # All periodic modes up to kh = 2pi/3, measured on the model: the design target of the r = 0.3 set.
    optimised = model_phase_speed_error(least_squares_set(0.3), 0.3, 2 * math.pi / 3)
    taylor = model_phase_speed_error(taylor_set(), 0.3, 2 * math.pi / 3)
    assert optimised < 5e-4
    assert taylor > 1.5e-2
    assert taylor / optimised > 30


# max |v/c - 1| over all angles and kh <= K: (r, K, Taylor, time-space Taylor, least squares)
DISPERSION_TABLE = [
    (0.1, 2 * math.pi / 3, 1.8e-3, 2.7e-3, 5.5e-5),
    (0.3, math.pi / 2, 9.5e-3, 6.7e-4, 1.5e-4),
    (0.3, 2 * math.pi / 3, 1.7e-2, 2.6e-3, 4.9e-4),
    (0.3, 0.8 * math.pi, 2.5e-2, 1.9e-2, 1.1e-3),
    (0.5, 2 * math.pi / 3, 5.2e-2, 5.9e-3, 1.4e-3),
]


@pytest.mark.parametrize("cfl, kh_max, taylor, time_space, optimised", DISPERSION_TABLE)
def test_phase_speed_errors_reach_the_reference_table(cfl, kh_max, taylor, time_space, optimised):
    assert max_phase_speed_error(taylor_set(), cfl, kh_max) == pytest.approx(taylor, rel=0.05)
    assert max_phase_speed_error(time_space_taylor_set(cfl), cfl, kh_max) == pytest.approx(time_space, rel=0.05)
    assert max_phase_speed_error(least_squares_set(cfl, kh_max), cfl, kh_max) <= optimised * 1.02


def test_optimised_set_is_consistent_and_at_least_as_good_as_the_reference_weights():
    coefficients = least_squares_set(0.3)
    assert coefficients.consistency == pytest.approx(1.0, abs=1e-6)
    reference = CoefficientSet((1.2202323872, -0.1110118015, 0.030897568166, -0.010575757529, 0.0035828335293,
                                -0.0010967793153, 2.6084619333e-4, -3.3569181425e-5), 4.6385433769e-3)
    # The least-squares minimum is flat: weights a few 1e-6 apart cost the same to 0.1 %.
    np.testing.assert_allclose(coefficients.axial, reference.axial, atol=2e-5)
    assert coefficients.transverse == pytest.approx(reference.transverse, abs=1e-5)
    kh = np.linspace(2 * math.pi / 3 / 48, 2 * math.pi / 3, 48)[:, None]
    theta = np.linspace(0, math.pi / 4, 10)[None, :]

    def cost(c):
        return float(np.sum((phase_speed_ratio(c, 0.3, kh, theta) - 1) ** 2))

    assert cost(coefficients) <= cost(reference)


@pytest.mark.parametrize("off_design, bound", [(0.285, 1.8e-3), (0.315, 2.4e-3)])
def test_optimised_set_degrades_off_design(off_design, bound):
    error = max_phase_speed_error(least_squares_set(0.3), off_design)
    assert 3 * max_phase_speed_error(least_squares_set(0.3), 0.3) < error < bound


@pytest.mark.parametrize(
    "coefficients, expected",
    [(taylor_set(), 0.5159927492), (least_squares_set(0.3), 0.5167), (time_space_taylor_set(0.5), 0.5747)],
    ids=["taylor", "least-squares 0.3", "time-space 0.5"],
)
def test_stability_limit_closed_form_agrees_with_a_scan(coefficients, expected):
    assert stability_limit(coefficients) == pytest.approx(expected, abs=1e-4 if expected != 0.5159927492 else 1e-9)
    assert stability_limit_scan(coefficients) == pytest.approx(stability_limit(coefficients), rel=1e-9)


def grows(coefficients, cfl, steps=600, n=24):
    rng = np.random.default_rng(7)
    model = KernelModel((n, n), h=1.0, dt=cfl / 1500.0, axial=coefficients.axial,
                        transverse=coefficients.transverse, K=1500.0**2 * 1e15, rho=1e15)
    model.p = rng.standard_normal((n, n))
    start = np.max(np.abs(model.p))
    for _ in range(steps):
        model.step()
    return np.max(np.abs(model.p)) / start


@pytest.mark.parametrize("coefficients", [taylor_set(), least_squares_set(0.3)], ids=["taylor", "least-squares"])
def test_stability_limit_is_sharp_on_the_scheme(coefficients):
    limit = stability_limit(coefficients)
    assert grows(coefficients, 0.98 * limit) < 50
    assert grows(coefficients, 1.02 * limit) > 1e6


def test_table_column_round_trip_places_weights_where_the_solver_reads_them():
    coefficients = CoefficientSet(tuple(range(1, 9)), 0.25)
    column = coefficients.table_column()
    assert column[1:, 0].tolist() == list(range(1, 9))
    assert column[1, 1] == 0.25
    assert column[0].tolist() == [0, 0] and not column[2:, 1].any()
    assert CoefficientSet.from_table_column(column) == coefficients

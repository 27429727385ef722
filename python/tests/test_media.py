"""A medium on the staggered grid: the velocity side's maps, and media mixed in cells cut by a geometry."""

import numpy as np
import pytest

import quillow as q
from quillow.staggered import velocity_side


def test_velocity_side_is_the_mean_of_the_four_points_and_keeps_uniform_bits():
    values = np.full((4, 3), 0.1 + 1e-9)  # a value whose sums of three would round
    values[2:, :] = 1900.0
    sampled = velocity_side(values)
    # Uniform neighbourhoods keep their bits; the column before the jump gets the mean of both sides.
    assert sampled[0, 0] == values[0, 0] and sampled[3, 2] == 1900.0
    np.testing.assert_array_equal(sampled[1], 0.5 * (values[0, 0] + 1900.0))
    corner = np.array([[1.0, 2.0], [4.0, 8.0]])
    assert velocity_side(corner)[0, 0] == 15.0 / 4.0
    # The last row and column repeat the edge.
    assert velocity_side(corner)[1, 1] == 8.0 and velocity_side(corner)[0, 1] == 5.0


def test_a_simulation_writes_the_velocity_side_density_and_the_point_modulus():
    spacing = q.grid_spacing(1e6, 1500.0, 6)
    grid = q.Grid.for_region(4e-3, 4e-3, spacing, layer_points=4)
    medium = q.Medium.homogeneous(grid, sound_speed=1500.0, density=1000.0)
    x, _ = grid.meshgrid()
    medium.set(x > 2e-3 + 0.5 * spacing, sound_speed=3000.0, density=2000.0)
    simulation = q.Simulation(grid, medium, duration=1e-6, cfl=0.3, nonlinear=False)
    deck = simulation.add_source(q.PointSource((1e-3, 2e-3), q.tone_burst(1e6), hard=True)).build().deck
    last = grid.index_of((2e-3, 0.0))[0]
    row = grid.ny // 2
    assert deck.rho[last - 1, row] == 1000.0 and deck.rho[last, row] == 1500.0 and deck.rho[last + 1, row] == 2000.0
    assert deck.K[last, row] == np.float32(1000.0 * 1500.0**2) and deck.K[last + 1, row] == np.float32(2000.0 * 3000.0**2)


def test_volume_fractions_of_a_geometry():
    grid = q.Grid(8, 6, 1.0, layer_outside=True)
    # A vertical line a quarter cell right of column 3: column 3 is three quarters inside.
    fraction = grid.volume_fraction(lambda x, y: x < 3.25)
    np.testing.assert_array_equal(fraction[:3], 1.0)
    np.testing.assert_array_equal(fraction[3], 0.75)
    np.testing.assert_array_equal(fraction[4:], 0.0)
    # A diagonal through cell centres cuts those cells in half.
    diagonal = grid.volume_fraction(lambda x, y: y > x, subdivisions=16)
    assert diagonal[2, 2] == pytest.approx(0.5, abs=1 / 16) and diagonal[2, 4] == 1.0 and diagonal[4, 2] == 0.0


def test_cut_cells_mix_densities_by_volume_and_moduli_harmonically():
    grid = q.Grid(3, 1, 1.0, layer_outside=True)
    medium = q.Medium.homogeneous(grid, sound_speed=1500.0, density=1000.0, alpha0=0.5, b_over_a=6.0)
    medium.set(np.array([[0.0], [0.25], [1.0]]), sound_speed=3000.0, density=2000.0, alpha0=3.5)
    density = 0.75 * 1000.0 + 0.25 * 2000.0
    modulus = 1.0 / (0.75 / (1000.0 * 1500.0**2) + 0.25 / (2000.0 * 3000.0**2))
    assert medium.density[1, 0] == pytest.approx(density, rel=1e-14)
    assert medium.sound_speed[1, 0] == pytest.approx(np.sqrt(modulus / density), rel=1e-14)
    assert medium.alpha0[1, 0] == pytest.approx(0.75 * 0.5 + 0.25 * 3.5)
    # Properties not named keep the old value; whole cells take the new values exactly.
    assert medium.b_over_a[1, 0] == 6.0
    assert (medium.sound_speed[2, 0], medium.density[2, 0], medium.sound_speed[0, 0]) == (3000.0, 2000.0, 1500.0)

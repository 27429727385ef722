"""B-mode pipeline: the beamformer on echoes worked out without the solver, the phantom, and the decks of a scan."""

import math

import numpy as np
import pytest

import quillow as q
from quillow.imaging import RECEIVER_GROUP, ChannelData, Scan

SPEED = 1540.0
FREQUENCY = 3e6
WAVELENGTH = SPEED / FREQUENCY
TARGETS = np.array([[-2.0e-3, 8e-3], [0.5e-3, 12e-3], [2.2e-3, 17e-3]])


def probe():
    return q.LinearArray(elements=48, pitch=0.2e-3, width=0.18e-3, centre=(0.0, 0.0),
                         signal=q.tone_burst(FREQUENCY, cycles=2))


def synthetic_echoes(scan, targets, sample_interval=1 / 30e6, duration=25e-6):
    """Point scatterers' echoes: every firing element's delayed, weighted pulse, there and back along straight rays."""
    times = np.arange(0.0, duration, sample_interval)
    receivers = scan.array.element_centres()
    signals = np.zeros((len(scan.transmits), len(receivers), len(times)))
    for k, transmit in enumerate(scan.transmits):
        source = transmit.source
        for target in targets:
            back = np.linalg.norm(receivers - target, axis=1) / SPEED
            for centre, delay, weight in zip(source.element_centres(), source.delays, source.weights):
                there = delay + np.linalg.norm(target - centre) / SPEED
                signals[k] += weight * source.signal(times[None, :] - there - back[:, None])
    return ChannelData(times, signals)


@pytest.mark.parametrize("make_scan", [
    lambda: Scan.focused_lines(probe(), np.arange(-2.6e-3, 2.6e-3 + 1e-9, WAVELENGTH / 2), focal_depth=12e-3,
                               aperture=16, sound_speed=SPEED),
    lambda: Scan.plane_waves(probe(), np.radians([-8.0, -4.0, 0.0, 4.0, 8.0]), sound_speed=SPEED),
], ids=["focused lines", "plane waves"])
def test_point_targets_come_out_where_they_are(make_scan):
    scan = make_scan()
    channels = synthetic_echoes(scan, TARGETS)
    x = np.arange(-3e-3, 3e-3, WAVELENGTH / 8)
    y = np.arange(6e-3, 19e-3, WAVELENGTH / 8)
    image = scan.beamform(channels, x, y)
    for target in TARGETS:
        found = image.brightest_point(target, within=1e-3)
        assert abs(found[1] - target[1]) < WAVELENGTH / 8, f"depth of the target at {target}: {found}"
        assert abs(found[0] - target[0]) < WAVELENGTH / 4, f"lateral position of the target at {target}: {found}"
    # Far from every target only sidelobes and clutter remain.
    level = image.decibels(60.0)
    empty = image.brightest_point((-2.5e-3, 15e-3), within=0.6e-3)
    assert level[np.searchsorted(x, empty[0]), np.searchsorted(y, empty[1])] < -25.0


def test_transmit_arrival_times_follow_the_firing_delays():
    array = probe()
    focused = Scan.focused_lines(array, [1e-3], focal_depth=10e-3, aperture=16, sound_speed=SPEED).transmits[0]
    # Every firing element's wave reaches the focus at the same time, which is when the wave passes it.
    centres = focused.source.element_centres()
    reach = focused.source.delays + np.linalg.norm(centres - [1e-3, 10e-3], axis=1) / SPEED
    assert focused.arrival_time(np.array([[1e-3, 10e-3]]))[0] == pytest.approx(reach[0], rel=1e-12)
    on_line = np.array([[1e-3, 6e-3], [1e-3, 14e-3]])
    assert np.diff(focused.arrival_time(on_line))[0] == pytest.approx(8e-3 / SPEED, rel=1e-12)
    angle = math.radians(10.0)
    plane = Scan.plane_waves(array, [angle], sound_speed=SPEED).transmits[0]
    # The wave leaves each element as it fires: its arrival there is the element's delay.
    np.testing.assert_allclose(plane.arrival_time(array.element_centres()), plane.source.delays, atol=1e-15)
    assert focused.source.elements == 16 and plane.source.elements == 48


def test_phantom_has_speckle_cyst_targets_and_layers():
    grid = q.Grid.for_region(width=10e-3, height=10e-3, spacing=50e-6, layer_points=10)
    phantom = q.Phantom(cysts=[((5e-3, 5e-3), 2e-3)], point_targets=[(2e-3, 8e-3), (7e-3, 8.02e-3)],
                        target_strength=1.5, target_radius=0.0, layers=[(0.0, 1e-3, q.TISSUES["fat"])], seed=4)
    medium = phantom.medium(grid)
    x, y = grid.meshgrid()
    fat = (y >= 0.0) & (y < 1e-3)
    relative = medium.density / np.where(fat, q.TISSUES["fat"]["density"], q.phantom.SOFT_TISSUE["density"])
    cyst = np.hypot(x - 5e-3, y - 5e-3) <= 2e-3
    assert np.all(relative[cyst] == 1.0)
    target = np.zeros(grid.shape, dtype=bool)
    target[tuple(grid.index_of([(2e-3, 8e-3), (7e-3, 8.02e-3)]).T)] = True
    speckled = ~cyst & ~target & (relative != 1.0)
    per_mm2 = np.count_nonzero(speckled) / np.count_nonzero(~cyst) / (50e-3) ** 2
    assert per_mm2 == pytest.approx(phantom.scatterers_per_mm2, rel=0.1)
    assert np.std(relative[speckled]) == pytest.approx(phantom.scatterer_strength, rel=0.1)
    assert relative[target].tolist() == [2.5, 2.5]
    # A target of 90 um radius covers the points within it: on a 50 um grid, 3 x 3 of them.
    wider = q.Phantom(point_targets=[(2e-3, 8e-3)], target_radius=90e-6, scatterers_per_mm2=0.0).medium(grid)
    assert np.count_nonzero(wider.density != q.phantom.SOFT_TISSUE["density"]) == 9
    assert np.all(medium.sound_speed[fat] == q.TISSUES["fat"]["sound_speed"])
    assert np.all(medium.sound_speed[~fat] == q.phantom.SOFT_TISSUE["sound_speed"])
    same_seed = ~cyst & ~fat & ~target
    np.testing.assert_array_equal(q.Phantom(seed=4).medium(grid).density[same_seed], medium.density[same_seed])
    with pytest.raises(ValueError, match="outside the grid"):
        q.Phantom(point_targets=[(20e-3, 0.0)]).medium(grid)


def test_a_scan_makes_one_valid_deck_per_transmit_listening_long_enough(tmp_path):
    grid = q.Grid.for_region(width=12e-3, height=15e-3, spacing=q.grid_spacing(5e6, SPEED), layer_points=12)
    array = q.LinearArray(elements=32, pitch=0.3e-3, width=0.25e-3, centre=(6e-3, 0.5e-3),
                          signal=q.tone_burst(FREQUENCY, cycles=2))
    scan = Scan.focused_lines(array, [-2e-3, 0.0, 2e-3], focal_depth=8e-3, aperture=16, sound_speed=SPEED)
    medium = q.Phantom(scatterers_per_mm2=0.0).medium(grid)
    simulations = scan.simulations(grid, medium, depth=14e-3, nonlinear=False)
    assert len(simulations) == 3
    built = simulations[0].build()
    assert built.report.ok
    echo_back = 2 * np.hypot(14e-3, 15 * 0.3e-3) / SPEED
    assert simulations[0].duration > echo_back
    samples_per_period = 1.0 / (FREQUENCY * simulations[0].time_step * simulations[0].output_interval)
    assert samples_per_period >= 8
    layout = {r.name: r for r in built.receivers}[RECEIVER_GROUP]
    np.testing.assert_array_equal(layout.points, grid.index_of(array.element_centres()))
    firing = grid.index_of(scan.transmits[0].source.element_centres())
    assert set(map(tuple, firing)) <= set(map(tuple, built.deck.icc.tolist()))
    assert [p.name for p in scan.deck_directories(tmp_path)] == ["line-000", "line-001", "line-002"]

"""From a physical description to a deck: geometry, maps, sources, receivers and the frame layout."""

import math

import numpy as np
import pytest

import quillow as q
from quillow.accuracy import CFL_CANDIDATES, choose_timing
from quillow.deck import DeckError
from quillow.simulation import STABLE_FRACTION
from quillow.stability import stability_figures
from quillow.stencil import stability_limit

SPEED = 1500.0
FREQUENCY = 1e6


def water_simulation(layer_points=10, **options):
    spacing = q.grid_spacing(2 * FREQUENCY, SPEED, 6)
    grid = q.Grid.for_region(6e-3, 5e-3, spacing, layer_points)
    medium = q.Medium.homogeneous(grid, sound_speed=SPEED, density=1000.0, alpha0=0.5, exponent=1.1, b_over_a=5.0)
    return q.Simulation(grid, medium, duration=4e-6, **options), grid, medium


def test_grid_around_a_region():
    spacing = q.grid_spacing(2e6, 1500.0, 6)
    assert spacing == pytest.approx(1500.0 / 12e6)
    grid = q.Grid.for_region(6e-3, 5e-3, spacing, layer_points=10)
    assert grid.padding == 18
    assert grid.shape == (49 + 36, 41 + 36)
    assert grid.x[18] == pytest.approx(0.0) and grid.x[-19] == pytest.approx(6e-3)
    assert grid.index_of((6e-3, 5e-3)).tolist() == [66, 58]
    assert grid.position_of((18, 58)) == pytest.approx([0.0, 5e-3])


def test_time_axis_and_material_maps():
    sim, grid, medium = water_simulation()
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3, 1e4), hard=True))
    built = sim.build()
    deck = built.deck
    assert deck.dT == pytest.approx(np.float32(built.timing.cfl * grid.spacing / SPEED))
    assert deck.nT == math.ceil(4e-6 / sim.time_step)
    np.testing.assert_allclose(deck.K, 1000.0 * SPEED**2, rtol=1e-7)
    np.testing.assert_array_equal(deck.beta, np.float32(-3.5))
    # Source sample n is the signal at n dt.
    n = np.arange(deck.nTic)
    np.testing.assert_allclose(deck.icmat[0], q.tone_burst(FREQUENCY, 3, 1e4)(n * sim.time_step), atol=1e-2)
    assert deck.icc.tolist() == [grid.index_of((3e-3, 1e-3)).tolist()]
    assert deck.nTic * sim.time_step >= 3e-6


def test_every_point_uses_a_set_designed_for_the_cfl_numbers_its_stencil_reaches():
    sim, grid, medium = water_simulation(cfl=0.4)
    X, Y = grid.meshgrid()
    medium.set(Y > 2e-3, sound_speed=1600.0).set(Y > 3e-3, sound_speed=2900.0)
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    built = sim.build()
    local = medium.sound_speed * sim.time_step / grid.spacing
    design = np.array([s.design_cfl for s in built.coefficient_sets])[built.deck.dcmap]
    # Twice the stencil's reach from every interface, the set is made for the point's own CFL number.
    rows = np.arange(grid.ny)
    clear = np.min(np.abs(rows[:, None] - grid.index_of([(0, 2e-3), (0, 3e-3)])[:, 1][None, :] - 0.5), axis=1) > 16.5
    assert np.max(np.abs(local[:, clear] / design[:, clear] - 1)) <= 0.006
    # Across an interface the sets step through the CFL numbers in between.
    column = design[grid.nx // 2]
    assert np.all(np.diff(column) >= 0) and np.max(np.diff(column) / column[:-1]) < 0.1
    assert all(np.max(local) < stability_limit(s) for s in built.coefficient_sets)
    taylor = water_simulation(stencil="taylor")[0].add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY))).build()
    assert taylor.deck.ndmap == 1 and taylor.coefficient_sets == [q.taylor_set()]


def test_a_checkerboard_of_cells_does_not_switch_sets_from_cell_to_cell():
    sim, grid, medium = water_simulation(cfl=0.4)
    X, Y = np.meshgrid(np.arange(grid.nx), np.arange(grid.ny), indexing="ij")
    medium.set((X // 2 + Y // 2) % 2 == 1, sound_speed=2 * SPEED)
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    built = sim.build()
    # Sets switching from cell to cell make the step non-symmetric: it would grow whatever the time step.
    design = np.array([s.design_cfl for s in built.coefficient_sets])[built.deck.dcmap]
    for axis in (0, 1):
        neighbours = np.diff(np.log(design), axis=axis)
        assert np.max(np.abs(neighbours)) <= 2.5 * math.log1p(0.01)
    taylor = water_simulation(stencil="taylor")[0].add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY))).build()
    assert taylor.deck.ndmap == 1 and taylor.coefficient_sets == [q.taylor_set()]


def test_attenuation_inside_and_absorbing_layer_outside():
    sim, grid, medium = water_simulation(layer_points=10)
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    built = sim.build()
    deck = built.deck
    [fit] = built.fits.values()
    centre = (grid.nx // 2, grid.ny // 2)
    for side in "xu":
        assert getattr(deck, f"kappa{side}")[centre] == np.float32(fit.kappa)
        assert getattr(deck, f"apml{side}1")[centre] == np.float32(fit.a[0])
        assert getattr(deck, f"bpml{side}2")[centre] == np.float32(fit.b[1])
    # In the layer mechanism 1 is the stretch, mechanism 2 stays the tissue's.
    edge = (8, grid.ny // 2)
    assert deck.apmlu1[edge] < 10 * fit.a[0] and deck.bpmlu1[edge] != np.float32(fit.b[0])
    assert deck.apmlu2[edge] == np.float32(fit.a[1])
    # Pressure side at (x, y), velocity side half a cell further: both tapered to the inner edge.
    assert deck.apmlu1[18, grid.ny // 2] == np.float32(fit.a[0])
    assert deck.apmlx1[17, grid.ny // 2] != deck.apmlu1[17, grid.ny // 2]
    dropped = water_simulation(layer_points=10, layer_attenuation="drop")[0]
    dropped.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    assert dropped.build().deck.apmlu2[edge] == 0.0


def test_focused_array_delays_and_apodisation():
    burst = q.tone_burst(FREQUENCY, 2)
    array = q.LinearArray(16, 0.3e-3, 0.25e-3, (3e-3, 0.0), burst).focus((3.5e-3, 4e-3), SPEED)
    centres = array.element_centres()
    arrival = array.delays + np.linalg.norm(centres - [3.5e-3, 4e-3], axis=1) / SPEED
    np.testing.assert_allclose(arrival, arrival[0], rtol=1e-12)
    assert array.delays.min() == 0.0
    steered = array.steer(math.radians(10), SPEED)
    assert np.diff(steered.delays) == pytest.approx(np.full(15, 0.3e-3 * math.sin(math.radians(10)) / SPEED))
    weights = array.apodize("hann").weights
    np.testing.assert_allclose(weights, weights[::-1])
    assert weights.max() <= 1 and weights[0] < 0.05
    with pytest.raises(ValueError):
        array.apodize([1.0, 2.0])


def test_array_elements_cover_their_width_without_sharing_points():
    sim, grid, _ = water_simulation()
    array = q.LinearArray(16, 0.3e-3, 0.25e-3, (3e-3, 0.0), q.tone_burst(FREQUENCY, 2))
    elements = array.element_points(grid)
    every = np.concatenate(elements)
    assert len(np.unique(every, axis=0)) == len(every)
    for centre, points in zip(array.element_centres(), elements):
        offsets = grid.position_of(points)[:, 0] - centre[0]
        assert np.all(np.abs(offsets) <= 0.125e-3 + 1e-12)
        assert len(points) == 2  # 0.25 mm at 0.125 mm spacing
        assert abs(points[1, 0] - points[0, 0]) == 1
    crowded = q.LinearArray(16, 0.05e-3, 0.05e-3, (3e-3, 0.0), q.tone_burst(FREQUENCY, 2))
    with pytest.raises(DeckError, match="belongs to two sources"):
        sim.add_source(crowded).build()


def test_array_signals_are_delayed_and_weighted():
    sim, grid, _ = water_simulation()
    burst = q.tone_burst(FREQUENCY, 2, 1e4)
    array = q.LinearArray(4, 0.5e-3, 0.1e-3, (3e-3, 0.0), burst, hard=True).focus((3e-3, 2e-3), SPEED).apodize(
        [1, 0.5, 0.5, 1])
    sim.add_source(array)
    deck = sim.build().deck
    t = np.arange(deck.nTic) * sim.time_step
    for k, centre in enumerate(array.element_centres()):
        row = np.flatnonzero((deck.icc == grid.index_of(centre)).all(axis=1))[0]
        np.testing.assert_allclose(deck.icmat[row], array.weights[k] * burst(t - array.delays[k]), atol=0.02)


def test_receivers_are_written_by_column_and_mapped_back():
    sim, grid, _ = water_simulation()
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    sim.add_receivers(q.ReceiverPoints("probes", [(5e-3, 1e-3), (1e-3, 4e-3), (3e-3, 2e-3)]))
    sim.add_receivers(q.ReceiverRegion("field", (0.0, 6e-3), (0.0, 5e-3), every=3))
    sim.add_receivers(q.ReceiverLine("line", (0.0, 2.5e-3), (6e-3, 2.5e-3), 7))
    built = sim.build()
    outc = built.deck.outc
    assert np.all(np.diff(outc[:, 0]) >= 0)
    layouts = {r.name: r for r in built.receivers}
    np.testing.assert_array_equal(outc[layouts["probes"].frame_index], grid.index_of(
        [(5e-3, 1e-3), (1e-3, 4e-3), (3e-3, 2e-3)]))
    field = layouts["field"]
    assert field.shape == (17, 14)
    image_points = outc[field.frame_index].reshape(17, 14, 2)
    assert image_points[0, 0].tolist() == [18, 18] and image_points[1, 0].tolist() == [21, 18]
    assert image_points[0, 1].tolist() == [18, 21]
    np.testing.assert_allclose(field.x, grid.x[18:67:3])
    with pytest.raises(ValueError, match="exists already"):
        sim.add_receivers(q.ReceiverPoints("probes", [(0, 0)]))


def test_pressure_release_points():
    sim, grid, _ = water_simulation()
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    X, Y = grid.meshgrid()
    surface = np.zeros(grid.shape, dtype=bool)
    surface[:, grid.index_of((0, 4.5e-3))[1]] = True
    sim.hold_at_zero(surface)
    deck = sim.build().deck
    assert deck.ncoordszero == grid.nx
    assert set(deck.icczero[:, 1]) == {grid.index_of((0, 4.5e-3))[1]}


def test_signal_without_a_band_uses_the_band_given():
    def chirp(times):
        return np.sin(2 * np.pi * FREQUENCY * times * (1 + 2e5 * times)) * (times < 3e-6)

    sim, _, _ = water_simulation(band=(0.5e6, 2e6))
    sim.add_source(q.PointSource((3e-3, 1e-3), chirp))
    built = sim.build()
    assert built.band == (0.5e6, 2e6)
    without_band, _, _ = water_simulation()
    without_band.add_source(q.PointSource((3e-3, 1e-3), chirp))
    with pytest.raises(ValueError, match="give Simulation"):
        without_band.build()


def test_unstable_description_is_refused_with_the_numbers():
    sim, _, _ = water_simulation(cfl=0.6, stencil="taylor")
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    with pytest.raises(DeckError, match=r"unstable: dT = 5\.0000e-08 s exceeds the largest stable time step 4\.29\d+e-08 s "
                                        r"\(.* against the limit 0\.5160 of coefficient set 0\)"):
        sim.build()


def test_sampled_signal_can_be_delayed_by_a_fraction_of_a_sample():
    interval = 1e-8
    t = np.arange(400) * interval
    recorded = q.SampledSignal(np.sin(2 * math.pi * FREQUENCY * t), interval)
    shifted = recorded(t[50:300] - 0.37 * interval)
    np.testing.assert_allclose(shifted, np.sin(2 * math.pi * FREQUENCY * (t[50:300] - 0.37 * interval)), atol=1e-6)
    assert recorded(np.array([-interval, t[-1] + interval])).tolist() == [0.0, 0.0]
    assert recorded.centre_frequency == pytest.approx(FREQUENCY, rel=0.02)
    low, high = recorded.band
    assert low < FREQUENCY < high


def test_tone_burst_shape():
    burst = q.tone_burst(2e6, cycles=4, amplitude=3.0)
    assert burst.duration == pytest.approx(2e-6)
    assert burst.band == pytest.approx((1e6, 3e6))
    t = np.linspace(0, burst.duration, 2001)
    assert 2.7 < np.max(np.abs(burst(t))) <= 3.0
    assert burst(np.array([-1e-9, 2e-6 + 1e-9])).tolist() == [0.0, 0.0]


def test_layer_thickness_in_wavelengths_and_its_fit_in_the_grid():
    layer = q.AbsorbingLayer(thickness_wavelengths=3.3)
    spacing = q.grid_spacing(FREQUENCY, SPEED, 6)
    assert layer.points(SPEED / FREQUENCY, spacing) == 20
    grid = q.Grid.for_region(3e-3, 3e-3, spacing, layer_points=10)
    sim = q.Simulation(grid, q.Medium.homogeneous(grid), duration=1e-6, layer=q.AbsorbingLayer(thickness=12))
    sim.add_source(q.PointSource((1e-3, 1e-3), q.tone_burst(FREQUENCY)))
    with pytest.raises(ValueError, match="layer of 12 points does not fit the grid's padding of 10"):
        sim.build()


@pytest.mark.parametrize("amplitude, widened", [(1e3, False), (1e6, True)])
def test_fit_band_carries_the_second_harmonic_only_when_it_grows(amplitude, widened):
    sim, grid, _ = water_simulation()
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3, amplitude)))
    # Shock parameter by hand: diagonal * (1 + 5/2) * k * p0 / (rho c^2), p0 the burst's peak read at 1/20 of the
    # shortest period of its band.
    interval = 1 / (20 * FREQUENCY * 5 / 3)
    peak = np.max(np.abs(q.tone_burst(FREQUENCY, 3, amplitude)(np.arange(0, 3e-6 + interval, interval))))
    k = 2 * math.pi * math.sqrt(FREQUENCY / 3 * FREQUENCY * 5 / 3) / SPEED
    expected = math.hypot(*grid.shape) * grid.spacing * 3.5 * k * peak / (1000 * SPEED**2)
    assert sim.shock_parameter() == pytest.approx(expected, rel=1e-9)
    low, high = sim.fit_band()
    assert high == pytest.approx((2 if widened else 1) * FREQUENCY * 5 / 3)
    assert q.Simulation(grid, sim.medium, 1e-6, nonlinear=False, sources=sim.sources).shock_parameter() == 0.0


# 3.3 wavelengths of the fastest medium at the grid's edge, 1600 m/s, at the burst's 1 MHz: 21.1 and 42.2 spacings.
@pytest.mark.parametrize("points_per_wavelength, layer", [(6, 22), (12, 43)])
def test_layer_outside_the_region_is_sized_in_wavelengths(points_per_wavelength, layer):
    spacing = q.grid_spacing(FREQUENCY, SPEED, points_per_wavelength)
    grid = q.Grid.for_region(3e-3, 2e-3, spacing)
    medium = q.Medium.homogeneous(grid, sound_speed=SPEED)
    medium.set(grid.meshgrid()[1] > 1e-3, sound_speed=1600.0)
    sim = q.Simulation(grid, medium, duration=1e-6, cfl=0.3)
    sim.add_source(q.PointSource((1.5e-3, 1e-3), q.tone_burst(FREQUENCY, 10)))
    release = np.zeros(grid.shape, dtype=bool)
    release[0, 0] = True
    sim.hold_at_zero(release)
    sim.add_receivers(q.ReceiverPoints("probe", [(2e-3, 1.5e-3)]))
    built = sim.build()
    padding = 8 + layer
    assert built.layer_points == layer and built.grid.shape == (grid.nx + 2 * padding, grid.ny + 2 * padding)
    # The region keeps its coordinates; the medium at its edge goes on through the layer.
    assert built.grid.position_of(built.deck.outc[0]) == pytest.approx([2e-3, 1.5e-3])
    assert built.deck.icczero.tolist() == [[padding, padding]]
    assert built.deck.K[0, 0] == np.float32(1000.0 * SPEED**2) and built.deck.K[-1, -1] == np.float32(1000.0 * 1600.0**2)


def test_time_step_is_the_largest_that_keeps_the_accuracy_asked():
    sim, grid, medium = water_simulation()
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    loose = sim.build()
    assert loose.timing.cfl == max(CFL_CANDIDATES) and loose.timing.error.waveform <= sim.accuracy
    strict = water_simulation(accuracy=1e-4)[0].add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    chosen = strict.build().timing
    assert chosen.cfl < max(CFL_CANDIDATES) and chosen.error.waveform <= 1e-4
    # The next larger CFL number misses the target with every design.
    larger = min(c for c in CFL_CANDIDATES if c > chosen.cfl)
    speeds = [SPEED]
    distance = math.hypot(grid.nx - 2 * grid.padding - 1, grid.ny - 2 * grid.padding - 1) * grid.spacing
    assert choose_timing("optimised", speeds, grid.spacing, distance, strict._spectrum(), 1e-4, cfl=larger).error.waveform > 1e-4
    hopeless = water_simulation(accuracy=1e-9)[0].add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3)))
    assert any("exceeds the accuracy target" in w for w in hopeless.build().report.warnings)


def test_default_time_step_beside_air_is_stable():
    sim, grid, medium = water_simulation(nonlinear=False)
    medium.set(grid.meshgrid()[0] < 2e-3, sound_speed=343.0, density=1.2, alpha0=0.0)
    sim.add_source(q.PointSource((4e-3, 2.5e-3), q.tone_burst(FREQUENCY, 3)))
    built = sim.build()
    exact = stability_figures(built.deck, exact=True)
    bound = stability_figures(built.deck, exact=False)
    assert built.report.ok and 0.85 < bound.margin <= STABLE_FRACTION and exact.margin < bound.margin
    # Each point's own CFL number stays far below its set's limit: the pairs across the interface set the step.
    assert built.timing.cfl < 0.75 * min(stability_limit(s) for s in built.coefficient_sets)
    # Air carries no wave worth its accuracy: the time step is not chosen for it.
    assert not [w for w in built.report.warnings if "accuracy" in w or "points per wavelength" in w]


def _grid():
    return q.Grid.for_region(6e-3, 5e-3, q.grid_spacing(2 * FREQUENCY, SPEED, 6), 10)


# (what a user does, the message it must raise) -- each names the parameter, the bad value and the valid range.
BAD_INPUTS = [
    (lambda: q.Medium.homogeneous(_grid(), sound_speed=-1500.0),
     "sound_speed must be finite and positive (m/s), not -1500"),
    (lambda: q.Medium.homogeneous(_grid(), density=float("nan")), "density must be finite and positive (kg/m^3), not nan"),
    (lambda: q.Medium.homogeneous(_grid(), alpha0=-0.5), "alpha0 must be finite and not negative (dB/(MHz^y cm)), not -0.5"),
    (lambda: q.Medium.homogeneous(_grid(), exponent=3.0), "exponent must be in (0, 3), not 3"),
    (lambda: q.Medium.homogeneous(_grid(), exponent=0.0), "exponent must be in (0, 3), not 0"),
    (lambda: q.Medium.homogeneous(_grid(), b_over_a=float("inf")), "b_over_a must be finite, not inf"),
    (lambda: q.Medium.homogeneous(_grid()).set(np.s_[3:5, 2], density=0.0),
     "density must be finite and positive (kg/m^3), not 0"),
    (lambda: q.Medium(*(np.where(np.arange(4)[:, None] == 2, -1.0, np.ones((4, 3))),) * 5),
     "sound_speed must be finite and positive (m/s), not -1 at point (2, 0)"),
    (lambda: q.Simulation(_grid(), q.Medium.homogeneous(_grid()), duration=0.0), "duration must be finite and positive (s)"),
    (lambda: q.Simulation(_grid(), q.Medium.homogeneous(_grid()), duration=1e-6, cfl=-0.3), "cfl must be finite and positive"),
    (lambda: q.Simulation(_grid(), q.Medium.homogeneous(_grid()), duration=1e-6, output_interval=0),
     "output_interval must be a whole number of at least 1, not 0"),
    (lambda: q.Simulation(_grid(), q.Medium.homogeneous(_grid()), duration=1e-6, accuracy=0.0),
     "accuracy must be finite and positive, not 0"),
    (lambda: q.Medium.homogeneous(_grid()).set(np.full(_grid().shape, 1.5), density=2000.0),
     "volume fractions must lie in [0, 1], not 1.5 at point (0, 0)"),
    (lambda: q.grid_spacing(FREQUENCY, -SPEED), "sound_speed must be finite and positive (m/s), not -1500"),
    (lambda: q.Grid.for_region(6e-3, 5e-3, -1e-4), "spacing must be finite and positive (m), not -0.0001"),
    (lambda: q.Grid.for_region(0.0, 5e-3, 1e-4), "width must be finite and positive (m), not 0"),
    (lambda: q.Grid(16, 40, 1e-4), "nx must be a whole number of at least 17, not 16"),
    # 47,000 x 47,000 points: refused before any map is allocated (numpy would want 88 GB for one medium map).
    (lambda: q.Grid.for_region(4.7, 4.7, 1e-4, 0), "a grid of 47017 x 47017 = 2210598289 points is more than the "
                                                  "2147483647 the solver can index"),
]


@pytest.mark.parametrize("make, message", BAD_INPUTS, ids=[m.split(" ")[0] + str(i) for i, (_, m) in enumerate(BAD_INPUTS)])
def test_bad_inputs_are_refused_naming_the_parameter_and_its_range(make, message):
    with pytest.raises(ValueError) as caught:
        make()
    assert message in str(caught.value)


def test_maps_larger_than_the_machine_are_refused_before_numpy_allocates(monkeypatch):
    import quillow.parameters

    monkeypatch.setattr(quillow.parameters, "_memory", lambda: (2.0**30, 2.0**24))
    grid = q.Grid(8000, 8000, 1e-4)
    with pytest.raises(MemoryError, match="the medium maps of a 8000 x 8000 grid would need 2.4 GiB, more than the "
                                          "1.0 GiB of memory of this machine"):
        q.Medium.homogeneous(grid)
    with pytest.warns(ResourceWarning, match="will need 38.1 MiB, more than the 16.0 MiB of memory free now"):
        q.Medium.homogeneous(q.Grid(1000, 1000, 1e-4))


def _layered_with_a_class_of_its_own():
    sim, grid, medium = water_simulation(layer_points=6)
    medium.set(grid.meshgrid()[1] > 2.5e-3, **q.TISSUES["muscle"])
    medium.alpha0[30:33, 40:43] = 0.7  # a class of its own, a few columns wide
    sim.add_source(q.PointSource((3e-3, 1e-3), q.tone_burst(FREQUENCY, 3, 1e4)))
    return sim


def _disc_with_the_layer_outside():
    grid = q.Grid.for_region(4e-3, 3e-3, q.grid_spacing(2 * FREQUENCY, 1450.0, 6))
    medium = q.Medium.homogeneous(grid, **q.TISSUES["water"])
    medium.set(grid.meshgrid()[1] > 1.5e-3, **q.TISSUES["fat"])
    medium.set(grid.volume_fraction(lambda x, y: (x - 2.5e-3) ** 2 + (y - 2e-3) ** 2 < 0.8e-3**2), **q.TISSUES["bone"])
    sim = q.Simulation(grid, medium, duration=3e-6, layer_attenuation="drop")
    sim.add_source(q.PointSource((1.5e-3, 0.5e-3), q.tone_burst(FREQUENCY, 3, 1e5)))
    sim.add_receivers(q.ReceiverPoints("probe", [(2e-3, 2.5e-3)]))
    return sim


# A description, and points of whole materials clear of the layer: water, the second medium, the class of its own
# or the disc.
CHUNKED_DESCRIPTIONS = [
    (_layered_with_a_class_of_its_own, [(40, 20), (40, 60), (31, 41)]),
    (_disc_with_the_layer_outside, [(5, 5), (5, 22), (21, 17)]),
]


@pytest.mark.parametrize("describe, points", CHUNKED_DESCRIPTIONS)
def test_maps_and_checks_are_the_same_whatever_the_chunks_they_are_worked_out_in(describe, points, monkeypatch,
                                                                                 tmp_path):
    """Building and checking work a slab of columns at a time to stay within the deck's own size; slabs must not show,
    also where they are narrower than the reach of the stencil and of the smoothing of the coefficient classes."""
    sim = describe()
    whole = sim.write(tmp_path / "whole")
    ny = whole.deck.nY
    for name, chunk_points in (("one", ny), ("two", 3 * ny - 5), ("twelve", 12 * ny + 3)):
        monkeypatch.setattr(q.chunks, "CHUNK_POINTS", chunk_points)
        chunked = sim.write(tmp_path / name)
        for path in sorted((tmp_path / "whole").iterdir()):
            assert path.read_bytes() == (tmp_path / name / path.name).read_bytes(), (name, path.name)
        assert chunked.report.figures == whole.report.figures
        assert q.check_deck_directory(tmp_path / name).figures == q.check_deck_directory(tmp_path / "whole").figures
    # Each of these points carries the fit of its own material.
    medium, deck = sim.medium, whole.deck
    offset = whole.grid.padding - sim.grid.padding
    for x, y in points:
        fit = whole.fits[(np.round(medium.sound_speed[x, y], 1), medium.alpha0[x, y], medium.exponent[x, y])]
        assert deck.kappau[x + offset, y + offset] == np.float32(fit.kappa)
        assert (deck.apmlx2[x + offset, y + offset], deck.bpmlu2[x + offset, y + offset]) == \
            (np.float32(fit.a[1]), np.float32(fit.b[1]))

"""The toolkit's decks on the real solver: same bits on any device count, and the field the model predicts."""

import math

import numpy as np
import pytest
from scipy.special import hankel2

import quillow as q
from kernel_model import KernelModel
from quillow.deck import MEMORY_MAPS
from quillow.stencil import phase_speed_ratio


@pytest.fixture(scope="module")
def solver():
    try:
        return q.find_solver()
    except q.SolverNotFoundError as missing:
        pytest.skip(f"solver executable not built: {missing}")


def tissue_run(directory, steps_duration=3e-6):
    """A small nonlinear, attenuating deck with an array, a layer, a pressure-release line and a field image."""
    spacing = q.grid_spacing(2e6, 1450.0, 6)
    grid = q.Grid.for_region(4e-3, 3e-3, spacing, 8)
    medium = q.Medium.homogeneous(grid, **q.TISSUES["water"])
    X, Y = grid.meshgrid()
    medium.set(Y > 1.5e-3, **q.TISSUES["muscle"])
    sim = q.Simulation(grid, medium, duration=steps_duration, output_interval=2)
    array = q.LinearArray(8, 0.25e-3, 0.2e-3, (2e-3, 0.2e-3), q.tone_burst(1e6, 2, 5e5)).focus((2e-3, 2e-3), 1482.0)
    sim.add_source(array.apodize("hann"))
    release = np.zeros(grid.shape, dtype=bool)
    release[:, grid.index_of((0, 2.8e-3))[1]] = True
    sim.hold_at_zero(release)
    sim.add_receivers(q.ReceiverRegion("field", (0, 4e-3), (0, 3e-3), every=2))
    return sim.write(directory), grid


def test_same_bits_on_one_two_and_four_devices(solver, tmp_path):
    built, _ = tissue_run(tmp_path / "one")
    outputs = []
    for devices in (1, 2, 4):
        directory = tmp_path / f"run{devices}"
        built.write(directory)
        q.run(directory, devices=devices, solver=solver, progress=False)
        outputs.append((directory / "genout.dat").read_bytes())
    assert outputs[0] == outputs[1] == outputs[2]
    results = q.Results.load(tmp_path / "run4", devices=4)
    assert np.max(np.abs(results.traces("field"))) > 1e4


def test_solver_computes_what_the_model_of_the_kernels_computes(solver, tmp_path):
    built, grid = tissue_run(tmp_path / "run", steps_duration=1.5e-6)
    q.run(tmp_path / "run", solver=solver, progress=False)
    deck = built.deck
    results = q.Results.load(tmp_path / "run")
    assert deck.ndmap == 2  # water and muscle get sets of their own CFL number
    table = deck.dmap.astype(np.float64)
    maps = {name: getattr(deck, name).astype(np.float64) for name in ("rho", "K", "beta") + MEMORY_MAPS}
    model = KernelModel(grid.shape, float(deck.dX), float(deck.dT), table[1:, 0, deck.dcmap], table[1, 1, deck.dcmap],
                        **maps)
    sources = (deck.icc[:, 0], deck.icc[:, 1])
    zeros = (deck.icczero[:, 0], deck.icczero[:, 1])
    image = results.traces("field")
    points = results.outc[results.groups["field"]["columns"]].reshape(image.shape[1:] + (2,))
    for step in range(deck.nT):
        if step < deck.nTic:
            model.p[sources] = deck.icmat[:, step]
        model.p[zeros] = 0.0
        model.step()
        if step % deck.modT == 0:
            frame = step // deck.modT
            expected = model.p[points[..., 0], points[..., 1]]
            scale = np.max(np.abs(image[: frame + 1]))
            assert np.max(np.abs(image[frame] - expected)) <= 1e-5 * scale, f"frame {frame}"


def test_point_source_arrives_on_time_and_spreads_cylindrically(solver, tmp_path):
    spacing = q.grid_spacing(2e6, 1500.0, 8)
    grid = q.Grid.for_region(12e-3, 10e-3, spacing, 16)
    sim = q.Simulation(grid, q.Medium.homogeneous(grid, sound_speed=1500.0), duration=8e-6)
    sim.add_source(q.PointSource((1e-3, 5e-3), q.tone_burst(1e6, 3, 1e4)))
    distances = np.array([3e-3, 6e-3, 9e-3])
    sim.add_receivers(q.ReceiverPoints("probes", [(1e-3 + d, 5e-3) for d in distances]))
    sim.write(tmp_path / "run")
    q.run(tmp_path / "run", solver=solver, progress=False)
    results = q.Results.load(tmp_path / "run")
    traces = results.traces("probes")
    envelope_peak = results.times[np.argmax(np.abs(traces), axis=0)]
    np.testing.assert_allclose(np.diff(envelope_peak), np.diff(distances) / 1500.0, atol=2 * results.scalars["dT"])
    peaks = np.max(np.abs(traces), axis=0)
    np.testing.assert_allclose(peaks[1:] / peaks[0], np.sqrt(distances[0] / distances[1:]), rtol=0.03)


@pytest.mark.parametrize("fraction, bounded", [(0.98, True), (1.02, False)])
def test_stability_check_is_sharp_on_the_solver(solver, tmp_path, fraction, bounded):
    spacing = 1e-4
    grid = q.Grid.for_region(3e-3, 3e-3, spacing, layer_points=0)
    sim = q.Simulation(grid, q.Medium.homogeneous(grid, sound_speed=1500.0), duration=1e-6, stencil="taylor",
                       layer=q.AbsorbingLayer(thickness=0))
    # Rounding alone seeds the grid-scale mode that grows above the limit.
    sim.add_source(q.PointSource((1.5e-3, 1.5e-3), q.tone_burst(2e6, 2)))
    sim.add_receivers(q.ReceiverPoints("probe", [(1e-3, 1e-3)]))
    built = sim.build()
    deck = built.deck
    limit = q.stability_limit(q.taylor_set())
    deck.dT = fraction * limit * spacing / 1500.0
    deck.nT = 1200
    deck.modT = 100
    report = q.check_deck(deck)
    assert report.ok is bounded
    deck.write(tmp_path / "run")
    q.run(tmp_path / "run", solver=solver, progress=False, check=False)
    final = np.abs(q.Results.load(tmp_path / "run").pressure[-1, 0])
    if bounded:
        assert final < 10.0
    else:
        assert not np.isfinite(final) or final > 1e6


def test_point_source_phase_follows_the_dispersion_relation_of_the_optimised_set(solver, tmp_path):
    # Transfer between two receivers 80 cells apart on a ray, against the 2-D Green's function H0(2)(kr):
    # the phase error is the one the discrete dispersion relation predicts, and small.
    speed, frequency, cells = 1500.0, 1e6, 240
    spacing = q.grid_spacing(frequency, speed, 6)
    grid = q.Grid.for_region(cells * spacing, cells * spacing, spacing, 20)
    # Stop before the first echo from the layer reaches the far receiver.
    sim = q.Simulation(grid, q.Medium.homogeneous(grid, sound_speed=speed), duration=23e-6)
    centre = np.array([cells // 2, cells // 2]) * spacing
    sim.add_source(q.PointSource(tuple(centre), q.tone_burst(frequency, 3)))
    rays = {"axis": ((20, 0), (100, 0)), "diagonal": ((15, 15), (72, 72))}
    for name, ends in rays.items():
        sim.add_receivers(q.ReceiverPoints(name, [tuple(centre + np.array(e) * spacing) for e in ends]))
    built = sim.write(tmp_path / "run")
    q.run(tmp_path / "run", devices=2, solver=solver, progress=False)
    results = q.Results.load(tmp_path / "run")
    for name, (near, far) in rays.items():
        traces = results.traces(name)
        length = 8 * len(traces)
        frequencies = np.fft.rfftfreq(length, results.sampling_interval)
        spectra = np.fft.rfft(traces, n=length, axis=0)
        band = (frequencies >= 0.5 * frequency) & (frequencies <= 1.5 * frequency)
        k = 2 * math.pi * frequencies[band] / speed
        r1, r2 = np.hypot(*near) * spacing, np.hypot(*far) * spacing
        transfer = (spectra[band, 1] / spectra[band, 0]) / (hankel2(0, k * r2) / hankel2(0, k * r1))
        ratio = phase_speed_ratio(built.coefficient_sets[0], 0.3, k * spacing, math.atan2(near[1], near[0]))
        predicted = k * (r2 - r1) * np.abs(1 / ratio - 1)
        measured = np.abs(np.angle(transfer))
        assert np.max(measured) < 0.02, name
        assert np.max(measured) == pytest.approx(np.max(predicted), rel=0.05), name
        # Cutting the record before the echo also cuts the 2-D wake, most at the low end of the band:
        # up to 2e-3 rad and a few 1e-2 dB here; a four times longer run gets 3e-4 rad and 1e-3 dB.
        assert np.max(np.abs(measured - predicted)) <= 2e-3, name
        assert np.max(np.abs(20 * np.log10(np.abs(transfer)))) < 0.03, name

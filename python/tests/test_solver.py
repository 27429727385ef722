"""The toolkit's decks on the real solver: the field the model of the kernels predicts, arrival and spreading.

The physics validation cases (python/tests/validation) hold the quantitative checks against analytic solutions."""

import re

import numpy as np
import pytest

import quillow as q
from kernel_model import KernelModel
from quillow.deck import MEMORY_MAPS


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


def test_solver_computes_what_the_model_of_the_kernels_computes(solver, tmp_path):
    built, grid = tissue_run(tmp_path / "run", steps_duration=1.5e-6)
    q.run(tmp_path / "run", solver=solver, progress=False)
    deck = built.deck
    results = q.Results.load(tmp_path / "run")
    assert deck.ndmap > 2  # water, muscle, and the CFL numbers in between across their interface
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


def test_two_mpi_processes_give_the_bits_of_one_process_with_two_devices(solver, tmp_path):
    """q.run(ranks=...) through mpirun, when a solver built with MPI and mpirun are at hand."""
    import shutil

    import pytest

    try:
        mpi_solver = q.find_solver(mpi=True)
    except q.SolverNotFoundError as missing:
        pytest.skip(f"no solver built with MPI: {missing}")
    if shutil.which("mpirun") is None:
        pytest.skip("mpirun is not installed")
    tissue_run(tmp_path / "alone", steps_duration=1e-6)
    tissue_run(tmp_path / "ranks", steps_duration=1e-6)
    q.run(tmp_path / "alone", devices=2, solver=solver, progress=False, threads=1)
    output = q.run(tmp_path / "ranks", ranks=2, solver=mpi_solver, progress=False, threads=1)
    assert "Number of GPUs: 2" in output.stdout
    assert (tmp_path / "ranks" / "genout.dat").read_bytes() == (tmp_path / "alone" / "genout.dat").read_bytes()
def test_a_run_that_blows_up_keeps_its_earlier_frames_and_says_why(solver, tmp_path):
    built, _ = tissue_run(tmp_path / "run")
    deck = built.deck
    deck.dT = deck.dT * 8  # far beyond the stability limit: the toolkit's check would refuse it
    deck.write(tmp_path / "run")
    with pytest.raises(q.SolverError, match=r"failed with exit status 1 .*:\nError: the field is no longer finite "
                                            r"at step \d+: .* time step is too large") as caught:
        q.run(tmp_path / "run", solver=solver, progress=False, check=False)
    assert len(str(caught.value)) < 600
    step = int(re.search(r"at step (\d+)", str(caught.value)).group(1))
    with pytest.warns(UserWarning, match="the run failed with exit status 1: Error: the field is no longer finite"):
        results = q.Results.load(tmp_path / "run")
    assert results.pressure.shape[0] == step // deck.modT >= 2
    assert np.all(np.isfinite(results.pressure))

"""A run stopped and carried on through the toolkit, on the real solver: the same results as a run never stopped."""

import numpy as np
import pytest

import quillow as q
from quillow.run_record import read_record


def write_run(directory):
    spacing = q.grid_spacing(2e6, 1500.0, 6)
    grid = q.Grid.for_region(4e-3, 3e-3, spacing, 8)
    medium = q.Medium.homogeneous(grid, **q.TISSUES["water"])
    sim = q.Simulation(grid, medium, duration=2e-6, output_interval=3)
    sim.add_source(q.PointSource((2e-3, 1e-3), q.tone_burst(1e6, 2, 1e5)))
    sim.add_receivers(q.ReceiverRegion("field", (0, 4e-3), (0, 3e-3), every=2))
    return sim.write(directory).deck


def test_a_stopped_run_carries_on_to_the_results_of_a_run_never_stopped(solver, tmp_path, monkeypatch):
    deck = write_run(tmp_path / "whole")
    q.run(tmp_path / "whole", solver=solver, progress=False)
    whole = q.Results.load(tmp_path / "whole")
    assert whole.complete

    write_run(tmp_path / "stopped")
    # The solver's test hook: it sends itself SIGTERM as step 10 starts.
    monkeypatch.setenv("QUILLOW_TEST_SIGNAL_AT_STEP", "10")
    with pytest.raises(q.SolverStopped, match="Stopped by SIGTERM after 11 of"):
        q.run(tmp_path / "stopped", devices=2, solver=solver, progress=False, checkpoint_every=4)
    frames = 4  # steps 0, 3, 6 and 9
    assert q.read_checkpoint(tmp_path / "stopped") == q.Checkpoint(11, deck.nT, frames, 2)
    assert read_record(tmp_path / "stopped")["outcome"] == "stopped"
    with pytest.warns(UserWarning, match=f"stopped after 11 of {deck.nT} steps .* first {frames} frames"):
        partial = q.Results.load(tmp_path / "stopped")
    assert not partial.complete
    assert np.array_equal(partial.pressure, whole.pressure[:frames])

    monkeypatch.delenv("QUILLOW_TEST_SIGNAL_AT_STEP")
    output = q.run(tmp_path / "stopped", devices=3, solver=solver, progress=False)
    assert output.stderr.splitlines()[1].startswith("Resuming from quillow-checkpoint.bin after 11 of")
    # The frames keep the layout of the two devices genout.dat was begun on.
    assert output.record["devices"] == {"requested": 3, "used": 3, "frame_layout": 2}
    resumed = q.Results.load(tmp_path / "stopped")
    assert resumed.complete
    assert np.array_equal(resumed.pressure, whole.pressure)
    assert q.read_checkpoint(tmp_path / "stopped") is None

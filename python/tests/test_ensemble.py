"""Ensembles on Dask: the same bits as one run after another, failures reported and retried, finished decks skipped."""

import stat
import sys
import textwrap

import numpy as np
import pytest

import quillow as q
from quillow.completion import is_complete
from quillow.run_record import RECORD_FILE
from quillow.ensemble import available_cores

from test_deck import write_foreign_deck

distributed = pytest.importorskip("distributed")

STAND_IN = textwrap.dedent('''\
    #!{python}
    """Counts its runs; refuses a deck marked "reject" as the solver refuses a bad map, else writes genout.dat whole."""
    import os, sys
    import numpy as np
    with open("runs.txt", "a") as runs:
        runs.write("run\\n")
    if os.path.exists("reject"):
        sys.stderr.write("rho.dat: value 0 at point (3, 4) must be positive\\n")
        sys.exit(1)
    steps, receivers = (int(np.fromfile(f"{{name}}.dat", "<i4")[0]) for name in ("nT", "ncoordsout"))
    every = int(np.fromfile("modT.dat", "<i4")[0]) if os.path.exists("modT.dat") else 1
    np.zeros(-(-steps // every) * receivers, "<f4").tofile("genout.dat")
''')


@pytest.fixture(scope="module")
def client():
    """A local cluster of two single-thread worker processes, shared by the tests of this module."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture
def stand_in(tmp_path):
    path = tmp_path / "bin" / "quillow2_2d_2_relax_multi_gpu"
    path.parent.mkdir()
    path.write_text(STAND_IN.format(python=sys.executable))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def foreign_decks(root, count):
    directories = [root / f"deck-{k}" for k in range(count)]
    for directory in directories:
        write_foreign_deck(directory)
    return directories


def runs(directory):
    path = directory / "runs.txt"
    return len(path.read_text().splitlines()) if path.exists() else 0


def small_simulation(source_x):
    grid = q.Grid.for_region(width=3e-3, height=3e-3, spacing=1e-4, layer_points=10)
    simulation = q.Simulation(grid, q.Medium.homogeneous(grid, **q.TISSUES["water"]), duration=2.5e-6,
                              output_interval=3)
    simulation.add_source(q.PointSource((source_x, 1.5e-3), q.tone_burst(1e6, cycles=2, amplitude=1e5)))
    simulation.add_receivers(q.ReceiverLine("line", (0.0, 2.5e-3), (3e-3, 2.5e-3), 7))
    return simulation


def test_ensemble_on_a_local_cluster_gives_the_bits_of_runs_one_after_another(solver, tmp_path):
    simulations = [small_simulation(x) for x in (0.5e-3, 1.2e-3, 2.0e-3, 2.6e-3)]
    for k, simulation in enumerate(simulations):
        simulation.write(tmp_path / "one-by-one" / str(k))
        q.run(tmp_path / "one-by-one" / str(k), devices=2, progress=False)
    ensemble = {tmp_path / "ensemble" / str(k): s for k, s in enumerate(simulations)}
    report = q.run_many(ensemble, devices=2, threads=1, progress=False)
    assert report.ok and report.count("ran") == 4
    assert report.workers == min(4, available_cores())
    for k in range(4):
        alone = (tmp_path / "one-by-one" / str(k) / "genout.dat").read_bytes()
        assert len(alone) > 0
        assert (tmp_path / "ensemble" / str(k) / "genout.dat").read_bytes() == alone
    first = q.Results.load(tmp_path / "ensemble" / "0").traces("line")
    assert first.shape[1] == 7 and np.max(np.abs(first)) > 0.0


def test_failing_decks_are_reported_retried_and_leave_the_others_to_finish(client, stand_in, tmp_path, capsys):
    decks = foreign_decks(tmp_path, 4)
    (decks[1] / "reject").touch()
    (decks[2] / "K.dat").unlink()
    report = q.run_many(decks, client=client, solver=stand_in, retries=1)
    assert [o.status for o in report.outcomes] == ["ran", "failed", "failed", "ran"]
    rejected, broken = report.outcomes[1], report.outcomes[2]
    assert "rho.dat: value 0 at point (3, 4) must be positive" in rejected.message
    assert "K.dat: missing" in broken.message
    assert rejected.attempts == broken.attempts == 2
    assert runs(decks[1]) == 2 and runs(decks[2]) == 0
    assert all(is_complete(d) for d in (decks[0], decks[3])) and not is_complete(decks[1])
    err = capsys.readouterr().err
    assert "attempt 1 of 2 failed, trying again" in err and "failed after 2 attempts" in err
    assert "4/4 decks" in err
    with pytest.raises(q.EnsembleError, match=r"2 decks failed:\n.*deck-1: .*rho\.dat: value 0"):
        report.raise_for_failures()


def test_rerun_skips_finished_decks_and_reruns_changed_or_damaged_ones(client, stand_in, tmp_path):
    decks = foreign_decks(tmp_path, 5)
    assert q.run_many(decks, client=client, solver=stand_in, progress=False).count("ran") == 5
    np.full(20 * 18, 1001.0, "<f4").tofile(decks[1] / "rho.dat")  # the deck changed
    with open(decks[2] / "genout.dat", "r+b") as output:  # the result was cut short
        output.truncate(12)
    (decks[3] / RECORD_FILE).unlink()  # nothing says the run ended
    report = q.run_many(decks, client=client, solver=stand_in, progress=False)
    assert [o.status for o in report.outcomes] == ["skipped", "ran", "ran", "ran", "skipped"]
    assert [runs(d) for d in decks] == [1, 2, 2, 2, 1]
    assert all(is_complete(d) for d in decks)


def test_simulations_are_written_by_the_workers_and_skipped_when_unchanged(client, stand_in, tmp_path):
    ensemble = [(tmp_path / "a", small_simulation(1e-3)), (tmp_path / "b", small_simulation(2e-3))]
    assert q.run_many(ensemble, client=client, solver=stand_in, progress=False).count("ran") == 2
    assert q.Results.load(tmp_path / "a").traces("line").shape[1] == 7
    ensemble[1] = (tmp_path / "b", small_simulation(2.2e-3))
    report = q.run_many(ensemble, client=client, solver=stand_in, progress=False)
    assert [o.status for o in report.outcomes] == ["skipped", "ran"]


def test_ensembles_refused_before_anything_runs(tmp_path):
    write_foreign_deck(tmp_path / "deck")
    with pytest.raises(FileNotFoundError, match="deck directory .*nowhere does not exist"):
        q.run_many([tmp_path / "deck", tmp_path / "nowhere"])
    with pytest.raises(ValueError, match="is given twice"):
        q.run_many([tmp_path / "deck", str(tmp_path / "deck")])
    with pytest.raises(ValueError, match="between 1 and 8"):
        q.run_many([tmp_path / "deck"], devices=0)


def test_command_line_runs_an_ensemble_on_a_scheduler(client, stand_in, tmp_path, capsys):
    from quillow.__main__ import main

    decks = foreign_decks(tmp_path, 3)
    address = client.scheduler.address
    arguments = ["run-many", *map(str, decks), "--scheduler", address, "--solver", str(stand_in)]
    assert main(arguments) == 0
    assert "3 decks: 3 ran, 0 skipped (already finished), 0 failed" in capsys.readouterr().out
    (decks[0] / "genout.dat").unlink()
    (decks[2] / "reject").touch()
    (decks[2] / RECORD_FILE).unlink()
    assert main(arguments + ["--retries", "0"]) == 1
    captured = capsys.readouterr()
    assert "3 decks: 1 ran, 1 skipped (already finished), 1 failed" in captured.out
    assert f"failed: {decks[2]} (1 attempts): SolverError" in captured.err
    assert main(["run-many", str(tmp_path / "nowhere")]) == 1
    assert "does not exist" in capsys.readouterr().err

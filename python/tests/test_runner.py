"""Finding and running the solver: progress, devices, console and errors, with a stand-in executable."""

import datetime
import os
import stat
import sys
import textwrap

import pytest

import quillow as q
from quillow.runner import CONSOLE_FILE

from test_deck import write_foreign_deck

STAND_IN = textwrap.dedent('''\
    #!{python}
    """Behaves like the solver on the console: echo, progress figures in ragged pieces, genout.dat."""
    import os, random, sys, time
    import numpy as np
    if os.path.exists("reject"):
        sys.stderr.write("rho.dat: value 0 at point (3, 4) must be positive\\n")
        sys.exit(1)
    if os.path.exists("stop"):
        sys.stderr.write("Stopped by SIGTERM after 2 of 5 steps: checkpoint saved\\n")
        sys.exit(75)
    open("devices.txt", "w").write(os.environ.get("QUILLOW_CPU_DEVICES", "unset"))
    open("threads.txt", "w").write(os.environ.get("OMP_NUM_THREADS", "unset"))
    open("checkpoints.txt", "w").write(" ".join(os.environ.get(name, "unset") for name in (
        "QUILLOW_CHECKPOINT_STEPS", "QUILLOW_CHECKPOINT_MINUTES", "QUILLOW_RESTART")))
    steps = int(np.fromfile("nT.dat", "<i4")[0])
    text = "nX=20\\nStarting time stepping loop...\\nProgress :      "
    for t in range(steps):
        text += "\\b\\b\\b\\b\\b%0.3f" % (t / (steps - 1))
    text += "\\nDone.\\n"
    random.seed(3)
    while text:
        cut = random.randint(1, 7)
        sys.stdout.write(text[:cut]); sys.stdout.flush()
        text = text[cut:]
        time.sleep(0.001)
    np.arange(2 * steps, dtype="<f4").tofile("genout.dat")
''')


@pytest.fixture
def stand_in(tmp_path):
    path = tmp_path / "bin" / "quillow2_2d_2_relax_multi_gpu"
    path.parent.mkdir()
    path.write_text(STAND_IN.format(python=sys.executable))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def deck_dir(tmp_path):
    write_foreign_deck(tmp_path / "deck")
    return tmp_path / "deck"


def test_progress_devices_console_and_results(stand_in, deck_dir):
    fractions = []
    output = q.run(deck_dir, devices=3, solver=stand_in, progress=False, on_progress=fractions.append, threads=1)
    assert fractions == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert (deck_dir / "devices.txt").read_text() == "3"
    assert (deck_dir / "threads.txt").read_text() == "1"
    assert "Done." in output.stdout
    assert (deck_dir / CONSOLE_FILE).read_text().startswith("nX=20")
    assert q.Results.load(deck_dir).pressure.shape == (5, 2)


def test_progress_bar_reaches_the_end(stand_in, deck_dir, capsys):
    q.run(deck_dir, solver=stand_in, progress=True)
    assert "100%" in capsys.readouterr().err


def test_solver_failure_raises_with_its_message(stand_in, deck_dir):
    (deck_dir / "reject").touch()
    with pytest.raises(q.SolverError, match=r"exit status 1 .*\n.*rho\.dat: value 0 at point \(3, 4\)") as caught:
        q.run(deck_dir, solver=stand_in, progress=False)
    assert caught.value.returncode == 1


def test_bad_deck_is_refused_before_the_solver_starts(stand_in, deck_dir):
    (deck_dir / "rho.dat").unlink()
    with pytest.raises(q.DeckError, match="rho.dat: missing"):
        q.run(deck_dir, solver=stand_in, progress=False)
    assert not (deck_dir / "devices.txt").exists()
    with pytest.raises(ValueError, match="between 1 and 8"):
        q.run(deck_dir, devices=9, solver=stand_in)


def test_checkpoint_schedule_and_restart_reach_the_solver(stand_in, deck_dir, monkeypatch):
    for name in ("QUILLOW_CHECKPOINT_STEPS", "QUILLOW_CHECKPOINT_MINUTES", "QUILLOW_RESTART"):
        monkeypatch.delenv(name, raising=False)
    checkpoints = deck_dir / "checkpoints.txt"
    q.run(deck_dir, solver=stand_in, progress=False)
    assert checkpoints.read_text() == "unset unset unset"
    q.run(deck_dir, solver=stand_in, progress=False, checkpoint_every=500)
    assert checkpoints.read_text() == "500 unset unset"
    q.run(deck_dir, solver=stand_in, progress=False, checkpoint_every=datetime.timedelta(hours=1, seconds=3),
          resume=False)
    assert checkpoints.read_text() == "unset 60.05 never"
    for every in (0, -3, 2.5, True, "10", datetime.timedelta(0)):
        with pytest.raises(ValueError, match="checkpoint_every must be"):
            q.run(deck_dir, solver=stand_in, progress=False, checkpoint_every=every)


def test_a_stop_with_a_checkpoint_raises_solver_stopped(stand_in, deck_dir):
    from quillow.__main__ import main

    (deck_dir / "stop").touch()
    with pytest.raises(q.SolverStopped, match="exit status 75 .*\n.*Stopped by SIGTERM after 2 of 5 steps"):
        q.run(deck_dir, solver=stand_in, progress=False)
    assert main(["run", str(deck_dir), "--solver", str(stand_in), "--checkpoint-every", "3"]) == 75


def test_solver_search_order(stand_in, tmp_path, monkeypatch):
    other = tmp_path / "other" / "quillow2_2d_2_relax_multi_gpu"
    other.parent.mkdir()
    other.write_bytes(stand_in.read_bytes())
    other.chmod(0o755)
    monkeypatch.setenv("PATH", str(stand_in.parent) + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.delenv("QUILLOW_SOLVER", raising=False)
    assert q.find_solver() == stand_in
    monkeypatch.setenv("QUILLOW_SOLVER", str(other))
    assert q.find_solver() == other
    assert q.find_solver(stand_in) == stand_in
    monkeypatch.setenv("QUILLOW_SOLVER", str(tmp_path / "nothing"))
    with pytest.raises(q.SolverNotFoundError, match="QUILLOW_SOLVER is not an executable file"):
        q.find_solver()
    with pytest.raises(q.SolverNotFoundError, match="argument is not an executable file"):
        q.find_solver(tmp_path / "deck")


def test_command_line_check_and_run(stand_in, deck_dir, capsys):
    from quillow.__main__ import main

    assert main(["check", str(deck_dir)]) == 0
    assert "20 x 18 points" in capsys.readouterr().out
    assert main(["run", str(deck_dir), "--solver", str(stand_in), "--devices", "2"]) == 0
    assert (deck_dir / "devices.txt").read_text() == "2"
    (deck_dir / "K.dat").unlink()
    assert main(["check", str(deck_dir)]) == 1
    assert "error: K.dat: missing" in capsys.readouterr().out
    assert main(["run", str(deck_dir), "--solver", str(stand_in)]) == 1
    assert "K.dat: missing" in capsys.readouterr().err

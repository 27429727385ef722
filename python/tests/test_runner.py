"""Finding and running the solver: progress, devices, console, errors, interruptions and the run record,
with a stand-in executable."""

import datetime
import json
import os
import stat
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import quillow as q
from quillow.run_record import RECORD_FILE, deck_fingerprint, file_sha256
from quillow.runner import CONSOLE_FILE

from test_deck import write_foreign_deck

STAND_IN = textwrap.dedent('''\
    #!{python}
    """Behaves like the solver on the console: echo, progress figures in ragged pieces, genout.dat."""
    import os, random, signal, sys, time
    import numpy as np
    if os.path.exists("reject"):
        sys.stderr.write("rho.dat: value 0 at point (3, 4) must be positive\\n")
        sys.exit(1)
    if os.path.exists("noisy"):
        sys.stdout.write("Progress :      " + "\\b\\b\\b\\b\\b0.500" * 5000)
        sys.stderr.write("Needs: 1 KiB of host memory\\n")
        for line in range(50):
            sys.stderr.write("Error: problem %d of a long report, each line naming another file.\\n" % line)
        sys.exit(3)
    if os.path.exists("crash"):
        sys.stdout.write("Starting time stepping loop...\\nProgress :      \\b\\b\\b\\b\\b0.000\\b\\b\\b\\b\\b0.250")
        sys.stdout.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    if os.path.exists("slow"):
        np.arange(4, dtype="<f4").tofile("genout.dat")
        open("pid.txt", "w").write(str(os.getpid()))
        sys.stdout.write("Starting time stepping loop...\\nProgress :      \\b\\b\\b\\b\\b0.000")
        sys.stdout.flush()
        time.sleep(120)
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


LAUNCHER = textwrap.dedent('''\
    #!{python}
    """Stands in for an MPI launcher: records its arguments, then runs the program it names last, once."""
    import json, subprocess, sys
    open("launcher.json", "w").write(json.dumps(sys.argv[1:]))
    sys.exit(subprocess.call([sys.argv[-1]]))
''')


@pytest.fixture
def mpi_stand_in(stand_in):
    """The stand-in solver, marked as built with MPI as a real one is by the library it links."""
    stand_in.write_text(stand_in.read_text() + "# linked with libmpi\n")
    return stand_in


def test_ranks_start_the_solver_through_the_launcher(mpi_stand_in, deck_dir, tmp_path):
    import json

    launcher = tmp_path / "bin" / "fake-launcher"
    launcher.write_text(LAUNCHER.format(python=sys.executable))
    launcher.chmod(0o755)
    fractions = []
    q.run(deck_dir, devices=2, ranks=3, launcher=f"{launcher} --mpi=pmix", solver=mpi_stand_in, progress=False,
          on_progress=fractions.append)
    assert json.loads((deck_dir / "launcher.json").read_text()) == ["--mpi=pmix", "-np", "3", str(mpi_stand_in)]
    assert (deck_dir / "devices.txt").read_text() == "2"
    assert fractions[-1] == 1.0

    srun = tmp_path / "bin" / "srun"
    srun.write_text(LAUNCHER.format(python=sys.executable))
    srun.chmod(0o755)
    q.run(deck_dir, ranks=4, launcher=str(srun), solver=mpi_stand_in, progress=False)
    assert json.loads((deck_dir / "launcher.json").read_text()) == ["-n", "4", str(mpi_stand_in)]


def test_default_launcher_is_open_mpis_mpirun(tmp_path):
    command = q.runner.launch_command(tmp_path / "solver", 2, forwarded=("QUILLOW_CPU_DEVICES",))
    assert command[:4] == ["mpirun", "-q", "-x", "QUILLOW_CPU_DEVICES"]
    assert command[-3:] == ["-np", "2", str(tmp_path / "solver")]
    assert ("--allow-run-as-root" in command) == (os.geteuid() == 0)
    assert "--oversubscribe" in q.runner.launch_command(tmp_path / "solver", (os.cpu_count() or 1) + 1)


def test_ranks_need_a_solver_built_with_mpi(stand_in, deck_dir, tmp_path):
    with pytest.raises(q.SolverNotFoundError, match="built without MPI"):
        q.run(deck_dir, ranks=2, solver=stand_in, progress=False)
    with pytest.raises(q.SolverNotFoundError, match="launcher 'no-such-launcher' not found"):
        q.run(deck_dir, ranks=2, launcher="no-such-launcher", solver=_marked_copy(stand_in, tmp_path),
              progress=False)
    with pytest.raises(ValueError, match="ranks must be at least 1"):
        q.run(deck_dir, ranks=0, solver=stand_in)


def _marked_copy(stand_in, tmp_path):
    marked = tmp_path / "marked" / stand_in.name
    marked.parent.mkdir(exist_ok=True)
    marked.write_text(stand_in.read_text() + "# linked with libmpi\n")
    marked.chmod(0o755)
    return marked


def test_command_line_runs_on_ranks(mpi_stand_in, deck_dir, tmp_path):
    import json
    from quillow.__main__ import main

    launcher = tmp_path / "bin" / "fake-launcher"
    launcher.write_text(LAUNCHER.format(python=sys.executable))
    launcher.chmod(0o755)
    assert main(["run", str(deck_dir), "--solver", str(mpi_stand_in), "--ranks", "2",
                 "--launcher", str(launcher)]) == 0
    assert json.loads((deck_dir / "launcher.json").read_text())[-3:] == ["-np", "2", str(mpi_stand_in)]
def test_relative_solver_path_counts_from_the_callers_directory(stand_in, deck_dir, monkeypatch):
    from quillow.__main__ import main

    monkeypatch.chdir(stand_in.parent.parent)
    relative = Path("bin") / stand_in.name
    assert q.run(deck_dir, solver=relative, progress=False).record["solver"]["path"] == str(stand_in)
    assert main(["run", str(deck_dir), "--solver", str(relative)]) == 0


@pytest.mark.parametrize("stop", [RuntimeError("figure rejected"), KeyboardInterrupt()], ids=["exception", "interrupt"])
def test_an_exception_in_the_caller_stops_the_solver_and_is_recorded(stand_in, deck_dir, stop):
    (deck_dir / "slow").touch()

    def on_progress(fraction):
        raise stop

    started = time.monotonic()
    with pytest.raises(type(stop)):
        q.run(deck_dir, solver=stand_in, progress=False, on_progress=on_progress)
    assert time.monotonic() - started < 60
    pid = int((deck_dir / "pid.txt").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # ended and waited for, not a zombie
    record = json.loads((deck_dir / RECORD_FILE).read_text())
    assert record["outcome"] == "interrupted"
    assert record["frames"] == {"expected": 5, "written": 2, "values": 2}
    with pytest.warns(UserWarning, match="genout.dat holds 2 of the 5 frames the deck asks for: the run was "
                                         "interrupted"):
        assert q.Results.load(deck_dir).pressure.shape == (2, 2)


def test_solver_error_carries_the_last_lines_only(stand_in, deck_dir):
    (deck_dir / "noisy").touch()
    with pytest.raises(q.SolverError) as caught:
        q.run(deck_dir, solver=stand_in, progress=False)
    message = str(caught.value)
    assert len(message) < 600
    assert message.endswith("Error: problem 49 of a long report, each line naming another file.")
    assert "(47 earlier lines in quillow-console.txt)" in message
    assert "Needs:" not in message and "0.500" not in message
    assert "problem 0 of" in (deck_dir / CONSOLE_FILE).read_text()


def test_a_solver_ended_by_a_signal_is_named_with_its_last_progress(stand_in, deck_dir):
    (deck_dir / "crash").touch()
    with pytest.raises(q.SolverError, match=r"was ended by signal SIGKILL .*:\nStarting time stepping loop...\n"
                                            r"Progress : 0.250$") as caught:
        q.run(deck_dir, solver=stand_in, progress=False)
    assert caught.value.returncode == -9


def test_run_record_says_how_the_deck_was_run(stand_in, tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir, nx=40)
    before = deck_fingerprint(deck_dir)
    output = q.run(deck_dir, devices=3, solver=stand_in, progress=False, threads=2)
    record = json.loads((deck_dir / RECORD_FILE).read_text())
    assert output.record == {key: value for key, value in record.items() if key not in ("format", "version")}
    assert (record["format"], record["version"]) == ("quillow-run", 1)
    assert record["devices"] == {"requested": 3, "used": 2, "frame_layout": 2}  # 40 columns hold two devices of 16
    assert record["threads"] == 2
    assert (record["exit_status"], record["outcome"], record["message"]) == (0, "finished", "")
    assert record["frames"] == {"expected": 5, "written": 5, "values": 2}
    assert record["solver"]["sha256"] == file_sha256(stand_in)
    assert record["deck"]["sha256"] == before == deck_fingerprint(deck_dir)
    assert record["deck"]["scalars"]["nX"] == 40
    assert record["output"]["bytes"] == (deck_dir / "genout.dat").stat().st_size
    assert record["started"] <= record["ended"]
    # The frame layout follows the devices of the run, which the record remembers.
    assert q.Results.load(deck_dir).pressure.shape == (5, 2)
    with pytest.raises(ValueError, match=r"written on 2 device\(s\) \(quillow-run.json\), not 1"):
        q.Results.load(deck_dir, devices=1)
    # A deck changed since the run makes its output stale.
    np.array([7], "<i4").tofile(deck_dir / "nT.dat")
    with pytest.raises(ValueError, match=r"genout.dat is stale: the deck changed after the run that wrote it "
                                         r"\(nT 5 -> 7\)"):
        q.Results.load(deck_dir)
    assert deck_fingerprint(deck_dir) != before


def test_a_refused_run_keeps_the_earlier_record_and_output(stand_in, deck_dir):
    q.run(deck_dir, solver=stand_in, progress=False)
    record = (deck_dir / RECORD_FILE).read_bytes()
    output = (deck_dir / "genout.dat").read_bytes()
    (deck_dir / "reject").touch()
    with pytest.raises(q.SolverError):
        q.run(deck_dir, solver=stand_in, progress=False)
    assert (deck_dir / RECORD_FILE).read_bytes() == record
    assert (deck_dir / "genout.dat").read_bytes() == output
    assert q.Results.load(deck_dir).pressure.shape == (5, 2)


def test_a_record_of_another_output_is_ignored(stand_in, deck_dir):
    q.run(deck_dir, devices=2, solver=stand_in, progress=False)
    time.sleep(0.01)
    np.zeros(2 * 5, "<f4").tofile(deck_dir / "genout.dat")
    with pytest.warns(UserWarning, match="describes a run whose genout.dat has been replaced or changed since"):
        assert q.Results.load(deck_dir).pressure.shape == (5, 2)

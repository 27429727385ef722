"""Running the solver on a deck directory."""

from __future__ import annotations

import datetime
import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import warnings
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

from .checkpoint import STOPPED_STATUS, read_checkpoint
from .checks import check_deck_directory
from .deck import DeckError, read_scalars
from .parameters import require_count
from .run_record import deck_fingerprint, file_sha256, now, output_signature, write_record
from .split import usable_devices

SOLVER_NAME = "quillow2_2d_2_relax_multi_gpu"
DEVICES_VARIABLE = "QUILLOW_CPU_DEVICES"
SOLVER_VARIABLE = "QUILLOW_SOLVER"
MAX_DEVICES = 8
CONSOLE_FILE = "quillow-console.txt"
MPI_BUILD_DIRECTORY = "build-mpi"
MESSAGE_LINES = 3
"""Lines of the solver's output a SolverError shows: its last meaningful ones."""
MESSAGE_CHARACTERS = 400


class SolverNotFoundError(FileNotFoundError):
    """No solver executable could be found; the message lists where it was looked for."""


class SolverError(RuntimeError):
    """The solver ended with a non-zero status (negative: the signal that ended it).

    The message holds the solver's last meaningful lines; ``stderr`` and
    ``stdout`` hold all it printed (also in quillow-console.txt).
    """

    def __init__(self, returncode: int, stderr: str, stdout: str, directory: Path):
        self.returncode = returncode
        self.stderr = stderr
        self.stdout = stdout
        self.directory = directory
        if returncode < 0:
            how = f"was ended by signal {_signal_name(-returncode)}"
        else:
            how = f"failed with exit status {returncode}"
        super().__init__(f"solver {how} in {directory}:\n{last_meaningful_lines(stderr, stdout)}")


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


def last_meaningful_lines(stderr: str, stdout: str) -> str:
    """The last few lines that say why a run ended, at most a few hundred characters.

    Standard error without the line stating the run's needs; failing that,
    standard output with each progress line reduced to its last figure.
    """
    lines = [line.strip() for line in stderr.splitlines() if line.strip() and not line.startswith("Needs: ")]
    if not lines:
        for line in stdout.splitlines():
            if "\b" in line:
                line = line.split("\b", 1)[0].rstrip() + " " + line.rsplit("\b", 1)[1]
            if line.strip():
                lines.append(line.strip())
    if not lines:
        return "(no output)"
    shown = lines[-MESSAGE_LINES:]
    text = "\n".join(shown)
    if len(text) > MESSAGE_CHARACTERS:
        text = "..." + text[-MESSAGE_CHARACTERS:]
    if len(lines) > len(shown):
        text = f"({len(lines) - len(shown)} earlier lines in {CONSOLE_FILE})\n" + text
    return text


class SolverStopped(SolverError):
    """The solver was stopped by a signal (SIGTERM, SIGINT) and saved a checkpoint: running the deck
    again carries on from it."""


def _candidates(explicit: str | os.PathLike | None, mpi: bool) -> list[tuple[str, Path | None]]:
    package_bin = Path(__file__).resolve().parent / "bin" / SOLVER_NAME
    repository = Path(__file__).resolve().parents[2]
    builds = [("repository build", repository / "build" / "bin" / SOLVER_NAME)]
    mpi_build = ("repository MPI build", repository / MPI_BUILD_DIRECTORY / "bin" / SOLVER_NAME)
    builds = [mpi_build] + builds if mpi else builds + [mpi_build]
    on_path = shutil.which(SOLVER_NAME)
    from_env = os.environ.get(SOLVER_VARIABLE)
    return [
        ("argument", Path(explicit) if explicit else None),
        (f"${SOLVER_VARIABLE}", Path(from_env) if from_env else None),
        ("PATH", Path(on_path) if on_path else None),
        ("installed package", package_bin),
    ] + builds


def is_mpi_build(executable: str | os.PathLike) -> bool:
    """Whether the solver executable was built with MPI (it links an MPI library)."""
    return b"libmpi" in Path(executable).read_bytes()


def find_solver(explicit: str | os.PathLike | None = None, mpi: bool = False) -> Path:
    """Absolute path of the solver executable.

    Looked for, in order: ``explicit``, the environment variable
    QUILLOW_SOLVER, the solver's name on PATH, the copy installed with this
    package, and build/bin and build-mpi/bin of the source tree; a relative
    path counts from the current directory.  An explicit path or variable
    that does not name an executable is an error, not a reason to look on.
    With ``mpi`` only a solver built with MPI will do (build-mpi/bin is then
    looked in first), and one given explicitly that is not is an error.
    """
    looked = []
    for origin, path in _candidates(explicit, mpi):
        if path is None:
            continue
        explicit_origin = origin in ("argument", f"${SOLVER_VARIABLE}")
        if path.is_file() and os.access(path, os.X_OK):
            if not mpi or is_mpi_build(path):
                return path.resolve()
            if explicit_origin:
                raise SolverNotFoundError(
                    f"solver given by {origin} was built without MPI and cannot run as several processes: {path}; "
                    "build one with cmake -DQUILLOW_MPI=ON")
            looked.append(f"{origin}: {path} (built without MPI)")
            continue
        if explicit_origin:
            raise SolverNotFoundError(f"solver given by {origin} is not an executable file: {path}")
        looked.append(f"{origin}: {path}")
    what = f"{SOLVER_NAME} built with MPI" if mpi else SOLVER_NAME
    remedy = (f"build it with cmake -S . -B {MPI_BUILD_DIRECTORY} -DQUILLOW_MPI=ON && cmake --build "
              f"{MPI_BUILD_DIRECTORY}, or set {SOLVER_VARIABLE}" if mpi
              else f"build it, install the package, or set {SOLVER_VARIABLE}")
    raise SolverNotFoundError(f"{what} not found; looked in\n  " + "\n  ".join(looked) + f"\n{remedy}")


def launch_command(executable: Path, ranks: int, launcher: str | None = None,
                   forwarded: tuple[str, ...] = ()) -> list[str]:
    """The command that starts ``ranks`` processes of the solver.

    ``launcher`` is the MPI launcher with any options of its own, e.g.
    ``"srun --mpi=pmix"``; by default Open MPI's ``mpirun``, told to keep its
    own notices quiet, to forward the ``forwarded`` environment variables to
    every process, to run as root where the caller is root, and to place
    more processes than this machine has cores when asked to.  The process
    count is given as ``-n`` to srun and as ``-np`` to any other launcher.
    """
    words = shlex.split(launcher) if launcher else ["mpirun"]
    program = Path(words[0]).name
    if program == "srun":
        return words + ["-n", str(ranks), str(executable)]
    if launcher is None:
        words.append("-q")
        for name in forwarded:
            words += ["-x", name]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            words.append("--allow-run-as-root")
        if ranks > (os.cpu_count() or 1):
            words.append("--oversubscribe")
    return words + ["-np", str(ranks), str(executable)]


@dataclass
class RunOutput:
    """What a finished run printed, ``stdout`` (with progress figures) and ``stderr``, and its run record."""

    stdout: str
    stderr: str
    directory: Path
    record: dict | None = None


class _ProgressParser:
    """Turns the solver's "\\b\\b\\b\\b\\b0.123" progress figures into fractions done."""

    def __init__(self, on_fraction):
        self.on_fraction = on_fraction
        self.pending = ""
        self.started = False

    def feed(self, text: str) -> None:
        self.pending += text
        if not self.started:
            marker = self.pending.find("Progress :")
            if marker < 0:
                self.pending = self.pending[-16:]
                return
            self.started = True
            self.pending = self.pending[marker + len("Progress :"):]
        pieces = self.pending.split("\b")
        # The last piece may be a figure still being written.
        for piece in pieces[:-1]:
            self._report(piece)
        self.pending = pieces[-1]
        if self.pending.startswith(("0.", "1.")) and len(self.pending) >= 5:
            self._report(self.pending[:5])
            self.pending = self.pending[5:]

    def _report(self, piece: str) -> None:
        figure = piece.strip()
        try:
            fraction = float(figure[:5])
        except ValueError:
            return
        if 0.0 <= fraction <= 1.0:
            self.on_fraction(fraction)


def run(
    directory: str | os.PathLike,
    devices: int = 1,
    solver: str | os.PathLike | None = None,
    progress: bool = True,
    check: bool = True,
    timeout: float | None = None,
    on_progress=None,
    threads: int | None = None,
    checkpoint_every: int | datetime.timedelta | None = None,
    resume: bool = True,
    ranks: int | None = None,
    launcher: str | None = None,
) -> RunOutput:
    """Run the solver in the deck ``directory`` on ``devices`` virtual devices (1..8).

    With ``ranks`` the solver runs as that many MPI processes, each with
    ``devices`` devices (``ranks * devices`` in all), started by ``launcher``
    (see :func:`launch_command`; default ``mpirun``); it needs a solver built
    with MPI (``cmake -DQUILLOW_MPI=ON``, found in build-mpi/ of the source
    tree).  The progress bar, console file and errors are those of a run in
    one process: only the first process prints.

    Shows a progress bar with the time left when ``progress`` is set and the
    terminal can take it.  With ``check`` the deck is validated first and a
    bad deck raises :class:`~quillow.deck.DeckError` before anything runs.
    The console output is kept in quillow-console.txt in the directory, and
    how the deck was run in quillow-run.json beside genout.dat (see
    :mod:`quillow.run_record`).  ``solver`` may be relative to the current
    directory.  ``threads`` limits the host threads the solver uses
    (OMP_NUM_THREADS; default: all cores).  ``on_progress``, when given, is
    called with the fraction of steps done (0 to 1) each time the solver
    reports it.

    ``checkpoint_every`` saves a checkpoint every so many steps (an int) or
    so much wall time (a :class:`datetime.timedelta`); a stop by SIGTERM or
    SIGINT saves one in any case.  A run in a directory that holds a
    checkpoint of the same deck carries on from it, keeping the frames of
    genout.dat it covers, unless ``resume`` is false, which starts from step 0.

    Raises :class:`SolverStopped` when a signal stopped the solver after it
    saved a checkpoint (run again to carry on), :class:`SolverError` with the
    solver's last lines on any other non-zero exit and
    :class:`subprocess.TimeoutExpired` after ``timeout`` seconds.  Whatever
    ends the call early (an exception in ``on_progress``, KeyboardInterrupt,
    the timeout), the solver is stopped and waited for before the call
    returns or raises: it is asked to stop as by SIGTERM, which saves a
    checkpoint once it has stepped; a second KeyboardInterrupt while it saves
    ends it at once.
    """
    directory = Path(directory).resolve()
    if not 1 <= devices <= MAX_DEVICES:
        raise ValueError(f"devices must be between 1 and {MAX_DEVICES}, not {devices}")
    if ranks is not None and ranks < 1:
        raise ValueError(f"ranks must be at least 1, not {ranks}")
    if threads is not None:
        threads = require_count("threads", threads, at_least=1)
    all_devices = devices * (ranks or 1)
    if check:
        check_deck_directory(directory, all_devices).raise_for_errors()
    executable = find_solver(solver, mpi=ranks is not None)
    try:
        scalars = read_scalars(directory)
    except DeckError:
        scalars = None  # unchecked, and the solver will say what is wrong
    environment = dict(os.environ, **{DEVICES_VARIABLE: str(devices)})
    if threads is not None:
        environment["OMP_NUM_THREADS"] = str(threads)
    checkpointing = _checkpoint_variables(checkpoint_every, resume)
    environment.update(checkpointing)
    forwarded = tuple(name for name in (DEVICES_VARIABLE, "OMP_NUM_THREADS", *checkpointing) if name in environment)
    command = [str(executable)] if ranks is None else launch_command(executable, ranks, launcher, forwarded)
    used = usable_devices(scalars["nX"], all_devices) if scalars else None
    # A run carried on from a checkpoint keeps the frame layout genout.dat was begun with.
    waiting = read_checkpoint(directory) if resume else None
    record = {
        "devices": {"requested": all_devices, "used": used,
                    "frame_layout": waiting.frame_layout_devices if waiting else used},
        "ranks": ranks,
        "threads": threads,
        "solver": {"path": str(executable), "sha256": file_sha256(executable), "toolkit": _toolkit_version()},
        "deck": {"scalars": scalars, "sha256": deck_fingerprint(directory)},
    }
    output_before = output_signature(directory)
    bar = _progress_bar(progress)
    record["started"] = now()
    try:
        process = subprocess.Popen(
            command, cwd=directory, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
    except FileNotFoundError as missing:
        if bar:
            bar.close()
        raise SolverNotFoundError(f"launcher {command[0]!r} not found: install an MPI (on Debian: apt-get install "
                                  f"openmpi-bin) or name the launcher with launcher=...") from missing
    stderr_chunks: list[bytes] = []
    reader = threading.Thread(target=lambda: stderr_chunks.append(process.stderr.read()), daemon=True)
    reader.start()
    stdout_chunks: list[str] = []

    def report(fraction: float) -> None:
        if bar:
            bar.update_to(fraction)
        if on_progress:
            on_progress(fraction)

    parser = _ProgressParser(report)
    timer = threading.Timer(timeout, process.kill) if timeout else None
    if timer:
        timer.start()
    interrupted = True
    try:
        while True:
            chunk = process.stdout.read1(4096)
            if not chunk:
                break
            text = chunk.decode("utf-8", errors="replace")
            stdout_chunks.append(text)
            parser.feed(text)
        process.wait()
        interrupted = timer is not None and not timer.is_alive() and process.returncode < 0
    finally:
        _stop(process)
        if timer:
            timer.cancel()
        if bar:
            bar.close()
        reader.join()
        stdout = "".join(stdout_chunks)
        stderr = b"".join(stderr_chunks).decode("utf-8", errors="replace")
        (directory / CONSOLE_FILE).write_text(stdout + ("\n--- stderr ---\n" + stderr if stderr else ""))
        record.update(ended=now(), exit_status=process.returncode,
                      outcome=_outcome(process.returncode, interrupted))
        record["message"] = last_meaningful_lines(stderr, stdout) if record["outcome"] != "finished" else ""
        written = _record_if_written(directory, record, scalars, output_before)
    returncode = process.returncode
    if interrupted:
        raise subprocess.TimeoutExpired(command, timeout, stdout, stderr)
    if returncode == STOPPED_STATUS:
        raise SolverStopped(returncode, stderr, stdout, directory)
    if returncode != 0:
        raise SolverError(returncode, stderr, stdout, directory)
    return RunOutput(stdout, stderr, directory, record if written else None)


def _stop(process: subprocess.Popen) -> None:
    """Stops the solver if it still runs, as a scheduler would, and waits for it.

    SIGTERM lets a solver that has stepped save a checkpoint before it ends;
    a KeyboardInterrupt while it saves ends it at once.
    """
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait()
    except KeyboardInterrupt:
        process.kill()
        process.wait()
        raise


def _outcome(returncode: int, interrupted: bool) -> str:
    if returncode == 0:
        return "finished"
    if returncode == STOPPED_STATUS:
        return "stopped"
    return "interrupted" if interrupted else "failed"


def _record_if_written(directory: Path, record: dict, scalars: dict, output_before) -> bool:
    """Writes the run record when the run wrote genout.dat; a refused run leaves the earlier record to its output."""
    after = output_signature(directory)
    if after is None or after == output_before or scalars is None:
        return False
    frame_bytes = 4 * scalars["ncoordsout"]
    record["frames"] = {
        "expected": -(-scalars["nT"] // scalars["modT"]) if scalars["nT"] > 0 else 0,
        "written": after[1] // frame_bytes if frame_bytes else 0,
        "values": scalars["ncoordsout"],
    }
    record["output"] = {"file": "genout.dat", "bytes": after[1], "mtime_ns": after[2]}
    try:
        write_record(directory, record)
    except OSError as problem:
        warnings.warn(f"could not write the run record in {directory}: {problem}")
        return False
    return True


def _toolkit_version() -> str | None:
    try:
        return metadata.version("quillow")
    except metadata.PackageNotFoundError:
        return None


def _checkpoint_variables(every: int | datetime.timedelta | None, resume: bool) -> dict[str, str]:
    variables = {} if resume else {"QUILLOW_RESTART": "never"}
    if every is None:
        return variables
    if isinstance(every, datetime.timedelta):
        if every.total_seconds() <= 0:
            raise ValueError(f"checkpoint_every must be a positive time, not {every}")
        variables["QUILLOW_CHECKPOINT_MINUTES"] = repr(every.total_seconds() / 60.0)
    elif isinstance(every, int) and not isinstance(every, bool) and every >= 1:
        variables["QUILLOW_CHECKPOINT_STEPS"] = str(every)
    else:
        raise ValueError(f"checkpoint_every must be a number of steps (an int of at least 1) or a "
                         f"datetime.timedelta, not {every!r}")
    return variables


class _FractionBar:
    def __init__(self):
        from tqdm.auto import tqdm

        self.bar = tqdm(total=1000, unit="‰", desc="quillow", file=sys.stderr,
                        bar_format="{desc}: {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}]")
        self.done = 0

    def update_to(self, fraction: float) -> None:
        target = int(round(fraction * 1000))
        if target > self.done:
            self.bar.update(target - self.done)
            self.done = target

    def close(self) -> None:
        self.bar.close()


def _progress_bar(enabled: bool):
    return _FractionBar() if enabled else None

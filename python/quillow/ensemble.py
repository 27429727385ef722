"""Many decks at once on Dask: one task per deck, on this machine or on a cluster.

Every deck runs the solver in its own directory on whichever worker takes
it, so the deck directories must be reachable under the same path from the
caller and from every worker (one machine, or a shared file system on a
cluster).  A deck that fails is reported with its message and tried again,
without holding up the others; a deck whose directory already holds an
intact result of the same deck is skipped, so running an interrupted
ensemble again resumes it.
"""

from __future__ import annotations

import logging
import os
import sys
import time
from collections import deque
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import Path

from .completion import is_complete
from .runner import MAX_DEVICES, run

DEFAULT_RETRIES = 1
"""Further attempts after a deck's first failure.

Dask itself already moves the tasks of a lost worker elsewhere; what is left
to retry is a passing fault of a machine or file system, while a bad deck
fails every time, so one more attempt is worth it and more are not.
"""


IN_FLIGHT_PER_THREAD = 2
"""Tasks handed to the cluster per worker thread at a time."""


@dataclass
class DeckOutcome:
    """How one deck of an ensemble ended.

    ``status`` is "ran" (the solver ran and finished), "skipped" (an intact
    result of the same deck was there already) or "failed" (after
    ``attempts`` attempts; ``message`` holds the last one's error, with the
    solver's own message when the solver failed).  ``seconds`` is the time
    the last attempt took on its worker.
    """

    directory: Path
    status: str
    message: str = ""
    attempts: int = 1
    seconds: float = 0.0
    worker: str = ""


@dataclass
class EnsembleReport:
    """Outcomes of every deck, in the order the decks were given, and the wall time (s) of the whole ensemble."""

    outcomes: list[DeckOutcome]
    seconds: float
    workers: int = 0

    @property
    def failed(self) -> list[DeckOutcome]:
        """The decks that did not finish."""
        return [o for o in self.outcomes if o.status == "failed"]

    @property
    def ok(self) -> bool:
        """True when every deck holds a finished result."""
        return not self.failed

    def count(self, status: str) -> int:
        """Number of decks that ended with ``status``."""
        return sum(o.status == status for o in self.outcomes)

    def raise_for_failures(self) -> None:
        """Raise :class:`EnsembleError` naming every failed deck and its message."""
        if self.failed:
            raise EnsembleError(self.failed)

    def __str__(self) -> str:
        return (f"{len(self.outcomes)} decks: {self.count('ran')} ran, {self.count('skipped')} skipped "
                f"(already finished), {self.count('failed')} failed, in {self.seconds:.1f} s")


class EnsembleError(RuntimeError):
    """Decks of an ensemble failed; ``outcomes`` holds each with its message."""

    def __init__(self, outcomes: list[DeckOutcome]):
        self.outcomes = outcomes
        lines = [f"{o.directory}: {_first_lines(o.message)}" for o in outcomes]
        super().__init__(f"{len(outcomes)} decks failed:\n  " + "\n  ".join(lines))


def run_many(
    decks_or_simulations,
    client=None,
    devices: int = 1,
    threads: int | None = None,
    retries: int = DEFAULT_RETRIES,
    solver: str | os.PathLike | None = None,
    progress: bool = True,
) -> EnsembleReport:
    """Run every deck of an ensemble as a Dask task; returns an :class:`EnsembleReport`, never stops at a failed deck.

    ``decks_or_simulations``: deck directories, ``(directory, simulation)``
    pairs, or a mapping of directory to simulation; a simulation is written
    into its directory by the worker that runs it.  ``client``: a
    ``distributed.Client``, a scheduler address ("tcp://host:8786"), or
    None for a local cluster of this machine with workers x threads no more
    than its cores.  ``devices``: virtual devices per run; ``threads``: host
    threads per run (default: the cores shared out among the local workers,
    1 on a given cluster, whose worker threads each run one deck).
    ``retries``: further attempts of a failed deck.  ``solver``: the solver
    executable, as seen from the workers (default: each worker finds it as
    :func:`quillow.find_solver` does).  ``progress`` shows one bar over the
    ensemble and a line for every failure.
    """
    tasks = _deck_tasks(decks_or_simulations)
    if not 1 <= devices <= MAX_DEVICES:
        raise ValueError(f"devices must be between 1 and {MAX_DEVICES}, not {devices}")
    if retries < 0:
        raise ValueError(f"retries must not be negative, not {retries}")
    if threads is not None and threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    solver = None if solver is None else Path(solver).resolve()
    started = time.monotonic()
    if not tasks:
        return EnsembleReport([], 0.0)
    with ExitStack() as stack:
        client, threads = _connect(stack, client, threads, len(tasks))
        workers = len(client.scheduler_info().get("workers", {}))
        bar = _ensemble_bar(len(tasks), progress)
        if bar is not None:
            stack.callback(bar.close)
        outcomes = _run_tasks(client, tasks, dict(devices=devices, threads=threads, solver=solver), retries, bar)
    return EnsembleReport(outcomes, time.monotonic() - started, workers)


@dataclass
class _DeckTask:
    directory: Path
    simulation: object = None


def _deck_tasks(decks_or_simulations) -> list[_DeckTask]:
    items = decks_or_simulations.items() if isinstance(decks_or_simulations, dict) else decks_or_simulations
    tasks = []
    for item in items:
        if isinstance(item, (str, os.PathLike)):
            task = _DeckTask(Path(item).resolve())
            if not task.directory.is_dir():
                raise FileNotFoundError(f"deck directory {task.directory} does not exist: give existing deck "
                                        "directories, or (directory, simulation) pairs to have the decks written")
        else:
            directory, simulation = item
            task = _DeckTask(Path(directory).resolve(), simulation)
        tasks.append(task)
    seen = set()
    for task in tasks:
        if task.directory in seen:
            raise ValueError(f"deck directory {task.directory} is given twice: every deck needs its own directory")
        seen.add(task.directory)
    return tasks


def available_cores() -> int:
    """Cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _connect(stack: ExitStack, client, threads: int | None, decks: int):
    """The client to submit to and the host threads per run; a local cluster or connection is closed with ``stack``."""
    from distributed import Client, LocalCluster

    if isinstance(client, str):
        return stack.enter_context(Client(client)), threads or 1
    if client is not None:
        return client, threads or 1
    cores = available_cores()
    workers = max(1, min(decks, cores // (threads or 1)))
    threads = threads or max(1, cores // workers)
    # Worker processes rather than threads: on Ctrl-C they end, and the solvers they started end with them.
    # Its web server on a free local port, so that several ensembles (or other Dask clusters) can run side by side.
    try:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
    except RuntimeError as problem:
        raise RuntimeError(
            f"the local Dask workers did not start ({problem}); they are new Python processes that import the "
            "calling script, so a script must call run_many under 'if __name__ == \"__main__\":'"
        ) from problem
    stack.enter_context(cluster)
    return stack.enter_context(Client(cluster)), threads


def _run_tasks(client, tasks: list[_DeckTask], options: dict, retries: int, bar) -> list[DeckOutcome]:
    from distributed import as_completed

    attempts = [0] * len(tasks)
    outcomes: list[DeckOutcome | None] = [None] * len(tasks)
    waiting = deque(range(len(tasks)))
    submitted = {}
    pending = as_completed()

    def submit_while_workers_are_short() -> None:
        # A simulation travels with its task and stays in a worker's memory until the task ends: a few tasks per
        # worker thread keep every worker busy without holding the whole ensemble's media at once.
        limit = max(IN_FLIGHT_PER_THREAD * sum(client.nthreads().values()), IN_FLIGHT_PER_THREAD)
        while waiting and len(submitted) < limit:
            index = waiting.popleft()
            attempts[index] += 1
            task = tasks[index]
            simulation = task.simulation
            if simulation is not None:
                # Sent to a worker directly, beside the task graph rather than through the scheduler.
                simulation = client.scatter(simulation, hash=False)
            future = client.submit(run_deck, task.directory, simulation, **options, pure=False,
                                   key=f"quillow-deck-{index}-{attempts[index]}")
            submitted[future.key] = index
            pending.add(future)

    submit_while_workers_are_short()
    try:
        for future in pending:
            index = submitted.pop(future.key)
            outcome = _outcome_of(future, tasks[index].directory)
            outcome.attempts = attempts[index]
            future.release()
            if outcome.status == "failed" and attempts[index] <= retries:
                _say(bar, f"{outcome.directory}: attempt {attempts[index]} of {retries + 1} failed, trying again: "
                          f"{_first_lines(outcome.message)}")
                waiting.appendleft(index)
            else:
                if outcome.status == "failed":
                    _say(bar, f"{outcome.directory}: failed after {attempts[index]} attempts: "
                              f"{_first_lines(outcome.message, 8)}")
                outcomes[index] = outcome
                _advance(bar, outcomes)
            submit_while_workers_are_short()
    except BaseException:
        # Decks not started yet never start; on a cluster of one's own, decks already running finish by themselves.
        client.cancel(list(pending.futures))
        raise
    return outcomes


def _advance(bar, outcomes: list[DeckOutcome | None]) -> None:
    if bar is None:
        return
    bar.update(1)
    bar.set_postfix(failed=sum(o is not None and o.status == "failed" for o in outcomes),
                    skipped=sum(o is not None and o.status == "skipped" for o in outcomes), refresh=True)


def _outcome_of(future, directory: Path) -> DeckOutcome:
    try:
        return future.result()
    except Exception as problem:  # a lost worker or a task that could not be sent: the deck failed, not the ensemble
        return DeckOutcome(directory, "failed", f"{type(problem).__name__}: {problem}")


def run_deck(directory: Path, simulation, devices: int, threads: int, solver) -> DeckOutcome:
    """One task of an ensemble, on a worker: write the deck if given a simulation, then run it unless finished.

    Every error becomes a failed outcome with its message, so the ensemble
    goes on and reports it.
    """
    started = time.monotonic()
    worker = _worker_name()
    try:
        if simulation is not None:
            simulation.write(directory)
        if is_complete(directory):
            return DeckOutcome(directory, "skipped", worker=worker)
        run(directory, devices=devices, threads=threads, solver=solver, progress=False)
        return DeckOutcome(directory, "ran", seconds=time.monotonic() - started, worker=worker)
    except Exception as problem:  # reported per deck; the other decks go on
        return DeckOutcome(directory, "failed", f"{type(problem).__name__}: {problem}",
                           seconds=time.monotonic() - started, worker=worker)


def _worker_name() -> str:
    from distributed import get_worker

    try:
        return str(get_worker().address)
    except ValueError:
        return ""


def _first_lines(message: str, lines: int = 3) -> str:
    kept = [line for line in message.strip().splitlines() if line.strip()]
    return " | ".join(kept[:lines]) + (" | ..." if len(kept) > lines else "")


def _say(bar, line: str) -> None:
    if bar is not None:
        bar.write(line, file=sys.stderr)


def _ensemble_bar(total: int, enabled: bool):
    if not enabled:
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="deck", desc="quillow ensemble", file=sys.stderr,
                bar_format="{desc}: {n_fmt}/{total_fmt} decks |{bar}| [{elapsed}<{remaining}]{postfix}")

"""Command line: check, summarise and run decks, one or many.

    python -m quillow check DECK [--devices N] [--exact]
                                                   summary, errors and warnings (exit 1 on errors)
    python -m quillow run DECK [--devices N]       run the solver with a progress bar
        [--checkpoint-every STEPS | --checkpoint-minutes MINUTES] [--from-start]
                                                   checkpoints on a schedule (a stop by SIGTERM or
                                                   SIGINT saves one anyway, exit status 75); a run
                                                   carries on from a checkpoint unless --from-start
        [--ranks N [--launcher CMD]]               as N MPI processes of --devices devices each
    python -m quillow run-many DECK... [--scheduler ADDRESS] [--devices N] [--threads N] [--retries N]
                                                   run an ensemble on Dask, skipping decks already finished
                                                   (exit 1 when a deck failed)
"""

from __future__ import annotations

import argparse
import datetime
import sys

from .checkpoint import STOPPED_STATUS
from .checks import check_deck_directory, summarize
from .deck import Deck
from .ensemble import DEFAULT_RETRIES, run_many
from .runner import MAX_DEVICES, SolverError, SolverStopped, run


def main(argv: list[str] | None = None) -> int:
    """Entry point; returns the exit status (0 fine, 1 bad deck or failed run, 75 stopped with a checkpoint)."""
    parser = argparse.ArgumentParser(prog="python -m quillow", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    for name, text in (("check", "summarise and validate a deck"), ("run", "run the solver on a deck")):
        command = commands.add_parser(name, help=text)
        command.add_argument("deck", help="deck directory")
        command.add_argument("--devices", type=int, default=1, help="virtual devices, 1 to 8")
    run_command = commands.choices["run"]
    run_command.add_argument("--solver", help="solver executable")
    schedule = run_command.add_mutually_exclusive_group()
    schedule.add_argument("--checkpoint-every", type=int, metavar="STEPS", help="save a checkpoint every STEPS steps")
    schedule.add_argument("--checkpoint-minutes", type=float, metavar="MINUTES",
                          help="save a checkpoint every MINUTES minutes of wall time")
    run_command.add_argument("--from-start", action="store_true",
                             help="run from step 0 even where a checkpoint is")
    run_command.add_argument("--ranks", type=int,
                             help="run as this many MPI processes (a solver built with QUILLOW_MPI)")
    run_command.add_argument("--launcher", help="MPI launcher with its options (default: mpirun), "
                             "e.g. \"srun --mpi=pmix\"")
    ensemble = commands.add_parser(
        "run-many", help="run many decks as Dask tasks",
        description="Run every deck as a Dask task, on a local cluster of this machine or on the cluster "
                    "behind --scheduler (the deck directories must be on a file system all workers share). "
                    "Decks that already hold a finished result of the same deck are skipped.")
    ensemble.add_argument("decks", nargs="+", metavar="DECK", help="deck directories")
    ensemble.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler address, e.g. tcp://host:8786 "
                          "(default: a local cluster sized to this machine's cores)")
    ensemble.add_argument("--devices", type=int, default=1, help="virtual devices per deck, 1 to 8")
    ensemble.add_argument("--threads", type=int, help="host threads per deck")
    ensemble.add_argument("--retries", type=int, default=DEFAULT_RETRIES,
                          help=f"further attempts of a failed deck (default {DEFAULT_RETRIES})")
    ensemble.add_argument("--solver", help="solver executable, as the workers see it")
    commands.choices["check"].add_argument("--exact", action="store_true", default=None,
                                           help="the time step's limit from the step operator's eigenvalue, even where "
                                                "the cheap bound accepts it (slower; for voxel maps)")
    arguments = parser.parse_args(argv)

    if not 1 <= arguments.devices <= MAX_DEVICES:
        parser.error(f"--devices must be between 1 and {MAX_DEVICES}, not {arguments.devices}")
    if arguments.command == "run-many":
        return _run_many(arguments)
    try:
        if arguments.command == "check":
            report = check_deck_directory(arguments.deck, arguments.devices, arguments.exact)
            if report.ok:
                print(summarize(Deck.read(arguments.deck), arguments.devices))
            print(report)
            return 0 if report.ok else 1
        every = arguments.checkpoint_every
        if arguments.checkpoint_minutes is not None:
            every = datetime.timedelta(minutes=arguments.checkpoint_minutes)
        run(arguments.deck, devices=arguments.devices, solver=arguments.solver, checkpoint_every=every,
            resume=not arguments.from_start, ranks=arguments.ranks, launcher=arguments.launcher)
    except SolverStopped as stopped:
        print(stopped, file=sys.stderr)
        return STOPPED_STATUS
    except (ValueError, OSError, SolverError) as problem:
        # DeckError is a ValueError, SolverNotFoundError an OSError.
        print(problem, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted; the solver was stopped, saving a checkpoint if it had begun stepping: run again to "
              "carry on", file=sys.stderr)
        return 130
    return 0


def _run_many(arguments) -> int:
    try:
        report = run_many(arguments.decks, client=arguments.scheduler, devices=arguments.devices,
                          threads=arguments.threads, retries=arguments.retries, solver=arguments.solver)
    except (FileNotFoundError, ValueError, OSError, RuntimeError) as problem:
        print(problem, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted: decks that finished keep their results and are skipped when run again", file=sys.stderr)
        return 130
    for outcome in report.failed:
        print(f"failed: {outcome.directory} ({outcome.attempts} attempts): {outcome.message}", file=sys.stderr)
    print(report)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())

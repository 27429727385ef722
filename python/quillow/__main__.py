"""Command line: check, summarise, run and plot decks.

    python -m quillow check DECK [--devices N]     summary, errors and warnings (exit 1 on errors)
    python -m quillow run DECK [--devices N]       run the solver with a progress bar
        [--checkpoint-every STEPS | --checkpoint-minutes MINUTES] [--from-start]
                                                  checkpoints on a schedule (a stop by SIGTERM or
                                                  SIGINT saves one anyway, exit status 75); a run
                                                  carries on from a checkpoint unless --from-start
"""

from __future__ import annotations

import argparse
import datetime
import sys

from .checkpoint import STOPPED_STATUS
from .checks import check_deck_directory, summarize
from .deck import Deck, DeckError
from .runner import SolverError, SolverNotFoundError, SolverStopped, run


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
    arguments = parser.parse_args(argv)

    if arguments.command == "check":
        report = check_deck_directory(arguments.deck, arguments.devices)
        if report.ok:
            print(summarize(Deck.read(arguments.deck), arguments.devices))
        print(report)
        return 0 if report.ok else 1
    every = arguments.checkpoint_every
    if arguments.checkpoint_minutes is not None:
        every = datetime.timedelta(minutes=arguments.checkpoint_minutes)
    try:
        run(arguments.deck, devices=arguments.devices, solver=arguments.solver, checkpoint_every=every,
            resume=not arguments.from_start)
    except SolverStopped as stopped:
        print(stopped, file=sys.stderr)
        return STOPPED_STATUS
    except (DeckError, SolverError, SolverNotFoundError, ValueError) as problem:
        print(problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

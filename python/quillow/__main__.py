"""Command line: check, summarise, run and plot decks.

    python -m quillow check DECK [--devices N]     summary, errors and warnings (exit 1 on errors)
    python -m quillow run DECK [--devices N]       run the solver with a progress bar
"""

from __future__ import annotations

import argparse
import sys

from .checks import check_deck_directory, summarize
from .deck import Deck
from .runner import MAX_DEVICES, SolverError, run


def main(argv: list[str] | None = None) -> int:
    """Entry point; returns the exit status (0 fine, 1 bad deck or failed run)."""
    parser = argparse.ArgumentParser(prog="python -m quillow", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    for name, text in (("check", "summarise and validate a deck"), ("run", "run the solver on a deck")):
        command = commands.add_parser(name, help=text)
        command.add_argument("deck", help="deck directory")
        command.add_argument("--devices", type=int, default=1, help="virtual devices, 1 to 8")
    commands.choices["run"].add_argument("--solver", help="solver executable")
    arguments = parser.parse_args(argv)

    if not 1 <= arguments.devices <= MAX_DEVICES:
        parser.error(f"--devices must be between 1 and {MAX_DEVICES}, not {arguments.devices}")
    try:
        if arguments.command == "check":
            report = check_deck_directory(arguments.deck, arguments.devices)
            if report.ok:
                print(summarize(Deck.read(arguments.deck), arguments.devices))
            print(report)
            return 0 if report.ok else 1
        run(arguments.deck, devices=arguments.devices, solver=arguments.solver)
    except (ValueError, OSError, SolverError) as problem:
        # DeckError is a ValueError, SolverNotFoundError an OSError.
        print(problem, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted; the solver was stopped", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())

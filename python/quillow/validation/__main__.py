"""python -m quillow.validation [CASE ...] [--directory DIR] [--solver PATH] [--threads N] [--markdown]

Runs the physics validation cases (all by default), prints the table of
measured figures and exits with status 1 when any figure is out of bounds.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

from . import CASES, Context, format_table


def main(arguments=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillow.validation", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", metavar="CASE", help=f"cases to run: {', '.join(CASES)} (default: all)")
    parser.add_argument("--directory", type=Path, help="keep the decks and results here (default: a temporary directory)")
    parser.add_argument("--solver", help="solver executable (default: found automatically)")
    parser.add_argument("--threads", type=int, default=1, help="host threads per solver run (default 1)")
    parser.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    options = parser.parse_args(arguments)
    unknown = [name for name in options.cases if name not in CASES]
    if unknown:
        parser.error(f"unknown case {unknown[0]!r}: choose from {', '.join(CASES)}")
    names = options.cases or list(CASES)
    with tempfile.TemporaryDirectory(prefix="quillow-validation-") as scratch:
        context = Context(options.directory or Path(scratch), options.solver, options.threads)
        figures = []
        for name in names:
            start = time.monotonic()
            figures += CASES[name](context)
            print(f"{name}: {time.monotonic() - start:.1f} s", file=sys.stderr)
    print(format_table(figures, options.markdown))
    failures = [figure for figure in figures if not figure.passed]
    for figure in failures:
        print(figure.describe(), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

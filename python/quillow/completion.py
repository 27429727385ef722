"""Whether a deck directory already holds the complete result of the deck it holds now.

The run record (``quillow-run.json``, :mod:`quillow.run_record`) that
``q.run`` leaves beside ``genout.dat`` keeps a fingerprint of the deck files
and the output's size and time.  A result counts as finished while the record
says its run finished, the deck files still have that fingerprint and
``genout.dat`` is still the file the run wrote, holding every frame the deck
asks for: an edited deck, a truncated, replaced or missing output, or a run
that failed or never ended all count as unfinished.
"""

from __future__ import annotations

import math
import os

from .deck import FLOAT, DeckError, read_scalars
from .run_record import deck_fingerprint, describes_output, read_record


def expected_output_bytes(directory: str | os.PathLike) -> int:
    """Size of a complete ``genout.dat`` for the deck in ``directory``: one frame every modT of nT steps."""
    scalars = read_scalars(directory)
    frames = math.ceil(max(scalars["nT"], 0) / max(scalars["modT"], 1))
    return frames * scalars["ncoordsout"] * FLOAT.itemsize


def is_complete(directory: str | os.PathLike) -> bool:
    """True when ``directory`` holds an intact result of exactly its current deck."""
    record = read_record(directory)
    if record is None or record.get("outcome") != "finished" or not describes_output(record, directory):
        return False
    try:
        expected = expected_output_bytes(directory)
    except (OSError, DeckError):
        return False
    return (
        record.get("output", {}).get("bytes") == expected
        and record.get("deck", {}).get("sha256") == deck_fingerprint(directory)
    )

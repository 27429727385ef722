"""Whether a deck directory already holds the complete result of the deck it holds now.

The run record (``quillow-run.json``, :mod:`quillow.run_record`) that
``q.run`` leaves beside ``genout.dat`` keeps a fingerprint of the deck files
and the output's size and time.  A result counts as finished while the record
says its run finished, the deck files still have that fingerprint,
``genout.dat`` is still the file the run wrote, holding every frame the deck
asks for, and every field record the deck asks for is there whole: an edited
deck, a truncated, replaced or missing output, or a run that failed or never
ended all count as unfinished.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

from .deck import FLOAT, DeckError, read_scalars
from .field_records import FIELD_RECORDS_FILE, FieldRecords, file_problems
from .run_record import deck_fingerprint, describes_output, read_record


def expected_output_bytes(directory: str | os.PathLike) -> int:
    """Size of a complete ``genout.dat`` for the deck in ``directory``: one frame every modT of nT steps."""
    scalars = read_scalars(directory)
    frames = math.ceil(max(scalars["nT"], 0) / max(scalars["modT"], 1))
    return frames * scalars["ncoordsout"] * FLOAT.itemsize


def field_records_whole(directory: str | os.PathLike) -> bool:
    """True when every map the deck's field_records.dat asks for is there with the size of its region."""
    directory = Path(directory)
    path = directory / FIELD_RECORDS_FILE
    if not path.exists():
        return True
    if not path.is_file():
        return False
    values = np.fromfile(path, dtype="<i4")
    if file_problems(values):
        return False
    scalars = read_scalars(directory)
    records = FieldRecords.from_values(values, scalars["nX"], scalars["nY"])
    columns, rows = records.shape
    maps = [directory / f"{name}.dat" for name in records.maps]
    return all(m.is_file() and m.stat().st_size == columns * rows * FLOAT.itemsize for m in maps)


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
        and field_records_whole(directory)
    )

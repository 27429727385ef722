"""Whether a deck directory already holds the complete result of the deck it holds now.

After a successful run a small record beside ``genout.dat`` keeps a
fingerprint of the deck files and the size of the output.  A result counts
as finished while the deck files still have that fingerprint and
``genout.dat`` still holds every frame the deck asks for, and every field
record the deck asks for is there whole: an edited deck, a truncated or
missing output, or a run that never ended all count as unfinished.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
from pathlib import Path

import numpy as np

from .deck import ARRAY_FILES, FLOAT, SCALAR_FILES, DeckError, read_scalars
from .field_records import FIELD_RECORDS_FILE, FieldRecords, file_problems
from .results import OUTPUT_FILE

COMPLETION_FILE = "quillow-finished.json"


def deck_fingerprint(directory: str | os.PathLike) -> str:
    """SHA-256 over the name and bytes of every deck file present in ``directory``, in the solver's reading order."""
    directory = Path(directory)
    digest = hashlib.sha256()
    for name in [name for name, _ in SCALAR_FILES + ARRAY_FILES] + [Path(FIELD_RECORDS_FILE).stem]:
        path = directory / f"{name}.dat"
        if not path.is_file():
            continue
        digest.update(f"{name}.dat {path.stat().st_size}\n".encode())
        with path.open("rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    return digest.hexdigest()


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
    values = np.fromfile(path, dtype="<i4")
    if file_problems(values):
        return False
    scalars = read_scalars(directory)
    records = FieldRecords.from_values(values, scalars["nX"], scalars["nY"])
    columns, rows = records.shape
    maps = [directory / f"{name}.dat" for name in records.maps]
    return all(m.is_file() and m.stat().st_size == columns * rows * FLOAT.itemsize for m in maps)


def record_completion(directory: str | os.PathLike) -> None:
    """Note that the run in ``directory`` has just ended well (written whole or not at all)."""
    directory = Path(directory)
    record = {
        "deck_fingerprint": deck_fingerprint(directory),
        "output_bytes": (directory / OUTPUT_FILE).stat().st_size,
    }
    partial = directory / (COMPLETION_FILE + ".partial")
    partial.write_text(json.dumps(record, indent=1))
    os.replace(partial, directory / COMPLETION_FILE)


def forget_completion(directory: str | os.PathLike) -> None:
    """Drop the record before a new run, so that a run that never ends leaves no claim of a finished result."""
    (Path(directory) / COMPLETION_FILE).unlink(missing_ok=True)


def is_complete(directory: str | os.PathLike) -> bool:
    """True when ``directory`` holds an intact result of exactly its current deck."""
    directory = Path(directory)
    try:
        record = json.loads((directory / COMPLETION_FILE).read_text())
        output_bytes = (directory / OUTPUT_FILE).stat().st_size
        expected = expected_output_bytes(directory)
    except (OSError, ValueError, DeckError):
        return False
    if not isinstance(record, dict):
        return False
    return (
        record.get("output_bytes") == output_bytes == expected
        and record.get("deck_fingerprint") == deck_fingerprint(directory)
        and field_records_whole(directory)
    )

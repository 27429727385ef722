"""The run record: how the deck in a directory was last run, kept beside its ``genout.dat``.

``q.run`` writes ``quillow-run.json`` once the solver has ended and
``genout.dat`` was written by it (a run the solver refused before opening
the file leaves the earlier record, which still describes the earlier
output).  ``Results.load`` reads it for the receiver order and to tell a
complete output from an interrupted, failed or stale one.

Schema (``"format": "quillow-run"``, ``"version": 1``), all keys present:

``started``, ``ended``
    ISO 8601 times (UTC) at which the solver was started and found ended.
``outcome``
    ``"finished"`` (exit status 0), ``"stopped"`` (stopped by a signal with
    a checkpoint saved: running the deck again carries on), ``"failed"``
    (any other non-zero exit status, or ended by a signal) or
    ``"interrupted"`` (the caller ended the run early, by an exception,
    KeyboardInterrupt or a timeout, and no checkpoint was saved).
``exit_status``
    The solver's exit status; negative: the signal that ended it.
``message``
    The solver's last meaningful lines when it did not finish, else ``""``.
``devices``
    ``{"requested": n, "used": m, "frame_layout": k}``: devices asked for,
    those the solver splits the grid between (fewer when the grid is
    narrow), and those whose layout the frames of ``genout.dat`` follow: the
    devices of the run that began it, when this one carried on from a
    checkpoint.
``threads``
    Host threads asked for (OMP_NUM_THREADS), or null for the default.
``solver``
    ``{"path": ..., "sha256": ..., "toolkit": ...}``: the executable, a hash
    of it, and the version of this package (null when not installed).
``deck``
    ``{"scalars": {...}, "sha256": ...}``: the thirteen scalars and a
    fingerprint of the deck's files as they were when the run started: the
    SHA-256 over each deck file's name, size and content in reading order,
    field_records.dat last.
    Two runs of the same deck have the same fingerprint.
``frames``
    ``{"expected": n, "written": m, "values": k}``: frames the deck asks
    for, whole frames in ``genout.dat`` after the run, values per frame.
``output``
    ``{"file": "genout.dat", "bytes": n, "mtime_ns": t}``: size and
    modification time of the output after the run, which tell whether the
    file is still the one the record describes.

Readers ignore keys they do not know, so later versions may add keys (field
records, checkpoints, ensemble bookkeeping) without changing ``version``;
``version`` changes only when a key's meaning does.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
from pathlib import Path

from .deck import ARRAY_FILES, SCALAR_FILES
from .field_records import FIELD_RECORDS_FILE

RECORD_FILE = "quillow-run.json"
RECORD_FORMAT = "quillow-run"
RECORD_VERSION = 1
OUTPUT_FILE = "genout.dat"


def now() -> str:
    """The current time in the record's form."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def file_sha256(path: Path) -> str:
    """SHA-256 of the file at ``path``, read in pieces."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def deck_fingerprint(directory: str | os.PathLike) -> str:
    """SHA-256 over every deck file's name, size and content, in reading order, field_records.dat last (absent
    files count as absent)."""
    directory = Path(directory)
    digest = hashlib.sha256()
    for file in [f"{name}.dat" for name, _ in SCALAR_FILES + ARRAY_FILES] + [FIELD_RECORDS_FILE]:
        path = directory / file
        if not path.is_file():
            digest.update(f"{file} absent\n".encode())
            continue
        digest.update(f"{file} {path.stat().st_size}\n".encode())
        with open(path, "rb") as file:
            for piece in iter(lambda: file.read(1 << 20), b""):
                digest.update(piece)
    return digest.hexdigest()


def output_signature(directory: str | os.PathLike) -> tuple[int, int, int] | None:
    """(inode, size, mtime_ns) of the output, None when there is none: tells whether a run wrote it."""
    try:
        status = (Path(directory) / OUTPUT_FILE).stat()
    except OSError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


def write_record(directory: str | os.PathLike, record: dict) -> Path:
    """Write ``record`` (with format and version added) as the directory's run record, replacing it whole."""
    path = Path(directory) / RECORD_FILE
    partial = path.with_name(path.name + ".partial")
    partial.write_text(json.dumps({"format": RECORD_FORMAT, "version": RECORD_VERSION, **record}, indent=1))
    os.replace(partial, path)
    return path


def read_record(directory: str | os.PathLike) -> dict | None:
    """The run record of ``directory``; None when there is none, or it is unreadable or of another format."""
    path = Path(directory) / RECORD_FILE
    try:
        record = json.loads(path.read_text())
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("format") != RECORD_FORMAT:
        return None
    return record


def describes_output(record: dict, directory: str | os.PathLike) -> bool:
    """True when the output in ``directory`` is still the file the record was written for."""
    signature = output_signature(directory)
    output = record.get("output", {})
    return signature is not None and (signature[1], signature[2]) == (output.get("bytes"), output.get("mtime_ns"))

"""Checkpoints of the solver, as the toolkit sees them: how far a stopped run got.

A run stopped by SIGTERM or SIGINT (a scheduler's time limit, Ctrl-C) saves
``quillow-checkpoint.bin`` in its deck directory and ends with exit status
:data:`STOPPED_STATUS`; the next run in that directory carries on from it.
The solver removes the checkpoint once the run is complete.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

CHECKPOINT_FILE = "quillow-checkpoint.bin"
STOPPED_STATUS = 75

_TAG = b"quillow-ckpt-v1\n"
# After the tag: deck and build fingerprints, nX, nY, nT, the next step, the
# devices of the frame layout, the frames of genout.dat covered.
_HEADER = np.dtype([("deck", "=u8"), ("build", "=u8"), ("nX", "=i4"), ("nY", "=i4"), ("nT", "=i4"),
                    ("next_step", "=i4"), ("frame_layout_devices", "=i4"), ("frames", "=i8")])


@dataclass(frozen=True)
class Checkpoint:
    """Where a stopped run stands: ``steps_done`` of ``steps``, the first ``frames`` frames of genout.dat
    written, laid out as on ``frame_layout_devices`` devices."""

    steps_done: int
    steps: int
    frames: int
    frame_layout_devices: int


def read_checkpoint(directory: str | os.PathLike) -> Checkpoint | None:
    """The checkpoint waiting in the deck ``directory``, or None when there is none (or it is not one)."""
    path = Path(directory) / CHECKPOINT_FILE
    try:
        with open(path, "rb") as file:
            start = file.read(len(_TAG) + _HEADER.itemsize)
    except FileNotFoundError:
        return None
    if len(start) < len(_TAG) + _HEADER.itemsize or not start.startswith(_TAG):
        return None
    header = np.frombuffer(start[len(_TAG):], dtype=_HEADER)[0]
    return Checkpoint(int(header["next_step"]), int(header["nT"]), int(header["frames"]),
                      int(header["frame_layout_devices"]))

"""Reading a run back: ``genout.dat`` as frames in the user's receiver order, with their times, and the field records."""

from __future__ import annotations

import json
import os
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .checkpoint import CHECKPOINT_FILE, read_checkpoint
from .deck import INT, DeckError, file_kind, read_scalars
from .field_records import FIELD_RECORDS_FILE, RECORD_BITS, FieldRecords, file_problems
from .run_record import OUTPUT_FILE, RECORD_FILE, describes_output, read_record
from .simulation import DESCRIPTION_FILE
from .split import device_shares, usable_devices

LAYOUT_SCALARS = ("nX", "nY", "nT", "modT", "dT", "ncoordsout")
"""Scalars that decide what the frames of genout.dat mean: a change since the run makes the output stale."""


def frame_positions(outc: np.ndarray, nX: int, nY: int, devices: int = 1) -> np.ndarray:
    """Column of each output point in a frame of ``genout.dat``, or -1 for a point no device samples.

    Devices write their shares one after the other, each in the order of the
    output list, so the layout depends on the device count unless the list
    is sorted by column.  Points sampled by no device leave zeros at the end
    of each frame.  A grid too narrow for ``devices`` (16 columns each) runs
    on fewer, as the solver does.
    """
    devices = usable_devices(nX, devices)
    outc = np.asarray(outc).reshape(-1, 2)
    positions = np.full(len(outc), -1, dtype=np.int64)
    next_slot = 0
    for start, end in device_shares(nX, devices):
        mine = np.flatnonzero((outc[:, 0] >= start) & (outc[:, 0] < end) & (outc[:, 1] < nY))
        positions[mine] = next_slot + np.arange(len(mine))
        next_slot += len(mine)
    return positions


def read_frames(path: str | os.PathLike, receivers: int) -> np.ndarray:
    """Raw frames of ``genout.dat`` as float32 (frames, receivers); a trailing partial frame is dropped with a warning."""
    values = np.fromfile(path, dtype="<f4")
    if receivers == 0:
        return np.zeros((0, 0), dtype=np.float32)
    complete = values.size // receivers
    if complete * receivers != values.size:
        warnings.warn(f"{path}: {values.size - complete * receivers} values of an incomplete last frame ignored")
    return values[: complete * receivers].reshape(complete, receivers)


@dataclass
class FieldMap:
    """One whole-field record: ``values`` of shape (nx, ny), indexed [i, j] like the grid, in Pa for
    pressure maps and m/s for velocity maps, at the coordinates ``x`` (nx,) and ``y`` (ny,) in m.

    The velocity maps sit half a grid spacing off the pressure points, where
    the scheme keeps them: ux_final at x + dX/2, uy_final at y + dX/2.  The
    map behaves as its numpy array (``np.max(field)``, ``field.values[i, j]``).
    """

    name: str
    values: np.ndarray
    x: np.ndarray
    y: np.ndarray

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)

    @property
    def shape(self) -> tuple[int, int]:
        """(nx, ny)."""
        return self.values.shape

    def at(self, position) -> float:
        """The value at the map point nearest ``position`` (x, y) in m."""
        i = int(np.argmin(np.abs(self.x - position[0])))
        j = int(np.argmin(np.abs(self.y - position[1])))
        return float(self.values[i, j])


@dataclass
class Results:
    """Pressure recorded by a run, in the order the receivers were described.

    ``pressure`` has shape (frames, receivers) in Pa; ``times`` the time (s)
    of each frame: the frame of step t holds the pressure at (t + 1) dt.
    ``groups`` maps a receiver group name to its columns of ``pressure`` and
    the shape of its image; ``scalars`` holds the deck's thirteen scalars
    and ``outc`` its output points (n, 2) in file order.  ``complete`` tells
    whether genout.dat holds every frame of the run, as after a run from
    start to end or one carried on from a checkpoint to the end; a run
    stopped with a checkpoint is not complete until it is run again.
    ``origin`` (m) and ``spacing`` (m) place grid point (i, j) at origin +
    spacing (i, j): from the description written with the deck, else (0, 0)
    and dX.
    """

    pressure: np.ndarray
    times: np.ndarray
    groups: dict
    scalars: dict
    outc: np.ndarray
    directory: Path
    complete: bool = True
    origin: tuple[float, float] = (0.0, 0.0)
    spacing: float | None = None

    @classmethod
    def load(cls, directory: str | os.PathLike, devices: int | None = None) -> "Results":
        """Read ``genout.dat`` of the deck in ``directory``.

        With the receiver description written by this package the columns
        follow the described groups; otherwise they follow the deck's
        output list, laid out as the devices of the run wrote them: as the
        run record (quillow-run.json) says (for a run carried on from a
        checkpoint: the devices it began on), else as ``devices`` devices
        (default 1) would.  Warns when the run stopped with a checkpoint and
        waits to be carried on, and when genout.dat holds fewer whole frames
        than the deck asks for otherwise (an interrupted or failed run),
        saying which; more frames, or a deck whose sizes changed since the
        recorded run (stale output), raise ValueError.
        """
        directory = Path(directory)
        scalars = read_scalars(directory)
        count = scalars["ncoordsout"]
        for name in ("outc.dat", OUTPUT_FILE):
            kind = file_kind(directory / name)
            if kind is not None:
                raise DeckError([f"{name}: is {kind}, not a regular file"])
        outc = np.fromfile(directory / "outc.dat", dtype=INT, count=2 * count)
        if outc.size < 2 * count:
            raise DeckError([f"outc.dat: holds {outc.size} values, needs {2 * count}"])
        outc = outc.reshape(count, 2).astype(np.int32)
        record = _matching_record(directory, scalars)
        devices = _devices_of(record, devices, scalars["nX"])
        raw = read_frames(directory / OUTPUT_FILE, count)
        stopped = read_checkpoint(directory)
        if stopped is not None:
            warnings.warn(f"{directory}: the run stopped after {stopped.steps_done} of {stopped.steps} steps and "
                          f"waits in {CHECKPOINT_FILE} to be carried on; genout.dat holds its first {raw.shape[0]} "
                          f"frames. Run the deck again to finish it.")
        else:
            _check_frame_count(raw.shape[0], scalars, record)
        # A frame every modT steps from step 0; without receivers the frames are empty and cannot be counted.
        all_frames = -(-max(scalars["nT"], 0) // max(scalars["modT"], 1))
        complete = stopped is None and (count == 0 or raw.shape[0] == all_frames)
        positions = frame_positions(outc, scalars["nX"], scalars["nY"], devices)
        in_list_order = np.zeros((raw.shape[0], count), dtype=np.float32)
        sampled = positions >= 0
        in_list_order[:, sampled] = raw[:, positions[sampled]]
        frame_steps = np.arange(raw.shape[0]) * scalars["modT"]
        times = (frame_steps + 1) * float(scalars["dT"])
        groups = {}
        origin, spacing = (0.0, 0.0), float(scalars["dX"])
        description = directory / DESCRIPTION_FILE
        if description.exists():
            described = json.loads(description.read_text())
            origin, spacing = tuple(described["origin"]), float(described["spacing"])
            for entry in described["receivers"]:
                groups[entry["name"]] = {
                    "columns": np.asarray(entry["frame_index"], dtype=np.int64),
                    "shape": tuple(entry["shape"]),
                    "kind": entry["kind"],
                    "x": None if entry["x"] is None else np.asarray(entry["x"]),
                    "y": None if entry["y"] is None else np.asarray(entry["y"]),
                }
        else:
            groups["outc"] = {"columns": np.arange(count), "shape": (count,), "kind": "points", "x": None, "y": None}
        return cls(in_list_order.astype(np.float64), times, groups, scalars, outc, directory, complete, origin,
                   spacing)

    @property
    def sampling_interval(self) -> float:
        """Time (s) between frames."""
        return float(self.scalars["dT"]) * self.scalars["modT"]

    def traces(self, name: str) -> np.ndarray:
        """Pressure (Pa) of receiver group ``name``: (frames,) + the group's shape."""
        group = self.groups[name]
        return self.pressure[:, group["columns"]].reshape((-1,) + group["shape"])

    def peak_pressure(self, name: str) -> np.ndarray:
        """Largest |p| (Pa) over time, per receiver of group ``name`` (an image for a region)."""
        return np.max(np.abs(self.traces(name)), axis=0)

    def peak_positive(self, name: str) -> np.ndarray:
        """Largest compression (Pa) over time, per receiver of ``name``."""
        return np.max(self.traces(name), axis=0)

    def peak_negative(self, name: str) -> np.ndarray:
        """Largest rarefaction (Pa, as a positive number) over time, per receiver of ``name``."""
        return -np.min(self.traces(name), axis=0)

    def rms_pressure(self, name: str) -> np.ndarray:
        """Root-mean-square pressure (Pa) over all frames, per receiver of ``name``."""
        return np.sqrt(np.mean(self.traces(name) ** 2, axis=0))

    def spectrum(self, name: str, receiver=0, pad: int = 4) -> tuple[np.ndarray, np.ndarray]:
        """(frequencies in Hz, complex spectrum in Pa s) of one receiver of group ``name``.

        ``receiver`` indexes the group's frame shape (an int or a tuple for regions).
        """
        index = (slice(None),) + tuple(int(i) for i in np.atleast_1d(receiver))
        trace = self.traces(name)[index]
        length = pad * len(trace)
        return np.fft.rfftfreq(length, self.sampling_interval), np.fft.rfft(trace, n=length) * self.sampling_interval

    def field_records(self) -> FieldRecords | None:
        """What the deck's field_records.dat asks for, or None when it has none."""
        path = self.directory / FIELD_RECORDS_FILE
        if not path.exists():
            return None
        values = np.fromfile(path, dtype=INT)
        problems = file_problems(values)
        if problems:
            raise DeckError(problems)
        return FieldRecords.from_values(values, self.scalars["nX"], self.scalars["nY"])

    def field(self, name: str) -> FieldMap:
        """Whole-field record ``name`` of the run: "p_max", "p_min", "p_rms", "p_final", "ux_final" or "uy_final".

        Pressure in Pa, velocity in m/s (see :class:`FieldMap`).  Raises
        ValueError when the deck did not ask for the record or its file does
        not fit the deck, FileNotFoundError when the run did not write it;
        warns when the file is older than genout.dat (left from an earlier
        run).
        """
        if name not in RECORD_BITS:
            raise ValueError(f"no field record called {name!r}: choose from {', '.join(RECORD_BITS)}")
        records = self.field_records()
        if records is None or name not in records.maps:
            raise ValueError(f"the deck in {self.directory} asks for no {name} map: "
                             "record it with Simulation.record_field and run again")
        path = self.directory / f"{name}.dat"
        if not path.exists():
            raise FileNotFoundError(f"{path}: not written; the solver writes the field records when a run ends")
        values = np.fromfile(path, dtype="<f4")
        columns, rows = records.shape
        if values.size != columns * rows:
            raise ValueError(f"{path}: holds {values.size} values, the deck's region of {columns} x {rows} "
                             f"points needs {columns * rows}")
        output = self.directory / OUTPUT_FILE
        if output.exists() and path.stat().st_mtime < output.stat().st_mtime:
            warnings.warn(f"{path} is older than {OUTPUT_FILE}: it comes from an earlier run")
        x_begin, _, y_begin, _ = records.region
        x = self.origin[0] + self.spacing * (x_begin + np.arange(columns) + (0.5 if name == "ux_final" else 0.0))
        y = self.origin[1] + self.spacing * (y_begin + np.arange(rows) + (0.5 if name == "uy_final" else 0.0))
        return FieldMap(name, values.reshape(columns, rows).astype(np.float64), x, y)

    def coordinates(self, name: str) -> tuple[np.ndarray | None, np.ndarray | None]:
        """x and y coordinates (m) of a region group's image axes (None for other groups)."""
        group = self.groups[name]
        return group["x"], group["y"]


def _matching_record(directory: Path, scalars: dict) -> dict | None:
    """The run record when it describes the genout.dat in ``directory``; None when there is none or it does not.

    Raises ValueError when the deck's sizes changed after the recorded run.
    """
    record = read_record(directory)
    if record is None:
        return None
    if not describes_output(record, directory):
        warnings.warn(f"{directory / RECORD_FILE} describes a run whose {OUTPUT_FILE} has been replaced or changed "
                      "since; it is ignored", stacklevel=3)
        return None
    ran = record.get("deck", {}).get("scalars", {})
    changed = [f"{name} {ran.get(name)} -> {scalars[name]}" for name in LAYOUT_SCALARS if ran.get(name) != scalars[name]]
    if changed:
        raise ValueError(f"{directory / OUTPUT_FILE} is stale: the deck changed after the run that wrote it "
                         f"({', '.join(changed)}); run the deck again")
    return record


def _devices_of(record: dict | None, devices: int | None, nX: int) -> int:
    if record is None:
        return 1 if devices is None else devices
    layout = record["devices"]["frame_layout"]
    if devices is not None and usable_devices(nX, devices) != layout:
        raise ValueError(f"genout.dat was written on {layout} device(s) (quillow-run.json), not "
                         f"{usable_devices(nX, devices)}: leave devices out to read it as written")
    return layout


def _check_frame_count(frames: int, scalars: dict, record: dict | None) -> None:
    expected = -(-scalars["nT"] // scalars["modT"]) if scalars["nT"] > 0 else 0
    if scalars["ncoordsout"] == 0 or frames == expected:
        return
    if frames > expected:
        raise ValueError(f"{OUTPUT_FILE} holds {frames} frames, more than the {expected} the deck asks for: it is "
                         "stale output of another deck, or of this one before nT or modT changed; run the deck again")
    if record is None:
        why = "the run was interrupted or failed, or the output belongs to another deck (no run record)"
    elif record.get("outcome") == "interrupted":
        why = f"the run was interrupted (started {record.get('started')})"
    elif record.get("outcome") == "stopped":
        why = "the run was stopped, and its checkpoint is gone: run the deck again from the start"
    elif record.get("outcome") == "failed":
        why = f"the run failed with exit status {record.get('exit_status')}: {record.get('message', '')}"
    else:
        why = "the file was cut short after the run"
    warnings.warn(f"{OUTPUT_FILE} holds {frames} of the {expected} frames the deck asks for: {why}", stacklevel=3)

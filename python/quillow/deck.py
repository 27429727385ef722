"""The solver's input deck: 13 one-value files and 21 raw arrays in one directory.

Every file is a headerless run of little-endian 32-bit values (float32 or
int32).  Grid arrays hold point (x, y) at x*nY + y, so an (nX, nY) numpy
array in C order is exactly the file.  Element counts are not stored; they
follow from the scalars.
"""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

from .absorbing import FROZEN_MARGIN
from .chunks import column_chunks
from .field_records import FIELD_RECORDS_FILE, FieldRecords, file_problems as field_record_file_problems
from .split import slab_widths, usable_devices

FLOAT = np.dtype("<f4")
INT = np.dtype("<i4")
INT32_LIMIT = 2**31 - 1

SMALLEST_GRID = 2 * FROZEN_MARGIN + 1
"""Fewest columns and rows a grid needs for the solver to update any point."""

SCALAR_FILES: tuple[tuple[str, np.dtype], ...] = (
    ("nX", INT),
    ("nY", INT),
    ("nT", INT),
    ("nTic", INT),
    ("modT", INT),
    ("dX", FLOAT),
    ("dY", FLOAT),
    ("dT", FLOAT),
    ("c0", FLOAT),
    ("ncoords", INT),
    ("ncoordszero", INT),
    ("ncoordsout", INT),
    ("ndmap", INT),
)
"""The scalar files in the order the solver reads them, with their element type."""

SCALAR_PRESETS = {"modT": 1, "ncoordszero": 0, "ncoords": 1344684}
"""Values the solver keeps when these scalar files are missing (nTic falls back to nT)."""

MEMORY_MAPS = ("kappax", "kappau", "apmlu1", "bpmlu1", "apmlx1", "bpmlx1", "apmlu2", "bpmlu2", "apmlx2", "bpmlx2")
GRID_FLOAT_MAPS = ("c", "rho", "K", "beta") + MEMORY_MAPS

ARRAY_FILES: tuple[tuple[str, np.dtype], ...] = (
    ("d", FLOAT),
    ("dmap", FLOAT),
    ("dcmap", INT),
    ("c", FLOAT),
    ("rho", FLOAT),
    ("K", FLOAT),
    ("beta", FLOAT),
    ("kappax", FLOAT),
    ("kappau", FLOAT),
    ("apmlu1", FLOAT),
    ("bpmlu1", FLOAT),
    ("apmlx1", FLOAT),
    ("bpmlx1", FLOAT),
    ("apmlu2", FLOAT),
    ("bpmlu2", FLOAT),
    ("apmlx2", FLOAT),
    ("bpmlx2", FLOAT),
    ("icc", INT),
    ("outc", INT),
    ("icmat", FLOAT),
    ("icczero", INT),
)
"""The array files in the order the solver reads them, with their element type."""

UNUSED_ARRAYS = ("c", "d")
"""Read by the solver and then dropped: a missing or short file does no harm."""


class DeckError(ValueError):
    """A deck that the solver would reject or that cannot be read; ``problems`` lists every reason."""

    def __init__(self, problems: list[str]):
        self.problems = list(problems)
        super().__init__("invalid deck:\n  " + "\n  ".join(self.problems))


@dataclass
class Deck:
    """All inputs of one run, as numpy arrays in the solver's units (SI throughout).

    Scalars: ``nT`` steps, output every ``modT`` steps, grid spacings ``dX``
    and ``dY`` (m), time step ``dT`` (s), reference speed ``c0`` (m/s, only
    echoed).  Grid maps have shape (nX, nY), index [x, y]: density ``rho``
    (kg/m^3), modulus ``K`` (Pa), ``beta`` (dimensionless), the memory maps
    ``kappa*``, ``apml*``, ``bpml*`` (dimensionless) and ``dcmap`` (int32
    column of ``dmap`` per point).  ``dmap`` has shape (9, 2, ndmap).
    Point lists ``icc``, ``outc``, ``icczero`` have shape (n, 2) holding
    (x, y) grid indices; ``icmat`` (ncoords, nTic) holds the source pressure
    (Pa) imposed at step t.  The counts nX, nY, nTic, ncoords, ncoordszero,
    ncoordsout and ndmap follow from the array shapes.  ``field_records``
    (optional) asks for whole-field maps (:mod:`quillow.field_records`).
    """

    nT: int
    modT: int
    dX: float
    dY: float
    dT: float
    c0: float
    dmap: np.ndarray
    dcmap: np.ndarray
    rho: np.ndarray
    K: np.ndarray
    beta: np.ndarray
    kappax: np.ndarray
    kappau: np.ndarray
    apmlu1: np.ndarray
    bpmlu1: np.ndarray
    apmlx1: np.ndarray
    bpmlx1: np.ndarray
    apmlu2: np.ndarray
    bpmlu2: np.ndarray
    apmlx2: np.ndarray
    bpmlx2: np.ndarray
    icc: np.ndarray
    icmat: np.ndarray
    outc: np.ndarray
    icczero: np.ndarray
    c: np.ndarray | None = None
    d: np.ndarray | None = None
    field_records: FieldRecords | None = None

    def __post_init__(self) -> None:
        for name, dtype in ARRAY_FILES:
            value = getattr(self, name)
            if value is not None:
                setattr(self, name, np.ascontiguousarray(value, dtype=dtype.newbyteorder("=")))
        self.icc = self.icc.reshape(-1, 2)
        self.outc = self.outc.reshape(-1, 2)
        self.icczero = self.icczero.reshape(-1, 2)
        if self.icmat.ndim != 2:
            self.icmat = self.icmat.reshape(self.icc.shape[0], -1) if self.icc.shape[0] else self.icmat.reshape(0, 0)
        self.dmap = self.dmap.reshape(9, 2, -1)

    @property
    def nX(self) -> int:
        """Grid columns (x)."""
        return int(self.rho.shape[0])

    @property
    def nY(self) -> int:
        """Grid rows (y)."""
        return int(self.rho.shape[1])

    @property
    def nTic(self) -> int:
        """Samples per source signal."""
        return int(self.icmat.shape[1])

    @property
    def ncoords(self) -> int:
        """Number of source points."""
        return int(self.icc.shape[0])

    @property
    def ncoordszero(self) -> int:
        """Number of points held at zero."""
        return int(self.icczero.shape[0])

    @property
    def ncoordsout(self) -> int:
        """Number of receivers (values per output frame)."""
        return int(self.outc.shape[0])

    @property
    def ndmap(self) -> int:
        """Number of coefficient sets in dmap."""
        return int(self.dmap.shape[2])

    def scalars(self) -> dict[str, int | float]:
        """The thirteen scalar values by file name."""
        return {name: getattr(self, name) for name, _ in SCALAR_FILES}

    def sound_speed(self, where=np.s_[:, :]) -> np.ndarray:
        """The medium's sound speed in m/s per grid point, at the points ``where`` picks (any index of a grid map).

        That is ``c`` where it holds positive finite values (the solver drops
        it; the toolkit writes the medium's speed there), else sqrt(K/rho).
        ``rho`` is the density of the velocity nodes, halfway between
        points, so next to an interface sqrt(K/rho) pairs one point's modulus
        with a mean density and is no medium's speed.
        """
        return self.sound_speed_reader()(where)

    def sound_speed_reader(self) -> Callable[..., np.ndarray]:
        """:meth:`sound_speed` as a function of ``where``, to read it a part at a time: which maps it comes from is
        decided once, from the whole of ``c``."""
        c = self.c
        if c is not None and c.shape == self.K.shape and all(
                np.all(np.isfinite(c[columns]) & (c[columns] > 0)) for columns in column_chunks(c.shape)):
            return lambda where: c[where].astype(np.float64)

        def from_modulus(where):
            with np.errstate(invalid="ignore", divide="ignore"):
                return np.sqrt(self.K[where].astype(np.float64) / self.rho[where].astype(np.float64))
        return from_modulus

    def write(self, directory: str | os.PathLike) -> Path:
        """Write all 34 files into ``directory`` (created if needed), and field_records.dat when asked for.

        A field_records.dat left from an earlier deck in the directory is
        removed when this deck asks for no records.  Returns the directory.
        """
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        for name, dtype in SCALAR_FILES:
            np.array([getattr(self, name)], dtype=dtype).tofile(directory / f"{name}.dat")
        for name, dtype in ARRAY_FILES:
            value = getattr(self, name)
            if value is None:
                value = self._default_unused(name)
            np.ascontiguousarray(value, dtype=dtype).tofile(directory / f"{name}.dat")
        if self.field_records is None:
            (directory / FIELD_RECORDS_FILE).unlink(missing_ok=True)
        else:
            self.field_records.values().tofile(directory / FIELD_RECORDS_FILE)
        return directory

    def _default_unused(self, name: str) -> np.ndarray:
        if name == "c":
            return self.sound_speed().astype(np.float32)
        return self.dmap[:, :, 0]

    @classmethod
    def read(cls, directory: str | os.PathLike) -> "Deck":
        """Read the deck in ``directory``, written by this package or any other program.

        Raises :class:`DeckError` naming every file that is missing, short or
        inconsistent with the scalars, as the solver would refuse it.
        """
        return cls.of_files(read_raw_files(directory))

    @classmethod
    def of_files(cls, raw: RawDeck) -> "Deck":
        """The deck of files read by :func:`read_raw_files`, holding their arrays rather than copies; raises as
        :meth:`read` does."""
        problems = raw.file_problems()
        problems += scalar_problems(raw.scalars)
        if problems:
            raise DeckError(problems)
        s = raw.scalars
        arrays = {}
        for name, _ in ARRAY_FILES:
            values = raw.arrays.get(name)
            shape = _array_shape(name, s)
            if values is None or values.size < math.prod(shape):
                arrays[name] = None if name in UNUSED_ARRAYS else np.zeros(shape)
            else:
                arrays[name] = values[: math.prod(shape)].reshape(shape)
        records = None if raw.field_records is None else FieldRecords.from_values(raw.field_records, s["nX"], s["nY"])
        return cls(nT=s["nT"], modT=s["modT"], dX=s["dX"], dY=s["dY"], dT=s["dT"], c0=s["c0"],
                   field_records=records, **arrays)


def _array_shape(name: str, s: dict) -> tuple[int, ...]:
    if name == "d":
        return (9, 2)
    if name == "dmap":
        return (9, 2, s["ndmap"])
    if name in ("icc", "outc", "icczero"):
        count = {"icc": s["ncoords"], "outc": s["ncoordsout"], "icczero": s["ncoordszero"]}[name]
        return (count, 2)
    if name == "icmat":
        return (s["ncoords"], s["nTic"])
    return (s["nX"], s["nY"])


@dataclass
class RawDeck:
    """Deck files as found on disk, before any shape is imposed: what the solver itself would see.

    ``scalars`` holds each scalar (preset where the file is missing, None
    where there is no preset); ``arrays`` the flat values of each array file
    present; ``missing`` and ``short`` name the files that are absent or hold
    fewer values than the scalars demand; ``irregular`` maps each deck file
    that exists but is not a regular file (never read) to what it is;
    ``field_records`` the values of field_records.dat (None without one) and
    ``field_records_bytes`` its size.
    """

    scalars: dict
    arrays: dict
    missing: list[str]
    short: dict
    irregular: dict
    field_records: np.ndarray | None = None
    field_records_bytes: int = 0

    def file_problems(self) -> list[str]:
        """One message per deck file that is not a regular file, then per missing, short or malformed file the
        solver needs."""
        problems = [f"{name}: is {kind}, not a regular file" for name, kind in self.irregular.items()]
        for name in self.missing:
            problems.append(f"{name}.dat: missing")
        for name, (found, expected) in self.short.items():
            problems.append(f"{name}.dat: holds {found} values, needs {expected}")
        if self.field_records is not None:
            if self.field_records_bytes % 4:
                problems.append(f"{FIELD_RECORDS_FILE}: holds {self.field_records_bytes} bytes, not whole int32 values")
            else:
                problems += field_record_file_problems(self.field_records)
        return problems


def file_kind(path: Path) -> str | None:
    """None for a regular file or no file at all; otherwise what ``path`` is ("a directory", "a FIFO (named pipe)", ...).

    Deck files that are not regular files must never be read: reading a FIFO
    waits for a writer that may never come.
    """
    try:
        mode = path.stat().st_mode
    except OSError:
        return None
    if stat.S_ISREG(mode):
        return None
    for test, kind in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO (named pipe)"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "a special file"


def read_scalars(directory: str | os.PathLike) -> dict:
    """The thirteen scalars of the deck in ``directory`` by file name (presets where the solver has them).

    Raises :class:`DeckError` naming each scalar file without preset that is missing or empty, and each that is
    not a regular file.
    """
    directory = Path(directory)
    scalars: dict = {}
    problems = []
    for name, dtype in SCALAR_FILES:
        scalars[name] = scalars.get("nT") if name == "nTic" else SCALAR_PRESETS.get(name)
        path = directory / f"{name}.dat"
        kind = file_kind(path)
        if kind is not None:
            problems.append(f"{name}.dat: is {kind}, not a regular file")
            continue
        values = np.fromfile(path, dtype=dtype, count=1) if path.exists() else np.zeros(0, dtype)
        if values.size:
            scalars[name] = float(values[0]) if dtype == FLOAT else int(values[0])
        elif scalars[name] is None:
            problems.append(f"{name}.dat: missing" if not path.exists() else f"{name}.dat: holds 0 values, needs 1")
    if problems:
        raise DeckError(problems)
    return scalars


def read_raw_files(directory: str | os.PathLike) -> RawDeck:
    """Read every deck file in ``directory`` as flat numpy arrays, noting missing and short files."""
    directory = Path(directory)
    scalars: dict = {}
    missing: list[str] = []
    short: dict = {}
    files = [f"{name}.dat" for name, _ in SCALAR_FILES + ARRAY_FILES] + [FIELD_RECORDS_FILE]
    irregular = {file: kind for file in files if (kind := file_kind(directory / file)) is not None}
    for name, dtype in SCALAR_FILES:
        if name == "nTic":
            scalars[name] = scalars.get("nT")
        else:
            scalars[name] = SCALAR_PRESETS.get(name)
        path = directory / f"{name}.dat"
        if path.name in irregular:
            scalars[name] = None
            continue
        if not path.exists():
            if scalars[name] is None:
                missing.append(name)
            continue
        values = np.fromfile(path, dtype=dtype, count=1)
        if values.size < 1:
            if scalars[name] is None:
                short[name] = (0, 1)
            continue
        scalars[name] = float(values[0]) if dtype == FLOAT else int(values[0])
    arrays: dict = {}
    counts_known = all(v is not None for v in scalars.values())
    for name, dtype in ARRAY_FILES:
        path = directory / f"{name}.dat"
        expected = math.prod(_array_shape(name, scalars)) if counts_known else None
        needed = name not in UNUSED_ARRAYS and (expected is None or expected > 0)
        if path.name in irregular:
            continue
        if not path.exists():
            if needed:
                missing.append(name)
            continue
        values = np.fromfile(path, dtype=dtype)
        arrays[name] = values.astype(dtype.newbyteorder("="))
        if needed and expected is not None and values.size < expected:
            short[name] = (int(values.size), int(expected))
    records_path = directory / FIELD_RECORDS_FILE
    if not records_path.exists() or FIELD_RECORDS_FILE in irregular:
        return RawDeck(scalars, arrays, missing, short, irregular)
    return RawDeck(scalars, arrays, missing, short, irregular, np.fromfile(records_path, dtype=INT).astype(np.int32),
                   records_path.stat().st_size)


def scalar_problems(s: dict, devices: int = 1) -> list[str]:
    """Problems of the scalar values alone: sizes, counts that overflow int32 on ``devices`` devices, bad spacings."""
    if any(v is None for v in s.values()):
        return []
    problems = []
    for name in ("nX", "nY"):
        if s[name] < SMALLEST_GRID:
            problems.append(f"{name}.dat: {name} = {s[name]}, must be at least {SMALLEST_GRID} "
                            f"(the solver never updates the {FROZEN_MARGIN} outermost columns and rows on each side)")
    for name in ("ndmap", "modT"):
        if s[name] < 1:
            problems.append(f"{name}.dat: {name} = {s[name]}, must be at least 1")
    for name in ("nT", "ncoords", "ncoordszero", "ncoordsout", "nTic"):
        if s[name] < 0:
            problems.append(f"{name}.dat: {name} = {s[name]}, must not be negative")
    widest_slab = max(slab_widths(s["nX"], usable_devices(s["nX"], devices))) if s["nX"] > 0 else 0
    counts = {
        "nX*nY": s["nX"] * s["nY"],
        f"2*L*nY (two time levels of a {widest_slab}-column slab)": 2 * widest_slab * s["nY"],
        "18*ndmap": 18 * s["ndmap"],
        "ncoords*nTic": s["ncoords"] * s["nTic"],
        "2*ncoords": 2 * s["ncoords"],
        "2*ncoordszero": 2 * s["ncoordszero"],
        "2*ncoordsout": 2 * s["ncoordsout"],
        "3*ncoordsout (per-device output lists)": 3 * s["ncoordsout"],
    }
    for label, count in counts.items():
        if count > INT32_LIMIT:
            problems.append(f"element count {label} = {count} does not fit in a signed 32-bit integer")
    for name in ("dX", "dT"):
        if not math.isfinite(s[name]) or s[name] <= 0.0:
            problems.append(f"{name}.dat: {name} = {s[name]}, must be finite and positive")
    return problems

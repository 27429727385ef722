"""Whole-field records: maps of the peak, RMS and final field that the solver keeps during a run.

A deck asks for them in ``field_records.dat``: 1, 2 or 6 int32 values, the
sum of the record bits (1 maximum pressure, 2 minimum pressure, 4 RMS
pressure, 8 final pressure, 16 final particle velocity), then optionally the
first step of the maximum, minimum and RMS (default 0), then optionally the
region x_begin, x_end, y_begin, y_end (half-open grid ranges, default the
whole grid).  At the end of the run the solver writes one raw float32 map
per record beside ``genout.dat``, ``<name>.dat``, over the region, x-major
like the deck's maps.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

FIELD_RECORDS_FILE = "field_records.dat"

RECORD_BITS = {"p_max": 1, "p_min": 2, "p_rms": 4, "p_final": 8, "ux_final": 16, "uy_final": 16}
"""Each map the solver can write, by its file name without ``.dat``, and the bit that asks for it."""

ALIASES = {"u_final": ("ux_final", "uy_final")}
"""Names that stand for several maps: the final particle velocity is two of them."""

ACCUMULATED = ("p_max", "p_min", "p_rms")
"""Maps taken over the steps from the start step on; the others are the state at the end."""


def map_names(names) -> tuple[str, ...]:
    """The maps that ``names`` (map names or ``u_final``) ask for, in file order; ValueError for an unknown name."""
    wanted = set()
    for name in names:
        if name in ALIASES:
            wanted.update(ALIASES[name])
        elif name in RECORD_BITS:
            # One bit asks for both velocity components.
            wanted.update(m for m, bit in RECORD_BITS.items() if bit == RECORD_BITS[name])
        else:
            known = ", ".join(list(RECORD_BITS) + list(ALIASES))
            raise ValueError(f"no field record called {name!r}: choose from {known}")
    if not wanted:
        raise ValueError("name at least one field record")
    return tuple(m for m in RECORD_BITS if m in wanted)


@dataclass(frozen=True)
class FieldRecords:
    """What a deck's ``field_records.dat`` asks for.

    ``maps`` the map names (keys of :data:`RECORD_BITS`, in that order);
    ``start_step`` the first step of the maximum, minimum and RMS;
    ``region`` (x_begin, x_end, y_begin, y_end) in grid indices, half-open.
    """

    maps: tuple[str, ...]
    start_step: int
    region: tuple[int, int, int, int]

    @classmethod
    def asking_for(cls, names, start_step: int, region: tuple[int, int, int, int]) -> "FieldRecords":
        """Records of ``names`` (map names or ``u_final``); raises ValueError for an unknown name."""
        return cls(map_names(names), int(start_step), tuple(int(v) for v in region))

    @classmethod
    def from_values(cls, values, nX: int, nY: int) -> "FieldRecords":
        """The request of a ``field_records.dat`` holding ``values`` (checked with :func:`file_problems` first)."""
        values = [int(v) for v in values]
        bits = values[0]
        maps = tuple(m for m, bit in RECORD_BITS.items() if bits & bit)
        start = values[1] if len(values) > 1 else 0
        region = tuple(values[2:6]) if len(values) == 6 else (0, nX, 0, nY)
        return cls(maps, start, region)

    @property
    def bits(self) -> int:
        """The first value of the file: the sum of the bits of the maps."""
        return sum({RECORD_BITS[m] for m in self.maps})

    def values(self) -> np.ndarray:
        """The six int32 values of ``field_records.dat``."""
        return np.array((self.bits, self.start_step) + self.region, dtype="<i4")

    @property
    def shape(self) -> tuple[int, int]:
        """(columns, rows) of every map."""
        x_begin, x_end, y_begin, y_end = self.region
        return x_end - x_begin, y_end - y_begin

    def accumulates(self) -> bool:
        """True when a map is taken over the steps (maximum, minimum or RMS)."""
        return any(m in ACCUMULATED for m in self.maps)

    def problems(self, nX: int, nY: int, nT: int) -> list[str]:
        """What the solver would refuse in this request for a grid of nX x nY and nT steps."""
        problems = []
        if self.accumulates() and not 0 <= self.start_step < nT:
            problems.append(f"{FIELD_RECORDS_FILE}: start step {self.start_step} is no step of the run "
                            f"(0 to nT - 1 = {nT - 1})")
        x_begin, x_end, y_begin, y_end = self.region
        if not (0 <= x_begin < x_end <= nX and 0 <= y_begin < y_end <= nY):
            problems.append(f"{FIELD_RECORDS_FILE}: region x [{x_begin}, {x_end}), y [{y_begin}, {y_end}) "
                            f"is no part of the {nX} x {nY} grid")
        return problems


def file_problems(values: np.ndarray) -> list[str]:
    """Problems of the raw values of a ``field_records.dat`` (count and record bits) that make it unreadable."""
    if values.size not in (1, 2, 6):
        return [f"{FIELD_RECORDS_FILE}: holds {values.size} values, needs 1, 2 or 6"]
    if not 1 <= int(values[0]) <= sum(set(RECORD_BITS.values())):
        return [f"{FIELD_RECORDS_FILE}: records {int(values[0])} names none or unknown ones (1 to 31)"]
    return []

"""Whole-grid work done a slab of columns at a time.

A deck's maps are float32, as the solver reads them; the float64 arithmetic
that makes them, and the checks that read them, need whole-grid temporaries
that would outweigh the deck several times over.  Worked out over slabs of
whole columns (the first axis) instead, building and checking a deck holds
little beyond its own maps, and every value comes out the same bits as over
the whole grid, since each is worked out from the same values in the same
order.
"""

from __future__ import annotations

from typing import Callable, Iterator

import numpy as np

CHUNK_POINTS = 1 << 20
"""Grid points in one slab of columns: float64 temporaries of a slab take a few MiB each, whatever the grid."""


def column_chunks(shape: tuple[int, int]) -> Iterator[slice]:
    """Slices of whole columns of an (nx, ny) grid, about ``CHUNK_POINTS`` points each, in order."""
    nx, ny = shape
    step = max(1, CHUNK_POINTS // max(ny, 1))
    for start in range(0, nx, step):
        yield slice(start, min(nx, start + step))


def row_chunks(shape: tuple[int, int]) -> Iterator[slice]:
    """Slices of whole rows (the second axis) of an (nx, ny) grid, about ``CHUNK_POINTS`` points each, in order."""
    return column_chunks(shape[::-1])


def reaching(columns: slice, count: int, before: int, after: int) -> slice:
    """``columns`` with up to ``before`` columns ahead of them and ``after`` behind them, within ``count`` columns."""
    return slice(max(columns.start - before, 0), min(columns.stop + after, count))


def float32_map(shape: tuple[int, int], values_of: Callable[[slice], np.ndarray]) -> np.ndarray:
    """An (nx, ny) float32 map filled slab by slab with ``values_of(columns)``, rounded as they are stored."""
    values = np.empty(shape, dtype=np.float32)
    for columns in column_chunks(shape):
        values[columns] = values_of(columns)
    return values

"""Distinct rows of a table: per-point maps evaluated once per distinct combination of values."""

from __future__ import annotations

from typing import Iterable

import numpy as np


def row_keys(rows: np.ndarray) -> np.ndarray:
    """Each row of a 2-D array as one opaque value, ordered as :func:`unique_rows` orders the rows."""
    rows = np.ascontiguousarray(rows)
    return rows.view(np.dtype((np.void, rows.dtype.itemsize * rows.shape[1]))).ravel()


def unique_rows(rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Distinct rows of a 2-D array and, per row, the index of its distinct row.

    Sorting the rows as opaque byte strings is several times faster than
    numpy's row-wise unique on grids of millions of points.
    """
    rows = np.ascontiguousarray(rows)
    _, first, inverse = np.unique(row_keys(rows), return_index=True, return_inverse=True)
    return rows[first], inverse.ravel()


def distinct_rows(tables: Iterable[np.ndarray]) -> np.ndarray:
    """The distinct rows of 2-D tables of one dtype given one after another, as :func:`unique_rows` finds them in
    the tables stacked: a grid's table of values a slab of columns at a time never needs the whole table."""
    return unique_rows(np.concatenate([unique_rows(table)[0] for table in tables]))[0]


def row_index(distinct: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """The index in ``distinct`` (from :func:`distinct_rows`) of each of ``rows``, every one of which it holds."""
    return np.searchsorted(row_keys(distinct), row_keys(rows))

"""Distinct rows of a table: per-point maps evaluated once per distinct combination of values."""

from __future__ import annotations

import numpy as np


def unique_rows(rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Distinct rows of a 2-D array and, per row, the index of its distinct row.

    Sorting the rows as opaque byte strings is several times faster than
    numpy's row-wise unique on grids of millions of points.
    """
    rows = np.ascontiguousarray(rows)
    as_bytes = rows.view(np.dtype((np.void, rows.dtype.itemsize * rows.shape[1]))).ravel()
    _, first, inverse = np.unique(as_bytes, return_index=True, return_inverse=True)
    return rows[first], inverse.ravel()

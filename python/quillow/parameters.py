"""Checks of the physical parameters given to the toolkit, at the point where they are given.

A wrong sign or a NaN in a description otherwise surfaces much later as a
deck the solver refuses, a fit that fails obscurely, or a field that is
quietly wrong; a grid too large for the solver would first make numpy
allocate gigabytes.  Each check raises :class:`ValueError` naming the
parameter, the offending value (and, for a map, the first point that has
it) and the valid range.
"""

from __future__ import annotations

import os
import warnings

import numpy as np


def require_range(name: str, value, *, above: float | None = None, at_least: float | None = None,
                  below: float | None = None, unit: str = "") -> None:
    """Raise ValueError unless every element of ``value`` is finite and within the bounds given.

    ``above``/``at_least`` are exclusive/inclusive lower bounds, ``below`` an
    exclusive upper bound; ``unit`` is shown with the range.
    """
    values = np.asarray(value, dtype=np.float64)
    good = np.isfinite(values)
    if above is not None:
        good &= values > above
    if at_least is not None:
        good &= values >= at_least
    if below is not None:
        good &= values < below
    if good.all():
        return
    first = np.unravel_index(int(np.argmin(good)), values.shape) if values.ndim else ()
    where = f" at point {tuple(int(i) for i in first)}" if values.ndim else ""
    unit_text = f" ({unit})" if unit else ""
    raise ValueError(f"{name} must be {_range_text(above, at_least, below)}{unit_text}, "
                     f"not {float(values[first]):g}{where}")


def _range_text(above, at_least, below) -> str:
    if below is not None:
        low = f"({above:g}" if above is not None else f"[{at_least:g}" if at_least is not None else "(-inf"
        return f"in {low}, {below:g})"
    if above == 0:
        return "finite and positive"
    if at_least == 0:
        return "finite and not negative"
    if above is not None:
        return f"finite and above {above:g}"
    if at_least is not None:
        return f"finite and at least {at_least:g}"
    return "finite"


def require_count(name: str, value, *, at_least: int) -> int:
    """``value`` as an int; ValueError unless it is a whole number of at least ``at_least``."""
    if isinstance(value, (bool, np.bool_)) or not float(value).is_integer() or value < at_least:
        raise ValueError(f"{name} must be a whole number of at least {at_least}, not {value!r}")
    return int(value)


def check_allocation(what: str, nbytes: float) -> None:
    """Refuse, before numpy tries, an allocation larger than the machine's memory; warn when it exceeds what is free."""
    total, available = _memory()
    if total is not None and nbytes > total:
        raise MemoryError(f"{what} would need {_size(nbytes)}, more than the {_size(total)} of memory of this machine: "
                          "use a coarser grid or a smaller region")
    if available is not None and nbytes > available:
        warnings.warn(f"{what} will need {_size(nbytes)}, more than the {_size(available)} of memory free now",
                      ResourceWarning, stacklevel=3)


def _memory() -> tuple[float | None, float | None]:
    try:
        page = os.sysconf("SC_PAGE_SIZE")
        return page * os.sysconf("SC_PHYS_PAGES"), page * os.sysconf("SC_AVPHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None, None


def _size(nbytes: float) -> str:
    return f"{nbytes / 2**30:.1f} GiB" if nbytes >= 2**30 else f"{nbytes / 2**20:.1f} MiB"

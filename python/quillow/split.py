"""How the solver divides the grid's columns between its devices."""

from __future__ import annotations

HALO_COLUMNS = 8
"""Columns a device copies from each neighbour."""

MIN_SHARE = 2 * HALO_COLUMNS
"""Narrowest share of columns a device can take."""


def usable_devices(columns: int, devices: int) -> int:
    """Devices the solver actually uses for ``columns`` grid columns: at most one per 16 columns, at least one."""
    return max(1, min(devices, columns // MIN_SHARE))


def device_shares(columns: int, devices: int) -> list[tuple[int, int]]:
    """Column ranges [start, end) each device owns and samples, in device order; the first get one more."""
    base, extra = divmod(columns, devices)
    shares, start = [], 0
    for device in range(devices):
        width = base + (1 if device < extra else 0)
        shares.append((start, start + width))
        start += width
    return shares


def slab_widths(columns: int, devices: int) -> list[int]:
    """Columns each device stores: its share plus the halo copied from every neighbour."""
    shares = device_shares(columns, devices)
    if devices == 1:
        return [columns]
    return [
        (end - start) + HALO_COLUMNS * ((device > 0) + (device < devices - 1))
        for device, (start, end) in enumerate(shares)
    ]

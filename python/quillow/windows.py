"""Aperture windows: weights across an aperture, for the elements that transmit and those that receive."""

from __future__ import annotations

import numpy as np

WINDOWS = ("rect", "hann", "tukey")


def taper(window: str, position) -> np.ndarray:
    """Weight of ``window`` at ``position`` across the aperture, -1 to 1 edge to edge; 0 beyond the edges.

    "rect" is 1 throughout, "hann" falls as cos^2 from the middle to 0 at
    the edges, "tukey" is flat over the middle half and falls as cos^2 over
    each outer quarter.
    """
    u = np.abs(np.asarray(position, dtype=np.float64))
    inside = u <= 1.0
    u = np.where(inside, u, 1.0)
    if window == "rect":
        weights = np.ones_like(u)
    elif window == "hann":
        weights = np.cos(0.5 * np.pi * u) ** 2
    elif window == "tukey":
        weights = np.where(u <= 0.5, 1.0, np.cos(np.pi * (u - 0.5)) ** 2)
    else:
        raise ValueError(f"unknown aperture window {window!r}: use one of {', '.join(WINDOWS)}")
    return np.where(inside, weights, 0.0)

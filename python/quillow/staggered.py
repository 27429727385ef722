"""Where each update's unknowns live on the staggered grid, and the medium sampled there.

The pressure update of grid index (x, y) advances the pressure at the point
(x, y) with K, beta and the u-side memory maps of that index.  The velocity
update of index (x, y) differences the pressure between x and x + 1 for the
x velocity and between y and y + 1 for the y velocity, so it advances v_x at
(x + 1/2, y) and v_y at (x, y + 1/2), both with the one density and the one
set of x-side memory maps of the index.

A medium given point by point has its interfaces halfway between the
points where its values change: there the pressure nodes on either side
keep their own modulus, and the velocity node between them sits on the
interface.  Its normal component is continuous across it while the
pressure gradient jumps, so the density it needs is the arithmetic mean of
the two sides (a modulus on an interface, where the pressure is continuous
and the strain jumps, would take the harmonic mean instead).  Read at the
point's own density, as a plain map would be, the velocity node takes one
side's value and the density interface moves half a cell away from the
modulus interface; next to a gas, water's modulus then meets the gas density
across one cell and the step goes unstable.

One map serves both velocity components: v_x needs the mean of (x, y) and
(x + 1, y), v_y the mean of (x, y) and (x, y + 1).  The mean of the four
points around (x + 1/2, y + 1/2) gives each component its own mean across
interfaces along either axis; the component running along an interface gets
the mean too, half a cell early.  ``python -m quillow.validation
interfaces`` measures the choice against point sampling and the harmonic
mean.  The absorbing layer's velocity side is sampled at the same
(x + 1/2, y + 1/2).
"""

from __future__ import annotations

import numpy as np


def velocity_side(values: np.ndarray, width: int | None = None) -> np.ndarray:
    """The mean of the four points around (x + 1/2, y + 1/2) of an (nx, ny) map, at index (x, y).

    The last column and row repeat the grid's edge.  Where the four values
    are equal the result is that value exactly, so a homogeneous region keeps
    its bits.  With ``width``, ``values`` holds that many columns of a map
    followed by the next one where the map has one, and the result is theirs:
    a slab of columns gets the same values as in the whole map.
    """
    values = np.asarray(values, dtype=np.float64)
    padded = np.pad(values, ((0, 1), (0, 1)), mode="edge")
    low, high = padded[:-1, :-1], padded[1:, 1:]
    side, up = padded[1:, :-1], padded[:-1, 1:]
    # Each pair halved before the sum: equal values stay exact whatever their size.
    return (0.5 * (0.5 * (low + side) + 0.5 * (up + high)))[:width]

"""Whether a deck's time step is stable, from the coefficients each update actually pairs.

Without sources, losses and nonlinearity a step of the solver is leapfrog on

    v' = v - (dt / rho_j) (G p)_j / h          at every velocity node j
    p' = p - dt K_i (D v')_i / h               at every pressure node i

with G the forward stencil of each velocity node (its own coefficient set)
and D the backward stencil of each pressure node.  Eliminating v gives
p'' - 2 p' + p = -dt^2 Q p with Q = K D R^-1 G / h^2, so the step is stable
while dt^2 mu <= 4 for the largest eigenvalue mu of Q.  Q couples the
modulus K_i of every pressure node with the density rho_j of every velocity
node its stencil reaches: next to a gas pocket a water modulus meets a gas
density through the long stencil's small outer weights, and that pairing,
not any point's own sqrt(K / rho), sets the time step.  The memory maps
scale the pairs further: K_i by max |sigma_u| over frequency, 1 / rho_j by
max |sigma_x|.

Two estimates of mu:

- The pairing bound, cheap and local.  For every velocity row the
  |weight|-weighted mean of sqrt(K_i / rho_j) over the pressure nodes it
  reads, for every pressure node the same mean over the velocity rows that
  read it; their geometric mean is the speed the point's coefficient set
  must keep below its homogeneous stability limit.  This is the Schur test's
  bound on |Q|, scaled so that a homogeneous region gets exactly its set's
  limit (|weights| alone would lose the transverse term's cancellation at
  the grid's Nyquist point); it is not proven for every medium, and where
  the medium jumps it is measured to stay 5 to 15 % inside the exact limit
  (``python -m quillow.validation heterogeneous-stability``: gas beside
  water, an air pocket, a bone layer, a checkerboard, random voxels).
- The operator itself: the largest eigenvalue of Q on the deck's updated
  points, by Arnoldi iteration.  Exact, and used where the bound refuses a
  deck; on a deck of a few hundred thousand points with many equally fast
  modes it takes about a minute.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.sparse.linalg import LinearOperator, eigs

from .absorbing import FROZEN_MARGIN
from .attenuation import memory_response
from .chunks import column_chunks, reaching
from .deck import Deck
from .distinct import distinct_rows, row_index
from .stencil import AXIAL_ORDERS, CoefficientSet, stability_limit

LOSS_FREQUENCIES = 97
"""Frequencies from 0 to the temporal Nyquist limit at which the memory maps' largest |sigma| is sought."""

EIGENVALUE_TOLERANCE = 1e-6
"""Relative accuracy of the operator's largest eigenvalue."""

SIDE_MEMORY_MAPS = (("kappa", ""), ("apml", "1"), ("bpml", "1"), ("apml", "2"), ("bpml", "2"))
"""The memory maps of one side of the step, by name and suffix around the side's letter, in the order the gain reads
them."""


@dataclass(frozen=True)
class StabilityFigures:
    """Worst point of the stability check.

    ``effective_cfl`` is the paired speed of the point times dT / dX (the
    CFL number, raised by the memory maps' gain and by the heterogeneous
    pairs of the point's stencil), ``limit`` the stability limit of the
    point's coefficient set, ``coefficient_set`` its index.  With ``exact``
    the figures come from the operator's largest eigenvalue instead of the
    pairing bound (``point`` is then the bound's worst point).
    """

    effective_cfl: float
    limit: float
    point: tuple[int, int]
    coefficient_set: int
    time_step: float
    exact: bool = False

    @property
    def margin(self) -> float:
        """effective_cfl / limit: stable up to 1."""
        return self.effective_cfl / self.limit

    @property
    def largest_stable_time_step(self) -> float:
        """The time step (s) at which ``margin`` would be exactly 1."""
        return self.time_step / self.margin


def stability_figures(deck: Deck, exact: bool | None = None) -> StabilityFigures:
    """The stability figures of ``deck``.

    ``exact`` None: the pairing bound, refined by the operator's eigenvalue
    only where the bound refuses the deck; True: always the eigenvalue;
    False: the bound alone.
    """
    bound = pairing_bound(deck)
    if exact is False or (exact is None and bound.margin <= 1.0):
        return bound
    largest = largest_eigenvalue(deck)
    # dT^2 mu <= 4 expressed like the bound: an effective CFL number against the set's limit.
    margin = deck.dT * math.sqrt(largest) / 2.0
    return StabilityFigures(margin * bound.limit, bound.limit, bound.point, bound.coefficient_set, float(deck.dT),
                            exact=True)


def _memory_rows(deck: Deck, side: str, columns: slice) -> np.ndarray:
    """The memory-map values of ``side`` ("x" or "u") at the points of ``columns``, a row of float64 per point."""
    maps = [getattr(deck, f"{name}{side}{suffix}")[columns] for name, suffix in SIDE_MEMORY_MAPS]
    return np.stack(maps, axis=-1).reshape(-1, len(maps)).astype(np.float64)


@dataclass(frozen=True)
class MemoryGain:
    """max |sigma| over frequency of each distinct tuple of one side's memory maps: how much they speed it up."""

    side: str
    rows: np.ndarray
    gains: np.ndarray

    @classmethod
    def of(cls, deck: Deck, side: str) -> "MemoryGain":
        """The gains of ``side`` ("x" or "u") of ``deck``."""
        rows = distinct_rows(_memory_rows(deck, side, columns) for columns in column_chunks(deck.rho.shape))
        frequency = np.linspace(0.0, 0.5 / deck.dT, LOSS_FREQUENCIES)
        gains = np.array([float(np.max(np.abs(memory_response(frequency, deck.dT, row[0], row[[1, 3]], row[[2, 4]]))))
                          for row in rows])
        return cls(side, rows, gains)

    def at(self, deck: Deck, columns: slice) -> np.ndarray:
        """The gain at each point of ``columns`` of ``deck``, the deck these gains were found in."""
        found = row_index(self.rows, _memory_rows(deck, self.side, columns))
        return self.gains[found].reshape(deck.rho[columns].shape)


@dataclass(frozen=True)
class _PairedMedium:
    """The deck's maps as the step pairs them: sqrt(K sigma_u) at pressure nodes, sqrt(sigma_x / rho) at velocity nodes.

    Both are 0 outside the updated points: the frozen margin holds p = v = 0.
    """

    root_modulus: np.ndarray
    root_mobility: np.ndarray
    axial: np.ndarray
    transverse: np.ndarray
    dcmap: np.ndarray


def _paired_medium(deck: Deck, columns: slice = slice(None), gains: tuple[MemoryGain, MemoryGain] | None = None):
    """The paired medium of the points of ``columns``, with the ``gains`` (x side, u side) of the deck's memory maps."""
    velocity_gain, pressure_gain = gains or (MemoryGain.of(deck, "x"), MemoryGain.of(deck, "u"))
    x = np.arange(deck.nX)[columns]
    y = np.arange(deck.nY)
    updated = (((x >= FROZEN_MARGIN) & (x < deck.nX - FROZEN_MARGIN))[:, None]
               & ((y >= FROZEN_MARGIN) & (y < deck.nY - FROZEN_MARGIN))[None, :])
    root_modulus = np.where(updated, np.sqrt(deck.K[columns].astype(np.float64) * pressure_gain.at(deck, columns)), 0.0)
    root_mobility = np.where(updated, np.sqrt(velocity_gain.at(deck, columns) / deck.rho[columns].astype(np.float64)),
                             0.0)
    table = deck.dmap.astype(np.float64)
    return _PairedMedium(root_modulus, root_mobility, table[1:AXIAL_ORDERS + 1, 0, :], table[1, 1, :],
                         deck.dcmap[columns])


def _shifted(values: np.ndarray, dx: int, dy: int) -> np.ndarray:
    """values(x + dx, y + dy), 0 beyond the grid."""
    nx, ny = values.shape
    out = np.zeros_like(values)
    out[max(0, -dx):nx - max(0, dx), max(0, -dy):ny - max(0, dy)] = \
        values[max(0, dx):nx - max(0, -dx), max(0, dy):ny - max(0, -dy)]
    return out


# Offsets (dx, dy) of the pressure nodes a velocity row reads, with the order of the weight (0: transverse).
def _row_reach(axis: int) -> list[tuple[int, int, int]]:
    reach = []
    for n in range(1, AXIAL_ORDERS + 1):
        for offset in (n, 1 - n):
            reach.append((offset, 0, n) if axis == 0 else (0, offset, n))
    corners = ((1, 1), (0, 1), (1, -1), (0, -1)) if axis == 0 else ((1, 1), (1, 0), (-1, 1), (-1, 0))
    reach += [(dx, dy, 0) for dx, dy in corners]
    return reach


def _paired_speeds(paired: _PairedMedium) -> tuple[np.ndarray, np.ndarray]:
    """(row, column) paired speeds of every point of ``paired``, the medium beyond its edges taken as frozen.

    A point's speeds read the paired medium ``AXIAL_ORDERS`` points away at
    most: worked out over a slab of columns, they are exact except within
    that reach of an edge where the slab was cut from the grid.
    """
    weight = {n: np.abs(paired.axial[n - 1])[paired.dcmap] for n in range(1, AXIAL_ORDERS + 1)}
    weight[0] = np.abs(paired.transverse)[paired.dcmap]
    shape = paired.dcmap.shape
    row_speed = np.zeros(shape)
    column_sum = np.zeros(shape)
    column_weight = np.zeros(shape)
    for axis in (0, 1):
        row_sum = np.zeros(shape)
        row_weight = np.zeros(shape)
        for dx, dy, order in _row_reach(axis):
            row_sum += weight[order] * _shifted(paired.root_modulus, dx, dy)
            row_weight += weight[order]
            # The pressure node (x, y) is read by the row at (x - dx, y - dy).
            reader = _shifted(weight[order] * (paired.root_mobility > 0.0), -dx, -dy)
            column_sum += _shifted(weight[order] * paired.root_mobility, -dx, -dy)
            column_weight += reader
        row_speed = np.maximum(row_speed, paired.root_mobility * row_sum / row_weight)
    with np.errstate(invalid="ignore", divide="ignore"):
        column_speed = np.where(column_weight > 0.0, paired.root_modulus * column_sum / column_weight, 0.0)
    return row_speed, column_speed


def pairing_bound(deck: Deck) -> StabilityFigures:
    """The pairing bound's worst point: geometric mean of the row and column paired speeds against the set's limit.

    Worked out a slab of columns at a time, each with the columns its
    points' speeds reach on either side.
    """
    limits = np.array([stability_limit(CoefficientSet.from_table_column(deck.dmap[:, :, m].astype(np.float64)))
                       for m in range(deck.ndmap)])
    gains = (MemoryGain.of(deck, "x"), MemoryGain.of(deck, "u"))
    # The first worst point in grid order, as an argmax over the whole grid finds it (NaN counting as worst).
    worst = None
    for columns in column_chunks(deck.rho.shape):
        around = reaching(columns, deck.nX, AXIAL_ORDERS, AXIAL_ORDERS)
        row_speed, column_speed = _paired_speeds(_paired_medium(deck, around, gains))
        inside = slice(columns.start - around.start, columns.stop - around.start)
        effective = np.sqrt(row_speed[inside] * column_speed[inside]) * deck.dT / deck.dX
        ratio = effective / limits[deck.dcmap[columns]]
        k = int(np.argmax(ratio))
        if worst is None or (not math.isnan(worst[0]) and (math.isnan(ratio.flat[k]) or ratio.flat[k] > worst[0])):
            x, y = np.unravel_index(k, ratio.shape)
            worst = (float(ratio.flat[k]), float(effective[x, y]), int(columns.start + x), int(y))
    _, effective, x, y = worst
    return StabilityFigures(effective, float(limits[deck.dcmap[x, y]]), (x, y), int(deck.dcmap[x, y]), float(deck.dT))


def largest_eigenvalue(deck: Deck) -> float:
    """Largest |mu| (1/s^2) of Q = K D R^-1 G / h^2 on the deck's updated points, by Arnoldi iteration.

    The memory maps enter as their largest gains, as in the bound.
    """
    paired = _paired_medium(deck)
    shape = deck.rho.shape
    updated = paired.root_modulus > 0.0
    count = int(np.count_nonzero(updated))
    coefficients = [paired.axial[n - 1][paired.dcmap] for n in range(1, AXIAL_ORDERS + 1)]
    transverse = paired.transverse[paired.dcmap]
    modulus = paired.root_modulus**2
    mobility = paired.root_mobility**2
    spacing = float(deck.dX)

    def apply(vector: np.ndarray) -> np.ndarray:
        pressure = np.zeros(shape)
        pressure[updated] = np.real(vector)
        forward = _forward_derivatives(pressure, coefficients, transverse)
        velocity = [mobility * derivative for derivative in forward]
        rate = modulus * _backward_divergence(velocity, coefficients, transverse)
        return rate[updated] / spacing**2

    operator = LinearOperator((count, count), matvec=apply, dtype=np.float64)
    start = np.random.default_rng(0).standard_normal(count)
    value = eigs(operator, k=1, which="LM", tol=EIGENVALUE_TOLERANCE, v0=start, return_eigenvectors=False)
    return float(np.abs(value[0]))


def _forward_derivatives(field, axial, transverse):
    dx = sum(c * (_shifted(field, n, 0) - _shifted(field, 1 - n, 0)) for n, c in enumerate(axial, start=1))
    dy = sum(c * (_shifted(field, 0, n) - _shifted(field, 0, 1 - n)) for n, c in enumerate(axial, start=1))
    dx = dx + transverse * (_shifted(field, 1, 1) - _shifted(field, 0, 1) + _shifted(field, 1, -1) - _shifted(field, 0, -1))
    dy = dy + transverse * (_shifted(field, 1, 1) - _shifted(field, 1, 0) + _shifted(field, -1, 1) - _shifted(field, -1, 0))
    return dx, dy


def _backward_divergence(velocity, axial, transverse):
    vx, vy = velocity
    dx = sum(c * (_shifted(vx, n - 1, 0) - _shifted(vx, -n, 0)) for n, c in enumerate(axial, start=1))
    dy = sum(c * (_shifted(vy, 0, n - 1) - _shifted(vy, 0, -n)) for n, c in enumerate(axial, start=1))
    dx = dx + transverse * (_shifted(vx, 0, 1) - _shifted(vx, -1, 1) + _shifted(vx, 0, -1) - _shifted(vx, -1, -1))
    dy = dy + transverse * (_shifted(vy, 1, 0) - _shifted(vy, 1, -1) + _shifted(vy, -1, 0) - _shifted(vy, -1, -1))
    return dx + dy

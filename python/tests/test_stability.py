"""The time step's limit from the pairs of modulus and density each update couples: bound and exact eigenvalue."""

import numpy as np
import pytest

from kernel_model import backward_derivatives, forward_derivatives
from quillow.deck import Deck
from quillow.stability import largest_eigenvalue, pairing_bound, stability_figures
from quillow.stencil import least_squares_set, stability_limit

SPACING = 1e-4
WATER = (998.0, 1482.0)
AIR = (1.2, 343.0)


def two_media_deck(n=32, dT=0.3 * SPACING / 1482.0, air_from=16, coefficients=None):
    """Water, with air from column ``air_from`` on; lossless; density at the velocity side as the toolkit writes it."""
    coefficients = coefficients or least_squares_set(0.3)
    density = np.where(np.arange(n)[:, None] >= air_from, AIR[0], WATER[0]) * np.ones((1, n))
    speed = np.where(np.arange(n)[:, None] >= air_from, AIR[1], WATER[1]) * np.ones((1, n))
    padded = np.pad(density, ((0, 1), (0, 1)), mode="edge")
    rho = 0.25 * (padded[:-1, :-1] + padded[1:, :-1] + padded[:-1, 1:] + padded[1:, 1:])
    zeros, ones = np.zeros((n, n)), np.ones((n, n))
    memory = {f"{name}{side}{j}": zeros for name in ("apml", "bpml") for side in "xu" for j in "12"}
    return Deck(nT=1, modT=1, dX=SPACING, dY=SPACING, dT=dT, c0=343.0, dmap=coefficients.table_column()[:, :, None],
                dcmap=np.zeros((n, n), dtype=np.int32), rho=rho, K=density * speed**2, beta=zeros, kappax=ones,
                kappau=ones, icc=np.zeros((0, 2)), icmat=np.zeros((0, 0)), outc=np.zeros((0, 2)),
                icczero=np.zeros((0, 2)), **memory)


def dense_operator_eigenvalue(deck):
    """Largest |mu| of K D R^-1 G on the updated points, column by column through the model of the kernels."""
    coefficients = deck.dmap[:, :, 0].astype(np.float64)
    axial, transverse = coefficients[1:, 0], coefficients[1, 1]
    inside = np.zeros(deck.rho.shape, dtype=bool)
    inside[8:-8, 8:-8] = True
    points = np.argwhere(inside)
    matrix = np.empty((len(points), len(points)))
    for column, (x, y) in enumerate(points):
        p = np.zeros(deck.rho.shape)
        p[x, y] = 1.0
        dx, dy = forward_derivatives(p, axial, transverse, deck.dX)
        vx, vy = np.where(inside, dx / deck.rho, 0.0), np.where(inside, dy / deck.rho, 0.0)
        bx, by = backward_derivatives(vx, vy, axial, transverse, deck.dX)
        matrix[:, column] = (deck.K * (bx + by))[inside]
    return float(np.max(np.abs(np.linalg.eigvals(matrix))))


def test_homogeneous_limit_is_the_sets_own():
    deck = two_media_deck(air_from=99)
    bound = pairing_bound(deck)
    assert bound.effective_cfl == pytest.approx(0.3, rel=1e-6)
    assert bound.limit == pytest.approx(stability_limit(least_squares_set(0.3)), rel=1e-6)


def test_exact_eigenvalue_is_the_operators():
    deck = two_media_deck(n=26, air_from=13)
    assert largest_eigenvalue(deck) == pytest.approx(dense_operator_eigenvalue(deck), rel=1e-5)


def test_water_beside_air_is_limited_by_the_pairs_not_by_any_point():
    # Each point's own speed allows CFL 0.3 in water easily; the pairs across the interface do not allow 0.45.
    fast = two_media_deck(dT=0.45 * SPACING / 1482.0)
    exact = stability_figures(fast, exact=True)
    assert exact.margin > 1.0
    bound = stability_figures(fast, exact=False)
    # The bound is never looser than the operator; where it refuses, the check asks the operator.
    assert bound.margin >= exact.margin
    assert stability_figures(fast).exact
    largest = exact.largest_stable_time_step
    assert stability_figures(two_media_deck(dT=0.99 * largest), exact=True).margin < 1.0

"""Checks of a deck: the solver's own refusals, plus physics that would quietly spoil a run."""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from dataclasses import dataclass, field

import numpy as np

from .absorbing import FROZEN_MARGIN
from .accuracy import deck_phase_error, slowest_carrying
from .attenuation import memory_response
from .deck import Deck, DeckError, read_raw_files, scalar_problems
from .field_records import ACCUMULATED
from .signals import significant_band
from .split import usable_devices
from .stability import StabilityFigures, stability_figures

MIN_POINTS_PER_WAVELENGTH = 6.0
"""Below this the dispersion error of even the optimised sets grows quickly."""

NEAR_LIMIT_FRACTION = 0.95
"""Fraction of the stability limit above which a deck is reported as close to it."""

ABSORBING_LOSS_DB_PER_WAVELENGTH = 10.0
"""Loss per wavelength above anything in tissue (bone reaches a few dB): such a receiver sits in an absorbing layer."""

SOURCE_LAYER_CLEARANCE = 10.0 / 3.0
"""Wavelengths (at the middle of the source band, in the medium at the source) between a source and the absorbing
layer's inner edge below which the layer distorts the source's field along it; 20 points at 6 points per wavelength,
as measured by ``python -m quillow.validation layer``."""

SOURCE_LAYER_ERRORS = "-17 dB at 0 wavelengths, -40 dB at 1.7, -56 dB at 3.3"
"""What the layer does to the field of a nearby source, as measured (see ``SOURCE_LAYER_CLEARANCE``)."""

MAX_PRESSURE_OVER_MODULUS = 0.05
"""Largest |p|/K before the weak-nonlinearity form of the update stops being trustworthy."""


@dataclass
class DeckReport:
    """Outcome of a check: ``errors`` make the solver (or the physics) fail, ``warnings`` deserve a look."""

    errors: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    figures: dict = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        """True when nothing would stop the run."""
        return not self.errors

    def raise_for_errors(self) -> None:
        """Raise :class:`DeckError` with every error when there is any."""
        if self.errors:
            raise DeckError(self.errors)

    def __str__(self) -> str:
        lines = [f"error: {e}" for e in self.errors] + [f"warning: {w}" for w in self.warnings]
        return "\n".join(lines) if lines else "no problems found"


def check_deck_directory(directory: str | os.PathLike, devices: int = 1, exact: bool | None = None) -> DeckReport:
    """Check the deck in ``directory`` file by file and then value by value, as the solver would.

    A receiver description written with the deck (quillow.json) supplies the
    absorbing-layer thickness; without it, the layer is recognised by its loss.
    """
    raw = read_raw_files(directory)
    report = DeckReport(errors=raw.file_problems())
    report.errors += scalar_problems(raw.scalars, devices)
    if report.errors:
        return report
    deck = Deck.of_files(raw)
    description = Path(directory) / "quillow.json"
    layer_points = json.loads(description.read_text()).get("layer_points") if description.exists() else None
    full = check_deck(deck, devices, layer_points=layer_points, exact=exact)
    full.errors = report.errors + full.errors
    return full


def check_deck(
    deck: Deck, devices: int = 1, band: tuple[float, float] | None = None, layer_points: int | None = None,
    exact: bool | None = None, stability: StabilityFigures | None = None,
) -> DeckReport:
    """Validate ``deck`` for a run on ``devices`` virtual devices.

    Errors: everything the solver refuses (counts, sizes, map indices,
    points off the grid, sources and zero points listed twice, bad
    spacings, non-finite values, field records it cannot keep),
    non-physical maps and an unstable time step (by the pairing bound, and
    where that refuses by the step operator's eigenvalue; ``exact`` True
    always computes the eigenvalue, False never: see
    :mod:`quillow.stability`; ``stability`` passes figures already computed
    for these maps and this time step).  Warnings: fewer than six points per
    wavelength in the slowest medium that carries waves (a gas does not,
    :data:`quillow.accuracy.CARRYING_IMPEDANCE`) at the top of the source band (Hz; estimated from
    the source signals when ``band`` is None), a time step close to the
    stability limit, receivers that read 0 or sit in the absorbing layer
    (``layer_points`` thick inside the frozen margin, or recognised by its
    loss when None), sources closer to the layer than ``SOURCE_LAYER_CLEARANCE``
    wavelengths, sources the solver cannot drive, and inverted nonlinearity.
    """
    report = DeckReport()
    report.errors += scalar_problems(deck.scalars(), devices)
    if report.errors:
        return report
    _check_indices(deck, report)
    if deck.field_records is not None:
        report.errors += deck.field_records.problems(deck.nX, deck.nY, deck.nT)
    if deck.nX < 16 * devices:
        report.warnings.append(
            f"nX = {deck.nX} is too narrow for {devices} device(s): each needs at least 16 columns, "
            f"so the run uses {usable_devices(deck.nX, devices)}"
        )
    _check_material(deck, report)
    if report.errors:
        return report
    if stability is None:
        stability = stability_figures(deck, exact)
    report.figures["stability"] = stability
    if stability.margin > 1.0:
        report.errors.append(f"unstable: dT = {deck.dT:.4e} s exceeds the largest stable time step "
                             f"{stability.largest_stable_time_step:.4e} s ({_describe_stability(stability)})")
    elif stability.margin > NEAR_LIMIT_FRACTION:
        report.warnings.append(f"dT = {deck.dT:.4e} s is {100 * stability.margin:.1f} % of the largest stable time "
                               f"step {stability.largest_stable_time_step:.4e} s ({_describe_stability(stability)})")
    _check_sampling(deck, report, band, layer_points)
    if layer_points is not None:
        _check_layer_receivers(deck, report, layer_points)
        _check_layer_sources(deck, report, layer_points, band)
    _check_points(deck, report)
    return report


def _describe_stability(stability: StabilityFigures) -> str:
    against = f"against the limit {stability.limit:.4f} of coefficient set {stability.coefficient_set}"
    if stability.exact:
        return f"the step operator's largest eigenvalue: effective CFL number {stability.effective_cfl:.4f} {against}"
    return (f"effective CFL number {stability.effective_cfl:.4f} at point {stability.point}, from the densities and "
            f"moduli its updates pair and the memory maps' gain, {against}")


def _first(mask: np.ndarray) -> int:
    return int(np.flatnonzero(mask)[0])


def _check_indices(deck: Deck, report: DeckReport) -> None:
    bad = (deck.dcmap < 0) | (deck.dcmap >= deck.ndmap)
    if bad.any():
        x, y = np.unravel_index(_first(bad.ravel()), bad.shape)
        report.errors.append(
            f"dcmap.dat: value {deck.dcmap[x, y]} at point ({x}, {y}) (index {x * deck.nY + y}) is outside "
            f"[0, ndmap = {deck.ndmap}); {int(bad.sum())} such entries"
        )
    for name in ("icc", "outc", "icczero"):
        points = getattr(deck, name)
        outside = ~_on_grid(points, deck)
        if outside.any():
            i = _first(outside)
            report.errors.append(
                f"{name}.dat: point {i} = ({points[i, 0]}, {points[i, 1]}) lies outside the grid "
                f"[0, {deck.nX}) x [0, {deck.nY}); {int(outside.sum())} such points"
            )
        # A receiver listed twice is simply read twice.
        duplicate = _first_duplicate(points) if name != "outc" else None
        if duplicate is not None:
            i, j = duplicate
            report.errors.append(
                f"{name}.dat: point ({points[j, 0]}, {points[j, 1]}) is listed twice, as entries {i} and {j}"
            )


def _first_duplicate(points: np.ndarray) -> tuple[int, int] | None:
    if len(points) < 2:
        return None
    keys = points[:, 0].astype(np.int64) * (2**32) + points[:, 1].astype(np.int64)
    order = np.argsort(keys, kind="stable")
    same = np.flatnonzero(keys[order][1:] == keys[order][:-1])
    if same.size == 0:
        return None
    pairs = sorted((int(order[k]), int(order[k + 1])) for k in same)
    return min(pairs, key=lambda pair: pair[1])


def _check_material(deck: Deck, report: DeckReport) -> None:
    for name in ("rho", "K", "kappax", "kappau"):
        values = getattr(deck, name)
        bad = ~np.isfinite(values) | (values <= 0.0)
        if bad.any():
            x, y = np.unravel_index(_first(bad.ravel()), bad.shape)
            report.errors.append(
                f"{name}.dat: value {values[x, y]} at point ({x}, {y}) must be positive and finite "
                f"(the updates divide by it); {int(bad.sum())} such points"
            )
    for name in ("beta", "apmlu1", "apmlx1", "apmlu2", "apmlx2", "bpmlu1", "bpmlx1", "bpmlu2", "bpmlx2"):
        values = getattr(deck, name)
        if not np.all(np.isfinite(values)):
            report.errors.append(f"{name}.dat: holds values that are not finite")
    for name in ("bpmlu1", "bpmlx1", "bpmlu2", "bpmlx2"):
        values = getattr(deck, name)
        if np.any((values < 0.0) | (values >= 1.0)):
            report.errors.append(f"{name}.dat: memory decay factors must lie in [0, 1); a value of 1 or more grows")
    for name in ("apmlu1", "apmlx1", "apmlu2", "apmlx2"):
        if np.any(getattr(deck, name) > 0.0):
            report.warnings.append(f"{name}.dat: positive weights make the medium amplify instead of absorb")
    for name in ("dmap", "icmat"):
        if not np.all(np.isfinite(getattr(deck, name))):
            report.errors.append(f"{name}.dat: holds values that are not finite")
    if np.any(deck.beta > 0.0):
        report.warnings.append(
            "beta.dat: positive values invert the sign of nonlinearity; a physical medium has beta = -(1 + B/2A)"
        )


def _check_sampling(deck: Deck, report: DeckReport, band, layer_points: int | None) -> None:
    if band is None:
        if deck.ncoords == 0 or deck.nTic == 0:
            return
        band = significant_band(deck.icmat, deck.dT)
    highest = band[1]
    if highest <= 0.0:
        return
    speed = deck.sound_speed_reader()
    slowest = slowest_carrying(deck.rho.shape, speed, lambda columns: deck.K[columns].astype(np.float64) / speed(columns))
    ppw = slowest / (highest * deck.dX)
    report.figures["points_per_wavelength"] = ppw
    if ppw < MIN_POINTS_PER_WAVELENGTH:
        report.warnings.append(
            f"{ppw:.2f} points per wavelength at {highest / 1e6:.3g} MHz in the slowest medium ({slowest:.0f} m/s): "
            f"fewer than {MIN_POINTS_PER_WAVELENGTH:.0f}, expect dispersion; use dX <= "
            f"{slowest / (highest * MIN_POINTS_PER_WAVELENGTH):.3e} m"
        )
    if layer_points is None:
        _check_absorbing_receivers(deck, report, math.sqrt(band[0] * band[1]) if band[0] > 0 else highest)


def _check_layer_receivers(deck: Deck, report: DeckReport, layer_points: int) -> None:
    if layer_points <= 0:
        return
    padding = FROZEN_MARGIN + layer_points
    points = deck.outc
    in_layer = _on_grid(points, deck) & ~_in_frozen_margin(points, deck) & (
        (points[:, 0] < padding) | (points[:, 0] >= deck.nX - padding)
        | (points[:, 1] < padding) | (points[:, 1] >= deck.nY - padding)
    )
    if in_layer.any():
        i = _first(in_layer)
        report.warnings.append(
            f"{int(in_layer.sum())} receivers lie in the absorbing layer ({layer_points} points thick), e.g. entry {i} = "
            f"({points[i, 0]}, {points[i, 1]})"
        )


def _check_layer_sources(deck: Deck, report: DeckReport, layer_points: int, band) -> None:
    if layer_points <= 0 or deck.ncoords == 0 or deck.nTic == 0:
        return
    low, high = band if band is not None else significant_band(deck.icmat, deck.dT)
    if high <= 0.0:
        return
    points = deck.icc[_on_grid(deck.icc, deck)]
    inner = FROZEN_MARGIN + layer_points
    clearance = np.minimum.reduce([points[:, 0] - inner, deck.nX - 1 - inner - points[:, 0],
                                   points[:, 1] - inner, deck.nY - 1 - inner - points[:, 1]])
    wavelength = deck.sound_speed((points[:, 0], points[:, 1])) / (0.5 * (low + high))
    needed = np.ceil(SOURCE_LAYER_CLEARANCE * wavelength / deck.dX).astype(np.int64)
    close = clearance < needed
    if close.any():
        i = int(np.argmax(close))
        report.warnings.append(
            f"{int(close.sum())} sources lie closer to the absorbing layer than {SOURCE_LAYER_CLEARANCE:.1f} "
            f"wavelengths ({needed[i]} points), e.g. ({points[i, 0]}, {points[i, 1]}) {max(int(clearance[i]), 0)} "
            f"points from it: the layer distorts the field along them ({SOURCE_LAYER_ERRORS}); move them inwards or "
            f"enlarge the region"
        )


def _check_absorbing_receivers(deck: Deck, report: DeckReport, frequency: float) -> None:
    inside = _on_grid(deck.outc, deck)
    if not inside.any():
        return
    xs, ys = deck.outc[inside, 0], deck.outc[inside, 1]
    loss = np.zeros(xs.size)
    for k, (x, y) in enumerate(zip(xs, ys)):
        sigma_x = memory_response(frequency, deck.dT, deck.kappax[x, y], [deck.apmlx1[x, y], deck.apmlx2[x, y]],
                                  [deck.bpmlx1[x, y], deck.bpmlx2[x, y]])
        sigma_u = memory_response(frequency, deck.dT, deck.kappau[x, y], [deck.apmlu1[x, y], deck.apmlu2[x, y]],
                                  [deck.bpmlu1[x, y], deck.bpmlu2[x, y]])
        wavenumber_ratio = 1.0 / np.sqrt(sigma_x * sigma_u)
        loss[k] = 2.0 * math.pi * abs(wavenumber_ratio.imag) / abs(wavenumber_ratio.real) * 20.0 / math.log(10.0)
    strong = loss > ABSORBING_LOSS_DB_PER_WAVELENGTH
    if strong.any():
        k = _first(strong)
        report.warnings.append(
            f"{int(strong.sum())} receivers lie in a strongly absorbing region, probably the absorbing layer, e.g. "
            f"({xs[k]}, {ys[k]}) with {loss[k]:.1f} dB per wavelength at {frequency / 1e6:.3g} MHz"
        )


def _on_grid(points: np.ndarray, deck: Deck) -> np.ndarray:
    return (points[:, 0] >= 0) & (points[:, 0] < deck.nX) & (points[:, 1] >= 0) & (points[:, 1] < deck.nY)


def _in_frozen_margin(points: np.ndarray, deck: Deck) -> np.ndarray:
    m = FROZEN_MARGIN
    return (points[:, 0] < m) | (points[:, 0] >= deck.nX - m) | (points[:, 1] < m) | (points[:, 1] >= deck.nY - m)


def _check_points(deck: Deck, report: DeckReport) -> None:
    frozen = _in_frozen_margin(deck.outc, deck)
    if frozen.any():
        i = _first(frozen)
        report.warnings.append(
            f"{int(frozen.sum())} receivers lie in the outer {FROZEN_MARGIN} rows/columns and read 0, e.g. entry {i} = "
            f"({deck.outc[i, 0]}, {deck.outc[i, 1]})"
        )
    if deck.ncoords:
        margin = _in_frozen_margin(deck.icc, deck)
        if margin.any():
            i = _first(margin)
            report.warnings.append(
                f"{int(margin.sum())} sources lie in the outer {FROZEN_MARGIN} rows/columns, where the field is not "
                f"updated, e.g. entry {i} = ({deck.icc[i, 0]}, {deck.icc[i, 1]})"
            )
        if deck.nTic:
            peak = np.max(np.abs(deck.icmat), axis=1)
            ratio = peak / deck.K[deck.icc[:, 0], deck.icc[:, 1]]
            if np.max(ratio) > MAX_PRESSURE_OVER_MODULUS:
                report.warnings.append(
                    f"source pressure reaches {np.max(ratio):.3f} K: the nonlinear terms assume |p| << K"
                )


def summarize(deck: Deck, devices: int = 1, point_updates_per_second: float = 1.0e8) -> str:
    """A short human-readable description of ``deck``: grid, time, expected accuracy, memory and an estimated run time.

    ``point_updates_per_second`` is the solver's throughput in grid points
    times steps per second on this machine (the default is a rough figure for
    the CPU build on two cores: 110 to 180 million on the decks `bench/run` times).
    """
    speed = deck.sound_speed()
    duration = deck.nT * deck.dT
    frames = (deck.nT + deck.modT - 1) // deck.modT if deck.nT > 0 else 0
    points = deck.nX * deck.nY
    state_bytes = points * 4 * (22 + 14) + 2 * 16 * deck.nY * 4 * 11 * max(devices - 1, 0)
    deck_bytes = points * 4 * 18 + deck.icmat.nbytes + deck.dmap.nbytes
    output_bytes = frames * deck.ncoordsout * 4
    seconds = points * max(deck.nT, 0) / point_updates_per_second
    records = deck.field_records
    if records is not None:
        columns, rows = records.shape
        # Each statistic is one array of every device's slab, like a level of the state.
        state_bytes += points * 4 * sum(name in ACCUMULATED for name in records.maps)
    lines = [
        f"grid         {deck.nX} x {deck.nY} points, dX = {deck.dX:.4e} m "
        f"({deck.nX * deck.dX * 1e3:.2f} mm x {deck.nY * deck.dX * 1e3:.2f} mm)",
        f"time         {deck.nT} steps of {deck.dT:.4e} s = {duration * 1e6:.3f} us, " + (
            f"a frame every {deck.modT} steps ({frames} frames)" if deck.ncoordsout > 0
            else "no frames (no receivers)"),
        f"medium       c {np.min(speed):.1f} .. {np.max(speed):.1f} m/s, CFL number up to "
        f"{np.max(speed) * deck.dT / deck.dX:.4f}, {deck.ndmap} coefficient sets",
        f"points       {deck.ncoords} sources x {deck.nTic} samples, {deck.ncoordszero} held at zero, "
        f"{deck.ncoordsout} receivers",
        f"memory       deck {deck_bytes / 2**20:.1f} MiB, solver state {state_bytes / 2**20:.1f} MiB "
        f"on {devices} device(s), genout.dat {output_bytes / 2**20:.1f} MiB",
        f"run time     about {_format_seconds(seconds)} at {point_updates_per_second:.2g} point updates/s",
    ]
    if records is not None:
        lines.insert(4, f"records      {', '.join(records.maps)} over {columns} x {rows} points "
                        f"({columns * rows * 4 * len(records.maps) / 2**20:.1f} MiB)")
    error = deck_phase_error(deck)
    if error is not None:
        lines.insert(3, f"accuracy     expected phase error {error.phase:.3f} rad at {error.frequency / 1e6:.3g} MHz over the "
                        f"grid's diagonal ({error.wavelengths:.0f} wavelengths), waveform error "
                        f"{100 * error.waveform:.2f} %")
    return "\n".join(lines)


def _format_seconds(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"

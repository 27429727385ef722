"""A simulation described in physical terms, turned into the solver's deck."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .absorbing import AbsorbingLayer, layer_depth, recursive_convolution_coefficients
from .attenuation import fit_relaxation
from .checks import DeckReport, check_deck, row_keys, unique_rows
from .deck import INT32_LIMIT, Deck, DeckError
from .field_records import FieldRecords, map_names
from .grid import Grid, column_chunks
from .medium import Medium
from .nonlinearity import beta_map, bulk_modulus
from .parameters import require_count, require_range
from .stencil import DEFAULT_DESIGN_KH, CoefficientSet, least_squares_set, stability_limit, taylor_set

DESCRIPTION_FILE = "quillow.json"
"""Side file in a deck directory that maps output frames back to named receiver groups."""

CFL_BIN_WIDTH = 0.01
"""Relative width of the CFL-number classes that share one optimised coefficient set."""

HARMONIC_SHOCK_PARAMETER = 0.05
"""Above this shock parameter the second harmonic exceeds about 2.5 % and the fit band must carry it."""


@dataclass
class ReceiverLayout:
    """Where each named receiver group sits in the output frame.

    ``frame_index`` gives, for each receiver of the group in the user's
    order, its column in a frame of ``genout.dat``; ``shape`` is the shape of
    one frame of the group (a single length, or (nx, ny) for a region).
    """

    name: str
    kind: str
    shape: tuple[int, ...]
    frame_index: np.ndarray
    points: np.ndarray
    x: np.ndarray | None = None
    y: np.ndarray | None = None


@dataclass
class BuiltSimulation:
    """The deck of a simulation together with what the description knows beyond the deck."""

    deck: Deck
    receivers: list[ReceiverLayout]
    report: DeckReport
    band: tuple[float, float]
    fits: dict
    coefficient_sets: list[CoefficientSet]
    layer_points: int
    grid: Grid

    def write(self, directory: str | os.PathLike) -> Path:
        """Write the deck files and the receiver description into ``directory``."""
        directory = self.deck.write(directory)
        description = {
            "origin": list(self.grid.origin),
            "spacing": self.grid.spacing,
            "band": list(self.band),
            "layer_points": self.layer_points,
            "receivers": [
                {
                    "name": r.name,
                    "kind": r.kind,
                    "shape": list(r.shape),
                    "frame_index": r.frame_index.tolist(),
                    "x": None if r.x is None else r.x.tolist(),
                    "y": None if r.y is None else r.y.tolist(),
                }
                for r in self.receivers
            ],
            "attenuation_fits": [
                {
                    "sound_speed": key[0], "alpha0": key[1], "exponent": key[2],
                    "kappa": fit.kappa, "a": list(fit.a), "b": list(fit.b),
                    "attenuation_error": fit.attenuation_error, "phase_speed_error": fit.phase_speed_error,
                }
                for key, fit in self.fits.items()
            ],
        }
        (directory / DESCRIPTION_FILE).write_text(json.dumps(description, indent=1))
        return directory


@dataclass
class Simulation:
    """Everything a run needs, in SI units, before it becomes a deck.

    ``duration`` (s) of simulated time; ``cfl`` the CFL number c dt/h at the
    fastest point; ``output_interval`` the number of steps between recorded
    frames; ``stencil`` "optimised" (least-squares sets per CFL class, tuned
    up to ``design_kh`` radians per cell) or "taylor"; ``layer`` the absorbing
    layer (its thickness defaults to the grid's padding; to size it in
    wavelengths make the grid with ``layer_points=layer.points(wavelength,
    spacing)``); ``band`` (Hz) the
    frequency band over which attenuation is fitted (default: the sources'
    band, widened to include the second harmonic when the shock parameter
    says it grows); ``reference_frequency`` (Hz) where ``sound_speed`` is the
    phase speed; ``layer_attenuation`` "keep" (layer pole replaces
    attenuation mechanism 1 inside the layer) or "drop" (no attenuation in
    the layer); ``nonlinear`` False writes beta = 0.
    """

    grid: Grid
    medium: Medium
    duration: float
    cfl: float = 0.3
    output_interval: int = 1
    stencil: str = "optimised"
    design_kh: float = DEFAULT_DESIGN_KH
    layer: AbsorbingLayer = field(default_factory=AbsorbingLayer)
    band: tuple[float, float] | None = None
    reference_frequency: float | None = None
    layer_attenuation: str = "keep"
    nonlinear: bool = True
    sources: list = field(default_factory=list)
    zero_points: list = field(default_factory=list)
    receiver_groups: list = field(default_factory=list)
    field_request: dict | None = None

    def __post_init__(self) -> None:
        require_range("duration", self.duration, above=0, unit="s")
        require_range("cfl", self.cfl, above=0)
        self.output_interval = require_count("output_interval", self.output_interval, at_least=1)

    def add_source(self, source) -> "Simulation":
        """Add a :class:`~quillow.sources.PointSource`, ``LineSource`` or ``LinearArray``."""
        self.sources.append(source)
        return self

    def hold_at_zero(self, where) -> "Simulation":
        """Hold pressure at 0 (a pressure-release boundary) on a boolean (nx, ny) mask or at positions (m)."""
        where = np.asarray(where)
        if where.dtype == bool:
            if where.shape != self.grid.shape:
                raise ValueError(f"zero mask has shape {where.shape}, the grid {self.grid.shape}")
            self.zero_points.append(np.argwhere(where))
        else:
            self.zero_points.append(self.grid.index_of(where.reshape(-1, 2)))
        return self

    def add_receivers(self, group) -> "Simulation":
        """Add a named receiver group (``ReceiverPoints``, ``ReceiverLine`` or ``ReceiverRegion``)."""
        if any(g.name == group.name for g in self.receiver_groups):
            raise ValueError(f"a receiver group named {group.name!r} exists already")
        self.receiver_groups.append(group)
        return self

    def record_field(self, *names: str, start_time: float = 0.0, x_range=None, y_range=None) -> "Simulation":
        """Keep whole-field maps during the run, read back with :meth:`~quillow.results.Results.field`.

        ``names``: "p_max", "p_min" and "p_rms" (largest, smallest and RMS
        pressure over the steps whose pressure is taken at ``start_time`` (s)
        or later, so that a start-up transient can be left out), "p_final"
        and "u_final" (pressure and particle velocity at the end of the run;
        the velocity gives the maps "ux_final" and "uy_final").  ``x_range``
        and ``y_range`` (m) limit the maps to a region, snapped to the grid
        as :class:`~quillow.receivers.ReceiverRegion` does (default: the
        whole grid).  The maps are computed by the solver on every step,
        unlike receivers sampled every ``output_interval`` steps.  A second
        call replaces the first.
        """
        map_names(names)
        self.field_request = {"names": names, "start_time": float(start_time), "x_range": x_range,
                              "y_range": y_range}
        return self

    # -- derived quantities -------------------------------------------------

    @property
    def time_step(self) -> float:
        """dt (s) from the CFL number at the fastest point."""
        return self.cfl * self.grid.spacing / float(np.max(self.medium.sound_speed))

    @property
    def steps(self) -> int:
        """Number of time steps covering the duration."""
        return int(math.ceil(self.duration / self.time_step - 1e-9))

    def source_band(self) -> tuple[float, float]:
        """Union of the sources' frequency bands (Hz); the band given to the simulation when no signal knows its own."""
        bands = [s.frequency_band() for s in self.sources if hasattr(s.signal, "band")]
        if not bands:
            if self.band is not None:
                return tuple(self.band)
            raise ValueError("no source with a known band: give Simulation(band=...)")
        return min(b[0] for b in bands), max(b[1] for b in bands)

    def shock_parameter(self) -> float:
        """Grid diagonal over the shortest plane-wave shock distance rho c^3 / (beta omega p0) (dimensionless).

        Uses the loudest source sample, the strongest nonlinearity 1 + B/2A,
        the centre of the sources' band and the slowest, softest medium: an
        upper bound of how far harmonics grow (about sigma/2 for the second).
        """
        if not self.nonlinear or not self.sources:
            return 0.0
        dt = self.time_step
        peak = 0.0
        for source in self.sources:
            duration = getattr(source.signal, "duration", self.duration)
            times = np.arange(0.0, duration + dt, dt)
            peak = max(peak, float(np.max(np.abs(source.signal(times)))))
        low, high = self.source_band()
        wavenumber = 2.0 * math.pi * math.sqrt(low * high) / float(np.min(self.medium.sound_speed))
        modulus = float(np.min(bulk_modulus(self.medium.density, self.medium.sound_speed)))
        coefficient = float(np.max(np.abs(beta_map(self.medium.b_over_a))))
        diagonal = math.hypot(self.grid.nx, self.grid.ny) * self.grid.spacing
        return diagonal * coefficient * wavenumber * peak / modulus

    def fit_band(self) -> tuple[float, float]:
        """Band (Hz) over which attenuation is fitted: the sources' band, up to the second harmonic when it grows."""
        if self.band is not None:
            return tuple(self.band)
        low, high = self.source_band()
        if self.shock_parameter() > HARMONIC_SHOCK_PARAMETER:
            high *= 2.0
        return low, high

    # -- building -----------------------------------------------------------

    def build(self) -> BuiltSimulation:
        """Make the deck; raises :class:`~quillow.deck.DeckError` when it would fail or go unstable."""
        grid, medium = self.grid, self.medium
        if medium.shape != grid.shape:
            raise ValueError(f"medium maps have shape {medium.shape}, the grid {grid.shape}")
        dt = self.time_step
        steps = self.steps
        if steps > INT32_LIMIT:
            raise ValueError(f"duration {self.duration} s takes {steps} time steps of {dt:.3e} s, more than the "
                             f"{INT32_LIMIT} the solver can count: shorten the duration or raise cfl")
        speed = np.asarray(medium.sound_speed, dtype=np.float64)
        band = self.fit_band()
        reference = self.reference_frequency or math.sqrt(band[0] * band[1])

        coefficient_sets, dcmap = self._coefficient_sets(speed * dt / grid.spacing)
        dmap = np.stack([s.table_column() for s in coefficient_sets], axis=-1)

        memory, fits = self._memory_maps(dt, band, reference)
        icc, icmat = self._source_arrays(dt, steps)
        zero = np.concatenate(self.zero_points) if self.zero_points else np.zeros((0, 2), dtype=np.int64)
        outc, layouts = self._receiver_arrays()
        records = self._field_records(dt, steps)

        deck = Deck(
            nT=steps,
            modT=int(self.output_interval),
            dX=grid.spacing,
            dY=grid.spacing,
            dT=dt,
            c0=float(np.min(speed)),
            dmap=dmap,
            dcmap=dcmap,
            rho=medium.density,
            K=bulk_modulus(medium.density, speed).astype(np.float32),
            beta=beta_map(medium.b_over_a).astype(np.float32) if self.nonlinear else np.zeros(grid.shape, np.float32),
            icc=icc,
            icmat=icmat,
            outc=outc,
            icczero=zero,
            c=speed,
            d=dmap[:, :, 0],
            field_records=records,
            **memory,
        )
        report = check_deck(deck, band=self.source_band() if self.sources else band, layer_points=self._layer_points())
        report.raise_for_errors()
        return BuiltSimulation(deck, layouts, report, band, fits, coefficient_sets, self._layer_points(), grid)

    def write(self, directory: str | os.PathLike) -> BuiltSimulation:
        """Build and write the deck into ``directory``; returns the built simulation."""
        built = self.build()
        built.write(directory)
        return built

    def _coefficient_sets(self, cfl_map: np.ndarray) -> tuple[list[CoefficientSet], np.ndarray]:
        if self.stencil == "taylor":
            return [taylor_set()], np.zeros(cfl_map.shape, dtype=np.int32)
        if self.stencil != "optimised":
            raise ValueError(f"unknown stencil {self.stencil!r}: use 'optimised' or 'taylor'")
        step = math.log1p(CFL_BIN_WIDTH)
        classes = np.floor(np.log(cfl_map) / step).astype(np.int64)
        used, dcmap = np.unique(classes, return_inverse=True)
        dcmap = dcmap.reshape(cfl_map.shape)
        sets = []
        for index in range(len(used)):
            members = cfl_map[dcmap == index]
            # Designed for the middle of the CFL numbers actually present, so a
            # homogeneous medium gets a set made for exactly its own.
            design = 0.5 * (float(members.min()) + float(members.max()))
            candidate = least_squares_set(round(design, 6), self.design_kh)
            if members.max() > stability_limit(candidate):
                raise DeckError([f"CFL number {members.max():.4f} exceeds the stability limit "
                                 f"{stability_limit(candidate):.4f} of its optimised coefficient set: "
                                 f"lower cfl (now {self.cfl})"])
            sets.append(candidate)
        return sets, dcmap.astype(np.int32)

    def _layer_points(self) -> int:
        if self.layer.thickness is None:
            return self.grid.layer_points
        if self.grid.padding and self.layer.thickness > self.grid.layer_points:
            raise ValueError(f"an absorbing layer of {self.layer.thickness} points does not fit the grid's "
                             f"padding of {self.grid.layer_points}: make the grid with layer_points="
                             f"{self.layer.thickness}")
        return int(self.layer.thickness)

    def _attenuation_classes(self) -> tuple[np.ndarray, np.ndarray]:
        """The distinct (speed, alpha0, exponent) of the medium, as its fits are keyed, and each point's class (int32).

        Worked out a chunk of columns at a time: the keys of a whole grid in
        float64 would outweigh the deck itself.
        """
        medium = self.medium

        def keys(columns):
            return np.stack([
                np.round(medium.sound_speed[columns], 1), _significant(medium.alpha0[columns], 4),
                np.round(medium.exponent[columns], 4),
            ], axis=-1).reshape(-1, 3)

        chunks = list(column_chunks(self.grid.shape))
        classes, _ = unique_rows(np.concatenate([unique_rows(keys(columns))[0] for columns in chunks]))
        sorted_classes = row_keys(classes)
        index = np.empty(self.grid.shape, dtype=np.int32)
        for columns in chunks:
            index[columns] = np.searchsorted(sorted_classes, row_keys(keys(columns))).reshape(index[columns].shape)
        return classes, index

    def _memory_maps(self, dt: float, band, reference) -> tuple[dict, dict]:
        grid, medium = self.grid, self.medium
        shape = grid.shape
        classes, index = self._attenuation_classes()
        # Per class: the relaxation fit, or no attenuation.
        kappa = np.ones(len(classes))
        a = np.zeros((2, len(classes)))
        b = np.zeros((2, len(classes)))
        fits: dict = {}
        for k, (speed, alpha0, exponent) in enumerate(classes):
            if alpha0 <= 0.0:
                continue
            fit = fit_relaxation(float(alpha0), float(exponent), float(speed), dt, tuple(band), reference)
            fits[(float(speed), float(alpha0), float(exponent))] = fit
            kappa[k] = fit.kappa
            for j in range(2):
                a[j][k] = fit.a[j]
                b[j][k] = fit.b[j]

        thickness = self._layer_points()
        if thickness > 0 and self.layer_attenuation not in ("keep", "drop"):
            raise ValueError(f"layer_attenuation must be 'keep' or 'drop', not {self.layer_attenuation!r}")
        fastest = float(np.max(medium.sound_speed))
        maps = {}
        for side in ("u", "x"):
            maps[f"kappa{side}"] = np.empty(shape, np.float32)
            for j in range(2):
                maps[f"apml{side}{j + 1}"] = np.empty(shape, np.float32)
                maps[f"bpml{side}{j + 1}"] = np.empty(shape, np.float32)
        # Each chunk of columns in float64, as the whole grid once was, rounded to float32 as it is stored.
        for columns in column_chunks(shape):
            point_class = index[columns]
            for side, offset in (("u", 0.0), ("x", 0.5)):
                side_kappa, side_a, side_b = kappa[point_class], a[:, point_class], b[:, point_class]
                if thickness > 0:
                    depth = layer_depth(shape, thickness, offset, columns) * grid.spacing
                    damping, layer_kappa, shift = self.layer.profile(
                        depth, thickness * grid.spacing, fastest, math.sqrt(band[0] * band[1])
                    )
                    layer_a, layer_b = recursive_convolution_coefficients(damping, layer_kappa, shift, dt)
                    inside = damping > 0.0
                    side_kappa = np.where(inside, side_kappa * layer_kappa, side_kappa)
                    side_a[0] = np.where(inside, layer_a, side_a[0])
                    side_b[0] = np.where(inside, layer_b, side_b[0])
                    if self.layer_attenuation == "drop":
                        side_kappa = np.where(inside, layer_kappa, side_kappa)
                        side_a[1] = np.where(inside, 0.0, side_a[1])
                        side_b[1] = np.where(inside, 0.0, side_b[1])
                maps[f"kappa{side}"][columns] = side_kappa
                for j in range(2):
                    maps[f"apml{side}{j + 1}"][columns] = side_a[j]
                    maps[f"bpml{side}{j + 1}"][columns] = side_b[j]
        return maps, fits

    def _source_arrays(self, dt: float, steps: int) -> tuple[np.ndarray, np.ndarray]:
        if not self.sources:
            return np.zeros((0, 2), dtype=np.int32), np.zeros((0, 0), dtype=np.float32)
        ends = []
        for source in self.sources:
            if hasattr(source, "signal_end"):
                ends.append(source.signal_end())
            else:
                ends.append(getattr(source.signal, "duration", steps * dt))
        samples = min(steps, int(math.ceil(max(ends) / dt)) + 2)
        times = dt * np.arange(samples)
        pieces = [source.sample(self.grid, times) for source in self.sources]
        points = np.concatenate([p.points for p in pieces])
        signals = np.concatenate([p.signals for p in pieces])
        unique, first, counts = np.unique(points, axis=0, return_index=True, return_counts=True)
        if np.any(counts > 1):
            repeated = unique[counts > 1][0]
            raise DeckError([f"grid point ({repeated[0]}, {repeated[1]}) belongs to two sources: "
                             "space elements at least one grid spacing apart"])
        if not np.all(self.grid.contains(points)):
            raise DeckError(["a source lies outside the grid"])
        return points, signals

    def _field_records(self, dt: float, steps: int) -> FieldRecords | None:
        request = self.field_request
        if request is None:
            return None
        # The pressure after step t belongs to time (t + 1) dt.
        start_step = max(0, int(math.ceil(request["start_time"] / dt - 1.0 - 1e-9)))
        if start_step >= steps:
            raise ValueError(f"field records start at {request['start_time']:.4e} s, at or after the end of the "
                             f"run ({steps * dt:.4e} s)")
        region = []
        for axis, span in enumerate((request["x_range"], request["y_range"])):
            size = self.grid.shape[axis]
            if span is None:
                region += [0, size]
                continue
            low, high = (int(self.grid.index_of((value, value))[axis]) for value in span)
            low, high = max(low, 0), min(high, size - 1)
            if low > high:
                raise ValueError(f"field record range {span} (m) lies outside the grid")
            region += [low, high + 1]
        return FieldRecords.asking_for(request["names"], start_step, tuple(region))

    def _receiver_arrays(self) -> tuple[np.ndarray, list[ReceiverLayout]]:
        groups = [(g, g.points(self.grid)) for g in self.receiver_groups]
        if not groups:
            return np.zeros((0, 2), dtype=np.int32), []
        points = np.concatenate([p for _, p in groups])
        if not np.all(self.grid.contains(points)):
            raise DeckError(["a receiver lies outside the grid"])
        # Sorted by column, the frame holds the points in this order whatever the device count.
        order = np.lexsort((points[:, 1], points[:, 0]))
        frame_index = np.empty(len(points), dtype=np.int64)
        frame_index[order] = np.arange(len(points))
        layouts, start = [], 0
        for group, group_points in groups:
            stop = start + len(group_points)
            coordinates = group.coordinates(self.grid) if hasattr(group, "coordinates") else (None, None)
            layouts.append(ReceiverLayout(
                group.name, type(group).__name__, tuple(group.image_shape(self.grid)),
                frame_index[start:stop], group_points, coordinates[0], coordinates[1],
            ))
            start = stop
        return points[order], layouts


def _significant(values: np.ndarray, digits: int) -> np.ndarray:
    values = np.asarray(values, dtype=np.float64)
    with np.errstate(divide="ignore"):
        magnitude = np.where(values != 0.0, np.floor(np.log10(np.abs(values))), 0.0)
    scale = 10.0 ** (digits - 1 - magnitude)
    return np.round(values * scale) / scale

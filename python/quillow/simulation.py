"""A simulation described in physical terms, turned into the solver's deck."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy as np
from scipy.ndimage import maximum_filter, minimum_filter, uniform_filter1d

from .absorbing import FROZEN_MARGIN, AbsorbingLayer, layer_depth, recursive_convolution_coefficients
from .accuracy import DEFAULT_ACCURACY, Spectrum, Timing, choose_timing, slowest_carrying, worst_error
from .attenuation import fit_relaxation
from .checks import DeckReport, check_deck
from .chunks import column_chunks, float32_map, reaching, row_chunks
from .deck import INT32_LIMIT, MEMORY_MAPS, Deck, DeckError
from .distinct import distinct_rows, row_index, unique_rows
from .field_records import FieldRecords, map_names
from .grid import Grid
from .launch import line_source_signal, point_source_signal
from .medium import Medium
from .nonlinearity import beta_map, bulk_modulus
from .parameters import require_count, require_range
from .stability import StabilityFigures, stability_figures
from .staggered import velocity_side
from .stencil import AXIAL_ORDERS, CoefficientSet, least_squares_set, taylor_set

DESCRIPTION_FILE = "quillow.json"
"""Side file in a deck directory that maps output frames back to named receiver groups."""

CFL_BIN_WIDTH = 0.01
"""Relative width of the CFL-number classes that share one optimised coefficient set."""

HARMONIC_SHOCK_PARAMETER = 0.05
"""Above this shock parameter the second harmonic exceeds about 2.5 % and the fit band must carry it."""

STABLE_FRACTION = 0.9
"""Largest fraction of the pairing bound's largest stable time step that a time step chosen by the toolkit uses."""

SIGNAL_SAMPLES_PER_PERIOD = 20
"""Samples per period of the highest source frequency at which signals are read for their peak and spectrum."""

SOURCE_TAIL = 1e-4
"""Level, relative to its peak, below which the tail of a launch-compensated signal is dropped (the point is then
free, so that echoes pass it)."""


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
    """The deck of a simulation together with what the description knows beyond the deck.

    ``grid`` is the deck's grid (with the absorbing layer around the
    description's grid when that asked for it); ``timing`` the CFL number,
    optimisation band and expected phase error the time step came from.
    """

    deck: Deck
    receivers: list[ReceiverLayout]
    report: DeckReport
    band: tuple[float, float]
    fits: dict
    coefficient_sets: list[CoefficientSet]
    layer_points: int
    grid: Grid
    timing: Timing

    def write(self, directory: str | os.PathLike) -> Path:
        """Write the deck files and the receiver description into ``directory``."""
        directory = self.deck.write(directory)
        description = {
            "origin": list(self.grid.origin),
            "spacing": self.grid.spacing,
            "band": list(self.band),
            "layer_points": self.layer_points,
            "timing": {"cfl": self.timing.cfl, "design_kh": self.timing.design_kh,
                       "expected_waveform_error": self.timing.error.waveform},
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
class _Plan:
    """Everything of a deck but its points: the grid with its layer, the time step and the maps made for it."""

    grid: Grid
    medium: Medium
    zero_points: np.ndarray
    layer_points: int
    band: tuple[float, float]
    timing: Timing
    time_step: float
    coefficient_sets: list[CoefficientSet]
    dcmap: np.ndarray
    memory: dict
    fits: dict
    stability: StabilityFigures | None

    def maps_deck(self, nonlinear: bool, **points) -> Deck:
        """The deck of these maps, with the given point lists (none by default)."""
        grid, medium = self.grid, self.medium
        empty = dict(icc=np.zeros((0, 2)), icmat=np.zeros((0, 0)), outc=np.zeros((0, 2)), icczero=np.zeros((0, 2)))
        dmap = np.stack([s.table_column() for s in self.coefficient_sets], axis=-1)

        def velocity_side_density(columns):
            return velocity_side(medium.density[reaching(columns, grid.nx, 0, 1)], columns.stop - columns.start)

        return Deck(
            nT=0, modT=1, dX=grid.spacing, dY=grid.spacing, dT=self.time_step,
            c0=float(np.min(medium.sound_speed)), dmap=dmap, dcmap=self.dcmap,
            rho=float32_map(grid.shape, velocity_side_density),
            K=float32_map(grid.shape, lambda columns: bulk_modulus(medium.density[columns], medium.sound_speed[columns])),
            beta=(float32_map(grid.shape, lambda columns: beta_map(medium.b_over_a[columns])) if nonlinear
                  else np.zeros(grid.shape, dtype=np.float32)),
            c=medium.sound_speed, d=dmap[:, :, 0], **self.memory, **(empty | points),
        )


@dataclass
class Simulation:
    """Everything a run needs, in SI units, before it becomes a deck.

    ``duration`` (s) of simulated time.  The time step and the coefficient
    sets follow from ``accuracy``, the relative L2 error a waveform may gather
    crossing the domain (:mod:`quillow.accuracy`): the largest CFL number
    that keeps it, within what is stable for the medium's pairs of density
    and modulus (:mod:`quillow.stability`).  ``cfl`` (c dt/h at the fastest
    point) and ``design_kh`` (the upper end, in radians per cell, of the band
    over which the optimised sets are tuned) fix either by hand.
    ``output_interval`` is the number of steps between recorded frames;
    ``stencil`` "optimised" (least-squares sets per CFL class) or "taylor";
    ``layer`` the absorbing layer (its thickness defaults to the grid's
    padding, or to a number of wavelengths when the grid leaves the layer
    outside, see :meth:`Grid.for_region`); ``band`` (Hz) the frequency band
    over which attenuation is fitted (default: the sources' band, widened to
    include the second harmonic when the shock parameter says it grows);
    ``reference_frequency`` (Hz) where ``sound_speed`` is the phase speed;
    ``layer_attenuation`` "keep" (layer pole replaces attenuation mechanism
    1 inside the layer) or "drop" (no attenuation in the layer);
    ``nonlinear`` False writes beta = 0.
    """

    grid: Grid
    medium: Medium
    duration: float
    cfl: float | None = None
    output_interval: int = 1
    stencil: str = "optimised"
    design_kh: float | None = None
    accuracy: float = DEFAULT_ACCURACY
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
        if self.cfl is not None:
            require_range("cfl", self.cfl, above=0)
        if self.design_kh is not None:
            require_range("design_kh", self.design_kh, above=0, below=math.pi)
        require_range("accuracy", self.accuracy, above=0)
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
        """dt (s): from ``cfl`` when given, else chosen for ``accuracy`` within the stable range (see the class)."""
        if self.cfl is not None:
            return self.cfl * self.grid.spacing / float(np.max(self.medium.sound_speed))
        return self._plan().time_step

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

    def _signal_samples(self) -> tuple[list[np.ndarray], float]:
        """Each source's signal read every 1/20 period of the highest source frequency, and that interval (s)."""
        interval = 1.0 / (SIGNAL_SAMPLES_PER_PERIOD * self.source_band()[1])
        samples = []
        for source in self.sources:
            duration = getattr(source.signal, "duration", self.duration)
            samples.append(np.asarray(source.signal(np.arange(0.0, duration + interval, interval)), dtype=np.float64))
        return samples, interval

    def shock_parameter(self) -> float:
        """Grid diagonal over the shortest plane-wave shock distance rho c^3 / (beta omega p0) (dimensionless).

        Uses the loudest source sample, the strongest nonlinearity 1 + B/2A,
        the centre of the sources' band and the slowest, softest medium: an
        upper bound of how far harmonics grow (about sigma/2 for the second).
        """
        if not self.nonlinear or not self.sources:
            return 0.0
        samples, _ = self._signal_samples()
        peak = max(float(np.max(np.abs(s))) for s in samples)
        low, high = self.source_band()
        medium = self.medium
        wavenumber = 2.0 * math.pi * math.sqrt(low * high) / float(np.min(medium.sound_speed))
        chunks = list(column_chunks(medium.shape))
        modulus = min(float(np.min(bulk_modulus(medium.density[c], medium.sound_speed[c]))) for c in chunks)
        coefficient = max(float(np.max(np.abs(beta_map(medium.b_over_a[c])))) for c in chunks)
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

    def _spectrum(self) -> Spectrum:
        """Power spectrum of the sources' signals (flat over the band given when there is no source)."""
        if not self.sources:
            low, high = self.fit_band()
            return Spectrum(np.linspace(low, high, 50), np.ones(50))
        samples, interval = self._signal_samples()
        longest = max(len(s) for s in samples)
        return Spectrum.of(np.stack([np.pad(s, (0, longest - len(s))) for s in samples]), interval)

    # -- building -----------------------------------------------------------

    def build(self) -> BuiltSimulation:
        """Make the deck; raises :class:`~quillow.deck.DeckError` when it would fail or go unstable."""
        if self.medium.shape != self.grid.shape:
            raise ValueError(f"medium maps have shape {self.medium.shape}, the grid {self.grid.shape}")
        plan = self._plan()
        steps = int(math.ceil(self.duration / plan.time_step - 1e-9))
        if steps > INT32_LIMIT:
            raise ValueError(f"duration {self.duration} s takes {steps} time steps of {plan.time_step:.3e} s, more "
                             f"than the {INT32_LIMIT} the solver can count: shorten the duration or raise cfl")
        icc, icmat = self._source_arrays(plan)
        outc, layouts = self._receiver_arrays(plan.grid)
        deck = plan.maps_deck(self.nonlinear, icc=icc, icmat=icmat, outc=outc, icczero=plan.zero_points)
        deck.nT = steps
        deck.modT = int(self.output_interval)
        deck.field_records = self._field_records(plan.grid, plan.time_step, steps)
        report = check_deck(deck, band=self.source_band() if self.sources else plan.band,
                            layer_points=plan.layer_points, stability=plan.stability)
        if plan.timing.error.waveform > self.accuracy:
            report.warnings.append(
                f"expected waveform error {100 * plan.timing.error.waveform:.2f} % over the domain exceeds the "
                f"accuracy target {100 * self.accuracy:.2f} % at every time step tried: use a finer grid")
        report.raise_for_errors()
        return BuiltSimulation(deck, layouts, report, plan.band, plan.fits, plan.coefficient_sets, plan.layer_points,
                               plan.grid, plan.timing)

    def write(self, directory: str | os.PathLike) -> BuiltSimulation:
        """Build and write the deck into ``directory``; returns the built simulation."""
        built = self.build()
        built.write(directory)
        return built

    def _plan(self) -> _Plan:
        spectrum = self._spectrum()
        grid, medium, zero, layer_points = self._domain(spectrum.peak)
        band = self.fit_band()
        reference = self.reference_frequency or math.sqrt(band[0] * band[1])

        def speed(columns):
            return np.asarray(medium.sound_speed[columns], dtype=np.float64)

        speeds = (slowest_carrying(grid.shape, speed, lambda columns: medium.density[columns] * speed(columns)),
                  float(np.max(medium.sound_speed)))
        interior = np.array(grid.shape) - 2 * grid.padding
        distance = float(np.hypot(*np.maximum(interior - 1, 1))) * grid.spacing
        timing = choose_timing(self.stencil, speeds, grid.spacing, distance, spectrum, self.accuracy, self.cfl,
                               self.design_kh)
        time_step = timing.cfl * grid.spacing / speeds[1]
        while True:
            plan = _Plan(grid, medium, zero, layer_points, band, timing, time_step,
                         *self._coefficient_sets(medium.sound_speed, time_step, grid.spacing, timing.design_kh),
                         *self._memory_maps(grid, medium, time_step, band, reference, layer_points), None)
            if self.cfl is not None:
                return plan
            # The cheap bound, not the operator's eigenvalue: on a large heterogeneous deck Arnoldi iteration
            # takes minutes, and the bound is within 5 to 15 % of it.
            stability = stability_figures(plan.maps_deck(self.nonlinear), exact=False)
            plan.stability = stability
            if stability.margin <= STABLE_FRACTION:
                return plan
            # The pairs of density and modulus allow less than the accuracy asked for: the bound's largest stable
            # step with a margin, its error recomputed for the report.  Aimed 2 % lower, as the sets made for the
            # smaller step have slightly lower limits.
            time_step *= 0.98 * STABLE_FRACTION / stability.margin
            del plan  # its maps, made for the refused step, are not held while the next are made
            cfl = time_step * speeds[1] / grid.spacing
            timing = replace(timing, cfl=cfl, error=worst_error(
                lambda local: self._set_for(local, timing.design_kh), cfl, speeds, grid.spacing, distance, spectrum))

    def _domain(self, centre_frequency: float) -> tuple[Grid, Medium, np.ndarray, int]:
        """The deck's grid and medium, the points held at zero on it, and the layer's thickness in points.

        A grid that leaves the layer outside gets it sized in wavelengths at
        ``centre_frequency`` (Hz) in the fastest medium at its edge.
        """
        zero = np.concatenate(self.zero_points) if self.zero_points else np.zeros((0, 2), dtype=np.int64)
        if not self.grid.layer_outside:
            return self.grid, self.medium, zero, self._layer_points()
        edges = np.concatenate([self.medium.sound_speed[[0, -1], :].ravel(), self.medium.sound_speed[:, [0, -1]].ravel()])
        thickness = self.layer.points(float(np.max(edges)) / centre_frequency, self.grid.spacing)
        cells = FROZEN_MARGIN + thickness
        return self.grid.extended(cells), self.medium.extended(cells), zero + cells, thickness

    def _set_for(self, cfl: float, design_kh: float) -> CoefficientSet:
        return taylor_set() if self.stencil == "taylor" else least_squares_set(round(cfl, 6), design_kh)

    def _coefficient_sets(self, speed: np.ndarray, time_step: float, spacing: float,
                          design_kh: float) -> tuple[list[CoefficientSet], np.ndarray]:
        """One optimised set per class of CFL numbers 1 % wide, and each point's class.

        A point's CFL number is its ``speed`` (m/s) times ``time_step`` (s)
        over ``spacing`` (m); its class is that of the CFL numbers its
        stencil reaches: their geometric mean over the 17 x 17 points around
        it, taken twice so that the weights fall off towards the edge of the
        reach.  Where neighbouring updates pair different sets the step is no
        longer symmetric, and a medium that changes at the scale of a cell
        would switch sets from point to point and grow slowly whatever the
        time step (6.5e-4 per step on a 2-cell checkerboard of 1482 and
        2964 m/s).  A point whose whole 33 x 33 neighbourhood is uniform
        keeps its own CFL number exactly.
        """
        shape = speed.shape
        if self.stencil == "taylor":
            return [taylor_set()], np.zeros(shape, dtype=np.int32)
        if self.stencil != "optimised":
            raise ValueError(f"unknown stencil {self.stencil!r}: use 'optimised' or 'taylor'")

        def cfl_map(columns):
            return np.asarray(speed[columns], dtype=np.float64) * time_step / spacing

        reach = 2 * AXIAL_ORDERS + 1
        window = 2 * reach - 1
        smoothed = np.empty(shape)
        for columns in column_chunks(shape):
            smoothed[columns] = np.log(cfl_map(columns))
        # The mean along an axis is a running sum along each line of it, whose rounding depends on where the line
        # starts: each pass works on slabs of whole lines, in the order of a two-dimensional uniform filter.
        for _ in range(2):
            for rows in row_chunks(shape):
                smoothed[:, rows] = uniform_filter1d(smoothed[:, rows], reach, axis=0, mode="nearest")
            for columns in column_chunks(shape):
                smoothed[columns] = uniform_filter1d(smoothed[columns], reach, axis=1, mode="nearest")
        step = math.log1p(CFL_BIN_WIDTH)
        dcmap = np.empty(shape, dtype=np.int32)
        extremes: dict = {}
        for columns in column_chunks(shape):
            around = reaching(columns, shape[0], window // 2, window // 2)
            logarithm = np.log(cfl_map(around))
            inside = slice(columns.start - around.start, columns.stop - around.start)
            uniform = (maximum_filter(logarithm, window, mode="nearest")
                       == minimum_filter(logarithm, window, mode="nearest"))[inside]
            neighbourhood = np.where(uniform, cfl_map(columns), np.exp(smoothed[columns]))
            classes = np.floor(np.log(neighbourhood) / step).astype(np.int64)
            dcmap[columns] = classes
            for found in np.unique(classes):
                members = neighbourhood[classes == found]
                low, high = extremes.get(found, (math.inf, -math.inf))
                extremes[found] = (min(low, float(members.min())), max(high, float(members.max())))
        del smoothed
        used = np.array(sorted(extremes), dtype=np.int64)
        for columns in column_chunks(shape):
            dcmap[columns] = np.searchsorted(used, dcmap[columns])
        # Designed for the middle of the CFL numbers actually present, so a
        # homogeneous medium gets a set made for exactly its own.
        return [self._set_for(0.5 * (low + high), design_kh) for low, high in (extremes[k] for k in used)], dcmap

    def _layer_points(self) -> int:
        if self.layer.thickness is None:
            return self.grid.layer_points
        if self.grid.padding and self.layer.thickness > self.grid.layer_points:
            raise ValueError(f"an absorbing layer of {self.layer.thickness} points does not fit the grid's "
                             f"padding of {self.grid.layer_points}: make the grid with layer_points="
                             f"{self.layer.thickness}")
        return int(self.layer.thickness)

    def _attenuation_classes(self, medium: Medium) -> tuple[np.ndarray, np.ndarray]:
        """The distinct (speed, alpha0, exponent) of ``medium``, as its fits are keyed, and each point's class."""

        def keys(columns):
            return np.stack([
                np.round(medium.sound_speed[columns], 1), _significant(medium.alpha0[columns], 4),
                np.round(medium.exponent[columns], 4),
            ], axis=-1).reshape(-1, 3)

        chunks = list(column_chunks(medium.shape))
        classes = distinct_rows(keys(columns) for columns in chunks)
        index = np.empty(medium.shape, dtype=np.int32)
        for columns in chunks:
            index[columns] = row_index(classes, keys(columns)).reshape(index[columns].shape)
        return classes, index

    def _memory_maps(self, grid: Grid, medium: Medium, dt: float, band, reference, thickness: int) -> tuple[dict, dict]:
        shape = grid.shape
        classes, index = self._attenuation_classes(medium)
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

        if thickness > 0 and self.layer_attenuation not in ("keep", "drop"):
            raise ValueError(f"layer_attenuation must be 'keep' or 'drop', not {self.layer_attenuation!r}")
        fastest = float(np.max(medium.sound_speed))
        maps = {name: np.empty(shape, dtype=np.float32) for name in MEMORY_MAPS}
        for columns in column_chunks(shape):
            width = columns.stop - columns.start
            for side, offset in (("u", 0.0), ("x", 0.5)):
                if side == "u":
                    point_class = index[columns]
                    side_kappa, side_a, side_b = kappa[point_class], a[:, point_class], b[:, point_class]
                else:
                    point_class = index[reaching(columns, shape[0], 0, 1)]
                    side_kappa = velocity_side(kappa[point_class], width)
                    side_a = np.stack([velocity_side(m[point_class], width) for m in a])
                    side_b = np.stack([velocity_side(m[point_class], width) for m in b])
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

    def _source_arrays(self, plan: _Plan) -> tuple[np.ndarray, np.ndarray]:
        if not self.sources:
            return np.zeros((0, 2), dtype=np.int32), np.zeros((0, 0), dtype=np.float32)
        dt = plan.time_step
        steps = int(math.ceil(self.duration / dt - 1e-9))
        ends = []
        for source in self.sources:
            if hasattr(source, "signal_end"):
                ends.append(source.signal_end())
            else:
                ends.append(getattr(source.signal, "duration", steps * dt))
        signal_samples = int(math.ceil(max(ends) / dt)) + 2
        # A compensated signal rings on after the source's own: room for its tail, cut below SOURCE_TAIL.
        room = 3 * signal_samples + 64 if any(not s.hard for s in self.sources) else signal_samples
        times = dt * np.arange(min(steps, room))
        pieces = [source.sample(plan.grid, times) for source in self.sources]
        points = np.concatenate([p.points for p in pieces])
        unique, counts = np.unique(points, axis=0, return_counts=True)
        if np.any(counts > 1):
            repeated = unique[counts > 1][0]
            raise DeckError([f"grid point ({repeated[0]}, {repeated[1]}) belongs to two sources: "
                             "space elements at least one grid spacing apart"])
        if not np.all(plan.grid.contains(points)):
            raise DeckError(["a source lies outside the grid"])
        signals = np.concatenate([self._launched(piece, plan) for piece in pieces])
        peaks = np.max(np.abs(signals), axis=1, keepdims=True)
        significant = np.abs(signals) > SOURCE_TAIL * peaks
        last = np.max(np.where(significant.any(axis=1), signals.shape[1] - np.argmax(significant[:, ::-1], axis=1), 0))
        samples = min(len(times), max(signal_samples, int(last) + 2))
        return points, signals[:, :samples]

    def _launched(self, piece, plan: _Plan) -> np.ndarray:
        """The pressures to impose at ``piece``'s points so that they launch what its signals mean."""
        if piece.launch == "hard":
            return piece.signals
        dt, spacing = plan.time_step, plan.grid.spacing
        x, y = piece.points[:, 0], piece.points[:, 1]
        keys = np.column_stack([plan.dcmap[x, y], plan.medium.sound_speed[x, y], piece.signals])
        unique, inverse = unique_rows(np.ascontiguousarray(keys))
        launched = np.empty((len(unique), piece.signals.shape[1]))
        for k, row in enumerate(unique):
            coefficients = plan.coefficient_sets[int(row[0])]
            cfl = float(row[1]) * dt / spacing
            if piece.launch == "point":
                launched[k] = point_source_signal(row[2:], dt, coefficients, cfl, piece.reference_distance / spacing)
            else:
                launched[k] = line_source_signal(row[2:], dt, coefficients, cfl)
        return launched[inverse]

    def _field_records(self, grid: Grid, dt: float, steps: int) -> FieldRecords | None:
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
            size = grid.shape[axis]
            if span is None:
                region += [0, size]
                continue
            low, high = (int(grid.index_of((value, value))[axis]) for value in span)
            low, high = max(low, 0), min(high, size - 1)
            if low > high:
                raise ValueError(f"field record range {span} (m) lies outside the grid")
            region += [low, high + 1]
        return FieldRecords.asking_for(request["names"], start_step, tuple(region))

    def _receiver_arrays(self, grid: Grid) -> tuple[np.ndarray, list[ReceiverLayout]]:
        groups = [(g, g.points(grid)) for g in self.receiver_groups]
        if not groups:
            return np.zeros((0, 2), dtype=np.int32), []
        points = np.concatenate([p for _, p in groups])
        if not np.all(grid.contains(points)):
            raise DeckError(["a receiver lies outside the grid"])
        # Sorted by column, the frame holds the points in this order whatever the device count.
        order = np.lexsort((points[:, 1], points[:, 0]))
        frame_index = np.empty(len(points), dtype=np.int64)
        frame_index[order] = np.arange(len(points))
        layouts, start = [], 0
        for group, group_points in groups:
            stop = start + len(group_points)
            coordinates = group.coordinates(grid) if hasattr(group, "coordinates") else (None, None)
            layouts.append(ReceiverLayout(
                group.name, type(group).__name__, tuple(group.image_shape(grid)),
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

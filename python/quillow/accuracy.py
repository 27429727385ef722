"""How true a waveform stays across the domain, and the coefficient design and time step that keep it so.

A wave of frequency f that crosses a distance L in a medium of speed c
arrives with the phase error

    phi(f) = (2 pi f L / c) * max over angles |c / v - 1|

with v/c the numerical phase speed of the coefficient set at the medium's
CFL number (:func:`quillow.stencil.phase_speed_ratio`).  A waveform whose
power spectrum is |S(f)|^2 then differs from the exact propagation by the
relative L2 error

    e = sqrt( sum |S|^2 |exp(i phi) - 1|^2 / sum |S|^2 ),

which is what the toolkit holds below the ``accuracy`` target, over the
domain's diagonal, for the slowest and the fastest medium: it picks the
largest time step, and for it the optimisation band of the coefficient
sets, that does so.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Sequence

import numpy as np

from .absorbing import FROZEN_MARGIN
from .chunks import column_chunks
from .stencil import CoefficientSet, least_squares_set, phase_speed_ratio, stability_limit, taylor_set

DEFAULT_ACCURACY = 0.01
"""Relative L2 error of a waveform after crossing the domain that the defaults aim for."""

CFL_CANDIDATES = (0.45, 0.4, 0.35, 0.3, 0.25, 0.2, 0.15, 0.1, 0.05)
"""CFL numbers at the fastest point tried, largest (fewest steps) first."""

DESIGN_CANDIDATES = (2.0 * math.pi / 3.0, 0.6 * math.pi, 0.55 * math.pi, 0.5 * math.pi, 0.45 * math.pi)
"""Upper ends (radians per cell) of the optimisation band tried for each CFL number.  Narrower bands give sets
whose dispersion turns back beyond the band and whose stability limit falls (0.19 for pi/3 at CFL 0.3)."""

STABLE_FRACTION = 0.9
"""Largest fraction of a set's stability limit at which a candidate CFL number is considered."""

ANGLES = 10
"""Propagation angles from 0 to 45 degrees at which the phase speed is evaluated."""

SPECTRUM_FLOOR = 1e-4
"""Power, relative to the peak, below which a frequency does not count (-40 dB)."""

CARRYING_IMPEDANCE = 1e-2
"""Impedance, relative to the largest, below which a medium carries no wave worth its accuracy: a gas beside water
takes 0.06 % of the pressure (2 Z_gas / Z_water), and its speed would ask for a grid and a time step that the
tissue does not need."""


def carrying(impedance: np.ndarray, largest: float | None = None) -> np.ndarray:
    """Mask of the points whose medium carries waves: impedance at least ``CARRYING_IMPEDANCE`` of the largest.

    ``largest`` is the largest impedance of the grid when ``impedance`` holds only part of it.
    """
    return impedance >= CARRYING_IMPEDANCE * (np.max(impedance) if largest is None else largest)


def slowest_carrying(shape: tuple[int, int], speed: Callable[[slice], np.ndarray],
                     impedance: Callable[[slice], np.ndarray]) -> float:
    """The slowest speed (m/s) of the points of an (nx, ny) grid whose medium carries waves.

    ``speed(columns)`` and ``impedance(columns)`` give the values of a slab
    of columns: the grid is gone through a slab at a time.
    """
    chunks = list(column_chunks(shape))
    largest = max(float(np.max(impedance(columns))) for columns in chunks)
    return min(float(np.min(speed(columns)[carrying(impedance(columns), largest)], initial=math.inf))
               for columns in chunks)


@dataclass(frozen=True)
class Spectrum:
    """Frequencies (Hz) and the relative power of the waveforms at each."""

    frequencies: np.ndarray
    power: np.ndarray

    @classmethod
    def of(cls, samples: np.ndarray, sample_interval: float, points: int = 200) -> "Spectrum":
        """Summed power spectrum of ``samples`` (one signal or signals along the last axis) every ``sample_interval`` s."""
        samples = np.atleast_2d(np.asarray(samples, dtype=np.float64))
        length = 4 * samples.shape[-1]
        power = np.sum(np.abs(np.fft.rfft(samples, n=length, axis=-1)) ** 2, axis=0)
        frequencies = np.fft.rfftfreq(length, sample_interval)
        if not np.any(power > 0.0):
            return cls(np.zeros(0), np.zeros(0))
        strong = np.flatnonzero(power >= SPECTRUM_FLOOR * power.max())
        grid = np.linspace(frequencies[max(strong[0], 1)], frequencies[strong[-1]], points)
        return cls(grid, np.interp(grid, frequencies, power))

    @property
    def peak(self) -> float:
        """The frequency (Hz) of the largest power."""
        return float(self.frequencies[int(np.argmax(self.power))])


@dataclass(frozen=True)
class PhaseError:
    """Expected errors after crossing the domain.

    ``waveform`` is the relative L2 error of the waveform, ``phase`` the
    phase error (rad) at ``frequency`` (Hz), the spectrum's peak, and
    ``wavelengths`` the distance in wavelengths there.
    """

    waveform: float
    phase: float
    frequency: float
    wavelengths: float


def phase_per_metre(coefficients: CoefficientSet, cfl: float, speed: float, spacing: float,
                    frequencies: np.ndarray) -> np.ndarray:
    """Phase error (rad/m) at ``frequencies`` (Hz) at ``speed`` (m/s) with this set at ``cfl``: the worst angle's.

    Infinite where the wave is beyond what the scheme carries.
    """
    kh = 2.0 * math.pi * frequencies * spacing / speed
    theta = np.linspace(0.0, math.pi / 4.0, ANGLES)
    ratio = phase_speed_ratio(coefficients, cfl, kh[:, None], theta[None, :])
    with np.errstate(invalid="ignore"):
        worst = np.max(np.abs(1.0 / ratio - 1.0), axis=1)
    return np.where(np.isfinite(worst), kh / spacing * worst, math.inf)


def errors_of(phase: np.ndarray, spectrum: Spectrum, wavelengths_per_metre: float, distance: float) -> PhaseError:
    """The waveform's relative L2 error for the phase errors ``phase`` (rad) accumulated at the spectrum's frequencies."""
    phase = np.minimum(phase, math.pi)
    error = math.sqrt(float(np.sum(spectrum.power * np.abs(np.exp(1j * phase) - 1.0) ** 2) / np.sum(spectrum.power)))
    peak = int(np.argmax(spectrum.power))
    return PhaseError(error, float(phase[peak]), spectrum.peak, distance * wavelengths_per_metre)


def phase_error(coefficients: CoefficientSet, cfl: float, speed: float, spacing: float, distance: float,
                spectrum: Spectrum) -> PhaseError:
    """Errors of waveforms with ``spectrum`` crossing ``distance`` (m) at ``speed`` (m/s) with this set at ``cfl``."""
    if spectrum.frequencies.size == 0:
        return PhaseError(0.0, 0.0, 0.0, 0.0)
    phase = distance * phase_per_metre(coefficients, cfl, speed, spacing, spectrum.frequencies)
    return errors_of(phase, spectrum, spectrum.peak / speed, distance)


@dataclass(frozen=True)
class Timing:
    """The chosen CFL number at the fastest point, optimisation band (radians per cell) and the error they give."""

    cfl: float
    design_kh: float
    error: PhaseError


def worst_error(coefficients_for: Callable[[float], CoefficientSet], cfl: float, speeds: Sequence[float],
                spacing: float, distance: float, spectrum: Spectrum) -> PhaseError:
    """The larger error of the slowest and the fastest medium, each at its own CFL number.

    Infinite where either medium's set would be near its stability limit.
    """
    fastest = max(speeds)
    errors = []
    for speed in (min(speeds), fastest):
        local = cfl * speed / fastest
        coefficients = coefficients_for(local)
        if local > STABLE_FRACTION * stability_limit(coefficients):
            return PhaseError(math.inf, math.inf, spectrum.peak if spectrum.frequencies.size else 0.0, 0.0)
        errors.append(phase_error(coefficients, local, speed, spacing, distance, spectrum))
    return max(errors, key=lambda e: e.waveform)


def choose_timing(stencil: str, speeds: Sequence[float], spacing: float, distance: float, spectrum: Spectrum,
                  accuracy: float, cfl: float | None = None, design_kh: float | None = None) -> Timing:
    """The largest CFL number, and its best optimisation band, whose expected waveform error is within ``accuracy``.

    A ``cfl`` or ``design_kh`` given is kept.  When nothing reaches the
    target the choice with the least error is returned (its ``error`` says
    by how much it misses).
    """
    cfls = CFL_CANDIDATES if cfl is None else (cfl,)
    designs = (0.0,) if stencil == "taylor" else (DESIGN_CANDIDATES if design_kh is None else (design_kh,))
    best: Timing | None = None
    for candidate_cfl in cfls:
        at_this_cfl = []
        for design in designs:
            def coefficients_for(local_cfl, design=design):
                return taylor_set() if stencil == "taylor" else least_squares_set(round(local_cfl, 6), design)
            error = worst_error(coefficients_for, candidate_cfl, speeds, spacing, distance, spectrum)
            at_this_cfl.append(Timing(candidate_cfl, design, error))
        choice = min(at_this_cfl, key=lambda t: t.error.waveform)
        if choice.error.waveform <= accuracy:
            return choice
        if best is None or choice.error.waveform < best.error.waveform:
            best = choice
    return best


def deck_phase_error(deck) -> PhaseError | None:
    """Expected errors of the source signals of ``deck`` crossing the diagonal of its updated region.

    A path across the domain spends in the points of each coefficient set a
    share of its length equal to their share of the grid (on average over
    directions); each set contributes its worst phase error per metre, over
    the slowest and the fastest medium that uses it, over that share.  None
    for a deck without source signals.
    """
    if deck.ncoords == 0 or deck.nTic == 0:
        return None
    spectrum = Spectrum.of(deck.icmat, deck.dT)
    if spectrum.frequencies.size == 0:
        return None
    margin = 2 * FROZEN_MARGIN
    distance = math.hypot(max(deck.nX - margin, 1), max(deck.nY - margin, 1)) * deck.dX
    speed = deck.sound_speed()
    carries = carrying(deck.K.astype(np.float64) / speed)
    phase = np.zeros(spectrum.frequencies.shape)
    for m in np.unique(deck.dcmap):
        coefficients = CoefficientSet.from_table_column(deck.dmap[:, :, m].astype(np.float64))
        speeds = speed[(deck.dcmap == m) & carries]
        if speeds.size == 0:
            continue
        worst = np.max([phase_per_metre(coefficients, c * deck.dT / deck.dX, c, deck.dX, spectrum.frequencies)
                        for c in (float(np.min(speeds)), float(np.max(speeds)))], axis=0)
        phase += distance * speeds.size / deck.dcmap.size * worst
    return errors_of(phase, spectrum, spectrum.peak / float(np.median(speed)), distance)

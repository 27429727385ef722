"""Source signals: tone bursts, sampled waveforms, delays and their frequency band."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.interpolate import CubicSpline


@dataclass(frozen=True)
class ToneBurst:
    """A sine of ``frequency`` (Hz) under a Hann window of ``cycles`` periods, peak ``amplitude`` (Pa).

    The burst starts at t = 0 and lasts cycles/frequency seconds; its main
    lobe spans frequency*(1 +- 2/cycles).
    """

    frequency: float
    cycles: float = 3.0
    amplitude: float = 1.0
    phase: float = 0.0

    @property
    def duration(self) -> float:
        """Length of the burst in s."""
        return self.cycles / self.frequency

    @property
    def band(self) -> tuple[float, float]:
        """Frequencies (Hz) between the first zeros of the spectrum's main lobe, clipped at f/10."""
        half_width = 2.0 * self.frequency / self.cycles
        return max(self.frequency - half_width, 0.1 * self.frequency), self.frequency + half_width

    @property
    def centre_frequency(self) -> float:
        """Carrier frequency in Hz."""
        return self.frequency

    def __call__(self, time) -> np.ndarray:
        """Pressure (Pa) at ``time`` (s); 0 outside the burst."""
        t = np.asarray(time, dtype=np.float64)
        inside = (t >= 0.0) & (t <= self.duration)
        window = 0.5 - 0.5 * np.cos(2.0 * math.pi * t / self.duration)
        carrier = np.sin(2.0 * math.pi * self.frequency * t + self.phase)
        return np.where(inside, self.amplitude * window * carrier, 0.0)


@dataclass(frozen=True)
class SampledSignal:
    """Any waveform given as ``samples`` (Pa) every ``sample_interval`` seconds from t = 0.

    Evaluated between samples with a cubic spline and 0 outside the record,
    so it can be delayed by fractions of a sample.
    """

    samples: np.ndarray
    sample_interval: float

    @property
    def duration(self) -> float:
        """Length of the record in s."""
        return (len(self.samples) - 1) * self.sample_interval

    @property
    def band(self) -> tuple[float, float]:
        """Frequencies (Hz) where the spectrum is within 20 dB of its peak."""
        return significant_band(self.samples, self.sample_interval)

    @property
    def centre_frequency(self) -> float:
        """Frequency of the spectral peak in Hz."""
        spectrum = np.abs(np.fft.rfft(self.samples, n=4 * len(self.samples)))
        frequency = np.fft.rfftfreq(4 * len(self.samples), self.sample_interval)
        return float(frequency[np.argmax(spectrum)])

    def __call__(self, time) -> np.ndarray:
        """Pressure (Pa) at ``time`` (s)."""
        t = np.asarray(time, dtype=np.float64)
        record = np.arange(len(self.samples)) * self.sample_interval
        spline = CubicSpline(record, np.asarray(self.samples, dtype=np.float64))
        inside = (t >= 0.0) & (t <= record[-1])
        return np.where(inside, spline(np.clip(t, 0.0, record[-1])), 0.0)


def tone_burst(frequency: float, cycles: float = 3.0, amplitude: float = 1.0) -> ToneBurst:
    """Hann-windowed tone burst of ``cycles`` periods at ``frequency`` (Hz) with peak ``amplitude`` (Pa)."""
    return ToneBurst(frequency, cycles, amplitude)


def significant_band(samples, sample_interval: float, level_db: float = -20.0) -> tuple[float, float]:
    """Lowest and highest frequency (Hz) where the summed power spectrum lies within ``level_db`` of its peak.

    ``samples`` is one signal or an array of signals along the last axis,
    sampled every ``sample_interval`` seconds.
    """
    samples = np.atleast_2d(np.asarray(samples, dtype=np.float64))
    length = 4 * samples.shape[-1]
    power = np.sum(np.abs(np.fft.rfft(samples, n=length, axis=-1)) ** 2, axis=0)
    frequency = np.fft.rfftfreq(length, sample_interval)
    if not np.any(power > 0.0):
        return 0.0, 0.0
    strong = np.nonzero(power >= power.max() * 10.0 ** (level_db / 10.0))[0]
    return float(frequency[max(strong[0], 1)]), float(frequency[strong[-1]])

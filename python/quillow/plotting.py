"""Figures of media and results, drawn with matplotlib without any display.

Every function returns a :class:`matplotlib.figure.Figure` and saves it when
given ``path``; none touches pyplot's global state, so they work in batch
jobs and notebooks alike.
"""

from __future__ import annotations

import os

import numpy as np
from matplotlib.figure import Figure

from .grid import Grid
from .medium import Medium
from .results import FieldMap, Results


def _finish(figure: Figure, path: str | os.PathLike | None) -> Figure:
    figure.tight_layout()
    if path is not None:
        figure.savefig(path, dpi=120)
    return figure


def _image_figure_size(x, y) -> tuple[float, float]:
    aspect = (y[-1] - y[0]) / max(x[-1] - x[0], 1e-12)
    return 6.5, float(np.clip(4.2 * aspect + 1.0, 3.0, 9.0))


def _image(ax, values, x, y, label, colormap="viridis", **limits):
    extent = (x[0] * 1e3, x[-1] * 1e3, y[-1] * 1e3, y[0] * 1e3)
    shown = ax.imshow(np.asarray(values).T, extent=extent, cmap=colormap, aspect="equal", **limits)
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("y (mm)")
    ax.figure.colorbar(shown, ax=ax, label=label, shrink=0.8)
    return shown


def plot_medium(grid: Grid, medium: Medium, path: str | os.PathLike | None = None) -> Figure:
    """Sound speed (m/s), density (kg/m^3), attenuation alpha0 (dB/(MHz^y cm)) and B/A over the grid."""
    figure = Figure(figsize=(10, 8))
    maps = [
        (medium.sound_speed, "sound speed (m/s)"),
        (medium.density, "density (kg/m$^3$)"),
        (medium.alpha0, r"$\alpha_0$ (dB/(MHz$^y$ cm))"),
        (medium.b_over_a, "B/A"),
    ]
    for k, (values, label) in enumerate(maps):
        _image(figure.add_subplot(2, 2, k + 1), values, grid.x, grid.y, label)
    return _finish(figure, path)


def plot_traces(results: Results, name: str, receivers=None, path: str | os.PathLike | None = None) -> Figure:
    """Pressure (Pa) over time (us) at the receivers of group ``name`` (all, or the indices ``receivers``)."""
    traces = results.traces(name).reshape(len(results.times), -1)
    chosen = range(traces.shape[1]) if receivers is None else np.atleast_1d(receivers)
    figure = Figure(figsize=(8, 4))
    ax = figure.add_subplot()
    for k in chosen:
        ax.plot(results.times * 1e6, traces[:, k], label=f"{name} {k}")
    ax.set_xlabel("time (us)")
    ax.set_ylabel("pressure (Pa)")
    if len(list(chosen)) <= 10:
        ax.legend(fontsize="small")
    return _finish(figure, path)


def plot_snapshot(results: Results, name: str, frame: int, path: str | os.PathLike | None = None) -> Figure:
    """Pressure field (Pa) of region group ``name`` at one frame, on a symmetric colour scale."""
    x, y = results.coordinates(name)
    field = results.traces(name)[frame]
    scale = float(np.max(np.abs(field))) or 1.0
    figure = Figure(figsize=_image_figure_size(x, y))
    ax = figure.add_subplot()
    _image(ax, field, x, y, "pressure (Pa)", "RdBu_r", vmin=-scale, vmax=scale)
    ax.set_title(f"t = {results.times[frame] * 1e6:.2f} us")
    return _finish(figure, path)


def _outline_media(ax, grid: Grid | None, medium: Medium | None, x, y) -> None:
    """Boundaries between media of different sound speed, drawn over an image spanning ``x`` and ``y`` (m)."""
    if grid is None or medium is None:
        return
    speeds = np.unique(medium.sound_speed)
    if len(speeds) > 1:
        ax.contour(grid.x * 1e3, grid.y * 1e3, medium.sound_speed.T, levels=0.5 * (speeds[1:] + speeds[:-1]),
                   colors="white", linewidths=0.6, alpha=0.7)
    ax.set_xlim(x[0] * 1e3, x[-1] * 1e3)
    ax.set_ylim(y[-1] * 1e3, y[0] * 1e3)


def _pressure_unit(largest: float) -> tuple[float, str]:
    for scale, unit in ((1e6, "MPa"), (1e3, "kPa")):
        if largest >= scale:
            return scale, unit
    return 1.0, "Pa"


def _amplitude_image(ax, magnitude, x, y, label, decibels, dynamic_range):
    """|values| in dB re their maximum (down to ``dynamic_range``) or in Pa with a fitting prefix."""
    if decibels:
        level = 20 * np.log10(np.maximum(magnitude, 1e-30) / max(float(np.max(magnitude)), 1e-30))
        return _image(ax, level, x, y, f"{label} (dB)", "inferno", vmin=-dynamic_range, vmax=0)
    scale, unit = _pressure_unit(float(np.max(magnitude)))
    return _image(ax, magnitude / scale, x, y, f"{label} ({unit})", "inferno")


def plot_peak_pressure(
    results: Results, name: str, decibels: bool = True, dynamic_range: float = 40.0,
    grid: Grid | None = None, medium: Medium | None = None, title: str | None = None,
    path: str | os.PathLike | None = None,
) -> Figure:
    """Peak |p| over the frames of region group ``name``, in dB re its maximum (down to ``dynamic_range`` dB) or in Pa.

    With ``grid`` and ``medium`` the boundaries between media of different
    sound speed are drawn on top.  Whole-field records (:func:`plot_field`)
    give the peak over every step instead of the recorded frames.
    """
    x, y = results.coordinates(name)
    figure = Figure(figsize=_image_figure_size(x, y))
    ax = figure.add_subplot()
    _amplitude_image(ax, results.peak_pressure(name), x, y, "peak pressure", decibels, dynamic_range)
    _outline_media(ax, grid, medium, x, y)
    if title:
        ax.set_title(title)
    return _finish(figure, path)


FIELD_LABELS = {
    "p_max": "peak positive pressure",
    "p_min": "peak negative pressure",
    "p_rms": "RMS pressure",
    "p_final": "final pressure",
    "ux_final": "final x velocity",
    "uy_final": "final y velocity",
}


def plot_field(
    results: Results, *names: str, decibels=True, dynamic_range: float = 40.0,
    grid: Grid | None = None, medium: Medium | None = None, title: str | None = None, marker=None,
    path: str | os.PathLike | None = None,
) -> Figure:
    """Whole-field records side by side, one panel per name (default "p_max").

    The peak and RMS maps are drawn as magnitudes, in dB re their own
    maximum (down to ``dynamic_range`` dB) or in Pa (``decibels`` False; a
    sequence gives the choice per panel); "p_min" is shown as the peak
    negative pressure, -p_min.  The final pressure and velocity
    are drawn on a symmetric scale in Pa and m/s.  With ``grid`` and
    ``medium`` the boundaries between media are drawn on top; ``marker``
    (x, y) in m marks a point (a focus) in every panel.
    """
    names = names or ("p_max",)
    maps: list[FieldMap] = [results.field(name) for name in names]
    in_decibels = list(decibels) if np.iterable(decibels) else [decibels] * len(maps)
    width, height = _image_figure_size(maps[0].x, maps[0].y)
    figure = Figure(figsize=(width * len(maps) * 0.85, height))
    for k, field in enumerate(maps):
        ax = figure.add_subplot(1, len(maps), k + 1)
        label = FIELD_LABELS[field.name]
        if field.name in ("p_max", "p_min", "p_rms"):
            magnitude = -field.values if field.name == "p_min" else field.values
            _amplitude_image(ax, np.maximum(magnitude, 0.0), field.x, field.y, label, in_decibels[k], dynamic_range)
        else:
            scale = float(np.max(np.abs(field.values))) or 1.0
            unit = "m/s" if field.name.startswith("u") else "Pa"
            _image(ax, field.values, field.x, field.y, f"{label} ({unit})", "RdBu_r", vmin=-scale, vmax=scale)
        _outline_media(ax, grid, medium, field.x, field.y)
        if marker is not None:
            ax.plot(marker[0] * 1e3, marker[1] * 1e3, "c+", markersize=10)
        ax.set_title(label)
    if title:
        figure.suptitle(title)
    return _finish(figure, path)


def plot_spectrum(results: Results, name: str, receiver=0, path: str | os.PathLike | None = None) -> Figure:
    """Amplitude spectrum (dB re its peak) over frequency (MHz) at one receiver of group ``name``."""
    frequency, spectrum = results.spectrum(name, receiver)
    level = 20 * np.log10(np.maximum(np.abs(spectrum), 1e-300) / np.max(np.abs(spectrum)))
    figure = Figure(figsize=(7, 4))
    ax = figure.add_subplot()
    ax.plot(frequency / 1e6, level)
    ax.set_xlabel("frequency (MHz)")
    ax.set_ylabel("amplitude (dB)")
    ax.set_ylim(-80, 3)
    ax.set_xlim(0, frequency[-1] / 1e6)
    return _finish(figure, path)


def plot_bmode(image, dynamic_range: float = 50.0, marks=None, title: str | None = None,
               path: str | os.PathLike | None = None) -> Figure:
    """A B-mode image (:class:`quillow.imaging.BModeImage`) in grey levels, in dB re its brightest point.

    Lateral position and depth in mm, as they are in the medium; ``marks``,
    positions (x, y) in m, are circled (true positions of targets, say).
    """
    figure = Figure(figsize=_image_figure_size(image.x, image.y))
    ax = figure.add_subplot()
    _image(ax, image.decibels(dynamic_range), image.x, image.y, "echo level (dB)", "gray",
           vmin=-dynamic_range, vmax=0)
    ax.set_xlabel("lateral position x (mm)")
    ax.set_ylabel("depth y (mm)")
    if marks is not None and len(marks):
        marks = np.asarray(marks) * 1e3
        ax.plot(marks[:, 0], marks[:, 1], "o", markersize=16, markerfacecolor="none", markeredgecolor="tab:red",
                markeredgewidth=0.8)
        ax.set_xlim(image.x[0] * 1e3, image.x[-1] * 1e3)
        ax.set_ylim(image.y[-1] * 1e3, image.y[0] * 1e3)
    if title:
        ax.set_title(title)
    return _finish(figure, path)

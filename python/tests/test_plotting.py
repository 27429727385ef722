"""Every figure draws from real results and lands in a PNG file."""

import numpy as np
import pytest

import quillow as q
from quillow import plotting

from test_results import build_encoded_run


def test_all_figures(tmp_path):
    built, grid = build_encoded_run(tmp_path / "run")
    results = q.Results.load(tmp_path / "run")
    medium = q.Medium.homogeneous(grid)
    medium.set(grid.meshgrid()[1] > 1e-3, sound_speed=1600.0)
    figures = {
        "medium": plotting.plot_medium(grid, medium, path=tmp_path / "medium.png"),
        "traces": plotting.plot_traces(results, "probes", path=tmp_path / "traces.png"),
        "snapshot": plotting.plot_snapshot(results, "field", 2, path=tmp_path / "snapshot.png"),
        "peak": plotting.plot_peak_pressure(results, "field", grid=grid, medium=medium, title="peak",
                                            path=tmp_path / "peak.png"),
        "peak_kpa": plotting.plot_peak_pressure(results, "field", decibels=False, path=tmp_path / "peak_kpa.png"),
        "spectrum": plotting.plot_spectrum(results, "probes", 1, path=tmp_path / "spectrum.png"),
    }
    for name in figures:
        assert (tmp_path / f"{name}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(figures["medium"].axes) == 8  # four maps, four colour bars
    assert figures["traces"].axes[0].get_xlabel() == "time (us)"
    assert len(figures["traces"].axes[0].lines) == 2
    assert figures["peak"].axes[0].get_title() == "peak"
    image = figures["peak"].axes[0].images[0].get_array()
    assert image.shape == built.receivers[1].shape[::-1]
    assert np.nanmax(image) == 0.0


def test_field_maps_side_by_side(tmp_path):
    built, grid = build_encoded_run(tmp_path / "run")
    records = q.FieldRecords.asking_for(["p_max", "p_min", "p_final"], 0, (4, 30, 2, 20))
    records.values().tofile(tmp_path / "run" / "field_records.dat")
    columns, rows = records.shape
    ramp = np.outer(np.arange(1, columns + 1), np.ones(rows))
    for name, values in (("p_max", 2e6 * ramp), ("p_min", -1e3 * ramp), ("p_final", ramp - 10.0)):
        values.astype("<f4").tofile(tmp_path / "run" / f"{name}.dat")
    results = q.Results.load(tmp_path / "run")
    medium = q.Medium.homogeneous(grid)
    figure = plotting.plot_field(results, "p_max", "p_min", "p_final", decibels=(True, False, False), grid=grid,
                                 medium=medium, marker=(1e-3, 1e-3), title="fields", path=tmp_path / "fields.png")
    assert (tmp_path / "fields.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    panels = [ax for ax in figure.axes if ax.images]
    assert [ax.get_title() for ax in panels] == ["peak positive pressure", "peak negative pressure", "final pressure"]
    peak_db = panels[0].images[0].get_array()
    assert peak_db.shape == (rows, columns) and np.max(peak_db) == 0.0
    # The peak negative pressure as a positive magnitude, in kPa.
    assert np.max(panels[1].images[0].get_array()) == pytest.approx(columns)
    assert figure.axes[3].get_ylabel() == "peak negative pressure (kPa)"  # its colour bar
    assert figure._suptitle.get_text() == "fields"

"""Whole-field records in the toolkit: the request in the deck, the maps back with their coordinates, and their checks."""

import os

import numpy as np
import pytest

import quillow as q
from quillow.checks import check_deck_directory
from quillow.completion import is_complete
from quillow.deck import Deck
from quillow.field_records import FIELD_RECORDS_FILE
from quillow.run_record import deck_fingerprint, output_signature, write_record

from test_deck import small_deck


def recorded_simulation(start_time=0.0, **ranges):
    """A small lossy, nonlinear water run with a point source, asking for every record."""
    spacing = q.grid_spacing(2e6, 1500.0, 6)
    grid = q.Grid.for_region(3e-3, 2.5e-3, spacing, 6)
    sim = q.Simulation(grid, q.Medium.homogeneous(grid, alpha0=0.5, exponent=1.1, b_over_a=5.0), duration=2e-6)
    sim.add_source(q.PointSource((1.5e-3, 0.5e-3), q.tone_burst(1e6, 2, 2e5)))
    sim.record_field("p_max", "p_min", "p_rms", "p_final", "u_final", start_time=start_time, **ranges)
    return sim, grid


def test_the_request_becomes_the_file_the_solver_reads(tmp_path):
    sim, grid = recorded_simulation(start_time=0.5e-6, x_range=(0.5e-3, 2e-3), y_range=(0.0, 1e-3))
    built = sim.write(tmp_path / "deck")
    dt = sim.time_step
    records = built.deck.field_records
    assert records.maps == ("p_max", "p_min", "p_rms", "p_final", "ux_final", "uy_final")
    # The first step whose new pressure, at (t + 1) dt, is at 0.5 us or later.
    assert records.start_step * dt < 0.5e-6 <= (records.start_step + 1) * dt
    x0, y0 = grid.index_of((0.5e-3, 0.0))
    x1, y1 = grid.index_of((2e-3, 1e-3))
    assert records.region == (x0, x1 + 1, y0, y1 + 1)
    values = np.fromfile(tmp_path / "deck" / FIELD_RECORDS_FILE, "<i4")
    assert values.tolist() == [31, records.start_step, x0, x1 + 1, y0, y1 + 1]
    assert Deck.read(tmp_path / "deck").field_records == records

    # Only what is asked for; a deck without records leaves no request behind.
    assert q.FieldRecords.asking_for(["p_min", "ux_final"], 0, (0, 1, 0, 1)).bits == 2 + 16
    built.deck.field_records = None
    built.deck.write(tmp_path / "deck")
    assert not (tmp_path / "deck" / FIELD_RECORDS_FILE).exists()


def test_requests_that_cannot_be_kept_are_refused(tmp_path):
    sim, _ = recorded_simulation()
    with pytest.raises(ValueError, match="no field record called 'p_peak'"):
        sim.record_field("p_max", "p_peak")
    sim.record_field("p_max", start_time=5e-6)
    with pytest.raises(ValueError, match="at or after the end of the run"):
        sim.build()

    deck_dir = tmp_path / "foreign"
    small_deck(nT=50).write(deck_dir)
    for values, problem in (([1, 2, 3], "holds 3 values, needs 1, 2 or 6"),
                            ([64], "records 64 names none or unknown ones"),
                            ([1, 50], "start step 50 is no step of the run"),
                            ([8, 0, 0, 41, 0, 30], "region x [0, 41), y [0, 30) is no part of the 40 x 30 grid")):
        np.array(values, "<i4").tofile(deck_dir / FIELD_RECORDS_FILE)
        report = check_deck_directory(deck_dir)
        assert any(problem in error for error in report.errors), (values, report.errors)
    (deck_dir / FIELD_RECORDS_FILE).write_bytes(b"\x01\x00\x00\x00\x00")
    assert any("holds 5 bytes" in error for error in check_deck_directory(deck_dir).errors)


def test_maps_are_the_every_step_receiver_statistics_at_their_coordinates(solver, tmp_path):
    sim, grid = recorded_simulation(start_time=0.3e-6, x_range=(0.5e-3, 2.5e-3), y_range=(0.0, 2e-3))
    sim.add_receivers(q.ReceiverRegion("field", (0.5e-3, 2.5e-3), (0.0, 2e-3)))
    built = sim.write(tmp_path / "run")
    q.run(tmp_path / "run", solver=solver, progress=False)
    results = q.Results.load(tmp_path / "run")
    start = built.deck.field_records.start_step
    traces = results.traces("field")[start:]
    assert results.times[start] >= 0.3e-6

    p_max, p_min, p_rms = (results.field(name) for name in ("p_max", "p_min", "p_rms"))
    np.testing.assert_array_equal(p_max.values, traces.max(axis=0))
    np.testing.assert_array_equal(np.asarray(p_min), traces.min(axis=0))
    np.testing.assert_allclose(p_rms.values, np.sqrt(np.mean(traces**2, axis=0)), rtol=len(traces) * 2**-24)
    np.testing.assert_array_equal(results.field("p_final").values, results.traces("field")[-1])
    assert np.max(p_max.values) > 1e4
    x, y = results.coordinates("field")
    np.testing.assert_allclose(p_max.x, x)
    np.testing.assert_allclose(p_max.y, y)
    assert p_max.at((1.5e-3, 1e-3)) == p_max.values[np.argmin(abs(x - 1.5e-3)), np.argmin(abs(y - 1e-3))]

    # Particle velocity sits half a cell off the pressure points, where the scheme keeps it.
    ux, uy = results.field("ux_final"), results.field("uy_final")
    np.testing.assert_allclose(ux.x, x + grid.spacing / 2)
    np.testing.assert_allclose(ux.y, y)
    np.testing.assert_allclose(uy.y, y + grid.spacing / 2)
    assert np.max(np.abs(ux.values)) > 0.0

    # A map the deck did not ask for, one the run did not write, one of the wrong size, one left from before.
    built.deck.field_records = q.FieldRecords.asking_for(["p_max"], start, built.deck.field_records.region)
    built.deck.write(tmp_path / "run")
    with pytest.raises(ValueError, match="asks for no p_rms map"):
        results.field("p_rms")
    (tmp_path / "run" / "p_max.dat").rename(tmp_path / "p_max.dat")
    with pytest.raises(FileNotFoundError, match="not written"):
        results.field("p_max")
    np.zeros(5, "<f4").tofile(tmp_path / "run" / "p_max.dat")
    with pytest.raises(ValueError, match="holds 5 values"):
        results.field("p_max")
    (tmp_path / "p_max.dat").rename(tmp_path / "run" / "p_max.dat")
    genout = tmp_path / "run" / "genout.dat"
    os.utime(genout, (genout.stat().st_atime, (tmp_path / "run" / "p_max.dat").stat().st_mtime + 10))
    with pytest.warns(UserWarning, match="older than genout.dat"):
        results.field("p_max")


def record_finished_run(directory):
    """The run record q.run leaves after a run that finished, for the files now in ``directory``."""
    _, size, mtime = output_signature(directory)
    write_record(directory, {"outcome": "finished", "deck": {"sha256": deck_fingerprint(directory)},
                             "output": {"file": "genout.dat", "bytes": size, "mtime_ns": mtime}})


def test_a_finished_result_includes_its_field_records(tmp_path):
    sim, _ = recorded_simulation()
    sim.record_field("p_max", "p_min")
    built = sim.write(tmp_path / "deck")
    columns, rows = built.deck.field_records.shape
    (tmp_path / "deck" / "genout.dat").write_bytes(b"")
    for name in ("p_max", "p_min"):
        np.zeros(columns * rows, "<f4").tofile(tmp_path / "deck" / f"{name}.dat")
    record_finished_run(tmp_path / "deck")
    assert is_complete(tmp_path / "deck")

    (tmp_path / "deck" / "p_min.dat").write_bytes(b"\0" * 8)
    assert not is_complete(tmp_path / "deck")
    np.zeros(columns * rows, "<f4").tofile(tmp_path / "deck" / "p_min.dat")
    assert is_complete(tmp_path / "deck")
    # Another request is another deck, though every map it asks for is there.
    sim.record_field("p_max")
    sim.write(tmp_path / "deck")
    assert not is_complete(tmp_path / "deck")

"""genout.dat back in the user's order: frame layout per device count, times, images and summaries."""

import math

import numpy as np
import pytest

import quillow as q
from quillow.results import frame_positions
from quillow.split import device_shares, slab_widths

from test_deck import write_foreign_deck


def test_frame_positions_follow_the_device_split():
    # nX = 100 on 3 devices: shares [0, 34), [34, 67), [67, 100).
    assert device_shares(100, 3) == [(0, 34), (34, 67), (67, 100)]
    assert slab_widths(100, 3) == [42, 49, 41]
    assert slab_widths(100, 2) == [58, 58] and slab_widths(100, 1) == [100]
    outc = np.array([[80, 10], [5, 10], [40, 10], [6, 10], [200, 10], [50, 200], [66, 3]])
    assert frame_positions(outc, 100, 50, 3).tolist() == [4, 0, 2, 1, -1, -1, 3]
    assert frame_positions(outc, 100, 50, 1).tolist() == [0, 1, 2, 3, -1, -1, 4]
    by_column = np.array([[5, 10], [6, 10], [40, 10], [66, 3], [80, 10]])
    for devices in (1, 2, 3, 8):
        assert frame_positions(by_column, 100, 50, devices).tolist() == [0, 1, 2, 3, 4]
    # 40 columns hold only two devices: asking for three splits in two.
    assert frame_positions(np.array([[30, 9], [3, 9]]), 40, 20, 3).tolist() == [1, 0]


@pytest.mark.parametrize("devices", [1, 2])
def test_foreign_deck_frames_come_back_in_list_order(tmp_path, devices):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir, nx=40)
    outc = np.array([[30, 9], [3, 9], [22, 9], [12, 50]], "<i4")
    outc.tofile(deck_dir / "outc.dat")
    np.array([4], "<i4").tofile(deck_dir / "ncoordsout.dat")
    np.array([2], "<i4").tofile(deck_dir / "modT.dat")
    # The solver's frames: device by device, list order inside a device, unsampled slots 0 at the end.
    frames = []
    for frame in range(3):
        values = {0: 30.0 + frame, 1: 3.0 + frame, 2: 22.0 + frame}
        if devices == 1:
            row = [values[0], values[1], values[2], 0.0]
        else:
            row = [values[1], values[0], values[2], 0.0]
        frames.append(row)
    np.array(frames, "<f4").tofile(deck_dir / "genout.dat")
    results = q.Results.load(deck_dir, devices=devices)
    assert results.pressure.tolist() == [[30, 3, 22, 0], [31, 4, 23, 0], [32, 5, 24, 0]]
    dt = float(np.float32(1e-8))
    np.testing.assert_allclose(results.times, [dt, 3 * dt, 5 * dt])


def test_incomplete_last_frame_is_dropped_with_a_warning(tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    np.arange(5, dtype="<f4").tofile(deck_dir / "genout.dat")
    with pytest.warns(UserWarning) as caught:
        results = q.Results.load(deck_dir)
    assert results.pressure.shape == (2, 2)
    messages = [str(w.message) for w in caught]
    assert any("1 values of an incomplete last frame" in m for m in messages)
    assert any("genout.dat holds 2 of the 5 frames the deck asks for: the run was interrupted or failed" in m
               for m in messages)


def test_more_frames_than_the_deck_asks_for_are_stale_output(tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    np.zeros(2 * 6, "<f4").tofile(deck_dir / "genout.dat")
    with pytest.raises(ValueError, match="holds 6 frames, more than the 5 the deck asks for: it is stale output"):
        q.Results.load(deck_dir)


def build_encoded_run(directory, frames=None):
    """A toolkit deck and a genout.dat whose values encode (frame, x, y) of each output point.

    ``frames`` other than the deck's own count rewrites nT.dat to ask for that many.
    """
    spacing = q.grid_spacing(2e6, 1500.0, 6)
    grid = q.Grid.for_region(4e-3, 3e-3, spacing, 6)
    sim = q.Simulation(grid, q.Medium.homogeneous(grid), duration=1e-6, output_interval=3)
    sim.add_source(q.PointSource((2e-3, 1e-3), q.tone_burst(1e6)))
    sim.add_receivers(q.ReceiverPoints("probes", [(3e-3, 1e-3), (0.5e-3, 2e-3)]))
    sim.add_receivers(q.ReceiverRegion("field", (0, 4e-3), (0, 3e-3), every=2))
    built = sim.write(directory)
    outc = built.deck.outc
    if frames is None:
        frames = -(-built.deck.nT // built.deck.modT)
    else:
        np.array([frames * built.deck.modT], "<i4").tofile(directory / "nT.dat")
    values = np.array([[1e6 * f + 1000 * x + y for x, y in outc] for f in range(frames)], "<f4")
    values.tofile(directory / "genout.dat")
    return built, grid


def test_toolkit_receivers_come_back_as_described(tmp_path):
    built, grid = build_encoded_run(tmp_path / "run", frames=4)
    results = q.Results.load(tmp_path / "run", devices=3)
    probes = results.traces("probes")
    x, y = grid.index_of((3e-3, 1e-3))
    assert probes.shape == (4, 2)
    assert probes[2, 0] == 2e6 + 1000 * x + y
    field = results.traces("field")
    assert field.shape == (4,) + built.receivers[1].shape
    ix, iy = grid.index_of((0, 0))
    assert field[1, 0, 0] == 1e6 + 1000 * ix + iy
    assert field[1, 2, 1] == 1e6 + 1000 * (ix + 4) + iy + 2
    xs, ys = results.coordinates("field")
    assert xs[2] == pytest.approx(grid.x[ix + 4])
    assert results.sampling_interval == pytest.approx(3 * built.deck.dT)


def test_peak_rms_and_spectrum_of_a_known_signal(tmp_path):
    frames = 256
    built, _ = build_encoded_run(tmp_path / "run", frames=frames)
    deck = built.deck
    interval = 3 * float(deck.dT)
    t = (np.arange(frames) * 3 + 1) * float(deck.dT)
    frequency = 8 / (frames * interval)  # eight whole periods in the record
    amplitude = np.arange(1, deck.ncoordsout + 1, dtype=np.float64)
    signal = np.sin(2 * math.pi * frequency * t)[:, None] * amplitude[None, :] + 0.25 * amplitude[None, :]
    signal.astype("<f4").tofile(tmp_path / "run" / "genout.dat")
    results = q.Results.load(tmp_path / "run")
    columns = results.groups["probes"]["columns"]
    np.testing.assert_allclose(results.peak_positive("probes"), 1.25 * amplitude[columns], rtol=5e-3)
    np.testing.assert_allclose(results.peak_negative("probes"), 0.75 * amplitude[columns], rtol=5e-3)
    np.testing.assert_allclose(results.peak_pressure("probes"), 1.25 * amplitude[columns], rtol=5e-3)
    np.testing.assert_allclose(results.rms_pressure("probes"), amplitude[columns] * math.sqrt(0.5 + 0.0625), rtol=1e-5)
    freqs, spectrum = results.spectrum("probes", 1, pad=1)
    magnitude = np.abs(spectrum)
    magnitude[0] = 0
    assert freqs[np.argmax(magnitude)] == pytest.approx(frequency)
    assert results.peak_pressure("field").shape == built.receivers[1].shape


def test_results_need_the_scalars_and_the_output_list(tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    np.zeros(10, "<f4").tofile(deck_dir / "genout.dat")
    (deck_dir / "modT.dat").unlink(missing_ok=True)
    assert q.Results.load(deck_dir).scalars["modT"] == 1
    np.array([12, 9], "<i4").tofile(deck_dir / "outc.dat")
    with pytest.raises(q.DeckError, match="outc.dat: holds 2 values, needs 4"):
        q.Results.load(deck_dir)
    (deck_dir / "nY.dat").unlink()
    with pytest.raises(q.DeckError, match="nY.dat: missing"):
        q.Results.load(deck_dir)

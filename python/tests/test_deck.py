"""Deck files: exact layout, bit-for-bit round trip, decks from other programs, and the validation rules."""

import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from quillow.checks import check_deck, check_deck_directory, summarize
from quillow.deck import ARRAY_FILES, SCALAR_FILES, Deck, DeckError, read_raw_files, scalar_problems
from quillow.stencil import least_squares_set, taylor_set

PACKAGE_ROOT = Path(__file__).resolve().parents[1]

SCALAR_NAMES = ["nX", "nY", "nT", "nTic", "modT", "dX", "dY", "dT", "c0", "ncoords", "ncoordszero", "ncoordsout", "ndmap"]
ARRAY_NAMES = ["d", "dmap", "dcmap", "c", "rho", "K", "beta", "kappax", "kappau", "apmlu1", "bpmlu1", "apmlx1",
               "bpmlx1", "apmlu2", "bpmlu2", "apmlx2", "bpmlx2", "icc", "outc", "icmat", "icczero"]


def small_deck(nx=40, ny=30, **changes):
    """A homogeneous water deck with one source, two zero points and three receivers; maps tell x and y apart."""
    rng = np.random.default_rng(1)
    shape = (nx, ny)
    sets = [taylor_set(), least_squares_set(0.3)]
    fields = dict(
        nT=50, modT=2, dX=1e-4, dY=1e-4, dT=2e-8, c0=1500.0,
        dmap=np.stack([s.table_column() for s in sets], axis=-1),
        dcmap=(np.arange(nx)[:, None] + np.zeros(ny, dtype=int)) % 2,
        rho=np.full(shape, 1000.0), K=np.full(shape, 1000.0 * 1500.0**2), beta=np.full(shape, -3.5),
        icc=np.array([[20, 15]]), icmat=np.sin(np.arange(12))[None, :] * 1e3,
        outc=np.array([[12, 10], [25, 20], [30, 12]]), icczero=np.array([[10, 10], [11, 10]]),
        c=np.full(shape, 1500.0), d=rng.standard_normal((9, 2)),
    )
    for name in ("kappax", "kappau"):
        fields[name] = np.ones(shape)
    for name in ("apmlu1", "apmlx1", "apmlu2", "apmlx2"):
        fields[name] = -1e-4 * rng.random(shape)
    for name in ("bpmlu1", "bpmlx1", "bpmlu2", "bpmlx2"):
        fields[name] = 0.5 * rng.random(shape)
    fields.update(changes)
    return Deck(**fields)


def test_file_names_and_order_are_the_solvers():
    assert [name for name, _ in SCALAR_FILES] == SCALAR_NAMES
    assert [name for name, _ in ARRAY_FILES] == ARRAY_NAMES


def test_written_files_have_the_exact_layout(tmp_path):
    deck = small_deck()
    deck.rho = (1000.0 + 10.0 * np.arange(40)[:, None] + np.arange(30)[None, :]).astype(np.float32)
    deck.write(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{n}.dat" for n in SCALAR_NAMES + ARRAY_NAMES)
    raw = (tmp_path / "rho.dat").read_bytes()
    x, y = 7, 3
    assert np.frombuffer(raw, "<f4")[x * 30 + y] == 1000.0 + 70 + 3
    assert (tmp_path / "nX.dat").read_bytes() == (40).to_bytes(4, "little")
    assert (tmp_path / "dT.dat").read_bytes() == np.float32(2e-8).tobytes()
    assert (tmp_path / "modT.dat").read_bytes() == (2).to_bytes(4, "little", signed=True)
    # dmap element (i, j, m) at i*2*ndmap + j*ndmap + m: c_1 of set 1, c_t of set 1.
    dmap = np.fromfile(tmp_path / "dmap.dat", "<f4")
    assert dmap[1 * 2 * 2 + 0 * 2 + 1] == np.float32(least_squares_set(0.3).axial[0])
    assert dmap[1 * 2 * 2 + 1 * 2 + 1] == np.float32(least_squares_set(0.3).transverse)
    assert np.fromfile(tmp_path / "icc.dat", "<i4").tolist() == [20, 15]
    assert np.fromfile(tmp_path / "outc.dat", "<i4").tolist() == [12, 10, 25, 20, 30, 12]
    sizes = {p.stem: p.stat().st_size for p in tmp_path.iterdir()}
    expected = {"d": 18, "dmap": 36, "icc": 2, "outc": 6, "icmat": 12, "icczero": 4} | {n: 1 for n in SCALAR_NAMES}
    for name, count in expected.items():
        assert sizes[name] == 4 * count, name
    assert all(sizes[n] == 4 * 40 * 30 for n in ARRAY_NAMES if n not in expected)


def test_written_deck_reads_back_bit_for_bit(tmp_path):
    deck = small_deck()
    deck.write(tmp_path / "first")
    again = Deck.read(tmp_path / "first")
    again.write(tmp_path / "second")
    for name in SCALAR_NAMES + ARRAY_NAMES:
        assert (tmp_path / "first" / f"{name}.dat").read_bytes() == (tmp_path / "second" / f"{name}.dat").read_bytes()
    assert again.scalars() == {**deck.scalars(), "dX": float(np.float32(1e-4)), "dY": float(np.float32(1e-4)),
                               "dT": float(np.float32(2e-8))}
    np.testing.assert_array_equal(again.apmlu2, deck.apmlu2)
    assert again.apmlu2.dtype == np.float32 and again.dcmap.dtype == np.int32


def write_foreign_deck(directory: Path, nx=20, ny=18):
    """Files as another program might write them: surplus values, no c.dat, d.dat or modT.dat."""
    directory.mkdir()
    ints = dict(nX=nx, nY=ny, nT=5, nTic=3, ncoords=1, ncoordszero=0, ncoordsout=2, ndmap=1)
    floats = dict(dX=1e-4, dY=1e-4, dT=1e-8, c0=1500.0)
    for name, value in ints.items():
        np.array([value], "<i4").tofile(directory / f"{name}.dat")
    for name, value in floats.items():
        np.array([value], "<f4").tofile(directory / f"{name}.dat")
    grid = nx * ny
    np.r_[taylor_set().table_column().ravel(), [9.0, 9.0]].astype("<f4").tofile(directory / "dmap.dat")
    np.zeros(grid + 7, "<i4").tofile(directory / "dcmap.dat")
    for name, value in dict(rho=1000.0, K=2.25e9, beta=0.0, kappax=1.0, kappau=1.0).items():
        np.full(grid, value, "<f4").tofile(directory / f"{name}.dat")
    for name in ("apmlu1", "bpmlu1", "apmlx1", "bpmlx1", "apmlu2", "bpmlu2", "apmlx2", "bpmlx2"):
        np.zeros(grid, "<f4").tofile(directory / f"{name}.dat")
    np.array([10, 9], "<i4").tofile(directory / "icc.dat")
    np.array([1.0, 2.0, 3.0], "<f4").tofile(directory / "icmat.dat")
    np.array([12, 9, 9, 9], "<i4").tofile(directory / "outc.dat")
    (directory / "icczero.dat").write_bytes(b"")


def test_reads_a_deck_written_by_another_program(tmp_path):
    write_foreign_deck(tmp_path / "deck")
    deck = Deck.read(tmp_path / "deck")
    assert (deck.nX, deck.nY, deck.nT, deck.nTic, deck.modT, deck.ndmap) == (20, 18, 5, 3, 1, 1)
    assert deck.icmat.tolist() == [[1.0, 2.0, 3.0]]
    assert deck.outc.tolist() == [[12, 9], [9, 9]]
    assert deck.dmap.shape == (9, 2, 1) and deck.dcmap.shape == (20, 18)
    assert deck.c is None and deck.d is None
    assert check_deck_directory(tmp_path / "deck").ok


def test_missing_ntic_falls_back_to_nt(tmp_path):
    write_foreign_deck(tmp_path / "deck")
    (tmp_path / "deck" / "nTic.dat").unlink()
    np.arange(5, dtype="<f4").tofile(tmp_path / "deck" / "icmat.dat")
    assert Deck.read(tmp_path / "deck").nTic == 5


def grid_file(value, dtype="<f4", nx=20, ny=18):
    return np.full(nx * ny, value, dtype)


# (files to write over the foreign deck, or to delete when None; message fragment)
FILE_CASES = [
    ({"nX.dat": None}, "nX.dat: missing"),
    ({"dT.dat": b""}, "dT.dat: holds 0 values, needs 1"),
    ({"rho.dat": None}, "rho.dat: missing"),
    ({"bpmlx2.dat": grid_file(0.0)[:-1]}, "bpmlx2.dat: holds 359 values, needs 360"),
    ({"icmat.dat": np.zeros(2, "<f4")}, "icmat.dat: holds 2 values, needs 3"),
    ({"dmap.dat": np.zeros(17, "<f4")}, "dmap.dat: holds 17 values, needs 18"),
    ({"nX.dat": np.array([0], "<i4")}, "nX = 0, must be at least 17"),
    ({"nY.dat": np.array([16], "<i4")}, "nY = 16, must be at least 17 (the solver never updates the 8 outermost"),
    ({"nT.dat": np.array([-1], "<i4")}, "nT = -1, must not be negative"),
    ({"modT.dat": np.array([0], "<i4")}, "modT = 0, must be at least 1"),
    ({"ndmap.dat": np.array([0], "<i4")}, "ndmap = 0, must be at least 1"),
    ({"ncoordsout.dat": np.array([-1], "<i4")}, "ncoordsout = -1, must not be negative"),
    ({"nTic.dat": np.array([-2], "<i4")}, "nTic = -2, must not be negative"),
    ({"nX.dat": np.array([50000], "<i4"), "nY.dat": np.array([50000], "<i4")},
     "nX*nY = 2500000000 does not fit in a signed 32-bit integer"),
    ({"nX.dat": np.array([40000], "<i4"), "nY.dat": np.array([40000], "<i4")},
     "2*L*nY (two time levels of a 40000-column slab) = 3200000000 does not fit"),
    ({"dX.dat": np.array([0.0], "<f4")}, "dX = 0.0, must be finite and positive"),
    ({"dX.dat": np.array([-1e-4], "<f4")}, "must be finite and positive"),
    ({"dT.dat": np.array([np.inf], "<f4")}, "dT = inf, must be finite and positive"),
    ({"dT.dat": np.array([-1e-8], "<f4")}, "must be finite and positive"),
    ({"dcmap.dat": np.r_[np.zeros(37, "<i4"), [1], np.zeros(322, "<i4")].astype("<i4")},
     "dcmap.dat: value 1 at point (2, 1) (index 37) is outside [0, ndmap = 1)"),
    ({"icc.dat": np.array([20, 5], "<i4")}, "icc.dat: point 0 = (20, 5) lies outside the grid [0, 20) x [0, 18)"),
    ({"ncoordszero.dat": np.array([3], "<i4"), "icczero.dat": np.array([1, 1, 2, 2, 1, 1], "<i4")},
     "icczero.dat: point (1, 1) is listed twice, as entries 0 and 2"),
    ({"outc.dat": np.array([12, 9, 9, 18], "<i4")}, "outc.dat: point 1 = (9, 18) lies outside the grid [0, 20) x [0, 18)"),
    ({"rho.dat": grid_file(0.0)}, "rho.dat: value 0.0 at point (0, 0) must be positive"),
    ({"icmat.dat": np.array([1.0, np.nan, 3.0], "<f4")}, "icmat.dat: holds values that are not finite"),
    ({"bpmlu1.dat": grid_file(1.0)}, "bpmlu1.dat: memory decay factors must lie in [0, 1)"),
]


@pytest.mark.parametrize("files, message", FILE_CASES, ids=[m[:40] for _, m in FILE_CASES])
def test_rejected_decks_name_the_file_and_the_value(tmp_path, files, message):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    for name, content in files.items():
        path = deck_dir / name
        if content is None:
            path.unlink()
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            content.tofile(path)
    report = check_deck_directory(deck_dir)
    assert not report.ok
    assert any(message in error for error in report.errors), report.errors


def test_point_in_both_source_and_zero_lists_and_receiver_listed_twice_stay_valid(tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    np.array([1], "<i4").tofile(deck_dir / "ncoordszero.dat")
    np.array([10, 9], "<i4").tofile(deck_dir / "icczero.dat")
    np.array([9, 9, 9, 9], "<i4").tofile(deck_dir / "outc.dat")
    assert check_deck_directory(deck_dir).ok


@pytest.mark.parametrize("name, make, kind", [
    ("nT.dat", os.mkfifo, "a FIFO (named pipe)"),
    ("rho.dat", os.mkdir, "a directory"),
    ("c.dat", lambda path: os.symlink("/dev/zero", path), "a character device"),
    ("field_records.dat", os.mkfifo, "a FIFO (named pipe)"),
], ids=["fifo", "directory", "device", "field records fifo"])
def test_deck_files_that_are_no_regular_files_are_named_and_never_read(tmp_path, name, make, kind):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    (deck_dir / name).unlink(missing_ok=True)
    make(deck_dir / name)
    # A FIFO that were opened would block the check; a separate process lets a regression fail instead of hang.
    checked = subprocess.run([sys.executable, "-m", "quillow", "check", str(deck_dir)], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)))
    assert checked.returncode == 1
    assert f"error: {name}: is {kind}, not a regular file" in checked.stdout.splitlines()
    with pytest.raises(DeckError, match=re.escape(f"{name}: is {kind}")):
        Deck.read(deck_dir)


def test_unused_files_may_be_missing_or_short(tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    np.zeros(3, "<f4").tofile(deck_dir / "c.dat")
    raw = read_raw_files(deck_dir)
    assert raw.missing == [] and raw.short == {}
    assert Deck.read(deck_dir).c is None


def test_too_many_devices_for_the_grid():
    report = check_deck(small_deck(nx=40), devices=3)
    assert report.ok
    assert any("too narrow for 3 device(s): each needs at least 16 columns, so the run uses 2" in w
               for w in report.warnings)
    assert not any("too narrow" in w for w in check_deck(small_deck(nx=48), devices=3).warnings)


def test_unstable_time_step_is_refused_with_the_numbers():
    deck = small_deck(dT=0.6 * 1e-4 / 1500.0)
    report = check_deck(deck)
    [error] = [e for e in report.errors if e.startswith("unstable")]
    assert "against the limit 0.5160 of coefficient set 0" in error
    limit = float(error.split("largest stable time step ")[1].split()[0])
    stable = check_deck(small_deck(dT=0.99 * limit))
    assert stable.ok and any("% of the largest stable time step" in w for w in stable.warnings)


@pytest.mark.parametrize(
    "changes, warning",
    [
        (dict(dX=4e-4, dY=4e-4, dT=8e-8), "points per wavelength"),
        (dict(outc=np.array([[3, 10]])), "1 receivers lie in the outer 8 rows/columns and read 0"),
        (dict(icc=np.array([[20, 2]])), "1 sources lie in the outer 8 rows/columns"),
        (dict(beta=np.full((40, 30), 3.5)), "invert the sign of nonlinearity"),
        (dict(icmat=np.full((1, 12), 3e8)), "source pressure reaches"),
    ],
    ids=["resolution", "receiver in margin", "source in margin", "beta sign", "amplitude"],
)
def test_physics_warnings(changes, warning):
    dt = changes.get("dT", 2e-8)
    tone = np.sin(2 * math.pi * 1e6 * dt * np.arange(int(8e-6 / dt)))[None, :] * 1e3
    deck = small_deck(**({"icmat": tone} | changes))
    report = check_deck(deck)
    assert report.ok, report.errors
    assert any(warning in w for w in report.warnings), report.warnings


def test_receivers_in_the_absorbing_layer_are_reported():
    deck = small_deck(outc=np.array([[9, 15], [20, 15]]))
    report = check_deck(deck, layer_points=4)
    assert any("1 receivers lie in the absorbing layer" in w for w in report.warnings)


def test_sources_closer_to_the_layer_than_its_reach_are_reported():
    # At 1 MHz in 1500 m/s a wavelength is 15 points: the layer distorts what lies within 50 points of it.
    band = (0.5e6, 1.5e6)
    close = check_deck(small_deck(nx=140, ny=140, icc=np.array([[70, 40]])), layer_points=4, band=band)
    [warning] = [w for w in close.warnings if "closer to the absorbing layer" in w]
    assert "1 sources lie closer to the absorbing layer than 3.3 wavelengths (50 points)" in warning
    assert "(70, 40) 28 points from it" in warning
    clear = check_deck(small_deck(nx=140, ny=140, icc=np.array([[70, 70]])), layer_points=4, band=band)
    assert not [w for w in clear.warnings if "sources lie closer" in w]


def test_summary_states_grid_time_memory_and_run_time():
    text = summarize(small_deck(), devices=2, point_updates_per_second=1e3)
    assert "40 x 30 points" in text
    assert "50 steps of 2.0000e-08 s = 1.000 us" in text
    assert "25 frames" in text
    assert "about 60 s at 1e+03 point updates/s" in text
    assert "on 2 device(s)" in text
    assert "accuracy     expected phase error" in text and "over the grid's diagonal" in text


def test_deck_error_lists_every_problem(tmp_path):
    deck_dir = tmp_path / "deck"
    write_foreign_deck(deck_dir)
    (deck_dir / "rho.dat").unlink()
    (deck_dir / "K.dat").unlink()
    with pytest.raises(DeckError) as caught:
        Deck.read(deck_dir)
    assert caught.value.problems == ["rho.dat: missing", "K.dat: missing"]


def test_state_size_limit_depends_on_the_device_count():
    scalars = dict(nX=40000, nY=40000, nT=1, nTic=0, modT=1, dX=1e-4, dY=1e-4, dT=1e-8, c0=1500.0,
                   ncoords=0, ncoordszero=0, ncoordsout=0, ndmap=1)
    assert any("2*L*nY" in problem for problem in scalar_problems(scalars, devices=1))
    assert scalar_problems(scalars, devices=2) == []

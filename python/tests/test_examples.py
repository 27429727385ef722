"""The examples describe valid simulations (running them is the examples' own job)."""

import importlib.util
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def assert_valid(built):
    assert built.report.ok
    assert not [w for w in built.report.warnings if "points per wavelength" in w or "absorbing layer" in w]
    assert all(fit.attenuation_error < 0.05 for fit in built.fits.values())


@pytest.mark.parametrize("name", ["focused_array_layers", "point_source"])
def test_example_builds_a_valid_deck(name):
    assert_valid(load_example(name).describe().build())


def test_bmode_example_builds_valid_decks_one_per_line():
    module = load_example("bmode")
    simulations = module.simulations(module.scan(lines=3))
    assert len(simulations) == 3
    assert_valid(simulations[1].build())

"""quillow: describe a 2-D ultrasound simulation in physical terms, run the solver, read and plot the field.

Numpy arrays in, numpy arrays out, SI units throughout (attenuation in the
customary dB/(MHz^y cm)).  A run in four lines::

    sim = quillow.Simulation(grid, medium, duration=40e-6)
    sim.add_source(...); sim.add_receivers(...); sim.record_field("p_max", "p_min")
    sim.write("deck")
    quillow.run("deck"); results = quillow.Results.load("deck"); results.field("p_max")

Many runs (one per transmit, per parameter) go through :func:`run_many`
on Dask; :mod:`quillow.imaging` turns the echoes of a linear array into a
B-mode image of a :class:`Phantom`.
"""

from . import imaging
from .absorbing import AbsorbingLayer
from .attenuation import RelaxationFit, fit_relaxation, power_law_attenuation, power_law_phase_speed
from .checkpoint import Checkpoint, read_checkpoint
from .checks import DeckReport, check_deck, check_deck_directory, summarize
from .deck import Deck, DeckError
from .ensemble import DeckOutcome, EnsembleError, EnsembleReport, run_many
from .field_records import FieldRecords
from .grid import Grid, grid_spacing
from .medium import TISSUES, Medium
from .nonlinearity import beta_map, bulk_modulus
from .phantom import Phantom
from .receivers import ReceiverLine, ReceiverPoints, ReceiverRegion
from .results import FieldMap, Results, frame_positions
from .runner import SolverError, SolverNotFoundError, SolverStopped, find_solver, run
from .signals import SampledSignal, ToneBurst, tone_burst
from .simulation import BuiltSimulation, Simulation
from .sources import LinearArray, LineSource, PointSource
from .stencil import CoefficientSet, least_squares_set, stability_limit, taylor_set, time_space_taylor_set

__all__ = [
    "AbsorbingLayer", "BuiltSimulation", "Checkpoint", "CoefficientSet", "Deck", "DeckError", "DeckOutcome",
    "DeckReport", "EnsembleError", "EnsembleReport", "FieldMap", "FieldRecords", "Grid", "LineSource", "LinearArray",
    "Medium", "Phantom", "PointSource", "ReceiverLine", "ReceiverPoints", "ReceiverRegion", "RelaxationFit",
    "Results", "SampledSignal", "Simulation", "SolverError", "SolverNotFoundError", "SolverStopped", "TISSUES",
    "ToneBurst", "beta_map", "bulk_modulus", "check_deck", "check_deck_directory", "find_solver", "fit_relaxation",
    "frame_positions", "grid_spacing", "least_squares_set", "power_law_attenuation", "power_law_phase_speed",
    "read_checkpoint", "run", "run_many", "stability_limit", "summarize", "taylor_set", "time_space_taylor_set",
    "tone_burst",
]

"""Physics validation: the solver against analytic solutions, with numbers.

Each case builds decks with the toolkit, runs the solver on them and
compares what it records with a known solution, returning
:class:`Figure` records (measured value, bounds, where the bounds come
from).  ``python -m quillow.validation`` runs them and prints the table;
the test suite runs the same cases and fails on any figure out of bounds.

1. point source against the 2-D Green's function (amplitude, phase, two coefficient sets)
2. plane wave through power-law attenuation (y = 1.1, 1.5, lossless)
3. absorbing-layer reflection at 0, 30, 45 and 60 degrees
4. nonlinear plane wave against the Fubini solution, and cancelled nonlinearity
5. stability just below and just above the predicted CFL limit
6. device-count invariance on a realistic deck
"""

from .attenuation_plane_wave import attenuation_plane_wave
from .device_count import device_count
from .figures import Context, Figure, format_table
from .green_function import green_function
from .harmonics import harmonics
from .layer_reflection import layer_reflection
from .stability import stability

CASES = {
    "point-source": green_function,
    "attenuation": attenuation_plane_wave,
    "layer": layer_reflection,
    "harmonics": harmonics,
    "stability": stability,
    "devices": device_count,
}
"""Every case by the name the command line and the tests use, in the order of the list above."""

__all__ = ["CASES", "Context", "Figure", "format_table"]

"""Physics validation: the solver against analytic solutions, with numbers.

Each case is a module whose ``run(context)`` builds decks with the toolkit,
runs the solver on them and compares what it records with a known
solution, returning :class:`Figure` records (measured value, bounds, where
the bounds come from).  ``python -m quillow.validation`` runs them and
prints the table; the test suite runs the same cases and fails on any
figure out of bounds.

1. point source against the 2-D Green's function (amplitude, phase, two coefficient sets)
2. plane wave through power-law attenuation (y = 1.1, 1.5, lossless)
3. absorbing-layer reflection at 0, 30, 45 and 60 degrees at 6 and 12 points per
   wavelength, and the layer's error along a source close to it
4. nonlinear plane wave against the Fubini solution, and cancelled nonlinearity
5. stability just below and just above the predicted CFL limit
6. device-count invariance on a realistic deck
7. whole-field records against every-step receivers and a point source's Green's function
8. reflection and transmission at water/fat and water/bone interfaces against Fresnel
9. stability of heterogeneous media: the check's limit against the solver, water
   beside air on every side and a cell-scale checkerboard, each accepted deck for 20,000 steps
10. point-source level against the grid spacing, and what a line launches
11. a waveform carried 27 wavelengths with the defaults against the exact propagation
"""

from . import (attenuation_plane_wave, default_accuracy, device_count, field_records, green_function, harmonics,
               heterogeneous_stability, interfaces, layer_reflection, source_level, stability)
from .figures import Context, Figure, format_table

CASES = {
    "point-source": green_function.run,
    "attenuation": attenuation_plane_wave.run,
    "layer": layer_reflection.run,
    "harmonics": harmonics.run,
    "stability": stability.run,
    "devices": device_count.run,
    "field-records": field_records.run,
    "interfaces": interfaces.run,
    "heterogeneous-stability": heterogeneous_stability.run,
    "source-level": source_level.run,
    "default-accuracy": default_accuracy.run,
}
"""Every case by the name the command line and the tests use, in the order of the list above."""

__all__ = ["CASES", "Context", "Figure", "format_table"]

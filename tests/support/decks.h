#pragma once

// Deck directories for tests that run the solver.

#include "deck_files.h"

#include <cstdint>

namespace quillow::testing {

// 40 x 20 grid, 3 steps, water-like and linear (beta = 0.5), coefficient set 0
// a plain two-point difference; one source at (20, 10), one zero point at
// (21, 10), output points (19, 10) and (22, 11).
tools::DeckFiles small_deck();

// A deck that stresses everything a split can get wrong: three coefficient
// sets mapped at random, attenuation memories everywhere, strong nonlinearity
// (pressure up to about 1 % of K), a source and a zero point in every column
// (some points in both lists) and receivers in every column, among them rows
// 7, 8, nY - 9 and nY - 8. Receivers are listed sorted by column.
tools::DeckFiles boundary_stress_deck(int nX, int nY, int nT, std::uint32_t seed);

}  // namespace quillow::testing

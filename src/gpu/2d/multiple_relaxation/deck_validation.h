#pragma once

// Checks of the input deck before the run trusts it. The solver sizes its
// arrays from the deck's scalars and indexes them with the deck's coordinates
// and coefficient-set numbers, all in 32-bit arithmetic; a deck that passes
// these checks keeps every such index inside its array. Each check returns one
// message per problem (empty when the deck is fine), so that the caller
// decides how to stop.

#include "decomposition.h"
#include "deck.h"

#include <string>
#include <vector>

namespace quillow {

using DeckProblems = std::vector<std::string>;

// Right after the scalars are read, before anything is allocated from them:
// scalar files without preset that are missing or short, values out of range,
// and element counts that do not fit in a signed 32-bit integer.
DeckProblems check_deck_scalars(const DeckScalars& scalars, const DeckReadLog& log);

// After the split: each device holds two time levels of its slab in one
// array, which must stay within 32-bit indexing too.
DeckProblems check_device_slabs(const DeckScalars& scalars, const GpuDecomposition& decomposition);

// After the array files are read, for scalars that passed their checks: used
// files that are missing or short, coefficient-set numbers outside
// [0, ndmap), and source or zero points off the grid or listed twice. Every
// process of a run must call it: it checks the process's columns of the maps
// and names the first problem of the whole run.
DeckProblems check_deck_arrays(const DeckScalars& scalars, const HostDeck& deck, const DeckReadLog& log);

// Prints each problem as a line on standard error, after what is pending on
// standard output. Returns whether there was any. In a run of several
// processes every one calls it with what it found; the first prints them all,
// each distinct line once, and all return whether any process found one.
bool report_deck_problems(const DeckProblems& problems);

}  // namespace quillow

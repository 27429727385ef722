#pragma once

// Checks of the input deck before the run trusts it. The solver sizes its
// arrays from the deck's scalars and indexes them with the deck's coordinates
// and coefficient-set numbers, all in 32-bit arithmetic; a deck that passes
// these checks keeps every such index inside its array, and its maps can give
// a physical field. Each check returns one message per problem (empty when
// the deck is fine), so that the caller decides how to stop; every check runs
// before genout.dat is opened, so a refused deck leaves an earlier result as
// it was.

#include "decomposition.h"
#include "deck.h"
#include "problems.h"

namespace quillow {

// Before anything is read: deck files that exist but are not regular files (a
// directory, a FIFO, a device), which are never opened: reading a FIFO would
// wait for a writer that may never come.
Problems check_deck_file_kinds();

// Right after the scalars are read, before anything is allocated from them:
// scalar files without preset that are missing or short, values out of range
// (a grid too small for any point to be updated among them), and element
// counts that do not fit in a signed 32-bit integer. A count that only makes
// sense with a scalar's bytes reversed names that scalar first.
Problems check_deck_scalars(const DeckScalars& scalars, const DeckReadLog& log);

// After the split: each device holds two time levels of its slab in one
// array, which must stay within 32-bit indexing too.
Problems check_device_slabs(const DeckScalars& scalars, const GpuDecomposition& decomposition);

// Before the host arrays are allocated, from the files' sizes: used array
// files that are missing or too short for the scalars. Where every file sized
// by the same scalars is short alike, the scalars are named rather than each
// file.
Problems check_deck_file_sizes(const DeckScalars& scalars, const DeckReadLog& log);

// After the array files are read, for scalars that passed their checks: used
// files that turned out missing or short after all, coefficient-set numbers
// outside [0, ndmap), map values that cannot give a physical field
// (non-finite values, a density or bulk modulus that is not positive, a zero
// kappa), and source, zero or output points off the grid, or source and zero
// points listed twice. Every process of a run must call it: it checks the
// process's columns of the maps and the signals of its sources, and names the
// first problem of each kind in the whole deck, as one process would.
Problems check_deck_arrays(const DeckScalars& scalars, const HostDeck& deck, const DeckReadLog& log);

}  // namespace quillow

#pragma once

// What a checkpoint must match to be resumed: the deck it was saved for and
// the solver build that saved it. Two runs with equal fingerprints step
// through the same values, so one can carry on where the other stopped.

#include "deck.h"
#include "decomposition.h"
#include "field_record_request.h"

#include <cstdint>

namespace quillow {

struct RunFingerprint {
    std::uint64_t deck = 0;
    std::uint64_t build = 0;
};

// A hash of the scalars, of every array the run uses, as read, and of the
// field records asked for: decks that differ in any value the run depends on
// get different fingerprints, and the same deck gets the same one whatever
// the run's processes and devices. Every process of a run must call it,
// before setup_devices releases the deck's arrays.
std::uint64_t deck_fingerprint(const DeckScalars& scalars, const HostDeck& deck, const FieldRecordRequest& records,
                               const GpuDecomposition& decomposition);

// A hash of the running executable's file: any rebuild that changes the
// program changes it.
std::uint64_t build_fingerprint();

}  // namespace quillow

#pragma once

#include "deck.h"
#include "decomposition.h"

#include <vector>

namespace quillow {

// The order of the values in the frames of genout.dat. A run resumed on
// another device count keeps the layout genout.dat was begun with, which
// differs from its own when the output points are not sorted by column.
class FrameLayout {
public:
    FrameLayout(const DeckScalars& scalars, const HostDeck& deck, const GpuDecomposition& decomposition,
                int layout_devices);

    int devices() const { return devices_; }
    // Whether the run's own layout is that of genout.dat.
    bool is_own() const { return arranged_.empty(); }

    // The frame as sampled on this run's split, in the layout of genout.dat.
    const float* arrange(const float* frame);

private:
    int devices_;
    std::vector<int> own_places_;
    std::vector<int> places_;
    std::vector<float> arranged_;  // empty: the layouts agree
};

}  // namespace quillow

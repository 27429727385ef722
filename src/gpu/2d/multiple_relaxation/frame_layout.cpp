/*
 * Reorders a sampled frame from this run's split into the layout for layout_devices, or returns
 * the caller's own pointer when the constructor found both place lists equal.
 */
#include "frame_layout.h"

namespace quillow {

FrameLayout::FrameLayout(const DeckScalars& s, const HostDeck& deck, const GpuDecomposition& d, int layout_devices)
    : devices_(layout_devices),
      own_places_(frame_places(deck.outc.data(), s.ncoordsout, s.nX, s.nY, d.total_gpus)),
      places_(frame_places(deck.outc.data(), s.ncoordsout, s.nX, s.nY, layout_devices)),
      arranged_(own_places_ == places_ ? 0 : static_cast<std::size_t>(s.ncoordsout), 0.0f)
{
}

const float* FrameLayout::arrange(const float* frame)
{
    if (arranged_.empty()) {
        return frame;
    }
    for (std::size_t i = 0; i < places_.size(); ++i) {
        if (places_[i] >= 0) {
            arranged_[static_cast<std::size_t>(places_[i])] = frame[own_places_[i]];
        }
    }
    // The buffer is reused, so the next call overwrites this frame.
    return arranged_.data();
}

}  // namespace quillow

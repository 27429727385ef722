#pragma once

#include "checkpoint.h"
#include "checkpoint_settings.h"
#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "frame_layout.h"
#include "run_fingerprint.h"
#include "time_step.h"
#include "../../../common/float_writer.h"

#include <chrono>
#include <optional>
#include <string>

namespace quillow {

// How a run uses checkpoints: when it saves them, what they must match, and
// the one it resumes from, if any.
struct Checkpointing {
    CheckpointSettings settings;
    RunFingerprint fingerprint;
    std::optional<CheckpointHeader> resume_from;
};

// Saves the run's checkpoints: when the schedule says, and when asked to stop.
// A checkpoint covers the frames handed to the writer so far, so it is saved
// only once they are all on disk; one that cannot be saved leaves the last one
// saved (or resumed from) in place.
class CheckpointKeeper {
public:
    CheckpointKeeper(const DeckScalars& scalars, const GpuDecomposition& decomposition, const GpuStreams& streams,
                     const Checkpointing& checkpointing, const TimeStepper& step, FloatWriterContext& writer,
                     const FrameLayout& layout);

    // Whether a checkpoint is due before step next_step.
    bool due(int next_step) const;
    // Saves the state before step next_step.
    CheckpointSaved save(int next_step);
    // For a save on schedule: a warning when it failed. Only the first of a
    // run of failures is reported, since on a full disk every later one fails
    // the same way.
    void report_scheduled(const CheckpointSaved& saved, int next_step);

    // Steps done when the checkpoint in place was saved; 0 when there is none.
    int last_saved_step() const { return last_saved_step_; }

private:
    const DeckScalars& s_;
    const GpuDecomposition& d_;
    const GpuStreams& st_;
    const Checkpointing& c_;
    const TimeStepper& step_;
    FloatWriterContext& writer_;
    const FrameLayout& layout_;
    int last_saved_step_;
    int attempts_ = 0;
    bool failure_reported_ = false;
    const std::chrono::duration<double> interval_;
    std::chrono::steady_clock::time_point last_attempt_ = std::chrono::steady_clock::now();
};

}  // namespace quillow

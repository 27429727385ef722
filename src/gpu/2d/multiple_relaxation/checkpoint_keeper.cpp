/*
 * Decides when a run's state goes to disk and carries out the save. due() weighs a step count
 * against a wall clock, and save() drains the frame writer before handing the devices' arrays to
 * save_checkpoint. report_scheduled() then words a failure using last_saved_step_, which save()
 * moves only on success, so it is called after the save it reports on.
 */
#include "checkpoint_keeper.h"

#include "../../../common/ranks.h"

#include <cstdio>

namespace quillow {

// The references are kept, not copied, so their objects must outlive the keeper. A resumed run
// starts with the resumed step as its last saved one.
CheckpointKeeper::CheckpointKeeper(const DeckScalars& s, const GpuDecomposition& d, const GpuStreams& st,
                                   const Checkpointing& c, const TimeStepper& step, FloatWriterContext& writer,
                                   const FrameLayout& layout)
    : s_(s), d_(d), st_(st), c_(c), step_(step), writer_(writer), layout_(layout),
      last_saved_step_(c.resume_from ? c.resume_from->position.next_step : 0),
      interval_(c.settings.every_minutes * 60.0)
{
}

bool CheckpointKeeper::due(int next_step) const
{
    // The remainder is taken from step 0: with every_steps 100, a run resumed at step 250 is next
    // due at 300.
    return (c_.settings.every_steps > 0 && next_step % c_.settings.every_steps == 0) ||
           (interval_.count() > 0.0 && std::chrono::steady_clock::now() - last_attempt_ >= interval_);
}

CheckpointSaved CheckpointKeeper::save(int next_step)
{
    // Reset before the outcome is known, so on the minutes schedule a failed save is tried again
    // only after a full interval.
    last_attempt_ = std::chrono::steady_clock::now();
    // Failed attempts count too. The first attempt is number 1, so the setting's default of 0
    // matches none.
    const bool kill_halfway = ++attempts_ == c_.settings.kill_during_save;
    if (sync_float_writer(&writer_) != 0) {
        return {false, "genout.dat is incomplete, so no checkpoint can cover it", 0, 0.0};
    }
    const CheckpointPosition position{next_step, frames_before_step(next_step, s_.modT), layout_.devices()};
    CheckpointSaved saved = save_checkpoint(position, s_, c_.fingerprint, d_, step_.checkpoint_arrays(),
                                            st_.output_stream, kill_halfway);
    if (saved.ok) {
        last_saved_step_ = next_step;
    }
    return saved;
}

void CheckpointKeeper::report_scheduled(const CheckpointSaved& saved, int next_step)
{
    if (!saved.ok && !failure_reported_) {
        const std::string kept = last_saved_step_ > 0 ? "; the checkpoint saved after " +
                                                             std::to_string(last_saved_step_) + " steps stays in place" :
                                                         "";
        ranks::note("Warning: no checkpoint saved after " + std::to_string(next_step) + " of " +
                    std::to_string(s_.nT) + " steps: " + saved.error + ". The run goes on" + kept + ".");
    }
    // Follows the latest result: fail, fail, succeed, fail gives two warnings.
    failure_reported_ = !saved.ok;
}

}  // namespace quillow

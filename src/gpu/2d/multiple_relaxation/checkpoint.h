#pragma once

// Checkpoints: the state of a run at the start of a step, saved so that a
// later run in the same directory carries on from there and ends with the
// same bits as a run that was never stopped.
//
// A checkpoint is per grid, not per split: every array is stored whole, nX
// columns of nY floats (x-major, like the deck's maps), gathered from the
// columns each device owns and scattered back into every device's slab,
// halo columns included, for whatever split the resuming run has. Beside the
// arrays it holds the step to run next, the number of frames of genout.dat
// that belong to the steps before it and the device count whose frame layout
// they have (which matters when the output points are not sorted by column:
// a resumed run keeps that layout), and the fingerprints of the deck and
// the build, which a resuming run must match. A hash over the whole file
// catches damage.
//
// File layout (native byte order, like the deck files):
//   16 bytes  "quillow-ckpt-v1\n"
//   uint64    deck fingerprint, uint64 build fingerprint
//   int32     nX, nY, nT, next step, devices of the frame layout
//   int64     frames of genout.dat covered
//   int32     number of arrays, then each array's name in 32 bytes, zero-padded
//   float32   the arrays, in that order, nX * nY values each
//   uint64    hash (content_hash.h) of every byte before it

#include "checkpoint_settings.h"
#include "deck.h"
#include "decomposition.h"
#include "run_fingerprint.h"
#include "../../../common/gpu_runtime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillow {

inline constexpr const char* checkpoint_path = "quillow-checkpoint.bin";

// How far a run has got: steps done, and the frames they wrote, laid out as
// a run on frame_layout_devices devices lays them out.
struct CheckpointPosition {
    int next_step = 0;
    long long frames = 0;
    int frame_layout_devices = 1;
};

// The frames of genout.dat written by steps 0 .. next_step - 1.
long long frames_before_step(int next_step, int modT);

// One per-grid array of the run's state as the devices hold it: device g
// holds global columns [first_column, first_column + columns) of it at data.
// A save reads the columns each device owns; a resume fills all of them.
struct CheckpointArray {
    struct OnDevice {
        float* data = nullptr;
        int first_column = 0;
        int columns = 0;
    };
    std::string name;
    OnDevice on_device[max_gpus];
};

// A checkpoint found in the working directory that this run may resume.
struct CheckpointHeader {
    CheckpointPosition position;
    std::vector<std::string> array_names;
};

// The checkpoint to resume from, or nothing to run from step 0: when there is
// none, or when settings say never. A checkpoint that cannot be resumed here
// (another deck or build, damaged, or genout.dat no longer holding the frames
// it covers) gives a message in problems, naming what to do.
std::optional<CheckpointHeader> find_checkpoint_to_resume(const CheckpointSettings& settings,
                                                          const DeckScalars& scalars,
                                                          const RunFingerprint& fingerprint,
                                                          std::vector<std::string>& problems);

// Reads the checkpoint's arrays into every device. Returns false with
// a message in problem when its arrays are not the run's or its data are
// damaged; the devices' state is then not to be used.
bool load_checkpoint_arrays(const CheckpointHeader& header, const DeckScalars& scalars,
                            const GpuDecomposition& decomposition, const std::vector<CheckpointArray>& arrays,
                            std::string& problem);

struct CheckpointSaved {
    bool ok = false;
    std::string error;  // when not ok
    long long bytes = 0;
    double seconds = 0.0;
};

// Saves the state the devices hold at the start of step position.next_step,
// replacing the earlier checkpoint only once the new one is whole and on disk.
// The devices must be idle; streams are used for the copies to the host.
// kill_halfway: the test hook of QUILLOW_TEST_KILL_DURING_SAVE.
CheckpointSaved save_checkpoint(const CheckpointPosition& position, const DeckScalars& scalars,
                                const RunFingerprint& fingerprint, const GpuDecomposition& decomposition,
                                const std::vector<CheckpointArray>& arrays,
                                const gpu::Stream (&streams)[max_gpus], bool kill_halfway);

// Removes the checkpoint and any partial one: when genout.dat starts anew,
// which makes a checkpoint stale, and when the run is complete.
void remove_checkpoint();

}  // namespace quillow

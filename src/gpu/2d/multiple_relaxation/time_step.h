#pragma once

// The stages of one time step on every device, in the order the time loop
// issues them: sources, velocity update (halo strips, then bodies) and its
// exchange, pressure update and its exchange, sampling, and the shift of the
// time levels.

#include "checkpoint.h"
#include "decomposition.h"
#include "deck.h"
#include "device_state.h"
#include "field_accumulators.h"
#include "process_halo_exchange.h"
#include "time_level_shift.h"

#include <vector>

namespace quillow {

// The output points of every device and the frame they are gathered into.
struct OutputPoints {
    int output_count[max_gpus] = {};
    int* outc_local_host[max_gpus] = {};
    int* outc_local[max_gpus] = {};
    int* genout_index[max_gpus] = {};
    float* genout_frame = nullptr;
    float* genout_local[max_gpus] = {};
};


class TimeStepper {
public:
    TimeStepper(const DeckScalars& scalars, const HostDeck& deck, const GpuDecomposition& decomposition,
                GpuArrays& arrays, FieldAccumulators& fields, GpuStreams& streams, TimeLevelShift shift);
    ~TimeStepper();
    TimeStepper(const TimeStepper&) = delete;
    TimeStepper& operator=(const TimeStepper&) = delete;

    void impose_sources(int t);
    void update_velocity_halos();
    void update_velocity_bodies();
    void exchange_velocity();
    void update_pressure_halos();
    void update_pressure_bodies();
    void exchange_pressure();
    void wait_for_compute_streams();
    // The first call records each output point's place in the slab.
    void sample_frame(OutputPoints& out);
    // Takes the step's new pressure into the whole-field statistics.
    void accumulate_fields();
    void shift_time_levels();
    void wait_for_devices();

    // The state a checkpoint holds, between steps: level 0 of every
    // two-level array, and the whole-field statistics kept so far. Level 1 is
    // written in a step before anything reads it.
    std::vector<CheckpointArray> checkpoint_arrays() const;

    // Device g's part of a two-level array as it stands between steps (time
    // level 0): after the last step, the final state.
    const float* current_state(const PerGpu<float>& array, int g) const { return level0(array, g); }

private:
    int level_size(int g) const;
    float* level0(const PerGpu<float>& array, int g) const;
    float* level1_origin(const PerGpu<float>& array, int g) const;
    int level_offset(int g) const;
    struct SourceLaunch {
        ColumnRange columns;
        gpu::Stream stream;
    };

    std::vector<SourceLaunch> source_launches(int g) const;
    void inject_source_on(int g, ColumnRange r, gpu::Stream stream, int t);
    void inject_zero_on(int g, ColumnRange r, gpu::Stream stream, const int* points, int count);
    void fd_u_on(int g, ColumnRange r, int launch_columns, gpu::Stream stream);
    void fd_p_on(int g, ColumnRange r, int launch_columns, gpu::Stream stream);
    void wait_for_halo_kernels();
    // An array whose halo strips a phase exchanges, and the streams of its
    // copies between this process's devices.
    struct ExchangedArray {
        const PerGpu<float>* array;
        const gpu::Stream (*streams)[max_gpus];
    };

    void level1_origins(const PerGpu<float>& array, PerGpu<float>& origins) const;
    void exchange_phase(const std::vector<ExchangedArray>& arrays);
    void copy_level(int g, const PerGpu<float>& array, const gpu::Stream (&streams)[max_gpus]);

    const DeckScalars& s_;
    const GpuDecomposition& d_;
    GpuArrays& a_;
    FieldAccumulators& fields_;
    GpuStreams& st_;
    const TimeLevelShift shift_;
    bool levels_swapped_ = false;
    bool output_indices_recorded_ = false;
    // The sources in this process's columns (HostDeck::source_rows).
    const int sources_;
    ProcessHaloExchange process_halos_;
    // Source points in rows that no update reaches, per device (swap only).
    int edge_row_source_count_ = 0;
    int* edge_row_sources_[max_gpus] = {};
};

}  // namespace quillow

// CUDA backend of the kernel launches. Each kernel takes its arguments one by
// one, in the order the driver passes them, gathers them into the argument
// record of the shared per-point function and runs that function for its own
// thread when the thread lies inside the kernel's bounds. The arithmetic is
// therefore the very code the CPU backend runs.

#include "launch.h"

#include "../time_level_shift.h"

#include "../../../../common/gpu_runtime_cuda.h"

#include <cstdint>

namespace quillow {

namespace {

__device__ QUILLOW_FORCE_INLINE int thread_x()
{
    return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

__device__ QUILLOW_FORCE_INLINE int thread_y()
{
    return static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
}

// Runs point(args, ix, y) for this thread's point when the kernel's bounds
// test lets the thread work.
template <class Args, class PointFunction>
__device__ QUILLOW_FORCE_INLINE void run_2d_thread(const Args& args, ActiveThreads2D active, PointFunction point)
{
    const int ix = thread_x();
    const int y = thread_y();
    if (active.contains(ix, y)) {
        point(args, ix, y);
    }
}

dim3 to_dim3(gpu::Dim3 size)
{
    return dim3(static_cast<unsigned>(size.x), static_cast<unsigned>(size.y), static_cast<unsigned>(size.z));
}

}  // namespace

__global__ void fd_u(const float* rho, const float* K, const float* dmap, const int* dcmap, const float* kappax,
                     const float* apmlx1, const float* bpmlx1, const float* apmlx2, const float* bpmlx2,
                     const float* pressure, float* velocity_x, float* velocity_y, float* memory_px1,
                     float* memory_py1, float* memory_px2, float* memory_py2, int stencil_half_width,
                     int level_offset, int nX, int nY, float dX, float dT, int ndmap, int region_start,
                     int region_end, int region_local_start, const std::uint16_t* coefficient_index,
                     const FdUCoefficients* coefficient_table)
{
    const FdUArgs args{rho,        K,          dmap,       dcmap,      kappax,     apmlx1,
                       bpmlx1,     apmlx2,     bpmlx2,     pressure,   velocity_x, velocity_y,
                       memory_px1, memory_py1, memory_px2, memory_py2, stencil_half_width,
                       level_offset, nX, nY, dX, dT, ndmap, region_start, region_end, region_local_start,
                       coefficient_index, coefficient_table};
    run_2d_thread(args, fd_u_active_threads(args), [](const FdUArgs& a, int ix, int y) { fd_u_point(a, ix, y); });
}

__global__ void fd_p(const float* K, const float* beta, const float* dmap, const int* dcmap, const float* kappau,
                     const float* apmlu1, const float* bpmlu1, const float* apmlu2, const float* bpmlu2,
                     float* pressure, const float* velocity_x, const float* velocity_y, float* memory_ux1,
                     float* memory_uy1, float* memory_ux2, float* memory_uy2, int stencil_half_width,
                     int level_offset, int nX, int nY, float dX, float dT, int ndmap, int region_start,
                     int region_end, int region_local_start, const std::uint16_t* coefficient_index,
                     const FdPCoefficients* coefficient_table)
{
    const FdPArgs args{K,          beta,       dmap,       dcmap,      kappau,     apmlu1,
                       bpmlu1,     apmlu2,     bpmlu2,     pressure,   velocity_x, velocity_y,
                       memory_ux1, memory_uy1, memory_ux2, memory_uy2, stencil_half_width,
                       level_offset, nX, nY, dX, dT, ndmap, region_start, region_end, region_local_start,
                       coefficient_index, coefficient_table};
    run_2d_thread(args, fd_p_active_threads(args), [](const FdPArgs& a, int ix, int y) { fd_p_point(a, ix, y); });
}

__global__ void inject_source(float* pressure, const int* icc, const float* icmat, int ncoords, int step_index,
                              int nY, int nTic, int region_start, int region_end, int gpu_domain_start,
                              int gpu_domain_local_nx, int halo_width)
{
    inject_source_point({pressure, icc, icmat, ncoords, step_index, nY, nTic, region_start, region_end,
                         gpu_domain_start, gpu_domain_local_nx, halo_width},
                        thread_x());
}

__global__ void inject_source_zero(float* pressure, const int* icczero, int ncoordszero, int nY, int region_start,
                                   int region_end, int gpu_domain_start, int gpu_domain_local_nx)
{
    inject_source_zero_point(
        {pressure, icczero, ncoordszero, nY, region_start, region_end, gpu_domain_start, gpu_domain_local_nx},
        thread_x());
}

__global__ void compute_genout_frame_multi(int* genout_index, float* genout_local, const float* pressure,
                                           const int* outc_local, int output_count, int gpu_domain_local_nx, int nY,
                                           int output_domain_start, int output_domain_end, int y_margin, int offset)
{
    compute_genout_frame_point({genout_index, genout_local, pressure, outc_local, output_count, gpu_domain_local_nx,
                                nY, output_domain_start, output_domain_end, y_margin, offset},
                               thread_x());
}

__global__ void extract_pressure_values(const int* genout_index, float* genout_local, const float* pressure,
                                        int output_count)
{
    extract_pressure_point({genout_index, genout_local, pressure, output_count}, thread_x());
}

__global__ void proceed_time(float* level0, const float* level1, int level_size)
{
    proceed_time_point({level0, level1, level_size}, thread_x());
}

__global__ void accumulate_field(const float* pressure_level1, float* p_max, float* p_min, float* p_sum_of_squares,
                                 int nY, int piece_local_start, int piece_columns, int region_y_begin,
                                 int region_rows, int y_margin, int first_step)
{
    const AccumulateFieldArgs args{pressure_level1, p_max,        p_min,       p_sum_of_squares,
                                   nY,              piece_local_start, piece_columns, region_y_begin,
                                   region_rows,     y_margin,     first_step};
    run_2d_thread(args, accumulate_field_active_threads(args),
                  [](const AccumulateFieldArgs& a, int ix, int iy) { accumulate_field_point(a, ix, iy); });
}

void launch_fd_u(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdUArgs& a)
{
    fd_u<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.rho, a.K, a.dmap, a.dcmap, a.kappax, a.apmlx1, a.bpmlx1, a.apmlx2, a.bpmlx2, a.pressure, a.velocity_x,
        a.velocity_y, a.memory_px1, a.memory_py1, a.memory_px2, a.memory_py2, a.stencil_half_width, a.level_offset,
        a.nX, a.nY, a.dX, a.dT, a.ndmap, a.region_start, a.region_end, a.region_local_start, a.coefficient_index,
        a.coefficient_table);
}

void launch_fd_p(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const FdPArgs& a)
{
    fd_p<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.K, a.beta, a.dmap, a.dcmap, a.kappau, a.apmlu1, a.bpmlu1, a.apmlu2, a.bpmlu2, a.pressure, a.velocity_x,
        a.velocity_y, a.memory_ux1, a.memory_uy1, a.memory_ux2, a.memory_uy2, a.stencil_half_width, a.level_offset,
        a.nX, a.nY, a.dX, a.dT, a.ndmap, a.region_start, a.region_end, a.region_local_start, a.coefficient_index,
        a.coefficient_table);
}

void launch_inject_source(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const InjectSourceArgs& a)
{
    inject_source<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.pressure, a.icc, a.icmat, a.ncoords, a.step_index, a.nY, a.nTic, a.region_start, a.region_end,
        a.gpu_domain_start, a.gpu_domain_local_nx, a.halo_width);
}

void launch_inject_source_zero(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const InjectSourceZeroArgs& a)
{
    inject_source_zero<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.pressure, a.icczero, a.ncoordszero, a.nY, a.region_start, a.region_end, a.gpu_domain_start,
        a.gpu_domain_local_nx);
}

void launch_compute_genout_frame_multi(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                                       const ComputeGenoutFrameArgs& a)
{
    compute_genout_frame_multi<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.genout_index, a.genout_local, a.pressure, a.outc_local, a.output_count, a.gpu_domain_local_nx, a.nY,
        a.output_domain_start, a.output_domain_end, a.y_margin, a.offset);
}

void launch_extract_pressure_values(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream,
                                    const ExtractPressureArgs& a)
{
    extract_pressure_values<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.genout_index, a.genout_local, a.pressure, a.output_count);
}

void launch_proceed_time(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const ProceedTimeArgs& a)
{
    proceed_time<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(a.level0, a.level1,
                                                                                          a.level_size);
}

void launch_accumulate_field(gpu::Dim3 grid, gpu::Dim3 block, gpu::Stream stream, const AccumulateFieldArgs& a)
{
    accumulate_field<<<to_dim3(grid), to_dim3(block), 0, gpu::cuda::native_stream(stream)>>>(
        a.pressure_level1, a.p_max, a.p_min, a.p_sum_of_squares, a.nY, a.piece_local_start, a.piece_columns,
        a.region_y_begin, a.region_rows, a.y_margin, a.first_step);
}

TimeLevelShift preferred_time_level_shift(std::string&)
{
    return TimeLevelShift::copy;
}

}  // namespace quillow

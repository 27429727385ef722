/*
 * Computes the velocity and pressure updates on the host, one point at a time. fd_u and fd_p walk
 * the launch's threads with for_each_thread; for each one point_of decides whether it works and
 * where, a stagger function gives the derivatives, and the new values go to level 1. fd_u
 * differentiates the pressure of level 0, while fd_p differentiates the velocities of level 1, so
 * within a step fd_u has to come first. Grouping and the choice of fma fix how each result is
 * rounded, so rewriting an expression into an algebraically equal one can change its last bits.
 */
#include "reference_kernels.h"

#include <cmath>

namespace quillow::reference {
namespace {

// Element (X, y) of a field whose level starts at data.
struct Field {
    const float* data;
    int nY;
    float operator()(int X, int y) const { return data[X * nY + y]; }
};

// Column m of the coefficient table: c_n = [n][0][m], c_t = [1][1][m].
struct Weights {
    const float* dmap;
    int ndmap;
    int m;
    // ndmap is the row stride here and has to count every stored column: with 4 columns, c_2 of
    // column 1 is at 4 * 4 + 1 = 17.
    float axial(int n) const { return dmap[(2 * n + 0) * ndmap + m]; }
    float transverse() const { return dmap[(2 * 1 + 1) * ndmap + m]; }
};

struct Gradient {
    float dx;
    float dy;
};

// Derivatives half a cell after the point: n = 1 pairs X + 1 with X, and n = 8 pairs X + 8 with X
// - 7. The caller has to keep these neighbours inside the level.
Gradient forward_stagger(Field f, int X, int y, Weights c, int M, float dX)
{
    float Sx = 0.0f;
    float Sy = 0.0f;
    for (int n = 1; n <= M; ++n) {
        const float c_n = c.axial(n);
        const float dx_n = f(X + n, y) - f(X - n + 1, y);
        const float dy_n = f(X, y + n) - f(X, y - n + 1);
        // The fma rounds once per term; a separate product and sum would round twice.
        Sx = std::fma(dx_n, c_n, Sx);
        Sy = std::fma(c_n, dy_n, Sy);
    }
    const float c_t = c.transverse();
    // The transverse term adds the x differences of the rows above and below, strictly left to
    // right. Ty does the same for the neighbouring columns.
    const float Tx = ((f(X + 1, y + 1) - f(X, y + 1)) + f(X + 1, y - 1)) - f(X, y - 1);
    const float Ty = ((f(X + 1, y + 1) - f(X + 1, y)) + f(X - 1, y + 1)) - f(X - 1, y);
    Sx = std::fma(Tx, c_t, Sx);
    Sy = std::fma(c_t, Ty, Sy);
    return {Sx / dX, Sy / dX};
}

// The mirror of forward_stagger, centred half a cell before the point: n = 1 pairs X with X - 1,
// and n = 8 pairs X + 7 with X - 8.
Gradient backward_stagger(Field fx, Field fy, int X, int y, Weights c, int M, float dX)
{
    float Sx = 0.0f;
    float Sy = 0.0f;
    for (int n = 1; n <= M; ++n) {
        const float c_n = c.axial(n);
        const float dx_n = fx(X + n - 1, y) - fx(X - n, y);
        const float dy_n = fy(X, y + n - 1) - fy(X, y - n);
        Sx = std::fma(dx_n, c_n, Sx);
        Sy = std::fma(c_n, dy_n, Sy);
    }
    const float c_t = c.transverse();
    const float Tx = ((fx(X, y + 1) - fx(X - 1, y + 1)) + fx(X, y - 1)) - fx(X - 1, y - 1);
    const float Ty = ((fy(X + 1, y) - fy(X + 1, y - 1)) + fy(X - 1, y)) - fy(X - 1, y - 1);
    Sx = std::fma(Tx, c_t, Sx);
    Sy = std::fma(c_t, Ty, Sy);
    return {Sx / dX, Sy / dX};
}

// Calls thread(ix, y) for every thread of the launch, in block order.
template <class Thread>
void for_each_thread(gpu::Dim3 grid, gpu::Dim3 block, Thread thread)
{
    // Whole blocks are walked, so threads can fall outside the region or the slab: 20 rows in
    // blocks of 16 take two blocks, or 32 rows. point_of turns the surplus away.
    for (int by = 0; by < grid.y; ++by) {
        for (int bx = 0; bx < grid.x; ++bx) {
            for (int ty = 0; ty < block.y; ++ty) {
                for (int tx = 0; tx < block.x; ++tx) {
                    thread(bx * block.x + tx, by * block.y + ty);
                }
            }
        }
    }
}

// The thread (ix, y) of a field-kernel launch: whether it works, and where.
struct PointIndices {
    bool active;
    int x;   // slab column
    int i0;  // (x, y) at level 0
    int i1;  // (x, y) at level 1
};

template <class Args>
PointIndices point_of(const Args& a, int ix, int y)
{
    const int M = a.stencil_half_width;
    // With a region of 8 to 16, ix 0 to 7 work; with M = 8 and nY = 32, so do rows 8 to 23. The
    // margin of M rows keeps the stencil inside a column.
    const bool active = ix >= 0 && ix + a.region_start < a.region_end && y >= M && y < a.nY - M;
    const int x = ix + a.region_local_start;
    return {active, x, x * a.nY + y, (x + a.level_offset) * a.nY + y};
}

void fd_u_thread(const FdUArgs& a, int ix, int y)
{
    const auto [active, x, i0, i1] = point_of(a, ix, y);
    if (!active) {
        return;
    }

    // Maps are read at i0, here and below, because only their level 0 holds the model.
    const Weights weights{a.dmap, a.ndmap, a.dcmap[i0]};
    const Gradient D = forward_stagger(Field{a.pressure, a.nY}, x, y, weights, a.stencil_half_width, a.dX);

    // The new memory value is b times the old one plus a times the derivative. The second product
    // is rounded before the fma, the first is not.
    const float px1 = std::fma(a.memory_px1[i0], a.bpmlx1[i0], a.apmlx1[i0] * D.dx);
    const float px2 = std::fma(a.memory_px2[i0], a.bpmlx2[i0], a.apmlx2[i0] * D.dx);
    const float py1 = std::fma(a.memory_py1[i0], a.bpmlx1[i0], a.apmlx1[i0] * D.dy);
    const float py2 = std::fma(a.memory_py2[i0], a.bpmlx2[i0], a.apmlx2[i0] * D.dy);

    const float time_over_rho = a.dT / a.rho[i0];
    const float reciprocal_K = 1.0f / a.K[i0];
    // q is 1 + p / K, so w is dT / (rho * q): at zero pressure it is plain dT / rho, and at p / K
    // = 0.25 it is that divided by 1.25.
    const float q = std::fma(a.pressure[i0], reciprocal_K, 1.0f);
    const float w = time_over_rho / q;

    const float vx = std::fma(((D.dx / a.kappax[i0]) + px1) + px2, -w, a.velocity_x[i0]);
    const float vy = std::fma(((D.dy / a.kappax[i0]) + py1) + py2, -w, a.velocity_y[i0]);

    // The values fd_u reads are not the level-1 ones it writes, so the order in which threads are
    // visited cannot change the result.
    a.memory_px1[i1] = px1;
    a.memory_px2[i1] = px2;
    a.memory_py1[i1] = py1;
    a.memory_py2[i1] = py2;
    a.velocity_x[i1] = vx;
    a.velocity_y[i1] = vy;
}

void fd_p_thread(const FdPArgs& a, int ix, int y)
{
    const auto [active, x, i0, i1] = point_of(a, ix, y);
    if (!active) {
        return;
    }

    // The fields start at level 0; adding level_offset to the column is what selects the
    // velocities fd_u wrote.
    const Gradient D = backward_stagger(Field{a.velocity_x, a.nY}, Field{a.velocity_y, a.nY}, x + a.level_offset, y,
                                        Weights{a.dmap, a.ndmap, a.dcmap[i0]}, a.stencil_half_width, a.dX);

    const float ux1 = std::fma(a.memory_ux1[i0], a.bpmlu1[i0], a.apmlu1[i0] * D.dx);
    const float ux2 = std::fma(a.memory_ux2[i0], a.bpmlu2[i0], a.apmlu2[i0] * D.dx);
    const float uy1 = std::fma(a.memory_uy1[i0], a.bpmlu1[i0], a.apmlu1[i0] * D.dy);
    const float uy2 = std::fma(a.memory_uy2[i0], a.bpmlu2[i0], a.apmlu2[i0] * D.dy);

    const float kappa = a.kappau[i0];
    const float S = ((((D.dx / kappa + D.dy / kappa) + ux1) + ux2) + uy1) + uy2;

    const float p = a.pressure[i0];
    const float k = a.K[i0];
    const float b = a.beta[i0];
    const float r = S * (k * a.dT);
    // g is (1 - 2 beta) / K. With beta = 0.5 it is zero, h is 1, and the update reduces to p - S *
    // K * dT.
    const float g = (1.0f - (b + b)) * (1.0f / k);
    const float h = std::fma(g, p, 1.0f);

    a.memory_ux1[i1] = ux1;
    a.memory_ux2[i1] = ux2;
    a.memory_uy1[i1] = uy1;
    a.memory_uy2[i1] = uy2;
    a.pressure[i1] = std::fma(-r, h, p);
}

}  // namespace

void fd_u(gpu::Dim3 grid, gpu::Dim3 block, const FdUArgs& args)
{
    for_each_thread(grid, block, [&args](int ix, int y) { fd_u_thread(args, ix, y); });
}

void fd_p(gpu::Dim3 grid, gpu::Dim3 block, const FdPArgs& args)
{
    for_each_thread(grid, block, [&args](int ix, int y) { fd_p_thread(args, ix, y); });
}

}  // namespace quillow::reference

// The velocity update (fd_u) and the pressure update (fd_p), run through the
// launch wrappers on a virtual device: the stencil and the update formulas
// against values worked out by hand or by exact arithmetic, what a launch
// writes and what it leaves alone, and bit-for-bit agreement with a plain
// scalar evaluation over many random points with subnormals, signed zeros
// and infinities, with the model read from the maps and from coefficient
// tables.

#include "deck_files.h"
#include "kernels/launch.h"
#include "support/device_arrays.h"
#include "support/field_slab.h"
#include "support/reference_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quillow {
namespace {

using testing::bits_of;
using testing::DeviceCoefficientTables;
using testing::DeviceFieldSlab;
using testing::DeviceStream;
using testing::field_array_names;
using testing::FieldLaunch;
using testing::FieldSlab;
using testing::poison;
using testing::poison_bits;

enum class Kernel { fd_u, fd_p };

std::string name_of(Kernel kernel)
{
    return kernel == Kernel::fd_u ? "fd_u" : "fd_p";
}

const std::vector<std::string>& written_arrays(Kernel kernel)
{
    static const std::vector<std::string> fd_u = {"velocity_x", "velocity_y", "memory_px1",
                                                  "memory_px2", "memory_py1", "memory_py2"};
    static const std::vector<std::string> fd_p = {"pressure", "memory_ux1", "memory_ux2", "memory_uy1", "memory_uy2"};
    return kernel == Kernel::fd_u ? fd_u : fd_p;
}

void launch(Kernel kernel, const DeviceStream& stream, const DeviceFieldSlab& slab, const FieldLaunch& shape)
{
    if (kernel == Kernel::fd_u) {
        launch_fd_u(shape.grid(slab.nY), FieldLaunch::block, stream.select(), fd_u_args(slab, shape));
    } else {
        launch_fd_p(shape.grid(slab.nY), FieldLaunch::block, stream.select(), fd_p_args(slab, shape));
    }
}

// Where a launch reads the model: the per-point maps, or coefficient tables.
enum class Layout { maps, tables };

FieldSlab run_on_device(Kernel kernel, const FieldSlab& input, const FieldLaunch& shape,
                        Layout layout = Layout::maps)
{
    const DeviceStream stream(0);
    const DeviceFieldSlab slab(stream, input);
    if (layout == Layout::maps) {
        launch(kernel, stream, slab, shape);
    } else {
        const DeviceCoefficientTables tables(stream, slab);
        if (kernel == Kernel::fd_u) {
            launch_fd_u(shape.grid(slab.nY), FieldLaunch::block, stream.select(),
                        tables.applied_to(fd_u_args(slab, shape)));
        } else {
            launch_fd_p(shape.grid(slab.nY), FieldLaunch::block, stream.select(),
                        tables.applied_to(fd_p_args(slab, shape)));
        }
    }
    return slab.read();
}

// A slab like device 1's of a 100-column grid on three devices: 40 columns
// from global column 100 on, 28 rows; the body launch covers its columns
// 8 to 31.
constexpr int slab_columns = 40;
constexpr int slab_rows = 28;

FieldLaunch body_launch(int half_width = 8, float dX = 1.0f, float dT = 1.0f)
{
    return {100, 108, 132, 24, half_width, dX, dT};
}

template <class PointFunction>
void for_each_active_point(const FieldLaunch& shape, int nY, PointFunction point)
{
    const int first = shape.region_local_start();
    for (int x = first; x < first + shape.region_end - shape.region_start; ++x) {
        for (int y = shape.stencil_half_width; y < nY - shape.stencil_half_width; ++y) {
            point(x, y);
        }
    }
}

// Collects disagreements and reports the first few, so that a wrong kernel
// gives a readable failure rather than thousands of lines.
class Mismatches {
public:
    void add(const std::string& what)
    {
        if (count_++ < 6) {
            report_ << what << "\n";
        }
    }
    bool none() const { return count_ == 0; }
    std::string report() const { return std::to_string(count_) + " mismatches, first:\n" + report_.str(); }

private:
    int count_ = 0;
    std::ostringstream report_;
};

// Results are compared bit for bit: a float comparison would not tell -0
// from +0, and would take a subnormal for zero in a thread that treats
// subnormal operands as zero, which is the fault a test must catch.
bool differs(float a, float b)
{
    return bits_of(a) != bits_of(b);
}

std::string point_name(const std::string& array, int level, int x, int y)
{
    return array + " level " + std::to_string(level) + " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// Inputs under which the velocity update leaves Dx in memory_px1 and Dy in
// memory_py1 (weight 1 on the derivative, none on an old value of 0:
// fma(0, 0, 1 * D) = D), and the pressure update leaves them in memory_ux1
// and memory_uy1. All other inputs are finite and harmless, the stencil
// weights are zero: each test sets the field and the weights it needs.
FieldSlab observing_slab(int ndmap = 1)
{
    FieldSlab slab(slab_columns, slab_rows, ndmap);
    for (const std::string& name : field_array_names()) {
        slab.fill_level(name, 0, 0.0f);
    }
    for (const char* one : {"rho", "K", "kappax", "kappau", "apmlx1", "apmlu1"}) {
        slab.fill_level(one, 0, 1.0f);
    }
    slab.fill_level("beta", 0, 0.5f);
    slab.fill_level("velocity_x", 1, 0.0f);
    slab.fill_level("velocity_y", 1, 0.0f);
    for (int m = 0; m < ndmap; ++m) {
        for (int n = 1; n <= 8; ++n) {
            slab.coefficient(n, 0, m) = 0.0f;
        }
        slab.coefficient(1, 1, m) = 0.0f;
    }
    return slab;
}

using FieldValue = std::function<float(int x, int y)>;

// The differentiated fields: pressure at level 0 for fd_u; velocity_x and
// velocity_y at level 1 for fd_p, where x counts the columns of that level.
void set_fields(FieldSlab& slab, Kernel kernel, const FieldValue& fx, const FieldValue& fy)
{
    for (int x = 0; x < slab.L; ++x) {
        for (int y = 0; y < slab.nY; ++y) {
            if (kernel == Kernel::fd_u) {
                slab.at("pressure", 0, x, y) = fx(x, y);
            } else {
                slab.at("velocity_x", 1, x, y) = fx(x, y);
                slab.at("velocity_y", 1, x, y) = fy(x, y);
            }
        }
    }
}

float observed_dx(Kernel kernel, FieldSlab& result, int x, int y)
{
    return result.at(kernel == Kernel::fd_u ? "memory_px1" : "memory_ux1", 1, x, y);
}

float observed_dy(Kernel kernel, FieldSlab& result, int x, int y)
{
    return result.at(kernel == Kernel::fd_u ? "memory_py1" : "memory_uy1", 1, x, y);
}

// ---------------------------------------------------------------------------
// The map-indexed stencil.

enum class Weights { random_sixty_fourths, zero, first_order, first_order_and_transverse, taylor_and_transverse };
enum class Field { random_integers, random_reals, constant, linear_in_x, linear_in_y };

struct StencilCase {
    const char* name;
    int half_width;
    Weights weights;
    Field field;
    float field_scale;  // slope of a linear field, value of a constant one
    float dX;
    bool exact;  // expected values from exact evaluation, else the hand values below
    float Dx = 0.0f;
    float Dy = 0.0f;
};

void set_weights(FieldSlab& slab, Weights weights, std::mt19937& random)
{
    const std::vector<double> taylor = tools::taylor_staggered_coefficients();
    for (int n = 1; n <= 8; ++n) {
        float& c = slab.coefficient(n, 0, 0);
        switch (weights) {
        case Weights::random_sixty_fourths: c = static_cast<float>(static_cast<int>(random() % 257) - 128) / 64.0f; break;
        case Weights::zero: c = 0.0f; break;
        case Weights::first_order:
        case Weights::first_order_and_transverse: c = n == 1 ? 1.0f : 0.0f; break;
        case Weights::taylor_and_transverse: c = static_cast<float>(taylor[static_cast<std::size_t>(n - 1)]); break;
        }
    }
    float& c_t = slab.coefficient(1, 1, 0);
    switch (weights) {
    case Weights::random_sixty_fourths: c_t = static_cast<float>(static_cast<int>(random() % 257) - 128) / 64.0f; break;
    case Weights::zero:
    case Weights::first_order: c_t = 0.0f; break;
    case Weights::first_order_and_transverse: c_t = 1.0f; break;
    case Weights::taylor_and_transverse: c_t = 0.0173f; break;
    }
}

FieldValue field_values(Field field, float scale, std::mt19937& random)
{
    switch (field) {
    case Field::random_integers:
    case Field::random_reals: {
        auto values = std::make_shared<std::vector<float>>();
        for (int i = 0; i < slab_columns * slab_rows; ++i) {
            const int integer = static_cast<int>(random() % 129) - 64;
            values->push_back(field == Field::random_integers
                                  ? static_cast<float>(integer)
                                  : std::ldexp(static_cast<float>(random() % 0xffffffu) - 0x7fffffp0f, -13));
        }
        return [values](int x, int y) { return (*values)[static_cast<std::size_t>(x * slab_rows + y)]; };
    }
    case Field::constant: return [scale](int, int) { return scale; };
    case Field::linear_in_x: return [scale](int x, int) { return scale * static_cast<float>(x); };
    case Field::linear_in_y: return [scale](int, int y) { return scale * static_cast<float>(y); };
    }
    return {};
}

struct ExactSums {
    double x;
    double y;
};

// Sx and Sy (before the division by dX) as exact sums of weighted samples. In
// the exact cases the samples are integers from -64 to 64 and the weights
// multiples of 1/64 below 2 in magnitude, so every partial sum has fewer than
// 24 significant bits: exact in double and in the kernel's floats alike.
ExactSums exact_sums(Kernel kernel, FieldSlab& s, int x, int y, int M)
{
    const int m = s.map_value(x, y);
    const auto c = [&](int n) -> double { return s.coefficient(n, 0, m); };
    const double c_t = s.coefficient(1, 1, m);
    double Sx = 0.0;
    double Sy = 0.0;
    if (kernel == Kernel::fd_u) {
        const auto f = [&](int X, int Y) -> double { return s.at("pressure", 0, X, Y); };
        for (int n = 1; n <= M; ++n) {
            Sx += c(n) * (f(x + n, y) - f(x - n + 1, y));
            Sy += c(n) * (f(x, y + n) - f(x, y - n + 1));
        }
        Sx += c_t * (f(x + 1, y + 1) - f(x, y + 1) + f(x + 1, y - 1) - f(x, y - 1));
        Sy += c_t * (f(x + 1, y + 1) - f(x + 1, y) + f(x - 1, y + 1) - f(x - 1, y));
    } else {
        const auto fx = [&](int X, int Y) -> double { return s.at("velocity_x", 1, X, Y); };
        const auto fy = [&](int X, int Y) -> double { return s.at("velocity_y", 1, X, Y); };
        for (int n = 1; n <= M; ++n) {
            Sx += c(n) * (fx(x + n - 1, y) - fx(x - n, y));
            Sy += c(n) * (fy(x, y + n - 1) - fy(x, y - n));
        }
        Sx += c_t * (fx(x, y + 1) - fx(x - 1, y + 1) + fx(x, y - 1) - fx(x - 1, y - 1));
        Sy += c_t * (fy(x + 1, y) - fy(x + 1, y - 1) + fy(x - 1, y) - fy(x - 1, y - 1));
    }
    return {Sx, Sy};
}

// S / dX rounded once to binary32. S is a float value, and a quotient of two
// floats rounded to double and then to float is the correctly rounded float
// quotient (53 >= 2 * 24 + 2), so the double division is safe here.
float rounded_quotient(double S, float dX)
{
    return static_cast<float>(S / static_cast<double>(dX));
}

class Stencil : public ::testing::TestWithParam<std::tuple<Kernel, StencilCase>> {};

TEST_P(Stencil, DerivativesMatch)
{
    const auto& [kernel, c] = GetParam();
    std::mt19937 random(17);
    FieldSlab input = observing_slab();
    set_weights(input, c.weights, random);
    const FieldValue fx = field_values(c.field, c.field_scale, random);
    const FieldValue fy = c.field == Field::random_integers || c.field == Field::random_reals
                              ? field_values(c.field, c.field_scale, random)
                              : fx;
    set_fields(input, kernel, fx, fy);

    const FieldLaunch shape = body_launch(c.half_width, c.dX);
    FieldSlab result = run_on_device(kernel, input, shape);

    Mismatches mismatches;
    for_each_active_point(shape, slab_rows, [&](int x, int y) {
        float expected_dx = c.Dx;
        float expected_dy = c.Dy;
        if (c.exact) {
            const ExactSums S = exact_sums(kernel, input, x, y, c.half_width);
            ASSERT_EQ(static_cast<double>(static_cast<float>(S.x)), S.x);
            ASSERT_EQ(static_cast<double>(static_cast<float>(S.y)), S.y);
            expected_dx = rounded_quotient(S.x, c.dX);
            expected_dy = rounded_quotient(S.y, c.dX);
        }
        const float dx = observed_dx(kernel, result, x, y);
        const float dy = observed_dy(kernel, result, x, y);
        if (differs(dx, expected_dx) || differs(dy, expected_dy)) {
            std::ostringstream text;
            text << "(" << x << ", " << y << "): Dx " << dx << " expected " << expected_dx << ", Dy " << dy
                 << " expected " << expected_dy;
            mismatches.add(text.str());
        }
    });
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, Stencil,
    ::testing::Combine(
        ::testing::Values(Kernel::fd_u, Kernel::fd_p),
        ::testing::Values(
            StencilCase{"EightOrdersAndTransverse", 8, Weights::random_sixty_fourths, Field::random_integers, 0, 0.1f,
                        true},
            StencilCase{"ThreeOrders", 3, Weights::random_sixty_fourths, Field::random_integers, 0, 3.0f, true},
            StencilCase{"OneOrderIsTheTwoPointDifferencePlusTransverse", 1, Weights::random_sixty_fourths,
                        Field::random_integers, 0, 0.1f, true},
            StencilCase{"NoOrderLeavesTheTransverseTermAlone", 0, Weights::random_sixty_fourths,
                        Field::random_integers, 0, 0.1f, true},
            StencilCase{"ZeroWeightsGiveExactlyZero", 8, Weights::zero, Field::random_reals, 0, 0.1f, false, 0, 0},
            StencilCase{"ConstantFieldGivesZero", 8, Weights::taylor_and_transverse, Field::constant, 7.25f, 0.1f,
                        false, 0, 0},
            StencilCase{"LinearInXGivesTheSlopeOverDx", 8, Weights::first_order, Field::linear_in_x, 3, 0.1f, false,
                        3.0f / 0.1f, 0},
            StencilCase{"LinearInXWithUnitTransverseWeightGivesThreeSlopes", 8, Weights::first_order_and_transverse,
                        Field::linear_in_x, 3, 0.1f, false, 9.0f / 0.1f, 0},
            StencilCase{"LinearInYGivesTheSlopeOverDx", 8, Weights::first_order, Field::linear_in_y, 3, 0.1f, false,
                        0, 3.0f / 0.1f},
            StencilCase{"LinearInYWithUnitTransverseWeightGivesThreeSlopes", 8, Weights::first_order_and_transverse,
                        Field::linear_in_y, 3, 0.1f, false, 0, 9.0f / 0.1f},
            StencilCase{"SubnormalSamplesAreNotFlushed", 8, Weights::first_order, Field::linear_in_x, 0x1p-140f, 1.0f,
                        false, 0x1p-140f, 0},
            StencilCase{"SubnormalQuotientIsNotFlushed", 8, Weights::first_order, Field::linear_in_x, 0x1p-120f,
                        1024.0f, false, 0x1p-130f, 0})),
    [](const ::testing::TestParamInfo<std::tuple<Kernel, StencilCase>>& info) {
        return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Level 1 of dcmap points at a column of NaN weights: a kernel that read the
// map at the level-1 index of the field it differentiates would produce NaN.
TEST(StencilMap, EveryPointUsesTheColumnItsLevelZeroMapValueNames)
{
    for (Kernel kernel : {Kernel::fd_u, Kernel::fd_p}) {
        SCOPED_TRACE(name_of(kernel));
        FieldSlab input = observing_slab(2);
        input.coefficient(1, 0, 0) = 1.0f;
        input.coefficient(1, 0, 1) = 2.0f;
        for (int x = 0; x < input.L; ++x) {
            for (int y = 0; y < input.nY; ++y) {
                input.map_value(x, y) = (x + y) % 2;
            }
        }
        const FieldValue field = [](int x, int) { return 3.0f * static_cast<float>(x); };
        set_fields(input, kernel, field, field);
        const FieldLaunch shape = body_launch(8, 0.5f);
        FieldSlab result = run_on_device(kernel, input, shape);
        Mismatches mismatches;
        for_each_active_point(shape, slab_rows, [&](int x, int y) {
            const float expected = (x + y) % 2 == 0 ? 6.0f : 12.0f;
            if (differs(observed_dx(kernel, result, x, y), expected)) {
                mismatches.add(point_name("Dx", 1, x, y));
            }
        });
        EXPECT_TRUE(mismatches.none()) << mismatches.report();
    }
}

// ---------------------------------------------------------------------------
// Update formulas, at points worked out by hand. Each input is chosen so that
// the fused result differs from the one with the product rounded first.

// The field f = x (+ 2y) with c_1 = c1, other weights 0 and dX = 1 gives
// Dx = c1 and Dy = 2 c1 at every point.
void set_unit_slopes(FieldSlab& slab, Kernel kernel, float c1, bool with_y_slope)
{
    slab.coefficient(1, 0, 0) = c1;
    const float y_slope = with_y_slope ? 2.0f : 0.0f;
    const FieldValue field = [y_slope](int x, int y) { return static_cast<float>(x) + y_slope * static_cast<float>(y); };
    set_fields(slab, kernel, field, field);
}

struct MemoryNames {
    Kernel kernel;
    const char* x1;
    const char* x2;
    const char* y1;
    const char* y2;
    const char* a1;
    const char* b1;
    const char* a2;
    const char* b2;
};

class MemoryUpdate : public ::testing::TestWithParam<MemoryNames> {};

TEST_P(MemoryUpdate, OldValueTimesItsWeightIsFusedIntoTheWeightedDerivative)
{
    const MemoryNames& n = GetParam();
    FieldSlab input = observing_slab();
    set_unit_slopes(input, n.kernel, 1.0f, true);  // Dx = 1, Dy = 2
    for (const char* memory : {n.x1, n.x2, n.y1, n.y2}) {
        input.fill_level(memory, 0, 1.0f + 0x1p-12f);
    }
    input.fill_level(n.a1, 0, -1.0f);
    input.fill_level(n.b1, 0, 1.0f + 0x1p-12f);
    input.fill_level(n.a2, 0, -1.0f);
    input.fill_level(n.b2, 0, 1.0f + 0x3p-12f);
    FieldSlab result = run_on_device(n.kernel, input, body_launch());

    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24, which alone would round to 1 + 2^-11;
    // (1 + 2^-12)(1 + 3 2^-12) = 1 + 2^-10 + 3 2^-24, alone 1 + 2^-10 + 2^-22.
    const float x1 = 0x1p-11f + 0x1p-24f;
    const float y1 = -(1.0f - 0x1p-11f - 0x1p-24f);
    const float x2 = 0x1p-10f + 0x3p-24f;
    const float y2 = -(1.0f - 0x1p-10f - 0x3p-24f);
    Mismatches mismatches;
    for_each_active_point(body_launch(), slab_rows, [&](int x, int y) {
        const std::pair<const char*, float> expectations[] = {{n.x1, x1}, {n.y1, y1}, {n.x2, x2}, {n.y2, y2}};
        for (const auto& [name, expected] : expectations) {
            if (differs(result.at(name, 1, x, y), expected)) {
                mismatches.add(point_name(name, 1, x, y));
            }
        }
    });
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

INSTANTIATE_TEST_SUITE_P(Kernels, MemoryUpdate,
                         ::testing::Values(MemoryNames{Kernel::fd_u, "memory_px1", "memory_px2", "memory_py1",
                                                       "memory_py2", "apmlx1", "bpmlx1", "apmlx2", "bpmlx2"},
                                           MemoryNames{Kernel::fd_p, "memory_ux1", "memory_ux2", "memory_uy1",
                                                       "memory_uy2", "apmlu1", "bpmlu1", "apmlu2", "bpmlu2"}),
                         [](const ::testing::TestParamInfo<MemoryNames>& info) { return name_of(info.param.kernel); });

// Memories off (weights 0), kappax = 1: the velocity step is fma(Dx, -w, v).
FieldSlab velocity_slab()
{
    FieldSlab slab = observing_slab();
    slab.fill_level("apmlx1", 0, 0.0f);
    return slab;
}

TEST(VelocityUpdate, StepIsOneFusedMultiplyAdd)
{
    FieldSlab input = velocity_slab();
    set_unit_slopes(input, Kernel::fd_u, 1.0f + 0x1p-12f, false);  // Dx = 1 + 2^-12, Dy = 0
    input.fill_level("K", 0, INFINITY);                             // 1/K = 0: no density correction
    input.fill_level("velocity_x", 0, 1.0f);
    input.fill_level("velocity_y", 0, 0.75f);
    FieldSlab result = run_on_device(Kernel::fd_u, input, body_launch(8, 1.0f, 1.0f + 0x1p-12f));

    // w = dT / rho = 1 + 2^-12; 1 - (1 + 2^-12)^2 = -(2^-11 + 2^-24), where a
    // rounded product would give -2^-11.
    Mismatches mismatches;
    for_each_active_point(body_launch(), slab_rows, [&](int x, int y) {
        if (differs(result.at("velocity_x", 1, x, y), -(0x1p-11f + 0x1p-24f))) {
            mismatches.add(point_name("velocity_x", 1, x, y));
        }
        if (differs(result.at("velocity_y", 1, x, y), 0.75f)) {
            mismatches.add(point_name("velocity_y", 1, x, y));
        }
    });
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

TEST(VelocityUpdate, DensityCorrectionFusesPressureTimesTheRoundedReciprocalOfK)
{
    // At column x0 the pressure is -3 and K = 3: 1/3 rounds to 11184811 2^-25,
    // and fma(-3, that, 1) = -2^-25 exactly, so w = (dT / rho) / -2^-25 = -2^25
    // and v' = fma(Dx = 1, 2^25, 0) = 2^25. Dividing p by K, or rounding the
    // product, gives q = 0 and an infinite velocity instead.
    constexpr int x0 = 20;
    FieldSlab input = velocity_slab();
    input.coefficient(1, 0, 0) = 1.0f;
    const FieldValue pressure = [](int x, int) { return static_cast<float>(x - x0 - 3); };
    set_fields(input, Kernel::fd_u, pressure, pressure);
    input.fill_level("K", 0, 3.0f);
    FieldSlab result = run_on_device(Kernel::fd_u, input, body_launch());
    for (int y = 8; y < slab_rows - 8; ++y) {
        EXPECT_FALSE(differs(result.at("velocity_x", 1, x0, y), 0x1p25f)) << "row " << y;
        EXPECT_FALSE(differs(result.at("velocity_y", 1, x0, y), 0.0f)) << "row " << y;
    }
}

// Memories off (weights 0), kappau = 1, velocity_y = 0: S = Dx.
FieldSlab pressure_slab(float c1, float K, float beta)
{
    FieldSlab slab = observing_slab();
    slab.fill_level("apmlu1", 0, 0.0f);
    set_unit_slopes(slab, Kernel::fd_p, c1, false);
    slab.fill_level("velocity_y", 1, 0.0f);
    slab.fill_level("K", 0, K);
    slab.fill_level("beta", 0, beta);
    return slab;
}

TEST(PressureUpdate, BetaOneHalfGivesPMinusRWithASingleRounding)
{
    // beta = 1/2: g = 0, h = 1, p' = p - r with r = S (K dT) = 3 2^-25, exact.
    // The pressures spread over [0.5, 4), so that p - r rounds in many ways;
    // the exact difference fits a double.
    FieldSlab input = pressure_slab(1.0f, 3.0f, 0.5f);
    std::mt19937 random(5);
    for (int x = 0; x < input.L; ++x) {
        for (int y = 0; y < input.nY; ++y) {
            input.at("pressure", 0, x, y) = std::ldexp(1.0f + static_cast<float>(random() % 0x800000u) * 0x1p-23f,
                                                       static_cast<int>(random() % 3) - 1);
        }
    }
    const float r = 0x3p-25f;
    FieldSlab result = run_on_device(Kernel::fd_p, input, body_launch(8, 1.0f, 0x1p-25f));
    Mismatches mismatches;
    for_each_active_point(body_launch(), slab_rows, [&](int x, int y) {
        const double p = input.at("pressure", 0, x, y);
        const float expected = static_cast<float>(p - static_cast<double>(r));
        if (differs(result.at("pressure", 1, x, y), expected)) {
            mismatches.add(point_name("pressure", 1, x, y));
        }
    });
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

TEST(PressureUpdate, NonlinearFactorFusesGTimesP)
{
    // beta = 1/4, K = 3: g = (1 - 1/2) * rounded(1/3) = 11184811 2^-26, and at
    // p = -6, h = fma(g, p, 1) = -2^-25 exactly (a rounded product gives h = 0).
    // r = S (K dT) = 1 * (3 * 2^25), so p' = -6 + 3 = -3, where h = 0 gives -6.
    FieldSlab input = pressure_slab(1.0f, 3.0f, 0.25f);
    input.fill_level("pressure", 0, -6.0f);
    FieldSlab result = run_on_device(Kernel::fd_p, input, body_launch(8, 1.0f, 0x1p25f));
    Mismatches mismatches;
    for_each_active_point(body_launch(), slab_rows, [&](int x, int y) {
        if (differs(result.at("pressure", 1, x, y), -3.0f)) {
            mismatches.add(point_name("pressure", 1, x, y));
        }
    });
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

TEST(PressureUpdate, StepIsOneFusedMultiplyAdd)
{
    // beta = 1/4, K = 4, p = 2^-9: g = 1/8 and h = 1 + 2^-12; S = c_1 = 1 + 2^-12
    // and K dT = 1, so r h = 1 + 2^-11 + 2^-24, which alone rounds to 1 + 2^-11:
    // p' = 2^-9 - r h = -(1 - 2^-9 + 2^-11 + 2^-24) only when fused.
    FieldSlab input = pressure_slab(1.0f + 0x1p-12f, 4.0f, 0.25f);
    input.fill_level("pressure", 0, 0x1p-9f);
    FieldSlab result = run_on_device(Kernel::fd_p, input, body_launch(8, 1.0f, 0.25f));
    const float expected = -(1.0f - 0x1p-9f + 0x1p-11f + 0x1p-24f);
    Mismatches mismatches;
    for_each_active_point(body_launch(), slab_rows, [&](int x, int y) {
        if (differs(result.at("pressure", 1, x, y), expected)) {
            mismatches.add(point_name("pressure", 1, x, y));
        }
    });
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

// ---------------------------------------------------------------------------
// What a launch writes: level 1 of its own arrays, in its region's columns and
// rows 8 to nY - 9, nothing else; and the same again when run twice.

struct RegionCase {
    const char* name;
    FieldLaunch shape;
};

class LaunchFootprint : public ::testing::TestWithParam<std::tuple<Kernel, RegionCase>> {};

TEST_P(LaunchFootprint, WritesLevelOneOfItsRegionOnlyAndTheSameTwice)
{
    const auto& [kernel, region] = GetParam();
    constexpr int rows = 27;  // two block rows, the second partly idle
    FieldSlab input = testing::random_field_slab(slab_columns, rows, 2, 99);
    for (const std::string& name : written_arrays(kernel)) {
        input.fill_level(name, 1, poison());
    }

    const DeviceStream stream(0);
    const DeviceFieldSlab device(stream, input);
    launch(kernel, stream, device, region.shape);
    FieldSlab once = device.read();
    launch(kernel, stream, device, region.shape);
    FieldSlab twice = device.read();

    std::vector<bool> active(static_cast<std::size_t>(slab_columns * rows), false);
    for_each_active_point(region.shape, rows,
                          [&](int x, int y) { active[static_cast<std::size_t>(x * rows + y)] = true; });
    Mismatches mismatches;
    for (const std::string& name : field_array_names()) {
        const bool written = std::find(written_arrays(kernel).begin(), written_arrays(kernel).end(), name) !=
                             written_arrays(kernel).end();
        for (int level = 0; level < 2; ++level) {
            for (int x = 0; x < slab_columns; ++x) {
                for (int y = 0; y < rows; ++y) {
                    const std::uint32_t before = bits_of(input.at(name, level, x, y));
                    const std::uint32_t after = bits_of(once.at(name, level, x, y));
                    const bool expect_write = written && level == 1 && active[static_cast<std::size_t>(x * rows + y)];
                    if (expect_write ? after == poison_bits : after != before) {
                        mismatches.add(point_name(name, level, x, y) + (expect_write ? " not written" : " changed"));
                    }
                    if (bits_of(twice.at(name, level, x, y)) != after) {
                        mismatches.add(point_name(name, level, x, y) + " differs on the second run");
                    }
                }
            }
        }
    }
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, LaunchFootprint,
    ::testing::Combine(::testing::Values(Kernel::fd_u, Kernel::fd_p),
                       // Slab columns 0..39 from global column 26; the strips are
                       // launched 16 threads wide, half of them idle.
                       ::testing::Values(RegionCase{"LeftHaloStrip", {26, 34, 42, 16}},
                                         RegionCase{"RightHaloStrip", {26, 50, 58, 16}},
                                         RegionCase{"Body", {26, 34, 58, 24}})),
    [](const ::testing::TestParamInfo<std::tuple<Kernel, RegionCase>>& info) {
        return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// The launch path against the plain scalar evaluation, bit for bit.

bool same_result(float a, float b)
{
    return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

TEST(FieldKernelsAgainstScalarReference, SameBitsOverRandomInputsWithSpecialValuesFromMapsAndTables)
{
    constexpr int rows = 37;
    const FieldLaunch shapes[] = {{26, 34, 58, 24}, {26, 34, 42, 16}, {26, 50, 58, 16}};
    const int half_widths[] = {8, 8, 8, 5, 1, 0};
    std::mt19937 random(2025);
    const auto spacing = [&random]() {
        return std::ldexp(1.0f + static_cast<float>(random() % 0x800000u) * 0x1p-23f, static_cast<int>(random() % 21) - 10);
    };
    // What the outputs covered, so that the test shows it exercised them.
    int compared = 0;
    int subnormal = 0;
    int negative_zero = 0;
    int infinite = 0;
    int nan = 0;
    Mismatches mismatches;
    for (int trial = 0; trial < 48; ++trial) {
        const Kernel kernel = trial % 2 == 0 ? Kernel::fd_u : Kernel::fd_p;
        FieldLaunch shape = shapes[trial % 3];
        shape.stencil_half_width = half_widths[trial % 6];
        shape.dX = spacing();
        shape.dT = spacing();
        FieldSlab input = testing::random_field_slab(slab_columns, rows, 3, 1000u + static_cast<unsigned>(trial));
        // Besides the point-by-point mix: whole columns on one coefficient
        // set, and layers along the rows with a mixed band between them, as
        // in layered media. The launch path may take the weights either way,
        // changing where the sets change, and must give the same bits.
        if (trial % 4 == 2) {
            for (int x = 0; x < slab_columns; ++x) {
                for (int y = 0; y < rows; ++y) {
                    input.map_value(x, y) = (x + trial) % 3;
                }
            }
        } else if (trial % 4 == 3) {
            for (int x = 0; x < slab_columns; ++x) {
                for (int y = 0; y < rows; ++y) {
                    input.map_value(x, y) = y < 25 ? (x + trial) % 3 : y < 28 ? (x + y) % 3 : (x + trial + 1) % 3;
                }
            }
        }
        // Tables tell points apart by their whole tuple of model values: a
        // layered model gives stretches of rows that share one, with a band
        // of rows of their own between them, as an absorbing layer has.
        if (trial % 8 >= 4) {
            for (int x = 0; x < slab_columns; ++x) {
                for (int y = 8; y < rows; ++y) {
                    input.copy_model(x, y, x, y < 26 ? 8 : y < 29 ? y : 29);
                }
            }
        }

        FieldSlab expected = input;
        if (kernel == Kernel::fd_u) {
            reference::fd_u(shape.grid(rows), FieldLaunch::block, fd_u_args(expected, shape));
        } else {
            reference::fd_p(shape.grid(rows), FieldLaunch::block, fd_p_args(expected, shape));
        }
        const FieldSlab from_maps = run_on_device(kernel, input, shape, Layout::maps);
        const FieldSlab from_tables = run_on_device(kernel, input, shape, Layout::tables);

        for (const std::string& name : field_array_names()) {
            const std::vector<float>& want = expected.arrays.at(name);
            for (const auto& [layout, actual] : {std::pair{"maps", &from_maps}, std::pair{"tables", &from_tables}}) {
                const std::vector<float>& got = actual->arrays.at(name);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    if (!same_result(got[i], want[i])) {
                        std::ostringstream text;
                        text << name_of(kernel) << " from " << layout << " trial " << trial << " " << name << "["
                             << i << "]: " << got[i] << " expected " << want[i];
                        mismatches.add(text.str());
                    }
                }
            }
            for (std::size_t i = 0; i < want.size(); ++i) {
                if (bits_of(want[i]) != bits_of(input.arrays.at(name)[i])) {
                    ++compared;
                    subnormal += std::fpclassify(want[i]) == FP_SUBNORMAL;
                    negative_zero += bits_of(want[i]) == 0x80000000u;
                    infinite += std::isinf(want[i]);
                    nan += std::isnan(want[i]);
                }
            }
        }
    }
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
    EXPECT_GT(compared, 50000);
    EXPECT_GT(subnormal, 100);
    EXPECT_GT(negative_zero, 20);
    EXPECT_GT(infinite, 100);
    EXPECT_GT(nan, 100);
    EXPECT_LT(nan, compared / 4);
}

// Columns a multiple of 1024 floats apart make the CPU backend accumulate the
// axial sums in passes before the rest of each point's arithmetic, and a
// level of a megabyte or more makes it stream its results: the same bits.
TEST(FieldKernelsAgainstScalarReference, SameBitsWithLongColumnsAPowerOfTwoApart)
{
    constexpr int columns = 264;
    constexpr int rows = 1024;
    FieldSlab input = testing::random_field_slab(columns, rows, 3, 77);
    // Layers of whole tuples with rows of their own between them (a band of
    // ten, and single rows amid long stretches), and one coefficient set per
    // layer. Columns from 132 on hold column 132's values row for row, as
    // neighbouring columns of a layered medium do, so that the backend may
    // reuse what it laid out for one column in the next; the others, and
    // every fourth column's band, hold values of their own.
    const auto model_row = [](int y) {
        return y < 300 ? 8 : y < 310 || y == 500 || y == 517 ? y : y < 700 ? 310 : 700;
    };
    for (int x = 0; x < columns; ++x) {
        for (int y = 8; y < rows; ++y) {
            const bool own = x < 132 || (x % 4 == 0 && y >= 300 && y < 310);
            input.copy_model(x, y, own ? x : 132, model_row(y));
        }
    }
    const FieldLaunch shape{0, 8, columns - 8, columns - 16};
    Mismatches mismatches;
    for (const Kernel kernel : {Kernel::fd_u, Kernel::fd_p}) {
        FieldSlab expected = input;
        if (kernel == Kernel::fd_u) {
            reference::fd_u(shape.grid(rows), FieldLaunch::block, fd_u_args(expected, shape));
        } else {
            reference::fd_p(shape.grid(rows), FieldLaunch::block, fd_p_args(expected, shape));
        }
        for (const Layout layout : {Layout::maps, Layout::tables}) {
            const FieldSlab actual = run_on_device(kernel, input, shape, layout);
            for (const std::string& name : written_arrays(kernel)) {
                const std::vector<float>& want = expected.arrays.at(name);
                const std::vector<float>& got = actual.arrays.at(name);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    if (!same_result(got[i], want[i])) {
                        mismatches.add(name_of(kernel) + (layout == Layout::maps ? " from maps " : " from tables ") +
                                       name + "[" + std::to_string(i) + "]");
                    }
                }
            }
        }
    }
    EXPECT_TRUE(mismatches.none()) << mismatches.report();
}

}  // namespace
}  // namespace quillow

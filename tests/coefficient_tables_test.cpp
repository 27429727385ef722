// Coefficient tables: which points share an entry, what the entries hold, and
// where a slab holds too many distinct tuples for them.

#include "coefficient_tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quillow {
namespace {

// Fourteen maps over a few points, every point alike to begin with.
struct Maps {
    // Gives each point the same value in each map, so all points start with one identical tuple
    // and a test makes a tuple distinct by changing a single value. The dcmap value 2 leaves 0
    // free as a different one.
    explicit Maps(int points)
        : rho(points, 1000.0f), K(points, 2.25e9f), beta(points, 3.5f), kappax(points, 1.0f), apmlx1(points, -0.01f),
          bpmlx1(points, 0.9f), apmlx2(points, -0.02f), bpmlx2(points, 0.8f), kappau(points, 1.5f),
          apmlu1(points, -0.03f), bpmlu1(points, 0.7f), apmlu2(points, -0.04f), bpmlu2(points, 0.6f), dcmap(points, 2)
    {
    }

    std::vector<float> rho, K, beta, kappax, apmlx1, bpmlx1, apmlx2, bpmlx2, kappau, apmlu1, bpmlu1, apmlu2, bpmlu2;
    std::vector<int> dcmap;

    // Every float map with its name, in the order of the deck's files.
    std::vector<std::pair<std::string, std::vector<float>*>> floats()
    {
        // The pointers lead into this object, so they are valid only while it lives and let a test
        // change a map by index. dcmap is left out because it holds ints; a test has to change it
        // by name.
        return {{"rho", &rho},       {"K", &K},           {"beta", &beta},     {"kappax", &kappax},
                {"apmlx1", &apmlx1}, {"bpmlx1", &bpmlx1}, {"apmlx2", &apmlx2}, {"bpmlx2", &bpmlx2},
                {"kappau", &kappau}, {"apmlu1", &apmlu1}, {"bpmlu1", &bpmlu1}, {"apmlu2", &apmlu2},
                {"bpmlu2", &bpmlu2}};
    }

    KernelMaps kernel_maps() const
    {
        // The result holds bare pointers into the vectors, so this object must outlive it and no
        // vector may be resized while it is in use. Changed values show through it without a new
        // call.
        KernelMaps maps{};
        maps.velocity.rho = rho.data();
        maps.velocity.K = K.data();
        maps.velocity.dcmap = dcmap.data();
        maps.velocity.kappax = kappax.data();
        maps.velocity.apmlx1 = apmlx1.data();
        maps.velocity.bpmlx1 = bpmlx1.data();
        maps.velocity.apmlx2 = apmlx2.data();
        maps.velocity.bpmlx2 = bpmlx2.data();
        // K and dcmap feed both kernels, so a change in either alters the velocity and the
        // pressure tuple of a point at once; the other maps belong to one kernel.
        maps.pressure.K = K.data();
        maps.pressure.beta = beta.data();
        maps.pressure.dcmap = dcmap.data();
        maps.pressure.kappau = kappau.data();
        maps.pressure.apmlu1 = apmlu1.data();
        maps.pressure.bpmlu1 = bpmlu1.data();
        maps.pressure.apmlu2 = apmlu2.data();
        maps.pressure.bpmlu2 = bpmlu2.data();
        return maps;
    }
};

template <class Coefficients>
bool same_bits(const Coefficients& a, const Coefficients& b)
{
    // Bytes are compared because == would call 0.0 and -0.0 equal and a NaN unequal to itself.
    // This needs a type without padding, whose bytes could differ between equal values.
    return std::memcmp(&a, &b, sizeof(Coefficients)) == 0;
}

// Whatever the tables hold, each point must get back exactly its own values.
void expect_points_get_their_values(const Maps& maps, const CoefficientTables& tables, int points)
{
    const KernelMaps kernel = maps.kernel_maps();
    for (int i = 0; i < points; ++i) {
        // One index serves both tables, so fd_u and fd_p must be filled in step: entry n of each
        // belongs to the same points.
        const std::uint16_t entry = tables.entry_of_point[static_cast<std::size_t>(i)];
        EXPECT_TRUE(same_bits(tables.fd_u[entry], map_coefficients(kernel.velocity, i))) << "point " << i;
        EXPECT_TRUE(same_bits(tables.fd_p[entry], map_coefficients(kernel.pressure, i))) << "point " << i;
    }
}

// Points 0, 1 and 3 alike and point 2 apart in one value, by bits that no
// comparison of floats tells apart: the sign of a zero, a NaN's payload.
TEST(CoefficientTables, APointDifferingInAnyOneValueGetsAnEntryOfItsOwn)
{
    const std::pair<float, float> alike_and_apart[] = {
        {0.0f, -0.0f}, {std::bit_cast<float>(0x7fc00000u), std::bit_cast<float>(0x7fc00001u)}};
    // k from 0 to 12 picks a float map and 13 picks dcmap, which has no signed zero or NaN and so
    // gets a plain integer change.
    for (std::size_t k = 0; k <= 13; ++k) {
        for (const auto& [alike, apart] : alike_and_apart) {
            Maps maps(4);
            std::string what = "dcmap";
            if (k < 13) {
                // The pair is copied out of the temporary list, so name and map stay usable after
                // this statement.
                const auto [name, map] = maps.floats()[k];
                what = name + " " + std::to_string(std::bit_cast<std::uint32_t>(apart));
                // All four points first get the same bits, so point 2 is the only one apart, even
                // in the NaN round.
                map->assign(4, alike);
                (*map)[2] = apart;
            } else {
                maps.dcmap[2] = 0;
            }
            SCOPED_TRACE(what);
            const auto tables = tabulate_coefficients(maps.kernel_maps(), 4, most_table_entries);
            ASSERT_TRUE(tables.has_value());
            // Entries are numbered in order of first appearance: point 0 opens entry 0, point 2
            // opens entry 1, and point 3 goes back to 0.
            EXPECT_EQ(tables->entry_of_point, (std::vector<std::uint16_t>{0, 0, 1, 0}));
            EXPECT_EQ(tables->fd_u.size(), 2u);
            EXPECT_EQ(tables->fd_p.size(), 2u);
            expect_points_get_their_values(maps, *tables, 4);
        }
    }
}

TEST(CoefficientTables, AtMostTheLimitOfDistinctTuplesTabulateAndOneMoreDoesNot)
{
    constexpr int limit = 300;
    Maps maps(2 * limit);
    // limit distinct tuples, each twice, the second time far from the first.
    for (int i = 0; i < 2 * limit; ++i) {
        // Points 7 and 307 both get 7.0, so the 600 points hold 300 distinct tuples.
        maps.apmlx1[static_cast<std::size_t>(i)] = static_cast<float>(i % limit);
    }
    const auto tables = tabulate_coefficients(maps.kernel_maps(), 2 * limit, limit);
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(tables->fd_u.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(tables->entry_of_point[limit + 7], 7);
    expect_points_get_their_values(maps, *tables, 2 * limit);

    // Point 599 held 299, which point 299 still has, so -1 adds a tuple without removing one: 301
    // in all, one over the limit.
    maps.apmlx1.back() = -1.0f;
    EXPECT_FALSE(tabulate_coefficients(maps.kernel_maps(), 2 * limit, limit).has_value());
    EXPECT_TRUE(tabulate_coefficients(maps.kernel_maps(), 2 * limit, limit + 1).has_value());
}

TEST(CoefficientTables, NoLimitGoesBeyondWhatA16BitIndexNames)
{
    Maps maps(most_indexable_entries + 1);
    for (std::size_t i = 0; i < maps.rho.size(); ++i) {
        // Whole numbers up to 2^24 are exact in a float, so no two points share a density here.
        maps.rho[i] = static_cast<float>(i);
    }
    EXPECT_FALSE(tabulate_coefficients(maps.kernel_maps(), maps.rho.size(), std::numeric_limits<int>::max()));
    // Leaving out the last point drops exactly one distinct tuple, and the count then just fits
    // the index.
    const auto tables = tabulate_coefficients(maps.kernel_maps(), maps.rho.size() - 1, std::numeric_limits<int>::max());
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(tables->entry_of_point.back(), most_indexable_entries - 1);
}

}  // namespace
}  // namespace quillow

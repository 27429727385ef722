// Device setup on virtual devices: what every device holds afterwards (its
// slab of every map, or coefficient tables that give each point the same
// values; the whole tables; state zero at both levels), the peer-access
// lines, and through the built program the failure when a pair of devices
// lacks peer access.

#include "coefficient_tables.h"
#include "deck.h"
#include "decomposition.h"
#include "device_state.h"
#include "support/decks.h"
#include "support/device_arrays.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quillow {
namespace {

using testing::bits_of;
using testing::ProgramResult;
using testing::run_solver;
using testing::ScratchDirectory;

const bool eight_devices = testing::request_virtual_devices(8);

constexpr int grid_columns = 133;  // shares of at least 16 columns on 8 devices
constexpr int grid_rows = 3;

// Every value of every array different: a map value names its map, global
// column and row, so a slab taken from the wrong column shows.
tools::DeckFiles numbered_deck(bool with_point_lists)
{
    tools::DeckFiles deck;
    deck.nX = grid_columns;
    deck.nY = grid_rows;
    deck.nT = 1;
    deck.nTic = 5;
    deck.dX = deck.dY = 1.0e-4f;
    deck.dT = 1.0e-8f;
    deck.c0 = 1500.0f;
    deck.ndmap = 2;
    deck.fill_homogeneous(1500.0f, 1000.0f, 0.5f);
    std::vector<float>* maps[] = {&deck.rho,    &deck.K,      &deck.beta,   &deck.kappax, &deck.kappau,
                                  &deck.apmlu1, &deck.bpmlu1, &deck.apmlx1, &deck.bpmlx1, &deck.apmlu2,
                                  &deck.bpmlu2, &deck.apmlx2, &deck.bpmlx2};
    for (std::size_t k = 0; k < std::size(maps); ++k) {
        for (std::size_t i = 0; i < maps[k]->size(); ++i) {
            (*maps[k])[i] = static_cast<float>((k + 1) * 65536 + i);
        }
    }
    for (std::size_t i = 0; i < deck.dcmap.size(); ++i) {
        deck.dcmap[i] = static_cast<int>(i % 2);
    }
    for (int i = 0; i < 36; ++i) {
        deck.dmap.push_back(0.125f * static_cast<float>(i));
    }
    if (with_point_lists) {
        deck.icc = {10, 1, 70, 0, 130, 2};
        for (int i = 0; i < 15; ++i) {
            deck.icmat.push_back(static_cast<float>(i) + 0.5f);
        }
        deck.icczero = {11, 1, 90, 2};
    }
    deck.outc = {20, 1};
    return deck;
}

struct HostSide {
    DeckScalars scalars;
    HostDeck deck;
};

// The deck as the solver reads it, from real files, for a process whose
// devices hold the given columns.
HostSide read_deck(const tools::DeckFiles& files, ColumnRange columns = {0, grid_columns})
{
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), files);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DeckReadLog log;
    ::testing::internal::CaptureStdout();
    HostSide host{read_deck_scalars(log), {}};
    host.deck = read_deck_arrays(host.scalars, log, columns);
    ::testing::internal::GetCapturedStdout();
    std::filesystem::current_path(previous);
    return host;
}

template <class T>
std::vector<T> on_device(const T* pointer, std::size_t count, gpu::Stream stream, int g)
{
    gpu::set_device(g);
    std::vector<T> values(count);
    gpu::memcpy_device_to_host_async(values.data(), pointer, count * sizeof(T), stream);
    gpu::stream_synchronize(stream);
    return values;
}

// The peer lines of devices first .. first + devices - 1, numbered as in the run.
std::string expected_peer_lines(int first, int devices)
{
    std::string lines;
    for (int g = first; g < first + devices; ++g) {
        for (int k = first; k < first + devices; ++k) {
            if (k != g) {
                lines += "GPU " + std::to_string(g) + " enabled peer access to GPU " + std::to_string(k) + "\n";
            }
        }
    }
    return lines;
}

// What a point's coefficients are for both kernels, as raw bits.
struct PointCoefficients {
    FdUCoefficients fd_u;
    FdPCoefficients fd_p;

    bool operator==(const PointCoefficients& other) const
    {
        return std::memcmp(this, &other, sizeof(PointCoefficients)) == 0;
    }
};

// The coefficients of count points from first on, read through the kernels'
// own readers of their maps.
std::vector<PointCoefficients> coefficients_of(const FdUArgs& velocity_maps, const FdPArgs& pressure_maps, int count)
{
    std::vector<PointCoefficients> points;
    for (int i = 0; i < count; ++i) {
        points.push_back({map_coefficients(velocity_maps, i), map_coefficients(pressure_maps, i)});
    }
    return points;
}

std::vector<PointCoefficients> host_coefficients(const HostDeck& deck, std::size_t first, int count)
{
    const KernelMaps maps = host_maps(deck, first);
    return coefficients_of(maps.velocity, maps.pressure, count);
}

// Device g's coefficients point by point, from its tables or its maps; also
// whether it holds tables, and that it holds exactly one of the two layouts.
std::vector<PointCoefficients> device_coefficients(const GpuArrays& a, int g, int level, gpu::Stream stream,
                                                   bool& tables)
{
    tables = a.coefficient_index[g] != nullptr;
    const float* maps[] = {a.rho[g],    a.K[g],      a.beta[g],   a.kappax[g], a.apmlx1[g],
                           a.bpmlx1[g], a.apmlx2[g], a.bpmlx2[g], a.kappau[g], a.apmlu1[g],
                           a.bpmlu1[g], a.apmlu2[g], a.bpmlu2[g]};
    for (const float* map : maps) {
        EXPECT_EQ(map == nullptr, tables);
    }
    EXPECT_EQ(a.dcmap[g] == nullptr, tables);
    EXPECT_EQ(a.fd_u_table[g] == nullptr, !tables);
    EXPECT_EQ(a.fd_p_table[g] == nullptr, !tables);
    if (tables) {
        const std::vector<std::uint16_t> index = on_device(a.coefficient_index[g], level, stream, g);
        const std::size_t entries = *std::max_element(index.begin(), index.end()) + 1u;
        const std::vector<FdUCoefficients> fd_u = on_device(a.fd_u_table[g], entries, stream, g);
        const std::vector<FdPCoefficients> fd_p = on_device(a.fd_p_table[g], entries, stream, g);
        std::vector<PointCoefficients> points;
        for (std::uint16_t entry : index) {
            points.push_back({fd_u[entry], fd_p[entry]});
        }
        return points;
    }
    const auto copy = [&](const auto* map) { return on_device(map, level, stream, g); };
    const auto rho = copy(a.rho[g]), K = copy(a.K[g]), beta = copy(a.beta[g]), kappax = copy(a.kappax[g]),
               apmlx1 = copy(a.apmlx1[g]), bpmlx1 = copy(a.bpmlx1[g]), apmlx2 = copy(a.apmlx2[g]),
               bpmlx2 = copy(a.bpmlx2[g]), kappau = copy(a.kappau[g]), apmlu1 = copy(a.apmlu1[g]),
               bpmlu1 = copy(a.bpmlu1[g]), apmlu2 = copy(a.apmlu2[g]), bpmlu2 = copy(a.bpmlu2[g]);
    const auto dcmap = copy(a.dcmap[g]);
    FdUArgs u{};
    u.rho = rho.data();
    u.K = K.data();
    u.dcmap = dcmap.data();
    u.kappax = kappax.data();
    u.apmlx1 = apmlx1.data();
    u.bpmlx1 = bpmlx1.data();
    u.apmlx2 = apmlx2.data();
    u.bpmlx2 = bpmlx2.data();
    FdPArgs p{};
    p.K = K.data();
    p.beta = beta.data();
    p.dcmap = dcmap.data();
    p.kappau = kappau.data();
    p.apmlu1 = apmlu1.data();
    p.bpmlu1 = bpmlu1.data();
    p.apmlu2 = apmlu2.data();
    p.bpmlu2 = bpmlu2.data();
    return coefficients_of(u, p, level);
}

// How many of a device's tuples setup may tabulate.
enum class TableLimit { none, usual, between_slabs };

// The devices of a process: all the run's, or a part of a run over several
// processes, which reads and holds only its own columns and sources; and how
// many tuples its devices may tabulate.
struct SetupCase {
    const char* name;
    int total;
    int first;
    int devices;
    bool with_point_lists;
    TableLimit limit = TableLimit::usual;
};

void PrintTo(const SetupCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeviceSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(DeviceSetup, EveryDeviceHoldsItsSlabTheTablesAndAZeroState)
{
    ASSERT_TRUE(eight_devices);
    const SetupCase c = GetParam();
    const int devices = c.devices;
    const GpuDecomposition d = decompose_grid(grid_columns, c.total, c.first, devices);
    // Setup releases the host arrays it uploads; the expected values come
    // from a second, whole reading of the same files.
    HostSide uploaded = read_deck(numbered_deck(c.with_point_lists), process_columns(d));
    const HostSide host = read_deck(numbered_deck(c.with_point_lists));
    const HostDeck& deck = host.deck;
    // Every point of the deck holds a tuple of its own. On three devices the
    // middle slab (60 columns) holds more than the outer ones (53 and 52).
    const int entry_limit = c.limit == TableLimit::none    ? 0
                            : c.limit == TableLimit::usual ? most_table_entries
                                                           : 56 * grid_rows;

    GpuArrays a;
    GpuStreams streams;
    ::testing::internal::CaptureStdout();
    setup_devices(uploaded.scalars, uploaded.deck, d, a, streams, entry_limit);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_peer_lines(c.first, devices));
    for (const auto* released : {&uploaded.deck.rho, &uploaded.deck.K, &uploaded.deck.beta, &uploaded.deck.kappax,
                                 &uploaded.deck.bpmlu2, &uploaded.deck.icmat}) {
        EXPECT_EQ(released->data(), nullptr);
    }
    EXPECT_EQ(uploaded.deck.dcmap.data(), nullptr);
    EXPECT_EQ(uploaded.deck.dmap.size(), 0u);
    EXPECT_EQ(uploaded.deck.icc.size(), deck.icc.size());
    EXPECT_EQ(uploaded.deck.icczero.size(), deck.icczero.size());

    int devices_with_tables = 0;
    for (int g = 0; g < devices; ++g) {
        SCOPED_TRACE("device " + std::to_string(g));
        const gpu::Stream stream = streams.body_stream[g];
        const int L = d.gpu_domain_local_nx[g];
        const int first = d.gpu_domain_start[g];
        const int level = L * grid_rows;
        bool tables = false;
        EXPECT_TRUE(device_coefficients(a, g, level, stream, tables) ==
                    host_coefficients(deck, static_cast<std::size_t>(first) * grid_rows, level));
        EXPECT_EQ(tables, level <= entry_limit);
        devices_with_tables += tables;

        for (float* state : a.state_of(g)) {
            for (float value : on_device(state, 2 * static_cast<std::size_t>(level), stream, g)) {
                ASSERT_EQ(bits_of(value), 0u);
            }
        }

        const auto whole = [](const auto& array) {
            return std::vector(array.data(), array.data() + array.size());
        };
        // The sources in the process's columns, each with its signal.
        std::vector<int> sources;
        std::vector<float> signals;
        const ColumnRange columns = process_columns(d);
        for (int i = 0; i < static_cast<int>(deck.icc.size() / 2); ++i) {
            if (deck.icc[i][0] >= columns.start && deck.icc[i][0] < columns.end) {
                sources.insert(sources.end(), {deck.icc[i][0], deck.icc[i][1]});
                signals.insert(signals.end(), deck.icmat[i], deck.icmat[i] + host.scalars.nTic);
            }
        }
        EXPECT_EQ(on_device(a.dmap[g], deck.dmap.size(), stream, g), whole(deck.dmap));
        EXPECT_EQ(on_device(a.icmat[g], signals.size(), stream, g), signals);
        EXPECT_EQ(on_device(a.icc[g], sources.size(), stream, g), sources);
        EXPECT_EQ(on_device(a.icczero[g], deck.icczero.size(), stream, g), whole(deck.icczero));
    }
    if (c.limit == TableLimit::between_slabs) {
        EXPECT_EQ(devices_with_tables, devices - 1);
    }
    release_devices(d, a, streams);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceCounts, DeviceSetup,
    ::testing::Values(SetupCase{"OneDevice", 1, 0, 1, true}, SetupCase{"TwoDevices", 2, 0, 2, true},
                      SetupCase{"ThreeDevices", 3, 0, 3, true}, SetupCase{"EightDevices", 8, 0, 8, true},
                      SetupCase{"OneDeviceWithoutSourcesOrZeroPoints", 1, 0, 1, false},
                      SetupCase{"EightDevicesWithoutSourcesOrZeroPoints", 8, 0, 8, false},
                      SetupCase{"MiddleThreeOfSixDevicesOfARun", 6, 2, 3, true},
                      SetupCase{"LastOfEightDevicesOfARun", 8, 7, 1, true},
                      SetupCase{"FirstOfTwoDevicesOfARun", 2, 0, 1, true},
                      SetupCase{"OneDeviceWithMaps", 1, 0, 1, true, TableLimit::none},
                      SetupCase{"EightDevicesWithMaps", 8, 0, 8, true, TableLimit::none},
                      SetupCase{"MiddleThreeOfSixDevicesOfARunWithMaps", 6, 2, 3, true, TableLimit::none},
                      SetupCase{"ThreeDevicesWithMapsOnTheMiddleOneAndTablesOnTheOthers", 3, 0, 3, true,
                                TableLimit::between_slabs}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A pair without peer access ends the run, through the built program.

struct PeerDenial {
    const char* name;
    const char* devices;
    const char* denied;  // the runtime's "g:k" pair
    std::string peer_lines_before;
    std::string failure;
};

class PeerAccessFailure : public ::testing::TestWithParam<PeerDenial> {};

std::string peer_lines_of(const std::string& output)
{
    std::istringstream lines(output);
    std::string line;
    std::string peer_lines;
    while (std::getline(lines, line)) {
        if (line.find("peer access") != std::string::npos) {
            peer_lines += line + "\n";
        }
    }
    return peer_lines;
}

TEST_P(PeerAccessFailure, PrintsBothMessagesOnStandardErrorAndExitsWithStatusOne)
{
    const PeerDenial& c = GetParam();
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), testing::boundary_stress_deck(64, 20, 2, 7));
    const ProgramResult result =
        run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", c.devices}, {"QUILLOW_CPU_DENY_PEER_ACCESS", c.denied}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(testing::without_needs_line(result.standard_error), c.failure +
                                         "The Multi-GPU feature requires peer access to the GPUs.\n"
                                         "Peer access not supported. Exiting.\n");
    EXPECT_EQ(peer_lines_of(result.standard_output), c.peer_lines_before);
    EXPECT_EQ(result.standard_output.find("Starting time stepping loop"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "genout.dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PeerAccessFailure,
    ::testing::Values(
        // Device 0's setup is queued before device 1 finds it cannot reach device 0.
        PeerDenial{"SecondDeviceCannotReachTheFirst", "2", "1:0", "GPU 0 enabled peer access to GPU 1\n",
                   "GPU 1 cannot access GPU 0\n"},
        PeerDenial{"FirstDeviceCannotReachTheSecond", "2", "0:1", "", "GPU 0 cannot access GPU 1\n"},
        PeerDenial{"LastOfThreeStopsAtTheFirstMissingPair", "3", "2:1",
                   "GPU 0 enabled peer access to GPU 1\nGPU 0 enabled peer access to GPU 2\n"
                   "GPU 1 enabled peer access to GPU 0\nGPU 1 enabled peer access to GPU 2\n"
                   "GPU 2 enabled peer access to GPU 0\n",
                   "GPU 2 cannot access GPU 1\n"}),
    [](const ::testing::TestParamInfo<PeerDenial>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillow

// Whole runs of the built solver on real deck directories: the same bits for
// every number of devices and with or without coefficient tables, and the
// frames of genout.dat.

#include "coefficient_tables.h"
#include "decomposition.h"
#include "support/decks.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace quillow {
namespace {

using testing::boundary_stress_deck;
using testing::ProgramResult;
using testing::read_file_bytes;
using testing::read_floats;
using testing::run_solver;
using testing::ScratchDirectory;
using testing::small_deck;

ProgramResult run_deck(const ScratchDirectory& dir, const tools::DeckFiles& deck, int devices = 1,
                       const char* level_shift = nullptr, const char* tables = nullptr)
{
    tools::write_deck(dir.path(), deck);
    const std::string count = std::to_string(devices);
    return run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", count.c_str()},
                                   {"QUILLOW_CPU_LEVEL_SHIFT", level_shift},
                                   {"QUILLOW_COEFFICIENT_TABLES", tables}});
}

TEST(DeviceCountInvariance, GenoutIsTheSameFileForOneToEightDevices)
{
    const tools::DeckFiles deck = boundary_stress_deck(150, 36, 30, 2024);
    const ScratchDirectory reference_dir;
    const ProgramResult reference = run_deck(reference_dir, deck);
    ASSERT_EQ(reference.exit_status, 0) << reference.standard_error;
    const std::vector<float> reference_frames = read_floats(reference_dir / "genout.dat");
    ASSERT_EQ(reference_frames.size(), 10u * deck.ncoordsout());

    // The deck must exercise what it claims: finite, strongly nonlinear fields.
    float largest = 0.0f;
    for (float value : reference_frames) {
        ASSERT_TRUE(std::isfinite(value));
        largest = std::max(largest, std::fabs(value));
    }
    EXPECT_GT(largest / 2.5e9f, 1.0e-3f);

    const std::vector<char> reference_bytes = read_file_bytes(reference_dir / "genout.dat");
    for (int devices = 2; devices <= 8; ++devices) {
        const ScratchDirectory dir;
        const ProgramResult result = run_deck(dir, deck, devices);
        ASSERT_EQ(result.exit_status, 0) << result.standard_error;
        ASSERT_NE(result.standard_output.find("Number of GPUs: " + std::to_string(devices) + "\n"), std::string::npos);
        EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == reference_bytes) << devices << " devices";
    }
}

// Frames hold the samples device by device. With unsorted output points the
// frame order depends on the split, but every receiver's values must not.
TEST(DeviceCountInvariance, EachReceiverSeesTheSameValuesWhateverTheFrameOrder)
{
    tools::DeckFiles deck = boundary_stress_deck(130, 30, 12, 77);
    std::vector<int> reversed;
    for (int i = deck.ncoordsout() - 1; i >= 0; --i) {
        reversed.insert(reversed.end(), {deck.outc[2 * i], deck.outc[2 * i + 1]});
    }
    deck.outc = reversed;
    const int receivers = deck.ncoordsout();
    const int frames = 4;

    const auto values_by_receiver = [&](int devices) {
        const ScratchDirectory dir;
        const ProgramResult result = run_deck(dir, deck, devices);
        EXPECT_EQ(result.exit_status, 0) << result.standard_error;
        const std::vector<float> genout = read_floats(dir / "genout.dat");
        EXPECT_EQ(genout.size(), static_cast<std::size_t>(frames * receivers));
        // Shares: the first nX mod G devices hold one column more.
        const int base = deck.nX / devices;
        const int extra = deck.nX % devices;
        const auto owner = [&](int x) {
            int start = 0;
            for (int g = 0; g < devices; ++g) {
                const int end = start + base + (g < extra ? 1 : 0);
                if (x >= start && x < end) {
                    return g;
                }
                start = end;
            }
            return -1;
        };
        std::vector<int> frame_order;
        for (int g = 0; g < devices; ++g) {
            for (int i = 0; i < receivers; ++i) {
                if (owner(deck.outc[2 * i]) == g) {
                    frame_order.push_back(i);
                }
            }
        }
        EXPECT_EQ(frame_order.size(), static_cast<std::size_t>(receivers));
        std::vector<std::vector<float>> values(static_cast<std::size_t>(receivers));
        for (int f = 0; f < frames; ++f) {
            for (std::size_t k = 0; k < frame_order.size(); ++k) {
                values[static_cast<std::size_t>(frame_order[k])].push_back(genout[f * receivers + k]);
            }
        }
        return values;
    };

    const auto reference = values_by_receiver(1);
    for (int devices : {2, 3, 5, 8}) {
        const auto values = values_by_receiver(devices);
        for (int i = 0; i < receivers; ++i) {
            EXPECT_EQ(values[i], reference[i]) << "receiver " << i << " with " << devices << " devices";
        }
    }
}

// Which of the devices of a run get coefficient tables.
std::vector<bool> devices_with_tables(const tools::DeckFiles& deck, int devices)
{
    const GpuDecomposition d = decompose_grid(deck.nX, devices);
    std::vector<bool> tables;
    for (int g = 0; g < devices; ++g) {
        const std::size_t first = static_cast<std::size_t>(d.gpu_domain_start[g]) * deck.nY;
        const std::size_t points = static_cast<std::size_t>(d.gpu_domain_local_nx[g]) * deck.nY;
        tables.push_back(tabulate_coefficients(host_maps(deck, first), points, most_table_entries).has_value());
    }
    return tables;
}

// The left half of the grid is a layered medium (rows of their own near the
// edges, as an absorbing layer has, and a long band between them sharing one
// tuple); the right half keeps a tuple of its own at every point, more than a
// table takes.
TEST(CoefficientTables, SameBitsAsPerPointMapsWhetherAllSomeOrNoDevicesUseThem)
{
    // The right half just holds more tuples than a table takes, a quarter of the grid fewer.
    constexpr int rows = 48;
    constexpr int half = most_table_entries / rows + 1;
    tools::DeckFiles deck = boundary_stress_deck(2 * half, rows, 18, 31);
    const auto band = [](int y) { return y < 12 || y >= 36 ? y : 12; };
    for (int x = 0; x < half; ++x) {
        for (int y = 0; y < deck.nY; ++y) {
            const std::size_t to = static_cast<std::size_t>(x) * deck.nY + y;
            const std::size_t from = static_cast<std::size_t>(band(y));
            for (std::vector<float>* map : {&deck.rho, &deck.K, &deck.beta, &deck.kappax, &deck.kappau, &deck.apmlx1,
                                            &deck.bpmlx1, &deck.apmlx2, &deck.bpmlx2, &deck.apmlu1, &deck.bpmlu1,
                                            &deck.apmlu2, &deck.bpmlu2}) {
                (*map)[to] = (*map)[from];
            }
            deck.dcmap[to] = deck.dcmap[from];
        }
    }
    // What the deck is for: no device, some and all of them tabulate.
    EXPECT_EQ(devices_with_tables(deck, 1), (std::vector<bool>{false}));
    EXPECT_EQ(devices_with_tables(deck, 2), (std::vector<bool>{true, false}));
    EXPECT_EQ(devices_with_tables(deck, 4), (std::vector<bool>(4, true)));

    const ScratchDirectory maps_dir;
    ASSERT_EQ(run_deck(maps_dir, deck, 1, nullptr, "off").exit_status, 0);
    const std::vector<char> expected = read_file_bytes(maps_dir / "genout.dat");
    for (int devices : {1, 2, 3, 4}) {
        for (const char* tables : {"on", "off"}) {
            const ScratchDirectory dir;
            const ProgramResult result = run_deck(dir, deck, devices, nullptr, tables);
            ASSERT_EQ(result.exit_status, 0) << result.standard_error;
            EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == expected) << devices << " devices, tables " << tables;
        }
    }
}

TEST(CoefficientTables, AChoiceOtherThanOnOrOffStopsTheRunBeforeTheDeckIsRead)
{
    const ScratchDirectory dir;
    const ProgramResult result = run_deck(dir, small_deck(), 1, nullptr, "yes");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "Error: QUILLOW_COEFFICIENT_TABLES=\"yes\" is not a choice. Set it to on (tables where a device's slab "
              "holds few distinct coefficient tuples) or off (per-point maps), or unset it.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "genout.dat"));
}

// The CPU backend swaps the halves of the two-level arrays instead of copying
// level 1 onto level 0; the copying schedule is the one GPUs run.
TEST(TimeLevelShift, SwappingGivesTheSameBitsAsCopying)
{
    struct Case {
        int nX;
        int nY;
        int nT;
        std::uint32_t seed;
        int devices;
    };
    for (const Case c : {Case{60, 24, 11, 1, 1}, Case{90, 33, 10, 2, 3}, Case{150, 20, 13, 3, 8}}) {
        const tools::DeckFiles deck = boundary_stress_deck(c.nX, c.nY, c.nT, c.seed);
        const ScratchDirectory copied;
        const ScratchDirectory swapped;
        ASSERT_EQ(run_deck(copied, deck, c.devices, "copy").exit_status, 0);
        ASSERT_EQ(run_deck(swapped, deck, c.devices, "swap").exit_status, 0);
        EXPECT_TRUE(read_file_bytes(copied / "genout.dat") == read_file_bytes(swapped / "genout.dat"))
            << c.nX << " x " << c.nY << " on " << c.devices << " devices";
    }
}

TEST(Frames, OneFrameEveryModTSteps)
{
    struct Case {
        int nT;
        int modT;
        std::size_t frames;
    };
    for (const Case c : {Case{10, 4, 3}, Case{9, 3, 3}, Case{3, 1, 3}, Case{5, 5, 1}, Case{5, 9, 1}, Case{1, 1, 1}}) {
        tools::DeckFiles deck = small_deck();
        deck.nT = c.nT;
        deck.nTic = c.nT;
        deck.modT = c.modT;
        deck.icmat.assign(static_cast<std::size_t>(c.nT), 1.0f);
        const ScratchDirectory dir;
        const ProgramResult result = run_deck(dir, deck);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(std::filesystem::file_size(dir / "genout.dat"), c.frames * 2 * sizeof(float))
            << "nT = " << c.nT << ", modT = " << c.modT;
    }
}

TEST(Frames, NoStepsLeaveAnEmptyFile)
{
    tools::DeckFiles deck = small_deck();
    deck.nT = 0;
    deck.nTic = 0;
    deck.icmat.clear();
    const ScratchDirectory dir;
    const ProgramResult result = run_deck(dir, deck);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.standard_output.ends_with("Starting time stepping loop...\nProgress :      \nDone.\n"));
    EXPECT_EQ(std::filesystem::file_size(dir / "genout.dat"), 0u);
}

TEST(Frames, SingleStepShowsTheRunComplete)
{
    tools::DeckFiles deck = small_deck();
    deck.nT = 1;
    const ScratchDirectory dir;
    const ProgramResult result = run_deck(dir, deck);
    EXPECT_TRUE(result.standard_output.ends_with("Progress :      \b\b\b\b\b1.000\nDone.\n"));
}

TEST(Frames, NoOutputPointsRunAndLeaveAnEmptyFile)
{
    tools::DeckFiles deck = small_deck();
    deck.outc.clear();
    const ScratchDirectory dir;
    const ProgramResult result = run_deck(dir, deck);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(std::filesystem::file_size(dir / "genout.dat"), 0u);
}

// Rows within 8 of the grid's edges are never updated and read 0; rows 8 and
// nY - 9 are sampled. A source right at the sampled point makes that visible.
TEST(Frames, SampledRowsStopEightRowsFromTheEdges)
{
    tools::DeckFiles deck = small_deck();
    const int nY = deck.nY;
    deck.nT = 2;
    deck.nTic = 2;
    deck.icc = {20, 8, 24, nY - 9, 12, 7, 16, nY - 8};
    deck.icmat = {5.0f, 5.0f, 7.0f, 7.0f, 9.0f, 9.0f, 11.0f, 11.0f};
    deck.icczero.clear();
    deck.outc = {20, 8, 24, nY - 9, 12, 7, 16, nY - 8};
    const ScratchDirectory dir;
    ASSERT_EQ(run_deck(dir, deck).exit_status, 0);
    const std::vector<float> frames = read_floats(dir / "genout.dat");
    ASSERT_EQ(frames.size(), 8u);
    for (int f = 0; f < 2; ++f) {
        EXPECT_NE(frames[4 * f + 0], 0.0f);
        EXPECT_NE(frames[4 * f + 1], 0.0f);
        EXPECT_EQ(frames[4 * f + 2], 0.0f);
        EXPECT_EQ(frames[4 * f + 3], 0.0f);
    }
}

// A field that turns non-finite stops the run at the first frame that shows
// it: that frame is not written, the frames before it are those of a run that
// ends just before it, and the one line on standard error names the step.
struct BlowUp {
    const char* name;
    void (*change)(tools::DeckFiles&);
    int devices;
};

void PrintTo(const BlowUp& blow_up, std::ostream* out)
{
    *out << blow_up.name;
}

class NonFiniteField : public ::testing::TestWithParam<BlowUp> {};

TEST_P(NonFiniteField, StopsAtTheFirstFrameThatShowsIt)
{
    tools::DeckFiles deck = boundary_stress_deck(72, 40, 60, 11);
    GetParam().change(deck);
    const ScratchDirectory dir;
    const ProgramResult result = run_deck(dir, deck, GetParam().devices);

    EXPECT_EQ(result.exit_status, 1);
    const std::string error = testing::without_needs_line(result.standard_error);
    const std::string start = "Error: the field is no longer finite at step ";
    ASSERT_TRUE(error.starts_with(start)) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find("the time step is too large for the medium"), std::string::npos) << error;
    const int step = std::stoi(error.substr(start.size()));
    ASSERT_EQ(step % deck.modT, 0);
    const int frames_before = step / deck.modT;
    EXPECT_GE(frames_before, 2) << "the deck should keep a few finite frames before it blows up";
    EXPECT_NE(error.find("genout.dat holds the " + std::to_string(frames_before) + " frames before it."),
              std::string::npos)
        << error;
    EXPECT_TRUE(result.standard_output.ends_with("\n")) << result.standard_output;
    EXPECT_EQ(result.standard_output.find("Done."), std::string::npos);

    // The same deck run up to that step: every frame finite, the same bytes.
    tools::DeckFiles shorter = deck;
    shorter.nT = step;
    shorter.nTic = std::min(deck.nTic, step);
    shorter.icmat.clear();
    for (int source = 0; source < deck.ncoords(); ++source) {
        const auto first = deck.icmat.begin() + static_cast<long>(source) * deck.nTic;
        shorter.icmat.insert(shorter.icmat.end(), first, first + shorter.nTic);
    }
    const ScratchDirectory shorter_dir;
    ASSERT_EQ(run_deck(shorter_dir, shorter, GetParam().devices).exit_status, 0);
    const std::vector<float> kept = read_floats(dir / "genout.dat");
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(frames_before) * deck.ncoordsout());
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == read_file_bytes(shorter_dir / "genout.dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Run, NonFiniteField,
    ::testing::Values(
        // Eight times the stable time step: the field grows until it overflows.
        BlowUp{"UnstableTimeStep", [](tools::DeckFiles& d) { d.dT *= 8.0f; }, 1},
        BlowUp{"UnstableTimeStepOnThreeDevices", [](tools::DeckFiles& d) { d.dT *= 8.0f; }, 3},
        // The largest float as a source sample overflows the next update.
        BlowUp{"HugeSourceAmplitude",
               [](tools::DeckFiles& d) {
                   for (int source = 0; source < d.ncoords(); ++source) {
                       d.icmat[static_cast<std::size_t>(source * d.nTic + 20)] = 3.4e38f;
                   }
               },
               2}),
    [](const ::testing::TestParamInfo<BlowUp>& info) { return std::string(info.param.name); });

// Carried on from, a checkpoint of a run that blew up would blow up alike;
// left in place, it would stop the corrected deck, which it does not match.
TEST(NonFiniteFieldWithCheckpoints, LeavesNoCheckpointBehind)
{
    tools::DeckFiles deck = boundary_stress_deck(72, 40, 60, 11);
    const float stable_time_step = deck.dT;
    deck.dT *= 8.0f;
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck);
    const ProgramResult blown_up = run_solver(dir.path(), {{"QUILLOW_CHECKPOINT_STEPS", "3"}});
    EXPECT_EQ(blown_up.exit_status, 1);
    EXPECT_NE(blown_up.standard_error.find("Error: the field is no longer finite at step "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "quillow-checkpoint.bin"));

    deck.dT = stable_time_step;
    tools::write_deck(dir.path(), deck);
    const ProgramResult corrected = run_solver(dir.path(), {{"QUILLOW_CHECKPOINT_STEPS", "3"}});
    EXPECT_EQ(corrected.exit_status, 0) << corrected.standard_error;
}

TEST(Run, SameDeckTwiceGivesTheSameBytes)
{
    const tools::DeckFiles deck = boundary_stress_deck(60, 24, 9, 5);
    const ScratchDirectory first;
    const ScratchDirectory second;
    ASSERT_EQ(run_deck(first, deck, 2).exit_status, 0);
    ASSERT_EQ(run_deck(second, deck, 2).exit_status, 0);
    EXPECT_TRUE(read_file_bytes(first / "genout.dat") == read_file_bytes(second / "genout.dat"));
}

}  // namespace
}  // namespace quillow

// What the solver prints, byte for byte, for real deck directories: the deck
// echo and reader messages, the split, and the messages of a whole run.

#include "deck_files.h"
#include "support/decks.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quillow {
namespace {

using testing::ProgramResult;
using testing::run_solver;
using testing::ScratchDirectory;
using testing::small_deck;

// Everything the small deck prints on one device, written out by hand.
const std::string scalar_echo =
    "Reading data from file nX.dat (size: 4 bytes)...\nClosing file nX.dat...\nnX=40\n"
    "Reading data from file nY.dat (size: 4 bytes)...\nClosing file nY.dat...\nnY=20\n"
    "Reading data from file nT.dat (size: 4 bytes)...\nClosing file nT.dat...\nnT=3\n"
    "Reading data from file nTic.dat (size: 4 bytes)...\nClosing file nTic.dat...\nnTic=3\n"
    "Reading data from file modT.dat (size: 4 bytes)...\nClosing file modT.dat...\nmodT=1\n"
    "Reading data from file dX.dat (size: 4 bytes)...\nClosing file dX.dat...\ndX=1.000000e-04\n"
    "Reading data from file dY.dat (size: 4 bytes)...\nClosing file dY.dat...\ndY=1.000000e-04\n"
    "Reading data from file dT.dat (size: 4 bytes)...\nClosing file dT.dat...\ndT=2.000000e-08\n"
    "Reading data from file c0.dat (size: 4 bytes)...\nClosing file c0.dat...\nc0=1.500000e+03\n"
    "Reading data from file ncoords.dat (size: 4 bytes)...\nClosing file ncoords.dat...\nncoords=1\n"
    "Reading data from file ncoordszero.dat (size: 4 bytes)...\nClosing file ncoordszero.dat...\nncoordszero=1\n"
    "Reading data from file ncoordsout.dat (size: 4 bytes)...\nClosing file ncoordsout.dat...\nncoordsout=2\n"
    "Reading data from file ndmap.dat (size: 4 bytes)...\nClosing file ndmap.dat...\nndmap=1\n";

const std::string one_device_split =
    "Number of GPUs: 1\n"
    "GPU 0: global range [0, 40), gpu_domain_local_nx = 40\n"
    "Output GPU 0: global range [0, 40), gpu_domain_local_nx = 40\n"
    "Body region 0: global range [8, 32), body_local_nx = 24\n";

std::string grid_file(const char* name)
{
    return std::string("Reading data from file ") + name + " (size: 3200 bytes)...\nClosing file " + name + "...\n";
}

const std::string array_reads =
    "Allocating memory.\n"
    "Reading data from file d.dat (size: 72 bytes)...\nClosing file d.dat...\n"
    "Reading data from file dmap.dat (size: 72 bytes)...\nClosing file dmap.dat...\n" +
    grid_file("dcmap.dat") + grid_file("c.dat") + grid_file("rho.dat") + grid_file("K.dat") + grid_file("beta.dat") +
    grid_file("kappax.dat") + grid_file("kappau.dat") + grid_file("apmlu1.dat") + grid_file("bpmlu1.dat") +
    grid_file("apmlx1.dat") + grid_file("bpmlx1.dat") + grid_file("apmlu2.dat") + grid_file("bpmlu2.dat") +
    grid_file("apmlx2.dat") + grid_file("bpmlx2.dat") +
    "Reading data from file icc.dat (size: 8 bytes)...\nClosing file icc.dat...\n"
    "Reading data from file outc.dat (size: 16 bytes)...\nClosing file outc.dat...\n"
    "Reading data from file icmat.dat (size: 12 bytes)...\nClosing file icmat.dat...\n"
    "Reading data from file icczero.dat (size: 8 bytes)...\nClosing file icczero.dat...\n";

const std::string three_step_run =
    "Starting time stepping loop...\n"
    "Progress :      \b\b\b\b\b0.000\b\b\b\b\b0.500\b\b\b\b\b1.000\n"
    "Done.\n";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "expected text lacks: " << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The console up to the end of the reader's messages for the last array file.
std::string reader_part(const std::string& output)
{
    const std::size_t run_start = output.find("Starting time stepping loop...");
    return run_start == std::string::npos ? output : output.substr(0, run_start);
}

// Before allocating, the run states what it needs on standard error, worked
// out here by hand for the small deck (40 x 20 points, 1 source of 3 samples,
// 1 zero point, 2 output points, 1 coefficient set):
// - host: 15 grid arrays (c, rho, K, beta, dcmap and 10 relaxation maps) of
//   800 values, d (18), dmap (18), icmat (3), icc, icczero (2 each), outc (4),
//   the frame and the writer's two slots (3 x 2) and the devices' output lists
//   (3 x 2): 12059 values, 48236 bytes; row pointers: 15 x 40 for the grid
//   arrays, 9 for d, 18 + 9 for dmap, 1 each for icmat, icc and icczero, 2 for
//   outc: 641 of 8 bytes, 5128 bytes; 53364 bytes in all, 52.1 KiB;
// - device: 11 arrays of two levels and 14 of one over 800 points (28800
//   values), dmap, icmat, icc, icczero (25) and per output point its triple,
//   sample and index (10): 28835 values, 115340 bytes, 112.6 KiB;
// - output: 3 frames of 2 floats, 24 bytes.
const std::string small_deck_needs =
    "Needs: 52.1 KiB of host memory, 112.6 KiB of device memory, 24 bytes of output (3 frames of 2 values in "
    "genout.dat).\n";

TEST(DeckConsole, CompleteDeckOnOneDevicePrintsEverythingInOrder)
{
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), small_deck());
    const ProgramResult result = run_solver(dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, scalar_echo + one_device_split + array_reads + three_step_run);
    EXPECT_EQ(result.standard_error, small_deck_needs);
}

TEST(DeckConsole, TwoDevicesPrintTheSplitAndPeerAccessBeforeStepping)
{
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), small_deck());
    const ProgramResult result = run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", "2"}});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    const std::string split =
        "Number of GPUs: 2\n"
        "GPU 0: global range [0, 28), gpu_domain_local_nx = 28\n"
        "GPU 1: global range [12, 40), gpu_domain_local_nx = 28\n"
        "Output GPU 0: global range [0, 20), gpu_domain_local_nx = 20\n"
        "Output GPU 1: global range [20, 40), gpu_domain_local_nx = 20\n"
        "Body region 0: global range [8, 12), body_local_nx = 4\n"
        "Body region 1: global range [28, 32), body_local_nx = 4\n"
        "Halo region 0: global range [12, 20), halo_local_nx = 8\n"
        "Halo region 1: global range [20, 28), halo_local_nx = 8\n";
    const std::string peers = "GPU 0 enabled peer access to GPU 1\nGPU 1 enabled peer access to GPU 0\n";
    EXPECT_EQ(result.standard_output, scalar_echo + split + array_reads + peers + three_step_run);
    // Each device holds 28 of the 40 columns: 11 x 2 + 14 arrays of 560
    // values, 25 table values and 5 per output point: 80780 bytes, 78.9 KiB.
    EXPECT_EQ(result.standard_error,
              "Needs: 52.1 KiB of host memory, 157.8 KiB of device memory (78.9 KiB on each of 2 devices at most), "
              "24 bytes of output (3 frames of 2 values in genout.dat).\n");
}

struct DeckChange {
    const char* name;
    void (*change)(const std::filesystem::path& dir);
    // Replacements that turn the complete deck's reader console into this one's.
    std::vector<std::pair<std::string, std::string>> console_changes;
};

void PrintTo(const DeckChange& change, std::ostream* out)
{
    *out << change.name;
}

class DeckConsoleVariants : public ::testing::TestWithParam<DeckChange> {};

TEST_P(DeckConsoleVariants, ReaderMessagesMatch)
{
    const DeckChange& variant = GetParam();
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), small_deck());
    variant.change(dir.path());
    std::string expected = scalar_echo + one_device_split + array_reads;
    for (const auto& [from, to] : variant.console_changes) {
        expected = replaced(expected, from, to);
    }
    EXPECT_EQ(reader_part(run_solver(dir.path()).standard_output), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Deck, DeckConsoleVariants,
    ::testing::Values(
        DeckChange{"MissingModTKeepsItsPresetOfOne",
                   [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "modT.dat"); },
                   {{"Closing file modT.dat...\nmodT=1\n", "Error: Could not open file: modT.dat\n.modT=1\n"}}},
        DeckChange{"MissingNTicTakesNT",
                   [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "nTic.dat"); },
                   {{"Closing file nTic.dat...\nnTic=3\n", "Error: Could not open file: nTic.dat\n.nTic=3\n"}}},
        DeckChange{"MissingNcoordszeroIsZeroAndStillOpensIcczero",
                   [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "ncoordszero.dat"); },
                   {{"Closing file ncoordszero.dat...\nncoordszero=1\n",
                     "Error: Could not open file: ncoordszero.dat\n.ncoordszero=0\n"},
                    {"icczero.dat (size: 8 bytes)", "icczero.dat (size: 0 bytes)"}}},
        DeckChange{"NoZeroPointsWithAnEmptyIcczeroFile",
                   [](const std::filesystem::path& dir) {
                       tools::write_raw_file(dir / "ncoordszero.dat", std::vector<int>{0});
                       tools::write_raw_file(dir / "icczero.dat", std::vector<int>{});
                   },
                   {{"ncoordszero=1", "ncoordszero=0"},
                    {"icczero.dat (size: 8 bytes)", "icczero.dat (size: 0 bytes)"}}},
        DeckChange{"NoZeroPointsAndNoIcczeroFile",
                   [](const std::filesystem::path& dir) {
                       tools::write_raw_file(dir / "ncoordszero.dat", std::vector<int>{0});
                       std::filesystem::remove(dir / "icczero.dat");
                   },
                   {{"ncoordszero=1", "ncoordszero=0"},
                    {"icczero.dat (size: 8 bytes)...\nClosing file icczero.dat...\n",
                     "icczero.dat (size: 0 bytes)...\nError: Could not open file: icczero.dat\n."}}},
        DeckChange{"ShortFileContinuesOnTheSameLine",
                   [](const std::filesystem::path& dir) { std::filesystem::resize_file(dir / "c.dat", 10 * 4 + 3); },
                   {{"c.dat (size: 3200 bytes)...\nClosing",
                     "c.dat (size: 3200 bytes)...\nError: Only read 10 of 800 data elements.Closing"}}},
        DeckChange{"LongerFileIsSilent",
                   [](const std::filesystem::path& dir) {
                       tools::write_raw_file(dir / "dmap.dat", std::vector<float>(40, 0.25f));
                   },
                   {}},
        DeckChange{"MissingCAndDOnlyReportTheOpenError",
                   [](const std::filesystem::path& dir) {
                       std::filesystem::remove(dir / "c.dat");
                       std::filesystem::remove(dir / "d.dat");
                   },
                   {{"d.dat (size: 72 bytes)...\nClosing file d.dat...\n",
                     "d.dat (size: 72 bytes)...\nError: Could not open file: d.dat\n."},
                    {"c.dat (size: 3200 bytes)...\nClosing file c.dat...\n",
                     "c.dat (size: 3200 bytes)...\nError: Could not open file: c.dat\n."}}}),
    [](const ::testing::TestParamInfo<DeckChange>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillow

// Runs over several MPI processes (the MPI build) against runs in one
// process: the same bytes in genout.dat and the same console for any number
// of processes and devices per process, and a failure on any process ending
// every process with one message and exit status 1.

#include "support/decks.h"
#include "support/run_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace quillow {
namespace {

using testing::boundary_stress_deck;
using testing::ProcessGroup;
using testing::ProgramResult;
using testing::read_file_bytes;
using testing::run_solver;
using testing::run_solver_on_processes;
using testing::ScratchDirectory;
using testing::without_needs_line;

ProgramResult run_alone(const ScratchDirectory& dir, const tools::DeckFiles& deck, int devices)
{
    tools::write_deck(dir.path(), deck);
    const std::string count = std::to_string(devices);
    return run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", count.c_str()}, {"OMP_NUM_THREADS", "1"}});
}

ProgramResult run_on(const ScratchDirectory& dir, const tools::DeckFiles& deck, std::vector<ProcessGroup> groups)
{
    tools::write_deck(dir.path(), deck);
    return run_solver_on_processes(dir.path(), groups);
}

ProcessGroup processes(int count, int devices_each, std::vector<std::pair<std::string, std::string>> more = {})
{
    more.emplace_back("QUILLOW_CPU_DEVICES", std::to_string(devices_each));
    return {count, more};
}

// Devices of different processes have no peer access to set up, so a run
// over several processes prints fewer of these lines; the rest of the
// console is the same.
std::string without_peer_lines(const std::string& console)
{
    static const std::regex peer_line("GPU [0-9]+ enabled peer access to GPU [0-9]+\n");
    return std::regex_replace(console, peer_line, "");
}

std::vector<int> reversed_pairs(const std::vector<int>& pairs)
{
    std::vector<int> reversed;
    for (std::size_t i = pairs.size() / 2; i-- > 0;) {
        reversed.insert(reversed.end(), {pairs[2 * i], pairs[2 * i + 1]});
    }
    return reversed;
}

struct Layout {
    const char* name;
    std::vector<ProcessGroup> groups;
    int total_devices;
};

// The stress deck has a source, a zero point and five receivers in every
// column, so on both sides of every process boundary, and a strongly
// nonlinear, attenuating medium. Reversed receivers make the frame's order
// depend on the split.
TEST(ProcessCountInvariance, GenoutAndConsoleAreThoseOfOneProcessWithAsManyDevices)
{
    tools::DeckFiles deck = boundary_stress_deck(150, 36, 30, 2024);
    deck.outc = reversed_pairs(deck.outc);

    const Layout layouts[] = {
        {"TwoProcesses", {processes(2, 1)}, 2},
        {"ThreeProcesses", {processes(3, 1)}, 3},
        {"FourProcesses", {processes(4, 1)}, 4},
        {"EightProcesses", {processes(8, 1)}, 8},
        {"TwoProcessesOfTwoDevices", {processes(2, 2)}, 4},
        {"ThreeDevicesThenTwoProcessesOfOne", {processes(1, 3), processes(2, 1)}, 5},
        {"ThreeProcessesThroughHostMemory", {processes(3, 1, {{"QUILLOW_MPI_HOST_STAGING", "1"}})}, 3},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const ScratchDirectory alone_dir;
        const ProgramResult alone = run_alone(alone_dir, deck, layout.total_devices);
        ASSERT_EQ(alone.exit_status, 0) << alone.standard_error;
        const ScratchDirectory dir;
        const ProgramResult result = run_on(dir, deck, layout.groups);
        ASSERT_EQ(result.exit_status, 0) << result.standard_error;
        EXPECT_TRUE(result.standard_error.starts_with("Needs: ")) << result.standard_error;
        EXPECT_EQ(without_needs_line(result.standard_error), "");
        EXPECT_EQ(without_peer_lines(result.standard_output), without_peer_lines(alone.standard_output));
        EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == read_file_bytes(alone_dir / "genout.dat"));
    }
}

// The same bits as one device, receivers sorted by column as the stress deck
// lists them, on the unusual splits.
TEST(ProcessCountInvariance, SortedReceiversGiveTheFileOfOneDevice)
{
    const tools::DeckFiles deck = boundary_stress_deck(140, 30, 24, 7);
    const ScratchDirectory alone_dir;
    const ProgramResult alone = run_alone(alone_dir, deck, 1);
    ASSERT_EQ(alone.exit_status, 0) << alone.standard_error;
    for (const std::vector<ProcessGroup>& groups :
         {std::vector<ProcessGroup>{processes(8, 1)}, std::vector<ProcessGroup>{processes(2, 2)},
          std::vector<ProcessGroup>{processes(1, 2), processes(1, 1), processes(1, 3)}}) {
        const ScratchDirectory dir;
        const ProgramResult result = run_on(dir, deck, groups);
        ASSERT_EQ(result.exit_status, 0) << result.standard_error;
        EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == read_file_bytes(alone_dir / "genout.dat"))
            << groups.size() << " groups";
    }
}

std::vector<std::string> lines_of(const std::string& text);

// Whole-field maps (all six, over a region that crosses the process
// boundaries, statistics from step 4 on), carried through a stop on three
// processes and finished on two of two devices: the maps of one process never
// stopped, each written whole by the first process.
TEST(ProcessFieldRecords, MapsAreThoseOfOneProcessAndCrossACheckpoint)
{
    tools::DeckFiles deck = boundary_stress_deck(150, 36, 30, 2024);
    deck.field_records = {31, 4, 13, 131, 3, 29};
    const ScratchDirectory alone_dir;
    ASSERT_EQ(run_alone(alone_dir, deck, 1).exit_status, 0);

    const ScratchDirectory straight_dir;
    const ProgramResult straight = run_on(straight_dir, deck, {processes(4, 1)});
    ASSERT_EQ(straight.exit_status, 0) << straight.standard_error;
    const ScratchDirectory stopped_dir;
    ASSERT_EQ(run_on(stopped_dir, deck, {processes(3, 1, {{"QUILLOW_TEST_SIGNAL_AT_STEP", "12"}})}).exit_status, 75);
    const ProgramResult carried_on = run_solver_on_processes(stopped_dir.path(), {processes(2, 2)});
    ASSERT_EQ(carried_on.exit_status, 0) << carried_on.standard_error;

    for (const char* name : {"p_max", "p_min", "p_rms", "p_final", "ux_final", "uy_final"}) {
        const std::string file = std::string(name) + ".dat";
        const std::vector<char> expected = read_file_bytes(alone_dir / file);
        ASSERT_EQ(expected.size(), (131 - 13) * (29 - 3) * sizeof(float)) << file;
        EXPECT_TRUE(read_file_bytes(straight_dir / file) == expected) << file;
        EXPECT_TRUE(read_file_bytes(stopped_dir / file) == expected) << file << " after the stop";
        EXPECT_NE(straight.standard_output.find("Wrote " + file + ": 118 x 26 float32 values, x-major\n"),
                  std::string::npos);
    }
}

// Stopped by SIGTERM on three processes, carried on over two processes of two
// devices (which stop again, after checkpoints on schedule), then finished in
// one process: the genout.dat of a run never stopped. The checkpoint is one
// file for the whole grid whatever the split that saves or loads it.
TEST(ProcessCheckpoints, ARunStoppedAndCarriedOnWithOtherSplitsEndsWithTheSameBits)
{
    const tools::DeckFiles deck = boundary_stress_deck(150, 36, 30, 5);
    const ScratchDirectory uninterrupted_dir;
    const ProgramResult uninterrupted = run_alone(uninterrupted_dir, deck, 1);
    ASSERT_EQ(uninterrupted.exit_status, 0) << uninterrupted.standard_error;

    const ScratchDirectory dir;
    const ProgramResult stopped = run_on(dir, deck, {processes(3, 1, {{"QUILLOW_TEST_SIGNAL_AT_STEP", "9"}})});
    EXPECT_EQ(stopped.exit_status, 75) << stopped.standard_error;
    EXPECT_EQ(lines_of(without_needs_line(stopped.standard_error)).size(), 1u) << stopped.standard_error;
    EXPECT_TRUE(without_needs_line(stopped.standard_error)
                    .starts_with("Stopped by SIGTERM after 10 of 30 steps: checkpoint saved in "))
        << stopped.standard_error;
    ASSERT_TRUE(std::filesystem::exists(dir / "quillow-checkpoint.bin"));

    const ProgramResult again = run_solver_on_processes(
        dir.path(), {processes(2, 2, {{"QUILLOW_CHECKPOINT_STEPS", "4"}, {"QUILLOW_TEST_SIGNAL_AT_STEP", "20"}})});
    EXPECT_EQ(again.exit_status, 75) << again.standard_error;
    const std::vector<std::string> again_lines = lines_of(without_needs_line(again.standard_error));
    ASSERT_EQ(again_lines.size(), 2u) << again.standard_error;
    EXPECT_TRUE(again_lines[0].starts_with("Resuming from quillow-checkpoint.bin after 10 of 30 steps, keeping the "
                                           "first 4 frames of genout.dat"))
        << again_lines[0];
    EXPECT_TRUE(again_lines[1].starts_with("Stopped by SIGTERM after 21 of 30 steps")) << again_lines[1];

    const ProgramResult finished = run_solver(dir.path(), {{"OMP_NUM_THREADS", "1"}});
    EXPECT_EQ(finished.exit_status, 0) << finished.standard_error;
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == read_file_bytes(uninterrupted_dir / "genout.dat"));
    EXPECT_FALSE(std::filesystem::exists(dir / "quillow-checkpoint.bin"));
}

// With output points not listed by column, a frame's layout depends on the
// device count; each process holds its stretch of its own layout only.
TEST(ProcessCheckpoints, AnotherDeviceCountsFrameLayoutIsRefusedOverSeveralProcesses)
{
    tools::DeckFiles deck = boundary_stress_deck(150, 36, 12, 5);
    deck.outc = reversed_pairs(deck.outc);
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck);
    ASSERT_EQ(run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", "2"}, {"QUILLOW_TEST_SIGNAL_AT_STEP", "4"}}).exit_status,
              75);
    const std::vector<char> kept = read_file_bytes(dir / "genout.dat");

    const ProgramResult refused = run_solver_on_processes(dir.path(), {processes(3, 1)});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(without_needs_line(refused.standard_error),
              "Error: genout.dat was begun by a run on 2 devices, and as the output points of outc.dat are not listed "
              "by column, its frames lay them out as 2 devices do, not as the 3 devices of this run; a run over "
              "several processes cannot keep that layout. Carry it on with 2 devices in all, or in one process.\n");
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == kept);
    EXPECT_TRUE(std::filesystem::exists(dir / "quillow-checkpoint.bin"));

    const ProgramResult carried_on = run_solver_on_processes(dir.path(), {processes(2, 1)});
    EXPECT_EQ(carried_on.exit_status, 0) << carried_on.standard_error;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        lines.push_back(text.substr(begin, end - begin));
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

const char* const earlier_result = "an earlier run's genout.dat";

void leave_earlier_result(const ScratchDirectory& dir)
{
    std::ofstream(dir / "genout.dat") << earlier_result;
}

std::string file_text(const std::filesystem::path& path)
{
    const std::vector<char> bytes = read_file_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Bad values in the columns, or among the sources, of the second and the
// third process: each finds its own, the run names the first of each file as
// one process does (the line of what a run needs aside, which in a run over
// several processes counts one process's memory), every process ends with
// status 1, and the earlier genout.dat stays.
struct BadDeck {
    const char* name;
    void (*spoil)(tools::DeckFiles&);
};

void PrintTo(const BadDeck& bad, std::ostream* out)
{
    *out << bad.name;
}

class ProcessDeckChecks : public ::testing::TestWithParam<BadDeck> {};

TEST_P(ProcessDeckChecks, EndEveryProcessWithTheMessagesOfOneProcess)
{
    tools::DeckFiles deck = boundary_stress_deck(150, 36, 6, 1);
    GetParam().spoil(deck);
    const ScratchDirectory alone_dir;
    leave_earlier_result(alone_dir);
    const ProgramResult alone = run_alone(alone_dir, deck, 3);
    ASSERT_EQ(alone.exit_status, 1);
    ASSERT_NE(without_needs_line(alone.standard_error), "");

    const ScratchDirectory dir;
    leave_earlier_result(dir);
    const ProgramResult result = run_on(dir, deck, {processes(3, 1)});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(without_needs_line(result.standard_error), without_needs_line(alone.standard_error));
    EXPECT_EQ(without_peer_lines(result.standard_output), without_peer_lines(alone.standard_output));
    EXPECT_EQ(file_text(dir / "genout.dat"), earlier_result);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, ProcessDeckChecks,
    ::testing::Values(BadDeck{"CoefficientSets",
                              [](tools::DeckFiles& d) {
                                  d.dcmap[130 * 36 + 20] = 7;
                                  d.dcmap[60 * 36 + 2] = -1;
                              }},
                      BadDeck{"MapValues",
                              [](tools::DeckFiles& d) {
                                  d.rho[140 * 36 + 9] = 0.0f;
                                  d.rho[70 * 36 + 30] = -1.0f;
                                  d.K[120 * 36 + 1] = std::numeric_limits<float>::infinity();
                                  d.kappax[55 * 36 + 3] = 0.0f;
                              }},
                      BadDeck{"SourceSignals",
                              [](tools::DeckFiles& d) {
                                  d.icmat[static_cast<std::size_t>(140 * d.nTic + 1)] = std::nanf("");
                                  d.icmat[static_cast<std::size_t>(101 * d.nTic + 2)] =
                                      std::numeric_limits<float>::infinity();
                              }}),
    [](const ::testing::TestParamInfo<BadDeck>& info) { return std::string(info.param.name); });

// A field that blows up stops every process after the same step, with the
// message of one process, naming the first sample of the frame.
TEST(ProcessFailures, ANonFiniteFieldStopsEveryProcessAsOneProcessStops)
{
    tools::DeckFiles deck = boundary_stress_deck(150, 36, 60, 11);
    deck.dT *= 8.0f;
    const ScratchDirectory alone_dir;
    const ProgramResult alone = run_alone(alone_dir, deck, 4);
    ASSERT_EQ(alone.exit_status, 1);
    ASSERT_TRUE(without_needs_line(alone.standard_error).starts_with("Error: the field is no longer finite at step "))
        << alone.standard_error;

    const ScratchDirectory dir;
    const ProgramResult result = run_on(dir, deck, {processes(2, 2)});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(without_needs_line(result.standard_error), without_needs_line(alone.standard_error));
    EXPECT_EQ(without_peer_lines(result.standard_output), without_peer_lines(alone.standard_output));
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == read_file_bytes(alone_dir / "genout.dat"));
}

// Only the second process's devices are too small for their arrays.
TEST(ProcessFailures, AnAllocationFailingOnOneProcessEndsEveryProcess)
{
    const tools::DeckFiles deck = boundary_stress_deck(150, 36, 6, 1);
    const ScratchDirectory dir;
    leave_earlier_result(dir);
    const ProgramResult result =
        run_on(dir, deck, {processes(1, 1), processes(1, 2, {{"QUILLOW_CPU_DEVICE_MEMORY", "20000"}}), processes(1, 1)});
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> lines = lines_of(without_needs_line(result.standard_error));
    ASSERT_EQ(lines.size(), 1u) << result.standard_error;
    EXPECT_TRUE(lines[0].starts_with("Error: could not allocate ")) << lines[0];
    EXPECT_NE(lines[0].find(" on GPU 0 (process 1 of 3, on host "), std::string::npos) << lines[0];
    EXPECT_EQ(file_text(dir / "genout.dat"), earlier_result);
}

// Every write to /dev/full fails: each process learns of every failed frame,
// the first one warns of the first, and the run ends as a run in one process
// does. (The MPI library's I/O layer may print lines of its own about the
// failed writes.)
TEST(ProcessFailures, AFullDiskEndsEveryProcessAsOneProcessEnds)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const tools::DeckFiles deck = boundary_stress_deck(150, 36, 6, 1);
    const ScratchDirectory alone_dir;
    tools::write_deck(alone_dir.path(), deck);
    std::filesystem::create_symlink("/dev/full", alone_dir / "genout.dat");
    const ProgramResult alone = run_solver(alone_dir.path(), {{"QUILLOW_CPU_DEVICES", "2"}});
    ASSERT_EQ(alone.exit_status, 1);

    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck);
    std::filesystem::create_symlink("/dev/full", dir / "genout.dat");
    const ProgramResult result = run_solver_on_processes(dir.path(), {processes(2, 1)});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.standard_output.ends_with("\nDone.\n"));
    std::vector<std::string> own_lines;
    for (const std::string& line : lines_of(result.standard_error)) {
        if (line.starts_with("Warning: ") || line.starts_with("Error: ")) {
            own_lines.push_back(line);
        }
    }
    ASSERT_EQ(own_lines.size(), 2u) << result.standard_error;
    EXPECT_EQ(own_lines[0], "Warning: Only wrote 0 of 750 floats");
    EXPECT_EQ(own_lines[1], lines_of(alone.standard_error).back());
}

// More processes than the grid has shares of 16 columns for.
TEST(ProcessFailures, MoreProcessesThanTheGridCanSplitBetweenAreRefused)
{
    const tools::DeckFiles deck = boundary_stress_deck(40, 30, 3, 1);
    const ScratchDirectory dir;
    const ProgramResult result = run_on(dir, deck, {processes(3, 1)});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error,
              "Error: a grid of nX = 40 columns gives at most 2 devices a share of 16 columns each, too few for the "
              "run's 3 processes. Run it with at most 2 processes.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "genout.dat"));
}

}  // namespace
}  // namespace quillow

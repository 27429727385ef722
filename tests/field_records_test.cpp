// Whole-field records on real runs: the maps against the pressure the
// receivers sample at every step, the same bits for any number of devices
// and either time-level schedule, carried across a checkpoint, a deck's
// results and console unchanged apart from the records' own lines, the
// checks of field_records.dat, and a write that fails.

#include "deck_files.h"
#include "support/decks.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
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
using testing::without_needs_line;

// The sum 1 + 2 + 4 + 8 + 16 of the record values that field_records.dat accepts. It asks for six
// files, not five, because 16, the final particle velocity, gives both ux_final and uy_final.
constexpr int all_records = 31;
// The file names without ".dat", in the order in which the console reports the maps. The console
// test appends its expected lines by walking this array, so reordering it breaks that test.
const char* const map_names[] = {"p_max", "p_min", "p_rms", "p_final", "ux_final", "uy_final"};

// Writes the deck into dir and runs the solver there. The results stay in dir, so the caller has
// to keep the ScratchDirectory alive until it has read them.
ProgramResult run_deck(const ScratchDirectory& dir, const tools::DeckFiles& deck, int devices = 1,
                       const char* level_shift = nullptr)
{
    tools::write_deck(dir.path(), deck);
    // Owns the characters that c_str() points to, and lives until run_solver has returned.
    const std::string count = std::to_string(devices);
    return run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", count.c_str()}, {"QUILLOW_CPU_LEVEL_SHIFT", level_shift}});
}

// The stress deck with a receiver at every grid point, listed column by
// column, and a frame every step: frame t of genout.dat is then the whole
// pressure field after step t, in the order of the maps.
tools::DeckFiles every_point_every_step(int nX, int nY, int nT)
{
    tools::DeckFiles deck = boundary_stress_deck(nX, nY, nT, 31);
    deck.modT = 1;
    // Receivers already in the deck would add samples to each frame, and a frame would no longer
    // be nX * nY values in map order.
    deck.outc.clear();
    for (int x = 0; x < nX; ++x) {
        for (int y = 0; y < nY; ++y) {
            // With y in the inner loop, point (x, y) becomes receiver x * nY + y, the same index
            // as in an x-major map. For nY = 30, point (2, 5) is sample 65 of its frame.
            deck.outc.insert(deck.outc.end(), {x, y});
        }
    }
    return deck;
}

// Recomputes the statistics from the receiver samples and compares them with the solver's maps
// point by point. A single run yields both sides, so the samples and the maps describe the same
// pressure field.
TEST(FieldRecords, MapsAreTheStatisticsOfTheEveryStepReceiverSamples)
{
    constexpr int nX = 70;
    constexpr int nY = 30;
    constexpr int nT = 24;
    // The statistics cover steps 5 to 23. The earlier frames are still in genout.dat but must not
    // count, so an extreme reached only in steps 0 to 4 must not show up in p_max or p_min.
    constexpr int start = 5;
    tools::DeckFiles deck = every_point_every_step(nX, nY, nT);
    deck.field_records = {all_records, start};
    const ScratchDirectory dir;
    const ProgramResult result = run_deck(dir, deck);
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;

    const std::vector<float> frames = read_floats(dir / "genout.dat");
    const std::size_t points = static_cast<std::size_t>(nX) * nY;
    // 24 frames of 70 * 30 = 2100 samples, 50400 floats in all. The indexing below relies on this
    // size.
    ASSERT_EQ(frames.size(), nT * points);
    const std::vector<float> p_max = read_floats(dir / "p_max.dat");
    const std::vector<float> p_min = read_floats(dir / "p_min.dat");
    const std::vector<float> p_rms = read_floats(dir / "p_rms.dat");
    const std::vector<float> p_final = read_floats(dir / "p_final.dat");
    // The sizes are asserted before the loop over the points, which would otherwise read past the
    // end of a short map.
    for (const std::vector<float>* map : {&p_max, &p_min, &p_rms, &p_final}) {
        ASSERT_EQ(map->size(), points);
    }
    // The number of accumulated steps, 24 - 5 = 19, with the start step itself included. It is the
    // divisor of the mean square.
    const int steps = nT - start;
    int varying_points = 0;
    for (std::size_t i = 0; i < points; ++i) {
        // Seeded with the sample of the start step rather than with 0, so that a point whose
        // pressure stays negative keeps a negative maximum.
        float largest = frames[start * points + i];
        float smallest = largest;
        double sum_of_squares = 0.0;
        for (int t = start; t < nT; ++t) {
            const float p = frames[t * points + i];
            largest = std::max(largest, p);
            smallest = std::min(smallest, p);
            // The sample is widened before it is multiplied, so the reference sum carries no
            // single-precision rounding and the tolerance below has to cover only the solver's
            // own.
            sum_of_squares += static_cast<double>(p) * p;
        }
        const double rms = std::sqrt(sum_of_squares / steps);
        // Exact equality is right for the extremes: a maximum or minimum picks one of the samples
        // and does no arithmetic that could round.
        ASSERT_EQ(p_max[i], largest) << "point " << i;
        ASSERT_EQ(p_min[i], smallest) << "point " << i;
        // Single-precision sums of squares: each of the steps rounds once,
        // then the division and the root.
        ASSERT_NEAR(p_rms[i], rms, rms * (steps + 2) * 0x1p-24) << "point " << i;
        // The last frame is number 23 and starts at sample 23 * 2100 = 48300. The start step plays
        // no part in this map.
        ASSERT_EQ(p_final[i], frames[(nT - 1) * points + i]) << "point " << i;
        varying_points += largest > smallest ? 1 : 0;
    }
    // Rows and columns no update reaches read 0; everything else moves.
    EXPECT_EQ(varying_points, (nX - 16) * (nY - 16));
}

// One run with default settings gives the reference maps. Each case then runs the deck twice, once
// for the whole grid and once for a region, and both results are held against that same reference.
TEST(FieldRecords, SameBitsForEveryDeviceCountAndScheduleAndTheRegionIsAWindowOfTheWholeGrid)
{
    constexpr int nX = 150;
    constexpr int nY = 36;
    tools::DeckFiles deck = boundary_stress_deck(nX, nY, 30, 2024);
    deck.field_records = {all_records, 4};
    const ScratchDirectory reference_dir;
    ASSERT_EQ(run_deck(reference_dir, deck).exit_status, 0);

    // Across the boundaries of 2, 3 and 8 devices, into the rows next to the
    // edges that no update reaches.
    const int x_begin = 13;
    const int x_end = 131;
    const int y_begin = 3;
    const int y_end = 29;
    struct Case {
        int devices;
        const char* level_shift;
    };
    for (const Case c : {Case{1, "copy"}, Case{2, "swap"}, Case{3, "swap"}, Case{3, "copy"}, Case{8, "swap"}}) {
        const std::string label = std::to_string(c.devices) + " devices, " + c.level_shift;
        const ScratchDirectory whole_dir;
        ASSERT_EQ(run_deck(whole_dir, deck, c.devices, c.level_shift).exit_status, 0) << label;
        tools::DeckFiles region_deck = deck;
        // Same records and same start step as the whole-grid run, so the region is the only
        // difference between the two requests.
        region_deck.field_records = {all_records, 4, x_begin, x_end, y_begin, y_end};
        const ScratchDirectory region_dir;
        ASSERT_EQ(run_deck(region_dir, region_deck, c.devices, c.level_shift).exit_status, 0) << label;

        for (const char* name : map_names) {
            const std::string file = std::string(name) + ".dat";
            const std::vector<char> reference = read_file_bytes(reference_dir / file);
            ASSERT_EQ(reference.size(), nX * nY * sizeof(float)) << file;
            // Bytes are compared rather than floats, because float comparison would treat 0.0 and
            // -0.0 as equal.
            EXPECT_TRUE(read_file_bytes(whole_dir / file) == reference) << file << ", " << label;
            std::vector<char> window;
            for (int x = x_begin; x < x_end; ++x) {
                // Cuts the region out of the x-major reference one column at a time. The offset is
                // in bytes: for x = 13 it is (13 * 36 + 3) * 4 = 1884.
                const auto column = reference.begin() + static_cast<std::ptrdiff_t>((x * nY + y_begin) * sizeof(float));
                // The 26 values from y = 3 to y = 28 are adjacent in the file, 104 bytes per
                // column. The 118 columns follow one another without gaps, which is the layout
                // expected of a region's map.
                window.insert(window.end(), column, column + (y_end - y_begin) * sizeof(float));
            }
            EXPECT_TRUE(read_file_bytes(region_dir / file) == window) << file << " of the region, " << label;
        }
    }
}

// A run stopped by signal writes no maps; carried on from its checkpoint, on
// another number of devices, it writes the maps of a run never stopped.
// Stops before and after the first accumulated step.
TEST(FieldRecords, ACheckpointCarriesTheStatistics)
{
    tools::DeckFiles deck = boundary_stress_deck(150, 30, 24, 11);
    // Accumulation begins at step 9, which lies between the two stops below, 5 and 15. The first
    // checkpoint is therefore taken before there is anything to carry, the second part-way through
    // the sums.
    deck.field_records = {all_records, 9, 20, 140, 4, 26};
    const ScratchDirectory reference_dir;
    ASSERT_EQ(run_deck(reference_dir, deck, 2).exit_status, 0);
    struct Case {
        const char* stop_at;
        const char* devices_at_stop;
        const char* devices_at_resume;
    };
    for (const Case c : {Case{"5", "3", "1"}, Case{"15", "1", "8"}}) {
        const ScratchDirectory dir;
        // The deck is written once for both runs. The second run starts in the same directory and
        // so finds the checkpoint that the first one left.
        tools::write_deck(dir.path(), deck);
        const ProgramResult stopped =
            run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", c.devices_at_stop}, {"QUILLOW_TEST_SIGNAL_AT_STEP", c.stop_at}});
        // Exit status 75 marks a run that was stopped and can be carried on, as distinct from 0
        // for a finished run and 1 for an error.
        ASSERT_EQ(stopped.exit_status, 75) << stopped.standard_error;
        // With no map present at the stop, the files compared below can only come from the resumed
        // run.
        EXPECT_FALSE(std::filesystem::exists(dir / "p_max.dat")) << "stopped at " << c.stop_at;
        const ProgramResult resumed = run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", c.devices_at_resume}});
        ASSERT_EQ(resumed.exit_status, 0) << resumed.standard_error;
        for (const char* name : map_names) {
            const std::string file = std::string(name) + ".dat";
            EXPECT_TRUE(read_file_bytes(dir / file) == read_file_bytes(reference_dir / file))
                << file << ", stopped at " << c.stop_at;
        }
    }
}

// Another request is another deck: its checkpoint holds statistics of other
// steps or another region.
TEST(FieldRecords, ACheckpointOfAnotherRequestIsRefused)
{
    tools::DeckFiles deck = boundary_stress_deck(60, 30, 20, 12);
    deck.field_records = {1, 2};
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck);
    ASSERT_EQ(run_solver(dir.path(), {{"QUILLOW_TEST_SIGNAL_AT_STEP", "10"}}).exit_status, 75);
    // Replaces only the request and moves the start from step 2 to step 3. The rest of the deck
    // stays as it was, so a refusal can come from nothing but the changed request.
    tools::write_raw_file(dir / "field_records.dat", std::vector<int>{1, 3});
    const ProgramResult resumed = run_solver(dir.path());
    EXPECT_EQ(resumed.exit_status, 1);
    EXPECT_NE(resumed.standard_error.find("was saved for a different deck"), std::string::npos)
        << resumed.standard_error;
}

// The stretches of the console the records add: the reader's lines and the
// echo after the scalars, one line per map after the run.
TEST(FieldRecords, RecordsChangeNeitherGenoutNorTheRestOfTheConsole)
{
    tools::DeckFiles deck = small_deck();
    const ScratchDirectory plain_dir;
    const ProgramResult plain = run_deck(plain_dir, deck);
    ASSERT_EQ(plain.exit_status, 0);

    // All six values are given, 24 bytes as int32, which is the size the console line below
    // reports. The region spans 39 - 2 = 37 columns and the full 20 rows.
    deck.field_records = {all_records, 1, 2, 39, 0, 20};
    const ScratchDirectory recorded_dir;
    const ProgramResult recorded = run_deck(recorded_dir, deck);
    ASSERT_EQ(recorded.exit_status, 0) << recorded.standard_error;
    EXPECT_EQ(without_needs_line(recorded.standard_error), "");
    EXPECT_TRUE(read_file_bytes(recorded_dir / "genout.dat") == read_file_bytes(plain_dir / "genout.dat"));

    // The expected console is built from the plain run's own output, so any change in the lines
    // both runs share also fails the comparison.
    std::string expected = plain.standard_output;
    const std::string last_scalar = "ndmap=1\n";
    // Inserts just behind the last scalar line. The reader's two lines come first, then the echo
    // of the request with its region and start step.
    expected.insert(expected.find(last_scalar) + last_scalar.size(),
                    "Reading data from file field_records.dat (size: 24 bytes)...\n"
                    "Closing file field_records.dat...\n"
                    "Field records: p_max p_min p_rms p_final ux_final uy_final over x [2, 39), y [0, 20), "
                    "maximum, minimum and RMS from step 1\n");
    for (const char* name : map_names) {
        // Appended after the whole plain output, since the maps are reported once the run itself
        // is over.
        expected += std::string("Wrote ") + name + ".dat: 37 x 20 float32 values, x-major\n";
    }
    EXPECT_EQ(recorded.standard_output, expected);
}

// One request and the outcome expected of it. The values go into field_records.dat as they stand,
// valid or not, and name also becomes the last part of the test's name.
struct RequestCase {
    const char* name;
    std::vector<int> values;
    int nT;
    // Empty: the deck runs and writes the maps asked for.
    std::string standard_error;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RequestCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out)
{
    *out << c.name;
}

class FieldRecordFile : public ::testing::TestWithParam<RequestCase> {};

// Plants results of an earlier run, then runs the request. A refused request must leave both
// planted files as they were, and an accepted one must replace the map.
TEST_P(FieldRecordFile, IsCheckedBeforeAnythingIsWritten)
{
    const RequestCase& c = GetParam();
    tools::DeckFiles deck = small_deck();
    deck.nT = c.nT;
    deck.field_records = c.values;
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck);
    // Two floats, 8 bytes, a size that no map of this 40 x 20 grid has when the whole grid is
    // asked for. A file left alone is thus easy to tell from one rewritten.
    const std::vector<float> earlier_result = {1.5f, -2.25f};
    tools::write_raw_file(dir / "genout.dat", earlier_result);
    tools::write_raw_file(dir / "p_final.dat", earlier_result);

    const ProgramResult result = run_solver(dir.path());

    EXPECT_EQ(without_needs_line(result.standard_error), c.standard_error);
    if (!c.standard_error.empty()) {
        EXPECT_EQ(result.exit_status, 1);
        // A refusal may come straight after the scalars or once field_records.dat has been read
        // and closed. Either way, no later line of a run may have been printed.
        EXPECT_TRUE(result.standard_output.ends_with("ndmap=1\n") ||
                    result.standard_output.ends_with("Closing file field_records.dat...\n"))
            << result.standard_output;
        EXPECT_EQ(read_floats(dir / "genout.dat"), earlier_result);
        EXPECT_EQ(read_floats(dir / "p_final.dat"), earlier_result);
        return;
    }
    EXPECT_EQ(result.exit_status, 0);
    // 3200 bytes instead of the planted 8 show that the file was replaced. Both accepted requests
    // ask for record 8 alone, so p_final.dat is the map to look at.
    EXPECT_EQ(std::filesystem::file_size(dir / "p_final.dat"), 40u * 20u * sizeof(float));
}

// The tail of the message about a wrong file size. It begins with a semicolon because it is joined
// to "holds 12 bytes", the size of three int32 values.
const std::string holds = "; it must hold 1, 2 or 6 int32 values: the records to keep (the sum of 1 maximum pressure, "
                          "2 minimum pressure, 4 RMS pressure, 8 final pressure, 16 final particle velocity), then "
                          "optionally the first step of the maximum, minimum and RMS, then optionally the region "
                          "x_begin, x_end, y_begin, y_end.\n";

// The refused values sit close to the limits: 33 is the valid record 1 plus an unknown 32, step 3
// is one past the last step of a run with nT = 3, and x_end = 41 is one past nX = 40. The lambda
// supplies the test names, so each name must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Deck, FieldRecordFile,
    ::testing::Values(
        RequestCase{"ThreeValues", {1, 0, 5}, 3, "Error: field_records.dat holds 12 bytes" + holds},
        RequestCase{"NoRecord", {0}, 3,
                    "Error: field_records.dat asks for records 0, which names none or unknown ones: give the sum of "
                    "the records to keep, 1 to 31 (1 maximum pressure, 2 minimum pressure, 4 RMS pressure, 8 final "
                    "pressure, 16 final particle velocity).\n"},
        RequestCase{"UnknownRecord", {33}, 3,
                    "Error: field_records.dat asks for records 33, which names none or unknown ones: give the sum of "
                    "the records to keep, 1 to 31 (1 maximum pressure, 2 minimum pressure, 4 RMS pressure, 8 final "
                    "pressure, 16 final particle velocity).\n"},
        RequestCase{"StartAfterTheLastStep", {4, 3}, 3,
                    "Error: field_records.dat starts the maximum, minimum and RMS pressure at step 3; it must be a "
                    "step of the run, 0 to nT - 1 = 2.\n"},
        RequestCase{"NegativeStart", {1, -1}, 3,
                    "Error: field_records.dat starts the maximum, minimum and RMS pressure at step -1; it must be a "
                    "step of the run, 0 to nT - 1 = 2.\n"},
        RequestCase{"StatisticsOfARunWithoutSteps", {2}, 0,
                    "Error: field_records.dat starts the maximum, minimum and RMS pressure at step 0; it must be a "
                    "step of the run, but the run has none (nT = 0).\n"},
        RequestCase{"RegionBeyondTheGrid", {8, 0, 0, 41, 0, 20}, 3,
                    "Error: field_records.dat asks for the region x [0, 41), y [0, 20), which is no part of the "
                    "grid: it needs 0 <= x_begin < x_end <= nX = 40 and 0 <= y_begin < y_end <= nY = 20.\n"},
        RequestCase{"EmptyRegion", {8, 0, 5, 9, 7, 7}, 3,
                    "Error: field_records.dat asks for the region x [5, 9), y [7, 7), which is no part of the grid: "
                    "it needs 0 <= x_begin < x_end <= nX = 40 and 0 <= y_begin < y_end <= nY = 20.\n"},
        // The start step concerns the statistics only.
        RequestCase{"FinalPressureAfterTheLastStep", {8, 7}, 3, ""},
        RequestCase{"FinalPressureOfARunWithoutSteps", {8}, 0, ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// A file-size limit below a map's size makes its write fail part-way, as a
// full disk would; genout.dat and the captured console stay within the limit.
TEST(FieldRecords, AFailedWriteLeavesTheEarlierMapAndEndsWithStatusOne)
{
    constexpr int nX = 40;
    constexpr int nY = 200;
    tools::DeckFiles deck = boundary_stress_deck(nX, nY, 3, 7);
    deck.modT = 1;
    deck.field_records = {1};
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck);
    // 40 bytes, far from the 32000 of a real map, so an overwritten or half-written p_max.dat
    // cannot match them.
    const std::vector<float> earlier_map(10, 4.5f);
    tools::write_raw_file(dir / "p_max.dat", earlier_map);
    const std::vector<char> earlier_bytes = read_file_bytes(dir / "p_max.dat");

    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit limited = original;
    // A whole map is 40 * 200 * 4 = 32000 bytes and the limit is 31000, so the write fails near
    // its end. Only the soft limit is lowered: a process without privileges could not raise a
    // lowered hard limit again.
    limited.rlim_cur = nX * nY * sizeof(float) - 1000;
    // The signal the limit raises, ignored here, stays ignored in the
    // solver, whose writes then fail with an error instead.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Set after the signal is ignored, since the default action of SIGXFSZ ends the process. The
    // limit holds for this test process as well as for the solver it starts.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const ProgramResult result = run_solver(dir.path());
    // Restored before the results are checked, so that a failed expectation below cannot leave the
    // limit in force for later tests. The signal handler comes back only after the limit is gone.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(result.exit_status, 1);
    // The time steps ran to their end and the failure came afterwards. No "Wrote" line follows,
    // because the only map asked for was not written.
    EXPECT_TRUE(result.standard_output.ends_with("\nDone.\n")) << result.standard_output;
    EXPECT_EQ(without_needs_line(result.standard_error),
              "Error: p_max.dat could not be written (could not write p_max.dat.partial: File too large). An earlier "
              "p_max.dat, if there was one, is left as it was; make room in the deck directory or let the solver "
              "write there, and run again.\n");
    // The message names p_max.dat.partial as the file being written, so the earlier map under the
    // final name keeps its bytes. The next check makes sure the partial file is not left behind.
    EXPECT_TRUE(read_file_bytes(dir / "p_max.dat") == earlier_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "p_max.dat.partial"));
    // The receiver output is complete in spite of the failed map: three steps with modT = 1 give
    // three frames of one float per receiver.
    EXPECT_EQ(std::filesystem::file_size(dir / "genout.dat"), 3u * deck.ncoordsout() * sizeof(float));
}

}  // namespace
}  // namespace quillow

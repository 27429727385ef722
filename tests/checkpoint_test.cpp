// Runs stopped and carried on, by the built solver on real deck directories:
// a stop by signal saves a checkpoint, the next run resumes from it whatever
// the device count, and genout.dat ends as the same bytes as a run never
// stopped. Checkpoints that must not be resumed are refused, and a disk too
// full for a checkpoint keeps the one saved before.

#include "deck_files.h"
#include "support/decks.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quillow {
namespace {

using testing::Environment;
using testing::ProgramResult;
using testing::read_file_bytes;
using testing::run_solver;
using testing::RunningSolver;
using testing::ScratchDirectory;
using testing::without_needs_line;

// A save in progress is written under the partial name, so a kill in the middle leaves both files,
// as KilledWhileSaving checks.
constexpr const char* checkpoint = "quillow-checkpoint.bin";
constexpr const char* partial_checkpoint = "quillow-checkpoint.bin.partial";

// 22 steps, a frame every 3 (8 frames, the last in the last step), sources
// in every column, some in the rows no update reaches; wide enough for 8
// devices.
constexpr int steps = 22;

// Built once and shared by the tests, so a test that needs another deck changes a copy. Its 150
// columns of 24 rows also set the array size FullDiskKeepsThePreviousCheckpoint computes with.
const tools::DeckFiles& deck()
{
    static const tools::DeckFiles stress = testing::boundary_stress_deck(150, 24, steps, 7);
    return stress;
}

std::size_t frame_bytes()
{
    return static_cast<std::size_t>(deck().ncoordsout()) * sizeof(float);
}

// genout.dat of the deck run from start to end without a stop.
const std::vector<char>& uninterrupted_genout()
{
    // The solver runs here once, on the first call, and later calls reuse the bytes; a failure of
    // this run is reported in whichever test asks first. The same bytes are the reference for runs
    // on other device counts, so this deck's output points must give one frame layout on all of
    // them.
    static const std::vector<char> genout = [] {
        const ScratchDirectory dir;
        tools::write_deck(dir.path(), deck());
        const ProgramResult run = run_solver(dir.path());
        EXPECT_EQ(run.exit_status, 0) << run.standard_error;
        return read_file_bytes(dir / "genout.dat");
    }();
    return genout;
}

std::vector<char> first_frames(long long frames)
{
    // frames must not exceed those of the full run, as the end iterator is not checked against the
    // file's length.
    const std::vector<char>& all = uninterrupted_genout();
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes())};
}

long long frames_before_step(int step)
{
    // Frames are taken in steps 0, 3, 6 and so on, so this is step / modT rounded up. With modT 3,
    // 13 steps done give (13 + 2) / 3 = 5 frames, from steps 0, 3, 6, 9 and 12; 0 steps give none.
    return (step + deck().modT - 1) / deck().modT;
}

std::string text(int value)
{
    return std::to_string(value);
}

std::string stopped_line(int steps_done)
{
    // Ends at the open bracket because the text after it varies from run to run; callers compare
    // it as a prefix.
    return "Stopped by SIGTERM after " + text(steps_done) + " of " + text(steps) + " steps: checkpoint saved in " + checkpoint + " (";
}

std::string resumed_line(int steps_done)
{
    // The number of frames follows from the steps done and not from the length of genout.dat,
    // which may hold more after a crash.
    return std::string("Resuming from ") + checkpoint + " after " + text(steps_done) +
           " of " + text(steps) + " steps, keeping the first " + std::to_string(frames_before_step(steps_done)) +
           " frames of genout.dat (loaded in ";
}

// signal_at_step counts from 0. Device counts and shift modes are strings because they go into the
// solver's environment as they are.
struct StopAndResume {
    const char* name;
    int signal_at_step;
    const char* devices_at_stop;
    const char* devices_at_resume;
    const char* shift_at_stop;
    const char* shift_at_resume;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const StopAndResume& c, std::ostream* out)
{
    *out << c.name;
}

class StoppedBySignal : public ::testing::TestWithParam<StopAndResume> {};

// The signal arrives as a step starts; that step is finished, then saved.
// After an odd number of steps the CPU backend's time levels are swapped.
TEST_P(StoppedBySignal, ResumesToTheSameBitsWithAnyDeviceCount)
{
    const StopAndResume& c = GetParam();
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck());
    // Named so that the characters step.c_str() points to outlive the run below.
    const std::string step = text(c.signal_at_step);

    const ProgramResult stopped =
        run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", c.devices_at_stop},
                                {"QUILLOW_CPU_LEVEL_SHIFT", c.shift_at_stop},
                                {"QUILLOW_TEST_SIGNAL_AT_STEP", step.c_str()}});

    // The step that gets the signal is completed: a signal in step 12 leaves 13 steps done and (13
    // + 2) / 3 = 5 frames, the last of them from step 12 itself.
    const int steps_done = c.signal_at_step + 1;
    // 75 marks a stop with a checkpoint to resume from, apart from 0 for a finished run and 1 for
    // an error.
    EXPECT_EQ(stopped.exit_status, 75) << stopped.standard_error;
    EXPECT_TRUE(without_needs_line(stopped.standard_error).starts_with(stopped_line(steps_done))) << stopped.standard_error;
    EXPECT_TRUE(stopped.standard_error.ends_with(" s). Run again in this directory to continue.\n"));
    EXPECT_EQ(stopped.standard_output.find("Done."), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / checkpoint));
    // Compared inside EXPECT_TRUE, so a mismatch does not print both files byte by byte.
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == first_frames(frames_before_step(steps_done)));

    // Another device count and the other way of shifting levels may take over, since
    // checkpoint_arrays hands out level 0 whichever half holds it, together with the columns of
    // each slab.
    const ProgramResult resumed = run_solver(
        dir.path(), {{"QUILLOW_CPU_DEVICES", c.devices_at_resume}, {"QUILLOW_CPU_LEVEL_SHIFT", c.shift_at_resume}});

    EXPECT_EQ(resumed.exit_status, 0) << resumed.standard_error;
    EXPECT_TRUE(without_needs_line(resumed.standard_error).starts_with(resumed_line(steps_done))) << resumed.standard_error;
    EXPECT_TRUE(resumed.standard_output.ends_with("\nDone.\n"));
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == uninterrupted_genout());
    EXPECT_FALSE(std::filesystem::exists(dir / checkpoint));
}

// The steps done are 1, 13, 14 and 21, and the frames kept 1, 5, 5 and 7. The last case stops
// after an odd number of swaps, with level 0 in the second half, and resumes with copying, which
// has it in the first; the one step left, 21, writes the eighth frame.
INSTANTIATE_TEST_SUITE_P(
    Checkpoint, StoppedBySignal,
    ::testing::Values(StopAndResume{"InTheFirstStep", 0, "1", "1", "swap", "swap"},
                      StopAndResume{"InAStepWithAFrame", 12, "3", "2", "swap", "swap"},
                      StopAndResume{"BetweenFrames", 13, "2", "5", "copy", "swap"},
                      StopAndResume{"InTheStepBeforeTheLast", 20, "8", "1", "swap", "copy"}),
    [](const ::testing::TestParamInfo<StopAndResume>& info) { return std::string(info.param.name); });

// With the output points in reverse column order each device count lays a
// frame out differently: the run keeps the layout of the devices it began on.
TEST(Checkpoint, ResumedFramesKeepTheLayoutGenoutWasBegunWith)
{
    tools::DeckFiles reversed = deck();
    std::vector<int> outc;
    // outc is a flat list of pairs, so whole pairs are taken from the back and the two values
    // within a pair keep their order.
    for (int i = reversed.ncoordsout() - 1; i >= 0; --i) {
        outc.insert(outc.end(), {reversed.outc[2 * i], reversed.outc[2 * i + 1]});
    }
    reversed.outc = outc;
    // Reference run on a given device count, in a directory of its own so that it cannot touch the
    // files of the stopped run.
    const auto uninterrupted_on = [&reversed](const char* devices) {
        const ScratchDirectory dir;
        tools::write_deck(dir.path(), reversed);
        EXPECT_EQ(run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", devices}}).exit_status, 0);
        return read_file_bytes(dir / "genout.dat");
    };
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), reversed);

    // The signal in step 7 leaves 8 steps done and 3 frames, from steps 0, 3 and 6, written on
    // three devices. The other 5 frames come from two devices and must be arranged as if from
    // three.
    ASSERT_EQ(run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", "3"}, {"QUILLOW_TEST_SIGNAL_AT_STEP", "7"}}).exit_status,
              75);
    const ProgramResult resumed = run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", "2"}});

    EXPECT_EQ(resumed.exit_status, 0) << resumed.standard_error;
    const std::vector<char> on_three = uninterrupted_on("3");
    // Makes sure the layouts for 2 and 3 devices differ; if they did not, the next check would
    // pass even for a resumed run that used its own layout. sample_frame joins the points in
    // device order, so their division among devices shapes the frame.
    EXPECT_FALSE(on_three == uninterrupted_on("2"));
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == on_three);
}

TEST(Checkpoint, SignalInTheLastStepLetsTheRunFinish)
{
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck());
    // Step 21 is the last of 22, counted from 0. Once it is done nothing is left to resume, so the
    // run ends as usual, with status 0 and no checkpoint.
    const ProgramResult run = run_solver(dir.path(), {{"QUILLOW_TEST_SIGNAL_AT_STEP", "21"}});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(without_needs_line(run.standard_error), "");
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == uninterrupted_genout());
    EXPECT_FALSE(std::filesystem::exists(dir / checkpoint));
}

// Checkpoints on schedule change nothing a run prints or writes, and a
// finished run leaves none behind.
TEST(Checkpoint, ScheduledCheckpointsLeaveOutputAndConsoleAsWithout)
{
    const ScratchDirectory plain;
    const ScratchDirectory saving;
    tools::write_deck(plain.path(), deck());
    tools::write_deck(saving.path(), deck());
    const ProgramResult without = run_solver(plain.path(), {{"QUILLOW_CPU_DEVICES", "2"}});
    // Both runs use two devices, so the checkpoint settings are the one difference between them. A
    // save every 4 steps falls due after 4, 8, 12, 16 and 20 of the 22 steps.
    const ProgramResult with = run_solver(saving.path(), {{"QUILLOW_CPU_DEVICES", "2"},
                                                          {"QUILLOW_CHECKPOINT_STEPS", "4"},
                                                          {"QUILLOW_CHECKPOINT_MINUTES", "0.5"}});
    EXPECT_EQ(with.exit_status, 0) << with.standard_error;
    EXPECT_EQ(with.standard_output, without.standard_output);
    EXPECT_EQ(without_needs_line(with.standard_error), "");
    EXPECT_TRUE(read_file_bytes(saving / "genout.dat") == uninterrupted_genout());
    EXPECT_FALSE(std::filesystem::exists(saving / checkpoint));
    EXPECT_FALSE(std::filesystem::exists(saving / partial_checkpoint));
}

// A case sets one of the two schedules and leaves the other null. killed_in_save numbers the saves
// from 1, and last_saved_step is what the save before it covers: with a save every 5 steps, dying
// in save 2 means dying after 10 steps with 5 saved; with one after every step, dying in save 7
// leaves 6.
struct KilledDuringSave {
    const char* name;
    const char* every_steps;
    const char* every_minutes;
    const char* killed_in_save;
    int last_saved_step;
};

void PrintTo(const KilledDuringSave& c, std::ostream* out)
{
    *out << c.name;
}

class KilledWhileSaving : public ::testing::TestWithParam<KilledDuringSave> {};

// A crash in the middle of a save leaves the checkpoint saved before it
// whole; genout.dat meanwhile holds frames it does not cover.
TEST_P(KilledWhileSaving, TheRunResumesFromTheCheckpointBefore)
{
    const KilledDuringSave& c = GetParam();
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck());

    const ProgramResult killed = run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", "3"},
                                                         {"QUILLOW_CHECKPOINT_STEPS", c.every_steps},
                                                         {"QUILLOW_CHECKPOINT_MINUTES", c.every_minutes},
                                                         {"QUILLOW_TEST_KILL_DURING_SAVE", c.killed_in_save}});

    // SIGKILL cannot be caught, so the solver gets no chance to tidy up and the partial file stays
    // next to the whole one.
    EXPECT_EQ(killed.killed_by, SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(dir / checkpoint));
    EXPECT_TRUE(std::filesystem::exists(dir / partial_checkpoint));
    // After 10 steps 4 frames have been taken, against 2 covered by the checkpoint after 5; in the
    // wall-time case it is 3 frames after 7 steps against 2 after 6. The resumed run has to drop
    // or overwrite the surplus, or the final bytes would not match.
    EXPECT_GT(std::filesystem::file_size(dir / "genout.dat"), frames_before_step(c.last_saved_step) * frame_bytes());

    const ProgramResult resumed = run_solver(dir.path(), {{"QUILLOW_CPU_DEVICES", "4"}});

    EXPECT_EQ(resumed.exit_status, 0) << resumed.standard_error;
    EXPECT_TRUE(without_needs_line(resumed.standard_error).starts_with(resumed_line(c.last_saved_step))) << resumed.standard_error;
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == uninterrupted_genout());
    EXPECT_FALSE(std::filesystem::exists(dir / checkpoint));
    // Finishing also clears away the partial file the killed run left.
    EXPECT_FALSE(std::filesystem::exists(dir / partial_checkpoint));
}

// A wall-time interval far shorter than a step makes every step's end due.
INSTANTIATE_TEST_SUITE_P(
    Checkpoint, KilledWhileSaving,
    ::testing::Values(KilledDuringSave{"EveryFiveSteps", "5", nullptr, "2", 5},
                      KilledDuringSave{"EveryMomentOfWallTime", nullptr, "1e-9", "7", 6}),
    [](const ::testing::TestParamInfo<KilledDuringSave>& info) { return std::string(info.param.name); });

// Replaces bytes in place. Opening for input and output together keeps the existing content, where
// output alone would empty the file; the length stays the same as long as the range lies inside
// it.
void overwrite_bytes(const std::filesystem::path& path, std::streamoff offset, const std::string& bytes)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// spoil is a plain function pointer, so the lambdas given for it cannot capture and get the
// directory as their argument. reason is a piece of the message to look for, not the whole line.
struct Unusable {
    const char* name;
    void (*spoil)(const ScratchDirectory& dir);
    const char* reason;
};

void PrintTo(const Unusable& c, std::ostream* out)
{
    *out << c.name;
}

class UnusableCheckpoint : public ::testing::TestWithParam<Unusable> {};

// Refused before genout.dat is touched, with a line that says why and how
// to start over; the checkpoint stays for the user to decide.
TEST_P(UnusableCheckpoint, IsRefusedAndLeavesEverythingAsItWas)
{
    const Unusable& c = GetParam();
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck());
    // A signal in step 10 leaves 11 steps done and (11 + 2) / 3 = 4 frames in genout.dat. The case
    // with a shortened genout.dat relies on that 4.
    ASSERT_EQ(run_solver(dir.path(), {{"QUILLOW_TEST_SIGNAL_AT_STEP", "10"}}).exit_status, 75);
    c.spoil(dir);
    // Read after the spoiling, so the checks at the end compare with the files as the refused run
    // found them.
    const std::vector<char> genout = read_file_bytes(dir / "genout.dat");
    const std::vector<char> saved = read_file_bytes(dir / checkpoint);

    const ProgramResult refused = run_solver(dir.path());

    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.standard_error.find(c.reason), std::string::npos) << refused.standard_error;
    // The advice closes in one of two forms, with a comma or a bracket before the last words, and
    // either will do.
    EXPECT_TRUE(refused.standard_error.ends_with("set QUILLOW_RESTART=never, to run this deck from step 0.\n") ||
                refused.standard_error.ends_with("set QUILLOW_RESTART=never) to run this deck from step 0.\n"))
        << refused.standard_error;
    EXPECT_EQ(refused.standard_output.find("Starting time stepping loop"), std::string::npos);
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == genout);
    EXPECT_TRUE(read_file_bytes(dir / checkpoint) == saved);
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoint, UnusableCheckpoint,
    ::testing::Values(
        Unusable{"ForAnotherDeck",
                 [](const ScratchDirectory& dir) {
                     // One changed value in one array is enough to make it another deck. The new
                     // deck goes into the same directory, where the checkpoint of the old one is
                     // waiting.
                     tools::DeckFiles other = deck();
                     other.beta[1234] *= 1.5f;
                     tools::write_deck(dir.path(), other);
                 },
                 "Error: quillow-checkpoint.bin was saved for a different deck"},
        Unusable{"FromAnotherBuild",
                 // The build's fingerprint follows the 16-byte tag and the deck's.
                 [](const ScratchDirectory& dir) { overwrite_bytes(dir / checkpoint, 24, "elsewhen"); },
                 "Error: quillow-checkpoint.bin was saved by a different build of the solver"},
        Unusable{"WithADamagedValue",
                 [](const ScratchDirectory& dir) {
                     // The middle of the file falls within the array data, far behind the header,
                     // so it is the checksum that has to find this change and not a check of the
                     // header's fields.
                     overwrite_bytes(dir / checkpoint,
                                     static_cast<std::streamoff>(std::filesystem::file_size(dir / checkpoint) / 2),
                                     "\x01");
                 },
                 "its data do not match their checksum"},
        Unusable{"CutShort",
                 [](const ScratchDirectory& dir) {
                     // Four bytes are a single float: even so small a loss at the end has to be
                     // noticed.
                     std::filesystem::resize_file(dir / checkpoint, std::filesystem::file_size(dir / checkpoint) - 4);
                 },
                 "(cut short or damaged)"},
        Unusable{"ThatIsNoCheckpoint",
                 [](const ScratchDirectory& dir) { tools::write_raw_file(dir / checkpoint, std::vector<float>(64, 1.0f)); },
                 "it is not a checkpoint this solver can read"},
        Unusable{"WithGenoutCutShort",
                 [](const ScratchDirectory& dir) {
                     // Three whole frames and 5 bytes of the fourth. A frame that is only begun
                     // does not count, and the checkpoint needs 4.
                     std::filesystem::resize_file(dir / "genout.dat", 3 * frame_bytes() + 5);
                 },
                 "but quillow-checkpoint.bin covers 4 frames of it"}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

TEST(Checkpoint, RestartNeverRunsFromStepZeroAndDropsTheCheckpoint)
{
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck());
    ASSERT_EQ(run_solver(dir.path(), {{"QUILLOW_TEST_SIGNAL_AT_STEP", "10"}}).exit_status, 75);
    // Offset 24 lies behind the 16-byte tag and the deck's 8 bytes, so this becomes a checkpoint
    // of another build. UnusableCheckpoint shows that a normal start refuses it; a start from step
    // 0 must not be held up by it.
    overwrite_bytes(dir / checkpoint, 24, "elsewhen");

    const ProgramResult fresh = run_solver(dir.path(), {{"QUILLOW_RESTART", "never"}});

    EXPECT_EQ(fresh.exit_status, 0) << fresh.standard_error;
    EXPECT_EQ(without_needs_line(fresh.standard_error), "");
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == uninterrupted_genout());
    // Had the old checkpoint outlived this run, the next one in the directory would try to resume
    // from it.
    EXPECT_FALSE(std::filesystem::exists(dir / checkpoint));
}

// Each variable set to something that is no valid value stops the run before
// genout.dat is opened, with one line naming it.
TEST(Checkpoint, SettingsThatMeanNothingAreRefused)
{
    struct Case {
        const char* variable;
        const char* value;
        const char* valid;
    };
    // Among the values are a number just below the range, digits followed by other text, a
    // negative, a word for "not a number" and a word the variable does not know. For the signal
    // step 0 is valid, as steps count from 0, so the first value to refuse is -1.
    for (const Case c : {Case{"QUILLOW_CHECKPOINT_STEPS", "0", "a whole number of at least 1"},
                         Case{"QUILLOW_CHECKPOINT_STEPS", "10 steps", "a whole number of at least 1"},
                         Case{"QUILLOW_CHECKPOINT_MINUTES", "-5", "a number above 0"},
                         Case{"QUILLOW_CHECKPOINT_MINUTES", "nan", "a number above 0"},
                         Case{"QUILLOW_CHECKPOINT_MINUTES", "", "a number above 0"},
                         Case{"QUILLOW_RESTART", "always", "never (run from step 0 even where a checkpoint is)"},
                         Case{"QUILLOW_TEST_SIGNAL_AT_STEP", "-1", "a whole number of at least 0"}}) {
        const ScratchDirectory dir;
        tools::write_deck(dir.path(), testing::small_deck());
        // Known content placed in genout.dat beforehand. A run that opened the file for its own
        // output would empty or overwrite it, so finding the two floats again shows that the
        // refusal came first.
        tools::write_raw_file(dir / "genout.dat", std::vector<float>{1.0f, 2.0f});
        const ProgramResult run = run_solver(dir.path(), {{c.variable, c.value}});
        EXPECT_EQ(run.exit_status, 1) << c.variable << "=" << c.value;
        EXPECT_TRUE(without_needs_line(run.standard_error).starts_with(std::string("Error: ") + c.variable + "=\"" + c.value + "\""))
            << run.standard_error;
        EXPECT_NE(run.standard_error.find(c.valid), std::string::npos) << run.standard_error;
        EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1) << run.standard_error;
        EXPECT_EQ(testing::read_floats(dir / "genout.dat"), (std::vector<float>{1.0f, 2.0f}));
    }
}

// A run that cannot end by itself within the test: its progress line shows
// it is stepping, then the signal comes from outside.
class ExternalSignal : public ::testing::TestWithParam<int> {};

TEST_P(ExternalSignal, StopsAfterTheStepInProgressWithAResumableCheckpoint)
{
    const int signal = GetParam();
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    tools::DeckFiles endless = testing::small_deck();
    endless.nT = 100'000'000;
    // A frame every 1000 steps keeps genout.dat small however far the run gets before the signal.
    endless.modT = 1000;
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), endless);

    RunningSolver solver(dir.path(), {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for the progress text makes sure the signal finds the solver in its loop. After 60
    // seconds the signal is sent all the same, so this loop cannot hang when the text never
    // appears.
    while (solver.output_so_far().find("Progress :      \b") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    solver.send_signal(signal);
    const ProgramResult stopped = solver.wait();

    ASSERT_EQ(stopped.exit_status, 75) << stopped.standard_error;
    const std::string start = "Stopped by " + name + " after ";
    ASSERT_TRUE(without_needs_line(stopped.standard_error).starts_with(start)) << stopped.standard_error;
    // stoi reads the digits up to the space before "of". The ASSERT on the prefix has to come
    // first, because with another message substr or stoi could throw.
    const int steps_done = std::stoi(without_needs_line(stopped.standard_error).substr(start.size()));
    EXPECT_GE(steps_done, 1);
    // One frame of 2 floats for each 1000 steps begun: 1500 steps give (1500 + 999) / 1000 = 2
    // frames, or 16 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir / "genout.dat"),
              static_cast<std::uintmax_t>((steps_done + 999) / 1000) * 2 * sizeof(float));

    // Carried on, and stopped again at once by the test hook.
    const std::string resume_step = text(steps_done);
    // Steps count from 0, so step number steps_done is the first one the resumed run takes. It is
    // finished before the stop, which makes steps_done + 1 in the message below.
    const ProgramResult resumed = run_solver(dir.path(), {{"QUILLOW_TEST_SIGNAL_AT_STEP", resume_step.c_str()}});
    EXPECT_EQ(resumed.exit_status, 75) << resumed.standard_error;
    EXPECT_TRUE(without_needs_line(resumed.standard_error).starts_with(std::string("Resuming from ") + checkpoint + " after " +
                                                   resume_step + " of 100000000 steps"))
        << resumed.standard_error;
    // The test hook's stop is reported as SIGTERM whichever signal ended the first run, so the
    // name is fixed here.
    EXPECT_NE(resumed.standard_error.find("Stopped by SIGTERM after " + text(steps_done + 1) + " of"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Checkpoint, ExternalSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A checkpoint vouches for the frames before it: none is saved once a frame
// failed to reach genout.dat.
TEST(Checkpoint, NoneCoversFramesThatDidNotReachTheFile)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), testing::small_deck());
    // /dev/full can be opened like a file but fails writes for lack of space. Through the link the
    // solver opens genout.dat as usual and then loses its frames.
    std::filesystem::create_symlink("/dev/full", dir / "genout.dat");

    // A save is due after every step, so the very first one already finds a frame missing.
    const ProgramResult run = run_solver(dir.path(), {{"QUILLOW_CHECKPOINT_STEPS", "1"}});

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.standard_error.find("Warning: no checkpoint saved after 1 of 3 steps: genout.dat is incomplete, so "
                                      "no checkpoint can cover it. The run goes on.\n"),
              std::string::npos)
        << run.standard_error;
    // This text would also be part of a second warning, "no checkpoint saved after 2", so its
    // absence shows that the warning is not repeated.
    EXPECT_EQ(run.standard_error.find("checkpoint saved after 2"), std::string::npos) << run.standard_error;
    EXPECT_FALSE(std::filesystem::exists(dir / checkpoint));
}

// A file system with room for the deck's output and one checkpoint, and half
// of a second: the second save fails and is reported once, the stop's save
// fails too, and the first checkpoint survives both. Once there is room the
// run carries on from it.
TEST(Checkpoint, FullDiskKeepsThePreviousCheckpoint)
{
    const ScratchDirectory scratch;
    const std::filesystem::path dir = scratch / "small";
    std::filesystem::create_directory(dir);
    // Mounting needs privileges a test run may lack, hence a skip and not a failure. The 16 MB are
    // room to write the deck; the tight limit is set further down, once the sizes are known.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Unmounts on every way out, the early returns of the ASSERT macros included. Being declared
    // after scratch it is destroyed first, so the directory is no longer a mount point when
    // scratch goes.
    struct Unmount {
        std::filesystem::path dir;
        ~Unmount() { umount(dir.c_str()); }
    } unmount{dir};
    tools::write_deck(dir, deck());
    struct statvfs usage = {};
    ASSERT_EQ(statvfs(dir.c_str(), &usage), 0);
    const std::uintmax_t page = usage.f_frsize;
    const auto pages = [page](std::uintmax_t bytes) { return (bytes + page - 1) / page; };
    // Blocks in use once the deck is written, which is the deck's share of the limit. statvfs
    // counts them in units of f_frsize, the same unit pages rounds up to.
    const std::uintmax_t deck_pages = usage.f_blocks - usage.f_bfree;
    // Eleven float arrays of 150 by 24, as many as shift_time_levels copies, and 1024 bytes for
    // the rest: 159424 bytes, or 39 pages of 4096. Half of that adds 19 pages, too few for a
    // second checkpoint while the first is kept.
    const std::uintmax_t checkpoint_pages = pages(11 * 150 * 24 * sizeof(float) + 1024);
    const std::uintmax_t size = (deck_pages + pages(uninterrupted_genout().size()) + 1 + checkpoint_pages +
                                 checkpoint_pages / 2) * page;
    const std::string options = "size=" + std::to_string(size);
    // A remount changes the limit and keeps the files, where a new mount on top would hide them.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0) << std::strerror(errno);

    // Saves fall due after 4 and 8 steps, and the signal in step 10 asks for another after 11. The
    // first fits; the later two do not while it stays in place.
    const ProgramResult stopped = run_solver(dir, {{"QUILLOW_CHECKPOINT_STEPS", "4"},
                                                   {"QUILLOW_TEST_SIGNAL_AT_STEP", "10"}});

    // The stop could not be saved, so the status is 1 and not 75.
    EXPECT_EQ(stopped.exit_status, 1);
    EXPECT_EQ(without_needs_line(stopped.standard_error),
              "Warning: no checkpoint saved after 8 of 22 steps: could not write quillow-checkpoint.bin.partial: No "
              "space left on device. The run goes on; the checkpoint saved after 4 steps stays in place.\n"
              "Error: stopped by SIGTERM after 11 of 22 steps, but no checkpoint could be saved: could not write "
              "quillow-checkpoint.bin.partial: No space left on device. A run in this directory resumes from the "
              "checkpoint saved after 4 steps.\n");
    // A save that fails, unlike one cut off by a kill, removes its partial file.
    EXPECT_FALSE(std::filesystem::exists(dir / partial_checkpoint));

    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0) << std::strerror(errno);
    const ProgramResult resumed = run_solver(dir, {{"QUILLOW_CPU_DEVICES", "2"}});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.standard_error;
    // The run goes back to the checkpoint after 4 steps and keeps (4 + 2) / 3 = 2 frames; steps 4
    // to 10 are computed a second time.
    EXPECT_TRUE(without_needs_line(resumed.standard_error).starts_with(resumed_line(4))) << resumed.standard_error;
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == uninterrupted_genout());
}

}  // namespace
}  // namespace quillow

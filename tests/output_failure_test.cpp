// A disk that fills up during a run: the writer warns once and goes on, and
// the run ends with exit status 1 and a last line that says how much of
// genout.dat can be trusted. A run whose output will not fit is warned about
// before it starts.

#include "deck_files.h"
#include "support/decks.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quillow {
namespace {

using testing::ProgramResult;
using testing::read_file_bytes;
using testing::run_solver;
using testing::ScratchDirectory;
using testing::small_deck;
using testing::without_needs_line;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The small deck with n output points, all on the grid.
tools::DeckFiles deck_with_output_points(int n, int steps)
{
    tools::DeckFiles deck = small_deck();
    deck.nT = steps;
    deck.outc.clear();
    for (int i = 0; i < n; ++i) {
        deck.outc.push_back(i % deck.nX);
        deck.outc.push_back(i % deck.nY);
    }
    return deck;
}

struct FullDevice {
    const char* name;
    int output_points;
    const char* warning_start;  // the first line starts so
};

void PrintTo(const FullDevice& run, std::ostream* out)
{
    *out << run.name;
}

class GenoutOnAFullDevice : public ::testing::TestWithParam<FullDevice> {};

// Every write to /dev/full fails with "No space left on device". A frame that
// fits the stream's buffer fails when it is flushed, a larger one in the
// write itself. The first failure is warned about; the frames lost after it
// are counted in the last line.
TEST_P(GenoutOnAFullDevice, WarnsOnceAndEndsWithTheCount)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const FullDevice& run = GetParam();
    const ScratchDirectory dir;
    tools::write_deck(dir.path(), deck_with_output_points(run.output_points, 3));
    std::filesystem::create_symlink("/dev/full", dir / "genout.dat");

    const ProgramResult result = run_solver(dir.path());

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.standard_output.ends_with("\nDone.\n")) << result.standard_output;
    const std::vector<std::string> lines = lines_of(without_needs_line(result.standard_error));
    ASSERT_EQ(lines.size(), 2u) << result.standard_error;
    EXPECT_TRUE(lines[0].starts_with(run.warning_start)) << lines[0];
    EXPECT_EQ(lines[1], "Error: genout.dat is incomplete: only 0 of the 3 frames reached it intact.");
}

INSTANTIATE_TEST_SUITE_P(
    Writer, GenoutOnAFullDevice,
    ::testing::Values(FullDevice{"FramesWithinTheBuffer", 2,
                                 "Warning: Could not flush the output file: No space left on device"},
                      FullDevice{"FramesLargerThanTheBuffer", 1100, "Warning: Only wrote "}),
    [](const ::testing::TestParamInfo<FullDevice>& info) { return std::string(info.param.name); });

// A file system of 16 KiB holds four frames of 4000 bytes and part of a fifth:
// the run is warned about before it starts, reports four intact frames, and
// they are the frames of a run on a disk with room.
TEST(GenoutOnASmallFileSystem, TheFramesCountedAsIntactAreTheRightOnes)
{
    const ScratchDirectory dir;
    const std::filesystem::path mount_point = dir / "small";
    std::filesystem::create_directory(mount_point);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    const tools::DeckFiles deck = deck_with_output_points(1000, 8);
    const ScratchDirectory reference_dir;
    tools::write_deck(reference_dir.path(), deck);
    tools::write_deck(dir.path(), deck);
    std::filesystem::create_symlink(mount_point / "genout.dat", dir / "genout.dat");

    const ProgramResult reference = run_solver(reference_dir.path());
    const ProgramResult result = run_solver(dir.path());
    const std::vector<char> written = read_file_bytes(mount_point / "genout.dat");
    umount(mount_point.c_str());

    ASSERT_EQ(reference.exit_status, 0) << reference.standard_error;
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> lines = lines_of(without_needs_line(result.standard_error));
    ASSERT_EQ(lines.size(), 3u) << result.standard_error;
    EXPECT_TRUE(lines[0].starts_with("Warning: genout.dat will need 31.2 KiB, more than the ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" free on its file system: the frames that do not fit will be lost. Free some "
                                   "space, or write fewer frames (modT.dat) or output points."))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Warning: ")) << lines[1];
    EXPECT_EQ(lines[2], "Error: genout.dat is incomplete: only 4 of the 8 frames reached it intact.");
    const std::size_t intact_bytes = 4 * 1000 * sizeof(float);
    const std::vector<char> expected = read_file_bytes(reference_dir / "genout.dat");
    ASSERT_GE(written.size(), intact_bytes);
    ASSERT_GE(expected.size(), intact_bytes);
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + intact_bytes, expected.begin()));
}

}  // namespace
}  // namespace quillow

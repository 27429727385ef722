// Decks and settings the solver must refuse, and decks it must still run:
// every rejected deck stops with exit status 1 and one message per problem on
// standard error, before the stage that would use the bad value, and leaves a
// genout.dat from an earlier run as it was.

#include "deck_files.h"
#include "support/decks.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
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
using std::filesystem::path;

using DeckChange = std::function<void(tools::DeckFiles&)>;
using FileChange = std::function<void(const path&)>;

// The work is put off until the returned function is called with the deck's directory, after the
// files exist. It keeps the pointer and not the text, so name must outlive it, as a string literal
// does. Removing a file that is not there is no error.
FileChange remove_file(const char* name)
{
    return [name](const path& dir) { std::filesystem::remove(dir / name); };
}

// The size is in bytes, so a case can cut a file in the middle of a value: 799 * 4 + 2 leaves 799
// whole values and half of one. A size above the present one makes the file longer, filled with
// zeros, which the host allocation test relies on.
FileChange truncate_file(const char* name, std::uintmax_t bytes)
{
    return [name, bytes](const path& dir) { std::filesystem::resize_file(dir / name, bytes); };
}

// Replaces a scalar file after the deck was written, so the count in it can disagree with the
// lengths of the array files. Changing the deck before writing would not give that mismatch for
// counts derived from its lists.
FileChange write_int(const char* name, int value)
{
    return [name, value](const path& dir) { tools::write_raw_file(dir / name, std::vector<int>{value}); };
}

// Takes the float as it is, including NaN, infinity and negative zero, so a case can test values
// that no ordinary deck would hold.
FileChange write_float(const char* name, float value)
{
    return [name, value](const path& dir) { tools::write_raw_file(dir / name, std::vector<float>{value}); };
}

// The bytes travel as a string with its own length, so zero bytes inside it reach the file.
// Opening the file this way empties it first, and binary mode keeps the bytes unchanged.
FileChange write_bytes(const char* name, std::string bytes)
{
    return [name, bytes](const path& dir) { std::ofstream(dir / name, std::ios::binary) << bytes; };
}

// The regular file has to go first, since a directory cannot be created under a name that is
// taken.
FileChange replace_with_directory(const char* name)
{
    return [name](const path& dir) {
        std::filesystem::remove(dir / name);
        std::filesystem::create_directory(dir / name);
    };
}

FileChange replace_with_fifo(const char* name)
{
    return [name](const path& dir) {
        std::filesystem::remove(dir / name);
        // mkfifo fails if the name exists, hence the removal before it. A failed ASSERT only
        // leaves this function, not the test that called it, and it can stand here only because
        // the function returns nothing.
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0);
    };
}

FileChange replace_with_link(const char* name, const char* target)
{
    return [name, target](const path& dir) {
        std::filesystem::remove(dir / name);
        // The target comes first in this call and the link second. The link may point outside the
        // scratch directory: a link to /dev/zero makes the solver meet a character device, so the
        // kind it reports is that of the target and not of the link.
        std::filesystem::create_symlink(target, dir / name);
    };
}

// Every scalar file with its four bytes in the other order, as a deck written
// on a machine of the other byte order would hold them.
FileChange reverse_scalar_bytes()
{
    // Reversing suits these files because each holds one four-byte value: nX = 40 is 0x00000028
    // and becomes 0x28000000 = 671088640. An array file would need each value reversed on its own,
    // or the order of its values would change too.
    return [](const path& dir) {
        for (const char* name : {"nX.dat", "nY.dat", "nT.dat", "nTic.dat", "modT.dat", "dX.dat", "dY.dat", "dT.dat",
                                 "c0.dat", "ncoords.dat", "ncoordszero.dat", "ncoordsout.dat", "ndmap.dat"}) {
            // The whole file is read and the input closed before the same name is opened for
            // writing, which empties it.
            std::vector<char> bytes = read_file_bytes(dir / name);
            std::reverse(bytes.begin(), bytes.end());
            std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    };
}

FileChange all_of(std::vector<FileChange> changes)
{
    // The list is copied into the returned function, so it may be built from temporaries. The
    // changes run in the order given, which matters when two of them touch the same file: the
    // later one wins.
    return [changes](const path& dir) {
        for (const FileChange& change : changes) {
            change(dir);
        }
    };
}

// The stage of the run the solver must not reach for a rejected deck.
enum class StopsBefore {
    reading,      // nothing is printed on standard output
    split,        // nothing after the scalar echo
    split_lines,  // the device count is printed, the split itself not
    allocation,   // the split is printed, no memory is allocated
    devices,      // every array file is read, no device is set up
};

// One deck the solver must refuse. A case spoils the deck in memory, its files on disk, or both,
// and names the stage before which the run has to end.
struct RejectedDeck {
    const char* name;
    DeckChange change_deck;  // before the files are written
    // Runs on the written directory, for damage the in-memory deck cannot express: missing, short
    // or special files, and scalars that contradict the arrays.
    FileChange change_files;
    StopsBefore stops_before;
    // The complete expected text, compared exactly, so an extra or repeated message fails as well.
    // For decks stopped at the devices stage it leaves out the line stating the needs, which is
    // checked separately.
    std::string standard_error;
};

// GoogleTest calls this to show the parameter in its messages; without it a struct of this kind
// would be shown as raw bytes.
void PrintTo(const RejectedDeck& deck, std::ostream* out)
{
    *out << deck.name;
}

// Ends the sentence and the line itself, unlike the two texts after it, to which each case adds
// the full stop and line break.
const std::string no_default_int = " and has no default: the file must hold one int32 of at least 1.\n";
// The least size is 8 + 1 + 8 = 17: one column left between the two frozen sides. With 16 there is
// none.
const std::string at_least_17_columns = "one int32 of at least 17 (the 8 columns at each side are never updated)";
const std::string at_least_17_rows = "one int32 of at least 17 (the 8 rows at each side are never updated)";

// kind carries its own article, as in "a directory", because it is put into the sentence
// unchanged.
std::string not_regular(const char* file, const char* kind)
{
    return std::string("Error: ") + file + " is " + kind +
           ", not a regular file; the solver reads deck files only if they are regular files of raw 32-bit values.\n";
}

// The bounds are those of the small deck, 40 columns by 20 rows, so this text fits only cases that
// keep that grid.
const std::string off_grid_tail = "outside the grid: x must lie in [0, nX) = [0, 40) and y in [0, nY) = [0, 20).\n";

// count is the formula as the message prints it and values is its result, worked out by the
// caller: "2*ncoords" goes with 2 for one source point. Nothing checks that the two agree, so both
// must be changed together.
std::string missing_array(const char* file, const char* count, int values, const char* type)
{
    return std::string("Error: ") + file + " could not be opened; it must hold " + count + " = " +
           std::to_string(values) + " " + type + " values.\n";
}

// Builds the table for the parameterized test below. The groups follow the run: scalars, the
// counts worked out from them, the kinds and sizes of the files, and last the values inside the
// arrays. A new case needs a unique name of letters and digits, since the name becomes part of the
// test's name.
std::vector<RejectedDeck> rejected_decks()
{
    // Stand for "no change" on one side, since most cases spoil either the deck or its files. The
    // test calls both functions without asking whether they are set, and calling an empty
    // std::function would throw.
    const DeckChange keep = [](tools::DeckFiles&) {};
    const FileChange untouched = [](const path&) {};
    std::string every_grid_file_missing;
    std::vector<FileChange> grid_removals;
    // The expected messages are joined in this order, so it has to be the order in which the
    // solver reports the files. Reordering the names breaks the case even though the same files
    // are removed.
    for (const char* file : {"dcmap.dat", "rho.dat", "K.dat", "beta.dat", "kappax.dat", "kappau.dat", "apmlu1.dat",
                             "bpmlu1.dat", "apmlx1.dat", "bpmlx1.dat", "apmlu2.dat", "bpmlu2.dat", "apmlx2.dat",
                             "bpmlx2.dat"}) {
        // dcmap is the one integer map of the fourteen; the others hold floats. Each needs 40 * 20
        // = 800 values.
        every_grid_file_missing +=
            missing_array(file, "nX*nY", 800, std::string(file) == "dcmap.dat" ? "int32" : "float32");
        grid_removals.push_back(remove_file(file));
    }
    // c.dat is removed as well but adds no expected message: the run does not need it, and a
    // complaint about it would fail the case.
    grid_removals.push_back(remove_file("c.dat"));

    // Numbers are picked close to the limits. 50000 * 50000 is above 2147483647, whereas 17 *
    // 100000000 = 1700000000 is below it and only doubling it for two time levels goes over. 18 *
    // 16777216 = 301989888 also fits, so that case gets past the count check and is caught by the
    // size of dmap.dat. ncoords = 1100000000 overflows two products, so two messages are due.
    return {
        // Scalar files without a preset.
        {"MissingNX", keep, remove_file("nX.dat"), StopsBefore::split,
         "Error: nX.dat could not be opened; nX is the number of grid columns (x) and has no default: the file must "
         "hold " + at_least_17_columns + ".\n"},
        {"ShortNY", keep, truncate_file("nY.dat", 2), StopsBefore::split,
         "Error: nY.dat holds no whole value (it needs 4 bytes); nY is the number of grid rows (y) and has no default: "
         "the file must hold " + at_least_17_rows + ".\n"},
        {"MissingNT", keep, remove_file("nT.dat"), StopsBefore::split,
         "Error: nT.dat could not be opened; nT is the number of time steps and has no default: the file must hold "
         "one int32 of at least 0.\n"},
        {"MissingDX", keep, remove_file("dX.dat"), StopsBefore::split,
         "Error: dX.dat could not be opened; dX is the grid spacing and has no default: the file must hold one "
         "finite, positive float32.\n"},
        {"MissingDY", keep, remove_file("dY.dat"), StopsBefore::split,
         "Error: dY.dat could not be opened; dY is the grid spacing along y (only shown) and has no default: the "
         "file must hold one float32.\n"},
        {"EmptyDT", keep, truncate_file("dT.dat", 0), StopsBefore::split,
         "Error: dT.dat holds no whole value (it needs 4 bytes); dT is the time step and has no default: the file "
         "must hold one finite, positive float32.\n"},
        {"MissingC0", keep, remove_file("c0.dat"), StopsBefore::split,
         "Error: c0.dat could not be opened; c0 is the reference sound speed (only shown) and has no default: the "
         "file must hold one float32.\n"},
        {"MissingNcoordsout", keep, remove_file("ncoordsout.dat"), StopsBefore::split,
         "Error: ncoordsout.dat could not be opened; ncoordsout is the number of output points and has no default: "
         "the file must hold one int32 of at least 0.\n"},
        {"MissingNdmap", keep, remove_file("ndmap.dat"), StopsBefore::split,
         "Error: ndmap.dat could not be opened; ndmap is the number of stencil coefficient sets in dmap.dat" +
             no_default_int},

        // Scalar values out of range.
        {"ZeroNX", keep, write_int("nX.dat", 0), StopsBefore::split,
         "Error: nX.dat holds nX = 0; nX is the number of grid columns (x) and must be " + at_least_17_columns +
             ".\n"},
        {"NegativeNY", keep, write_int("nY.dat", -1), StopsBefore::split,
         "Error: nY.dat holds nY = -1; nY is the number of grid rows (y) and must be " + at_least_17_rows + ".\n"},
        // 16 columns or rows: the frozen margins leave no point to update.
        {"GridTooNarrowForAnyUpdate", keep, write_int("nX.dat", 16), StopsBefore::split,
         "Error: nX.dat holds nX = 16; nX is the number of grid columns (x) and must be " + at_least_17_columns +
             ".\n"},
        {"GridTooLowForAnyUpdate", keep, write_int("nY.dat", 16), StopsBefore::split,
         "Error: nY.dat holds nY = 16; nY is the number of grid rows (y) and must be " + at_least_17_rows + ".\n"},
        // nTic, taken from the bad nT, is not reported again.
        {"NegativeNT", keep, all_of({write_int("nT.dat", -2), remove_file("nTic.dat")}), StopsBefore::split,
         "Error: nT.dat holds nT = -2; nT is the number of time steps and must be one int32 of at least 0.\n"},
        {"ZeroNdmap", keep, write_int("ndmap.dat", 0), StopsBefore::split,
         "Error: ndmap.dat holds ndmap = 0; ndmap is the number of stencil coefficient sets in dmap.dat and must be "
         "one int32 of at least 1.\n"},
        {"ZeroModT", keep, write_int("modT.dat", 0), StopsBefore::split,
         "Error: modT.dat holds modT = 0; modT is the number of steps between output frames and must be one int32 "
         "of at least 1.\n"},
        {"NegativeNcoords", keep, write_int("ncoords.dat", -1), StopsBefore::split,
         "Error: ncoords.dat holds ncoords = -1; ncoords is the number of source points and must be one int32 of at "
         "least 0.\n"},
        {"NegativeNcoordszero", keep, write_int("ncoordszero.dat", -2), StopsBefore::split,
         "Error: ncoordszero.dat holds ncoordszero = -2; ncoordszero is the number of points held at zero and must "
         "be one int32 of at least 0.\n"},
        {"NegativeNcoordsout", keep, write_int("ncoordsout.dat", -3), StopsBefore::split,
         "Error: ncoordsout.dat holds ncoordsout = -3; ncoordsout is the number of output points and must be one "
         "int32 of at least 0.\n"},
        {"NegativeNTic", keep, write_int("nTic.dat", -1), StopsBefore::split,
         "Error: nTic.dat holds nTic = -1; nTic is the number of samples per source signal and must be one int32 of "
         "at least 0.\n"},
        {"ZeroDX", keep, write_float("dX.dat", 0.0f), StopsBefore::split,
         "Error: dX.dat holds dX = 0.000000e+00; dX is the grid spacing and must be one finite, positive float32.\n"},
        {"NegativeDX", keep, write_float("dX.dat", -1.0e-4f), StopsBefore::split,
         "Error: dX.dat holds dX = -1.000000e-04; dX is the grid spacing and must be one finite, positive float32.\n"},
        {"NotANumberDX", keep, write_float("dX.dat", std::numeric_limits<float>::quiet_NaN()), StopsBefore::split,
         "Error: dX.dat holds dX = nan; dX is the grid spacing and must be one finite, positive float32.\n"},
        {"InfiniteDT", keep, write_float("dT.dat", std::numeric_limits<float>::infinity()), StopsBefore::split,
         "Error: dT.dat holds dT = inf; dT is the time step and must be one finite, positive float32.\n"},
        {"NegativeZeroDT", keep, write_float("dT.dat", -0.0f), StopsBefore::split,
         "Error: dT.dat holds dT = -0.000000e+00; dT is the time step and must be one finite, positive float32.\n"},
        {"EveryProblemIsReportedInReadingOrder", keep,
         all_of({write_int("nX.dat", 0), write_float("dT.dat", 0.0f), remove_file("ndmap.dat")}), StopsBefore::split,
         "Error: nX.dat holds nX = 0; nX is the number of grid columns (x) and must be " + at_least_17_columns +
             ".\n"
         "Error: dT.dat holds dT = 0.000000e+00; dT is the time step and must be one finite, positive float32.\n"
         "Error: ndmap.dat could not be opened; ndmap is the number of stencil coefficient sets in dmap.dat" +
             no_default_int},

        // Counts beyond 32-bit indexing: 2^31 - 1 = 2147483647.
        {"GridTooLarge", keep, all_of({write_int("nX.dat", 50000), write_int("nY.dat", 50000)}), StopsBefore::split,
         "Error: every grid file (rho.dat, K.dat, dcmap.dat and the others) would need nX*nY = 50000*50000 = "
         "2500000000 values, more than the 2147483647 that 32-bit indexing allows. Make nX (nX.dat) or nY (nY.dat) "
         "smaller.\n"},
        {"TooManyCoefficientSets", keep, write_int("ndmap.dat", 200000000), StopsBefore::split,
         "Error: dmap.dat would need 18*ndmap = 18*200000000 = 3600000000 values, more than the 2147483647 that "
         "32-bit indexing allows. Make ndmap (ndmap.dat) smaller.\n"},
        {"TooManySourcePoints", keep, write_int("ncoords.dat", 1100000000), StopsBefore::split,
         "Error: icc.dat would need 2*ncoords = 2*1100000000 = 2200000000 values, more than the 2147483647 that "
         "32-bit indexing allows. Make ncoords (ncoords.dat) smaller.\n"
         "Error: icmat.dat would need ncoords*nTic = 1100000000*3 = 3300000000 values, more than the 2147483647 "
         "that 32-bit indexing allows. Make ncoords (ncoords.dat) or nTic (nTic.dat) smaller.\n"},
        {"SourceSignalsTooLong", keep, all_of({write_int("ncoords.dat", 100000), write_int("nTic.dat", 100000)}),
         StopsBefore::split,
         "Error: icmat.dat would need ncoords*nTic = 100000*100000 = 10000000000 values, more than the 2147483647 "
         "that 32-bit indexing allows. Make ncoords (ncoords.dat) or nTic (nTic.dat) smaller.\n"},
        {"OutputListsTooLong", keep, write_int("ncoordsout.dat", 800000000), StopsBefore::split,
         "Error: the per-device lists of output points would need 3*ncoordsout = 3*800000000 = 2400000000 values, "
         "more than the 2147483647 that 32-bit indexing allows. Make ncoordsout (ncoordsout.dat) smaller.\n"},
        {"TooManyZeroPoints", keep, write_int("ncoordszero.dat", 1200000000), StopsBefore::split,
         "Error: icczero.dat would need 2*ncoordszero = 2*1200000000 = 2400000000 values, more than the 2147483647 "
         "that 32-bit indexing allows. Make ncoordszero (ncoordszero.dat) smaller.\n"},
        // 17 x 100000000 points fit a grid file, but not the two time levels of
        // the one device's slab.
        {"SlabTooLargeForOneDevice", keep, all_of({write_int("nX.dat", 17), write_int("nY.dat", 100000000)}),
         StopsBefore::split_lines,
         "Error: the state arrays of GPU 0 would need 2*L*nY = 2*17*100000000 = 3400000000 values (two time levels "
         "of its slab of L = 17 columns), more than the 2147483647 that 32-bit indexing allows. Make the grid "
         "smaller (nX.dat, nY.dat) or run on more devices.\n"},

        // A deck written in the other byte order: the scalars that make a count
        // overflow are named, not the counts.
        {"ScalarsInTheOtherByteOrder", keep, reverse_scalar_bytes(), StopsBefore::split,
         "Error: nX.dat holds 671088640, nY.dat 335544320, nTic.dat 50331648 and ncoords.dat 16777216, which are 40, "
         "20, 3 and 1 with their four bytes reversed: the deck looks written in the other byte order. Write every "
         "deck file in this machine's byte order (little-endian).\n"},
        // 18*16777216 values fit 32-bit indexing, but not the file.
        {"NdmapInTheOtherByteOrder", keep, write_int("ndmap.dat", 1 << 24), StopsBefore::allocation,
         "Error: ndmap.dat holds ndmap = 16777216, which is 1 with its four bytes reversed: the deck looks written in "
         "the other byte order. Write every deck file in this machine's byte order (little-endian).\n"},
        // One line for the scalars instead of one per grid file.
        {"GridFilesSmallerThanTheScalarsSay", keep, write_int("nY.dat", 1000), StopsBefore::allocation,
         "Error: the 14 files sized by nX*nY (dcmap.dat, rho.dat, K.dat and 11 more) all hold 800 values, not "
         "nX*nY = 40*1000 = 40000: nX (nX.dat) or nY (nY.dat) does not match the files.\n"},

        // Deck files that are not regular files are never opened: reading a
        // FIFO would wait for a writer.
        {"ScalarFileIsAFifo", keep, replace_with_fifo("nT.dat"), StopsBefore::reading,
         not_regular("nT.dat", "a FIFO (named pipe)")},
        {"EveryFileThatIsNoRegularFileInReadingOrder", keep,
         all_of({replace_with_directory("rho.dat"), replace_with_link("c.dat", "/dev/zero"),
                 replace_with_fifo("icczero.dat"), replace_with_fifo("field_records.dat")}),
         StopsBefore::reading,
         not_regular("c.dat", "a character device") + not_regular("rho.dat", "a directory") +
             not_regular("icczero.dat", "a FIFO (named pipe)") +
             not_regular("field_records.dat", "a FIFO (named pipe)")},

        // Array files the run uses, checked from their sizes before anything
        // is allocated.
        {"MissingRho", keep, remove_file("rho.dat"), StopsBefore::allocation,
         missing_array("rho.dat", "nX*nY", 800, "float32")},
        {"EveryGridFileMissing", keep, all_of(grid_removals), StopsBefore::allocation, every_grid_file_missing},
        {"ShortDcmap", keep, truncate_file("dcmap.dat", 10 * 4), StopsBefore::allocation,
         "Error: dcmap.dat holds only 10 whole values; it must hold nX*nY = 800 int32 values.\n"},
        {"ShortBpmlx2WithAPartialValue", keep, truncate_file("bpmlx2.dat", 799 * 4 + 2), StopsBefore::allocation,
         "Error: bpmlx2.dat holds only 799 whole values; it must hold nX*nY = 800 float32 values.\n"},
        {"MissingDmap", keep, remove_file("dmap.dat"), StopsBefore::allocation,
         missing_array("dmap.dat", "18*ndmap", 18, "float32")},
        {"MissingIcc", keep, remove_file("icc.dat"), StopsBefore::allocation,
         missing_array("icc.dat", "2*ncoords", 2, "int32")},
        {"ShortIcmat", keep, truncate_file("icmat.dat", 2 * 4), StopsBefore::allocation,
         "Error: icmat.dat holds only 2 whole values; it must hold ncoords*nTic = 3 float32 values.\n"},
        {"MissingOutc", keep, remove_file("outc.dat"), StopsBefore::allocation,
         missing_array("outc.dat", "2*ncoordsout", 4, "int32")},
        {"MissingIcczero", keep, remove_file("icczero.dat"), StopsBefore::allocation,
         missing_array("icczero.dat", "2*ncoordszero", 2, "int32")},

        // Values that would address memory outside an array. Index 65 is
        // x = 65 / 20 = 3, y = 65 % 20 = 5.
        {"CoefficientSetAtNdmap",
         [](tools::DeckFiles& d) {
             // The small deck has one coefficient set, so 0 is the only valid number and 1 is the
             // first one past the end.
             d.dcmap[65] = 1;
             // A second bad value, negative this time, which must not be reported: the message
             // names only the first in index order.
             d.dcmap[700] = -4;
         },
         untouched, StopsBefore::devices,
         "Error: dcmap.dat index 65 (x = 3, y = 5) holds 1, which is no coefficient set: every value must lie in "
         "[0, ndmap) = [0, 1).\n"},
        {"NegativeCoefficientSet", [](tools::DeckFiles& d) { d.dcmap[799] = -1; }, untouched, StopsBefore::devices,
         "Error: dcmap.dat index 799 (x = 39, y = 19) holds -1, which is no coefficient set: every value must lie "
         "in [0, ndmap) = [0, 1).\n"},
        {"SourceRightOfTheGrid",
         [](tools::DeckFiles& d) {
             // Points are stored as x, y pairs. The second has x = 40 = nX, the first column
             // outside, while its y = 3 is valid, so only the bound on x can reject it.
             d.icc = {20, 10, 40, 3};
             // Two sources with nTic = 3 samples each need 2 * 3 = 6 values. With fewer, the size
             // check would stop the run before any coordinate is looked at.
             d.icmat = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
         },
         untouched, StopsBefore::devices,
         "Error: icc.dat source point at index 1 is (x = 40, y = 3), outside the grid: x must lie in [0, nX) = "
         "[0, 40) and y in [0, nY) = [0, 20).\n"},
        {"SourceBelowRowZero", [](tools::DeckFiles& d) { d.icc = {20, -1}; }, untouched, StopsBefore::devices,
         "Error: icc.dat source point at index 0 is (x = 20, y = -1), outside the grid: x must lie in [0, nX) = "
         "[0, 40) and y in [0, nY) = [0, 20).\n"},
        {"ZeroPointLeftOfTheGrid", [](tools::DeckFiles& d) { d.icczero = {-1, 10}; }, untouched,
         StopsBefore::devices,
         "Error: icczero.dat zero point at index 0 is (x = -1, y = 10), outside the grid: x must lie in [0, nX) = "
         "[0, 40) and y in [0, nY) = [0, 20).\n"},
        {"ZeroPointAboveTheLastRow", [](tools::DeckFiles& d) { d.icczero = {21, 10, 3, 20}; }, untouched,
         StopsBefore::devices,
         "Error: icczero.dat zero point at index 1 is (x = 3, y = 20), outside the grid: x must lie in [0, nX) = "
         "[0, 40) and y in [0, nY) = [0, 20).\n"},
        {"SourceListedTwice",
         [](tools::DeckFiles& d) {
             // Points 0 and 2 are equal with a different one between them, so comparing neighbours
             // alone would not find the repeat.
             d.icc = {20, 10, 5, 5, 20, 10};
             // Three sources of three samples: the signals must grow with the list, or the deck
             // fails for its size and not for the repeat.
             d.icmat = std::vector<float>(9, 1.0f);
         },
         untouched, StopsBefore::devices,
         "Error: icc.dat source point at index 2, (x = 20, y = 10), repeats the one at index 0: list each source "
         "point once.\n"},
        {"ZeroPointListedTwice", [](tools::DeckFiles& d) { d.icczero = {21, 10, 9, 9, 9, 9, 21, 10}; }, untouched,
         StopsBefore::devices,
         "Error: icczero.dat zero point at index 2, (x = 9, y = 9), repeats the one at index 1: list each zero "
         "point once.\n"},
        {"OutsideAndRepeatedSources",
         [](tools::DeckFiles& d) {
             // Each of the two checks finds something: index 1 repeats index 0, and index 2 lies
             // outside. Both messages are expected, the lower index first.
             d.icc = {20, 10, 20, 10, 99, 0};
             // Again 3 * 3 samples, so that the file sizes are right and the points themselves are
             // checked.
             d.icmat = std::vector<float>(9, 1.0f);
         },
         untouched, StopsBefore::devices,
         "Error: icc.dat source point at index 1, (x = 20, y = 10), repeats the one at index 0: list each source "
         "point once.\n"
         "Error: icc.dat source point at index 2 is (x = 99, y = 0), outside the grid: x must lie in [0, nX) = "
         "[0, 40) and y in [0, nY) = [0, 20).\n"},
        // An output point off the grid has no place in the frame: every later
        // one would move up a place.
        {"OutputPointLeftOfTheGrid", [](tools::DeckFiles& d) { d.outc = {19, 10, -1, 5, 22, 11}; }, untouched,
         StopsBefore::devices, "Error: outc.dat output point at index 1 is (x = -1, y = 5), " + off_grid_tail},
        {"OutputPointInTheMostNegativeRow", [](tools::DeckFiles& d) { d.outc = {19, INT_MIN}; }, untouched,
         StopsBefore::devices, "Error: outc.dat output point at index 0 is (x = 19, y = -2147483648), " + off_grid_tail},
        {"OutputPointsBeyondTheLastColumnAndRow", [](tools::DeckFiles& d) { d.outc = {19, 10, 40, 3, 5, 20}; },
         untouched, StopsBefore::devices, "Error: outc.dat output point at index 1 is (x = 40, y = 3), " + off_grid_tail},

        // Map values that cannot give a physical field; the first bad entry of
        // a file is named.
        {"DensityZero",
         [](tools::DeckFiles& d) {
             // Zero is the boundary value, since the density must be strictly positive. Index 65
             // lies in column 65 / 20 = 3, row 65 % 20 = 5.
             d.rho[65] = 0.0f;
             // Also invalid, but later in the file, so the expected text leaves it out.
             d.rho[700] = -5.0f;
         },
         untouched, StopsBefore::devices,
         "Error: rho.dat index 65 (x = 3, y = 5) holds 0.000000e+00; rho is the density and must be finite and "
         "positive.\n"},
        {"BulkModulusNegative", [](tools::DeckFiles& d) { d.K[0] = -1.0f; }, untouched, StopsBefore::devices,
         "Error: K.dat index 0 (x = 0, y = 0) holds -1.000000e+00; K is the bulk modulus and must be finite and "
         "positive.\n"},
        {"EveryMapProblemInReadingOrder",
         [](tools::DeckFiles& d) {
             const float nan = std::numeric_limits<float>::quiet_NaN();
             const float inf = std::numeric_limits<float>::infinity();
             // The files are spoiled in the order the messages come out. Index 2 is reported as
             // entry (1, 0) of set 0, so two entries share each first index.
             d.dmap[2] = nan;
             // The last point of the grid, 39 * 20 + 19 = 799, so a check that ends one value
             // early would miss it. Infinity is positive and fails only the test for finite
             // values.
             d.rho[799] = inf;
             // beta has to be finite but may have either sign, so a negative number would not do
             // here.
             d.beta[1] = nan;
             // Index 20 is the first point of the second column, x = 20 / 20 = 1 and y = 0, which
             // tells a right split into x and y from a swapped one.
             d.kappax[20] = 0.0f;
             // Negative zero equals zero in a comparison and is refused as a divisor too; the
             // message still shows its sign.
             d.kappau[21] = -0.0f;
             d.bpmlx2[5] = -inf;
             // With one source of three samples, index 2 is the last sample of source 0.
             d.icmat[2] = inf;
         },
         untouched, StopsBefore::devices,
         "Error: dmap.dat index 2 (coefficient set 0, entry (1, 0)) holds nan; stencil coefficients must be finite.\n"
         "Error: rho.dat index 799 (x = 39, y = 19) holds inf; rho is the density and must be finite and positive.\n"
         "Error: beta.dat index 1 (x = 0, y = 1) holds nan; beta must be finite.\n"
         "Error: kappax.dat index 20 (x = 1, y = 0) holds 0.000000e+00; kappax divides the pressure derivatives and "
         "must be finite and nonzero.\n"
         "Error: kappau.dat index 21 (x = 1, y = 1) holds -0.000000e+00; kappau divides the velocity derivatives and "
         "must be finite and nonzero.\n"
         "Error: bpmlx2.dat index 5 (x = 0, y = 5) holds -inf; relaxation coefficients must be finite.\n"
         "Error: icmat.dat index 2 (source 0, sample 2) holds inf; source samples must be finite.\n"},
    };
}

// Gives a plain yes or no for use in the expectations; the callers add the whole output to the
// failure message themselves.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Holds no state of its own; it only ties the test below to its parameter type, and every case
// makes its own directory.
class RejectedDecks : public ::testing::TestWithParam<RejectedDeck> {};

// Writes a good deck with one case's damage, puts an earlier result beside it, runs the solver and
// checks four things: the exit status, the exact messages, the untouched result, and how far
// standard output got.
TEST_P(RejectedDecks, StopWithTheMessageAndLeaveGenoutAlone)
{
    const RejectedDeck& rejected = GetParam();
    const ScratchDirectory dir;
    tools::DeckFiles deck = small_deck();
    // The order matters: the deck is spoiled in memory, then written, then its files are spoiled.
    // Writing after the file changes would put the good files back.
    rejected.change_deck(deck);
    tools::write_deck(dir.path(), deck);
    rejected.change_files(dir.path());
    // Three floats are 12 bytes, whereas a full run of the small deck writes 3 frames of 2 floats,
    // 24 bytes, so a result that was replaced would differ even in its size.
    const std::vector<float> earlier_result = {1.5f, -2.25f, 3.0e-7f};
    tools::write_raw_file(dir / "genout.dat", earlier_result);
    // Read back from the disk, so the comparison after the run is between two states of the file
    // and does not depend on how the floats were written.
    const std::vector<char> earlier_bytes = read_file_bytes(dir / "genout.dat");

    const ProgramResult result = run_solver(dir.path());

    EXPECT_EQ(result.exit_status, 1);
    // Only a deck that gets as far as allocating states what it needs.
    if (rejected.stops_before == StopsBefore::devices) {
        // The line must come first, before any error. It holds sizes that vary with the deck, so
        // only its beginning is checked here.
        EXPECT_TRUE(result.standard_error.starts_with("Needs: ")) << result.standard_error;
        EXPECT_EQ(without_needs_line(result.standard_error), rejected.standard_error);
    } else {
        // The full text is compared, so a line stating the needs would fail these cases: a deck
        // refused this early must not get as far as printing one.
        EXPECT_EQ(result.standard_error, rejected.standard_error);
    }
    // Compared inside EXPECT_TRUE, so a failure does not print both files byte by byte.
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == earlier_bytes);
    const std::string& out = result.standard_output;
    // Holds for every stage; the switch below then narrows down where the output ended.
    EXPECT_FALSE(contains(out, "Starting time stepping loop")) << out;
    switch (rejected.stops_before) {
    case StopsBefore::reading:
        EXPECT_EQ(out, "");
        break;
    case StopsBefore::split:
        // ndmap is the last scalar in the echo, so finding it shows that all scalars were read and
        // shown before the run stopped, even if an early one was bad.
        EXPECT_TRUE(contains(out, "ndmap=")) << out;
        EXPECT_FALSE(contains(out, "Number of GPUs")) << out;
        break;
    case StopsBefore::split_lines:
        // The count is the last line printed and no range follows it. The 1 holds because these
        // runs set no device count.
        EXPECT_TRUE(out.ends_with("Number of GPUs: 1\n")) << out;
        break;
    case StopsBefore::allocation:
        // This is the last line of the split on one device: columns 8 to 31 of 40, 24 in all.
        // Cases of this stage must therefore keep nX = 40.
        EXPECT_TRUE(out.ends_with("Body region 0: global range [8, 32), body_local_nx = 24\n")) << out;
        break;
    case StopsBefore::devices:
        // icczero.dat is the last array to be read, so either ending shows that the reader went
        // through all of them. The second is what the reader prints when that file cannot be
        // opened.
        EXPECT_TRUE(out.ends_with("Closing file icczero.dat...\n") ||
                    out.ends_with("Error: Could not open file: icczero.dat\n."))
            << out;
        break;
    }
}

// The third argument names each test after its case instead of a running number, so a single case
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(
    Deck, RejectedDecks, ::testing::ValuesIn(rejected_decks()),
    [](const ::testing::TestParamInfo<RejectedDeck>& info) { return std::string(info.param.name); });

// One deck that looks doubtful but must run to the end. It is spoiled in the same two steps as a
// rejected one, before and after writing.
struct AcceptedDeck {
    const char* name;
    DeckChange change_deck;
    FileChange change_files;
    // The number of frames the run must write; with the number of output points it gives the exact
    // size of genout.dat.
    int frames;
};

void PrintTo(const AcceptedDeck& deck, std::ostream* out)
{
    *out << deck.name;
}

// Like its counterpart for rejected decks, it carries only the parameter.
class AcceptedDecks : public ::testing::TestWithParam<AcceptedDeck> {};

// A run counts as complete when it exits with 0, prints no message besides its needs, ends with
// the closing line and leaves a result of the right size. The values in the result are not
// compared.
TEST_P(AcceptedDecks, RunToTheEnd)
{
    const AcceptedDeck& accepted = GetParam();
    const ScratchDirectory dir;
    tools::DeckFiles deck = small_deck();
    // The changed deck is kept, because the expected size at the end is worked out from its own
    // number of output points.
    accepted.change_deck(deck);
    tools::write_deck(dir.path(), deck);
    accepted.change_files(dir.path());

    const ProgramResult result = run_solver(dir.path());

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.standard_error.starts_with("Needs: ")) << result.standard_error;
    // Nothing may be left besides the needs: even a warning for a missing optional file would fail
    // here.
    EXPECT_EQ(without_needs_line(result.standard_error), "");
    // The line break in front makes sure that Done. stands on a line of its own and is not the
    // tail of another message.
    EXPECT_TRUE(result.standard_output.ends_with("\nDone.\n")) << result.standard_output;
    // Three frames of the small deck's two points take 3 * 2 * 4 = 24 bytes, and with five output
    // points 60. With nT = 0 the size must be 0, yet the file still has to exist, since file_size
    // throws for a missing one.
    EXPECT_EQ(std::filesystem::file_size(dir / "genout.dat"),
              static_cast<std::uintmax_t>(accepted.frames) * deck.ncoordsout() * sizeof(float));
}

// Each case sits just inside a rule that the rejected decks break: lists or files that may be
// absent, points that may repeat, and the smallest grid.
INSTANTIATE_TEST_SUITE_P(
    Deck, AcceptedDecks,
    ::testing::Values(
        // A point in both lists gets its source value, then is held at zero.
        AcceptedDeck{"PointBothSourceAndZero", [](tools::DeckFiles& d) { d.icczero = {20, 10}; },
                     [](const path&) {}, 3},
        // On the grid but never updated, they read 0 in every frame; a point
        // listed twice is sampled twice.
        AcceptedDeck{"OutputPointsInTheFrozenMarginsOrListedTwice",
                     [](tools::DeckFiles& d) { d.outc = {0, 0, 39, 19, 19, 7, 19, 10, 19, 10}; }, [](const path&) {},
                     3},
        AcceptedDeck{"MissingCAndD", [](tools::DeckFiles&) {}, all_of({remove_file("c.dat"), remove_file("d.dat")}),
                     3},
        AcceptedDeck{"NoSourcesAndNoSourceFiles", [](tools::DeckFiles& d) { d.icc.clear(); },
                     all_of({remove_file("icc.dat"), remove_file("icmat.dat")}), 3},
        AcceptedDeck{"NoZeroPointsAndNoIcczeroFile", [](tools::DeckFiles& d) { d.icczero.clear(); },
                     remove_file("icczero.dat"), 3},
        AcceptedDeck{"NoSourceSamplesAndNoIcmatFile", [](tools::DeckFiles& d) { d.nTic = 0; },
                     remove_file("icmat.dat"), 3},
        AcceptedDeck{"ShownOnlyScalarsMayBeAnything", [](tools::DeckFiles& d) {
                         // Zero would be refused for dX, which is used in the computation; dY is
                         // only printed, so no range applies to it.
                         d.dY = 0.0f;
                         // NaN fails every ordinary range comparison, so any check on c0 would
                         // turn this deck away.
                         d.c0 = std::numeric_limits<float>::quiet_NaN();
                     },
                     [](const path&) {}, 3},
        AcceptedDeck{"ZeroNTRunsNoStep", [](tools::DeckFiles& d) { d.nT = 0; }, [](const path&) {}, 0},
        // The smallest grid with a point to update.
        AcceptedDeck{"SeventeenBySeventeen",
                     [](tools::DeckFiles& d) {
                         // With 8 frozen columns at each side, only column 8 of 0 to 16 is left to
                         // update, and the same goes for the rows.
                         d.nX = 17;
                         d.nY = 17;
                         // Comes after nX and nY, because the maps have to match the new grid of
                         // 17 * 17 = 289 points and not the old one of 800.
                         d.fill_homogeneous(1500.0f, 1000.0f, 0.5f);
                         // The source sits on the single point that is updated.
                         d.icc = {8, 8};
                         // Points chosen for the 40 x 20 grid may lie outside this one and would
                         // get the deck refused, so each list is replaced or emptied.
                         d.icczero.clear();
                         // One output point is the updated one, the other its neighbour in the
                         // frozen margin; both are on the grid and therefore allowed.
                         d.outc = {8, 8, 9, 8};
                     },
                     [](const path&) {}, 3},
        // Two bytes of modT = 5 must not turn the preset 1 into 5.
        AcceptedDeck{"ShortFilesWithPresetsKeepThem", [](tools::DeckFiles&) {},
                     all_of({write_bytes("modT.dat", std::string("\x05\x00", 2)), truncate_file("nTic.dat", 0)}),
                     3}),
    [](const ::testing::TestParamInfo<AcceptedDeck>& info) { return std::string(info.param.name); });

// A deck whose host arrays cannot be had ends with the array's name and size.
// The limit on the address space lets the first grid array (c, 1.2 GB) fail
// without touching the machine's memory.
TEST(HostAllocation, FailureNamesTheArrayAndItsSize)
{
#if defined(__SANITIZE_ADDRESS__)
    // The macro returns from the test, so nothing below runs and no limit is set.
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit this test sets";
#endif
    const ScratchDirectory dir;
    tools::DeckFiles deck = small_deck();
    tools::write_deck(dir.path(), deck);
    // Only the scalar files change after writing. The grid has 20000 * 15000 = 300000000 points;
    // even doubled for two time levels that is 600000000, below the 32-bit limit, so the deck
    // passes the count checks and gets to the allocation.
    write_int("nX.dat", 20000)(dir.path());
    write_int("nY.dat", 15000)(dir.path());
    // Sparse files of the right size pass the size check without taking disk space.
    for (const char* file : {"dcmap.dat", "rho.dat", "K.dat", "beta.dat", "kappax.dat", "kappau.dat", "apmlu1.dat",
                             "bpmlu1.dat", "apmlx1.dat", "bpmlx1.dat", "apmlu2.dat", "bpmlu2.dat", "apmlx2.dat",
                             "bpmlx2.dat"}) {
        // resize_file lengthens each file to 1200000000 bytes. c.dat keeps its 800 values: it is
        // not in the list because its size is not checked. The ull suffix has the product worked
        // out in 64 bits.
        truncate_file(file, 20000ull * 15000 * 4)(dir.path());
    }

    rlimit original{};
    // The old limit is fetched first so it can be put back. ASSERT ends the test if that fails,
    // before anything has been changed.
    ASSERT_EQ(getrlimit(RLIMIT_AS, &original), 0);
    // Starts from a copy so that the hard limit stays as it is: an ordinary process may raise its
    // soft limit again only up to the hard one.
    rlimit limited = original;
    // 2^30 = 1073741824 bytes is less than the 1200000000 that c alone needs, so its allocation
    // has to fail however little else is in use.
    limited.rlim_cur = 1ull << 30;
    // The limit applies to the test process, and a program started from it inherits it.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const ProgramResult result = run_solver(dir.path());
    // Put back straight after the run and before the results are checked, so a failed expectation
    // cannot leave the later tests with too little address space.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &original), 0);

    EXPECT_EQ(result.exit_status, 1);
    // Nothing follows this line, so the run ended before it began to read an array file.
    EXPECT_TRUE(result.standard_output.ends_with("Allocating memory.\n")) << result.standard_output;
    // 300000000 points of 4 bytes each give the size in the message. The needs are stated before
    // allocating and are taken out before the comparison.
    EXPECT_EQ(without_needs_line(result.standard_error),
              "Error: could not allocate c (1200000000 bytes) in host memory. The deck needs more memory than is "
              "available there: make the grid (nX, nY) or the point lists smaller, or run it where there is more "
              "memory (for memory on a GPU, more GPUs also help).\n");
}

// Settings from the environment are checked before any deck file is opened,
// each unusable one named.
struct RejectedSettings {
    const char* name;
    // Pairs of variable name and value passed on to the solver. A case may set several at once to
    // show that checking goes on after the first bad one.
    std::vector<std::pair<std::string, const char*>> environment;
    // Compared in full without taking out any line, so a statement of needs would fail the case
    // too.
    std::string standard_error;
};

// Shows the case by name in GoogleTest's messages, as for the two deck tables.
void PrintTo(const RejectedSettings& settings, std::ostream* out)
{
    *out << settings.name;
}

// Carries only the parameter; each case gets its own directory and environment.
class RejectedSettingsTest : public ::testing::TestWithParam<RejectedSettings> {};

TEST_P(RejectedSettingsTest, StopBeforeReadingTheDeck)
{
    const RejectedSettings& rejected = GetParam();
    const ScratchDirectory dir;
    // The deck is complete and valid, so the settings are the only reason for the run to stop.
    tools::write_deck(dir.path(), small_deck());
    // Two floats, 8 bytes, where a finished run would leave 24: a replaced or emptied file cannot
    // pass for the earlier one.
    tools::write_raw_file(dir / "genout.dat", std::vector<float>{4.0f, 5.0f});
    const std::vector<char> earlier_bytes = read_file_bytes(dir / "genout.dat");

    const ProgramResult result = run_solver(dir.path(), rejected.environment);

    EXPECT_EQ(result.exit_status, 1);
    // The reader announces each file on standard output before it reads it, so empty output shows
    // that it never started on the deck.
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, rejected.standard_error);
    // The settings have to be checked before genout.dat is opened for writing, since opening it
    // that way would already empty it.
    EXPECT_TRUE(read_file_bytes(dir / "genout.dat") == earlier_bytes);
}

// Follows the variable's name and quoted value, which each case writes out itself. The range in it
// explains the cases 0 and 9, the nearest numbers on either side.
const std::string not_a_device_count = " is not a device count. Set it to a whole number from 1 to 8, or unset it for "
                                       "1 device.\n";
// Shared in the same way by the cases for the level shift; it ends the line, so another message
// can be appended directly.
const std::string not_a_schedule = " is not a schedule. Set it to swap or copy, or unset it.\n";

// The last case sets three bad values and expects one message for each, in a fixed order: devices,
// peer access, level shift. The pair 1-0 fails because the two devices must be joined by a colon.
INSTANTIATE_TEST_SUITE_P(
    Environment, RejectedSettingsTest,
    ::testing::Values(
        RejectedSettings{"NoDevices", {{"QUILLOW_CPU_DEVICES", "0"}},
                         "Error: QUILLOW_CPU_DEVICES=\"0\"" + not_a_device_count},
        RejectedSettings{"NineDevices", {{"QUILLOW_CPU_DEVICES", "9"}},
                         "Error: QUILLOW_CPU_DEVICES=\"9\"" + not_a_device_count},
        // Chosen only after genout.dat was opened, it used to cost the earlier result.
        RejectedSettings{"UnknownLevelShift", {{"QUILLOW_CPU_LEVEL_SHIFT", "sideways"}},
                         "Error: QUILLOW_CPU_LEVEL_SHIFT=\"sideways\"" + not_a_schedule},
        RejectedSettings{"EveryBadSettingIsNamed",
                         {{"QUILLOW_CPU_DEVICES", "two"},
                          {"QUILLOW_CPU_DENY_PEER_ACCESS", "1-0"},
                          {"QUILLOW_CPU_LEVEL_SHIFT", ""}},
                         "Error: QUILLOW_CPU_DEVICES=\"two\"" + not_a_device_count +
                             "Error: QUILLOW_CPU_DENY_PEER_ACCESS=\"1-0\" is not a list of device pairs like "
                             "\"1:0,2:3\".\n"
                             "Error: QUILLOW_CPU_LEVEL_SHIFT=\"\"" + not_a_schedule}),
    [](const ::testing::TestParamInfo<RejectedSettings>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillow

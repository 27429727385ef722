/*
 * Copies raw 4-byte values from a file into memory the caller owns, either as one block or as
 * chosen stretches packed one after the other. Both ways print the same opening and closing lines
 * and judge the file against the full count, so their output and results can be compared between
 * processes.
 */
#include "raw_array_reader.h"

#include <sys/stat.h>

#include <cstdio>

namespace quillow {
namespace {

void report_opening(const char* path, int count)
{
    // Shown as an int: a size of 2^31 bytes or more wraps around as count * 4
    // does in 32 bits, without the undefined signed overflow.
    const int bytes = static_cast<int>(static_cast<unsigned int>(count) * 4u);
    std::printf("Reading data from file %s (size: %d bytes)...\n", path, bytes);
}

void report_closing(const char* path, int obtained, int count)
{
    if (obtained < count) {
        std::printf("Error: Only read %d of %d data elements.", obtained, count);
    }
    std::printf("Closing file %s...\n", path);
}

}  // namespace

int import_float_data(const char* path, void* dest, int count)
{
    report_opening(path, count);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open file: %s\n.", path);
        return -1;
    }
    // A zero or negative count still opens and closes the file, but reads nothing.
    const std::size_t wanted = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t read = wanted > 0 ? std::fread(dest, 4, wanted, file) : 0;
    std::fclose(file);
    report_closing(path, static_cast<int>(read), count);
    return static_cast<int>(read);
}

int import_float_runs(const char* path, void* dest, int count, const std::vector<ValueRun>& runs)
{
    // One stretch covering the whole file is the plain bulk read.
    if (runs.size() == 1 && runs[0].first == 0 && runs[0].length == count) {
        return import_float_data(path, dest, count);
    }
    report_opening(path, count);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open file: %s\n.", path);
        return -1;
    }
    struct stat status{};
    // Whole values only: 4002 bytes count as 1000. If the size cannot be had, the file counts as
    // empty and no stretch is read.
    const long long in_file = fstat(fileno(file), &status) == 0 ? static_cast<long long>(status.st_size) / 4 : 0;
    char* next = static_cast<char*>(dest);
    for (const ValueRun& run : runs) {
        if (run.first < in_file && fseeko(file, static_cast<off_t>(run.first) * 4, SEEK_SET) == 0) {
            std::fread(next, 4, static_cast<std::size_t>(run.length), file);
        }
        // Moves on by the full length even when nothing was read, so later stretches keep their
        // places in dest.
        next += run.length * 4;
    }
    std::fclose(file);
    const int obtained = static_cast<int>(count < in_file ? count : in_file);
    report_closing(path, obtained, count);
    return obtained;
}

}  // namespace quillow

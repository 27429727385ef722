#pragma once

#include <vector>

namespace quillow {

// Reads count 32-bit values from the raw file at path into dest with one bulk
// read, reporting on standard output as it goes. A file that cannot be opened
// leaves dest untouched; a short file leaves the rest of dest as it was.
// Float and int files alike: the bytes are copied unchanged.
// Returns the number of whole values read, or -1 when the file could not be
// opened, so that the caller can tell a missing or short file from a good one.
int import_float_data(const char* path, void* dest, int count);

// A stretch of a raw file: values [first, first + length).
struct ValueRun {
    long long first;
    long long length;
};

// Reads only the given stretches of a file of count values, one after the
// other into dest, for a process that needs part of a deck file (the columns
// of its devices, the signals of its sources). It reports, and returns, what
// import_float_data(path, dest, count) would: the whole values the file holds
// up to count, or -1, so that every process judges the file alike. Stretches
// past the file's end leave their part of dest as it was.
int import_float_runs(const char* path, void* dest, int count, const std::vector<ValueRun>& runs);

}  // namespace quillow

#pragma once

namespace quillow {

// Reads count 32-bit values from the raw file at path into dest with one bulk
// read, reporting on standard output as it goes. A file that cannot be opened
// leaves dest untouched; a short file leaves the rest of dest as it was.
// Float and int files alike: the bytes are copied unchanged.
// Returns the number of whole values read, or -1 when the file could not be
// opened, so that the caller can tell a missing or short file from a good one.
int import_float_data(const char* path, void* dest, int count);

}  // namespace quillow

#pragma once

namespace quillow {

// Reads count 32-bit values from the raw file at path into dest with one bulk
// read, reporting on standard output as it goes. A file that cannot be opened
// leaves dest untouched; a short file leaves the rest of dest as it was.
// Float and int files alike: the bytes are copied unchanged.
void import_float_data(const char* path, void* dest, int count);

}  // namespace quillow
